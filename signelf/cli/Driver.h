#pragma once

#include "Timestamp.h"

namespace qvsignelf {

// Runs the whole program for the command line; returns the exit status. The
// program runs with the default limits; tests may shorten them.
int runTool(int argc, char** argv, const TimestampLimits& timestampLimits = {});

}  // namespace qvsignelf
