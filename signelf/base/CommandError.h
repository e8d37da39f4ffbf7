#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace qvsignelf {

// An error that comes with the standard error text of the command that
// failed, or that a step judged by it. The report shows that text after the
// error's own line.
class CommandError : public std::runtime_error {
  public:
    CommandError(const std::string& text, std::string errorOutput)
        : std::runtime_error(text), errorOutput_(std::move(errorOutput)) {}
    const std::string& errorOutput() const { return errorOutput_; }

  private:
    std::string errorOutput_;
};

// The command's standard error text that comes with the error; empty for an
// error that no command's text comes with.
inline std::string errorOutputOf(const std::exception& error) {
    const auto* commandError = dynamic_cast<const CommandError*>(&error);
    return commandError != nullptr ? commandError->errorOutput() : "";
}

}  // namespace qvsignelf
