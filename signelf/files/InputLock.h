#pragma once

#include <string>

#include "OpenFile.h"

namespace qvsignelf {

// An advisory lock on the input file for the whole of a flow, so that runs on
// one file do not overlap: signing holds it exclusively, verification and
// listing share it, and a later run waits for the runs that hold it now.
//
// The lock is a pair of open-file-description byte-range locks, which also
// work on network file systems: the file's own lock, and a gate that each run
// passes before it takes the file's lock. A waiting signing holds the gate, so runs that
// come after it queue behind it instead of starving it. Signing writes its
// result through the locked descriptor, so the lock stays on the file the
// flow works on.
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

    // The locked file, open for reading (and for writing when the lock is
    // exclusive and the file may be written).
    int fd() const { return file_.fd(); }
    bool writable() const { return writable_; }
    // Why a regular file could not be opened for writing (EACCES, ETXTBSY,
    // EROFS); 0 when it was, or was not asked to be.
    int writeError() const { return writeError_; }
    const std::string& path() const { return path_; }

    // True when the path still names the locked file: a file renamed into
    // its place meanwhile is not the one this run worked on.
    bool stillNamedByPath() const;

  private:
    std::string path_;
    OpenFile file_;
    bool writable_ = false;
    int writeError_ = 0;
};

}  // namespace qvsignelf
