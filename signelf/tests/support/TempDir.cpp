/*
 * Gives tests a scratch directory and the small file operations they use in it. Failures are
 * thrown, through systemError where the cause is in errno and as std::filesystem's own exceptions
 * elsewhere; the destructor alone ignores them.
 */
#include "TempDir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qvtest {
namespace {

// Reads errno, so call it straight after the failed call, before another one can change it.
std::runtime_error systemError(const std::string& what, const std::string& path) {
    return std::runtime_error(what + " '" + path + "': " + std::strerror(errno));
}

std::string temporaryRoot() {
    const char* root = std::getenv("TMPDIR");
    return root != nullptr && *root != '\0' ? root : "/tmp";
}

}  // namespace

TempDir::TempDir(const std::string& label) {
    std::string pattern = temporaryRoot() + "/qvtest-" + label + "-XXXXXX";
    // mkdtemp fills in the X's in place, so path_ can be taken from pattern only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw systemError("creating", pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all doesn't throw on a file system error; an exception leaving a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::makeDir(const std::string& name) const {
    const std::string dir = path(name);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw systemError("opening", path);
    // Copied by the buffer, not char by char: some inputs are tens of MiB.
    std::ostringstream bytes;
    // An empty file inserts nothing and sets failbit on bytes, but str() still returns the empty
    // string.
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Small writes wait in the stream's buffer, so a full disk may show only at the flush.
    if (!out.flush()) throw systemError("writing", path);
}

void copyFile(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

std::vector<std::string> listDirectory(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

unsigned fileMode(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) throw systemError("stat", path);
    // Drops the file type but keeps set-uid, set-gid and sticky: 0104755 gives 04755.
    return status.st_mode & 07777U;
}

}  // namespace qvtest
