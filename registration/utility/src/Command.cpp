#include "registration/utility/Command.h"

namespace registration::utility {

// Defined here so that the virtual table and type information live in, and
// are exported from, this library.
Command::~Command() = default;

}  // namespace registration::utility
