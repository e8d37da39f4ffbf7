// The command line of qvsignelf: options, early exits, usage text, messages and
// exit statuses, and how the pass phrase is given (what keeps it secret is in
// SecretsTest.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Runs the tool and compares its standard output, standard error and exit status, mostly word for
// word. Cases that differ only in their words sit in one table: a single parameterized test fills
// in the placeholders, runs the tool once per case and checks that the input file is unchanged.
// The tests after the table cover what it cannot express, such as another argv[0], a changed
// environment or several runs on one file. The expected usage and hint texts are built here from
// argv[0], so a change of wording in the tool needs the same change here.
std::string usage(const std::string& argv0) {
    return "Usage: " + argv0 +
           " v2.0.1[OPTIONS]\n"
           "  -i,--inputPath <path to elf-file>         elf file to be signed.\n"
           "  -f,--certificate <path to .pfx file>      signing key and certificates in pfx "
           "format.\n"
           "  -p,--passphrase  <pfx pass phrase>        pass phrase for pfx file.\n"
           "  --key <PKCS#11 URI>                       signing key on a token or HSM, by its "
           "URI.\n"
           "  -s,--sign                                 sign an elf file.\n"
           "  -v,--verify                               verify a signed elf.\n"
           "  -t,--timestamp <tsa server>               timestamp the signature.\n"
           "  -d,--tempdir <path to a temp directory>   directory to write temp files to "
           "(optional). Default: \\tmp\n"
           "  --print-certs                             print certificates in the signed elf "
           "file.\n"
           "  --print-buildinfo                         print build information about the "
           "tool (build date time etc.)\n"
           "  -h,--help                                 prints this help and exits.\n"
           "  -b,--verbose                              prints commands executed.\n"
           "  -r,--version                              prints tool version.\n"
           "\n"
           "This utility exits with a return code of 0 on success, and 255 on failure.\n"
           "\n";
}

// Ends the messages about malformed options. Errors about an option's value, such as an invalid
// path or an empty URI, are expected without it.
std::string tryHelp(const std::string& argv0) {
    return "Try '" + argv0 + " --help' for more information.\n";
}

// One command line, run with argv[0] "qvsignelf". In args and the expected texts,
// {elf} stands for an unsigned ELF file, {tmp} for the test's temporary directory
// and {usage} for the usage text.
struct CommandLineCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    // The words after argv[0], which the test passes separately.
    std::vector<std::string> args;
    int exitCode;
    std::string out;
    std::string err;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CommandLineCase; without it a failure would dump the parameter's raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }

// Must not exist on the test machine. This constant and kTry are defined before kCases because
// namespace-scope objects are initialized in order of definition, and the table is built from
// both.
const std::string kMissing = "/nonexistent/qvsignelf-e2e";
const std::string kTry = tryHelp("qvsignelf");

// Several pairs pin down that options act from left to right: "-h -i <missing>" prints the usage
// and exits with 0, while "-i <missing> -h" stops at the path and exits with 255. Long options may
// be shortened while the prefix is unique: "--inp" is accepted, but "--ver" fits three options.
// Cases that end in "not signed" show that the words were accepted, since the run got as far as
// examining the unsigned file.
const CommandLineCase kCases[] = {
    {"NoArguments", {}, 255, "{usage}", "Missing argument: Path to ELF file missing\n"},
    {"NoMode",
     {"-i", "{elf}"},
     255,
     "{usage}",
     "Missing arguments: must sign or verify or print certs\n"},
    {"ShortHelp", {"-h"}, 0, "{usage}", ""},
    {"LongHelp", {"--help"}, 0, "{usage}", ""},
    {"Version", {"--version"}, 0, "v2.0.1\n", ""},
    {"ShortVersionIsRejected", {"-r"}, 255, "", "qvsignelf: invalid option -- 'r'\n" + kTry},
    {"AmbiguousPrefix",
     {"--ver"},
     255,
     "",
     "qvsignelf: option '--ver' is ambiguous; possibilities: '--verify' '--verbose' "
     "'--version'\n" +
         kTry},
    {"UnknownLongOption", {"--sing"}, 255, "", "qvsignelf: unrecognized option '--sing'\n" + kTry},
    {"ShortOptionWithoutArgument",
     {"-i"},
     255,
     "",
     "qvsignelf: option requires an argument -- 'i'\n" + kTry},
    {"KeyWithoutArgument",
     {"-i", "{elf}", "--key"},
     255,
     "",
     "qvsignelf: option '--key' requires an argument\n" + kTry},
    {"KeyWithAnEmptyUri",
     {"-i", "{elf}", "-s", "--key", ""},
     255,
     "",
     "qvsignelf: option '--key' requires a PKCS#11 URI, not an empty word\n"},
    {"LongOptionWithoutArgument",
     {"-i", "{elf}", "--timestamp"},
     255,
     "",
     "qvsignelf: option '--timestamp' requires an argument\n" + kTry},
    {"HelpBeforeInvalidPath", {"-h", "-i", kMissing}, 0, "{usage}", ""},
    {"InvalidPathBeforeHelp", {"-i", kMissing, "-h"}, 255, "", "Invalid path: " + kMissing + "\n"},
    {"VersionBeforeInvalidPath", {"--version", "-i", kMissing}, 0, "v2.0.1\n", ""},
    {"InvalidFirstOfTwoInputPaths",
     {"-i", kMissing, "-i", "{elf}", "-v"},
     255,
     "",
     "Invalid path: " + kMissing + "\n"},
    {"InvalidCertificatePath",
     {"-i", "{elf}", "-f", kMissing, "-s"},
     255,
     "",
     "Invalid path: " + kMissing + "\n"},
    {"InvalidTempDir",
     {"-d", kMissing, "-i", "{elf}", "-v"},
     255,
     "",
     "Invalid path: " + kMissing + "\n"},
    {"InvalidPathGluedToShortOption",
     {"-i" + kMissing},
     255,
     "",
     "Invalid path: " + kMissing + "\n"},
    {"InvalidPathAfterEqualsSign",
     {"--inputPath=" + kMissing},
     255,
     "",
     "Invalid path: " + kMissing + "\n"},
    {"AbbreviatedOptions",
     {"--inp", "{elf}", "--print-c", "--temp", "{tmp}"},
     255,
     "",
     "No certificates found. Bundle not signed.\n"},
    {"WordsAfterDoubleDashAreNotOptions",
     {"-i", "{elf}", "--", "-v", "--version"},
     255,
     "{usage}",
     "Missing arguments: must sign or verify or print certs\n"},
    {"StrayWordsAreIgnored",
     {"stray", "-i", "{elf}", "word", "-d", "{tmp}", "-v"},
     255,
     "",
     "Verification failure, Bundle not signed.\n"},
};

// Uses WithParamInterface rather than TestWithParam because SignElfTest already brings in the
// GoogleTest base class, which must not be inherited twice.
class CommandLineTable : public SignElfTest, public ::testing::WithParamInterface<CommandLineCase> {
  protected:
    std::string expand(std::string text, const std::string& elf) const {
        // The keys are replaced in this order, so a value put in for an earlier key is itself
        // searched for the later ones.
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"{elf}", elf},
                                         {"{tmp}", tempDir_},
                                         {"{usage}", usage("qvsignelf")}}) {
            // The search restarts at the beginning after each replacement, so a value must not
            // contain its own key, or the loop would not end. Text without the key passes through
            // unchanged.
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
                text.replace(at, key.size(), value);
            }
        }
        return text;
    }
};

TEST_P(CommandLineTable, GivesExpectedOutputAndStatus) {
    const CommandLineCase& c = GetParam();
    const std::string elf = copyOf(Fixtures::get().hello);
    std::vector<std::string> args;
    for (const auto& arg : c.args) args.push_back(expand(arg, elf));

    // The bare name is given as argv[0] because the tool repeats it in its messages; the expected
    // texts are built with the same name.
    const RunResult result = run({kSignElf, args, "qvsignelf", withShell()});

    EXPECT_EQ(result.out, expand(c.out, elf));
    EXPECT_EQ(result.err, expand(c.err, elf));
    EXPECT_EQ(result.exitCode, c.exitCode);
    // No case in the table completes a signing, so the copy must still equal the fixture byte for
    // byte.
    EXPECT_EQ(readFile(elf), readFile(Fixtures::get().hello)) << "the input must not change";
    expectTempDirClean();
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLineTable, ::testing::ValuesIn(kCases),
                         [](const auto& instance) { return std::string(instance.param.name); });

class CommandLine : public SignElfTest {};

TEST_F(CommandLine, UsageAndHintNameTheProgramAsInvoked) {
    // No argv[0] is given here, and the usage is then expected to name the path that was run.
    const RunResult help = run({kSignElf, {"-h"}, {}, {}});
    EXPECT_EQ(help.out, usage(kSignElf));

    // The slash and the space show that the name is repeated as given, neither cut to its last
    // part nor quoted.
    const RunResult rejected = run({kSignElf, {"-r"}, "./odd name", {}});
    EXPECT_EQ(rejected.err, "./odd name: invalid option -- 'r'\n" + tryHelp("./odd name"));
    EXPECT_EQ(rejected.exitCode, 255);
}

TEST_F(CommandLine, PrintsBuildInformation) {
    // The second spelling is an abbreviation. The missing path after the option shows that the
    // tool prints and exits before it reaches that word.
    for (const char* option : {"--print-buildinfo", "--print-b"}) {
        const RunResult result = run({kSignElf, {option, "-i", kMissing}, {}, {}});
        // The whole output must match. A day below ten is padded with a space, as in "Jan  5",
        // hence the space in the day's first set.
        EXPECT_THAT(result.out,
                    MatchesRegex("BT1907ak:(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                 "[ 123][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n"))
            << option;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);
    }
}

TEST_F(CommandLine, TempDirNamingARegularFilePassesThePathTestThenFails) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string notADirectory = dir_.path("file");
    writeFile(notADirectory, "x");

    const RunResult result =
        run({kSignElf, {"-i", elf, "-d", notADirectory, "-v"}, {}, withShell()});

    // Only the start and the cause are fixed; the words between them may vary.
    EXPECT_THAT(result.err, MatchesRegex("qvsignelf error: .*Not a directory\n"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(readFile(notADirectory), "x");
}

TEST_F(CommandLine, UnsetShellIsReportedBeforeAnythingIsCreated) {
    const std::string elf = copyOf(Fixtures::get().hello);
    for (const auto& mode : {"-v", "-s", "--print-certs"}) {
        // std::nullopt removes the variable from the environment. The certificate and pass phrase
        // are given in all three modes, so that signing lacks nothing but the shell.
        const RunResult result =
            qvsignelf({mode, "-i", elf, "-f", pfx("leaf-rsa2048"), "-p", pki().passPhrase()},
                      {{"SHELL", std::nullopt}});
        EXPECT_EQ(result.err, "qvsignelf error: Unable to detect default shell.\n") << mode;
        EXPECT_EQ(result.out, "") << mode;
        EXPECT_EQ(result.exitCode, 255) << mode;
    }
    // One check after the loop is enough, as a change made in any mode would still show.
    EXPECT_EQ(readFile(elf), readFile(Fixtures::get().hello));
}

TEST_F(CommandLine, OnlyTheLastInputPathIsUsed) {
    const std::string first = copyOf(Fixtures::get().hello, "first");
    const std::string second = copyOf(Fixtures::get().hello, "second");

    // The second -i follows the one that sign() gives for the first file. The table's
    // InvalidFirstOfTwoInputPaths shows that an earlier path is still checked although a later one
    // replaces it.
    const RunResult result = sign(first, pfx("leaf-rsa2048"), {"-i", second});

    EXPECT_EQ(result.out, "Signing complete.\n");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(first), readFile(Fixtures::get().hello));
    EXPECT_EQ(verify(second).out, "Verified OK\n");
}

// The pass phrase may come from PFX_PASSPHRASE; an explicit -p takes precedence.
TEST_F(CommandLine, PassPhraseFromTheEnvironment) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::vector<std::string> noPassPhrase{"-s", "-i", elf, "-f", pfx("leaf-rsa2048")};

    const RunResult fromEnvironment =
        qvsignelf(noPassPhrase, {{"PFX_PASSPHRASE", pki().passPhrase()}});
    EXPECT_EQ(fromEnvironment.out, "Signing complete.\n");
    EXPECT_EQ(fromEnvironment.exitCode, 0);

    std::vector<std::string> withOption = noPassPhrase;
    withOption.insert(withOption.end(), {"--passphrase", pki().passPhrase()});
    // The variable holds a wrong phrase, so the signing can succeed only if the option wins. The
    // file already carries the first run's signature, so this also signs a signed file again.
    const RunResult optionWins = qvsignelf(withOption, {{"PFX_PASSPHRASE", "wrong"}});
    EXPECT_EQ(optionWins.out, "Signing complete.\n");
    EXPECT_EQ(optionWins.exitCode, 0);

    const RunResult neither = qvsignelf(noPassPhrase);
    EXPECT_THAT(neither.err, HasSubstr("error executing openssl pkcs12"));
    EXPECT_EQ(neither.exitCode, 255);
    // The failed run must leave the signature of the run before it intact.
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
}

TEST_F(CommandLine, EmptyPassPhrase) {
    const std::string elf = copyOf(Fixtures::get().hello);
    // With -s and -v together the tool signs first and then verifies the result, so the two
    // messages come in that order.
    const RunResult result =
        qvsignelf({"-s", "-v", "-i", elf, "-f", pfx("leaf-emptypass"), "-p", ""});
    EXPECT_EQ(result.out, "Signing complete.\nVerified OK\n");
    EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
}  // namespace qvtest
