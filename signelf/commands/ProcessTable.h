#pragma once

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>

namespace qvsignelf {

// The one reader of /proc. It reads the table only where it belongs to the
// tool's own PID namespace (its "self" is this process): another namespace's
// table numbers other processes, and reading it would name and signal the
// wrong ones. Processes come and go while it is read: one that ends meanwhile
// only yields less. The root is "/proc"; tests give a tree laid out like it.
class ProcessTable {
  public:
    explicit ProcessTable(std::string root = "/proc");

    // False where /proc is missing or belongs to another PID namespace.
    bool isOwn() const;

    // Calls visit(pid, directory) for every process; none where !isOwn().
    void forEachProcess(const std::function<void(pid_t, const std::string&)>& visit) const;

    // A small file of a process directory, read with plain system calls;
    // empty when it cannot be read.
    static std::string readSmallFile(const std::string& path);

    // The children of this process, from its task's "children" list, or from
    // every process's parent where the kernel keeps no such list.
    std::set<pid_t> childrenOfSelf() const;

  private:
    std::string root_;
};

// The state, parent and group of a process, from its "stat" file:
// "pid (name) state ppid pgrp ...", where the name may hold blanks and
// parentheses.
struct ProcessState {
    char state = '?';
    pid_t parent = -1;
    pid_t group = -1;
};
ProcessState readProcessState(const std::string& processDirectory);

// How often the process has been switched out, from its "status" file: a
// stopped process whose count has not changed has not run in between.
unsigned long contextSwitches(const std::string& processDirectory);

}  // namespace qvsignelf
