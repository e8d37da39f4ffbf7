// A host that finds the libraries through a relative LD_LIBRARY_PATH and then
// changes folder: the install folder it reads afterwards is still the one
// given as its argument.
#include <registration/utility/Options.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

namespace {

bool check(const std::u16string& actual, const std::filesystem::path& expected, const char* what) {
    const bool ok = std::filesystem::path(actual) == expected;
    if (!ok) {
        std::cerr << "host: " << what << " is '" << std::filesystem::path(actual).string()
                  << "', expected '" << expected.string() << "'\n";
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: host_relative_path <install folder>\n";
        return 2;
    }
    if (chdir("/") != 0) {
        std::perror("host: chdir");
        return 2;
    }
    const registration::utility::Options options({});
    bool ok = check(options.getZELTRARoot(), argv[1], "getZELTRARoot");
    ok &= check(options.getMicroServiceInstallRoot(), argv[1], "getMicroServiceInstallRoot");
    return ok ? 0 : 1;
}
