#pragma once

#include <string>

namespace qvsignelf {

// A file capability (the raw value of the "security.capability" extended
// attribute, VFS revision 1, 2 or 3) in getcap's words, e.g. "cap_net_raw=ep":
// the capabilities grouped by their flags (effective, inheritable,
// permitted). "(empty)" when it grants nothing, "(unreadable)" when the value
// is too short to be one.
std::string describeCapability(const std::string& value);

}  // namespace qvsignelf
