#pragma once

#include <string>

namespace qvsignelf {

// An advisory lock (flock) on the input file for the whole of a flow, so that
// runs on one file do not overlap: signing holds it exclusively, verification
// and listing share it, and a later run waits for the one before it. objcopy
// edits a file in place on the same inode, so the lock stays on the file the
// flow works on.
class InputLock {
  public:
    enum class Mode { shared, exclusive };

    // Waits for the lock; an interruption ends the wait (see Interrupts.h).
    // A path that cannot be opened is not locked: the tools fail on it first,
    // with their own message.
    InputLock(const std::string& path, Mode mode);
    ~InputLock();
    InputLock(const InputLock&) = delete;
    InputLock& operator=(const InputLock&) = delete;

  private:
    int fd_ = -1;
};

}  // namespace qvsignelf
