#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TempDir.h"

namespace qvtest {

// One entry of an ELF file's section header table, as readelf shows it.
struct Section {
    std::string name;
    std::string type;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    // readelf's flag letters, e.g. "AX"; empty for a section that is not loaded.
    std::string flags;
};

// The sections of an ELF file in header order, without the null section 0.
std::vector<Section> sections(const std::string& elfPath);
// The names of the sections in header order.
std::vector<std::string> sectionNames(const std::string& elfPath);
// The section of that name; throws when there is none.
Section section(const std::string& elfPath, const std::string& name);

// objcopy --remove-section, in place.
void removeSection(const std::string& elfPath, const std::string& name);
// objcopy --update-section, in place: the section then holds exactly these bytes.
void replaceSection(const std::string& elfPath, const std::string& name,
                    const std::string& contents);

// Runs the system's cc with the arguments and "-o <dir>/<output>"; returns that path.
std::string compile(const TempDir& dir, const std::string& output, std::vector<std::string> args);
// The path of a source file in fixtures/.
std::string fixtureSource(const std::string& name);

// The ELF programs that the tests sign, compiled with the system's cc from the
// sources in fixtures/ once per ctest run (or once per test program started
// outside ctest).
struct Fixtures {
    std::string hello;    // executable that prints kHelloLine
    std::string library;  // shared library with qv_greeting()
    std::string greeter;  // loads the library named by argv[1] and prints its greeting
    static const Fixtures& get();
    // Compiles the programs into the existing folder.
    static void make(const std::string& folder);
};

constexpr const char* kHelloLine = "qvsignelf fixture: hello\n";
constexpr const char* kGreetingLine = "qvsignelf fixture: library loaded\n";

}  // namespace qvtest
