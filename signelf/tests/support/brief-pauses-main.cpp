// qvsignelf with the time-stamp exchange's pauses cut to a tenth (0.1 s, 0.2 s
// and 0.4 s), for the end-to-end tests of what a time-stamp attempt accepts and
// how it fails. The pauses themselves are tested on the real program.
#include <chrono>

#include "Driver.h"

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    qvsignelf::TimestampLimits limits;
    limits.pauses = {100ms, 200ms, 400ms};
    return qvsignelf::runTool(argc, argv, limits);
}
