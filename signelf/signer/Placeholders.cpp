#include "Placeholders.h"

#include <stdexcept>

#include "CommandRunner.h"

namespace qvsignelf {
namespace {

// Replaces each selected printout line by the number before " bit".
const char* const kKeyBitsFilter = " | sed 's/.*(\\([0-9]*\\) bit.*/\\1/'";

int parseLeadingInt(const std::string& text) {
    try {
        return std::stoi(text);
    } catch (const std::logic_error&) {
        throw std::runtime_error("stoi");
    }
}

// Creates the file where it does not exist and sets its length; the bytes
// that this adds are zeros.
std::string zeroFillCommand(const std::string& path, const std::string& length) {
    const std::string quoted = shellQuote(path);
    return "touch " + quoted + "; truncate --size=" + length + " " + quoted;
}

}  // namespace

int readKeyBits(CommandRunner& runner, const std::string& keyPath, const std::string& passSource) {
    const std::string printout =
        passSource.empty()
            ? "openssl pkey -pubin -noout -text -in " + shellQuote(keyPath) + " | grep Public-Key"
            : "openssl pkey -noout -text -in " + shellQuote(keyPath) + " -passin " + passSource +
                  " | grep Private-Key";
    return parseLeadingInt(runner.runOrThrow(printout + kKeyBitsFilter).output);
}

std::string keySizeBytes(int keyBits) { return std::to_string(keyBits / 8); }

void makeZeroFile(CommandRunner& runner, const std::string& path, const std::string& length) {
    runner.runOrThrow("rm -f " + shellQuote(path) + "; " + zeroFillCommand(path, length));
}

void makeNewZeroFile(CommandRunner& runner, const std::string& path, const std::string& length) {
    runner.runOrThrow(zeroFillCommand(path, length));
}

}  // namespace qvsignelf
