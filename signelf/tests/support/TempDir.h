#pragma once

#include <string>
#include <vector>

namespace qvtest {

// A new directory under $TMPDIR (or /tmp), removed with all its contents at
// destruction. Each test gets its own, so tests can run in parallel.
class TempDir {
  public:
    explicit TempDir(const std::string& label = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    // Creates the subdirectory and returns its path.
    std::string makeDir(const std::string& name) const;

  private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
void copyFile(const std::string& from, const std::string& to);
// Names of the entries of a directory, sorted.
std::vector<std::string> listDirectory(const std::string& path);
// Permission bits of a file.
unsigned fileMode(const std::string& path);

}  // namespace qvtest
