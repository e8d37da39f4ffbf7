#pragma once

#include <string>

namespace qvtest {

// The SoftHSM2 token of scripts/make-test-token.sh, made once per ctest run
// (or once per test program started outside ctest) from the test PKI's keys.
// Tests never sign with the shared token itself: each takes its own copy, so
// that wrong PINs and changed flags stay its own and runs do not meet.
class TestToken {
  public:
    // Null when the token's programs are not installed.
    static const TestToken* get();
    // Makes the token in the existing folder from the PKI's folder.
    static void make(const std::string& folder, const std::string& pkiFolder);
    // The programs the token needs that are not installed, each after a blank.
    static std::string missingPrograms();

    std::string file(const std::string& name) const { return folder_ + "/" + name; }
    const std::string& pin() const { return pin_; }
    // The serial of the token "qvsignelf test".
    const std::string& serial() const { return serial_; }
    // Copies the token into the folder and returns the SOFTHSM2_CONF that names the copy.
    std::string copyInto(const std::string& folder) const;

    static constexpr const char* kModule = "/usr/lib/softhsm/libsofthsm2.so";
    static constexpr const char* kLabel = "qvsignelf%20test";

  private:
    TestToken();

    std::string folder_;
    std::string pin_;
    std::string serial_;
};

// Sets the token flags (CKF_*) of every token in a copy's token directory, as
// SoftHSM2 keeps them in its file object store, so that the token reports them.
void setTokenFlags(const std::string& softhsmConf, unsigned long flags);

}  // namespace qvtest
