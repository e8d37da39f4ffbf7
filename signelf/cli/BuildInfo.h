#pragma once

#include <string>

namespace qvsignelf {

// Texts fixed when the program is built: its version, and the build
// information that --print-buildinfo writes.
extern const char* const kVersion;
std::string buildInformation();

}  // namespace qvsignelf
