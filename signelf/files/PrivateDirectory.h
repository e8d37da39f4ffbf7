#pragma once

#include <string>
#include <vector>

#include "OpenFile.h"

namespace qvsignelf {

// A directory of the flow's own (mode 0700) inside the temporary directory,
// so that no other user can plant, read or replace a work file, and runs on
// inputs of the same base name do not meet.
//
// While the run lives, the directory carries its mark: a lock file that the
// run holds locked, which the kernel releases when the run ends however it
// ends. The mark gets its name only once it is locked, so that no other run
// ever sees it free while its run lives. Each new directory first removes the
// directories in the temporary directory that carry the mark, belong to this
// user and are no longer held: those of runs that were killed, with the saved
// original and the key file in them. Nothing else is ever removed.
class PrivateDirectory {
  public:
    explicit PrivateDirectory(const std::string& tempDir);
    // Removes the directory with its contents, naming on standard error each
    // entry that cannot be removed ("could not remove ...").
    ~PrivateDirectory();
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    const std::string& path() const { return path_; }
    // The directory, open, for calls that name its entries.
    int fd() const { return directory_.fd(); }

  private:
    std::string path_;
    OpenFile directory_;
    OpenFile mark_;
};

// The name of the mark inside a private directory.
inline constexpr const char* kRunMarkName = "run.lock";

// Removes the entry `name` of the directory open at parentFd, and everything
// in it when it is a directory, never following a symbolic link. Each entry
// that cannot be removed is named on standard error, under `path` (the
// entry's path for messages); false then.
bool removeTree(int parentFd, const std::string& name, const std::string& path);

// The names in the directory open at fd, "." and ".." left out; none when it
// cannot be listed.
std::vector<std::string> namesIn(int directoryFd);

}  // namespace qvsignelf
