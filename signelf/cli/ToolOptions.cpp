#include "ToolOptions.h"

#include <getopt.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "BuildInfo.h"
#include "Console.h"
#include "EarlyExit.h"
#include "SignerCommands.h"
#include "Timestamp.h"

namespace qvsignelf {
namespace {

// Long-only options.
constexpr int kPrintCerts = 1000;
constexpr int kPrintBuildInfo = 1001;
constexpr int kKey = 1002;

const char* const kShortOptions = "hbsvt:i:f:p:d:";

const option kLongOptions[] = {
    {"inputPath", required_argument, nullptr, 'i'},
    {"certificate", required_argument, nullptr, 'f'},
    {"passphrase", required_argument, nullptr, 'p'},
    {"timestamp", required_argument, nullptr, 't'},
    {"tempdir", required_argument, nullptr, 'd'},
    {"sign", no_argument, nullptr, 's'},
    {"verify", no_argument, nullptr, 'v'},
    {"print-certs", no_argument, nullptr, kPrintCerts},
    {"print-buildinfo", no_argument, nullptr, kPrintBuildInfo},
    {"verbose", no_argument, nullptr, 'b'},
    {"version", no_argument, nullptr, 'r'},
    {"help", no_argument, nullptr, 'h'},
    {"key", required_argument, nullptr, kKey},
    {nullptr, 0, nullptr, 0},
};

const char* const kOptionLines =
    "  -i,--inputPath <path to elf-file>         elf file to be signed.\n"
    "  -f,--certificate <path to .pfx file>      signing key and certificates in pfx format.\n"
    "  -p,--passphrase  <pfx pass phrase>        pass phrase for pfx file.\n"
    "  --key <PKCS#11 URI>                       signing key on a token or HSM, by its URI.\n"
    "  -s,--sign                                 sign an elf file.\n"
    "  -v,--verify                               verify a signed elf.\n"
    "  -t,--timestamp <tsa server>               timestamp the signature.\n"
    "  -d,--tempdir <path to a temp directory>   directory to write temp files to (optional). "
    "Default: \\tmp\n"
    "  --print-certs                             print certificates in the signed elf file.\n"
    "  --print-buildinfo                         print build information about the tool (build "
    "date time etc.)\n"
    "  -h,--help                                 prints this help and exits.\n"
    "  -b,--verbose                              prints commands executed.\n"
    "  -r,--version                              prints tool version.\n";

[[noreturn]] void exitWith(int status) { throw EarlyExit{status}; }

// A relative path that begins with "-" would reach the tools as an option,
// and one that begins with "@" as objcopy's file of options; "./" in front
// keeps it a path to the same file.
std::string asPathArgument(const char* path) {
    return path[0] == '-' || path[0] == '@' ? std::string("./") + path : std::string(path);
}

// A path option must name something that exists; its type is not examined.
std::string existingPath(const char* path) {
    struct stat status {};
    if (stat(path, &status) != 0) {
        writeErrIfPossible(std::string("Invalid path: ") + path + '\n');
        exitWith(kFailureStatus);
    }
    return asPathArgument(path);
}

// Takes the pass phrase and blanks it in argv at once.
std::string takeSecret(char* argument) {
    std::string secret = argument;
    std::memset(argument, 0, secret.size());
    return secret;
}

// Takes the time-stamp server's address; a user and password in it are
// blanked in argv at once, which keeps the address without them.
std::string takeServerAddress(char* argument, bool& blanked) {
    std::string address = argument;
    const ServerAddress read = readServerAddress(address);
    if (read.credentials) {
        std::memset(argument, 0, address.size());
        std::memcpy(argument, read.forCurl.data(), read.forCurl.size());
        blanked = true;
    }
    return address;
}

// The argument strings as the system laid them out, each followed by its NUL:
// the block that the process list shows. Empty when they are not one block.
struct ArgumentBlock {
    char* begin = nullptr;
    char* end = nullptr;
};

ArgumentBlock argumentBlock(int argc, char** argv) {
    char* end = argv[0];
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != end) return {};
        end += std::strlen(argv[i]) + 1;
    }
    return {argv[0], end};
}

// Blanked bytes would still show a secret's length. The block is rewritten
// as the remaining words joined by blanks, with a NUL after them and blanks up
// to its end; a last byte that is not NUL makes the system show the block
// only up to its first NUL (as for setproctitle), so nothing of the secret is
// left in the process list.
void hideBlankedBytes(const ArgumentBlock& block) {
    std::string shown;
    for (char* word = block.begin; word < block.end; word += std::strlen(word) + 1) {
        if (*word == '\0') continue;
        if (!shown.empty()) shown += ' ';
        shown += word;
    }
    const auto size = static_cast<size_t>(block.end - block.begin);
    if (shown.size() + 2 > size) return;  // nothing was blanked
    std::memset(block.begin, ' ', size);
    std::memcpy(block.begin, shown.data(), shown.size());
    block.begin[shown.size()] = '\0';
}

void printLine(const std::string& text) { writeOut(text + '\n'); }

}  // namespace

void printUsage(const std::string& programName) {
    writeOut("Usage: " + programName + " " + kVersion + "[OPTIONS]\n" + kOptionLines + "\n" +
             "This utility exits with a return code of 0 on success, and 255 on failure.\n\n");
}

ToolOptions parseCommandLine(int argc, char** argv) {
    ToolOptions options;
    const ArgumentBlock arguments = argumentBlock(argc, argv);
    bool passPhraseGiven = false;
    bool blanked = false;
    optind = 0;  // start afresh, from the first argument
    int code;
    while ((code = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        switch (code) {
            case 'i':
                options.inputPath = existingPath(optarg);
                break;
            case 'f':
                options.certificatePath = existingPath(optarg);
                break;
            case 'd':
                options.tempDir = existingPath(optarg);
                break;
            case 'p':
                options.passPhrase = takeSecret(optarg);
                passPhraseGiven = true;
                blanked = true;
                break;
            case 't':
                options.tsaServer = takeServerAddress(optarg, blanked);
                break;
            case kKey:
                // An unset variable in a script would otherwise sign with -f's .pfx file.
                if (*optarg == '\0') {
                    writeErrIfPossible(
                        "qvsignelf: option '--key' requires a PKCS#11 URI, not an "
                        "empty word\n");
                    exitWith(kFailureStatus);
                }
                options.keyUri = optarg;
                break;
            case 's':
                options.sign = true;
                break;
            case 'v':
                options.verify = true;
                break;
            case kPrintCerts:
                options.printCerts = true;
                break;
            case 'b':
                options.verbose = true;
                break;
            case 'h':
                printUsage(argv[0]);
                exitWith(0);
            case 'r':
                printLine(kVersion);
                exitWith(0);
            case kPrintBuildInfo:
                printLine(buildInformation());
                exitWith(0);
            default:
                writeErrIfPossible(std::string("Try '") + argv[0] +
                                   " --help' for more information.\n");
                exitWith(kFailureStatus);
        }
    }
    if (blanked && arguments.begin != nullptr) hideBlankedBytes(arguments);
    const char* fromEnvironment = std::getenv(kPassPhraseVariable);
    if (!passPhraseGiven && fromEnvironment != nullptr) options.passPhrase = fromEnvironment;
    return options;
}

}  // namespace qvsignelf
