#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

#include "OpenFile.h"

namespace qvsignelf {

// Supervising one running command: reading its texts, its process group, the
// detection of a command that stays stopped, the escalation that ends it, the
// release of the group to the watchdog once its leader has ended, and the end
// of whatever the command left behind.

// Before each command: before the first one, starts the watchdog, then makes
// the tool the child subreaper; then notes the children that the tool has,
// the watchdog among them. As subreaper, a process that a command leaves behind outside its
// group (a new session, a double fork) becomes the tool's child once its
// parent has ended, and can be found and ended. Children that the tool had
// before the command (inherited across exec, or started by a program that
// runs the tool's code) are left alone. Throws CommandNotStarted with
// "cannot watch the commands: <reason>" where the watchdog cannot start.
void prepareSupervision();

// How a supervised command ended.
struct CommandEnd {
    // Ended by the supervision, after a signal was recorded or because it
    // stayed stopped; then it may not have been waited for.
    bool ended = false;
    // Ended because it stayed stopped.
    bool stuck = false;
    // The shell's wait status, where it was not ended by the supervision.
    int status = 0;
};

// Reads the command's standard output and error into the sinks until both
// reach their end and the shell has ended, taking whichever is ready, so that
// a command filling one pipe never stalls on the other. Once the shell has
// ended, whatever it left in its group is killed, and so is every process
// left behind outside it. Ends the command when a signal is recorded or when
// it stays stopped (CommandStopper). Closes both descriptors.
CommandEnd superviseCommand(pid_t leader, OpenFile out, OpenFile err, std::string& output,
                            std::string& errorOutput);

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
    // Waits for the leader to end, kills what is left of its group, tells the
    // watchdog that the group is done, reaps the leader and ends every
    // process left behind outside the group. Returns the leader's wait status.
    int reapLeader();

    // True when a process of the group is stopped (by SIGSTOP, or by SIGTTIN
    // or SIGTTOU) and has not run since the previous call. Members are seen
    // in /proc; the leader's own stop and continue reports count as well,
    // for a /proc that does not show the group.
    bool stoppedWithoutRunning();

    // Sends the signal to every process of the group, until it is reaped.
    void signal(int signalNumber) const;

  private:
    bool leaderStayedStopped();
    std::map<pid_t, unsigned long> stoppedMembers() const;

    pid_t leader_;
    int exitFd_ = -1;
    bool ended_ = false;
    bool reaped_ = false;
    int status_ = 0;
    bool leaderStopped_ = false;
    // The stopped members at the previous call, with their context switches.
    std::map<pid_t, unsigned long> stoppedBefore_;
};

// Ends a running command's process group when asked to, or when it stays
// stopped: SIGTERM, then SIGKILL after a grace period, each followed by
// SIGCONT so that stopped processes act on it. After a second grace period
// the supervision gives up on the command's pipes, so every run ends in
// bounded time whatever the command does. Once a signal has been recorded,
// every command, those of the clean-up too, is killed at the latest 5 seconds
// after it, so that the run ends within 10 seconds. A process that stayed stopped,
// without running, from one check to the next twice in a row, one second
// apart, will not go on by itself; one that is stopped and resumed from
// outside (a CPU limiter) runs in between.
class CommandStopper {
  public:
    explicit CommandStopper(ProcessGroup& group);

    bool ending() const { return phase_ != Phase::running; }
    bool givenUp() const { return phase_ == Phase::givenUp; }
    // True when the command was ended because it stayed stopped.
    bool stuck() const { return stuck_; }

    // Starts the escalation, unless it has begun.
    void end();

    // Milliseconds until check() has something to do.
    int msToNextCheck() const;

    // Checks for a stopped command, or takes the next step of the escalation,
    // when its time has come.
    void check();

  private:
    using Clock = std::chrono::steady_clock;
    enum class Phase { running, terminating, killing, givenUp };

    void sendAndWait(int signalNumber, Phase next, Clock::duration grace);
    Clock::time_point nextStep() const;

    ProcessGroup& group_;
    Phase phase_ = Phase::running;
    Clock::time_point nextCheck_;
    int stoppedChecks_ = 0;
    bool stuck_ = false;
};

}  // namespace qvsignelf
