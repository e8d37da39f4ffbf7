#pragma once

#include <string>
#include <utility>

namespace qvsignelf {

// The exit status of every failure of the tool.
inline constexpr int kFailureStatus = 255;

// Ends the run at once with the given status, past every flow's error
// handling; the top writes its last line, where it has one, to standard
// error. Deliberately not a standard exception, which the flows catch.
struct EarlyExit {
    explicit EarlyExit(int exitStatus, std::string line = {})
        : status(exitStatus), lastLine(std::move(line)) {}

    int status;
    std::string lastLine;
};

}  // namespace qvsignelf
