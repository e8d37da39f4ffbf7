#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace qvsignelf {

// A private copy of a file, taken before the file is edited in place, so that
// a failed edit can put it back exactly as it was: its bytes, mode, times and
// extended attributes (among them a capability, which every write drops).
// The file is the one open at a descriptor (the locked input), never whatever
// its path names later. The copy lies in the flow's private directory, which
// removes it. A descriptor that is not a regular file is not saved, and
// restoring it does nothing.
class FileBackup {
  public:
    // Copies the bytes and syncs the copy and its directories to disk, so
    // that the copy outlives a power loss from the first edit on. `path`
    // names the file in messages and is used to reopen it for writing when
    // `fd` is open for reading only.
    FileBackup(int fd, const std::string& path, const std::string& copyPath);

    // Puts the saved bytes back into the same file where it no longer holds
    // them, then its mode, extended attributes and times. The bytes are
    // written over the file's own before it is cut to length, so that a
    // restore seldom needs free space. Throws when the bytes cannot be put
    // back (also when the file was removed or replaced meanwhile): the copy is
    // then the only whole original, and must be kept. Returns what of the
    // rest could not be put back, one text each ("its capability ...").
    std::vector<std::string> restore() const;

    // After a successful edit: puts back the mode bits and extended
    // attributes that the rewrites dropped. Returns what it could not.
    std::vector<std::string> keepMetadata() const;

    const std::string& copyPath() const { return copyPath_; }
    // False for a descriptor that is not a regular file, which has no copy.
    bool saved() const { return saved_; }

  private:
    int targetForWriting() const;
    void putBytesBack() const;
    std::vector<std::string> putMetadataBack(bool withTimes) const;

    int fd_;
    std::string path_;
    std::string copyPath_;
    bool saved_ = false;
    struct stat status_ {};
    std::vector<std::pair<std::string, std::string>> attributes_;
};

}  // namespace qvsignelf
