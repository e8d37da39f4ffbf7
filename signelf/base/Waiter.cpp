/*
 * Paces retries by a steady clock, so that setting the system time neither hastens nor delays the
 * notice.
 */
#include "Waiter.h"

#include <utility>

#include "Console.h"
#include "Interrupts.h"

namespace qvsignelf {

Waiter::Waiter(Notice notice, std::chrono::milliseconds pause,
               std::chrono::steady_clock::duration quietWait)
    : notice_(std::move(notice)), pause_(pause), quietWait_(quietWait) {}

void Waiter::begin() { start_ = std::chrono::steady_clock::now(); }

void Waiter::pause() {
    if (!said_ && waited() >= quietWait_) {
        writeErrIfPossible(notice_());
        said_ = true;
    }
    // With no descriptors to watch, this is a sleep that a signal cuts short; the next line throws
    // for that signal.
    waitForDescriptors(nullptr, 0, static_cast<int>(pause_.count()));
    throwIfInterrupted();
}

std::chrono::steady_clock::duration Waiter::waited() const {
    return std::chrono::steady_clock::now() - start_;
}

}  // namespace qvsignelf
