#include "FileBackup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ScopedEnv.h"
#include "TempDir.h"

namespace {

mode_t modeOf(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(FileBackup, RestoresBytesAndModeAfterTheFileWasReplaced) {
    qvtest::TempDir dir;
    const std::string target = dir.path("target");
    std::string original(300000, '\0');
    for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7);
    qvtest::writeFile(target, original);
    chmod(target.c_str(), 0751);

    {
        const qvsignelf::FileBackup backup(target, dir.path("copy"));
        // Tools that edit in place often write a new file and rename it over.
        qvtest::writeFile(dir.path("new"), "edited");
        std::filesystem::rename(dir.path("new"), target);
        chmod(target.c_str(), 0444);
        backup.restore();
    }
    EXPECT_EQ(qvtest::readFile(target), original);
    EXPECT_EQ(modeOf(target), 0751u);
    EXPECT_FALSE(std::filesystem::exists(dir.path("copy")));
}

TEST(FileBackup, SavesNothingForWhatIsNotARegularFile) {
    qvtest::TempDir dir;
    // A FIFO with no writer must not block the backup.
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    for (const std::string& path : {dir.path("missing"), dir.path(), dir.path("fifo")}) {
        const qvsignelf::FileBackup backup(path, dir.path("copy"));
        EXPECT_FALSE(std::filesystem::exists(dir.path("copy"))) << path;
        EXPECT_NO_THROW(backup.restore()) << path;
    }
}

TEST(FileBackup, CopyThatCannotBeMadeIsAnError) {
    qvtest::TempDir dir;
    qvtest::writeFile(dir.path("input"), "x");
    EXPECT_THROW(qvsignelf::FileBackup(dir.path("input"), dir.path("no/such/dir/copy")),
                 std::system_error);
}

}  // namespace
