// A caller that starts a program in a state that some hosts and callers
// leave it in, then executes it in its own place:
//
//   qvsignelf-test-caller [--refuse-close-range=ENOSYS|EPERM] [--block-signals]
//                         [--ignore-sigchld] [--file-size-limit=<bytes>]
//                         [--descriptor-limit=<count>]
//                         --mark <file> -- <program> [<argument>...]
//
// --refuse-close-range installs a seccomp filter that fails close_range with
// that error, as on a kernel older than 5.9 or under a container profile that
// does not know the call; the filter stays with every process started from
// here. --block-signals blocks every signal that can be blocked, as some
// service managers and language runtimes do. --ignore-sigchld ignores SIGCHLD,
// which every program started from here inherits. The limits are those of
// `ulimit -f` and `ulimit -n`. Each fault is checked once it is
// in place and then written to the mark file, so that a test can tell that
// it was made. Exit status 125 when a fault cannot be made (no seccomp), 127
// when the program cannot be executed.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr int kCannotMakeFault = 125;
constexpr int kCannotExecute = 127;

#if defined(__x86_64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

[[noreturn]] void fail(int status, const std::string& text) {
    std::cerr << "qvsignelf-test-caller: " << text << '\n';
    std::exit(status);
}

// close_range fails with the error; every other call is allowed.
void refuseCloseRange(int error) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        fail(kCannotMakeFault, std::string("no seccomp filter: ") + std::strerror(errno));
    }
    // A range that holds no descriptor: closes nothing where the call works.
    if (syscall(SYS_close_range, 1U << 30, 1U << 30, 0) == 0 || errno != error) {
        fail(kCannotMakeFault, "close_range is not refused");
    }
}

void blockEverySignal() {
    sigset_t all;
    sigset_t blocked;
    sigfillset(&all);
    if (sigprocmask(SIG_BLOCK, &all, nullptr) != 0 ||
        sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0 || sigismember(&blocked, SIGTERM) != 1) {
        fail(kCannotMakeFault, "cannot block signals");
    }
}

void ignoreChildSignal() {
    struct sigaction action {};
    if (signal(SIGCHLD, SIG_IGN) == SIG_ERR || sigaction(SIGCHLD, nullptr, &action) != 0 ||
        action.sa_handler != SIG_IGN) {
        fail(kCannotMakeFault, "cannot ignore SIGCHLD");
    }
}

void limit(int resource, const std::string& value) {
    const rlimit wanted{std::stoul(value), std::stoul(value)};
    rlimit now{};
    if (setrlimit(resource, &wanted) != 0 || getrlimit(resource, &now) != 0 ||
        now.rlim_cur != wanted.rlim_cur) {
        fail(kCannotMakeFault, "cannot set the limit to " + value);
    }
}

// The value of an option "<name><value>"; empty when it is another option.
std::string valueOf(const std::string& option, const std::string& name) {
    return option.rfind(name, 0) == 0 ? option.substr(name.size()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    std::string mark;
    std::string made;
    int arg = 1;
    for (; arg < argc && std::string(argv[arg]) != "--"; ++arg) {
        const std::string option = argv[arg];
        if (option == "--refuse-close-range=ENOSYS" || option == "--refuse-close-range=EPERM") {
            refuseCloseRange(option == "--refuse-close-range=ENOSYS" ? ENOSYS : EPERM);
            made += option.substr(2) + "\n";
        } else if (option == "--block-signals") {
            blockEverySignal();
            made += "block-signals\n";
        } else if (option == "--ignore-sigchld") {
            ignoreChildSignal();
            made += "ignore-sigchld\n";
        } else if (!valueOf(option, "--file-size-limit=").empty()) {
            limit(RLIMIT_FSIZE, valueOf(option, "--file-size-limit="));
            made += option.substr(2) + "\n";
        } else if (!valueOf(option, "--descriptor-limit=").empty()) {
            limit(RLIMIT_NOFILE, valueOf(option, "--descriptor-limit="));
            made += option.substr(2) + "\n";
        } else if (option == "--mark" && arg + 1 < argc) {
            mark = argv[++arg];
        } else {
            fail(2, "unknown option " + option);
        }
    }
    if (mark.empty() || arg + 1 >= argc) fail(2, "usage: --mark <file> -- <program> [...]");
    std::ofstream(mark) << made;
    std::vector<char*> program(argv + arg + 1, argv + argc);
    program.push_back(nullptr);
    execv(program[0], program.data());
    fail(kCannotExecute, std::string("cannot execute ") + program[0] + ": " + std::strerror(errno));
}
