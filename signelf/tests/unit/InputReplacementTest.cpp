#include "InputReplacement.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "InputEdit.h"
#include "Process.h"
#include "ScopedEnv.h"
#include "System.h"
#include "TempDir.h"

namespace {

using qvsignelf::CommandRunner;
using qvsignelf::FlowContext;
using qvsignelf::InputEdit;
using qvsignelf::InputLock;
using qvsignelf::InputReplacement;
using qvsignelf::PrivateDirectory;
using qvsignelf::WorkFiles;

// A signing's replacement of the file at the path, as the signing flow sets
// it up, with the private directory in tempDir.
struct Signing {
    Signing(const std::string& path, const std::string& tempDir)
        : lock(path, InputLock::Mode::exclusive),
          directory(tempDir),
          files(directory.path(), path),
          flow{files, directory, lock},
          replacement(lock) {}

    // Saves the original, writes the signed bytes as the tools would, and
    // commits them.
    void commitBytes(
        const std::string& bytes, const std::function<void()>& meanwhile = [] {}) {
        const InputEdit edit(runner, flow, replacement);
        qvtest::writeFile(edit.copyPath(), bytes);
        meanwhile();
        edit.commit();
    }

    unit::ScopedEnv shell{"SHELL", "/bin/sh"};
    CommandRunner runner{false};
    InputLock lock;
    PrivateDirectory directory;
    WorkFiles files;
    FlowContext flow;
    InputReplacement replacement;
};

struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

std::string attributeOf(const std::string& path, const char* name) {
    char value[256];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "" : std::string(value, static_cast<size_t>(size));
}

bool isRoot() { return geteuid() == 0; }

// The signed bytes take the input's name as a new file, with its mode, owner,
// group and extended attributes; the other names of the old file keep it,
// and nothing is left beside them.
TEST(InputReplacement, NewFileTakesTheNameWithWhatTheInputCarries) {
    qvtest::TempDir dir;
    const std::string input = dir.path("app");
    qvtest::writeFile(input, "original bytes, the longer ones");
    ASSERT_EQ(link(input.c_str(), dir.path("other name").c_str()), 0);
    ASSERT_EQ(chmod(input.c_str(), isRoot() ? 06751 : 0751), 0);
    ASSERT_EQ(setxattr(input.c_str(), "user.origin", "build 7", 7, 0), 0);
    if (isRoot()) {
        ASSERT_EQ(chown(input.c_str(), 65534, 65534), 0);
    }
    const struct stat before = statusOf(input);
    const std::string tempDir = dir.makeDir("tmp");

    Signing(input, tempDir).commitBytes("signed");

    const struct stat after = statusOf(input);
    EXPECT_EQ(qvtest::readFile(input), "signed");
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(attributeOf(input, "user.origin"), "build 7");
    EXPECT_EQ(qvtest::readFile(dir.path("other name")), "original bytes, the longer ones");
    EXPECT_EQ(qvtest::listDirectory(dir.path()),
              (std::vector<std::string>{"app", "other name", "tmp"}));
}

// A symbolic link stays a link: the file that it names is replaced.
TEST(InputReplacement, SymbolicLinkStaysALink) {
    qvtest::TempDir dir;
    const std::string target = dir.makeDir("releases") + "/app-1.0";
    qvtest::writeFile(target, "original");
    const std::string link = dir.path("app");
    std::filesystem::create_symlink("releases/app-1.0", link);

    Signing(link, dir.makeDir("tmp")).commitBytes("signed");

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), "releases/app-1.0");
    EXPECT_EQ(qvtest::readFile(target), "signed");
}

// Anything that changed the input after the run locked it fails the commit,
// names what changed, and leaves the input as the other writer left it.
TEST(InputReplacement, ChangeDuringTheRunFailsTheCommit) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"append", [](const std::string& path) { std::ofstream(path, std::ios::app) << "+"; },
         "(its size, its contents)"},
        {"chmod", [](const std::string& path) { chmod(path.c_str(), 0700); }, "(its mode)"},
        {"setxattr", [](const std::string& path) { setxattr(path.c_str(), "user.x", "1", 1, 0); },
         "(its extended attributes or links)"},
        {"rewrite in place, same size",
         [](const std::string& path) {
             std::ofstream file(path, std::ios::in | std::ios::out);
             file << "O";
         },
         "(its contents)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::TempDir dir;
        const std::string input = dir.path("app");
        qvtest::writeFile(input, "original");
        ASSERT_EQ(chmod(input.c_str(), 0755), 0);
        const std::string tempDir = dir.makeDir("tmp");
        try {
            Signing(input, tempDir).commitBytes("signed", [&] { c.change(input); });
            ADD_FAILURE() << "the commit went on";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "'" + input + "' changed while it was signed " +
                                                     c.named + ": it is left as it was");
        }
        EXPECT_NE(qvtest::readFile(input), "signed");
        EXPECT_EQ(qvtest::listDirectory(dir.path()), (std::vector<std::string>{"app", "tmp"}));
        EXPECT_TRUE(qvtest::listDirectory(tempDir).empty());
    }
}

// With the private directory on another file system, the signed file is
// copied into a new file beside the input and renamed over it; a full file
// system fails that copy, and the input stays whole with nothing beside it.
TEST(InputReplacement, OtherFileSystemIsCopiedBesideTheInput) {
    qvtest::TempDir dir;
    const std::string disk = dir.makeDir("disk");
    const qvtest::Tmpfs tmpfs(disk, "64k");
    if (!tmpfs.failure().empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << tmpfs.failure();
    const std::string input = disk + "/app";
    qvtest::writeFile(input, std::string(20000, 'o'));
    const std::string tempDir = dir.makeDir("tmp");

    Signing(input, tempDir).commitBytes(std::string(24000, 's'));
    EXPECT_EQ(qvtest::readFile(input), std::string(24000, 's'));
    EXPECT_EQ(qvtest::listDirectory(disk), std::vector<std::string>{"app"});

    try {
        Signing(input, tempDir).commitBytes(std::string(60000, 'S'));
        ADD_FAILURE() << "a copy larger than the room left was made";
    } catch (const std::system_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "writing the signed file into '" + disk + "': No space left on device");
    }
    EXPECT_EQ(qvtest::readFile(input), std::string(24000, 's'));
    EXPECT_EQ(qvtest::listDirectory(disk), std::vector<std::string>{"app"});
}

// A new file that a killed signing left beside an input is removed by the
// next signing in that directory; one that a living run holds is not, nor is
// any other file.
TEST(InputReplacement, NextSigningRemovesWhatAKilledOneLeftBeside) {
    qvtest::TempDir dir;
    const std::string input = dir.path("app");
    qvtest::writeFile(input, "original");
    const std::string left = dir.path(".lib.so.qvsignelf-new-Ab12Cd");
    const std::string held = dir.path(".app.qvsignelf-new-Ef34Gh");
    qvtest::writeFile(left, "half a signed file");
    qvtest::writeFile(held, "a living run's");
    qvtest::writeFile(dir.path(".app.qvsignelf-new-"), "not one of ours");
    const int holder = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    const Signing signing(input, dir.makeDir("tmp"));

    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(held));
    EXPECT_TRUE(std::filesystem::exists(dir.path(".app.qvsignelf-new-")));
    close(holder);
}

// Sets the chattr flag on the file; returns the command that clears it, or
// nothing when the flag could not be set.
std::function<std::string(const std::string&)> withFileFlag(char flag) {
    return [flag](const std::string& path) {
        const std::string set = std::string("+") + flag;
        return qvtest::run({"/usr/bin/chattr", {set, path}, {}, {}}).exitCode == 0
                   ? "chattr -" + std::string(1, flag) + " '" + path + "'"
                   : "";
    };
}

// What cannot be replaced is refused before any change, with its cause.
TEST(InputReplacement, RefusesWhatCannotBeReplaced) {
    if (!isRoot()) GTEST_SKIP() << "SKIPPED LOUDLY: file flags and bind mounts need root";
    qvtest::TempDir dir;
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> make;  // returns the undo command
        std::string message;
    };
    const std::vector<Case> cases = {
        {"immutable", withFileFlag('i'),
         "' is immutable, so signing cannot replace it: remove the flag with chattr -i"},
        {"append-only", withFileFlag('a'),
         "' is append-only, so signing cannot replace it: remove the flag with chattr -a"},
        {"mount point",
         [&](const std::string& path) {
             const std::string source = path + ".source";
             qvtest::writeFile(source, "mounted");
             return mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0
                        ? "umount '" + path + "'"
                        : "";
         },
         "' is a mount point (a file mounted over another), so signing cannot replace it: "
         "sign the file that is mounted there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.path(std::string("app ") + c.name);
        qvtest::writeFile(input, "original");
        const std::string undo = c.make(input);
        if (undo.empty()) {
            ADD_FAILURE() << "the case could not be made";
            continue;
        }
        try {
            const Signing signing(input, dir.path());
            ADD_FAILURE() << "not refused";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "'" + input + c.message);
        }
        qvtest::run({"/bin/sh", {"-c", undo}, {}, {}});
    }
}

}  // namespace
