#pragma once

#include <string>

namespace qvtest {

// The PKI of scripts/make-test-pki.sh, made once per ctest run (or once per
// test program started outside ctest) and read on first use.
class TestPki {
  public:
    static const TestPki& get();
    // Makes the PKI in the existing folder.
    static void make(const std::string& folder);

    std::string file(const std::string& name) const { return folder_ + "/" + name; }
    const std::string& passPhrase() const { return passPhrase_; }
    // Trust bundle for SSL_CERT_FILE: the trusted root only.
    std::string roots() const { return file("roots.pem"); }
    // An empty directory for SSL_CERT_DIR, so that no system CA takes part.
    std::string noCertDir() const { return file("no-certs"); }

  private:
    TestPki();

    std::string folder_;
    std::string passPhrase_;
};

}  // namespace qvtest
