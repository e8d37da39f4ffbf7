#include "InputEdit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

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

const Ending kEndings[] = {
    {"a standard exception", [] { throw std::runtime_error("step failed"); }},
    {"an interruption", [] { throw qvsignelf::Interrupted(SIGTERM); }},
    {"an early exit", [] { throw qvsignelf::EarlyExit{qvsignelf::kFailureStatus}; }},
};

// Writes the private copy as the first step does: from the saved original.
void editCopy(Edit& edit, const InputEdit& inputEdit, const std::string& bytes) {
    edit.runner.runOrThrow("printf '%s' " + qvsignelf::shellQuote(bytes) + " > " +
                           qvsignelf::shellQuote(inputEdit.copyPath()));
}

// Whatever ends the steps early, the file is as it was and the exception goes
// on unchanged: before the commit nothing wrote into it, after it the
// original is put back.
TEST(InputEdit, AnyEarlyEndLeavesTheFileAsItWas) {
    for (const Ending& ending : kEndings) {
        for (const bool committed : {false, true}) {
            SCOPED_TRACE(std::string(ending.name) + (committed ? " after" : " before") +
                         " the commit");
            qvtest::TempDir dir;
            const std::string input = dir.path("app");
            qvtest::writeFile(input, "original bytes");
            Edit edit(input, dir.path());
            InputEdit inputEdit(edit.runner, edit.flow);
            bool rethrown = false;
            try {
                inputEdit.run([&] {
                    editCopy(edit, inputEdit, "signed bytes, longer");
                    ASSERT_EQ(qvtest::readFile(input), "original bytes") << "not before the commit";
                    if (committed) {
                        inputEdit.commit();
                        ASSERT_EQ(qvtest::readFile(input), "signed bytes, longer");
                    }
                    ending.raise();
                });
            } catch (...) {
                rethrown = true;
            }
            EXPECT_TRUE(rethrown);
            EXPECT_EQ(qvtest::readFile(input), "original bytes");
        }
    }
}

// A file renamed into the input's place is never written: the next command
// fails before it starts, and so would the commit.
TEST(InputEdit, CommandsRunOnlyWhileThePathNamesTheLockedFile) {
    qvtest::TempDir dir;
    const std::string input = dir.path("app");
    qvtest::writeFile(input, "original bytes");
    Edit edit(input, dir.path());
    InputEdit inputEdit(edit.runner, edit.flow);
    EXPECT_THROW(inputEdit.run([&] {
        editCopy(edit, inputEdit, "signed bytes");
        edit.runner.runOrThrow("mv " + qvsignelf::shellQuote(input) + " " +
                               qvsignelf::shellQuote(dir.path("app.old")) + " && printf other > " +
                               qvsignelf::shellQuote(input));
        edit.runner.runOrThrow("true");
    }),
                 std::runtime_error);
    EXPECT_EQ(qvtest::readFile(input), "other");
    EXPECT_EQ(qvtest::readFile(dir.path("app.old")), "original bytes");
}

// The commit writes through the locked descriptor: the inode and every hard
// link see the signed bytes, and the original is saved beside the copy.
TEST(InputEdit, CommitWritesIntoTheLockedInode) {
    qvtest::TempDir dir;
    const std::string input = dir.path("app");
    qvtest::writeFile(input, "original bytes");
    ASSERT_EQ(link(input.c_str(), dir.path("hard link").c_str()), 0);
    struct stat before {};
    stat(input.c_str(), &before);
    Edit edit(input, dir.path());
    InputEdit inputEdit(edit.runner, edit.flow);

    inputEdit.run([&] {
        editCopy(edit, inputEdit, "signed");
        inputEdit.commit();
    });

    struct stat after {};
    stat(input.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(qvtest::readFile(input), "signed");
    EXPECT_EQ(qvtest::readFile(dir.path("hard link")), "signed");
    EXPECT_EQ(qvtest::readFile(inputEdit.originalPath()), "original bytes");
}

// A failure after the commit whose restore reaches no file (the input was
// removed meanwhile) keeps the original and says where; the directory keeps
// only it.
TEST(InputEdit, RestoreThatCannotWriteKeepsTheOriginal) {
    qvtest::TempDir dir;
    const std::string input = dir.path("app");
    qvtest::writeFile(input, "original bytes");
    std::string kept;
    std::string message;
    {
        Edit edit(input, dir.path());
        InputEdit inputEdit(edit.runner, edit.flow);
        kept = inputEdit.originalPath();
        try {
            inputEdit.run([&] {
                editCopy(edit, inputEdit, "signed");
                inputEdit.commit();
                std::filesystem::remove(input);
                throw std::runtime_error("the result line could not be written");
            });
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
    }
    EXPECT_EQ(message, "the result line could not be written (restoring the input failed: '" +
                           input +
                           "' was removed or replaced while it was edited; its original "
                           "bytes are kept in '" +
                           kept + "')");
    EXPECT_EQ(qvtest::readFile(kept), "original bytes");
    EXPECT_EQ(qvtest::listDirectory(std::filesystem::path(kept).parent_path()),
              std::vector<std::string>{"input.orig"});
}

}  // namespace
