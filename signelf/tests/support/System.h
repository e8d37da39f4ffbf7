#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qvtest {

// Polls the condition until it holds or the timeout passes; true when it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::duration<double> timeout);

double secondsSince(std::chrono::steady_clock::time_point start);

// The file's text; empty when it cannot be read, as for a process that ended.
std::string textOf(const std::string& path);

// The processes of the machine whose /proc/<pid>/<part> ("cmdline" or "environ")
// holds the text, each as "<pid> <name>: <argument list>" with NULs as blanks.
std::vector<std::string> processesWhose(const std::string& part, const std::string& text);

// Those of processesWhose still running once none is left or the time is up:
// what a run leaves behind ends a moment after it (its watchdog, for one).
std::vector<std::string> processesLeftWhose(const std::string& part, const std::string& text,
                                            std::chrono::duration<double> within);

// A mark that processes carry in their environment, as the variable name=value,
// and pass on to every process they start: at destruction, the marked
// processes still running are killed.
class MarkedProcesses {
  public:
    MarkedProcesses(std::string name, std::string value)
        : name_(std::move(name)), value_(std::move(value)) {}
    ~MarkedProcesses();
    MarkedProcesses(const MarkedProcesses&) = delete;
    MarkedProcesses& operator=(const MarkedProcesses&) = delete;

    const std::string& name() const { return name_; }
    const std::string& value() const { return value_; }

  private:
    std::string name_;
    std::string value_;
};

// A tmpfs of the given size ("2m") mounted on an existing directory, which needs
// root; unmounted at destruction.
class Tmpfs {
  public:
    Tmpfs(std::string directory, const std::string& size);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    // Empty when mounted, otherwise why not.
    const std::string& failure() const { return failure_; }

  private:
    std::string directory_;
    std::string failure_;
};

}  // namespace qvtest
