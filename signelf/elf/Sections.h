#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CommandError.h"
#include "SectionNames.h"

namespace qvsignelf {

class CommandRunner;

// The only ways in which the flows edit or read the signature sections. Each
// is one objcopy command; the editing ones fail on any text on standard error.

// Writes a copy of the file without any of the four sections.
void copyWithoutSignatureSections(CommandRunner& runner, const std::string& elfPath,
                                  const std::string& copyPath);

// Appends the section, holding the content file's bytes, never loaded and
// read-only.
void addSection(CommandRunner& runner, const std::string& elfPath, const char* sectionName,
                const std::string& contentPath);

// Replaces the section's contents in place.
void updateSection(CommandRunner& runner, const std::string& elfPath, const char* sectionName,
                   const std::string& contentPath);

// Writes a copy of the file with the section's contents replaced.
void updateSectionIntoCopy(CommandRunner& runner, const std::string& elfPath,
                           const char* sectionName, const std::string& contentPath,
                           const std::string& copyPath);

// objcopy could not read the file (not ELF, an architecture it does not
// know): "error executing " and the dump's command line, with objcopy's
// reason as the error output.
class SectionUnreadable : public CommandError {
  public:
    SectionUnreadable(const std::string& commandLine, std::string errorOutput);
};

// Dumps the section into targetPath; outputWord is objcopy's output file
// argument, given as a shell word, so the input itself is not rewritten.
// Returns nothing when objcopy reports that the section is missing, and
// otherwise what objcopy wrote on standard error, which is left to the
// caller (empty for a clean dump). Throws SectionUnreadable when objcopy
// wrote no section file and said why on standard error. A
// dumped file that does not hold as many bytes as the section header gives
// fails with the cause: "No space left on device" when the work file's file
// system cannot take the rest, otherwise that the work file is incomplete.
std::optional<std::string> dumpSection(CommandRunner& runner, const std::string& elfPath,
                                       const char* sectionName, const std::string& targetPath,
                                       const std::string& outputWord);

// One section to dump, and the file to dump it into.
struct SectionDump {
    const char* sectionName;
    std::string targetPath;
};

// Dumps the sections with one objcopy command, each as dumpSection() does;
// nothing when one of them is missing.
std::optional<std::string> dumpSections(CommandRunner& runner, const std::string& elfPath,
                                        const std::vector<SectionDump>& dumps,
                                        const std::string& outputWord);

}  // namespace qvsignelf
