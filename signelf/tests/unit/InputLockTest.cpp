#include "InputLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "System.h"
#include "TempDir.h"

namespace {

// The lock that another open file description would run into on that byte:
// F_UNLCK when none.
short conflictingLock(const std::string& path, off_t byte, short wanted) {
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = wanted;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    const bool asked = fcntl(other, F_OFD_GETLK, &probe) == 0;
    close(other);
    return asked ? probe.l_type : short{-1};
}

// The flock() lock that another open file description would meet: true when
// it cannot take a lock of that kind now.
bool lockedAgainst(const std::string& path, int operation) {
    const int other = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool refused = flock(other, operation | LOCK_NB) != 0;
    close(other);
    return refused;
}

// Signing locks the file exclusively through a descriptor open for reading
// only (a running program signs), verification shares it; neither leaves
// the flag of a waiting signing raised.
TEST(InputLock, HoldsTheFileThroughAReadOnlyDescriptor) {
    qvtest::TempDir dir;
    const std::string path = dir.path("app");
    qvtest::writeFile(path,
                      "\x7f"
                      "ELF and more");
    {
        const qvsignelf::InputLock exclusive(path, qvsignelf::InputLock::Mode::exclusive);
        EXPECT_EQ(fcntl(exclusive.fd(), F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_TRUE(lockedAgainst(path, LOCK_SH));
        EXPECT_EQ(conflictingLock(path, 0, F_WRLCK), F_UNLCK);
    }
    {
        const qvsignelf::InputLock shared(path, qvsignelf::InputLock::Mode::shared);
        EXPECT_FALSE(lockedAgainst(path, LOCK_SH));
        EXPECT_TRUE(lockedAgainst(path, LOCK_EX));
        EXPECT_EQ(conflictingLock(path, 0, F_WRLCK), F_UNLCK);
    }
    EXPECT_FALSE(lockedAgainst(path, LOCK_EX)) << "released with the object";
}

// A signing that waits raises its flag until it has the lock, and a shared
// run that comes meanwhile waits behind it.
TEST(InputLock, WaitingSigningRaisesItsFlag) {
    qvtest::TempDir dir;
    const std::string path = dir.path("app");
    qvtest::writeFile(path, "bytes");
    const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    std::atomic<bool> signed_{false};
    std::thread signing([&] {
        const qvsignelf::InputLock lock(path, qvsignelf::InputLock::Mode::exclusive);
        signed_ = true;
    });
    EXPECT_TRUE(qvtest::waitUntil([&] { return conflictingLock(path, 0, F_WRLCK) == F_RDLCK; },
                                  std::chrono::seconds(10)))
        << "no flag while the signing waits";
    std::atomic<bool> verified{false};
    std::thread verification([&] {
        const qvsignelf::InputLock lock(path, qvsignelf::InputLock::Mode::shared);
        verified = true;
        EXPECT_TRUE(signed_) << "a shared run went before the waiting signing";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(verified) << "a shared run passed the flag";
    close(reader);
    signing.join();
    verification.join();
    EXPECT_EQ(conflictingLock(path, 0, F_WRLCK), F_UNLCK) << "the flag stayed";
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
