/*
 * Runs the PKI script into a data folder and offers the result as one object per process.
 */
#include "TestPki.h"

#include <filesystem>
#include <stdexcept>

#include "Paths.h"
#include "Process.h"
#include "TestData.h"

namespace qvtest {

// folder_ is declared before passPhrase_, so file() already has its folder when the pass phrase is
// read.
TestPki::TestPki()
    : folder_(testDataFolder("pki", make)), passPhrase_(readFile(file("passphrase"))) {}

void TestPki::make(const std::string& folder) {
    const RunResult made = run({"/bin/bash", {kMakePki, folder}, {}, {}});
    if (made.exitCode != 0) throw std::runtime_error("make-test-pki.sh failed: " + made.err);
    std::filesystem::create_directory(folder + "/no-certs");
}

const TestPki& TestPki::get() {
    static const TestPki pki;
    return pki;
}

}  // namespace qvtest
