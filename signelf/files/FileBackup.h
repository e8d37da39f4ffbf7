#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace qvsignelf {

// A private copy of a file, taken before the file is written, so that a
// write that fails or is cut short can be undone exactly: its bytes, mode,
// times and extended attributes (among them a capability, which every write
// drops). The file is the one open at a descriptor (the locked input, open
// for writing), never whatever its path names later. The copy lies in the
// flow's private directory, which removes it. A descriptor that is not a
// regular file is not saved, and restoring it does nothing.
class FileBackup {
  public:
    // Copies the bytes. `path` names the file in messages.
    FileBackup(int fd, const std::string& path, const std::string& copyPath);

    // Syncs the copy and its directories to disk, so that the copy outlives
    // a power loss from the first write into the file on.
    void makeDurable() const;

    // Writes the bytes of the file at resultPath over the file's own, cuts it
    // to their length, puts back the mode bits and extended attributes that
    // the write dropped, and syncs the file to disk. The room for the bytes is
    // claimed first, so that a full disk fails before any byte changes.
    // Throws when the bytes cannot be written (also when the file was
    // removed); returns what of the rest could not be put back, one text each
    // ("its capability ...").
    std::vector<std::string> replaceWith(const std::string& resultPath) const;

    // Puts the saved bytes back in the same way, then its mode, extended
    // attributes and times. Throws when the bytes cannot be put back: the
    // copy is then the only whole original, and must be kept.
    std::vector<std::string> restore() const;

    const std::string& copyPath() const { return copyPath_; }

  private:
    void writeContents(const std::string& sourcePath) const;
    std::vector<std::string> putMetadataBack(bool withTimes) const;
    void syncFile() const;

    int fd_;
    std::string path_;
    std::string copyPath_;
    // False for a descriptor that is not a regular file, which has no copy.
    bool saved_ = false;
    struct stat status_ {};
    std::vector<std::pair<std::string, std::string>> attributes_;
};

}  // namespace qvsignelf
