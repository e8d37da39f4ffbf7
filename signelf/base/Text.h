#pragma once

#include <string>

namespace qvsignelf {

// True when the text begins with the prefix.
inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace qvsignelf
