#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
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

    // The first process other than this one with a mapping of the file of
    // that device and inode, whatever its permissions; the maps of processes
    // that this user may not read are passed over.
    std::optional<pid_t> processMapping(dev_t device, ino_t inode) const;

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

// True when a line of a "maps" file maps the file of that device and inode:
// its fourth field is the device as "major:minor" in hex, its fifth the inode.
bool mapsLineNames(const std::string& line, dev_t device, ino_t inode);

}  // namespace qvsignelf
