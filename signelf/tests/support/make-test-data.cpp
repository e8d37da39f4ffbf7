// Makes the test PKI, the SoftHSM2 token of its keys (where SoftHSM2 and the
// PKCS#11 tools are installed) and the fixture programs once for a whole ctest
// run, in
// the folder given, which the tests then read through QV_TEST_DATA:
//
//   qvsignelf_test_data <folder>
//
// Whatever the folder held is replaced. Exit status 77 (skipped) when a
// program that the tests need is missing: the tests then skip, and say so.
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>

#include "Elf.h"
#include "TestData.h"
#include "TestPki.h"
#include "TestToken.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qvsignelf_test_data <folder>\n";
        return 2;
    }
    const std::string missing = qvtest::missingPrograms();
    if (!missing.empty()) {
        std::cout << "SKIPPED LOUDLY: missing:" << missing << " (run scripts/setup.sh)\n";
        return 77;
    }
    const std::filesystem::path folder = argv[1];
    try {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "pki");
        std::filesystem::create_directories(folder / "fixtures");
        // The fixture programs compile while the PKI is made, and the token
        // follows the PKI whose keys it holds.
        auto fixtures = std::async(std::launch::async, qvtest::Fixtures::make,
                                   (folder / "fixtures").string());
        qvtest::TestPki::make((folder / "pki").string());
        if (qvtest::TestToken::missingPrograms().empty()) {
            std::filesystem::create_directories(folder / "token");
            qvtest::TestToken::make((folder / "token").string(), (folder / "pki").string());
        }
        fixtures.get();
    } catch (const std::exception& error) {
        std::cerr << "qvsignelf_test_data: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
