// The commit: the signed file replaces the input in one step, as a new file
// renamed over it. Whatever ends the run, and whenever, the path names the
// original or the whole signed file, each with its mode, owner and
// capability; programs that run or map the original keep their pages; what
// changed under the run, or cannot be replaced, is left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const char* const kStrace = "/usr/bin/strace";
const char* const kSetcap = "/sbin/setcap";

std::string capabilityOf(const std::string& path) {
    const RunResult result = run({"/sbin/getcap", {path}, {}, {}});
    return result.out.empty() ? "" : result.out.substr(result.out.find(' ') + 1);
}

struct stat statusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

// The entries of the directory that signing names as its new files.
std::vector<std::string> newFilesIn(const std::string& directory) {
    std::vector<std::string> found;
    for (const std::string& name : listDirectory(directory)) {
        if (std::regex_match(name, std::regex("\\..+\\.qvsignelf-new-[A-Za-z0-9]{6}"))) {
            found.push_back(name);
        }
    }
    return found;
}

// A program that maps the file for reading only and checks, every 10 ms,
// that its pages keep the bytes they had when it mapped them; it creates
// `ready` once it has mapped the file, and ends once `stop` exists, printing
// "pages unchanged", or at once with "pages changed".
Invocation pageChecker(const std::string& file, const std::string& ready, const std::string& stop) {
    const char* const script =
        "import mmap, os, sys, time\n"
        "f = open(sys.argv[1], 'rb')\n"
        "m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)\n"
        "first = m[:]\n"
        "open(sys.argv[2], 'w').close()\n"
        "while True:\n"
        "    stop = os.path.exists(sys.argv[3])\n"
        "    if m[:] != first:\n"
        "        print('pages changed'); sys.exit(1)\n"
        "    if stop: break\n"
        "    time.sleep(0.01)\n"
        "print('pages unchanged')\n";
    return {kPython, {"-c", script, file, ready, stop}, {}, {}};
}

class Commit : public SignElfTest {
  protected:
    bool isRoot() const { return geteuid() == 0; }

    // The tool under strace with the words given. The sanitizer runtime's
    // leak check cannot run under a tracer: it is left out there.
    Invocation underStrace(const std::vector<std::string>& words, Invocation tool) const {
        if (kSanitized) tool.env.push_back({"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0"});
        return inside(kStrace, words, tool);
    }

    // The signing's commands run through the fault shell, which runs the
    // action right before the last objcopy step: after it only the commit's
    // own checks look at the input.
    Environment beforeTheCommit(const std::string& action, const std::string& elf) const {
        Environment env = fault("^objcopy --update-section \\.signature", action);
        env.push_back({"QV_FAULT_INPUT", elf});
        return env;
    }
};

// A running program and a program that maps a library sign while they run:
// both keep their pages, and what starts afterwards gets the signed files.
TEST_F(Commit, RunningProgramAndMappedLibraryKeepTheirPages) {
    const std::string program = compile(dir_, "pages", {fixtureSource("pages.c")});
    const std::string library =
        compile(dir_, "libgreet.so", {"-shared", "-fPIC", fixtureSource("greet.c")});
    const std::string stop = dir_.path("stop");
    Process running({program, {dir_.path("running"), stop}, {}, {}});
    Process mapping(pageChecker(library, dir_.path("mapped"), stop));
    ASSERT_TRUE(mapperReady(dir_.path("running")) && mapperReady(dir_.path("mapped")));

    const RunResult programSigned = qvsignelf(signingArgs(program, pfx("leaf-rsa2048")));
    const RunResult librarySigned = qvsignelf(signingArgs(library, pfx("leaf-rsa2048")));
    writeFile(stop, "");

    EXPECT_EQ(programSigned.out, "Signing complete.\n") << programSigned.err;
    EXPECT_EQ(librarySigned.out, "Signing complete.\n") << librarySigned.err;
    const RunResult ran = running.wait();
    EXPECT_EQ(ran.out, "pages unchanged\n");
    EXPECT_EQ(ran.exitCode, 0);
    const RunResult mapped = mapping.wait();
    EXPECT_EQ(mapped.out, "pages unchanged\n") << mapped.err;
    EXPECT_EQ(mapped.exitCode, 0);
    EXPECT_EQ(verify(program).out, "Verified OK\n");
    EXPECT_EQ(verify(library).out, "Verified OK\n");
    EXPECT_EQ(run({program, {dir_.path("again"), stop}, {}, {}}).out, "pages unchanged\n");
    EXPECT_EQ(run({Fixtures::get().greeter, {library}, {}, {}}).out, kGreetingLine);
}

// What changed the input after the run locked it (another writer that does
// not take the lock, an administrator's chmod or setcap, a new file renamed
// under the name) fails the run at the commit; the input stays as the other
// left it, and nothing is left beside it.
struct ChangeCase {
    const char* name;
    const char* action;
    std::string message;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedUnderTheRun : public Commit, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangedUnderTheRun, FailsTheCommitAndIsKept) {
    const ChangeCase& c = GetParam();
    if (std::string(c.action).find(kSetcap) != std::string::npos &&
        (!isRoot() || access(kSetcap, X_OK) != 0)) {
        GTEST_SKIP() << "SKIPPED LOUDLY: setting a capability needs root and setcap";
    }
    const std::string elf = copyOf(Fixtures::get().hello, "app");

    const RunResult result =
        qvsignelf(signingArgs(elf, pfx("leaf-rsa2048")), beforeTheCommit(c.action, elf));

    EXPECT_EQ(injectedSteps().size(), 1U);
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.err, "qvsignelf error: '" + elf + "' " + c.message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_NE(verify(elf).out, "Verified OK\n") << "the signed file took the name";
    EXPECT_THAT(newFilesIn(dir_.path()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedUnderTheRun,
    ::testing::Values(
        ChangeCase{"Append", "printf appended >> \"$QV_FAULT_INPUT\"",
                   "changed while it was signed (its size, its contents): it is left as it was"},
        ChangeCase{"Chmod", "chmod 700 \"$QV_FAULT_INPUT\"",
                   "changed while it was signed (its mode): it is left as it was"},
        ChangeCase{"Setcap", "/sbin/setcap cap_net_raw=ep \"$QV_FAULT_INPUT\"",
                   "changed while it was signed (its extended attributes or links): it is left "
                   "as it was"},
        ChangeCase{"NewFileRenamedUnderTheName",
                   "cp \"$QV_FAULT_INPUT\" \"$QV_FAULT_INPUT.new\" && mv "
                   "\"$QV_FAULT_INPUT.new\" \"$QV_FAULT_INPUT\"",
                   "was replaced while it was signed"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A file with other names gets the signed file under the name given, and the
// others keep the unsigned one, which standard error says; a symbolic link
// stays a link to the file it names, now signed.
TEST_F(Commit, HardLinksSplitAndSymbolicLinksStay) {
    const std::string elf = copyOf(Fixtures::get().hello, "app");
    const std::string before = readFile(elf);
    ASSERT_EQ(link(elf.c_str(), dir_.path("app.old").c_str()), 0);
    ASSERT_EQ(link(elf.c_str(), dir_.path("app.older").c_str()), 0);

    const RunResult linked = qvsignelf(signingArgs(elf, pfx("leaf-rsa2048")));

    EXPECT_EQ(linked.exitCode, 0);
    EXPECT_EQ(linked.err,
              "qvsignelf: 2 other names of '" + elf + "' (hard links) keep the unsigned file\n");
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_EQ(readFile(dir_.path("app.old")), before);
    EXPECT_EQ(readFile(dir_.path("app.older")), before);

    const std::string target = copyOf(Fixtures::get().hello, "app-1.0");
    const std::string current = dir_.path("current");
    std::filesystem::create_symlink("app-1.0", current);
    const RunResult symbolic = qvsignelf(signingArgs(current, pfx("leaf-rsa2048")));

    EXPECT_EQ(symbolic.exitCode, 0) << symbolic.err;
    EXPECT_EQ(symbolic.err, "");
    EXPECT_TRUE(std::filesystem::is_symlink(current));
    EXPECT_EQ(std::filesystem::read_symlink(current), "app-1.0");
    EXPECT_EQ(verify(target).out, "Verified OK\n");
    EXPECT_THAT(newFilesIn(dir_.path()), ::testing::IsEmpty());
}

// A verification that waits for a signing of an unsigned file verifies the
// file that the signing made, not the one it locked.
TEST_F(Commit, VerificationThatWaitedVerifiesTheSignedFile) {
    const std::string elf = copyOf(Fixtures::get().hello, "app");
    Process signing(
        invocation(signingArgs(elf, pfx("leaf-rsa2048")), fault("^openssl dgst", "sleep 2")));
    ASSERT_TRUE(waitUntil([&] { return !injectedSteps().empty(); }, std::chrono::seconds(60)));

    const RunResult verification = run(invocation({"-v", "-i", elf}));

    EXPECT_EQ(signing.wait().out, "Signing complete.\n");
    EXPECT_EQ(verification.out, "Verified OK\n") << verification.err;
    EXPECT_EQ(verification.err, "qvsignelf: waiting for another run on '" + elf + "' to finish\n");
    expectTempDirClean();
}

// Inputs that cannot be replaced by a new file, signed as an ordinary user:
// refused before any change, with the cause.
TEST_F(Commit, InputsThatCannotBeReplacedAreRefused) {
    if (!isRoot()) GTEST_SKIP() << "SKIPPED LOUDLY: the cases are made as root for another user";
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        mode_t directoryMode;
        uid_t directoryOwner;
        uid_t fileOwner;
        gid_t fileGroup;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"directory without write permission", 0755, 0, nobody, nobody,
         "cannot create or rename files in the directory '@' (Permission denied): signing "
         "replaces '@/app' with a new file there"},
        {"another user's file in a sticky directory", 01777, 0, 0, nobody,
         "'@/app' belongs to another user in the sticky directory '@': only its owner may "
         "replace it"},
        {"a group of which the user is no member", 0755, nobody, nobody, 0,
         "'@/app' cannot keep its group 0 (Operation not permitted): sign it as a member of the "
         "group"},
    };
    // The other user reaches the test's folders.
    chmod(dir_.path().c_str(), 0755);
    chown(tempDir_.c_str(), nobody, nobody);
    const std::string pfxFile = dir_.path("signer.pfx");
    copyFile(pfx("leaf-rsa2048"), pfxFile);
    chmod(pfxFile.c_str(), 0644);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_.makeDir("case" + std::to_string(index++));
        const std::string elf = folder + "/app";
        copyFile(Fixtures::get().hello, elf);
        ASSERT_EQ(chown(elf.c_str(), c.fileOwner, c.fileGroup), 0);
        chmod(elf.c_str(), 0666);
        ASSERT_EQ(chown(folder.c_str(), c.directoryOwner, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.directoryMode), 0);
        const std::string before = readFile(elf);

        const RunResult result = run(
            inside("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--"},
                   invocation(signingArgs(elf, pfxFile))));

        EXPECT_EQ(result.exitCode, 255);
        EXPECT_EQ(result.err, "qvsignelf error: " +
                                  std::regex_replace(c.message, std::regex("@"), folder) + "\n");
        EXPECT_EQ(readFile(elf), before);
        EXPECT_EQ(listDirectory(folder), std::vector<std::string>{"app"});
        expectTempDirClean();
    }
}

// Through an overlay mount and its upper directory, one file has two device
// numbers: a program that maps it through one keeps its pages when it is
// signed through the other.
TEST_F(Commit, OverlayMountKeepsTheMappersPages) {
    if (!isRoot()) GTEST_SKIP() << "SKIPPED LOUDLY: an overlay mount needs root";
    for (const bool signedThroughTheMount : {true, false}) {
        SCOPED_TRACE(signedThroughTheMount
                         ? "mapped in the upper directory, signed through the mount"
                         : "mapped through the mount, signed in the upper directory");
        const std::string base = dir_.makeDir(signedThroughTheMount ? "a" : "b");
        for (const char* part : {"lower", "upper", "work", "merged"}) {
            std::filesystem::create_directory(base + "/" + part);
        }
        copyFile(Fixtures::get().library, base + "/upper/libgreet.so");
        const std::string options =
            "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work";
        if (mount("overlay", (base + "/merged").c_str(), "overlay", 0, options.c_str()) != 0) {
            GTEST_SKIP() << "SKIPPED LOUDLY: cannot mount an overlay: " << std::strerror(errno);
        }
        const std::string upper = base + "/upper/libgreet.so";
        const std::string merged = base + "/merged/libgreet.so";
        const std::string stop = base + "/stop";
        Process mapping(
            pageChecker(signedThroughTheMount ? upper : merged, base + "/mapped", stop));
        ASSERT_TRUE(mapperReady(base + "/mapped"));

        const std::string signedPath = signedThroughTheMount ? merged : upper;
        const RunResult result = qvsignelf(signingArgs(signedPath, pfx("leaf-rsa2048")));
        writeFile(stop, "");

        EXPECT_EQ(result.out, "Signing complete.\n") << result.err;
        const RunResult mapped = mapping.wait();
        EXPECT_EQ(mapped.out, "pages unchanged\n") << mapped.err;
        EXPECT_EQ(verify(signedPath).out, "Verified OK\n");
        umount2((base + "/merged").c_str(), MNT_DETACH);
    }
}

// Extended attributes that cannot be read would be lost: the run refuses
// before any change.
TEST_F(Commit, AttributesThatCannotBeReadRefuseTheRun) {
    if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "SKIPPED LOUDLY: needs strace";
    for (const char* call : {"flistxattr", "fgetxattr"}) {
        SCOPED_TRACE(call);
        const std::string elf = copyOf(Fixtures::get().hello, "app");
        ASSERT_EQ(setxattr(elf.c_str(), "user.origin", "build 7", 7, 0), 0);
        const std::string before = readFile(elf);

        const RunResult result =
            run(underStrace({"-o", "/dev/null", "-e",
                             std::string("inject=") + call + ":error=EIO:when=1", "--"},
                            invocation(signingArgs(elf, pfx("leaf-rsa2048")))));

        EXPECT_EQ(result.exitCode, 255);
        EXPECT_EQ(result.err, "qvsignelf error: reading the extended attributes of '" + elf +
                                  "': Input/output error\n");
        EXPECT_EQ(readFile(elf), before);
        expectTempDirClean();
    }
}

// The tool's own system calls, as strace records them (one line each, with
// the paths of descriptors), from the first one of the commit on.
struct Trace {
    std::vector<std::string> lines;

    static Trace read(const std::string& path) {
        Trace trace;
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) trace.lines.push_back(line);
        return trace;
    }

    static std::string callOf(const std::string& line) { return line.substr(0, line.find('(')); }

    // The index of the first line that matches.
    std::optional<std::size_t> find(const std::regex& pattern, std::size_t from = 0) const {
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (std::regex_search(lines[i], pattern)) return i;
        }
        return std::nullopt;
    }
};

// The calls whose failure or end the commit must survive.
const char* const kCommitCalls =
    "trace=openat,copy_file_range,pwrite64,write,fsync,fdatasync,fchown,fchmod,fsetxattr,"
    "fremovexattr,flistxattr,fgetxattr,linkat,renameat,renameat2,rename,unlinkat,fallocate,"
    "ftruncate,flock";

struct KillCase {
    const char* name;
    bool large;
    bool timestamped;
    // The input on a file system of its own, so that the signed file is
    // copied beside it rather than renamed from the private directory.
    bool otherFileSystem;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledCommit : public Commit, public ::testing::WithParamInterface<KillCase> {
  protected:
    void SetUp() override {
        Commit::SetUp();
        if (IsSkipped()) return;
        if (!isRoot() || access(kStrace, X_OK) != 0 || access(kSetcap, X_OK) != 0) {
            GTEST_SKIP() << "SKIPPED LOUDLY: needs root, strace and setcap";
        }
        if (GetParam().otherFileSystem) {
            tmpfs_ = std::make_unique<Tmpfs>(inputDir_, "96m");
            if (!tmpfs_->failure().empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << tmpfs_->failure();
        }
    }

    // A fresh input: hello, 16 MB larger for a large case, with a capability,
    // another owner and an unusual mode.
    void makeInput() const {
        copyFile(Fixtures::get().hello, elf_);
        if (GetParam().large) {
            writeFile(dir_.path("payload"), std::string(16 << 20, 'p'));
            runOrThrow({"/usr/bin/objcopy",
                        {"--add-section", ".payload=" + dir_.path("payload"), elf_},
                        {},
                        {}});
        }
        // A change of owner drops a capability.
        ASSERT_EQ(chown(elf_.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(elf_.c_str(), 0750), 0);
        runOrThrow({kSetcap, {"cap_net_raw=ep", elf_}, {}, {}});
    }

    std::vector<std::string> signing() const {
        std::vector<std::string> extra;
        if (GetParam().timestamped) extra = {"-t", tsa_->url()};
        return signingArgs(elf_, pfx("leaf-ec256"), extra);
    }

    // The signing under strace, with the extra strace words.
    RunResult traced(const std::vector<std::string>& words) const {
        std::vector<std::string> all = {"-o", trace_, "-y", "-e", kCommitCalls};
        all.insert(all.end(), words.begin(), words.end());
        all.push_back("--");
        return run(underStrace(all, invocation(signing())));
    }

    // The input is the original or a whole signed file, each with the
    // input's capability, owner and mode, and at most one new file lies
    // beside it.
    void expectOneWholeFile(const std::string& original) const {
        const bool isOriginal = readFile(elf_) == original;
        if (!isOriginal) {
            EXPECT_EQ(verify(elf_).out, "Verified OK\n") << "neither file";
        }
        EXPECT_EQ(capabilityOf(elf_), "cap_net_raw=ep\n");
        const struct stat status = statusOf(elf_);
        EXPECT_EQ(status.st_uid, 65534U);
        EXPECT_EQ(status.st_mode & 07777, 0750U);
        EXPECT_LE(newFilesIn(inputDir_).size(), 1U);
    }

    std::string inputDir_ = dir_.makeDir("input");
    std::unique_ptr<Tmpfs> tmpfs_;
    std::string elf_ = inputDir_ + "/app";
    std::string trace_ = dir_.path("trace");
    std::unique_ptr<TsaServer> tsa_ = std::make_unique<TsaServer>();
};

// The commit's calls, each with its number among the calls of its kind:
// from the opening of the signed copy to "Signing complete.". Of a run of
// calls of one kind (the writes of a copy through a buffer), the first and
// the last stand for the others.
std::vector<std::pair<std::string, int>> commitCalls(const Trace& trace) {
    const std::optional<std::size_t> first =
        trace.find(std::regex("^openat\\(.*input\\.signed\", O_RDWR"));
    const std::optional<std::size_t> last = trace.find(std::regex("Signing complete"));
    std::map<std::string, int> seen;
    std::vector<std::pair<std::string, int>> calls;
    for (std::size_t i = 0; i < trace.lines.size(); ++i) {
        const std::string call = Trace::callOf(trace.lines[i]);
        if (call.empty() || call[0] == '-' || call[0] == '+') continue;
        const int number = ++seen[call];
        if (!first || !last || i < *first || i >= *last) continue;
        const bool continuesRun = calls.size() >= 2 && calls.back().first == call &&
                                  calls[calls.size() - 2].first == call;
        if (continuesRun) calls.pop_back();
        calls.emplace_back(call, number);
    }
    return calls;
}

// SIGKILL at each call of the commit: the path names the original or the
// whole signed file, with the input's capability, owner and mode; the next
// signing removes what the killed one left, and signs.
TEST_P(KilledCommit, EveryCallLeavesOneWholeFile) {
    makeInput();
    const std::string original = readFile(elf_);
    ASSERT_EQ(traced({}).exitCode, 0);
    const std::vector<std::pair<std::string, int>> calls = commitCalls(Trace::read(trace_));
    ASSERT_GE(calls.size(), 5U) << "the commit was not found in the trace";

    bool leftOver = false;
    for (const auto& [call, number] : calls) {
        SCOPED_TRACE(call + " #" + std::to_string(number));
        makeInput();
        const RunResult killed =
            traced({"-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(number)});
        EXPECT_EQ(killed.exitCode, 128 + SIGKILL) << "the kill missed the call";
        expectOneWholeFile(original);
        leftOver = leftOver || !newFilesIn(inputDir_).empty();
        if (!newFilesIn(inputDir_).empty() || !listDirectory(tempDir_).empty()) {
            EXPECT_EQ(sign(elf_, pfx("leaf-ec256")).out, "Signing complete.\n");
            EXPECT_THAT(newFilesIn(inputDir_), ::testing::IsEmpty());
            expectTempDirClean();
        }
    }
    EXPECT_EQ(leftOver, GetParam().otherFileSystem)
        << "a kill between the naming of the new file and its rename leaves it";
}

// The new file is synced before it is renamed over the input, and the
// directory after it, both before "Signing complete.".
TEST_P(KilledCommit, SyncsComeBeforeTheRenameAndTheResult) {
    makeInput();
    ASSERT_EQ(traced({}).exitCode, 0);
    const Trace trace = Trace::read(trace_);
    const std::string directory = escapeRegex(inputDir_);

    const std::optional<std::size_t> rename =
        trace.find(std::regex("^rename.*<" + directory + ">, \"app\"\\)\\s+= 0"));
    ASSERT_TRUE(rename) << "no rename over the input";
    const std::optional<std::size_t> start =
        trace.find(std::regex("^openat\\(.*input\\.signed\", O_RDWR"));
    ASSERT_TRUE(start) << "the commit was not found in the trace";
    const std::optional<std::size_t> fileSync =
        trace.find(std::regex("^f(data)?sync\\([0-9]+</(?!" + directory + ">)"), *start);
    const std::optional<std::size_t> directorySync =
        trace.find(std::regex("^fsync\\([0-9]+<" + directory + ">\\)\\s+= 0"), *rename);
    const std::optional<std::size_t> result = trace.find(std::regex("Signing complete"));
    ASSERT_TRUE(fileSync) << "the new file is never synced";
    ASSERT_TRUE(directorySync) << "the directory is not synced after the rename";
    ASSERT_TRUE(result);
    EXPECT_LT(*fileSync, *rename);
    EXPECT_LT(*directorySync, *result);
}

INSTANTIATE_TEST_SUITE_P(Inputs, KilledCommit,
                         ::testing::Values(KillCase{"SmallTimestamped", false, true, false},
                                           KillCase{"SmallOnAnotherFileSystem", false, false, true},
                                           KillCase{"Large", true, false, false},
                                           KillCase{"LargeTimestampedOnAnotherFileSystem", true,
                                                    true, true}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace qvtest
