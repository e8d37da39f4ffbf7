/*
 * Starts a child with posix_spawn under chosen descriptors, environment and signal defaults, and
 * collects its end with waitpid. The constructor does the whole start; running() polls and wait()
 * blocks. Both store the raw status in status_, which marks the child as reaped, so that neither
 * waits for that pid again. The captured output lies in files under capture_, which wait() reads
 * into the result once the child has ended.
 */
#include "Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace qvtest {
namespace {

std::string variableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The inherited environment with the invocation's changes; a later change of a
// variable replaces an earlier one.
std::vector<std::string> environmentOf(const Invocation& invocation) {
    std::map<std::string, std::optional<std::string>> changes;
    for (const auto& [name, value] : invocation.env) changes[name] = value;
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (changes.count(variableName(*entry)) == 0) entries.emplace_back(*entry);
    }
    // Inherited entries of the changed variables were left out above. Those with a value come back
    // here; those with nullopt stay unset.
    for (const auto& [name, value] : changes) {
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

// The pointers refer into the strings, which must outlive them unchanged. The closing null ends
// the list for posix_spawn.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A child killed by SIGKILL, signal 9, gives 137.
int exitCodeOf(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// Takes an error number, as the posix_spawn functions return it; a call that sets errno has to
// pass that instead.
void check(int result, const std::string& what) {
    if (result != 0) throw std::runtime_error(what + ": " + std::strerror(result));
}

}  // namespace

Process::Process(const Invocation& invocation, const StartOptions& options) : capture_("capture") {
    std::vector<std::string> argv{invocation.argv0.empty() ? invocation.program : invocation.argv0};
    argv.insert(argv.end(), invocation.args.begin(), invocation.args.end());
    std::vector<std::string> env = environmentOf(invocation);
    const std::string out = capture_.path("out");
    const std::string err = capture_.path("err");

    posix_spawn_file_actions_t actions;
    check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    // The child carries out these actions in the order added. Its output file is created even when
    // descriptor 1 is then replaced or closed, so wait() finds an empty file to read.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int outputPipe[2] = {-1, -1};
    if (options.output == Output::brokenPipe || options.output == Output::stalledPipe) {
        // Close-on-exec keeps both pipe ends out of started programs; the duplicate on descriptor
        // 1 does not inherit the flag and stays open.
        check(pipe2(outputPipe, O_CLOEXEC) == 0 ? 0 : errno, "pipe");
        posix_spawn_file_actions_adddup2(&actions, outputPipe[1], 1);
        if (options.output == Output::brokenPipe) {
            // Closed before the start, so that already the child's first write meets a broken
            // pipe.
            close(outputPipe[0]);
        } else {
            // The reading end stays open but unread: once the small pipe is full, the child's
            // writes block instead of failing.
            fcntl(outputPipe[0], F_SETPIPE_SZ, 4096);
            stalledReader_ = outputPipe[0];
        }
    } else if (options.output == Output::closed) {
        posix_spawn_file_actions_addclose(&actions, 1);
    }
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    // The signals that the programs under test handle start at their defaults,
    // whatever the test runner ignores.
    posix_spawnattr_t attributes;
    check(posix_spawnattr_init(&attributes), "posix_spawnattr_init");
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signalNumber : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
        sigaddset(&defaults, signalNumber);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the set of default signals is ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int result = posix_spawn(&pid_, invocation.program.c_str(), &actions, &attributes,
                                   pointersTo(argv).data(), pointersTo(env).data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (outputPipe[1] >= 0) close(outputPipe[1]);
    // Checked only after the cleanup, which is due whether or not the start worked.
    check(result, "starting " + invocation.program);
}

Process::~Process() {
    // running() reaps a child that has already ended, so the kill cannot hit a pid that the system
    // has given to another process. The wait leaves no zombie.
    if (running()) {
        kill(pid_, SIGKILL);
        wait();
    }
    if (stalledReader_ >= 0) close(stalledReader_);
}

int Process::unreadOutput() const {
    int bytes = 0;
    // FIONREAD counts the waiting bytes without taking them out; without a stalled pipe the count
    // stays 0.
    if (stalledReader_ >= 0) ioctl(stalledReader_, FIONREAD, &bytes);
    return bytes;
}

bool Process::running() {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, which leaves status_ empty.
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
}

RunResult Process::wait() {
    int status = 0;
    // Skipped when the status is already known, so wait() also works after running() or a second
    // time. A signal that interrupts waitpid only causes another try.
    while (!status_) {
        if (waitpid(pid_, &status, 0) == pid_) {
            status_ = status;
        } else if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    return {exitCodeOf(*status_), readFile(capture_.path("out")), readFile(capture_.path("err"))};
}

Invocation inside(const std::string& outer, std::vector<std::string> words,
                  const Invocation& inner) {
    words.push_back(inner.program);
    words.insert(words.end(), inner.args.begin(), inner.args.end());
    // The inner argv0 is not carried over. Outer "o" with words {"a"} and inner "p" with {"b"}
    // runs: o a p b.
    return {outer, std::move(words), {}, inner.env};
}

RunResult run(const Invocation& invocation, const StartOptions& options) {
    return Process(invocation, options).wait();
}

std::string runOrThrow(const Invocation& invocation) {
    RunResult result = run(invocation);
    if (result.exitCode != 0) {
        throw std::runtime_error(invocation.program + " failed: " + result.err);
    }
    return result.out;
}

}  // namespace qvtest
