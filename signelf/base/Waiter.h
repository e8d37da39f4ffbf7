#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qvsignelf {

// The wait of a run for something that another run holds (a lock, a turn):
// pauses of a bounded length between attempts, each ended at once by a
// recorded signal, and one notice on standard error once the run has waited
// longer than a moment, so that a user does not take a waiting run for a hung
// one. One waiter says its notice at most once, however many waits it makes.
class Waiter {
  public:
    // The notice is made when it is said, so that it can name what holds the
    // thing waited for at that moment; it ends with a newline.
    using Notice = std::function<std::string()>;

    explicit Waiter(Notice notice, std::chrono::milliseconds pause = std::chrono::milliseconds(10),
                    std::chrono::steady_clock::duration quietWait = std::chrono::seconds(1));

    // Begins a wait: its length counts from now.
    void begin();
    // One pause; says the notice first when this wait has lasted the quiet
    // time and none was said yet. Throws Interrupted when a signal arrived.
    void pause();
    // How long the wait begun last has lasted.
    std::chrono::steady_clock::duration waited() const;

  private:
    Notice notice_;
    std::chrono::milliseconds pause_;
    std::chrono::steady_clock::duration quietWait_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool said_ = false;
};

}  // namespace qvsignelf
