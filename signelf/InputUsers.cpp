#include "InputUsers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qvsignelf {
namespace {

// The device as /proc/<pid>/maps writes it: "major:minor" in hex.
std::string deviceText(dev_t device) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x", major(device), minor(device));
    return text;
}

// True when a line of the maps file names the file: the fifth and fourth
// fields are its inode and device.
bool mapsFile(const std::string& line, const std::string& device, ino_t inode) {
    std::istringstream fields(line);
    std::string address, permissions, offset, lineDevice;
    unsigned long long lineInode = 0;
    fields >> address >> permissions >> offset >> lineDevice >> lineInode;
    return fields && lineInode == inode && lineDevice == device;
}

bool processMaps(const std::string& pid, const std::string& device, ino_t inode) {
    std::ifstream maps("/proc/" + pid + "/maps");
    for (std::string line; std::getline(maps, line);) {
        if (mapsFile(line, device, inode)) return true;
    }
    return false;
}

bool isProcessId(const char* name) {
    return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// The first process other than this one that maps the file; the maps of
// processes that this user may not read are passed over.
std::optional<std::string> processMapping(const struct stat& file) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    const std::string self = std::to_string(getpid());
    const std::string device = deviceText(file.st_dev);
    std::optional<std::string> found;
    while (const dirent* entry = readdir(proc)) {
        if (!isProcessId(entry->d_name) || entry->d_name == self) continue;
        if (processMaps(entry->d_name, device, file.st_ino)) {
            found = entry->d_name;
            break;
        }
    }
    closedir(proc);
    return found;
}

}  // namespace

void refuseMappedInput(int fd, const std::string& path) {
    struct stat file {};
    if (fstat(fd, &file) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading '" + path + "'");
    }
    if (!S_ISREG(file.st_mode)) return;
    if (const std::optional<std::string> pid = processMapping(file)) {
        throw std::runtime_error("'" + path + "' is in use by process " + *pid + " (" +
                                 std::strerror(ETXTBSY) + ")");
    }
}

}  // namespace qvsignelf
