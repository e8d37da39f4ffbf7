/*
 * Edits a small ELF file through the section functions and checks the result from outside, with
 * readelf or by reading the dumped bytes. The fixture compiles the executable anew for each test.
 * The steps of the first test depend on their order, as each works on the section the earlier ones
 * left. The last test feeds in a text file and compares the exact command in the error.
 */
#include "Sections.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "CommandRunner.h"
#include "ScopedEnv.h"
#include "TempDir.h"

using namespace qvsignelf;

namespace {

class SectionsTest : public testing::Test {
  protected:
    void SetUp() override {
        runner_.runOrThrow("printf 'int main(void){return 0;}' | cc -x c - -o " + shellQuote(elf_));
    }

    // Section name -> size, as readelf lists them.
    std::string sectionSize(const char* name) {
        // sed skips type, address and offset and prints the next column, the size in hexadecimal.
        // A missing section matches nothing and gives an empty string.
        return runner_
            .run("readelf -S -W " + shellQuote(elf_) + " | sed -n 's/.*] " + name +
                 " *[A-Z]* *[0-9a-f]* [0-9a-f]* \\([0-9a-f]*\\).*/\\1/p'")
            .output;
    }

    // Members are built in this order: SHELL is set before the runner exists, and dir_ must
    // precede elf_, which takes its path from it. The space in that path makes unquoted commands
    // fail.
    unit::ScopedEnv shell_{"SHELL", "/bin/sh"};
    qvtest::TempDir dir_;
    std::string elf_ = dir_.path("my elf");
    CommandRunner runner_{false};
};

TEST_F(SectionsTest, AddUpdateDumpAndRemove) {
    qvtest::writeFile(dir_.path("content"), "first");
    qvtest::writeFile(dir_.path("longer"), "second, longer");
    addSection(runner_, elf_, section::kCertificate, dir_.path("content"));
    EXPECT_EQ(sectionSize(".certificate"), "000005\n");

    updateSection(runner_, elf_, section::kCertificate, dir_.path("longer"));
    EXPECT_TRUE(dumpSection(runner_, elf_, section::kCertificate, dir_.path("dumped"), "/dev/null")
                    .has_value());
    EXPECT_EQ(qvtest::readFile(dir_.path("dumped")), "second, longer");

    // The new bytes land in the copy alone: it yields "first", while elf_ keeps its 14 bytes,
    // 0x0e.
    updateSectionIntoCopy(runner_, elf_, section::kCertificate, dir_.path("content"),
                          dir_.path("copy"));
    EXPECT_TRUE(
        dumpSection(runner_, dir_.path("copy"), section::kCertificate, dir_.path("d2"), "/dev/null")
            .has_value());
    EXPECT_EQ(qvtest::readFile(dir_.path("d2")), "first");
    EXPECT_EQ(sectionSize(".certificate"), "00000e\n") << "the input stays as it was";

    copyWithoutSignatureSections(runner_, elf_, dir_.path("unsigned"));
    EXPECT_EQ(sectionSize(".certificate"), "00000e\n") << "the input stays as it was";
    // A readable ELF file without the section gives no value; an unreadable file throws instead.
    EXPECT_FALSE(dumpSection(runner_, dir_.path("unsigned"), section::kCertificate, dir_.path("d3"),
                             "/dev/null")
                     .has_value());
}

TEST_F(SectionsTest, AddedSectionsAreNeverLoaded) {
    qvtest::writeFile(dir_.path("content"), "data");
    addSection(runner_, elf_, section::kSignature, dir_.path("content"));
    const std::string listing =
        runner_.run("readelf -S -W " + shellQuote(elf_) + " | grep ' .signature '").output;
    EXPECT_NE(listing.find("PROGBITS"), std::string::npos);
    // Besides the flags, the rest of the line has only PROGBITS, lowercase hex and numbers, so a
    // capital A (allocated), W or X must be a flag.
    const std::string flags = listing.substr(listing.find("PROGBITS"));
    EXPECT_EQ(flags.find_first_of("AWX"), std::string::npos) << listing;
}

TEST_F(SectionsTest, EditingANonElfFileFailsWithTheCommandLine) {
    qvtest::writeFile(dir_.path("text"), "not an ELF file");
    qvtest::writeFile(dir_.path("content"), "x");
    try {
        addSection(runner_, dir_.path("text"), section::kCaChain, dir_.path("content"));
        FAIL() << "objcopy refuses a text file";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(
            std::string(error.what()),
            "error executing objcopy --add-section .cachain=" + shellQuote(dir_.path("content")) +
                " --set-section-flags .cachain=noload,readonly " + shellQuote(dir_.path("text")));
    }
    try {
        dumpSection(runner_, dir_.path("text"), section::kCaChain, dir_.path("d"), "/dev/null");
        FAIL() << "objcopy cannot read a text file";
    } catch (const SectionUnreadable& error) {
        // objcopy rewrites its input when no output file is named, hence the closing /dev/null.
        EXPECT_EQ(std::string(error.what()),
                  "error executing objcopy --dump-section .cachain=" + shellQuote(dir_.path("d")) +
                      " " + shellQuote(dir_.path("text")) + " /dev/null");
        EXPECT_NE(error.errorOutput().find("format not recognized"), std::string::npos)
            << error.errorOutput();
    }
}

}  // namespace
