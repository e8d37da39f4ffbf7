#pragma once

namespace qvsignelf {

// Runs the whole program for the command line; returns the exit status.
int runTool(int argc, char** argv);

}  // namespace qvsignelf
