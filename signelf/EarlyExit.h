#pragma once

namespace qvsignelf {

// Ends the program at once with the given status, past every flow's error
// handling. Deliberately not a standard exception, which the flows catch.
struct EarlyExit {
    int status;
};

}  // namespace qvsignelf
