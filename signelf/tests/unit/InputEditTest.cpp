#include "InputEdit.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "EarlyExit.h"
#include "Interrupts.h"
#include "ScopedEnv.h"
#include "TempDir.h"

namespace {

using qvsignelf::CommandRunner;
using qvsignelf::FlowContext;
using qvsignelf::InputEdit;
using qvsignelf::InputLock;
using qvsignelf::PrivateDirectory;
using qvsignelf::WorkFiles;

// A signing's edit of the file at the path, as the signing flow sets it up.
struct Edit {
    explicit Edit(const std::string& path, const std::string& tempDir)
        : lock(path, InputLock::Mode::exclusive),
          directory(tempDir),
          files(directory.path(), path),
          flow{files, directory, lock} {}

    unit::ScopedEnv shell{"SHELL", "/bin/sh"};
    CommandRunner runner{false};
    InputLock lock;
    PrivateDirectory directory;
    WorkFiles files;
    FlowContext flow;
};

struct Ending {
    const char* name;
    std::function<void()> raise;
};

// Whatever ends the steps early, the file is as it was and the exception goes
// on unchanged.
TEST(InputEdit, AnyEarlyEndPutsTheFileBack) {
    const Ending endings[] = {
        {"a standard exception", [] { throw std::runtime_error("step failed"); }},
        {"an interruption", [] { throw qvsignelf::Interrupted(SIGTERM); }},
        {"an early exit", [] { throw qvsignelf::EarlyExit{qvsignelf::kFailureStatus}; }},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        qvtest::TempDir dir;
        const std::string input = dir.path("app");
        qvtest::writeFile(input, "original bytes");
        Edit edit(input, dir.path());
        InputEdit inputEdit(edit.runner, edit.flow);
        bool rethrown = false;
        try {
            inputEdit.run([&] {
                edit.runner.runOrThrow("printf edited > " + qvsignelf::shellQuote(input));
                ASSERT_EQ(qvtest::readFile(input), "edited");
                ending.raise();
            });
        } catch (...) {
            rethrown = true;
        }
        EXPECT_TRUE(rethrown);
        EXPECT_EQ(qvtest::readFile(input), "original bytes");
    }
}

// A file renamed into the input's place is never edited: the next command
// fails before it starts, and the file that was locked is put back.
TEST(InputEdit, CommandsRunOnlyOnTheLockedFile) {
    qvtest::TempDir dir;
    const std::string input = dir.path("app");
    qvtest::writeFile(input, "original bytes");
    Edit edit(input, dir.path());
    InputEdit inputEdit(edit.runner, edit.flow);
    EXPECT_THROW(inputEdit.run([&] {
        edit.runner.runOrThrow("printf edited > " + qvsignelf::shellQuote(input));
        edit.runner.runOrThrow("mv " + qvsignelf::shellQuote(input) + " " +
                               qvsignelf::shellQuote(dir.path("app.old")) + " && printf other > " +
                               qvsignelf::shellQuote(input));
        edit.runner.runOrThrow("printf changed > " + qvsignelf::shellQuote(input));
    }),
                 std::runtime_error);
    EXPECT_EQ(qvtest::readFile(input), "other");
    EXPECT_EQ(qvtest::readFile(dir.path("app.old")), "original bytes");
}

}  // namespace
