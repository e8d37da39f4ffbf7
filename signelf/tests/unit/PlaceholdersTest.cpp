/*
 * Checks how a key's size in bits is read through a CommandRunner, how bits become a byte count in
 * text, and how a file of that many zeros is made. The byte count has the form that makeZeroFile
 * takes as its size. The key tests first make real keys with openssl in a temporary directory.
 */
#include "Placeholders.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "CommandRunner.h"
#include "ScopedEnv.h"
#include "TempDir.h"

using namespace qvsignelf;

namespace {

class PlaceholdersTest : public testing::Test {
  protected:
    // Members are built in the order of their declaration, so SHELL is already set when runner_ is
    // built.
    unit::ScopedEnv shell_{"SHELL", "/bin/sh"};
    qvtest::TempDir dir_;
    CommandRunner runner_{false};
};

TEST_F(PlaceholdersTest, ReadKeyBitsFromPrivateAndPublicKeys) {
    // openssl finds the value through env:PFX_PASSPHRASE; its space would show up if a shell split
    // it.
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

TEST_F(PlaceholdersTest, KeyBitsWithoutANumberFailWithStoi) {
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
        // std::stoi throws a std::logic_error, which the handler above would not catch, so
        // readKeyBits has to pass the text on in a std::runtime_error.
        EXPECT_EQ(std::string(error.what()), "stoi");
    }
}

// 521 / 8 gives 65, dropping the remainder; -9 / 8 gives -1, where rounding down would give -2.
TEST(KeySizeBytes, DividesTowardZero) {
    const std::pair<int, const char*> cases[] = {{2048, "256"}, {3072, "384"}, {4096, "512"},
                                                 {521, "65"},   {7, "0"},      {-9, "-1"}};
    for (const auto& [bits, bytes] : cases) EXPECT_EQ(keySizeBytes(bits), bytes) << bits;
}

TEST_F(PlaceholdersTest, MakeZeroFileReplacesWhateverWasThere) {
    // The apostrophe tests the quoting of the path, and the 1000 old bytes would show if the file
    // were not truncated to 256.
    const std::string path = dir_.path("zero's");
    qvtest::writeFile(path, std::string(1000, 'x'));
    makeZeroFile(runner_, path, "256");
    EXPECT_EQ(qvtest::readFile(path), std::string(256, '\0'));
    makeZeroFile(runner_, path, "0");
    EXPECT_EQ(qvtest::readFile(path), "");
}

}  // namespace
