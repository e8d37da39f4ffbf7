#include "TokenState.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "AdvisedError.h"
#include "Waiter.h"

namespace qvsignelf {
namespace {

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string homeDirectory() {
    std::string home = environmentValue("HOME");
    if (!home.empty()) return home;
    const passwd* user = getpwuid(geteuid());
    return user == nullptr || user->pw_dir == nullptr ? std::string() : user->pw_dir;
}

// The folder that the state directory is made in, which must exist (the
// home directory, where XDG_STATE_HOME is not set), and the state
// directory's path.
struct StatePlace {
    std::string base;
    std::string path;
};

StatePlace statePlace() {
    const std::string stateHome = environmentValue("XDG_STATE_HOME");
    // The folders of a state home that the user named are made as needed.
    if (!stateHome.empty()) return {"/", stateHome + "/qvsignelf"};
    const std::string home = homeDirectory();
    return {home, home + "/.local/state/qvsignelf"};
}

AdvisedError notOwnDirectory(const std::string& path, const std::string& why) {
    return AdvisedError(
        "the directory '" + path + "', which keeps the turns of tokens and the marks of wrong " +
            "PINs, " + why + ".",
        {},
        "Remove it, or set XDG_STATE_HOME to a directory of your own; qvsignelf makes it with "
        "mode 0700.");
}

AdvisedError cannotMake(const StatePlace& place, const std::string& why) {
    return AdvisedError(
        "cannot make the directory '" + place.path +
            "', which keeps the turns of tokens and the marks of wrong PINs: " + why + ".",
        {},
        "Set XDG_STATE_HOME to a directory of your own (it is '" +
            environmentValue("XDG_STATE_HOME") + "', the home directory '" + homeDirectory() +
            "').");
}

// Makes the missing directories of the path below its base, each with mode
// 0700; a base that does not exist is no place to make them in.
void makeDirectories(const StatePlace& place) {
    struct stat base {};
    if (place.base.empty() || stat(place.base.c_str(), &base) != 0 || !S_ISDIR(base.st_mode)) {
        throw cannotMake(place, "'" + place.base + "' is no directory");
    }
    for (std::size_t at = place.path.find('/', place.base.size() + 1);;
         at = place.path.find('/', at + 1)) {
        const std::string prefix = place.path.substr(0, at);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            throw cannotMake(place, "making '" + prefix + "': " + std::strerror(errno));
        }
        if (at == std::string::npos) return;
    }
}

OpenFile openOwnDirectory(const StatePlace& place) {
    makeDirectories(place);
    const std::string& path = place.path;
    OpenFile dir = OpenFile::ifPossible(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!dir.isOpen()) {
        struct stat link {};
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            throw notOwnDirectory(path, "is a symbolic link");
        }
        throw notOwnDirectory(path, "cannot be opened as a directory");
    }
    struct stat status {};
    if (fstat(dir.fd(), &status) != 0 || status.st_uid != geteuid()) {
        throw notOwnDirectory(path, "belongs to another user");
    }
    if ((status.st_mode & 0077) != 0) throw notOwnDirectory(path, "is open to other users");
    return dir;
}

// Serials are the token's own text: every byte but letters, digits, "-" and
// "." is written as %XX, so that each names one file.
std::string fileName(const std::string& kind, const std::string& serial) {
    static const char* const kHex = "0123456789abcdef";
    std::string name = kind + "-";
    for (const char byte : serial) {
        const auto code = static_cast<unsigned char>(byte);
        if (std::isalnum(code) || byte == '-' || byte == '.') {
            name += byte;
        } else {
            name += std::string("%") + kHex[code >> 4] + kHex[code & 0xf];
        }
    }
    return name;
}

OpenFile openIn(const TokenState& state, const std::string& name, int flags) {
    const int fd = openat(state.fd(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    return OpenFile::adopt(fd);
}

// FNV-1a: a name for the module and URI that stays the same across runs.
std::string digest(const std::string& text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char byte : text) {
        hash = (hash ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
    }
    std::ostringstream hex;
    hex << std::hex << hash;
    return hex.str();
}

std::string readAll(const OpenFile& file) {
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = read(file.fd(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// The command of the process, by the first word of its command line.
std::string commandOf(const std::string& pid) {
    std::ifstream cmdline("/proc/" + pid + "/cmdline");
    std::string program;
    if (!std::getline(cmdline, program, '\0')) return "";
    return program.substr(program.rfind('/') + 1);
}

}  // namespace

TokenState::TokenState() : path_(statePlace().path), dir_(openOwnDirectory(statePlace())) {}

// A mark that cannot be looked for counts as there: the PIN is not tried.
bool TokenState::hasWrongPinMark(const std::string& serial) const {
    struct stat mark {};
    if (fstatat(fd(), fileName("wrong-pin", serial).c_str(), &mark, AT_SYMLINK_NOFOLLOW) == 0) {
        return true;
    }
    if (errno == ENOENT) return false;
    throw std::system_error(errno, std::generic_category(),
                            "reading the wrong-PIN mark in '" + path_ + "'");
}

std::string TokenState::markWrongPin(const std::string& serial) const {
    const OpenFile mark = openIn(*this, fileName("wrong-pin", serial), O_WRONLY | O_CREAT);
    if (mark.isOpen() && fsync(fd()) == 0) return "";
    return " The mark that keeps later runs from trying this PIN could not be left in '" + path_ +
           "' (" + std::strerror(errno) + "): stop the batch.";
}

void TokenState::clearWrongPinMark(const std::string& serial) const {
    unlinkat(fd(), fileName("wrong-pin", serial).c_str(), 0);
}

std::string TokenState::certificateCopy(const std::string& serial,
                                        const std::string& listed) const {
    return path_ + "/" + fileName("certificate", serial) + "-" + digest(listed) + ".pem";
}

std::optional<std::string> TokenState::rememberedSerial(const std::string& moduleAndUri) const {
    const OpenFile file = openIn(*this, fileName("serial", digest(moduleAndUri)), O_RDONLY);
    if (!file.isOpen()) return std::nullopt;
    // The file holds the module and URI, a NUL, and the serial.
    const std::string text = readAll(file);
    const std::size_t end = text.find('\0');
    if (end == std::string::npos || text.substr(0, end) != moduleAndUri) return std::nullopt;
    return text.substr(end + 1);
}

void TokenState::rememberSerial(const std::string& moduleAndUri, const std::string& serial) const {
    // Written under a name of its own and moved into place: a run that reads
    // it meanwhile sees the old text or the new one.
    const std::string name = fileName("serial", digest(moduleAndUri));
    const std::string part = name + "." + std::to_string(getpid());
    const OpenFile file = openIn(*this, part, O_WRONLY | O_CREAT | O_TRUNC);
    const std::string text = moduleAndUri + '\0' + serial;
    if (!file.isOpen() ||
        write(file.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        unlinkat(fd(), part.c_str(), 0);
        return;
    }
    renameat(fd(), part.c_str(), fd(), name.c_str());
}

TokenTurn::TokenTurn(const TokenState& state, const std::string& serial,
                     const std::string& tokenName, Waiter& waiter)
    : file_(openIn(state, fileName("turn", serial), O_RDWR | O_CREAT)) {
    if (!file_.isOpen()) {
        throw std::system_error(errno, std::generic_category(),
                                "opening the turn of " + tokenName + " in '" + state.path() + "'");
    }
    waiter.begin();
    // The bound is on one holder's turn: in a batch, runs that follow each
    // other closely may keep a run waiting longer, each in its turn. The
    // holder is looked up once a second.
    using Clock = std::chrono::steady_clock;
    std::string holder = turnHolder(state, serial);
    Clock::time_point since = Clock::now();
    Clock::time_point looked = since;
    while (flock(file_.fd(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(),
                                    "taking the turn of " + tokenName);
        }
        const Clock::time_point now = Clock::now();
        if (now - looked >= std::chrono::seconds(1)) {
            looked = now;
            std::string current = turnHolder(state, serial);
            if (current != holder) {
                holder = std::move(current);
                since = now;
            }
        }
        if (now - since >= std::chrono::seconds(kTurnLimitSeconds)) {
            throw AdvisedError(tokenName + " stayed busy: another run" +
                                   (holder.empty() ? "" : " (" + holder + ")") +
                                   " held its turn for " + std::to_string(kTurnLimitSeconds) +
                                   " seconds.",
                               {}, "Let that run end, or end it, then sign again.");
        }
        waiter.pause();
    }
}

std::string turnHolder(const TokenState& state, const std::string& serial) {
    const OpenFile file = openIn(state, fileName("turn", serial), O_RDONLY);
    struct stat status {};
    if (!file.isOpen() || fstat(file.fd(), &status) != 0) return "";
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"
    std::ostringstream device;
    device << std::hex;
    device.width(2);
    device.fill('0');
    device << major(status.st_dev) << ':';
    device.width(2);
    device << minor(status.st_dev) << ':' << std::dec << status.st_ino;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string number, kind, mode, access, pid, where;
        words >> number >> kind >> mode >> access >> pid >> where;
        if (kind != "FLOCK" || where != device.str()) continue;
        const std::string command = commandOf(pid);
        return "process " + pid + (command.empty() ? "" : ", " + command);
    }
    return "";
}

}  // namespace qvsignelf
