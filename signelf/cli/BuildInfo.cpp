#include "BuildInfo.h"

#include <string>

namespace qvsignelf {

const char* const kVersion = "v2.0.1";

// The compiler's date and time macros; GCC takes them from SOURCE_DATE_EPOCH
// when it is set, so that a build can be reproduced.
std::string buildInformation() { return std::string("BT1907ak:") + __DATE__ + " " + __TIME__; }

}  // namespace qvsignelf
