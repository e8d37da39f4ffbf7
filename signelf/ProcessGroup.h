#pragma once

#include <sys/types.h>

#include <map>

namespace qvsignelf {

// The process group of one running command: the shell that leads it and every
// process of the pipeline it starts.
class ProcessGroup {
  public:
    // The leader has already made itself the leader of a group of its own.
    explicit ProcessGroup(pid_t leader);
    ~ProcessGroup();
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;

    // Readable once the leader has ended; -1 where the system has no such
    // descriptor, and then leaderEnded() must be asked in turn.
    int exitFd() const { return exitFd_; }

    // True once the leader has ended. It is not reaped yet, so that its id
    // stays the group's own until reapLeader().
    bool leaderEnded();
    // Waits for the leader to end, tells the watchdog that the group is done,
    // and reaps it.
    void reapLeader();

    // True when a process of the group is stopped (by SIGSTOP, or by SIGTTIN
    // or SIGTTOU) and has not run since the previous call. Members are seen
    // in /proc; the leader's own stop and continue reports count as well,
    // for a /proc that does not show the group.
    bool stoppedWithoutRunning();

    // Sends the signal to every process of the group.
    void signal(int signalNumber) const;

  private:
    bool leaderStayedStopped();
    std::map<pid_t, unsigned long> stoppedMembers() const;

    pid_t leader_;
    int exitFd_ = -1;
    bool ended_ = false;
    bool reaped_ = false;
    bool leaderStopped_ = false;
    // The stopped members at the previous call, with their context switches.
    std::map<pid_t, unsigned long> stoppedBefore_;
};

}  // namespace qvsignelf
