/*
 * Checks the names and lifetime of the files a signing run works with: how a path is built from
 * directory, input name and suffix, how the whole set is deleted, and how a private directory is
 * made, swept and taken down. Each test works on real files below a fresh temporary directory,
 * except the naming tests, which only compare strings. The directory tests lean on scope: the
 * destructor of a PrivateDirectory does the cleanup, so what it leaves behind is checked after the
 * inner block closes. Failures are checked by their full message, so rewording one breaks a test
 * here.
 */
#include "WorkFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "CommandRunner.h"
#include "EarlyExit.h"
#include "PrivateDirectory.h"
#include "Process.h"
#include "ScopedEnv.h"
#include "TempDir.h"

using namespace qvsignelf;
namespace fs = std::filesystem;

namespace {

struct NameCase {
    const char* directory;
    const char* input;
    const char* fileSuffix;
    const char* expected;
};

// The base name starts after the last slash or backslash, whichever comes later, so "a\b/c" and
// "a/b\c" both give "c". An input ending in a slash has an empty base name and yields just
// "_.tmp". The directory is joined as it stands: "/var/tmp/" keeps its slash and the path gets
// two.
TEST(WorkFiles, NamesFollowDirectoryBaseNameUnderscoreSuffix) {
    const NameCase cases[] = {
        {"/tmp", "/opt/app/tool", suffix::kSignature, "/tmp/tool_.sig"},
        {"/tmp", "/opt/app/tool", suffix::kSignaturePlaceholder, "/tmp/tool__dummy.txt"},
        {"/tmp", "/opt/app/tool", suffix::kTimestampPlaceholder, "/tmp/tool__dummy.ts"},
        {"/var/tmp/", "tool", suffix::kCaChain, "/var/tmp//tool_.crt_cachain"},
        {"/tmp", "dir\\tool", suffix::kCertificate, "/tmp/tool_.crt"},
        {"/tmp", "a\\b/c", suffix::kPrivateKey, "/tmp/c_.pr.pem"},
        {"/tmp", "a/b\\c", suffix::kPublicKey, "/tmp/c_.pb.pem"},
        {"/tmp", "/opt/app/", suffix::kImageCopy, "/tmp/_.tmp"},
        {"/my dir", "it's", suffix::kTimestampReply, "/my dir/it's_.tsr"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WorkFiles(c.directory, c.input).path(c.fileSuffix), c.expected)
            << c.directory << " + " << c.input;
    }
}

// 242 bytes of base name leave room for "_" and the longest suffix,
// ".crt_cachain", within the 255 bytes of one name.
TEST(WorkFiles, ALongBaseNameIsCutToFitEveryNameAndKeepsTheSuffix) {
    const std::string fits(242, 'n');
    // This name has 241 + 2 + 2 = 245 bytes. A plain cut at 242 would split the first two-byte
    // character, so the cut falls back to 241.
    const std::string twoByteCharacters = std::string(241, 'n') + "\xc3\xa9\xc3\xa9";
    const struct {
        std::string input;
        const char* fileSuffix;
        std::string expected;
    } cases[] = {
        {"/d/" + fits, suffix::kCaChain, "/tmp/" + fits + "_.crt_cachain"},
        {"/d/" + fits + "xyz", suffix::kSignature, "/tmp/" + fits + "_.sig"},
        {"/d/" + std::string(255, 'n'), suffix::kCaChain, "/tmp/" + fits + "_.crt_cachain"},
        {"/d/" + twoByteCharacters, suffix::kSignaturePlaceholder,
         "/tmp/" + std::string(241, 'n') + "__dummy.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WorkFiles("/tmp", c.input).path(c.fileSuffix), c.expected) << c.input.size();
    }
}

TEST(WorkFiles, RemoveAllListsEveryNameInOrderAndRemovesThem) {
    unit::ScopedEnv shell("SHELL", "/bin/sh");
    qvtest::TempDir dir;
    const std::string awkward = dir.path("it's a dir");
    fs::create_directory(awkward);
    const WorkFiles files(awkward, "/x/my tool");
    // Every file exists beforehand, so a name the removal misses would show up in the listing
    // below.
    for (const char* fileSuffix : suffix::kAll) qvtest::writeFile(files.path(fileSuffix), "x");
    qvtest::writeFile(awkward + "/unrelated", "keep");

    CommandRunner runner(true);
    testing::internal::CaptureStdout();
    files.removeAll(runner);
    const std::string echo = testing::internal::GetCapturedStdout();

    // The suffixes are spelled out rather than taken from suffix::kAll, so a reordered, dropped or
    // added entry there fails the test. The space and the apostrophe in the paths make the quoting
    // matter.
    std::string expected = "rm -f";
    for (const char* s :
         {".sig", ".tmp", ".crt", ".crt_cachain", ".pb.pem", ".tsq", ".tsr", ".pr.pem",
          "_dummy.txt", "_dummy.ts", "_ca.pem", "_issuer.pem", "_keys.pem"}) {
        expected += " " + shellQuote(awkward + "/my tool_" + s);
    }
    EXPECT_EQ(echo, expected + "\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(awkward))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"unrelated"});
}

// The mode is masked with 0777 to drop the file type bits. A file is left inside on purpose,
// because removing only an empty directory would not be enough.
TEST(PrivateDirectory, IsOwnerOnlyAndGoesAwayWithItsContents) {
    qvtest::TempDir parent;
    std::string path;
    {
        const PrivateDirectory dir(parent.path());
        path = dir.path();
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(parent.path()));
        qvtest::writeFile(path + "/left", "x");
    }
    EXPECT_FALSE(fs::exists(path));
}

// What the stale directory of a run would hold, with its mark; the mark is
// unlocked, as when its run was killed.
std::string killedRunsDirectory(const std::string& parent, const std::string& name) {
    const std::string dir = parent + "/" + name;
    fs::create_directory(dir);
    // The mode is set explicitly because create_directory leaves it to the umask, and a directory
    // open to others would not pass for a private one.
    chmod(dir.c_str(), 0700);
    qvtest::writeFile(dir + "/input.orig", "the original");
    qvtest::writeFile(dir + "/app_.pr.pem", "the key, encrypted");
    qvtest::writeFile(dir + "/" + qvsignelf::kRunMarkName, "");
    return dir;
}

// Each new private directory removes the directories of killed runs: marked,
// this user's and held by nobody. A living run's, an unmarked one and what is
// not a private directory stay.
TEST(PrivateDirectory, RemovesTheDirectoriesOfKilledRunsOnly) {
    qvtest::TempDir parent;
    const std::string killed = killedRunsDirectory(parent.path(), "qvsignelf-Kil1ed");
    const std::string living = killedRunsDirectory(parent.path(), "qvsignelf-L1ving");
    // An flock lock belongs to the open file description, so this descriptor conflicts with one
    // opened elsewhere even in the same process. That lets the test play a living run without a
    // second process, as long as the holder stays open until the checks are done.
    const int holder = open((living + "/" + qvsignelf::kRunMarkName).c_str(), O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::string unmarked = killedRunsDirectory(parent.path(), "qvsignelf-Unmark");
    fs::remove(unmarked + "/" + qvsignelf::kRunMarkName);
    // This one has the mark, the mode and no lock, just like the killed run's directory; its name
    // alone must save it.
    const std::string other = killedRunsDirectory(parent.path(), "build-output");
    std::string own;
    {
        const PrivateDirectory dir(parent.path());
        own = dir.path();
        EXPECT_FALSE(fs::exists(killed));
        EXPECT_TRUE(fs::exists(living + "/input.orig"));
        EXPECT_TRUE(fs::exists(unmarked + "/input.orig"));
        EXPECT_TRUE(fs::exists(other + "/input.orig"));
        // A later run passes over this one while it lives.
        const PrivateDirectory later(parent.path());
        EXPECT_TRUE(fs::exists(own));
    }
    close(holder);
    EXPECT_FALSE(fs::exists(own));
}

// An entry that cannot be removed is named on standard error; the rest goes.
TEST(PrivateDirectory, NamesWhatCannotBeRemoved) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED LOUDLY: an immutable file needs root";
    qvtest::TempDir parent;
    std::string stuck;
    const std::string errors = parent.path("errors");
    // Standard error is kept here because the messages come from the destructor, which writes to
    // descriptor 2 when the block ends. The redirection therefore has to outlive the block, and is
    // undone right after it.
    const int saved = dup(2);
    {
        const PrivateDirectory dir(parent.path());
        stuck = dir.path() + "/signed.rebuilt";
        qvtest::writeFile(stuck, "a whole copy");
        qvtest::writeFile(dir.path() + "/input.orig", "x");
        ASSERT_EQ(qvtest::run({"/usr/bin/chattr", {"+i", stuck}, {}, {}}).exitCode, 0);
        const int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, 2);
        close(file);
    }
    dup2(saved, 2);
    close(saved);
    // The flag has to come off again, or the file and the directories above it could not be
    // deleted even by root.
    qvtest::run({"/usr/bin/chattr", {"-i", stuck}, {}, {}});
    const std::string directory = fs::path(stuck).parent_path();
    // One stuck file gives two messages: its own, and then that of the directory, which cannot go
    // while the file is in it.
    EXPECT_EQ(qvtest::readFile(errors), "qvsignelf: could not remove '" + stuck +
                                            "' (Operation not permitted)\n"
                                            "qvsignelf: could not remove '" +
                                            directory + "' (Directory not empty)\n");
    EXPECT_EQ(qvtest::listDirectory(directory), std::vector<std::string>{"signed.rebuilt"});
}

// The parent is a regular file, so creation fails with ENOTDIR, and the system's text for it ends
// the message.
TEST(PrivateDirectory, UnusableTemporaryDirectoryIsAnError) {
    qvtest::TempDir parent;
    const std::string file = parent.path("plain-file");
    qvtest::writeFile(file, "x");
    try {
        const PrivateDirectory dir(file);
        FAIL() << "no directory inside a regular file";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot create a private directory in '" + file + "': Not a directory");
    }
}

// The link must be followed: its own size is the length of its target path, not zero. A missing
// path and a directory count as having no size, and end the run through EarlyExit with status 255
// instead of returning an answer.
TEST(IsEmptyFile, TellsEmptyFromNonEmptyAndEndsOnUnknownSize) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir.path("empty"), "");
    qvtest::writeFile(dir.path("one"), "1");
    fs::create_symlink(dir.path("empty"), dir.path("link-to-empty"));
    EXPECT_TRUE(isEmptyFile(dir.path("empty")));
    EXPECT_TRUE(isEmptyFile(dir.path("link-to-empty")));
    EXPECT_FALSE(isEmptyFile(dir.path("one")));

    for (const std::string& path : {dir.path("missing"), dir.path()}) {
        try {
            isEmptyFile(path);
            ADD_FAILURE() << "no size for " << path;
        } catch (const EarlyExit& exit) {
            EXPECT_EQ(exit.status, 255);
            EXPECT_EQ(exit.lastLine, "qvsign error - Unable to determine file size for " + path);
        }
    }
}

}  // namespace
