// Commands that do not run to their end, under both shells that callers name:
// killed, unable to start, short of space, without SIGCHLD, interrupted in a
// large rewrite, slow to end, or leaving helpers behind. Success is said only
// when it is true, the file is whole, the input's directory is as it was, and
// nothing of the run is left running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <tuple>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// What a row leaves of the file.
enum class Outcome { unchanged, signedAndVerifies };

// One run of the tool under a fault, and how to tell that the fault happened.
struct FaultRun {
    RunResult result;
    // Empty when the fault took effect, otherwise what shows that it did not.
    std::string faultMissed;
};

class CommandFault;

struct FaultCase {
    const char* name;
    FaultRun (CommandFault::*run)(const std::string& shell, const std::string& elf);
    int status;
    const char* message;
    Outcome outcome;
};

class CommandFault : public SignElfTest,
                     public ::testing::WithParamInterface<std::tuple<FaultCase, const char*>> {
  public:
    // The faults, one per row of the table below.

    std::string inputDir_ = dir_.makeDir("input");
    std::string wrappers_ = dir_.makeDir("wrappers");
    std::string record_ = dir_.path("wrapper.record");

    // objcopy's temporary files are named "st" and six characters (mkstemp's).
    static bool isObjcopyTemporary(const std::string& name) {
        return name.size() == 8 && name.rfind("st", 0) == 0;
    }

    // A signed file; a large one carries 64 MB of data in a section. Beside
    // it lie files of the user's whose names begin as objcopy's temporary
    // files do, one of them named just so: no run may remove them.
    std::string input(bool large) const {
        writeFile(inputDir_ + "/standard", "the user's own\n");
        writeFile(inputDir_ + "/stAb12Cd", "the user's own\n");
        const std::string elf = inputDir_ + "/app";
        copyFile(signedCopy(), elf);
        if (large) {
            writeFile(dir_.path("payload"), std::string(64 << 20, 'p'));
            EXPECT_EQ(run({"/usr/bin/objcopy",
                           {"--add-section", ".payload=" + dir_.path("payload"), elf},
                           {},
                           {}})
                          .exitCode,
                      0);
        }
        return elf;
    }

    // A program of that name found first on PATH: runs the shell code when
    // the arguments match the pattern (grep -E), then the real program.
    void wrap(const std::string& program, const std::string& pattern, const std::string& code) {
        const std::string real = access(("/usr/bin/" + program).c_str(), X_OK) == 0
                                     ? "/usr/bin/" + program
                                     : "/bin/" + program;
        const std::string path = wrappers_ + "/" + program;
        std::ofstream(path) << "#!/bin/sh\n"
                            << "if printf '%s\\n' \"$*\" | grep -Eq -e '" << pattern << "'; then\n"
                            << "    echo \"" << program << " $$\" >>'" << record_ << "'\n"
                            << code << "\nfi\nexec " << real << " \"$@\"\n";
        chmod(path.c_str(), 0755);
    }

    Environment withWrappers(const std::string& shell) const {
        return {{"SHELL", shell}, {"PATH", wrappers_ + ":/usr/bin:/bin"}};
    }

    std::string recorded() const { return textOf(record_); }

    static std::string missedUnless(bool happened, const std::string& what) {
        return happened ? "" : what;
    }

    FaultRun fileSizeLimit(const std::string& shell, const std::string& elf) {
        // Room for the saved copy and the first rewrite, not for the
        // certificate that the next one adds.
        const std::string limit = std::to_string(readFile(elf).size() + 512);
        const std::string made = dir_.path("made");
        const RunResult result = run(underCaller(invocation(resigningArgs(elf), {{"SHELL", shell}}),
                                                 "--file-size-limit=" + limit, made));
        return {result, missedUnless(textOf(made) == "file-size-limit=" + limit + "\n",
                                     "no file size limit")};
    }

    // openssl says nothing when it cannot write the signature (a full disk):
    // here the signing command writes nothing and ends well.
    FaultRun signatureWrittenNowhere(const std::string& shell, const std::string& elf) {
        wrap("openssl", "dgst .*-sign .*_\\.sig ", "exit 0");
        const RunResult result = run(invocation(resigningArgs(elf), withWrappers(shell)));
        return {result, missedUnless(!recorded().empty(), "the signing command was not faulted")};
    }

    // On a full disk openssl still creates its output file, and writes nothing
    // into it: here the signing command leaves an empty file and ends well.
    FaultRun signatureWrittenEmpty(const std::string& shell, const std::string& elf) {
        wrap("openssl", "dgst .*-sign .*_\\.sig ",
             "for word; do [ \"$previous\" = -out ] && out=$word; previous=$word; done\n"
             ": >\"$out\"; exit 0");
        const RunResult result = run(invocation(resigningArgs(elf), withWrappers(shell)));
        return {result, missedUnless(!recorded().empty(), "the signing command was not faulted")};
    }

    FaultRun killedCommand(const std::string& shell, const std::string& elf) {
        wrap("objcopy", "--add-section", "kill -KILL $$");
        const RunResult result = run(invocation(resigningArgs(elf), withWrappers(shell)));
        return {result, missedUnless(!recorded().empty(), "objcopy was not killed")};
    }

    // Limits on descriptors from too few for anything up to the first that is
    // enough for the whole signing: each run below it fails for the lack of
    // descriptors and leaves the file as it was. The runs must meet both a command that could
    // not start and a watchdog that could not.
    FaultRun tooFewDescriptors(const std::string& shell, const std::string& elf) {
        if (kSanitized) {
            return {{},
                    "SKIP the sanitizer runtime of this build needs descriptors of its own "
                    "for its checks"};
        }
        const std::string before = readFile(elf);
        const std::string made = dir_.path("made");
        bool commandNotStarted = false;
        bool watchdogNotStarted = false;
        RunResult last;
        for (int limit = 6; limit <= 24; ++limit) {
            writeFile(elf, before);
            last = run(underCaller(invocation(resigningArgs(elf), {{"SHELL", shell}}),
                                   "--descriptor-limit=" + std::to_string(limit), made));
            if (last.exitCode == 0) {
                EXPECT_EQ(verify(elf).out, "Verified OK\n") << limit;
                break;
            }
            EXPECT_EQ(last.exitCode, 255) << limit << last.err;
            EXPECT_THAT(last.err, HasSubstr("Too many open files")) << limit;
            EXPECT_THAT(last.out, Not(HasSubstr("Signing complete."))) << limit;
            EXPECT_EQ(readFile(elf), before) << limit;
            commandNotStarted |=
                last.err.find(": could not start: Too many open files") != std::string::npos;
            watchdogNotStarted |=
                last.err.find(
                    "qvsignelf error: cannot watch the commands: Too many open files\n") !=
                std::string::npos;
        }
        writeFile(elf, before);
        const RunResult result = run(underCaller(invocation(resigningArgs(elf), {{"SHELL", shell}}),
                                                 "--descriptor-limit=4096", made));
        return {result, missedUnless(commandNotStarted && watchdogNotStarted,
                                     "the limits did not meet both starts")};
    }

    // A -d directory on a tmpfs with no free block left.
    FaultRun fullTemporaryDirectory(const std::string& shell, std::vector<std::string> args) {
        const std::string disk = dir_.makeDir("disk");
        const Tmpfs tmpfs(disk, "1m");
        if (!tmpfs.failure().empty()) return {{}, "SKIP " + tmpfs.failure()};
        {
            std::ofstream filler(disk + "/filler");
            const std::string block(4096, 'x');
            while (filler.write(block.data(), block.size())) {
            }
        }
        struct statvfs space {};
        const bool full = statvfs(disk.c_str(), &space) == 0 && space.f_bfree == 0;
        Invocation tool = invocation(std::move(args), {{"SHELL", shell}});
        tool.args.insert(tool.args.end(), {"-d", disk});
        const RunResult result = run(tool);
        return {result, missedUnless(full, "the tmpfs is not full")};
    }

    FaultRun fullDiskVerification(const std::string& shell, const std::string& elf) {
        return fullTemporaryDirectory(shell, {"-v", "-i", elf});
    }

    FaultRun fullDiskSigning(const std::string& shell, const std::string& elf) {
        return fullTemporaryDirectory(shell, resigningArgs(elf));
    }

    FaultRun sigchldIgnored(const std::string& shell, const std::string& elf) {
        const std::string made = dir_.path("made");
        const RunResult result = run(underCaller(invocation(resigningArgs(elf), {{"SHELL", shell}}),
                                                 "--ignore-sigchld", made));
        return {result, missedUnless(textOf(made) == "ignore-sigchld\n", "SIGCHLD not ignored")};
    }

    // SIGTERM once objcopy's temporary file of a 64 MB rewrite lies beside
    // the private copy that it edits; nothing lies beside the input.
    FaultRun interruptedRewrite(const std::string& shell, const std::string& elf) {
        Process tool(invocation(resigningArgs(elf), {{"SHELL", shell}}));
        const bool seen = waitUntil(
            [&] {
                for (const std::string& privateDir : listDirectory(tempDir_)) {
                    const auto names = listDirectory(tempDir_ + "/" + privateDir);
                    if (std::any_of(names.begin(), names.end(), isObjcopyTemporary)) return true;
                }
                return false;
            },
            std::chrono::seconds(60));
        kill(tool.pid(), SIGTERM);
        return {tool.wait(), missedUnless(seen, "no temporary file of objcopy was seen")};
    }

    // objcopy and the clean-up's rm ignore SIGTERM and take 30 seconds; the
    // run still ends within 10 seconds of the signal.
    FaultRun slowCommands(const std::string& shell, const std::string& elf) {
        const std::string slow = "trap '' TERM; sleep 30";
        wrap("objcopy", "--add-section", slow);
        wrap("rm", ".", slow);
        Process tool(invocation(resigningArgs(elf), withWrappers(shell)));
        const bool entered =
            waitUntil([&] { return !recorded().empty(); }, std::chrono::seconds(30));
        const auto signalled = Clock::now();
        kill(tool.pid(), SIGTERM);
        const RunResult result = tool.wait();
        const double seconds = secondsSince(signalled);
        EXPECT_LT(seconds, 10.0);
        return {result, missedUnless(entered && recorded().find("rm ") != std::string::npos,
                                     "the slow commands did not run: " + recorded())};
    }

    // Every command leaves helpers: each objcopy one in its group that holds
    // its output open, each openssl (some of which feed a pipeline, which a
    // helper holding the pipe would stall) one in its group, one in a session
    // of its own and one behind a double fork.
    FaultRun backgroundHelpers(const std::string& shell, const std::string& elf) {
        const std::string mark = "QV_HELPER_OF=" + dir_.path("");
        const std::string detached = " >/dev/null 2>&1 </dev/null &";
        wrap("objcopy", ".", "sleep 300 &");
        wrap("openssl", ".",
             "sleep 301" + detached + "\n(setsid sleep 302" + detached + ")\nsetsid sleep 303" +
                 detached);
        Environment env = withWrappers(shell);
        env.push_back({"QV_HELPER_OF", dir_.path("")});
        const RunResult result = run(invocation(resigningArgs(elf), env));
        EXPECT_THAT(processesLeftWhose("environ", mark, std::chrono::seconds(10)),
                    ::testing::IsEmpty());
        return {result, missedUnless(!recorded().empty(), "no helper was started")};
    }
};

const FaultCase kFaults[] = {
    {"FileSizeLimit", &CommandFault::fileSizeLimit, 255,
     ": ended by signal 25 (File size limit exceeded)\n", Outcome::unchanged},
    {"KilledCommand", &CommandFault::killedCommand, 255, ": ended by signal 9 (Killed)\n",
     Outcome::unchanged},
    {"SignatureWrittenNowhere", &CommandFault::signatureWrittenNowhere, 255,
     "the signing command wrote no signature into '", Outcome::unchanged},
    {"SignatureWrittenEmpty", &CommandFault::signatureWrittenEmpty, 255,
     "the signing command wrote no signature into '", Outcome::unchanged},
    {"TooFewDescriptors", &CommandFault::tooFewDescriptors, 0, "Signing complete.\n",
     Outcome::signedAndVerifies},
    {"FullDiskVerification", &CommandFault::fullDiskVerification, 255, "No space left on device",
     Outcome::unchanged},
    {"FullDiskSigning", &CommandFault::fullDiskSigning, 255, "No space left on device",
     Outcome::unchanged},
    {"SigchldIgnored", &CommandFault::sigchldIgnored, 0, "Signing complete.\n",
     Outcome::signedAndVerifies},
    {"InterruptedRewrite", &CommandFault::interruptedRewrite, 255,
     "qvsignelf error: interrupted: Terminated", Outcome::unchanged},
    {"SlowCommands", &CommandFault::slowCommands, 255, "qvsignelf error: interrupted: Terminated",
     Outcome::unchanged},
    {"BackgroundHelpers", &CommandFault::backgroundHelpers, 0, "Signing complete.\n",
     Outcome::signedAndVerifies},
};

TEST_P(CommandFault, SaysSuccessOnlyWhenTrue) {
    const auto& [fault, shell] = GetParam();
    const bool verifies = fault.run == &CommandFault::fullDiskVerification;
    const std::string elf = input(fault.run == &CommandFault::interruptedRewrite);
    const std::string before = readFile(elf);
    const std::vector<std::string> directoryBefore = listDirectory(inputDir_);

    const FaultRun faulted = (this->*fault.run)(shell, elf);
    if (faulted.faultMissed.rfind("SKIP ", 0) == 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: " << faulted.faultMissed.substr(5);
    }
    const RunResult& result = faulted.result;

    EXPECT_EQ(faulted.faultMissed, "");
    EXPECT_EQ(result.exitCode, fault.status) << result.err;
    EXPECT_THAT(result.out + result.err, HasSubstr(fault.message));
    EXPECT_EQ(listDirectory(inputDir_), directoryBefore);
    expectTempDirClean();
    if (fault.outcome == Outcome::unchanged) {
        EXPECT_EQ(readFile(elf), before) << "the file changed";
        EXPECT_THAT(result.out, Not(HasSubstr(verifies ? "Verified OK" : "Signing complete.")));
    } else {
        EXPECT_NE(readFile(elf), before);
        EXPECT_EQ(verify(elf).out, "Verified OK\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, CommandFault,
                         ::testing::Combine(::testing::ValuesIn(kFaults),
                                            ::testing::Values("/bin/sh", "/bin/bash")),
                         [](const auto& instance) {
                             const std::string shell = std::get<1>(instance.param);
                             return std::string(std::get<0>(instance.param).name) + "_" +
                                    shell.substr(shell.rfind('/') + 1);
                         });

}  // namespace
}  // namespace qvtest
