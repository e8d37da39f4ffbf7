#include "ProcessTable.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "TempDir.h"

namespace {

using qvsignelf::ProcessTable;

// A table whose "self" is another process belongs to another PID namespace:
// its numbers name other processes, so nothing is read from it.
TEST(ProcessTable, ReadsNothingFromAnotherNamespacesTable) {
    qvtest::TempDir dir;
    std::filesystem::create_directory_symlink("1", dir.path("self"));
    dir.makeDir(std::to_string(getpid() + 1));
    const ProcessTable other(dir.path());
    EXPECT_FALSE(other.isOwn());
    int visited = 0;
    other.forEachProcess([&](pid_t, const std::string&) { ++visited; });
    EXPECT_EQ(visited, 0);

    std::filesystem::remove(dir.path("self"));
    std::filesystem::create_directory_symlink(std::to_string(getpid()), dir.path("self"));
    const ProcessTable own(dir.path());
    EXPECT_TRUE(own.isOwn());
    own.forEachProcess([&](pid_t, const std::string&) { ++visited; });
    EXPECT_EQ(visited, 1) << "the table of the tool's own namespace is read";
}

}  // namespace
