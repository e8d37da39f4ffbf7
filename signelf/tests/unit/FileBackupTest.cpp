#include "FileBackup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "InputLock.h"
#include "Process.h"
#include "System.h"
#include "TempDir.h"

namespace {

mode_t modeOf(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    return bytes;
}

// Writes over the file's own bytes, as objcopy does: the inode stays.
void editInPlace(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << bytes;
}

// The input as signing holds it: locked, and backed up through the lock.
struct LockedBackup {
    LockedBackup(const std::string& path, const std::string& copyPath)
        : lock(path, qvsignelf::InputLock::Mode::exclusive), backup(lock.fd(), path, copyPath) {}
    qvsignelf::InputLock lock;
    qvsignelf::FileBackup backup;
};

// The restore writes into the file that was locked and edited, wherever it is
// now, and never into a file that took its name meanwhile.
TEST(FileBackup, RestoresTheEditedFileNotWhatThePathNamesNow) {
    const std::string original = patterned(300000);
    for (const bool movedAway : {true, false}) {
        SCOPED_TRACE(movedAway ? "moved away" : "replaced");
        qvtest::TempDir dir;
        const std::string target = dir.path("app");
        qvtest::writeFile(target, original);
        chmod(target.c_str(), 0751);
        const LockedBackup saved(target, dir.path("copy"));
        editInPlace(target, "edited");
        chmod(target.c_str(), 0700);
        if (movedAway) std::filesystem::rename(target, dir.path("app.old"));
        // A build renames a new file into place.
        qvtest::writeFile(dir.path("new"), "the new build");
        std::filesystem::rename(dir.path("new"), target);

        if (movedAway) {
            EXPECT_TRUE(saved.backup.restore().empty());
            EXPECT_EQ(qvtest::readFile(dir.path("app.old")), original);
            EXPECT_EQ(modeOf(dir.path("app.old")), 0751u);
        } else {
            EXPECT_THROW(saved.backup.restore(), std::runtime_error) << "nothing reaches the file";
        }
        EXPECT_EQ(qvtest::readFile(target), "the new build");
        EXPECT_EQ(qvtest::readFile(dir.path("copy")), original);
    }
}

// A restore writes over the file's own bytes before it cuts it to length, so
// that it needs no free space where the file has grown.
TEST(FileBackup, WritesOverTheSameInodeAndCutsToLength) {
    qvtest::TempDir dir;
    const std::string target = dir.path("target");
    qvtest::writeFile(target, "original");
    const LockedBackup saved(target, dir.path("copy"));
    qvtest::writeFile(target, "edited and grown longer");
    struct stat before {};
    stat(target.c_str(), &before);

    saved.backup.restore();

    struct stat after {};
    stat(target.c_str(), &after);
    EXPECT_EQ(qvtest::readFile(target), "original");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(qvtest::readFile(dir.path("copy")), "original") << "the copy is the directory's";
}

// Mode, modification time and extended attributes come back with the bytes;
// after a commit, the attributes and mode that its write dropped.
TEST(FileBackup, PutsBackModeTimesAndExtendedAttributes) {
    qvtest::TempDir dir;
    const std::string target = dir.path("target");
    qvtest::writeFile(target, "original");
    chmod(target.c_str(), 0640);
    if (setxattr(target.c_str(), "user.origin", "build 7", 7, 0) != 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: no user extended attributes here: " << strerror(errno);
    }
    const timespec old[2] = {{1000000000, 0}, {1000000000, 500}};
    ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), old, 0), 0);
    const LockedBackup saved(target, dir.path("copy"));
    const auto dropMetadata = [&] {
        editInPlace(target, "edited!!");
        removexattr(target.c_str(), "user.origin");
        chmod(target.c_str(), 0600);
    };

    qvtest::writeFile(dir.path("result"), "signed, and longer");
    dropMetadata();
    EXPECT_TRUE(saved.backup.replaceWith(dir.path("result")).empty());
    EXPECT_EQ(qvtest::readFile(target), "signed, and longer") << "a commit keeps its bytes";
    EXPECT_EQ(modeOf(target), 0640u);
    char committed[16] = {};
    EXPECT_EQ(getxattr(target.c_str(), "user.origin", committed, sizeof committed), 7);
    dropMetadata();
    EXPECT_TRUE(saved.backup.restore().empty());

    char value[16] = {};
    EXPECT_EQ(getxattr(target.c_str(), "user.origin", value, sizeof value), 7);
    EXPECT_STREQ(value, "build 7");
    EXPECT_EQ(qvtest::readFile(target), "original");
    EXPECT_EQ(modeOf(target), 0640u);
    struct stat status {};
    stat(target.c_str(), &status);
    EXPECT_EQ(status.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 500);
}

// The commit claims the room for its bytes before it writes one: on a full
// disk it fails and the file is as it was, inode, bytes and size.
TEST(FileBackup, CommitOnAFullDiskChangesNothing) {
    qvtest::TempDir dir;
    const std::string disk = dir.makeDir("disk");
    const qvtest::Tmpfs tmpfs(disk, "1m");
    if (!tmpfs.failure().empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << tmpfs.failure();
    const std::string target = disk + "/app";
    const std::string original = patterned(100000);
    qvtest::writeFile(target, original);
    const LockedBackup saved(target, dir.path("copy"));
    qvtest::writeFile(dir.path("result"), patterned(300000));
    {
        std::ofstream filler(disk + "/filler");
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    struct stat before {};
    stat(target.c_str(), &before);

    try {
        saved.backup.replaceWith(dir.path("result"));
        ADD_FAILURE() << "the commit found room on a full disk";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOSPC) << error.what();
    }

    struct stat after {};
    stat(target.c_str(), &after);
    EXPECT_EQ(qvtest::readFile(target), original);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST(FileBackup, SavesNothingForWhatIsNotARegularFile) {
    qvtest::TempDir dir;
    // A FIFO with no writer must not block the backup.
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    for (const std::string& path : {dir.path(), dir.path("fifo")}) {
        const LockedBackup saved(path, dir.path("copy"));
        EXPECT_FALSE(std::filesystem::exists(dir.path("copy"))) << path;
        EXPECT_NO_THROW(saved.backup.restore()) << path;
    }
}

TEST(FileBackup, CopyThatCannotBeMadeIsAnError) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir.path("input"), "x");
    EXPECT_THROW(LockedBackup(dir.path("input"), dir.path("no/such/dir/copy")), std::system_error);
}

}  // namespace
