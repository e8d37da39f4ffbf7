#pragma once

#include <string>

#include "FileMetadata.h"
#include "InputLock.h"
#include "OpenFile.h"

namespace qvsignelf {

class PrivateDirectory;

// The replacement of the locked input by the signed file, and the only code
// that changes what the input's path names. The whole signed file is made as
// a new file on the input's file system, given the input's mode, owner,
// group and extended attributes, synced, and renamed over the input; the
// directory is synced after that. At every moment the path names the original
// file, unchanged, or the whole signed file: a kill or a power cut at any
// moment leaves one or the other. A program that runs or maps the original
// keeps its pages. A symbolic link stays a link: the file that it names is
// replaced.
class InputReplacement {
  public:
    // Made once the run holds the lock: reads what the new file must carry
    // and refuses at once an input that cannot be replaced (not a regular
    // file, not writable, immutable or append-only, a mount point, in a
    // directory where the run may not create or rename, another user's in a
    // sticky directory, an owner or group that this user cannot give a
    // file). Removes the new files that killed signings left beside it.
    explicit InputReplacement(const InputLock& lock);

    // Saves the input's bytes, as read through the locked descriptor, as a
    // new file at copyPath.
    void saveOriginal(const std::string& copyPath) const;

    // Replaces the input with the entry `name` of the private directory:
    // renamed from there when the directory is on the input's mount, else
    // copied into a new file beside the input. Right before the rename the
    // input must still be the file that the run locked and copied: a change
    // of its bytes, mode, owner or attributes fails the run, which leaves it
    // alone. Says on standard error when the input has other names (hard
    // links), which keep the unsigned file.
    void commit(const PrivateDirectory& directory, const std::string& name) const;

  private:
    void refuseUnreplaceable() const;
    void requireNamedFile() const;
    void requireUnchanged() const;
    void prepare(int fd) const;
    bool renameOver(int fromDirectory, const std::string& fromName) const;
    void replaceByCopy(int signedFd) const;
    void reportOtherNames() const;

    const InputLock& lock_;
    FileMetadata metadata_;
    std::string directoryPath_;
    std::string name_;
    OpenFile directory_;
};

// True for the names that signing gives its new files beside an input.
bool isNewFileName(const std::string& name);

}  // namespace qvsignelf
