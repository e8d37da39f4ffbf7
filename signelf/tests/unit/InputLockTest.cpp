#include "InputLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "TempDir.h"

namespace {

// The lock that another open file description would run into on that byte:
// F_UNLCK when none.
short conflictingLock(const std::string& path, off_t byte, short wanted) {
    const int other = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = wanted;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    const bool asked = fcntl(other, F_OFD_GETLK, &probe) == 0;
    close(other);
    return asked ? probe.l_type : short{-1};
}

// Signing locks the file for writing through a descriptor open for writing (as
// network file systems require), verification shares it; both leave the gate
// free once they hold the file.
TEST(InputLock, HoldsTheFileAndLeavesTheGateFree) {
    qvtest::TempDir dir;
    const std::string path = dir.path("app");
    qvtest::writeFile(path,
                      "\x7f"
                      "ELF and more");
    {
        const qvsignelf::InputLock exclusive(path, qvsignelf::InputLock::Mode::exclusive);
        EXPECT_TRUE(exclusive.writable());
        EXPECT_EQ(fcntl(exclusive.fd(), F_GETFL) & O_ACCMODE, O_RDWR);
        EXPECT_EQ(conflictingLock(path, 0, F_RDLCK), F_WRLCK);
        EXPECT_EQ(conflictingLock(path, 1, F_WRLCK), F_UNLCK);
    }
    {
        const qvsignelf::InputLock shared(path, qvsignelf::InputLock::Mode::shared);
        EXPECT_FALSE(shared.writable());
        EXPECT_EQ(conflictingLock(path, 0, F_RDLCK), F_UNLCK);
        EXPECT_EQ(conflictingLock(path, 0, F_WRLCK), F_RDLCK);
        EXPECT_EQ(conflictingLock(path, 1, F_WRLCK), F_UNLCK);
    }
    EXPECT_EQ(conflictingLock(path, 0, F_WRLCK), F_UNLCK) << "released with the object";
}

// A path that cannot be opened fails before any tool reads it, with the
// system's reason.
TEST(InputLock, PathThatCannotBeOpenedFailsWithTheSystemsReason) {
    qvtest::TempDir dir;
    const std::string missing = dir.path("missing");
    for (const auto mode :
         {qvsignelf::InputLock::Mode::shared, qvsignelf::InputLock::Mode::exclusive}) {
        try {
            const qvsignelf::InputLock lock(missing, mode);
            ADD_FAILURE() << "a missing file was locked";
        } catch (const std::system_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      "cannot open '" + missing + "': No such file or directory");
        }
    }
}

}  // namespace
