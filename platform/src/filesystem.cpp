#include "fl/filesystem.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "fl/i18n.h"

namespace fl::filesystem {
namespace {

// The folder part of `path`: "/a/b" gives "/a", "/a" gives "/".
std::string parentOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The absolute, link-free path of the file this function was loaded from.
std::string loadedLibraryPath() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&loadedLibraryPath), &info) == 0 ||
        info.dli_fname == nullptr) {
        return std::string();
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr),
                                                               &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

std::u16string resolveInstallPath() {
    const std::string library = loadedLibraryPath();
    if (library.empty()) return std::u16string();
    return fl::i18n::to_ustring(parentOf(parentOf(library)));
}

// Resolved once: the name under which the library was loaded may be relative
// to the folder that was current then, which the host may leave later.
const std::u16string& installPath() {
    static const std::u16string path = resolveInstallPath();
    return path;
}

// Runs while the library is being loaded, before the host can change folder.
__attribute__((constructor)) void resolveInstallPathOnLoad() { installPath(); }

}  // namespace

bool exists(const std::u16string& path) {
    const std::string narrow = fl::i18n::to_string(path);
    if (narrow.find('\0') != std::string::npos) return false;
    struct stat status {};
    return ::stat(narrow.c_str(), &status) == 0;
}

std::u16string get_install_path() { return installPath(); }

}  // namespace fl::filesystem
