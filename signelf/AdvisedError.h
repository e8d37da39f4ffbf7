#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace qvsignelf {

// An error that comes with a line of advice: what the user can do about it.
// The report shows the advice after the error's text and the last command's
// standard error, so that the error's own line stays first.
class AdvisedError : public std::runtime_error {
  public:
    AdvisedError(const std::string& text, std::string advice)
        : std::runtime_error(text), advice_(std::move(advice)) {}
    const std::string& advice() const { return advice_; }

  private:
    std::string advice_;
};

}  // namespace qvsignelf
