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
// and can tell from the original alone. Both read the files window by window
// and give back the pages they have read, so that their memory stays flat
// whatever the size of the file.

// The forecast: the refusal text for the original bytes; none when nothing
// that the file alone shows would be lost:
// - "signing cannot read program header 3: p_offset + p_filesz passes 2^64"
//   and the like for a file that the ELF reader cannot read (not ELF, an
//   archive, a header table, a section's bytes or a program header's file
//   bytes outside the file, offsets and sizes that pass 2^64, whatever the
//   segment's type), naming the header: no check reads further;
// - "signing needs the section header table, and the file has none" for an
//   ELF file whose e_shoff is 0 (sstrip's programs, core files), of which
//   objcopy would make up sections from the segments;
// - "signing would lose its own section <name>" for a section with one of the
//   four signature names that is not part of an earlier signing: that is a
//   .signature and a .certificate, and at most a .cachain and a .timestamp,
//   each once and each as signing writes it (PROGBITS, neither loaded, written
//   nor run, outside every segment);
// - "signing would lose N bytes that no section holds, at file offset 0x..."
//   for non-zero bytes outside every segment that neither a header table nor
//   a section holds; the trap-instruction fill that lld writes after an
//   executable segment up to its alignment, the one of the file's
//   architecture (0xcc on x86), is only padding, which objcopy zeroes;
// - "signing would lose N bytes after the end of the ELF image" when any of
//   the bytes after the last byte that a header, a section or a segment
//   covers is not zero; zeros there are page padding that no loader reads.
std::optional<std::string> signingLoss(std::string_view original);

// The comparison: the forecast of the original, then the first difference of
// the rewrite that a loader, a debugger or a reader of the sections would
// see, as "signing would change ...". Inside what a loader maps (the ELF
// header, the program header table and the file bytes of every segment) the
// rewrite may change only:
// - the ELF header fields that place the section header table (e_shoff,
//   e_shnum, e_shstrndx); any other field is "the ELF header field e_entry";
// - the bytes of the original's section header table and of its section name
//   table where no other section overlaps them, which objcopy writes anew at
//   the end of the file and leaves zeros for;
// - in the program header table, which is compared field by field ("program
//   header 2 field p_memsz"): a segment's p_offset, when every byte that it
//   holds moves with it and p_offset stays congruent to p_vaddr modulo
//   p_align (and modulo 4 KiB, the smallest page, for a loadable segment);
//   the p_filesz of a loadable segment cut over bytes that are zeros or those
//   two tables; the p_filesz of PT_GNU_RELRO where its p_vaddr and p_memsz
//   stay, which no loader reads;
// every other byte that a segment holds is "segment 2 at file offset 0x...".
// Then every section but an earlier signing's stays, in order of names:
// "section .x: it is gone" and "section .x: its type / flags / address / size
// / contents", the contents compared wherever the comparison of the segments
// did not read them where the rewrite holds them (in the tail that a cut left
// out, for one); the section name table, the symbol table and its string
// table are written anew and keep only their name, type, flags and address.
// A rewrite that is not one ELF image is refused as such.
std::optional<std::string> rewriteDifference(std::string_view original, std::string_view rewritten);

// Throw the texts above as std::runtime_error; a change of the program header
// table as an AdvisedError whose advice says that the file cannot be signed
// without changing what is loaded, and that another build may sign. fd is the
// open input and `path` names it; the paths name the two files compared.
void refuseLossySigning(int fd, const std::string& path);
void refuseUnfaithfulRewrite(const std::string& originalPath, const std::string& rewrittenPath);

}  // namespace qvsignelf
