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
        return runner_
            .run("readelf -S -W " + shellQuote(elf_) + " | sed -n 's/.*] " + name +
                 " *[A-Z]* *[0-9a-f]* [0-9a-f]* \\([0-9a-f]*\\).*/\\1/p'")
            .output;
    }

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

    updateSectionIntoCopy(runner_, elf_, section::kCertificate, dir_.path("content"),
                          dir_.path("copy"));
    EXPECT_TRUE(
        dumpSection(runner_, dir_.path("copy"), section::kCertificate, dir_.path("d2"), "/dev/null")
            .has_value());
    EXPECT_EQ(qvtest::readFile(dir_.path("d2")), "first");
    EXPECT_EQ(sectionSize(".certificate"), "00000e\n") << "the input stays as it was";

    copyWithoutSignatureSections(runner_, elf_, dir_.path("unsigned"));
    EXPECT_EQ(sectionSize(".certificate"), "00000e\n") << "the input stays as it was";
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
        EXPECT_EQ(std::string(error.what()),
                  "error executing objcopy --dump-section .cachain=" + shellQuote(dir_.path("d")) +
                      " " + shellQuote(dir_.path("text")) + " /dev/null");
        EXPECT_NE(error.errorOutput().find("format not recognized"), std::string::npos)
            << error.errorOutput();
    }
}

TEST_F(SectionsTest, ReadKeyBitsFromPrivateAndPublicKeys) {
    runner_.setSecret("PFX_PASSPHRASE", "pass word");
    struct KeyCase {
        const char* algorithm;
        int bits;
    };
    for (const KeyCase& key : {KeyCase{"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 2048},
                               KeyCase{"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 256}}) {
        const std::string privateKey = dir_.path("key.pem");
        const std::string publicKey = dir_.path("pub.pem");
        runner_.runOrThrow(std::string("openssl genpkey -quiet ") + key.algorithm +
                           " -aes-256-cbc -pass env:PFX_PASSPHRASE -out " + shellQuote(privateKey));
        runner_.runOrThrow("openssl pkey -in " + shellQuote(privateKey) +
                           " -passin env:PFX_PASSPHRASE -pubout -out " + shellQuote(publicKey));
        EXPECT_EQ(readKeyBits(runner_, privateKey, "env:PFX_PASSPHRASE"), key.bits);
        EXPECT_EQ(readKeyBits(runner_, publicKey), key.bits);
    }
    qvtest::writeFile(dir_.path("junk.pem"), "junk");
    EXPECT_THROW(readKeyBits(runner_, dir_.path("junk.pem")), std::runtime_error);
}

TEST_F(SectionsTest, KeyBitsWithoutANumberFailWithStoi) {
    // Ed25519 keys print their "Public-Key" line without a size in bits.
    const std::string privateKey = dir_.path("ed.pem");
    const std::string publicKey = dir_.path("edpub.pem");
    runner_.runOrThrow("openssl genpkey -algorithm ED25519 -out " + shellQuote(privateKey));
    runner_.runOrThrow("openssl pkey -in " + shellQuote(privateKey) + " -pubout -out " +
                       shellQuote(publicKey));
    try {
        readKeyBits(runner_, publicKey);
        FAIL() << "no number to read";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "stoi");
    }
}

TEST(KeySizeBytes, DividesTowardZero) {
    const std::pair<int, const char*> cases[] = {{2048, "256"}, {3072, "384"}, {4096, "512"},
                                                 {521, "65"},   {7, "0"},      {-9, "-1"}};
    for (const auto& [bits, bytes] : cases) EXPECT_EQ(keySizeBytes(bits), bytes) << bits;
}

TEST_F(SectionsTest, MakeZeroFileReplacesWhateverWasThere) {
    const std::string path = dir_.path("zero's");
    qvtest::writeFile(path, std::string(1000, 'x'));
    makeZeroFile(runner_, path, "256");
    EXPECT_EQ(qvtest::readFile(path), std::string(256, '\0'));
    makeZeroFile(runner_, path, "0");
    EXPECT_EQ(qvtest::readFile(path), "");
}

}  // namespace
