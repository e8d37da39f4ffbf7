// qvsignelf with the time-stamp exchange's pauses cut to a tenth, for the
// end-to-end tests of what a time-stamp attempt accepts and how it fails. The
// pauses themselves are tested on the real program.
#include "Driver.h"

int main(int argc, char** argv) {
    qvsignelf::TimestampLimits limits;
    for (auto& pause : limits.pauses) pause /= 10;
    return qvsignelf::runTool(argc, argv, limits);
}
