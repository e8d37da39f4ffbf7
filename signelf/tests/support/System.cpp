/*
 * Waits for conditions by polling, finds processes through the text in their /proc files, kills
 * those with an environment mark and mounts a tmpfs for the life of an object. The process
 * searches share one scan of /proc, where a process can end between two reads; a file that cannot
 * be read counts as empty text. Tmpfs keeps a mount error in failure_ instead of throwing, and its
 * destructor unmounts only when there was none.
 */
#include "System.h"

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "TempDir.h"

namespace qvtest {

bool waitUntil(const std::function<bool()>& condition, std::chrono::duration<double> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // zero. The steady clock is not moved by changes of the system time.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string textOf(const std::string& path) {
    try {
        return readFile(path);
    } catch (const std::exception&) {
        return {};  // the process of a /proc file ended before it was opened
    }
}

namespace {

// The process folders of /proc whose <part> holds the text.
std::vector<std::filesystem::path> processFoldersWhose(const std::string& part,
                                                       const std::string& text) {
    std::vector<std::filesystem::path> found;
    std::error_code ignored;
    // With the error code, a /proc that cannot be opened gives an empty result instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        // Only names made of digits are processes; this skips "self", which would list the caller
        // twice. The caller's own folder is not left out.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (textOf(entry.path() / part).find(text) != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

}  // namespace

std::vector<std::string> processesWhose(const std::string& part, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& folder : processFoldersWhose(part, text)) {
        const std::string name = textOf(folder / "comm");
        std::string arguments = textOf(folder / "cmdline");
        // cmdline separates the arguments with NULs, which would not show in a message.
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        found.push_back(folder.filename().string() + " " + name.substr(0, name.find('\n')) + ": " +
                        arguments);
    }
    return found;
}

std::vector<std::string> processesLeftWhose(const std::string& part, const std::string& text,
                                            std::chrono::duration<double> within) {
    // The result is not needed: the scan below lists what is left, and is empty when all have
    // ended.
    waitUntil([&] { return processFoldersWhose(part, text).empty(); }, within);
    return processesWhose(part, text);
}

MarkedProcesses::~MarkedProcesses() {
    // An environment entry ends with a NUL: no longer value shares the mark.
    const std::string mark = name_ + "=" + value_ + '\0';
    // Again until none is left, since a process may start another meanwhile.
    waitUntil(
        [&] {
            const auto marked = processFoldersWhose("environ", mark);
            for (const auto& folder : marked) kill(std::stoi(folder.filename().string()), SIGKILL);
            // Judged by the scan before the kills, so success needs a later round that finds
            // nobody.
            return marked.empty();
        },
        std::chrono::seconds(10));
}

Tmpfs::Tmpfs(std::string directory, const std::string& size) : directory_(std::move(directory)) {
    if (mount("tmpfs", directory_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
        failure_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
    }
}

Tmpfs::~Tmpfs() {
    // MNT_DETACH takes the mount out of the tree at once, even while files on it are still open.
    if (failure_.empty()) umount2(directory_.c_str(), MNT_DETACH);
}

}  // namespace qvtest
