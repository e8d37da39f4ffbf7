#pragma once

namespace qvsignelf {

// The exit status of every failure of the tool.
inline constexpr int kFailureStatus = 255;

// Ends the program at once with the given status, past every flow's error
// handling. Deliberately not a standard exception, which the flows catch.
struct EarlyExit {
    int status;
};

}  // namespace qvsignelf
