#include "Driver.h"

#include <iostream>
#include <stdexcept>

#include "EarlyExit.h"
#include "Flow.h"
#include "Flows.h"
#include "ToolOptions.h"

namespace qvsignelf {
namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 255;

int missingArgument(const char* message, const char* programName) {
    std::cerr << message << '\n' << std::flush;
    printUsage(programName);
    return kFailure;
}

// Runs the chosen flows in their fixed order; the first failure ends the run.
int dispatch(ToolOptions options, const char* programName) {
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
        return kFailure;
    }
    if (options.sign && !signElf(options.inputPath, options.tempDir, options.certificatePath,
                                 options.passPhrase, options.tsaServer, options.verbose)) {
        return kFailure;
    }
    if (options.verify && !verifyElf(options.inputPath, options.tempDir, options.verbose)) {
        return kFailure;
    }
    return kSuccess;
}

}  // namespace

int runTool(int argc, char** argv) {
    try {
        return dispatch(parseCommandLine(argc, argv), argv[0]);
    } catch (const EarlyExit& exit) {
        return exit.status;
    } catch (const std::exception& error) {
        reportError(error.what());
        return kFailure;
    }
}

}  // namespace qvsignelf
