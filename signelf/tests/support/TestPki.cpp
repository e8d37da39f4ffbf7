#include "TestPki.h"

#include <stdexcept>

#include "Paths.h"
#include "Process.h"

namespace qvtest {

TestPki::TestPki() : dir_("pki") {
    const RunResult made = run({"/bin/bash", {kMakePki, dir_.path()}, {}, {}});
    if (made.exitCode != 0) throw std::runtime_error("make-test-pki.sh failed: " + made.err);
    passPhrase_ = readFile(file("passphrase"));
    dir_.makeDir("no-certs");
}

const TestPki& TestPki::get() {
    static const TestPki pki;
    return pki;
}

}  // namespace qvtest
