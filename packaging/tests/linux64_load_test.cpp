// Loads the libraries of an installed linux64 folder as a host would, and
// checks where the dynamic loader found what they need: in linux64 itself, or
// among the system's C and C++ runtime, never elsewhere on the system.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kLinux64 = QV_INSTALLED_LINUX64;

// The sonames of QV_SYSTEM_RUNTIME, separated by ":".
std::set<std::string> systemRuntime() {
    std::set<std::string> names;
    std::istringstream list(QV_SYSTEM_RUNTIME);
    for (std::string name; std::getline(list, name, ':');) names.insert(name);
    return names;
}

// The paths of every object loaded into this process.
std::set<std::string> loadedObjects() {
    std::set<std::string> paths;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
                static_cast<std::set<std::string>*>(data)->insert(info->dlpi_name);
            }
            return 0;
        },
        &paths);
    return paths;
}

// Loads a library and returns the paths of the objects that came with it, as
// the loader found them.
std::vector<fs::path> load(const fs::path& library) {
    const std::set<std::string> before = loadedObjects();
    if (dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
        ADD_FAILURE() << "loading " << library << ": " << dlerror();
        return {};
    }
    std::vector<fs::path> added;
    for (const std::string& path : loadedObjects()) {
        if (before.count(path) == 0) added.emplace_back(path);
    }
    return added;
}

bool isIn(const fs::path& object, const fs::path& folder) {
    return fs::canonical(object).parent_path() == folder;
}

bool isSharedLibrary(const fs::directory_entry& entry) {
    return entry.is_regular_file() &&
           entry.path().filename().string().find(".so") != std::string::npos;
}

}  // namespace

TEST(Linux64, EveryLibraryLoadsWithWhatItNeedsFromLinux64OrTheSystemRuntime) {
    const fs::path linux64 = fs::canonical(kLinux64);
    const std::set<std::string> system = systemRuntime();
    int libraries = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(linux64)) {
        if (!isSharedLibrary(entry)) continue;
        ++libraries;
        for (const fs::path& object : load(entry.path())) {
            EXPECT_TRUE(isIn(object, linux64) || system.count(object.filename()) != 0)
                << entry.path().filename() << " brought in " << object;
        }
    }
    EXPECT_GE(libraries, 1) << "no library in " << linux64;
}

TEST(Linux64, SchemaLibraryResolvesTheLiteRuntimeFromLinux64) {
    const fs::path linux64 = fs::canonical(kLinux64);
    std::vector<fs::path> runtimes;
    for (const fs::path& object : load(linux64 / "libqvcefclientlibmac.so")) {
        if (object.filename().string().rfind("libprotobuf-lite.so", 0) == 0)
            runtimes.push_back(object);
    }
    ASSERT_EQ(runtimes.size(), 1u) << "the schema library loaded no lite runtime of its own";
    EXPECT_TRUE(isIn(runtimes.front(), linux64)) << runtimes.front();
}
