// The user's own state directory of the token runs, and the one wait of a run
// for another.
#include "TokenState.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "AdvisedError.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "Waiter.h"

using namespace qvsignelf;

namespace {

// The directory is made with mode 0700 where it is missing, and refused
// where another user could have put it or could change it.
TEST(TokenState, DirectoryIsTheUsersOwn) {
    const qvtest::TempDir dir("state");
    const unit::ScopedEnv state("XDG_STATE_HOME", dir.path("made/here").c_str());
    const TokenState made;
    EXPECT_EQ(made.path(), dir.path("made/here/qvsignelf"));
    struct stat status {};
    ASSERT_EQ(stat(made.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);

    const std::string open = dir.path("open");
    std::filesystem::create_directories(open + "/qvsignelf");
    chmod((open + "/qvsignelf").c_str(), 0755);
    const std::string linked = dir.path("linked");
    std::filesystem::create_directories(linked);
    std::filesystem::create_directory_symlink(made.path(), linked + "/qvsignelf");
    for (const auto& [home, why] :
         {std::pair<std::string, std::string>{open, "is open to other users"},
          {linked, "is a symbolic link"}}) {
        const unit::ScopedEnv other("XDG_STATE_HOME", home.c_str());
        try {
            const TokenState refused;
            ADD_FAILURE() << home << " was taken";
        } catch (const AdvisedError& error) {
            EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
        }
    }
}

// Without XDG_STATE_HOME, the directory is made in the home directory, which
// must exist: a missing one is not made, and the message says what to set.
TEST(TokenState, MissingHomeIsNotMade) {
    const qvtest::TempDir dir("state");
    const std::string home = dir.path("no-such-home");
    const unit::ScopedEnv state("XDG_STATE_HOME", nullptr);
    const unit::ScopedEnv homeVariable("HOME", home.c_str());
    try {
        const TokenState refused;
        ADD_FAILURE() << "a state directory was made under a missing home";
    } catch (const AdvisedError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "cannot make the directory '" + home +
                      "/.local/state/qvsignelf', which keeps the turns of tokens and the marks "
                      "of wrong PINs: '" +
                      home + "' is no directory.");
        EXPECT_EQ(error.advice(),
                  "Set XDG_STATE_HOME to a directory of your own (it is '', the "
                  "home directory '" +
                      home + "').");
    }
    EXPECT_FALSE(std::filesystem::exists(home));
}

// The mark of a wrong PIN and the remembered serial stay from one run to the
// next, each for its own token and URI.
TEST(TokenState, MarksAndSerialsStayForTheirOwnToken) {
    const qvtest::TempDir dir("state");
    const unit::ScopedEnv state("XDG_STATE_HOME", dir.path().c_str());
    const TokenState first;
    first.markWrongPin("ab 12/3");
    first.rememberSerial("/m.so\npkcs11:token=a", "ab 12/3");
    const TokenState second;
    EXPECT_TRUE(second.hasWrongPinMark("ab 12/3"));
    EXPECT_FALSE(second.hasWrongPinMark("ab 12"));
    EXPECT_EQ(second.rememberedSerial("/m.so\npkcs11:token=a"), "ab 12/3");
    EXPECT_EQ(second.rememberedSerial("/m.so\npkcs11:token=b"), std::nullopt);
    second.clearWrongPinMark("ab 12/3");
    EXPECT_FALSE(first.hasWrongPinMark("ab 12/3"));
}

// A waiter says its notice once, after the quiet time, however many waits
// and pauses it makes.
TEST(Waiter, SaysItsNoticeOnceAfterTheQuietTime) {
    int said = 0;
    Waiter waiter([&] { return ++said, std::string("waiting\n"); }, std::chrono::milliseconds(1),
                  std::chrono::milliseconds(20));
    waiter.pause();
    EXPECT_EQ(said, 0);
    while (waiter.waited() < std::chrono::milliseconds(20)) waiter.pause();
    waiter.pause();
    EXPECT_EQ(said, 1);
    waiter.begin();
    while (waiter.waited() < std::chrono::milliseconds(30)) waiter.pause();
    EXPECT_EQ(said, 1);
}

}  // namespace
