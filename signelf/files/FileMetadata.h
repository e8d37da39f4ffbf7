#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace qvsignelf {

// What a file carries beside its bytes, as read through an open descriptor:
// its status (mode with setuid and setgid, owner, group, size, times) and
// every extended attribute (a capability, ACLs, a security label).
class FileMetadata {
  public:
    // Throws "reading the extended attributes of '<path>': <reason>" when they
    // cannot be read: an attribute that is passed over would be lost.
    FileMetadata(int fd, const std::string& path);

    const struct stat& status() const { return status_; }

    // Gives the file open at fd the owner, group, extended attributes and mode
    // of this one, and drops the attributes that it has and this one lacks
    // (such as an ACL inherited from its directory). Throws "'<path>' cannot
    // keep its <what> (<reason>)" for the first that does not hold afterwards.
    void carryTo(int fd) const;

    // What of `now` differs from this status, in words ("its size"), or
    // empty when nothing does: a change of the contents, the mode, the owner,
    // the attributes or the links moves the size, a time or the mode.
    std::string changeIn(const struct stat& now) const;

  private:
    void carryOwner(int fd) const;
    void carryAttributes(int fd) const;
    void carryMode(int fd) const;
    [[noreturn]] void cannotKeep(const std::string& what, int error) const;

    std::string path_;
    struct stat status_ {};
    std::vector<std::pair<std::string, std::string>> attributes_;
};

}  // namespace qvsignelf
