#include "ProcessTable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TempDir.h"

namespace {

using qvsignelf::ProcessTable;

// A tree laid out like /proc: "self" names this process, and each process
// given has a directory with its "maps" file.
class FakeTable {
  public:
    explicit FakeTable(const std::string& self = std::to_string(getpid())) {
        std::filesystem::create_directory_symlink(self, dir_.path("self"));
    }
    void process(pid_t pid, const std::string& maps) const {
        const std::string directory = dir_.makeDir(std::to_string(pid));
        qvtest::writeFile(directory + "/maps", maps);
    }
    const std::string& root() const { return dir_.path(); }

  private:
    qvtest::TempDir dir_;
};

// A maps line for the device and inode, with the given permissions.
std::string mapsLine(const char* permissions, const char* device, ino_t inode) {
    return std::string("7f0000000000-7f0000001000 ") + permissions + " 00000000 " + device + " " +
           std::to_string(inode) + "                    /opt/lib/libqv.so\n";
}

constexpr ino_t kInode = 4242;
const dev_t kDevice = makedev(0xfd, 0x01);

// Every mapping of the file counts, whatever its permissions; a mapping of
// the same inode on another device is another file's.
TEST(ProcessTable, FindsEveryMappingOfTheFileByDeviceAndInode) {
    struct Case {
        const char* name;
        std::string maps;
        bool found;
    };
    const Case cases[] = {
        {"executable", mapsLine("r-xp", "fd:01", kInode), true},
        {"read-only, shared", mapsLine("r--s", "fd:01", kInode), true},
        {"read-only, private", mapsLine("r--p", "fd:01", kInode), true},
        {"written", mapsLine("rw-s", "fd:01", kInode), true},
        {"same inode, other device", mapsLine("r-xp", "fd:02", kInode), false},
        {"same inode, other major", mapsLine("r-xp", "08:01", kInode), false},
        {"same device, other inode", mapsLine("r-xp", "fd:01", kInode + 1), false},
        {"anonymous", "7f0000000000-7f0000001000 rw-p 00000000 00:00 0\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FakeTable table;
        table.process(getpid() + 1, mapsLine("r-xp", "fd:03", 1) + c.maps);
        const std::optional<pid_t> found =
            ProcessTable(table.root()).processMapping(kDevice, kInode);
        EXPECT_EQ(found.has_value(), c.found);
        if (c.found && found) {
            EXPECT_EQ(*found, getpid() + 1);
        }
    }
}

// Device numbers beyond two hex digits are read whole.
TEST(ProcessTable, ReadsLongDeviceNumbers) {
    EXPECT_TRUE(qvsignelf::mapsLineNames(mapsLine("r--p", "103:1a5", 7), makedev(0x103, 0x1a5), 7));
    EXPECT_FALSE(qvsignelf::mapsLineNames(mapsLine("r--p", "103:1a5", 7), makedev(0x03, 0x1a5), 7));
}

// This process's own mappings are not another user's.
TEST(ProcessTable, PassesOverThisProcess) {
    const FakeTable table;
    table.process(getpid(), mapsLine("r--s", "fd:01", kInode));
    EXPECT_FALSE(ProcessTable(table.root()).processMapping(kDevice, kInode));
}

// A table whose "self" is another process belongs to another PID namespace:
// its numbers name other processes, so nothing is read from it.
TEST(ProcessTable, ReadsNothingFromAnotherNamespacesTable) {
    const FakeTable table("1");
    table.process(getpid() + 1, mapsLine("r-xp", "fd:01", kInode));
    const ProcessTable other(table.root());
    EXPECT_FALSE(other.isOwn());
    EXPECT_FALSE(other.processMapping(kDevice, kInode));
    int visited = 0;
    other.forEachProcess([&](pid_t, const std::string&) { ++visited; });
    EXPECT_EQ(visited, 0);
}

// The real /proc: a child that maps the file for reading only is found.
TEST(ProcessTable, FindsAProcessThatMapsTheFileForReadingOnly) {
    qvtest::TempDir dir;
    const std::string file = dir.path("library");
    qvtest::writeFile(file, std::string(4096, 'x'));
    struct stat status {};
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(file.c_str(), O_RDONLY);
        void* mapping = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        if (mapping != MAP_FAILED && write(ready[1], "m", 1) == 1) pause();
        _exit(1);
    }
    close(ready[1]);
    char mapped = 0;
    ASSERT_EQ(read(ready[0], &mapped, 1), 1);
    close(ready[0]);

    EXPECT_EQ(ProcessTable().processMapping(status.st_dev, status.st_ino), child);

    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(ProcessTable().processMapping(status.st_dev, status.st_ino));
}

}  // namespace
