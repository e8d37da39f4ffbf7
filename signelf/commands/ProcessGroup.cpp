#include "ProcessGroup.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "Interrupts.h"
#include "ProcessTable.h"
#include "Watchdog.h"

namespace qvsignelf {
namespace {

// True while the tool has a child, ended or not. Cheap: one system call.
bool hasChildren() {
    siginfo_t info{};
    int result;
    do {
        result = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    return result == 0;
}

// The children that the tool had before the running command started: not the
// command's.
std::set<pid_t> gChildrenBeforeCommand;
bool gSupervisionPrepared = false;

// Kills and reaps every child that the tool did not have before the command, over and over, as the
// children of each one killed become the tool's own in turn.
void endLeftBehindProcesses() {
    while (hasChildren()) {
        std::vector<pid_t> leftBehind;
        for (const pid_t child : ProcessTable().childrenOfSelf()) {
            if (gChildrenBeforeCommand.count(child) == 0) leftBehind.push_back(child);
        }
        if (leftBehind.empty()) return;
        for (const pid_t child : leftBehind) kill(child, SIGKILL);
        for (const pid_t child : leftBehind) {
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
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

int ProcessGroup::reapLeader() {
    if (reaped_) return status_;
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    ended_ = true;
    // Nothing of the command outlives its shell; the ended leader still holds
    // the group's id.
    signal(SIGKILL);
    releaseCommandGroup(leader_);
    while (waitpid(leader_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    endLeftBehindProcesses();
    return status_;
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
    ProcessTable().forEachProcess([&](pid_t pid, const std::string& directory) {
        const ProcessState process = readProcessState(directory);
        if (process.group == leader_ && process.state == 'T') {
            stopped[pid] = contextSwitches(directory);
        }
    });
    return stopped;
}

void ProcessGroup::signal(int signalNumber) const {
    if (!reaped_) kill(-leader_, signalNumber);
}

namespace {

// One second between checks; two checks in a row that find a process stopped
// without running make a command stuck.
constexpr auto kCheckInterval = std::chrono::seconds(1);
constexpr int kStoppedChecks = 2;
// How long an ended command is given after SIGTERM, and then after SIGKILL,
// before the supervision stops waiting for its pipes.
constexpr auto kTerminateGrace = std::chrono::seconds(3);
constexpr auto kKillGrace = std::chrono::seconds(2);
// Once a signal has been recorded, no command runs longer than this after it.
constexpr auto kLongestAfterInterruption = std::chrono::seconds(5);

}  // namespace

CommandStopper::CommandStopper(ProcessGroup& group)
    : group_(group), nextCheck_(Clock::now() + kCheckInterval) {}

void CommandStopper::end() {
    if (!ending()) sendAndWait(SIGTERM, Phase::terminating, kTerminateGrace);
}

// The next check, or the kill that a recorded signal makes due, if sooner.
CommandStopper::Clock::time_point CommandStopper::nextStep() const {
    const std::optional<Clock::time_point> interrupted = interruptedAt();
    if (!interrupted || phase_ == Phase::killing || phase_ == Phase::givenUp) return nextCheck_;
    return std::min(nextCheck_, *interrupted + kLongestAfterInterruption);
}

int CommandStopper::msToNextCheck() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextStep() - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void CommandStopper::check() {
    const auto now = Clock::now();
    if (now < nextStep()) return;
    if (now < nextCheck_) {
        sendAndWait(SIGKILL, Phase::killing, kKillGrace);
        return;
    }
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

void prepareSupervision() {
    if (!gSupervisionPrepared) {
        if (const std::optional<std::string> failure = startWatchdog()) {
            throw CommandNotStarted("cannot watch the commands: " + *failure);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        gSupervisionPrepared = true;
    }
    // The watchdog, a child of the tool, is among them.
    gChildrenBeforeCommand = hasChildren() ? ProcessTable().childrenOfSelf() : std::set<pid_t>{};
}

namespace {

constexpr size_t kReadChunk = 256;

// Appends at most one chunk; false at end of file or on a read error.
bool readChunk(int fd, std::string& sink) {
    char buffer[kReadChunk];
    ssize_t count;
    do {
        count = read(fd, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return false;
    sink.append(buffer, static_cast<size_t>(count));
    return true;
}

}  // namespace

CommandEnd superviseCommand(pid_t leader, OpenFile out, OpenFile err, std::string& output,
                            std::string& errorOutput) {
    ProcessGroup group(leader);
    OpenFile pipes[2] = {std::move(out), std::move(err)};
    std::string* sinks[2] = {&output, &errorOutput};
    CommandStopper stopper(group);
    // Asked once per round, so that the round waits for what it was told.
    bool waitingForExit = !group.leaderEnded();
    // What the shell left behind may hold its pipes open.
    if (!waitingForExit) group.reapLeader();
    while ((pipes[0].isOpen() || pipes[1].isOpen() || waitingForExit) && !stopper.givenUp()) {
        pollfd polled[3] = {{pipes[0].fd(), POLLIN, 0},
                            {pipes[1].fd(), POLLIN, 0},
                            {waitingForExit ? group.exitFd() : -1, POLLIN, 0}};
        // Without an exit descriptor the leader's end is noticed by asking.
        const int timeout = waitingForExit && group.exitFd() < 0
                                ? std::min(stopper.msToNextCheck(), 20)
                                : stopper.msToNextCheck();
        if (waitForDescriptors(polled, 3, timeout, !stopper.ending())) stopper.end();
        for (int i = 0; i < 2; ++i) {
            if (polled[i].revents != 0 && !readChunk(pipes[i].fd(), *sinks[i])) {
                pipes[i] = OpenFile();
            }
        }
        if (waitingForExit && (group.exitFd() < 0 || polled[2].revents != 0)) {
            waitingForExit = !group.leaderEnded();
            if (!waitingForExit) group.reapLeader();
        }
        stopper.check();
    }
    pipes[0] = OpenFile();
    pipes[1] = OpenFile();
    CommandEnd end{stopper.ending(), stopper.stuck(), 0};
    if (!stopper.givenUp()) end.status = group.reapLeader();
    return end;
}

}  // namespace qvsignelf
