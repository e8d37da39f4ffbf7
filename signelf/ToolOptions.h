#pragma once

#include <string>

namespace qvsignelf {

// The parsed command line of qvsignelf.
struct ToolOptions {
    std::string inputPath;
    std::string certificatePath;
    std::string passPhrase;
    std::string tsaServer;
    std::string tempDir = "/tmp";
    bool sign = false;
    bool verify = false;
    bool printCerts = false;
    bool verbose = false;
};

// Texts fixed when the program is built.
extern const char* const kVersion;
std::string buildInformation();

// Writes the usage text for the program name as invoked.
void printUsage(const char* programName);

// Reads the command line. Answers -h, --version and --print-buildinfo, and
// rejects invalid paths and option errors, by ending the program at once.
// Overwrites the pass phrase in argv once read, so that other users cannot
// see it in the process list.
ToolOptions parseCommandLine(int argc, char** argv);

}  // namespace qvsignelf
