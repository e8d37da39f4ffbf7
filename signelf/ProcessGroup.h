#pragma once

#include <sys/types.h>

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

    // Reaps the leader if it has ended; true from then on.
    bool leaderEnded();
    // Waits for the leader to end and reaps it.
    void waitForLeader();

    // True when a process of the group is stopped (by SIGSTOP, or by SIGTTIN
    // or SIGTTOU for touching a terminal from the background).
    bool hasStoppedMember() const;

    // Sends the signal to every process of the group.
    void signal(int signalNumber) const;

  private:
    pid_t leader_;
    int exitFd_ = -1;
    bool reaped_ = false;
};

}  // namespace qvsignelf
