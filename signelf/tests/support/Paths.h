#pragma once

// Paths of the program under test and of the test's scripts, set by CMake.
namespace qvtest {

constexpr const char* kSignElf = QV_TEST_SIGNELF;
// The same program with pauses of a tenth between time-stamp attempts.
constexpr const char* kSignElfBriefPauses = QV_TEST_SIGNELF_BRIEF_PAUSES;
constexpr const char* kMakePki = QV_TEST_MAKE_PKI;
constexpr const char* kMakeToken = QV_TEST_MAKE_TOKEN;
constexpr const char* kTsaServer = QV_TEST_TSA_SERVER;
constexpr const char* kVerifier = QV_TEST_VERIFIER;
constexpr const char* kReferenceSigner = QV_TEST_REFERENCE_SIGNER;
constexpr const char* kRecordingShell = QV_TEST_RECORDING_SHELL;
constexpr const char* kFaultShell = QV_TEST_FAULT_SHELL;
constexpr const char* kCaller = QV_TEST_CALLER;
// The PKCS#11 module with a card's PIN counter, wrapping SoftHSM2's.
constexpr const char* kLockingModule = QV_TEST_LOCKING_MODULE;
constexpr const char* kFixtureSources = QV_TEST_FIXTURE_SOURCES;
constexpr const char* kPython = QV_TEST_PYTHON;

}  // namespace qvtest
