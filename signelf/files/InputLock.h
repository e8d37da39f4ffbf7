#pragma once

#include <string>

#include "OpenFile.h"

namespace qvsignelf {

// An advisory lock on the input file for the whole of a flow, so that runs on
// one file do not overlap: signing holds it exclusively, verification and
// listing share it, and a later run waits for the runs that hold it now.
//
// The lock is the file's flock() lock, which a descriptor open for reading
// only may hold exclusively, so that a running program signs. A signing that
// waits also raises a flag (a shared byte lock, which lives apart from flock()
// locks): runs that come after it see the flag and queue behind it instead of
// starving it. Where the file system takes an exclusive lock only through a
// descriptor open for writing (NFS, which emulates flock() by byte locks),
// the file is opened so, without the flag.
//
// Signing replaces the file by renaming a new one over it, after which the
// old file's lock keeps nobody out: every run that gets the lock checks that
// the path still names the locked file, and else locks the file that it names
// now. Runs on one file therefore behave as if one ran after the other.
class InputLock {
  public:
    enum class Mode { shared, exclusive };

    // Waits for the lock, saying once on standard error that it waits when
    // that takes longer than a moment; an interruption ends the wait (see
    // Interrupts.h). A path that cannot be opened for reading fails with the
    // system's reason ("cannot open 'app': Permission denied"), before any
    // tool reads it. On a file system without locks the run goes on unlocked,
    // and says so.
    InputLock(const std::string& path, Mode mode);
    InputLock(const InputLock&) = delete;
    InputLock& operator=(const InputLock&) = delete;

    // The locked file, open for reading.
    int fd() const { return file_.fd(); }
    const std::string& path() const { return path_; }

    // True when the path still names the locked file: a file renamed into
    // its place meanwhile is not the one this run worked on.
    bool stillNamedByPath() const;

  private:
    std::string path_;
    OpenFile file_;
};

// Takes the exclusive lock on a new file that is about to be renamed over a
// locked one, without waiting: runs that open it under its new name wait for
// this run to end. False where the file system has no such lock.
bool lockNewFile(int fd);

}  // namespace qvsignelf
