/*
 * Finds or makes the folders of shared test data, and checks which external programs can be
 * executed.
 */
#include "TestData.h"

#include <unistd.h>

#include <cstdlib>

#include "Paths.h"
#include "TempDir.h"

namespace qvtest {

std::string testDataFolder(const std::string& name,
                           const std::function<void(const std::string&)>& make) {
    const char* shared = std::getenv("QV_TEST_DATA");
    // The shared folder is taken as already filled: make isn't called here.
    if (shared != nullptr && *shared != '\0') return std::string(shared) + "/" + name;
    // One directory serves all names, each as a subdirectory; being static, it lasts until the
    // program exits.
    static const TempDir own("data");
    const std::string folder = own.makeDir(name);
    make(folder);
    return folder;
}

std::string missingPrograms() {
    std::string missing;
    for (const char* program : {"/usr/bin/openssl", "/usr/bin/objcopy", "/usr/bin/readelf",
                                "/usr/bin/curl", "/usr/bin/cc", kPython}) {
        if (access(program, X_OK) != 0) missing += std::string(" ") + program;
    }
    return missing;
}

}  // namespace qvtest
