#include "FileBackup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
}

// A restore writes over the file's own bytes before it cuts it to length, so
// that it needs no free space where the file has grown.
TEST(FileBackup, WritesOverTheSameInodeAndCutsToLength) {
    qvtest::TempDir dir;
    const std::string target = dir.path("target");
    qvtest::writeFile(target, "original");
    const qvsignelf::FileBackup backup(target, dir.path("copy"));
    qvtest::writeFile(target, "edited and grown longer");
    struct stat before {};
    stat(target.c_str(), &before);

    backup.restore();

    struct stat after {};
    stat(target.c_str(), &after);
    EXPECT_EQ(qvtest::readFile(target), "original");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(qvtest::readFile(dir.path("copy")), "original") << "the copy is the directory's";
}

// A running program cannot be opened for writing ("Text file busy"); when the
// tools never changed it, there is nothing to put back and nothing may fail.
TEST(FileBackup, LeavesAnUnchangedFileAlone) {
    qvtest::TempDir dir;
    const std::string program = dir.path("sleep");
    std::filesystem::copy_file("/bin/sleep", program);
    chmod(program.c_str(), 0755);
    const qvsignelf::FileBackup backup(program, dir.path("copy"));
    const pid_t running = fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        execl(program.c_str(), "sleep", "5", static_cast<char*>(nullptr));
        _exit(127);
    }
    while (qvtest::readFile("/proc/" + std::to_string(running) + "/cmdline").rfind("sleep", 0) !=
           0) {
        usleep(1000);
    }

    EXPECT_NO_THROW(backup.restore());
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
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
