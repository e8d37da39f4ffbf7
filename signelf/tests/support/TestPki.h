#pragma once

#include <string>

#include "TempDir.h"

namespace qvtest {

// The PKI of scripts/make-test-pki.sh, made once per test program on first use.
class TestPki {
  public:
    static const TestPki& get();

    std::string file(const std::string& name) const { return dir_.path(name); }
    const std::string& passPhrase() const { return passPhrase_; }
    // Trust bundle for SSL_CERT_FILE: the trusted root only.
    std::string roots() const { return file("roots.pem"); }
    // An empty directory for SSL_CERT_DIR, so that no system CA takes part.
    std::string noCertDir() const { return file("no-certs"); }

  private:
    TestPki();

    TempDir dir_;
    std::string passPhrase_;
};

}  // namespace qvtest
