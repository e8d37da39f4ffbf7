#pragma once

#include "registration/utility/registration_utility_export.h"

namespace registration::utility {

// Registers the installed product with the system, implemented outside this
// library.
class QV_REGISTRATION_UTILITY_EXPORT ProductRegistrationService {
  public:
    virtual ~ProductRegistrationService();

    // Registers the product; returns whether it succeeded.
    virtual bool registerProduct() = 0;
    // Removes the registration; returns whether it succeeded.
    virtual bool unregisterProduct() = 0;
};

}  // namespace registration::utility
