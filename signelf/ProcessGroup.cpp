#include "ProcessGroup.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "ChildProcess.h"

namespace qvsignelf {
namespace {

struct ProcessState {
    char state = '?';
    pid_t group = -1;
};

// A small /proc file, read with plain system calls: a process that ends while
// it is read makes the read fail (ESRCH), which only yields less text here,
// where a file stream would throw.
std::string readProcFile(const std::filesystem::path& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[4096];
    for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    return text;
}

// From /proc/<pid>/stat: "pid (name) state ppid pgrp ...", where the name may
// itself hold blanks and parentheses.
ProcessState readProcessState(const std::filesystem::path& processDir) {
    const std::string line = readProcFile(processDir / "stat");
    const auto nameEnd = line.rfind(')');
    ProcessState process;
    if (nameEnd == std::string::npos) return process;
    pid_t parent = -1;
    std::istringstream(line.substr(nameEnd + 1)) >> process.state >> parent >> process.group;
    return process;
}

// How often the process has been switched out, from /proc/<pid>/status: a
// stopped process whose count has not changed has not run in between.
unsigned long contextSwitches(const std::filesystem::path& processDir) {
    std::istringstream status(readProcFile(processDir / "status"));
    unsigned long total = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) {
            total += std::strtoul(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return total;
}

// A descriptor that becomes readable when the process ends (Linux 5.3 on);
// called directly, as glibc's declaration is not usable from C++ everywhere.
int openExitFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

ProcessGroup::ProcessGroup(pid_t leader) : leader_(leader), exitFd_(openExitFd(leader)) {}

ProcessGroup::~ProcessGroup() {
    if (exitFd_ >= 0) close(exitFd_);
}

bool ProcessGroup::leaderEnded() {
    if (!ended_) {
        siginfo_t info{};
        int result;
        do {
            result = waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (result < 0 && errno == EINTR);
        ended_ = result != 0 || info.si_pid == leader_;
    }
    return ended_;
}

void ProcessGroup::reapLeader() {
    if (reaped_) return;
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    ended_ = true;
    releaseCommandGroup(leader_);
    while (waitpid(leader_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

bool ProcessGroup::stoppedWithoutRunning() {
    const bool leaderStayed = leaderStayedStopped();
    std::map<pid_t, unsigned long> stopped = stoppedMembers();
    const bool memberStayed = std::any_of(stopped.begin(), stopped.end(), [&](const auto& member) {
        const auto before = stoppedBefore_.find(member.first);
        return before != stoppedBefore_.end() && before->second == member.second;
    });
    stoppedBefore_ = std::move(stopped);
    return leaderStayed || memberStayed;
}

// Takes the leader's stop and continue reports since the previous call (a
// stop report is not an exit, which stays to be reaped). Stopped with no new
// report means it has stayed stopped since then.
bool ProcessGroup::leaderStayedStopped() {
    bool reported = false;
    siginfo_t info{};
    while (!ended_ &&
           waitid(P_PID, static_cast<id_t>(leader_), &info, WSTOPPED | WCONTINUED | WNOHANG) == 0 &&
           info.si_pid == leader_) {
        leaderStopped_ = info.si_code == CLD_STOPPED;
        reported = true;
        info = {};
    }
    return leaderStopped_ && !reported;
}

std::map<pid_t, unsigned long> ProcessGroup::stoppedMembers() const {
    std::map<pid_t, unsigned long> stopped;
    // A /proc of another PID namespace numbers other processes: not ours.
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/self", error) != std::to_string(getpid())) {
        return stopped;
    }
    // Stepped with an error code: processes come and go while /proc is read.
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const ProcessState process = readProcessState(entry->path());
        if (process.group == leader_ && process.state == 'T') {
            stopped[static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10))] =
                contextSwitches(entry->path());
        }
    }
    return stopped;
}

void ProcessGroup::signal(int signalNumber) const { kill(-leader_, signalNumber); }

namespace {

// One second between checks; two checks in a row that find a process stopped
// without running make a command stuck.
constexpr auto kCheckInterval = std::chrono::seconds(1);
constexpr int kStoppedChecks = 2;
// How long an ended command is given after SIGTERM, and then after SIGKILL,
// before the supervision stops waiting for its pipes.
constexpr auto kTerminateGrace = std::chrono::seconds(3);
constexpr auto kKillGrace = std::chrono::seconds(2);

}  // namespace

CommandStopper::CommandStopper(ProcessGroup& group)
    : group_(group), nextCheck_(Clock::now() + kCheckInterval) {}

void CommandStopper::end() {
    if (!ending()) sendAndWait(SIGTERM, Phase::terminating, kTerminateGrace);
}

int CommandStopper::msToNextCheck() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextCheck_ - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void CommandStopper::check() {
    if (Clock::now() < nextCheck_) return;
    switch (phase_) {
        case Phase::running:
            stoppedChecks_ = group_.stoppedWithoutRunning() ? stoppedChecks_ + 1 : 0;
            stuck_ = stoppedChecks_ >= kStoppedChecks;
            nextCheck_ = Clock::now() + kCheckInterval;
            if (stuck_) end();
            break;
        case Phase::terminating:
            sendAndWait(SIGKILL, Phase::killing, kKillGrace);
            break;
        case Phase::killing:
        case Phase::givenUp:
            phase_ = Phase::givenUp;
            break;
    }
}

void CommandStopper::sendAndWait(int signalNumber, Phase next, Clock::duration grace) {
    group_.signal(signalNumber);
    group_.signal(SIGCONT);
    phase_ = next;
    nextCheck_ = Clock::now() + grace;
}

}  // namespace qvsignelf
