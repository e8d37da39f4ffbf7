/*
 * Puts a signed file in the place of a locked input by renaming a fully prepared file over the
 * input's directory entry. Construction records the input's metadata, pins its directory in a
 * descriptor, refuses inputs that cannot be replaced and then clears leftovers. A commit renames
 * the signed file directly when both directories share a mount, and otherwise goes through a copy
 * made beside the input. Both routes meet in prepare() and then renameOver(), which compares the
 * input with the recorded status just before the rename. The InputLock is held by reference and
 * must outlive the replacement.
 */
#include "InputReplacement.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Console.h"
#include "FileCopy.h"
#include "FileNames.h"
#include "PrivateDirectory.h"

namespace qvsignelf {
namespace {

// A new file beside the input: "." + the input's name + this + six random
// characters, so that a listing says what it is.
const std::string kNewFileMark = ".qvsignelf-new-";
// Both newFileName() and isNewFileName() count on this length: after a change, leftovers with the
// old length are no longer recognised.
const std::size_t kRandomLength = 6;

// Resolves symbolic links, so that the rename later hits the file a link leads to and not the
// link. realpath() allocates the result itself, hence the free.
std::string realPathOf(const std::string& path) {
    const std::unique_ptr<char, void (*)(void*)> real(realpath(path.c_str(), nullptr), std::free);
    if (!real) throw std::system_error(errno, std::generic_category(), "reading '" + path + "'");
    return real.get();
}

// The root keeps its slash: "/usr/bin/app" gives "/usr/bin", while "/app" has its slash at 0 and
// gives "/" instead of an empty string.
std::string parentOf(const std::string& realPath) {
    const std::size_t slash = realPath.rfind('/');
    return slash == 0 ? "/" : realPath.substr(0, slash);
}

std::string randomCharacters() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomLength];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        throw std::system_error(errno, std::generic_category(), "making a file name");
    }
    std::string text;
    // The array size counts the terminating null, so the divisor is 62: a byte of 200 gives index
    // 14, the letter O.
    for (const unsigned char byte : bytes) text += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return text;
}

std::string newFileName(const std::string& inputName) {
    // The leading dot, the 15 characters of the mark and the 6 random ones take 22 characters; the
    // input's name is cut to what is left, so that a long name still yields a valid one.
    const std::size_t room = kLongestName - 1 - kNewFileMark.size() - kRandomLength;
    return "." + cutName(inputName, room) + kNewFileMark + randomCharacters();
}

// The mount that the file open at fd lies on, where the kernel tells it.
std::optional<std::uint64_t> mountOf(int fd) {
    struct statx status {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself. A kernel that does not
    // know the mount ID can succeed without filling it in, so the returned mask is checked too.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 ||
        (status.stx_mask & STATX_MNT_ID) == 0) {
        return std::nullopt;
    }
    return status.stx_mnt_id;
}

// True when a rename can move an entry between the two: one mount.
bool onOneMount(int a, int b) {
    const std::optional<std::uint64_t> mountA = mountOf(a);
    const std::optional<std::uint64_t> mountB = mountOf(b);
    // Mount IDs come first because two bind mounts of one file system share a device number, yet a
    // rename between them fails with EXDEV. The device comparison below is the fallback and can
    // miss that case, which renameOver() then reports by returning false.
    if (mountA && mountB) return *mountA == *mountB;
    struct stat statusA {};
    struct stat statusB {};
    return fstat(a, &statusA) == 0 && fstat(b, &statusB) == 0 && statusA.st_dev == statusB.st_dev;
}

bool isMember(gid_t group) {
    // The effective group is compared separately, since getgroups() need not include it. A failure
    // to read the list counts as not being a member.
    if (group == getegid()) return true;
    const int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<std::size_t>(count > 0 ? count : 0));
    if (count > 0 && getgroups(count, groups.data()) < 0) return false;
    for (const gid_t member : groups) {
        if (member == group) return true;
    }
    return false;
}

// Leftovers of killed signings are not locked; a signing's new file is,
// from its first moment to its run's end.
void removeLeftover(int directoryFd, const std::string& directoryPath, const std::string& name) {
    // O_NONBLOCK keeps a FIFO of a matching name from hanging the open, and O_NOFOLLOW turns links
    // away. Getting the lock shows that no signing holds the file. The name is looked up again
    // after that, because its run may have renamed the file over its input in between.
    const OpenFile file = OpenFile::adopt(
        openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    struct stat named {};
    if (!file.isOpen() || fstat(file.fd(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        flock(file.fd(), LOCK_EX | LOCK_NB) != 0 ||
        fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(opened, named)) {
        return;
    }
    removeTree(directoryFd, name, directoryPath + "/" + name);
}

void removeLeftovers(int directoryFd, const std::string& directoryPath) {
    for (const std::string& name : namesIn(directoryFd)) {
        if (isNewFileName(name)) removeLeftover(directoryFd, directoryPath, name);
    }
}

// A new file in the input's directory. It has no name while it is written
// (O_TMPFILE), where the file system allows that, and gets its hidden name
// only to be renamed over the input: a killed run leaves at most that file,
// which the next signing in the directory removes. It is removed when it has
// a name and was not renamed.
class NewFileBeside {
  public:
    // Keeps references to both strings, so they must outlive the object. Any failure of O_TMPFILE
    // leads to createNamed(), which reports the error if that fails as well. The result of the
    // lock is ignored: without lock support the signing goes on.
    NewFileBeside(int directoryFd, const std::string& directoryPath, const std::string& inputName)
        : directoryFd_(directoryFd), directoryPath_(directoryPath), inputName_(inputName) {
        file_ = OpenFile::adopt(
            openat(directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
        if (!file_.isOpen()) createNamed();
        lockNewFile(file_.fd());
    }
    // Runs before file_ is closed, so a lock on the file is still held while its name is removed.
    ~NewFileBeside() {
        if (!name_.empty() && !renamed_) unlinkat(directoryFd_, name_.c_str(), 0);
    }
    NewFileBeside(const NewFileBeside&) = delete;
    NewFileBeside& operator=(const NewFileBeside&) = delete;

    int fd() const { return file_.fd(); }

    // Links the unnamed file to a hidden name; returns the name.
    const std::string& named() {
        // A file from createNamed() has its name already and skips the loop. The second linkat()
        // does without /proc, and its errno is the one judged below: EEXIST means that the random
        // name is taken and another is drawn.
        while (name_.empty()) {
            const std::string name = newFileName(inputName_);
            const std::string self = "/proc/self/fd/" + std::to_string(file_.fd());
            if (linkat(AT_FDCWD, self.c_str(), directoryFd_, name.c_str(), AT_SYMLINK_FOLLOW) ==
                    0 ||
                linkat(file_.fd(), "", directoryFd_, name.c_str(), AT_EMPTY_PATH) == 0) {
                name_ = name;
            } else if (errno != EEXIST) {
                throwFileError(errno, "naming the signed file in", directoryPath_);
            }
        }
        return name_;
    }
    // To be called once the rename is done, so that the destructor leaves the hidden name alone.
    void renamed() { renamed_ = true; }

  private:
    void createNamed() {
        // O_EXCL makes a taken name fail with EEXIST instead of opening somebody's file; the loop
        // then draws another.
        while (!file_.isOpen()) {
            const std::string name = newFileName(inputName_);
            file_ =
                OpenFile::adopt(openat(directoryFd_, name.c_str(),
                                       O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
            if (file_.isOpen()) name_ = name;
            if (!file_.isOpen() && errno != EEXIST) {
                throwFileError(errno, "creating the signed file in", directoryPath_);
            }
        }
    }

    int directoryFd_;
    const std::string& directoryPath_;
    const std::string& inputName_;
    OpenFile file_;
    std::string name_;
    bool renamed_ = false;
};

}  // namespace

// Tests the shape alone, not which characters end the name. For ".app.qvsignelf-new-a1B2c3" the
// size is 25 and the tail 21, so the mark is compared at index 4. At least one character of the
// input's name must stand between the dot and the mark.
bool isNewFileName(const std::string& name) {
    const std::size_t tail = kNewFileMark.size() + kRandomLength;
    return name.size() > tail + 1 && name[0] == '.' &&
           name.compare(name.size() - tail, kNewFileMark.size(), kNewFileMark) == 0;
}

InputReplacement::InputReplacement(const InputLock& lock)
    : lock_(lock), metadata_(lock.fd(), lock.path()) {
    const std::string& path = lock.path();
    if (!S_ISREG(metadata_.status().st_mode)) {
        throw std::runtime_error("'" + path + "' is not a regular file");
    }
    const std::string realPath = realPathOf(path);
    directoryPath_ = parentOf(realPath);
    name_ = baseName(realPath);
    directory_ = OpenFile::ifPossible(directoryPath_, O_RDONLY | O_DIRECTORY);
    if (!directory_.isOpen()) {
        throwFileError(errno, "cannot open the directory", directoryPath_);
    }
    // The path was resolved after the lock was taken, so the entry found is matched with the
    // locked file first. Leftovers go last: a refused input leaves the directory untouched.
    requireNamedFile();
    refuseUnreplaceable();
    removeLeftovers(directory_.fd(), directoryPath_);
}

void InputReplacement::requireNamedFile() const {
    struct stat named {};
    // name_ comes from a resolved path, so a symbolic link found there now is itself a replacement
    // and must not be followed.
    if (fstatat(directory_.fd(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(named, metadata_.status())) {
        throw std::runtime_error("'" + lock_.path() + "' was replaced while it was signed");
    }
}

void InputReplacement::refuseUnreplaceable() const {
    const std::string quoted = "'" + lock_.path() + "'";
    const struct stat& file = metadata_.status();
    int flags = 0;
    // Not every file system has these flags; a failed query counts as none set.
    if (ioctl(lock_.fd(), FS_IOC_GETFLAGS, &flags) != 0) flags = 0;
    if ((flags & FS_IMMUTABLE_FL) != 0) {
        throw std::runtime_error(quoted + " is immutable, so signing cannot replace it: " +
                                 "remove the flag with chattr -i");
    }
    if ((flags & FS_APPEND_FL) != 0) {
        throw std::runtime_error(quoted + " is append-only, so signing cannot replace it: " +
                                 "remove the flag with chattr -a");
    }
    if (!onOneMount(lock_.fd(), directory_.fd())) {
        throw std::runtime_error(quoted +
                                 " is a mount point (a file mounted over another), so signing "
                                 "cannot replace it: sign the file that is mounted there");
    }
    // A rename needs no write permission on the file it replaces, so a read-only input has to be
    // refused here explicitly. AT_EACCESS tests with the effective IDs.
    if (faccessat(directory_.fd(), name_.c_str(), W_OK, AT_EACCESS) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open " + quoted + " for writing");
    }
    if (faccessat(AT_FDCWD, directoryPath_.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        throw std::runtime_error("cannot create or rename files in the directory '" +
                                 directoryPath_ + "' (" + std::strerror(errno) +
                                 "): signing replaces " + quoted + " with a new file there");
    }
    struct stat directory {};
    const uid_t user = geteuid();
    // Must precede the owner check below, which would catch the same inputs with a less specific
    // reason. If fstat() fails, the zeroed status counts as neither sticky nor setgid.
    if (fstat(directory_.fd(), &directory) == 0 && (directory.st_mode & S_ISVTX) != 0 &&
        user != 0 && file.st_uid != user && directory.st_uid != user) {
        throw std::runtime_error(quoted + " belongs to another user in the sticky directory '" +
                                 directoryPath_ + "': only its owner may replace it");
    }
    if (user != 0 && file.st_uid != user) {
        throw std::runtime_error(quoted + " cannot keep its owner " + std::to_string(file.st_uid) +
                                 " (" + std::strerror(EPERM) + "): sign it as its owner");
    }
    // Files created in a setgid directory take its group, so no membership is asked for when that
    // is already the input's group.
    const bool inherited = (directory.st_mode & S_ISGID) != 0 && directory.st_gid == file.st_gid;
    if (user != 0 && !inherited && !isMember(file.st_gid)) {
        throw std::runtime_error(quoted + " cannot keep its group " + std::to_string(file.st_gid) +
                                 " (" + std::strerror(EPERM) +
                                 "): sign it as a member of the group");
    }
}

void InputReplacement::saveOriginal(const std::string& copyPath) const {
    const OpenFile copy(copyPath, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    // One error code covers both sides of the copy; isWriteError() decides whether the message
    // blames the destination or the input.
    const int error = copyFileBytes(lock_.fd(), copy.fd());
    if (error != 0 && isWriteError(error)) {
        throwFileError(error, "writing the copy of '" + lock_.path() + "' into",
                       parentOf(copyPath));
    }
    if (error != 0) throwFileError(error, "reading", lock_.path());
}

// Two checks are needed: the status through the locked descriptor shows a change made in place,
// while the name lookup shows another file put at the path.
void InputReplacement::requireUnchanged() const {
    struct stat now {};
    if (fstat(lock_.fd(), &now) != 0) throwFileError(errno, "reading", lock_.path());
    const std::string change = metadata_.changeIn(now);
    if (!change.empty()) {
        throw std::runtime_error("'" + lock_.path() + "' changed while it was signed (" + change +
                                 "): it is left as it was");
    }
    requireNamedFile();
}

// What the new file must be before it takes the input's name: the input's
// metadata, its bytes on disk, and locked, so that runs that open it under
// that name wait for this one.
void InputReplacement::prepare(int fd) const {
    lockNewFile(fd);
    // The metadata goes on before fsync(), so that the sync covers it along with the bytes.
    metadata_.carryTo(fd);
    if (fsync(fd) != 0) throwFileError(errno, "syncing the signed file of", lock_.path());
}

// False when the two directories turn out to lie on other mounts.
bool InputReplacement::renameOver(int fromDirectory, const std::string& fromName) const {
    // Checked after all copying and syncing, so that a change made during those steps still fails
    // the run.
    requireUnchanged();
    if (renameat(fromDirectory, fromName.c_str(), directory_.fd(), name_.c_str()) != 0) {
        if (errno == EXDEV) return false;
        throwFileError(errno, "renaming the signed file over", lock_.path());
    }
    // The rename itself is on disk only once the directory is synced.
    syncDirectory(directory_.fd(), directoryPath_);
    reportOtherNames();
    return true;
}

void InputReplacement::replaceByCopy(int signedFd) const {
    NewFileBeside file(directory_.fd(), directoryPath_, name_);
    struct stat status {};
    if (fstat(signedFd, &status) != 0)
        throwFileError(errno, "reading the signed file of", lock_.path());
    // The copy starts only when room for the whole signed size was claimed; either error ends in
    // the same reports.
    int error = claimRoom(file.fd(), status.st_size);
    if (error == 0) error = copyFileBytes(signedFd, file.fd());
    if (error != 0 && isWriteError(error)) {
        throwFileError(error, "writing the signed file into", directoryPath_);
    }
    if (error != 0) throwFileError(error, "reading the signed file of", lock_.path());
    prepare(file.fd());
    // named() runs only now, with the file complete and synced, so an unnamed file gets its hidden
    // name just before the rename. A throw from here on leaves its removal to the destructor.
    if (!renameOver(directory_.fd(), file.named())) {
        throwFileError(EXDEV, "renaming the signed file over", lock_.path());
    }
    file.renamed();
}

void InputReplacement::commit(const PrivateDirectory& directory, const std::string& name) const {
    const std::string signedPath = directory.path() + "/" + name;
    const OpenFile signedFile =
        OpenFile::adopt(openat(directory.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!signedFile.isOpen()) throwFileError(errno, "opening", signedPath);
    // A false return from renameOver() means nothing was renamed, so the copy route can still
    // start from the same descriptor.
    if (onOneMount(directory.fd(), directory_.fd())) {
        prepare(signedFile.fd());
        if (renameOver(directory.fd(), name)) return;
    }
    replaceByCopy(signedFile.fd());
}

void InputReplacement::reportOtherNames() const {
    // The count was read before the rename and includes the input's own name: 3 links give 2
    // others.
    const nlink_t others = metadata_.status().st_nlink - 1;
    if (others == 0) return;
    const std::string count = std::to_string(others);
    writeErrIfPossible("qvsignelf: " +
                       (others == 1
                            ? "1 other name of '" + lock_.path() + "' (a hard link) keeps"
                            : count + " other names of '" + lock_.path() + "' (hard links) keep") +
                       " the unsigned file\n");
}

}  // namespace qvsignelf
