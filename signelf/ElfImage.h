#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvsignelf {

class CommandRunner;

// Signing rewrites the whole file with objcopy, which keeps only what the ELF
// headers describe and drops any section named like a signature section. These
// functions find, before anything changes, what that rewrite would lose.

// The refusal text for an ELF file of fileSize bytes, judged from the printout
// of `readelf -W -h -l -t`: "signing would lose N bytes after the end of the
// ELF image" when bytes follow the last byte that the ELF header, the program
// and section header tables, the sections' contents or the segments cover;
// "signing would lose its own section <name>" for a section with a signature
// section's name that signing did not write (allocated, holding bytes of a
// segment, or not PROGBITS). None when nothing would be lost; none for a
// printout without an ELF header, where objcopy refuses the file itself; and
// none for an archive, which is not one image.
std::optional<std::string> signingLoss(const std::string& readelfPrintout, std::uint64_t fileSize);

// Runs readelf on the file and throws the refusal text of signingLoss() as a
// std::runtime_error.
void refuseLossySigning(CommandRunner& runner, const std::string& elfPath);

}  // namespace qvsignelf
