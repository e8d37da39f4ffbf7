/*
 * Builds objcopy command lines for the signature sections and runs them through a CommandRunner.
 * The editing functions use runOrThrow(), while dumpSection() uses run() and judges the error text
 * itself. It then holds the dumped file's size against the ELF section header, since quiet error
 * output alone does not prove that the dump is whole. Paths pass through shellQuote(), but section
 * names and outputWord enter the command line as they are, so they must already be fit for the
 * shell.
 */
#include "Sections.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "CommandRunner.h"
#include "ElfReader.h"
#include "FileBytes.h"
#include "OpenFile.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

// The word "S=path" that objcopy's section options take.
std::string sectionFile(const char* sectionName, const std::string& path) {
    return std::string(sectionName) + "=" + shellQuote(path);
}

// The size of the section's contents as the file's section header gives it.
// Headers that the tool cannot read give no size to hold the dump to, and so
// no verdict.
std::optional<std::uint64_t> headerSize(const std::string& elfPath, const char* sectionName,
                                        const std::string& errorOutput) {
    const OpenFile elf = OpenFile::ifPossible(elfPath, O_RDONLY);
    if (!elf.isOpen()) {
        throw std::system_error(errno, std::generic_category(), "reading '" + elfPath + "'");
    }
    const MappedFile file(elf.fd(), elfPath);
    // A header that cannot be parsed becomes a CommandError, so callers meet it as a failed dump,
    // together with what objcopy wrote.
    try {
        return sectionContentSize(file.bytes(), sectionName);
    } catch (const NotOneImage& unreadable) {
        throw CommandError(std::string("dumping section ") + sectionName + ": cannot read " +
                               unreadable.header + " of '" + elfPath + "': " + unreadable.reason,
                           errorOutput);
    }
}

// Why a dumped file came out short: a file system that cannot take the rest,
// or else nothing that the tool can name.
std::string shortDumpCause(const std::string& targetPath, std::uint64_t missing) {
    const auto slash = targetPath.rfind('/');
    // "work/sig.bin" gives "work", and a bare "sig.bin" gives the current directory.
    const std::string directory = slash == std::string::npos ? "." : targetPath.substr(0, slash);
    return hasRoomFor(directory, missing) ? "the work file is incomplete" : strerror(ENOSPC);
}

// No verdict is drawn from a dump that does not hold the whole section.
void requireWholeDump(const std::string& elfPath, const char* sectionName,
                      const std::string& targetPath, const std::string& errorOutput) {
    const std::optional<std::uint64_t> expected = headerSize(elfPath, sectionName, errorOutput);
    // Without a size in the headers there is nothing to compare, so the dump is accepted as it is.
    if (!expected) return;
    // A dump file that does not exist counts as 0 bytes, so it fails here unless the section is
    // empty.
    const auto written = static_cast<std::uint64_t>(fileSize(targetPath).value_or(0));
    if (written == *expected) return;
    // With 100 bytes expected and 60 written, room for the missing 40 is asked about. With 130
    // written, min() makes the difference 0, where a plain unsigned subtraction would wrap to a
    // huge number.
    throw CommandError(std::string("dumping section ") + sectionName + ": " +
                           shortDumpCause(targetPath, *expected - std::min(written, *expected)) +
                           " ('" + targetPath + "' holds " + std::to_string(written) + " of its " +
                           std::to_string(*expected) + " bytes)",
                       errorOutput);
}

}  // namespace

// Being a CommandError, this is also caught by a handler for that type, so a handler for this case
// alone must come first.
SectionUnreadable::SectionUnreadable(const std::string& commandLine, std::string errorOutput)
    : CommandError("error executing " + commandLine, std::move(errorOutput)) {}

void copyWithoutSignatureSections(CommandRunner& runner, const std::string& elfPath,
                                  const std::string& copyPath) {
    std::string commandLine = "objcopy";
    for (const char* name : section::kAll) {
        commandLine += std::string(" --remove-section=") + name;
    }
    runner.runOrThrow(commandLine + " " + shellQuote(elfPath) + " " + shellQuote(copyPath));
}

void addSection(CommandRunner& runner, const std::string& elfPath, const char* sectionName,
                const std::string& contentPath) {
    // With a single file argument objcopy rewrites that file in place. The flags are set in the
    // same command, so the section does not exist without them in between.
    runner.runOrThrow("objcopy --add-section " + sectionFile(sectionName, contentPath) +
                      " --set-section-flags " + sectionName + "=noload,readonly " +
                      shellQuote(elfPath));
}

void updateSection(CommandRunner& runner, const std::string& elfPath, const char* sectionName,
                   const std::string& contentPath) {
    // objcopy refuses to update a section that the file does not have, so the section must have
    // been added before.
    runner.runOrThrow("objcopy --update-section " + sectionFile(sectionName, contentPath) + " " +
                      shellQuote(elfPath));
}

void updateSectionIntoCopy(CommandRunner& runner, const std::string& elfPath,
                           const char* sectionName, const std::string& contentPath,
                           const std::string& copyPath) {
    // The second path is objcopy's output file, which leaves elfPath unchanged.
    runner.runOrThrow("objcopy --update-section " + sectionFile(sectionName, contentPath) + " " +
                      shellQuote(elfPath) + " " + shellQuote(copyPath));
}

std::optional<std::string> dumpSection(CommandRunner& runner, const std::string& elfPath,
                                       const char* sectionName, const std::string& targetPath,
                                       const std::string& outputWord) {
    const std::string commandLine = "objcopy --dump-section " +
                                    sectionFile(sectionName, targetPath) + " " +
                                    shellQuote(elfPath) + " " + outputWord;
    // run() is used instead of runOrThrow() because text on standard error can mean a missing
    // section, an unreadable file or a mere warning, which the next steps tell apart.
    std::string errorOutput = runner.run(commandLine).errorOutput;
    // This test must come first: a missing section also leaves error text and no dump file, and
    // would otherwise be thrown as SectionUnreadable. It depends on objcopy's exact wording.
    if (errorOutput.find("can't dump section") != std::string::npos) return std::nullopt;
    // An objcopy that cannot read the file writes no section file and says why.
    if (!errorOutput.empty() && !fileSize(targetPath)) {
        throw SectionUnreadable(commandLine, std::move(errorOutput));
    }
    // A file at targetPath is taken for this run's dump, so none should be there beforehand. Error
    // text beside a whole dump is returned, not thrown.
    requireWholeDump(elfPath, sectionName, targetPath, errorOutput);
    return errorOutput;
}

}  // namespace qvsignelf
