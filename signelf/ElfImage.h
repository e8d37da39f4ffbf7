#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvsignelf {

// Signing rewrites the whole file with objcopy. objcopy writes back the ELF
// header, the header tables and the contents of the sections; every other byte
// of the file is dropped, or zeroed where a segment holds it, and a section
// named like a signature section is removed. These functions find, before
// anything changes, whether that rewrite would lose a byte that matters.

// The refusal text for the file open at fd, from its own headers and the bytes
// that no section holds; none when nothing would be lost:
// - "signing would lose its own section <name>" for a section with one of the
//   four signature names that is not part of an earlier signing: that is a
//   .signature and a .certificate, and at most a .cachain and a .timestamp,
//   each once and each as signing writes it (PROGBITS, neither loaded, written
//   nor run, outside every segment);
// - "signing would lose N bytes of a loaded segment that no loaded section
//   holds, at file offset 0x..." for non-zero bytes that a loadable segment
//   maps outside its loaded sections (bytes after a shortened section, a
//   patch, a non-loaded section other than the header and symbol string and
//   symbol tables, which objcopy moves out);
// - "signing would lose N bytes that no section holds, at file offset 0x..."
//   for other non-zero bytes between sections and header tables;
// - "signing would lose N bytes after the end of the ELF image" for any bytes
//   after the last byte that a header, a section or a segment covers.
// Zero bytes and the trap-instruction fill that linkers write in and after
// executable segments (a unit of up to 4 bytes repeated) are only padding.
// Files that objcopy does not take as one ELF image (not ELF, an archive, no
// section headers, headers outside the file) are left to objcopy.
std::optional<std::string> signingLoss(int fd);

// Throws the refusal text of signingLoss() as a std::runtime_error.
void refuseLossySigning(int fd);

// The number of bytes that the file's first section of that name holds, as its
// section header gives it; none for a section without contents, a missing
// section, or a file that is not one ELF image.
std::optional<std::uint64_t> sectionContentSize(int fd, const std::string& name);

}  // namespace qvsignelf
