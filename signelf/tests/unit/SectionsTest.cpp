#include "Sections.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "CommandRunner.h"
#include "TestSupport.h"

using namespace qvsignelf;

namespace {

class SectionsTest : public testing::Test {
  protected:
    void SetUp() override {
        runner_.runOrThrow("printf 'int main(void){return 0;}' | cc -x c - -o " + shellQuote(elf_));
    }

    // Section name -> size, as readelf lists them.
    std::string sectionSize(const char* name) {
        runner_.run("readelf -S -W " + shellQuote(elf_) + " | sed -n 's/.*] " + name +
                    " *[A-Z]* *[0-9a-f]* [0-9a-f]* \\([0-9a-f]*\\).*/\\1/p'");
        return runner_.output();
    }

    unit::ScopedEnv shell_{"SHELL", "/bin/sh"};
    unit::TempDir dir_;
    std::string elf_ = dir_.file("my elf");
    CommandRunner runner_{false};
};

TEST_F(SectionsTest, AddUpdateDumpAndRemove) {
    unit::writeFile(dir_.file("content"), "first");
    unit::writeFile(dir_.file("longer"), "second, longer");
    addSection(runner_, elf_, section::kCertificate, dir_.file("content"));
    EXPECT_EQ(sectionSize(".certificate"), "000005\n");

    updateSection(runner_, elf_, section::kCertificate, dir_.file("longer"));
    EXPECT_TRUE(
        dumpSection(runner_, elf_, section::kCertificate, dir_.file("dumped"), "/dev/null"));
    EXPECT_EQ(unit::readFile(dir_.file("dumped")), "second, longer");

    updateSectionIntoCopy(runner_, elf_, section::kCertificate, dir_.file("content"),
                          dir_.file("copy"));
    EXPECT_TRUE(dumpSection(runner_, dir_.file("copy"), section::kCertificate, dir_.file("d2"),
                            "/dev/null"));
    EXPECT_EQ(unit::readFile(dir_.file("d2")), "first");
    EXPECT_EQ(sectionSize(".certificate"), "00000e\n") << "the input stays as it was";

    removeSignatureSections(runner_, elf_);
    EXPECT_EQ(sectionSize(".certificate"), "");
    EXPECT_FALSE(dumpSection(runner_, elf_, section::kCertificate, dir_.file("d3"), "/dev/null"));
}

TEST_F(SectionsTest, AddedSectionsAreNeverLoaded) {
    unit::writeFile(dir_.file("content"), "data");
    addSection(runner_, elf_, section::kSignature, dir_.file("content"));
    runner_.run("readelf -S -W " + shellQuote(elf_) + " | grep ' .signature '");
    EXPECT_NE(runner_.output().find("PROGBITS"), std::string::npos);
    const std::string flags = runner_.output().substr(runner_.output().find("PROGBITS"));
    EXPECT_EQ(flags.find_first_of("AWX"), std::string::npos) << runner_.output();
}

TEST_F(SectionsTest, EditingANonElfFileFailsWithTheCommandLine) {
    unit::writeFile(dir_.file("text"), "not an ELF file");
    unit::writeFile(dir_.file("content"), "x");
    try {
        addSection(runner_, dir_.file("text"), section::kCaChain, dir_.file("content"));
        FAIL() << "objcopy refuses a text file";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(
            std::string(error.what()),
            "error executing objcopy --add-section .cachain=" + shellQuote(dir_.file("content")) +
                " --set-section-flags .cachain=noload,readonly " + shellQuote(dir_.file("text")));
    }
    EXPECT_TRUE(
        dumpSection(runner_, dir_.file("text"), section::kCaChain, dir_.file("d"), "/dev/null"))
        << "only \"can't dump section\" means missing";
    EXPECT_FALSE(runner_.errorOutput().empty());
}

TEST_F(SectionsTest, ReadKeyBitsFromPrivateAndPublicKeys) {
    runner_.setSecret("PFX_PASSPHRASE", "pass word");
    struct KeyCase {
        const char* algorithm;
        int bits;
    };
    for (const KeyCase& key : {KeyCase{"-algorithm RSA -pkeyopt rsa_keygen_bits:2048", 2048},
                               KeyCase{"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", 256}}) {
        const std::string privateKey = dir_.file("key.pem");
        const std::string publicKey = dir_.file("pub.pem");
        runner_.runOrThrow(std::string("openssl genpkey -quiet ") + key.algorithm +
                           " -aes-256-cbc -pass env:PFX_PASSPHRASE -out " + shellQuote(privateKey));
        runner_.runOrThrow("openssl pkey -in " + shellQuote(privateKey) +
                           " -passin env:PFX_PASSPHRASE -pubout -out " + shellQuote(publicKey));
        EXPECT_EQ(readKeyBits(runner_, privateKey, "env:PFX_PASSPHRASE"), key.bits);
        EXPECT_EQ(readKeyBits(runner_, publicKey), key.bits);
    }
    unit::writeFile(dir_.file("junk.pem"), "junk");
    EXPECT_THROW(readKeyBits(runner_, dir_.file("junk.pem")), std::runtime_error);
}

TEST_F(SectionsTest, KeyBitsWithoutANumberFailWithStoi) {
    // Ed25519 keys print their "Public-Key" line without a size in bits.
    const std::string privateKey = dir_.file("ed.pem");
    const std::string publicKey = dir_.file("edpub.pem");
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
    const std::string path = dir_.file("zero's");
    unit::writeFile(path, std::string(1000, 'x'));
    makeZeroFile(runner_, path, "256");
    EXPECT_EQ(unit::readFile(path), std::string(256, '\0'));
    makeZeroFile(runner_, path, "0");
    EXPECT_EQ(unit::readFile(path), "");
}

}  // namespace
