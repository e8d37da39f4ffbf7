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

// Standard descriptors that are closed when the program starts are held by
// /dev/null, opened read-only: no file or pipe of the tool takes their place,
// and a write to a closed output still fails.
void holdClosedStandardStreams();

// Write the whole text to standard output or standard error, unbuffered. A
// stream that takes no more bytes (a pipe nobody reads) holds the run up only
// until a signal arrives: the first one is thrown as the run's interruption,
// and after it a stream that is not writable at once has failed.
// writeOut throws OutputError when the system refuses the text; writeErr
// drops it, since only standard output carries the result.
void writeOut(std::string_view text);
void writeErr(std::string_view text);

// For a message about a failure that ends the operation anyway: written to
// standard error where it can be, and dropped where it cannot.
void writeErrIfPossible(std::string_view text) noexcept;

}  // namespace qvsignelf
