#include "System.h"

#include <sys/mount.h>

#include <algorithm>
#include <exception>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

namespace qvtest {

bool waitUntil(const std::function<bool()>& condition, std::chrono::duration<double> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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
    std::ifstream in(path, std::ios::binary);
    try {
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::exception&) {
        return {};  // the process of a /proc file ended while it was read
    }
}

std::vector<std::string> processesWhose(const std::string& part, const std::string& text) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (textOf(entry.path() / part).find(text) == std::string::npos) continue;
        const std::string name = textOf(entry.path() / "comm");
        std::string arguments = textOf(entry.path() / "cmdline");
        std::replace(arguments.begin(), arguments.end(), '\0', ' ');
        found.push_back(pid + " " + name.substr(0, name.find('\n')) + ": " + arguments);
    }
    return found;
}

Tmpfs::Tmpfs(std::string directory, const std::string& size) : directory_(std::move(directory)) {
    if (mount("tmpfs", directory_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
        failure_ = std::string("cannot mount a tmpfs (needs root): ") + std::strerror(errno);
    }
}

Tmpfs::~Tmpfs() {
    if (failure_.empty()) umount2(directory_.c_str(), MNT_DETACH);
}

}  // namespace qvtest
