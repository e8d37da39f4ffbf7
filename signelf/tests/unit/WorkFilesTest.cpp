#include "WorkFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "CommandRunner.h"
#include "EarlyExit.h"
#include "TestSupport.h"

using namespace qvsignelf;
namespace fs = std::filesystem;

namespace {

struct NameCase {
    const char* directory;
    const char* input;
    const char* fileSuffix;
    const char* expected;
};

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

TEST(WorkFiles, RemoveAllListsTheTenNamesInOrderAndRemovesThem) {
    unit::ScopedEnv shell("SHELL", "/bin/sh");
    unit::TempDir dir;
    const std::string awkward = dir.file("it's a dir");
    fs::create_directory(awkward);
    const WorkFiles files(awkward, "/x/my tool");
    for (const char* fileSuffix : suffix::kAll) unit::writeFile(files.path(fileSuffix), "x");
    unit::writeFile(awkward + "/unrelated", "keep");

    CommandRunner runner(true);
    testing::internal::CaptureStdout();
    files.removeAll(runner);
    const std::string echo = testing::internal::GetCapturedStdout();

    std::string expected = "rm -f";
    for (const char* s : {".sig", ".tmp", ".crt", ".crt_cachain", ".pb.pem", ".tsq", ".tsr",
                          ".pr.pem", "_dummy.txt", "_dummy.ts"}) {
        expected += " " + shellQuote(awkward + "/my tool_" + s);
    }
    EXPECT_EQ(echo, expected + "\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(awkward))
        left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"unrelated"});
}

TEST(PrivateDirectory, IsOwnerOnlyAndGoesAwayWithItsContents) {
    unit::TempDir parent;
    std::string path;
    {
        const PrivateDirectory dir(parent.path());
        path = dir.path();
        struct stat status {};
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        EXPECT_EQ(fs::path(path).parent_path(), fs::path(parent.path()));
        unit::writeFile(path + "/left", "x");
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(PrivateDirectory, UnusableTemporaryDirectoryIsAnError) {
    unit::TempDir parent;
    const std::string file = parent.file("plain-file");
    unit::writeFile(file, "x");
    try {
        const PrivateDirectory dir(file);
        FAIL() << "no directory inside a regular file";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot create a private directory in '" + file + "': Not a directory");
    }
}

TEST(IsEmptyFile, TellsEmptyFromNonEmptyAndEndsOnUnknownSize) {
    unit::TempDir dir;
    unit::writeFile(dir.file("empty"), "");
    unit::writeFile(dir.file("one"), "1");
    fs::create_symlink(dir.file("empty"), dir.file("link-to-empty"));
    EXPECT_TRUE(isEmptyFile(dir.file("empty")));
    EXPECT_TRUE(isEmptyFile(dir.file("link-to-empty")));
    EXPECT_FALSE(isEmptyFile(dir.file("one")));

    for (const std::string& path : {dir.file("missing"), dir.path()}) {
        testing::internal::CaptureStderr();
        try {
            isEmptyFile(path);
            ADD_FAILURE() << "no size for " << path;
        } catch (const EarlyExit& exit) {
            EXPECT_EQ(exit.status, 255);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "qvsign error - Unable to determine file size for " + path + "\n");
    }
}

}  // namespace
