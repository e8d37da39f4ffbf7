/*
 * Provides a software token made by a script, and private copies of it for tests to change. The
 * shared token is built at most once per process, from the test PKI; copyInto then gives a test
 * its own object files and configuration, and setTokenFlags edits the files of such a copy in
 * place.
 */
#include "TestToken.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Paths.h"
#include "Process.h"
#include "TestData.h"
#include "TestPki.h"

namespace qvtest {
namespace {

// SoftHSM2's token flags attribute in its object files: the attribute type,
// then the type of its value (an unsigned long), then the value, each eight
// bytes, big-endian.
const std::string kFlagsAttribute("\0\0\0\0\x80\0\x53\x4b\0\0\0\0\0\0\0\x02", 16);

void setFlagsInFile(const std::filesystem::path& path, unsigned long flags) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t at = bytes.find(kFlagsAttribute);
    if (at == std::string::npos) return;
    std::size_t offset = at + kFlagsAttribute.size();
    unsigned long value = 0;
    // The cast keeps a byte of 0x80 or more from being sign-extended over the higher bytes.
    for (int i = 0; i < 8; ++i) value = value << 8 | static_cast<unsigned char>(bytes[offset + i]);
    // Flags are only added, never cleared: a stored 0x0429 with flags 0x10000 becomes 0x10429,
    // written back below as 00 00 00 00 00 01 04 29.
    value |= flags;
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[offset + i] = static_cast<char>(value & 0xff);
    // The stream needs a seek between reading and writing. The length hasn't changed, so writing
    // from the start replaces the whole file.
    file.seekp(0);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The lambda asks for the PKI only when the token has to be made here; with a shared data folder
// it doesn't run. pin_ and serial_ are read through file(), so folder_ must stay declared before
// them.
TestToken::TestToken()
    : folder_(testDataFolder(
          "token", [](const std::string& folder) { make(folder, TestPki::get().file("")); })),
      pin_(readFile(file("pin"))),
      serial_(readFile(file("serial"))) {}

void TestToken::make(const std::string& folder, const std::string& pkiFolder) {
    const RunResult made = run({"/bin/bash", {kMakeToken, folder, pkiFolder}, {}, {}});
    if (made.exitCode != 0) throw std::runtime_error("make-test-token.sh failed: " + made.err);
}

std::string TestToken::missingPrograms() {
    std::string missing;
    for (const char* program :
         {"/usr/bin/softhsm2-util", "/usr/bin/pkcs11-tool", "/usr/bin/p11tool", kModule}) {
        // Tests for reading, not executing, because kModule in this list is a shared library.
        if (access(program, R_OK) != 0) missing += std::string(" ") + program;
    }
    return missing;
}

const TestToken* TestToken::get() {
    // Checked before the static below, whose constructor would otherwise run the script without
    // its programs.
    if (!missingPrograms().empty()) return nullptr;
    static const TestToken token;
    return &token;
}

std::string TestToken::copyInto(const std::string& folder) const {
    std::filesystem::copy(file("tokens"), folder + "/tokens",
                          std::filesystem::copy_options::recursive);
    const std::string conf = folder + "/softhsm2.conf";
    // The temporary stream closes at the end of this statement, so the configuration is complete
    // when its path is returned.
    std::ofstream(conf) << "directories.tokendir = " << folder
                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    return conf;
}

void setTokenFlags(const std::string& softhsmConf, unsigned long flags) {
    // Relies on the layout that copyInto makes, with "tokens" beside the configuration file.
    const auto tokens = std::filesystem::path(softhsmConf).parent_path() / "tokens";
    for (const auto& token : std::filesystem::directory_iterator(tokens)) {
        setFlagsInFile(token.path() / "token.object", flags);
    }
}

}  // namespace qvtest
