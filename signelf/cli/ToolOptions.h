#pragma once

#include <string>

namespace qvsignelf {

// The parsed command line of qvsignelf.
struct ToolOptions {
    std::string inputPath;
    std::string certificatePath;
    // A PKCS#11 URI naming the signing key on a token; empty for a .pfx key.
    std::string keyUri;
    std::string passPhrase;
    std::string tsaServer;
    std::string tempDir = "/tmp";
    bool sign = false;
    bool verify = false;
    bool printCerts = false;
    bool verbose = false;
};

// Writes the usage text for the program name as invoked.
void printUsage(const std::string& programName);

// Reads the command line. Answers -h, --version and --print-buildinfo, and
// rejects invalid paths and option errors, by ending the program at once.
// A path that begins with "-" is kept as "./-...", so no tool reads it as an
// option. The pass phrase, and the user and password of a time-stamp server's
// address, are blanked in argv as soon as they are read, and the argument list
// is then rewritten so that the process list shows nothing of them (argv[0] is
// no longer the program name after that). Without -p, the pass
// phrase is taken from the environment variable PFX_PASSPHRASE, a hidden input.
ToolOptions parseCommandLine(int argc, char** argv);

}  // namespace qvsignelf
