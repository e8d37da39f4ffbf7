/*
 * Asks the process table whether a process maps the open file, looked up by device and inode
 * rather than by path, and turns a hit into an error.
 */
#include "MappedInput.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "ProcessTable.h"

namespace qvsignelf {

void refuseMappedInput(int fd, const std::string& path) {
    struct stat file {};
    if (fstat(fd, &file) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading '" + path + "'");
    }
    // Anything but a regular file passes unchecked.
    if (!S_ISREG(file.st_mode)) return;
    if (const std::optional<pid_t> pid = ProcessTable().processMapping(file.st_dev, file.st_ino)) {
        throw std::runtime_error("'" + path + "' is in use by process " + std::to_string(*pid) +
                                 " (" + std::strerror(ETXTBSY) + ")");
    }
}

}  // namespace qvsignelf
