#pragma once

#include <sys/types.h>

#include <string>

namespace qvsignelf {

// A private copy of a file's bytes and mode, taken before the file is edited
// in place, so that a failed edit can put the file back exactly as it was.
// The copy lies in the flow's private directory, which removes it. A path that
// is not a readable regular file is not saved, and restoring it does nothing.
class FileBackup {
  public:
    FileBackup(const std::string& path, const std::string& copyPath);

    // Puts the saved bytes and mode back where the file no longer holds them.
    // The bytes are written over the file's own before it is cut to length,
    // so that a restore seldom needs free space. Throws when that fails; the
    // copy is then the only whole original, and must be kept.
    void restore() const;

    const std::string& copyPath() const { return copyPath_; }

  private:
    std::string path_;
    std::string copyPath_;
    mode_t mode_ = 0;
    bool saved_ = false;
};

}  // namespace qvsignelf
