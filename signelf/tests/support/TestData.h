#pragma once

#include <functional>
#include <string>

namespace qvtest {

// The folder of one kind of test data (the PKI, the fixture programs). Under
// ctest it is the one that the set-up test made once for the whole run, named
// by QV_TEST_DATA; a test program started without it makes its own on first
// use, with make, and removes it at exit.
std::string testDataFolder(const std::string& name,
                           const std::function<void(const std::string&)>& make);

// The programs that the end-to-end tests drive and that are not installed, each
// after a blank; empty when all are there.
std::string missingPrograms();

}  // namespace qvtest
