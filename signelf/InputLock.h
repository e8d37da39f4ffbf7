#pragma once

#include <string>

namespace qvsignelf {

// An advisory lock on the input file for the whole of a flow, so that runs on
// one file do not overlap: signing holds it exclusively, verification and
// listing share it, and a later run waits for the runs that hold it now.
//
// The lock is a pair of open-file-description byte-range locks, which also
// work on network file systems: the file's own lock, and a gate that each run
// passes before it takes the file's lock. A waiting signing holds the gate, so runs that
// come after it queue behind it instead of starving it. objcopy edits a file
// in place on the same inode, so the lock stays on the file the flow works on.
class InputLock {
  public:
    enum class Mode { shared, exclusive };

    // Waits for the lock, saying once on standard error that it waits when
    // that takes longer than a moment; an interruption ends the wait (see
    // Interrupts.h). A path that cannot be opened is not locked: the tools
    // fail on it first, with their own message; without a descriptor to
    // spare, the lock fails ("opening '<path>': Too many open files"). On a
    // file system without
    // locks the run goes on unlocked, and says so.
    InputLock(const std::string& path, Mode mode);
    ~InputLock();
    InputLock(const InputLock&) = delete;
    InputLock& operator=(const InputLock&) = delete;

    // The locked file, open for reading (and for writing when the lock is
    // exclusive and the file may be written); -1 when the path could not be
    // opened.
    int fd() const { return fd_; }
    bool writable() const { return writable_; }
    const std::string& path() const { return path_; }

    // True when the path still names the locked file: the tools edit it
    // through the path, so a file renamed into its place meanwhile was not
    // (wholly) the one this run worked on.
    bool stillNamedByPath() const;

  private:
    std::string path_;
    int fd_ = -1;
    bool writable_ = false;
};

}  // namespace qvsignelf
