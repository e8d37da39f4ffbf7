/*
 * Builds small C programs with the system's compiler, and lists or edits the sections of ELF files
 * by running readelf and objcopy as child processes. The tools all go through runOrThrow, so one
 * that fails ends in an exception with its standard error. Section lookups rest on one parser of
 * readelf's listing and cache nothing, so a lookup after an edit sees the changed file. Building
 * the fixtures and handing them out derive the paths with the same function, which keeps the two
 * in step.
 */
#include "Elf.h"

#include <sstream>
#include <stdexcept>
#include <utility>

#include "Paths.h"
#include "Process.h"
#include "TempDir.h"
#include "TestData.h"

namespace qvtest {
namespace {

// A line of `readelf -S -W`: "[ n] name type address offset size entsize [flags] link info
// align". The flags column is blank for sections that are neither loaded nor writable.
bool parseSectionLine(const std::string& line, Section& section) {
    const auto open = line.find('[');
    const auto close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    const std::string index = line.substr(open + 1, close - open - 1);
    // The table's heading also has brackets, "[Nr]"; its letters turn it away here.
    if (index.find_first_not_of(" 0123456789") != std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // A row has ten words with flags and nine without. The row of section 0 has no name and no
    // flags, so its eight words drop it.
    if (words.size() != 9 && words.size() != 10) return false;
    section.name = words[0];
    section.type = words[1];
    // In ".interp PROGBITS 0000000000000318 000318 00001c 00 A 0 0 1", words[3] gives offset 0x318
    // = 792 and words[4] gives size 0x1c = 28.
    section.offset = std::stoull(words[3], nullptr, 16);
    section.size = std::stoull(words[4], nullptr, 16);
    // Without flags, words[6] is already the link column.
    section.flags = words.size() == 10 ? words[6] : "";
    return true;
}

std::string compileTo(const std::string& output, std::vector<std::string> args) {
    args.push_back("-o");
    args.push_back(output);
    runOrThrow({"/usr/bin/cc", args, {}, {}});
    return output;
}

Fixtures fixturesIn(const std::string& folder) {
    return {folder + "/hello", folder + "/libgreet.so", folder + "/greeter"};
}

}  // namespace

std::string compile(const TempDir& dir, const std::string& output, std::vector<std::string> args) {
    return compileTo(dir.path(output), std::move(args));
}

std::string fixtureSource(const std::string& name) {
    return std::string(kFixtureSources) + "/" + name;
}

std::vector<Section> sections(const std::string& elfPath) {
    std::istringstream listing(runOrThrow({"/usr/bin/readelf", {"-S", "-W", elfPath}, {}, {}}));
    std::vector<Section> result;
    for (std::string line; std::getline(listing, line);) {
        Section entry;
        if (parseSectionLine(line, entry)) result.push_back(entry);
    }
    return result;
}

std::vector<std::string> sectionNames(const std::string& elfPath) {
    std::vector<std::string> names;
    for (const auto& entry : sections(elfPath)) names.push_back(entry.name);
    return names;
}

Section section(const std::string& elfPath, const std::string& name) {
    for (const auto& entry : sections(elfPath)) {
        if (entry.name == name) return entry;
    }
    throw std::runtime_error("no section " + name + " in " + elfPath);
}

void removeSection(const std::string& elfPath, const std::string& name) {
    runOrThrow({"/usr/bin/objcopy", {"--remove-section=" + name, elfPath}, {}, {}});
}

void replaceSection(const std::string& elfPath, const std::string& name,
                    const std::string& contents) {
    const TempDir dir("section");
    writeFile(dir.path("contents"), contents);
    runOrThrow({"/usr/bin/objcopy",
                {"--update-section", name + "=" + dir.path("contents"), elfPath},
                {},
                {}});
}

const Fixtures& Fixtures::get() {
    // The static is set on the first call only. If making the fixtures throws, it stays unset and
    // the next call tries again.
    static const Fixtures fixtures = fixturesIn(testDataFolder("fixtures", make));
    return fixtures;
}

void Fixtures::make(const std::string& folder) {
    const Fixtures made = fixturesIn(folder);
    compileTo(made.hello, {fixtureSource("hello.c")});
    compileTo(made.library, {"-shared", "-fPIC", fixtureSource("greet.c")});
    compileTo(made.greeter, {fixtureSource("greeter.c"), "-ldl"});
}

}  // namespace qvtest
