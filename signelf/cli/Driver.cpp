// The rooms of qvsignelf, by layer. Each layer is a folder and a library that
// links only the layers below it, so a room calls only rooms of its own layer
// or a lower one; none calls back up.
//
// cli/
//   Driver            reads the options (ToolOptions) and runs the flows in
//                     their fixed order, under one signal policy; every error
//                     ends here, in its report and the exit status.
//   ToolOptions       the command line read into its record.
//   BuildInfo         the version and the build information.
//
// flows/
//   SignElf, VerifyElf, PrintCertificates
//                     the steps of the three flows, declared in Flows.h with
//                     the records of their options.
//   InputEdit         the edit of the input: the saved original, the private
//                     copy that the tools edit, the same-file check before
//                     every command, the commit through the locked
//                     descriptor, and the restore when it fails.
//   FlowFrame         the frame of every flow: the lock on the input, the
//                     private directory, the work files, the error report
//                     and the clean-up.
//
// signer/
//   SignerCommands    the commands that read signers, keys and chains: the
//                     .pfx exports with their checks, the chain verification,
//                     the .pfx file's signing key.
//   TokenKey          the key on a token: its URI, module, PIN and the
//                     commands that find it, read its certificates and sign.
//   SignatureScheme   the digest, and openssl dgst's sign, verify and
//                     test-signature commands for either kind of key.
//   Placeholders      a key's size in bits and in signature bytes, and the
//                     zero files that keep a signature's or time-stamp's place.
//   Timestamp         the time-stamp exchange and the checks of its replies,
//                     the server's address with its credentials.
//   SignerChain       the signer's path by issuer names through the given CAs
//                     and the trust store: the completed .cachain, the
//                     revocation checks against the store's CRLs.
//   SignerPolicy      which signers, keys and chains make files that verify,
//                     judged on facts alone.
//   SignerFacts       the reading of openssl's printouts of certificates,
//                     chains, CRLs and .pfx files into those facts.
//   TokenFacts        the reading of PKCS#11 URIs and of the PKCS#11 tools'
//                     printouts of tokens and objects.
//   TrustStore        where openssl's default trust store is: its file, its
//                     directories, their hashed certificate and CRL names.
//
// elf/
//   RewriteCheck      what objcopy's rewrite of the input loses: the forecast
//                     before any change, the comparison after the first
//                     rewrite.
//   Sections          objcopy's section operations: add, update, dump and
//                     remove the four sections named in SectionNames.h.
//   ElfReader         the ELF headers of a file's bytes, and the size of a
//                     section.
//   FileBytes         a file's bytes as a check reads them: the tool's own
//                     read-only mapping (MappedFile).
//
// files/
//   InputLock         the lock on the input, held for the whole flow.
//   InputReplacement  the saved original, and the signed file renamed over
//                     the input in one step, with the input's metadata.
//   FileMetadata      a file's mode, owner, group and extended attributes,
//                     carried to a new file; what changed since.
//   FileCopy          the copy of a file's bytes, the claim of room, the
//                     sync of a directory.
//   PrivateDirectory  the run's own directory, its mark while the run lives,
//                     and the removal of killed runs' directories.
//   WorkFiles         the work-file names with their clean-up, the free room
//                     and the sizes of files.
//   CapabilityText    a file capability in words.
//
// commands/
//   CommandRunner     runs one command line, returns its texts and judges how
//                     it ended; shellQuote.
//   ProcessGroup      supervises a running command: reading its texts, its
//                     group, stop detection and escalation, the bound after a
//                     signal, the end of what it left behind (the tool is the
//                     child subreaper), the group's release to the watchdog.
//   ChildProcess      starts each command's shell: the fork/exec window, the
//                     mask, the parent-death signal, telling the watchdog.
//   Watchdog          the process that ends the running command when the tool
//                     dies; its start, which no command runs without.
//   ProcessTable      the one reader of /proc: the processes of the tool's
//                     PID namespace, its children, who maps a file.
//
// base/
//   EarlyExit         an end of the run with its status and last line, past
//                     the flows' error handling.
//   AdvisedError, CommandError
//                     an error with a line that says what to do; an error
//                     with the standard error text of the command behind it.
//   OpenFile          one open descriptor, closed with the object.
//   FileNames, Text   a path's base name; whether two statuses are one file;
//                     startsWith.
//   Console           the standard streams.
//   Interrupts        the signal policy, the one way to ask whether the run
//                     was interrupted, the mask across a child's start, and
//                     the one wait for descriptors or a signal that the
//                     console, the lock and the runner share.

#include "Driver.h"

#include <sys/prctl.h>

#include <stdexcept>

#include "Console.h"
#include "EarlyExit.h"
#include "FlowFrame.h"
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

// Returns the flow's result, which stands once the flow has returned it; but
// throws Interrupted after a success when a signal arrived meanwhile, even in
// its clean-up, so that the run still ends with 255 (the driver reports it)
// and neither a further flow nor a success hides it.
bool resultOrInterrupted(bool flowResult) {
    if (flowResult) throwIfEverInterrupted();
    return flowResult;
}

// Runs the chosen flows in their fixed order; the first failure ends the run.
int dispatch(const ToolOptions& options, const std::string& programName,
             const TimestampLimits& timestampLimits) {
    if (options.inputPath.empty()) {
        return missingArgument("Missing argument: Path to ELF file missing", programName);
    }
    if (!options.sign && !options.verify && !options.printCerts) {
        return missingArgument("Missing arguments: must sign or verify or print certs",
                               programName);
    }
    const FlowOptions flow{options.inputPath, options.tempDir, options.verbose};
    if (options.printCerts && !resultOrInterrupted(printCertificates(flow))) return kFailureStatus;
    if (options.sign && !resultOrInterrupted(signElf(SigningOptions{
                            flow, options.certificatePath, options.keyUri, options.passPhrase,
                            options.tsaServer, timestampLimits}))) {
        return kFailureStatus;
    }
    if (options.verify && !resultOrInterrupted(verifyElf(flow))) return kFailureStatus;
    return kSuccess;
}

}  // namespace

int runTool(int argc, char** argv, const TimestampLimits& timestampLimits) {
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
        return dispatch(parseCommandLine(argc, argv), programName, timestampLimits);
    } catch (const EarlyExit& exit) {
        if (!exit.lastLine.empty()) writeErrIfPossible(exit.lastLine + '\n');
        return exit.status;
    } catch (const std::exception& error) {
        reportError(error.what());
        return kFailureStatus;
    }
}

}  // namespace qvsignelf
