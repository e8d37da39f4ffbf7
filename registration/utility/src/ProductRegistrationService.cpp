#include "registration/utility/ProductRegistrationService.h"

namespace registration::utility {

// Defined here so that the virtual table and type information live in, and
// are exported from, this library.
ProductRegistrationService::~ProductRegistrationService() = default;

}  // namespace registration::utility
