/*
 * Gathers facts about processes from a tree laid out like /proc; what cannot be read yields empty
 * or default values. ProcessTable makes sure that the table is its own, then walks it and passes
 * each process's directory to a visitor, while the free functions at the end parse the files in
 * such a directory. Nothing is cached, so two calls may see different processes.
 */
#include "ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <utility>

#include "OpenFile.h"

namespace qvsignelf {
namespace {

bool isProcessId(const char* name) {
    if (*name == '\0') return false;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') return false;
    }
    return true;
}

// The numbers of a text of blank-separated decimal numbers.
std::set<pid_t> numbersIn(const std::string& text) {
    std::set<pid_t> numbers;
    std::istringstream words(text);
    for (pid_t number; words >> number;) numbers.insert(number);
    return numbers;
}

}  // namespace

ProcessTable::ProcessTable(std::string root) : root_(std::move(root)) {}

bool ProcessTable::isOwn() const {
    char target[32];
    // readlink() writes no terminator, so one byte is kept back for it.
    const ssize_t length = readlink((root_ + "/self").c_str(), target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    return std::to_string(getpid()) == target;
}

void ProcessTable::forEachProcess(
    const std::function<void(pid_t, const std::string&)>& visit) const {
    if (!isOwn()) return;
    DIR* table = opendir(root_.c_str());
    if (table == nullptr) return;
    while (const dirent* entry = readdir(table)) {
        if (!isProcessId(entry->d_name)) continue;
        visit(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)),
              root_ + "/" + entry->d_name);
    }
    closedir(table);
}

std::string ProcessTable::readSmallFile(const std::string& path) {
    std::string text;
    const OpenFile file = OpenFile::ifPossible(path, O_RDONLY);
    if (!file.isOpen()) return text;
    char buffer[4096];
    // Read until the end, as files in /proc report a size of 0. A read error also ends the loop,
    // and the text read so far is returned.
    for (ssize_t count; (count = read(file.fd(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(count));
    }
    return text;
}

std::set<pid_t> ProcessTable::childrenOfSelf() const {
    if (!isOwn()) return {};
    const std::string self = std::to_string(getpid());
    const std::string list = root_ + "/" + self + "/task/" + self + "/children";
    // A readable but empty list means no children; only a missing or unreadable one leads to the
    // full walk.
    if (access(list.c_str(), R_OK) == 0) return numbersIn(readSmallFile(list));
    std::set<pid_t> children;
    forEachProcess([&](pid_t pid, const std::string& directory) {
        // A process that has vanished meanwhile keeps the default parent -1 and so never matches.
        if (readProcessState(directory).parent == getpid()) children.insert(pid);
    });
    return children;
}

ProcessState readProcessState(const std::string& processDirectory) {
    const std::string line = ProcessTable::readSmallFile(processDirectory + "/stat");
    // The last parenthesis ends the name: "12 (a) b) S 1 12" leaves " S 1 12", so state S, parent
    // 1, group 12.
    const auto nameEnd = line.rfind(')');
    ProcessState process;
    if (nameEnd == std::string::npos) return process;
    std::istringstream(line.substr(nameEnd + 1)) >> process.state >> process.parent >>
        process.group;
    return process;
}

unsigned long contextSwitches(const std::string& processDirectory) {
    std::istringstream status(ProcessTable::readSmallFile(processDirectory + "/status"));
    unsigned long total = 0;
    for (std::string line; std::getline(status, line);) {
        // Matches both the voluntary and the nonvoluntary line: counts of 5 and 2 give 7.
        if (line.find("ctxt_switches:") != std::string::npos) {
            total += std::strtoul(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    return total;
}

}  // namespace qvsignelf
