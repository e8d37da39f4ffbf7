#pragma once

#include <string>
#include <utility>

#include "CommandError.h"

namespace qvsignelf {

// An error that comes with a line of advice: what the user can do about it.
// The report shows the advice after the error's text and the command's
// standard error, so that the error's own line stays first.
class AdvisedError : public CommandError {
  public:
    AdvisedError(const std::string& text, std::string errorOutput, std::string advice)
        : CommandError(text, std::move(errorOutput)), advice_(std::move(advice)) {}
    const std::string& advice() const { return advice_; }

  private:
    std::string advice_;
};

}  // namespace qvsignelf
