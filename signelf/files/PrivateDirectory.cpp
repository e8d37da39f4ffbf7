#include "PrivateDirectory.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Console.h"
#include "FileNames.h"

namespace qvsignelf {
namespace {

const std::string kPrefix = "qvsignelf-";
const std::size_t kRandomLength = 6;
const char* const kUnnamedMark = "run.lock.new";

// The names in the directory stream, "." and ".." left out.
std::vector<std::string> entriesOf(DIR* directory) {
    std::vector<std::string> names;
    while (const dirent* entry = readdir(directory)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    return names;
}

using DirectoryStream = std::unique_ptr<DIR, int (*)(DIR*)>;

// The directory open at fd as a stream, which then owns the descriptor; null
// when fd is not open, or not a directory.
DirectoryStream streamOf(int fd) {
    DirectoryStream stream(fd < 0 ? nullptr : fdopendir(fd), closedir);
    if (!stream && fd >= 0) close(fd);
    return stream;
}

void reportNotRemoved(const std::string& path, int error) {
    writeErrIfPossible("qvsignelf: could not remove '" + path + "' (" + std::strerror(error) +
                       ")\n");
}

int retried(const std::function<int()>& call) {
    int result = 0;
    do {
        result = call();
    } while (result != 0 && errno == EINTR);
    return result;
}

bool isPrivateDirectoryName(const std::string& name) {
    return name.size() == kPrefix.size() + kRandomLength && name.rfind(kPrefix, 0) == 0;
}

// Locks a new mark and only then gives it its name.
OpenFile markAsHeld(int directoryFd) {
    const int fd = openat(directoryFd, kUnnamedMark, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    OpenFile mark = OpenFile::adopt(fd);
    if (!mark.isOpen() || flock(mark.fd(), LOCK_EX | LOCK_NB) != 0 ||
        renameat(directoryFd, kUnnamedMark, directoryFd, kRunMarkName) != 0) {
        // A file system without locks: the directory stays unmarked, and no
        // other run will ever take it for a killed run's.
        unlinkat(directoryFd, kUnnamedMark, 0);
        return {};
    }
    return mark;
}

// True when the directory open at fd is a killed run's: it is this user's,
// it carries the mark, and nobody holds it. The mark is then held by the
// caller, in `mark`, until the directory is gone.
bool isAbandoned(int fd, OpenFile& mark) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
        return false;
    }
    mark = OpenFile::adopt(openat(fd, kRunMarkName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return mark.isOpen() && flock(mark.fd(), LOCK_EX | LOCK_NB) == 0;
}

// Removes the private directories of killed runs.
void removeAbandoned(const std::string& tempDir, const std::string& own) {
    const DirectoryStream temp =
        streamOf(open(tempDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!temp) return;
    const int tempFd = dirfd(temp.get());
    for (const std::string& name : entriesOf(temp.get())) {
        if (!isPrivateDirectoryName(name) || name == own) continue;
        const OpenFile directory = OpenFile::adopt(
            openat(tempFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        OpenFile mark;
        if (!directory.isOpen() || !isAbandoned(directory.fd(), mark)) continue;
        struct stat opened {};
        struct stat named {};
        // Another run may have removed it and made a new one of that name.
        if (fstat(directory.fd(), &opened) != 0 ||
            fstatat(tempFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(opened, named)) {
            continue;
        }
        removeTree(tempFd, name, tempDir + "/" + name);
    }
}

std::string makeDirectory(const std::string& tempDir) {
    std::string pattern = tempDir + "/" + kPrefix + std::string(kRandomLength, 'X');
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a private directory in '" + tempDir +
                                 "': " + strerror(errno));
    }
    return buffer.data();
}

}  // namespace

std::vector<std::string> namesIn(int directoryFd) {
    const DirectoryStream directory = streamOf(dup(directoryFd));
    if (!directory) return {};
    rewinddir(directory.get());
    return entriesOf(directory.get());
}

bool removeTree(int parentFd, const std::string& name, const std::string& path) {
    // One descriptor for each level, that of the listing, so that a run
    // short of descriptors still removes what it made.
    const DirectoryStream directory =
        streamOf(openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool removed = true;
    if (directory) {
        const int fd = dirfd(directory.get());
        // The mark goes last: until then no other run takes the directory up.
        std::vector<std::string> entries = entriesOf(directory.get());
        std::stable_partition(entries.begin(), entries.end(),
                              [](const std::string& entry) { return entry != kRunMarkName; });
        for (const std::string& entry : entries) {
            removed = removeTree(fd, entry, path + "/" + entry) && removed;
        }
    }
    // A directory that could not be opened (no descriptor to spare) still
    // goes when it is empty.
    const int flags = directory ? AT_REMOVEDIR : 0;
    int result = retried([&] { return unlinkat(parentFd, name.c_str(), flags); });
    if (result != 0 && errno == EISDIR) {
        result = retried([&] { return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR); });
    }
    if (result != 0 && errno != ENOENT) {
        reportNotRemoved(path, errno);
        return false;
    }
    return removed;
}

// A directory that cannot be opened is removed at once: the run cannot use it.
PrivateDirectory::PrivateDirectory(const std::string& tempDir) : path_(makeDirectory(tempDir)) {
    directory_ = OpenFile::ifPossible(path_, O_RDONLY | O_DIRECTORY);
    if (!directory_.isOpen()) {
        const int error = errno;
        rmdir(path_.c_str());
        throw std::system_error(error, std::generic_category(), "opening '" + path_ + "'");
    }
    mark_ = markAsHeld(directory_.fd());
    removeAbandoned(tempDir, baseName(path_));
}

// The descriptor of the directory goes first, for the removal to use.
PrivateDirectory::~PrivateDirectory() {
    directory_ = OpenFile();
    removeTree(AT_FDCWD, path_, path_);
}

}  // namespace qvsignelf
