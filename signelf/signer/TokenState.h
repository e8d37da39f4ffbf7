#pragma once

#include <optional>
#include <string>

#include "OpenFile.h"

namespace qvsignelf {

class Waiter;

// What the signing user's runs keep about tokens between runs, in a
// directory of the user's own ($XDG_STATE_HOME/qvsignelf, otherwise
// ~/.local/state/qvsignelf): the turn of each token, the mark of a wrong PIN
// on it, and the serial of the token that a key URI named last. Only the
// user (and root) can write there, so no other user's run can hold a turn
// or remove a mark. Files are named by the token's serial.
class TokenState {
  public:
    // Makes the directory (mode 0700) where it is missing, and refuses one
    // that is a symbolic link, not a directory, or another user's.
    TokenState();

    const std::string& path() const { return path_; }
    int fd() const { return dir_.fd(); }

    // A login with a wrong PIN left the mark: later runs log in only while
    // the token does not report that the PIN was wrong since its last good
    // login. A mark that cannot be looked for fails the run. Leaving the
    // mark returns nothing, or a sentence saying why it could not be left.
    bool hasWrongPinMark(const std::string& serial) const;
    std::string markWrongPin(const std::string& serial) const;
    void clearWrongPinMark(const std::string& serial) const;

    // The path of the user's copy of one certificate of the token, by what
    // the token lists of it (ID, label, subject, serial number); the copy
    // may not be there yet.
    std::string certificateCopy(const std::string& serial, const std::string& listed) const;

    // The serial of the token that the module and URI named last, so that
    // a run takes the token's turn before it lists the token.
    std::optional<std::string> rememberedSerial(const std::string& moduleAndUri) const;
    void rememberSerial(const std::string& moduleAndUri, const std::string& serial) const;

  private:
    std::string path_;
    OpenFile dir_;
};

// A run's turn on one token among the user's runs: an exclusive lock on the
// token's turn file in the state directory, held while the object lives. A
// run waits at most kTurnLimitSeconds; the waiter's notice can name the
// holder (turnHolder).
class TokenTurn {
  public:
    static constexpr int kTurnLimitSeconds = 30;

    // tokenName: "the token 'label'", for messages.
    TokenTurn(const TokenState& state, const std::string& serial, const std::string& tokenName,
              Waiter& waiter);

  private:
    OpenFile file_;
};

// The process that holds the token's turn, as /proc/locks and /proc/<pid>
// show it: "process <pid>, <command>"; empty when it cannot be known.
std::string turnHolder(const TokenState& state, const std::string& serial);

}  // namespace qvsignelf
