#pragma once

#include <stdexcept>
#include <string_view>

namespace qvsignelf {

// A write to standard output or standard error that failed (a closed pipe, a
// full disk). It is an error of the operation that was writing.
class OutputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Write the whole text to standard output or standard error at once, unbuffered,
// and throw OutputError when the system refuses it.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// For a message about a failure that ends the operation anyway: written to
// standard error where it can be, and dropped where it cannot.
void writeErrIfPossible(std::string_view text) noexcept;

}  // namespace qvsignelf
