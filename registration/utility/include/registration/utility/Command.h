#pragma once

#include "registration/utility/registration_utility_export.h"

namespace registration::utility {

// A step of product registration, implemented outside this library.
class QV_REGISTRATION_UTILITY_EXPORT Command {
  public:
    virtual ~Command();

    // Carries out the step; returns whether it succeeded.
    virtual bool execute() = 0;
    // Reverts what execute() did; returns whether it succeeded.
    virtual bool undo() = 0;
};

}  // namespace registration::utility
