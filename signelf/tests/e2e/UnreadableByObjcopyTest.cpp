// An objcopy that cannot read the file's architecture: signing, verification
// and listing report objcopy's own reason, and the objcopy of every
// architecture signs the file.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Elf.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An objcopy built for one architecture cannot read another's files: the
// tool says so in objcopy's words, whatever it was asked to do.
class UnreadableByObjcopy : public SignElfTest {
  protected:
    // The hello program as an aarch64 file, as far as objcopy can tell.
    std::string foreignProgram() const {
        const std::string elf = copyOf(Fixtures::get().hello);
        removeSection(elf, ".note.gnu.property");
        std::string bytes = readFile(elf);
        const std::uint16_t machine = EM_AARCH64;
        bytes.replace(offsetof(Elf64_Ehdr, e_machine), sizeof machine,
                      reinterpret_cast<const char*>(&machine), sizeof machine);
        writeFile(elf, bytes);
        return elf;
    }

    // A folder whose objcopy is the single-architecture one, when it cannot
    // read the file.
    std::string singleArchitectureObjcopy(const std::string& elf) {
        for (const char* candidate :
             {"/usr/bin/x86_64-linux-gnu-objcopy.single", "/usr/bin/x86_64-linux-gnu-objcopy"}) {
            if (access(candidate, X_OK) != 0) continue;
            const RunResult reading =
                run({candidate, {"--dump-section", ".text=/dev/null", elf, "/dev/null"}, {}, {}});
            if (reading.err.find("Unable to recognise the format") == std::string::npos) continue;
            const std::string folder = dir_.makeDir("single");
            runOrThrow({"/bin/ln", {"-s", candidate, folder + "/objcopy"}, {}, {}});
            return folder;
        }
        return {};
    }

    Environment pathFirst(const std::string& folder) const {
        return {{"PATH", folder + ":" + std::getenv("PATH")}};
    }
};

TEST_F(UnreadableByObjcopy, SigningVerificationAndListingReportObjcopysReason) {
    const std::string elf = foreignProgram();
    const std::string single = singleArchitectureObjcopy(elf);
    if (single.empty()) {
        GTEST_SKIP() << "SKIPPED LOUDLY: no single-architecture x86_64-linux-gnu-objcopy that "
                        "refuses an aarch64 file";
    }
    const std::string before = readFile(elf);
    const std::string reason = "Unable to recognise the format of the input file";

    const RunResult refused = qvsignelf(signingArgs(elf, pfx("leaf-rsa2048")), pathFirst(single));
    EXPECT_THAT(refused.err,
                StartsWith("qvsignelf error: error executing objcopy --remove-section="));
    EXPECT_THAT(refused.err, HasSubstr(reason));
    EXPECT_EQ(refused.exitCode, 255);
    EXPECT_EQ(readFile(elf), before);

    // The objcopy of every architecture signs it.
    const RunResult signing = sign(elf, pfx("leaf-rsa2048"));
    ASSERT_EQ(signing.out, "Signing complete.\n") << signing.err;
    EXPECT_EQ(verify(elf).out, "Verified OK\n");

    // Verification names the failed command; the listing has its own words.
    const std::pair<std::vector<std::string>, const char*> operations[] = {
        {{"--verify", "-i", elf}, "qvsignelf error: error executing objcopy --dump-section "},
        {{"--print-certs", "-i", elf}, "Unable to get certificates.\nobjcopy: "}};
    for (const auto& [operation, start] : operations) {
        const RunResult result = qvsignelf(operation, pathFirst(single));
        EXPECT_THAT(result.err, StartsWith(start)) << operation.front();
        EXPECT_THAT(result.err, HasSubstr(reason)) << operation.front();
        EXPECT_THAT(result.err, Not(HasSubstr("openssl"))) << operation.front();
        EXPECT_EQ(result.exitCode, 255);
    }
}

}  // namespace
}  // namespace qvtest
