#pragma once

#include <array>

namespace qvsignelf {

// The signature sections of a signed ELF file, in the order they are added.
namespace section {
inline constexpr const char* kCertificate = ".certificate";
inline constexpr const char* kCaChain = ".cachain";
inline constexpr const char* kSignature = ".signature";
inline constexpr const char* kTimestamp = ".timestamp";
// All four, in the order in which the removal names them.
inline constexpr std::array<const char*, 4> kAll = {kSignature, kCertificate, kCaChain, kTimestamp};
}  // namespace section

}  // namespace qvsignelf
