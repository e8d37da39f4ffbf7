#include "FileBackup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestSupport.h"

namespace {

mode_t modeOf(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_mode & 07777;
}

TEST(FileBackup, RestoresBytesAndModeAfterTheFileWasReplaced) {
    unit::TempDir dir;
    const std::string target = dir.file("target");
    std::string original(300000, '\0');
    for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<char>(i * 7);
    unit::writeFile(target, original);
    chmod(target.c_str(), 0751);

    {
        const qvsignelf::FileBackup backup(target, dir.file("copy"));
        // Tools that edit in place often write a new file and rename it over.
        unit::writeFile(dir.file("new"), "edited");
        std::filesystem::rename(dir.file("new"), target);
        chmod(target.c_str(), 0444);
        backup.restore();
    }
    EXPECT_EQ(unit::readFile(target), original);
    EXPECT_EQ(modeOf(target), 0751u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("copy")));
}

TEST(FileBackup, SavesNothingForWhatIsNotARegularFile) {
    unit::TempDir dir;
    for (const std::string& path : {dir.file("missing"), dir.path()}) {
        const qvsignelf::FileBackup backup(path, dir.file("copy"));
        EXPECT_FALSE(std::filesystem::exists(dir.file("copy"))) << path;
        EXPECT_NO_THROW(backup.restore()) << path;
    }
}

TEST(FileBackup, CopyThatCannotBeMadeIsAnError) {
    unit::TempDir dir;
    unit::writeFile(dir.file("input"), "x");
    EXPECT_THROW(qvsignelf::FileBackup(dir.file("input"), dir.file("no/such/dir/copy")),
                 std::system_error);
}

}  // namespace
