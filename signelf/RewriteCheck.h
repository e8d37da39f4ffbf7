#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvsignelf {

// Signing rewrites the whole file with objcopy, which writes back the ELF
// header, the header tables and the contents of the sections; every other
// byte of the file is dropped, or zeroed where a segment holds it, and a
// section named like a signature section is removed. The guarantee is the
// comparison of objcopy's first rewrite with the original; the forecast
// refuses, before anything changes, what that comparison would refuse anyway
// and can tell from the original alone.

// The forecast: the refusal text for the original bytes; none when nothing
// that the file alone shows would be lost:
// - "signing would lose its own section <name>" for a section with one of the
//   four signature names that is not part of an earlier signing: that is a
//   .signature and a .certificate, and at most a .cachain and a .timestamp,
//   each once and each as signing writes it (PROGBITS, neither loaded, written
//   nor run, outside every segment);
// - "signing would lose N bytes that no section holds, at file offset 0x..."
//   for non-zero bytes outside every segment that neither a header table nor
//   a section holds; the trap-instruction fill that linkers write after
//   executable segments, up to their alignment (a unit of up to 4 bytes
//   repeated), is only padding;
// - "signing would lose N bytes after the end of the ELF image" for any bytes
//   after the last byte that a header, a section or a segment covers.
// Files that objcopy does not take as one ELF image (not ELF, an archive, no
// section headers, headers outside the file) are left to objcopy.
std::optional<std::string> signingLoss(std::string_view original);

// The comparison: the forecast of the original, then the first difference of
// the rewrite that the loader, a debugger or a reader of the sections would
// see, as "signing would change ...":
// - "the ELF header field e_entry": any field but those that locate the
//   section header table (e_shoff, e_shnum, e_shstrndx);
// - "program header 2 field p_memsz": the program header table must stay
//   byte for byte;
// - "segment 2 at file offset 0x...": every byte a segment holds in the file,
//   except the section header table and the tables that objcopy writes anew;
// - "section .x: it is gone" and "section .x: its type / flags / address /
//   size / contents": every section but an earlier signing's stays, in order
//   of names; the section name table, the symbol table and its string table
//   are written anew and keep only their name, type, flags and address.
// A rewrite that is not one ELF image is refused as such.
std::optional<std::string> rewriteDifference(std::string_view original, std::string_view rewritten);

// Throw the texts above as std::runtime_error; `path` names the input.
void refuseLossySigning(int fd, const std::string& path);
void refuseUnfaithfulRewrite(int originalFd, int rewrittenFd, const std::string& path);

}  // namespace qvsignelf
