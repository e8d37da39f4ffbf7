#pragma once

#include <sys/types.h>

#include <string>

namespace qvsignelf {

// A private copy of a file's bytes and mode, taken before the file is edited
// in place, so that a failed edit can put the file back exactly as it was.
// The copy is removed when the backup ends. A path that is not a readable
// regular file is not saved, and restoring it does nothing.
class FileBackup {
  public:
    FileBackup(const std::string& path, const std::string& copyPath);
    ~FileBackup();
    FileBackup(const FileBackup&) = delete;
    FileBackup& operator=(const FileBackup&) = delete;

    // Writes the saved bytes back into the same file and gives it its mode.
    void restore() const;

  private:
    std::string path_;
    std::string copyPath_;
    mode_t mode_ = 0;
    bool saved_ = false;
};

}  // namespace qvsignelf
