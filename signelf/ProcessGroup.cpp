#include "ProcessGroup.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qvsignelf {
namespace {

struct ProcessState {
    char state = '?';
    pid_t group = -1;
};

// From /proc/<pid>/stat: "pid (name) state ppid pgrp ...", where the name may
// itself hold blanks and parentheses.
ProcessState readProcessState(const std::filesystem::path& processDir) {
    std::ifstream stat(processDir / "stat");
    const std::string line(std::istreambuf_iterator<char>(stat), {});
    const auto nameEnd = line.rfind(')');
    ProcessState process;
    if (nameEnd == std::string::npos) return process;
    pid_t parent = -1;
    std::istringstream(line.substr(nameEnd + 1)) >> process.state >> parent >> process.group;
    return process;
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
    if (!reaped_) {
        pid_t result;
        do {
            result = waitpid(leader_, nullptr, WNOHANG);
        } while (result < 0 && errno == EINTR);
        reaped_ = result != 0;
    }
    return reaped_;
}

void ProcessGroup::waitForLeader() {
    while (!reaped_) reaped_ = waitpid(leader_, nullptr, 0) >= 0 || errno != EINTR;
}

bool ProcessGroup::hasStoppedMember() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const ProcessState process = readProcessState(entry.path());
        if (process.group == leader_ && process.state == 'T') return true;
    }
    return false;
}

void ProcessGroup::signal(int signalNumber) const { kill(-leader_, signalNumber); }

}  // namespace qvsignelf
