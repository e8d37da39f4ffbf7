#include "Driver.h"

#include <sys/prctl.h>

#include <stdexcept>

#include "Console.h"
#include "EarlyExit.h"
#include "Flow.h"
#include "Flows.h"
#include "Interrupts.h"
#include "ToolOptions.h"

namespace qvsignelf {
namespace {

constexpr int kSuccess = 0;

int missingArgument(const char* message, const std::string& programName) {
    writeErrIfPossible(std::string(message) + '\n');
    printUsage(programName);
    return kFailureStatus;
}

// Runs the chosen flows in their fixed order; the first failure ends the run.
// A signal that arrived during a flow that still succeeded (in its clean-up)
// ends the run before the next flow starts.
int dispatch(ToolOptions options, const std::string& programName) {
    if (options.inputPath.empty()) {
        return missingArgument("Missing argument: Path to ELF file missing", programName);
    }
    if (options.tempDir.empty()) options.tempDir = "/tmp";
    if (!options.sign && !options.verify && !options.printCerts) {
        return missingArgument("Missing arguments: must sign or verify or print certs",
                               programName);
    }
    if (options.printCerts &&
        !printCertificates(options.inputPath, options.tempDir, options.verbose)) {
        return kFailureStatus;
    }
    if (options.sign) {
        throwIfEverInterrupted();
        if (!signElf(options.inputPath, options.tempDir, options.certificatePath,
                     options.passPhrase, options.tsaServer, options.verbose)) {
            return kFailureStatus;
        }
    }
    if (options.verify) {
        throwIfEverInterrupted();
        if (!verifyElf(options.inputPath, options.tempDir, options.verbose)) return kFailureStatus;
    }
    return kSuccess;
}

}  // namespace

int runTool(int argc, char** argv) {
    // The pass phrase and the private key pass through this memory: as with
    // agents that hold keys, no core file is written and no other process of
    // the user may read it.
    prctl(PR_SET_DUMPABLE, 0);
    holdClosedStandardStreams();
    // Taken before the options are read, which rewrite the argument list.
    const std::string programName = argv[0];
    try {
        // One signal policy for the whole run, so that a signal between two
        // flows still ends the run; the outcome of a finished flow stands.
        const InterruptGuard interruptGuard;
        return dispatch(parseCommandLine(argc, argv), programName);
    } catch (const EarlyExit& exit) {
        return exit.status;
    } catch (const std::exception& error) {
        reportError(error.what());
        return kFailureStatus;
    }
}

}  // namespace qvsignelf
