#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"

namespace qvtest {

// One program to start: no shell is involved, every argument arrives as given.
struct Invocation {
    std::string program;
    std::vector<std::string> args;
    // argv[0] as the program sees it; the program path when empty.
    std::string argv0;
    // Changes to the inherited environment: a value sets the variable, nullopt unsets it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Where a program's standard output goes.
enum class Output {
    captured,    // a file, read when the program ends
    brokenPipe,  // a pipe whose reading end is already closed
    closed,      // no descriptor at all
    stalledPipe  // a pipe of one page that nobody reads
};

// Less common ways to start a program.
struct StartOptions {
    // The folder the program starts in; the test's own when empty.
    std::string workingDirectory;
    Output output = Output::captured;
};

struct RunResult {
    // The exit status, or 128 + the signal number when a signal ended the program.
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A started child whose standard output and error go to files, read when it ends.
// Standard input is /dev/null. A child still running at destruction is killed.
class Process {
  public:
    explicit Process(const Invocation& invocation, const StartOptions& options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The file that receives the child's standard output.
    std::string outputPath() const { return capture_.path("out"); }
    // Bytes that the child wrote to a stalled output pipe and nobody read.
    int unreadOutput() const;
    // True while the child has not ended; reaps it when it has.
    bool running();
    RunResult wait();

  private:
    TempDir capture_;
    // The reading end of a stalled output pipe, held while the child runs.
    int stalledReader_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The inner program run by the outer one: the outer program with its words, then
// the inner program's path and arguments; the environment changes are the inner's.
Invocation inside(const std::string& outer, std::vector<std::string> words,
                  const Invocation& inner);

// Starts the program and waits for it.
RunResult run(const Invocation& invocation, const StartOptions& options = {});

// Runs the program and returns its standard output; throws with its standard
// error when it does not end with status 0.
std::string runOrThrow(const Invocation& invocation);

}  // namespace qvtest
