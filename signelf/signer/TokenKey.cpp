#include "TokenKey.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "AdvisedError.h"
#include "CommandRunner.h"
#include "Console.h"
#include "FileCopy.h"
#include "Interrupts.h"
#include "OpenFile.h"
#include "Placeholders.h"
#include "ProcessTable.h"
#include "SignatureScheme.h"
#include "SignerFacts.h"
#include "SignerPolicy.h"
#include "Text.h"
#include "TokenState.h"
#include "Waiter.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

const char* const kEngineBanner = "Engine \"pkcs11\" set.";
const std::string kPinAdvice = std::string(
                                   "Give the token's user PIN with -p or in the "
                                   "environment variable ") +
                               kPassPhraseVariable + ".";

// No PIN is longer: a pin-source that holds more is not a PIN file.
constexpr std::size_t kPinFileLimit = 4096;

// How often a command is tried when the token fails it for a moment (another
// program or user holds it), and the pause between the tries.
constexpr int kTokenTries = 5;
constexpr int kTokenRetryMs = 100;

// How often a run that waits for the token's turn tries it again: the turns
// of a batch follow each other closely, and each pause the token idles.
constexpr std::chrono::milliseconds kTurnPause(2);

// How long a pin-source that is a pipe (a FIFO, a process substitution) may
// take to send its PIN.
constexpr int kPinPipeWaitMs = 10000;

// Reads at most `limit` bytes of the file open at fd. A pipe is waited for,
// within a bound, until its writer has come and gone; a pipe without a writer
// yet reads as its end, so its end counts only once something was read.
// Throws errno's error for a file that cannot be read.
std::string readPinBytes(int fd, std::size_t limit) {
    struct stat status {};
    const bool pipe = fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPinPipeWaitMs);
    std::string bytes;
    char buffer[kPinFileLimit + 1];
    while (bytes.size() < limit) {
        const ssize_t got = read(fd, buffer, std::min(sizeof buffer, limit - bytes.size()));
        if (got > 0) {
            bytes.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EINTR) {
            throw std::system_error(errno, std::generic_category());
        }
        const bool mayFollow = got < 0 || (pipe && bytes.empty());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!mayFollow || left.count() <= 0) break;
        pollfd readable{fd, POLLIN, 0};
        // A pipe without a writer polls as hung up at once: pause instead.
        if (waitForDescriptors(&readable, 1, got == 0 ? 10 : static_cast<int>(left.count()))) {
            throwIfInterrupted();
        }
    }
    return bytes;
}

// The file that a pin-source names ("file:" and a path, or a path), without
// one trailing newline.
std::string pinFromSource(const std::string& source) {
    const std::string scheme = "file:";
    const std::string path = startsWith(source, scheme) ? source.substr(scheme.size()) : source;
    const std::string where = "the key URI's pin-source '" + path + "'";
    // Not blocking on open: a FIFO without a writer must not hold the run.
    const OpenFile file = OpenFile::ifPossible(path, O_RDONLY | O_NONBLOCK);
    if (!file.isOpen()) {
        throw AdvisedError("cannot read the PIN from " + where + " (" + std::strerror(errno) + ").",
                           {}, "Name a readable file that holds the PIN. " + kPinAdvice);
    }
    std::string pin;
    try {
        pin = readPinBytes(file.fd(), kPinFileLimit + 1);
    } catch (const std::system_error& error) {
        throw AdvisedError(
            "cannot read the PIN from " + where + " (" + error.code().message() + ").", {},
            "Name a readable file that holds the PIN. " + kPinAdvice);
    }
    if (pin.size() > kPinFileLimit) {
        throw AdvisedError(where + " holds more than " + std::to_string(kPinFileLimit) +
                               " bytes, which no PIN is.",
                           {}, "Name a file that holds the PIN alone. " + kPinAdvice);
    }
    if (!pin.empty() && pin.back() == '\n') pin.pop_back();
    if (pin.empty()) {
        throw AdvisedError("cannot read the PIN from " + where + ": it is empty.", {},
                           "Name a readable file that holds the PIN. " + kPinAdvice);
    }
    return pin;
}

// The PKCS#11 programs of other users, as "user 'nobody' runs p11tool
// (process 123)"; empty when none is seen.
std::string otherUsersOfTokens() {
    const std::string ownUid = std::to_string(geteuid());
    std::string seen;
    ProcessTable().forEachProcess([&](pid_t pid, const std::string& directory) {
        std::string command = ProcessTable::readSmallFile(directory + "/comm");
        if (!command.empty() && command.back() == '\n') command.pop_back();
        if (command != "p11tool" && command != "pkcs11-tool" && command != "openssl" &&
            command != "qvsignelf" && command != "softhsm2-util" && command != "p11-kit") {
            return;
        }
        std::istringstream status(ProcessTable::readSmallFile(directory + "/status"));
        std::string line;
        while (std::getline(status, line) && !startsWith(line, "Uid:")) continue;
        std::istringstream ids(line.substr(line.find(':') + 1));
        std::string uid;
        ids >> uid;
        if (uid.empty() || uid == ownUid || !seen.empty()) return;
        const passwd* user = getpwuid(static_cast<uid_t>(std::stoul(uid)));
        const std::string name = user == nullptr ? uid : "'" + std::string(user->pw_name) + "'";
        seen = "user " + name + " runs " + command + " (process " + std::to_string(pid) + ")";
    });
    return seen;
}

std::string moduleAdvice() {
    return "Install the token's PKCS#11 module, or name it with the URI's module-path or the "
           "environment variable PKCS11_MODULE_PATH.";
}

// The token of one signing and its commands, each in the token's turn among
// the user's runs. Found once by find(); the URI given on to the tools then
// names the token's serial, so that no other token sees the PIN.
class Token {
  public:
    Token(CommandRunner& runner, std::string module, std::string uriPath)
        : runner_(runner),
          module_(std::move(module)),
          uriPath_(std::move(uriPath)),
          keyUri_(uriPath_),
          waiter_([this] { return waitNotice(); }, kTurnPause) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

    // Takes the token's turn and lists the token inside it, so that its flags
    // are those of the moment of the login that follows. The serial that
    // names the turn is the URI's, the one that the URI named last, or that
    // of a listing before the turn.
    TokenTurn find() {
        const std::string which = module_ + '\n' + uriPath_;
        std::optional<std::string> serial;
        const std::string named = pathAttribute(uriPath_, "serial");
        if (!named.empty()) serial = named;
        if (!serial) serial = state_.rememberedSerial(which);
        for (int attempt = 0;; ++attempt) {
            if (!serial) serial = single(listTokensOnceMore()).serial;
            serial_ = *serial;
            TokenTurn turn(state_, serial_, name(), waiter_);
            found_ = single(listTokensOnceMore());
            if (found_.serial != serial_) {
                if (attempt > 0) throw busyOrChanged("the token that the URI names changed");
                serial = found_.serial;
                continue;
            }
            if (named.empty() && serial != state_.rememberedSerial(which)) {
                state_.rememberSerial(which, serial_);
            }
            keyUri_ = withSerial(uriPath_, serial_);
            return turn;
        }
    }

    AdvisedError lockedPin() const {
        return AdvisedError(
            "the user PIN of the token '" + found_.label + "' is locked.", {},
            "Unlock it with the token's security officer PIN (pkcs11-tool --unlock-pin, or "
            "the vendor's tool), then sign again.");
    }

    // Refuses a login that could lock the token, or that the token would
    // refuse for the PIN's length, before it is made.
    void refuseRiskyLogin(std::size_t pinLength) const {
        const std::string& label = found_.label;
        if (found_.hasFlag("user PIN locked")) throw lockedPin();
        if (found_.pinMax != 0 && (pinLength < found_.pinMin || pinLength > found_.pinMax)) {
            throw AdvisedError("the token '" + label + "' did not take the PIN: it takes PINs of " +
                                   std::to_string(found_.pinMin) + " to " +
                                   std::to_string(found_.pinMax) + " bytes.",
                               {}, kPinAdvice);
        }
        if (found_.hasFlag("final user PIN try")) {
            throw AdvisedError("the token '" + label +
                                   "' allows one more try of the user PIN before it locks it: "
                                   "qvsignelf does not spend it.",
                               {}, clearWarningAdvice());
        }
        if (found_.hasFlag("user PIN count low") && state_.hasWrongPinMark(serial_)) {
            throw AdvisedError(
                "the PIN was wrong for the token '" + label +
                    "' in an earlier run, and the token still reports a wrong PIN since its "
                    "last good login: qvsignelf does not try the PIN again, so that a batch "
                    "spends one try in all.",
                {}, clearWarningAdvice());
        }
    }

    // The login listing told the PIN wrong, or found the PIN good.
    // Returns why the mark could not be left, or nothing.
    std::string loginFailed() const { return state_.markWrongPin(serial_); }
    void loginSucceeded() {
        state_.clearWrongPinMark(serial_);
        loggedIn_ = true;
    }

    // What the token's flags say now about the tries left, after a wrong PIN;
    // nothing when the token cannot be listed, so that the wrong PIN stays
    // the cause that the message names.
    std::string triesLeft() {
        TokenInfo now;
        try {
            now = single(listTokens());
        } catch (const Interrupted&) {
            throw;
        } catch (const std::exception&) {
            return "";
        }
        if (now.hasFlag("user PIN locked")) return " The token has now locked the PIN.";
        if (now.hasFlag("final user PIN try")) {
            return " The token allows one more try before it locks the PIN.";
        }
        if (now.hasFlag("user PIN count low")) {
            return " The token allows only a few more tries before it locks the PIN.";
        }
        return "";
    }

    // A command inside a turn taken by the caller. A command that the token
    // fails for a moment is tried again, but one that logs in only once a
    // login of this run succeeded: to the tools a wrong PIN and a busy
    // token can look alike.
    CommandResult runInTurn(const std::string& commandLine, bool logsIn) {
        for (int tries = 1;; ++tries) {
            CommandResult result = runner_.run(commandLine);
            if (moduleFailure(result.errorOutput) != ModuleFailure::transient) return result;
            const std::string passing = passingFailure(result.errorOutput);
            if (tries == kTokenTries || (logsIn && !loggedIn_)) {
                throw busyOrChanged(passing, result.errorOutput);
            }
            waitForDescriptors(nullptr, 0, kTokenRetryMs);
            throwIfInterrupted();
        }
    }

    // A command in a turn of its own.
    CommandResult run(const std::string& commandLine, bool logsIn) {
        const TokenTurn turn(state_, serial_, name(), waiter_);
        return runInTurn(commandLine, logsIn);
    }

    // The command through openssl's PKCS#11 engine, which logs in: openssl's
    // other text on standard error, without the line with which the engine
    // says it is set.
    std::string runEngine(const std::string& commandLine) {
        std::istringstream lines(run(commandLine, true).errorOutput);
        std::string errors;
        std::string line;
        while (std::getline(lines, line)) {
            if (line != kEngineBanner) errors += line + '\n';
        }
        return errors;
    }

    // p11tool reaches p11-kit's modules by itself, and refuses its proxy as a provider.
    std::string p11tool(const std::string& options) const {
        if (module_ == QVSIGNELF_P11_KIT_PROXY) return "p11tool " + options;
        return "p11tool --provider " + shellQuote(module_) + " " + options;
    }

    std::string engineSignCommand(const std::string& signatureWord,
                                  const std::string& dataWord = {}) const {
        return "PKCS11_MODULE_PATH=" + shellQuote(module_) + " " +
               signCommand("-sign " + shellQuote(keyUri_) +
                               " -keyform engine -engine pkcs11 -passin " + kPassSource,
                           signatureWord, dataWord);
    }

    const std::string& module() const { return module_; }
    // The URI as given, for messages.
    const std::string& uriPath() const { return uriPath_; }
    const std::string& label() const { return found_.label; }
    const std::string& slotId() const { return found_.slotId; }
    const std::string& serial() const { return serial_; }
    const TokenState& state() const { return state_; }

    // A failure of the token that lasted through the tries: another program
    // or user held the token, or it was taken away.
    AdvisedError busyOrChanged(const std::string& what, const std::string& toolText = {}) const {
        const std::string others = otherUsersOfTokens();
        return AdvisedError(name() + " was busy or changed during the run (" + what + ")" +
                                (others.empty() ? "" : "; " + others) + ".",
                            toolText,
                            "Sign again once no other program uses the token, and keep the "
                            "token plugged in meanwhile.");
    }

  private:
    // "the token 'label'"; by its serial, or the URI, before it is listed.
    std::string name() const {
        if (!found_.label.empty()) return "the token '" + found_.label + "'";
        if (!serial_.empty()) return "the token with the serial " + serial_;
        return "the token of '" + uriPath_ + "'";
    }

    std::string waitNotice() const {
        const std::string holder = turnHolder(state_, serial_);
        return "qvsignelf: waiting for another run's command on " + name() + " to finish" +
               (holder.empty() ? "" : " (" + holder + ")") + "\n";
    }

    std::string clearWarningAdvice() const {
        return "Check the PIN, then log in once with it to clear the warning, for example "
               "with pkcs11-tool --module " +
               shellQuote(module_) + " --token-label " + shellQuote(found_.label) +
               " --login --list-objects; then sign again.";
    }

    // The tokens that the module lists; refuses a module that does not load
    // or start, or finds no slot.
    std::pair<std::vector<TokenInfo>, std::string> listTokens() {
        const std::string command =
            "pkcs11-tool --module " + shellQuote(module_) + " --list-token-slots";
        const CommandResult listing = runInTurn(command, false);
        switch (moduleFailure(listing.errorOutput)) {
            case ModuleFailure::notLoaded:
                throw AdvisedError("the PKCS#11 module '" + module_ + "' cannot be loaded.",
                                   listing.errorOutput, moduleAdvice());
            case ModuleFailure::notStarted:
                throw AdvisedError(
                    "the PKCS#11 module '" + module_ + "' cannot start: its C_Initialize failed " +
                        "with " + initializeError(listing.errorOutput) + ".",
                    listing.errorOutput,
                    "Check the module's configuration (for SoftHSM2, the file that SOFTHSM2_CONF "
                    "names, by default /etc/softhsm/softhsm2.conf); the system log may hold the "
                    "module's own words.");
            case ModuleFailure::noSlots:
                throw AdvisedError(
                    "the PKCS#11 module '" + module_ +
                        "' found no card reader or card (\"No slots.\").",
                    {},
                    "Plug the reader and the card in, and check that the PC/SC service runs "
                    "(pcscd: systemctl start pcscd.socket).");
            default:
                return {readTokenList(listing.output), listing.errorOutput};
        }
    }

    // The listing; a token that another program holds may be missing from
    // it for a moment.
    std::pair<std::vector<TokenInfo>, std::string> listTokensOnceMore() {
        for (int tries = 1;; ++tries) {
            auto listing = listTokens();
            for (const TokenInfo& token : listing.first) {
                if (namesToken(uriPath_, token)) return listing;
            }
            if (tries == kTokenTries) return listing;
            waitForDescriptors(nullptr, 0, kTokenRetryMs);
            throwIfInterrupted();
        }
    }

    // The one token of the listing that the URI names; the PIN goes to no
    // other, so a URI that names several is refused before any login.
    TokenInfo single(const std::pair<std::vector<TokenInfo>, std::string>& listing) const {
        std::vector<TokenInfo> named;
        for (const TokenInfo& token : listing.first) {
            if (namesToken(uriPath_, token)) named.push_back(token);
        }
        if (named.size() == 1) return named.front();
        if (named.empty()) {
            throw AdvisedError(
                "no token that the module '" + module_ + "' reaches matches '" + uriPath_ + "'.",
                listing.second,
                "Plug the token in, and check the URI's token attributes against "
                "p11tool --list-tokens; or name the token's module with "
                "module-path or PKCS11_MODULE_PATH.");
        }
        std::string tokens;
        for (const TokenInfo& token : named) {
            tokens += (tokens.empty() ? "" : ", ") +
                      ("'" + token.label + "' (serial " + token.serial + ")");
        }
        throw AdvisedError("the key URI '" + uriPath_ + "' names no one token: the module '" +
                               module_ + "' reaches " + std::to_string(named.size()) +
                               " tokens that it matches, " + tokens + ".",
                           {},
                           "Name the token with token=<label> or serial=<serial> in the URI, so "
                           "that the PIN goes to that token alone.");
    }

    CommandRunner& runner_;
    std::string module_;
    std::string uriPath_;
    std::string keyUri_;
    TokenState state_;
    Waiter waiter_;
    std::string serial_;
    TokenInfo found_;
    bool loggedIn_ = false;
};

bool holds(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Logs in with the PIN, in the token's turn, and lists the token's objects.
std::vector<TokenObject> logIn(Token& token) {
    const std::string& label = token.label();
    const std::string command = "pkcs11-tool --module " + shellQuote(token.module()) + " --slot " +
                                shellQuote(token.slotId()) +
                                " --login --pin env:" + kPassPhraseVariable + " --list-objects";
    CommandResult listing = token.runInTurn(command, true);
    const std::string& errors = listing.errorOutput;
    if (holds(errors, "CKR_PIN_INCORRECT")) {
        const std::string markLost = token.loginFailed();
        throw AdvisedError(
            "the PIN is wrong for the token '" + label + "'." + token.triesLeft() + markLost, {},
            kPinAdvice);
    }
    if (holds(errors, "CKR_PIN_LOCKED")) throw token.lockedPin();
    if (holds(errors, "CKR_PIN_LEN_RANGE")) {
        throw AdvisedError("the token '" + label + "' did not take the PIN.", errors, kPinAdvice);
    }
    if (!errors.empty()) throw CommandError("error executing " + command, errors);
    token.loginSucceeded();
    std::vector<TokenObject> objects = readObjectList(listing.output);
    // A token that another program holds may list nothing for a moment.
    for (int tries = 1; objects.empty() && tries < kTokenTries; ++tries) {
        waitForDescriptors(nullptr, 0, kTokenRetryMs);
        throwIfInterrupted();
        objects = readObjectList(token.runInTurn(command, true).output);
    }
    return objects;
}

// The private key of the listing that the URI names.
TokenObject findKey(const Token& token, const std::vector<TokenObject>& objects) {
    std::vector<TokenObject> keys;
    for (const TokenObject& object : objects) {
        if (namesKey(token.uriPath(), object)) keys.push_back(object);
    }
    const char* const listAdvice =
        "List the token's keys with p11tool --login --list-privkeys and "
        "name one by its object or id attribute.";
    if (keys.empty()) {
        throw AdvisedError("the token '" + token.label() + "' holds no private key that matches '" +
                               token.uriPath() + "'.",
                           {}, listAdvice);
    }
    // The engine picks its own key among several: the URI must name one.
    if (keys.size() > 1) {
        throw AdvisedError("the key URI '" + token.uriPath() + "' matches " +
                               std::to_string(keys.size()) + " private keys on the token '" +
                               token.label() + "'.",
                           {}, listAdvice);
    }
    return keys.front();
}

AdvisedError noCertificate(const Token& token, const std::string& detail) {
    return AdvisedError("no certificate for the key '" + token.uriPath() + "': " + detail, {},
                        "Give the signer certificate and its CAs with -f (a PEM file with the "
                        "signer first, or a .pfx file under the PIN), or store the certificate "
                        "on the token with the key's ID.");
}

// The certificate's file among the user's copies of the token's
// certificates: one for each certificate as the token lists it, so that a
// certificate that the token holds anew is read anew.
std::string certificateCopy(const Token& token, const TokenObject& certificate) {
    return token.state().certificateCopy(token.serial(), certificate.id + '\n' + certificate.label +
                                                             '\n' + certificate.subject + '\n' +
                                                             certificate.serialNumber);
}

// True when the file holds a whole certificate (its end line, and nothing but
// blanks after it): a copy that a full disk or a power cut left empty or cut
// short is read anew.
bool isWholeCopy(const std::string& path) {
    const OpenFile file = OpenFile::ifPossible(path, O_RDONLY);
    if (!file.isOpen()) return false;
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(file.fd(), buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string end = "-----END CERTIFICATE-----";
    const std::size_t at = text.rfind(end);
    return at != std::string::npos &&
           text.find_first_not_of(" \t\r\n", at + end.size()) == std::string::npos;
}

// Keeps a copy of a certificate that this run read from the token, written
// under a name of its own, synced and moved into place. The copy only spares
// later runs a command: one that cannot be kept is said, and the run goes on.
void keepCopy(const std::string& exported, const std::string& copy) {
    const std::string part = copy + "." + std::to_string(getpid());
    const OpenFile from = OpenFile::ifPossible(exported, O_RDONLY);
    OpenFile to = OpenFile::ifPossible(part, O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR);
    const bool kept = from.isOpen() && to.isOpen() && copyFileBytes(from.fd(), to.fd()) == 0 &&
                      fsync(to.fd()) == 0 && rename(part.c_str(), copy.c_str()) == 0;
    if (kept) return;
    const int error = errno;
    unlink(part.c_str());
    writeErrIfPossible("qvsignelf: cannot keep a copy of the token's certificate in '" + copy +
                       "' (" + std::strerror(error) + ")\n");
}

// Writes the certificate whose ID is the key's into the signer's work file,
// and the token's other certificates into the CA candidates' file. Those not
// read from the token before are read in the token's turn into work files of
// this run, and then kept as the user's copies; the others are read from the
// copies.
std::function<void()> tokenCertificates(Token& token, CommandRunner& runner, const WorkFiles& files,
                                        const std::vector<TokenObject>& objects,
                                        const TokenObject& key) {
    std::optional<std::string> signer;
    std::string candidates;
    std::string exports;
    std::vector<std::pair<std::string, std::string>> toKeep;
    for (const TokenObject& object : objects) {
        if (!object.isCertificate()) continue;
        const std::string copy = certificateCopy(token, object);
        std::string source = copy;
        if (!isWholeCopy(copy)) {
            source = files.path(suffix::kCertificate) + "." + std::to_string(toKeep.size());
            exports +=
                token.p11tool("--export " + shellQuote(certificateUrl(token.serial(), object))) +
                " > " + shellQuote(source) + " && test -s " + shellQuote(source) + " && ";
            toKeep.emplace_back(source, copy);
        }
        if (!signer && !key.id.empty() && object.id == key.id) {
            signer = source;
        } else {
            candidates += " " + shellQuote(source);
        }
    }
    if (!signer)
        throw noCertificate(token, "the token holds none with its ID, and no -f was given.");
    if (!exports.empty()) {
        const CommandResult exported = token.runInTurn("(" + exports + ":)", false);
        for (const auto& [source, copy] : toKeep) {
            if (!exported.errorOutput.empty() || !isWholeCopy(source)) {
                throw token.busyOrChanged("its certificates could not be read",
                                          exported.errorOutput);
            }
        }
        for (const auto& [source, copy] : toKeep) keepCopy(source, copy);
    }
    const std::string signerSource = *signer;
    return [&runner, &files, signerSource, candidates] {
        runner.runOrThrow("cat " + shellQuote(signerSource) + " > " +
                          shellQuote(files.path(suffix::kCertificate)) + " && cat" + candidates +
                          " /dev/null > " + shellQuote(files.path(suffix::kCaChain)));
    };
}

// The certificates of a PEM file or a .pfx file, in their order: the first
// into the signer's work file, the others into the CA candidates' file. A
// .pfx file is read with the PIN.
void splitCertificateFile(CommandRunner& runner, const WorkFiles& files,
                          const std::string& certificatePath, const Token& token) {
    const std::string program =
        "BEGIN { printf \"\" > signer; printf \"\" > cas }"
        " /^-----BEGIN CERTIFICATE-----$/ { n++; inside = 1 }"
        " inside { print > (n == 1 ? signer : cas) }"
        " /^-----END CERTIFICATE-----$/ { inside = 0 }";
    const std::string command =
        "openssl storeutl -certs -passin " + kPassSource + " " + shellQuote(certificatePath) +
        " | awk -v signer=" + shellQuote(files.path(suffix::kCertificate)) +
        " -v cas=" + shellQuote(files.path(suffix::kCaChain)) + " " + shellQuote(program);
    const CommandResult split = runner.run(command);
    if (split.errorOutput.find("pkcs12") != std::string::npos) {
        throw AdvisedError(
            "'" + certificatePath +
                "' cannot be read with the token's PIN: with --key, a .pfx file is read with the "
                "PIN, so one with a password of its own cannot give the certificates.",
            split.errorOutput,
            "Give the certificates with -f as a PEM file, the signer first and then its CAs "
            "(openssl pkcs12 -in '" +
                certificatePath + "' -nokeys -out signer-and-cas.pem).");
    }
    if (!split.errorOutput.empty())
        throw CommandError("error executing " + command, split.errorOutput);
    if (isEmptyFile(files.path(suffix::kCertificate))) {
        throw noCertificate(token, "'" + certificatePath + "' holds no certificate.");
    }
}

// What the key's signatures must verify with: the signer certificate's
// public key in its work file.
struct SignerKeyCheck {
    Certificate signer;
    std::string publicKeyPath;
};

// Judges a signature of the key: the engine's complaint, and then the
// signature's verification with the certificate's public key, so that a
// certificate of another key is refused.
void requireMatchingSignature(CommandRunner& runner, const Token& token,
                              const SignerKeyCheck& check, const std::string& command,
                              const std::string& complaint, const std::string& verification) {
    if (signsWithSha512(check.signer.keyType) &&
        complaint.find("Unable to enumerate private keys") != std::string::npos) {
        throw AdvisedError("the PKCS#11 engine cannot list the keys of the token of '" +
                               token.uriPath() +
                               "': it holds a key of a type that the engine does not know "
                               "(such as Ed25519).",
                           complaint, "Keep the signing key on a token that holds no such key.");
    }
    requireSigningKey(command, complaint, check.signer.keyType);
    const CommandResult verdict = runner.run(verification);
    if (verdict.output != "Verified OK\n") {
        throw AdvisedError("the certificate '" + check.signer.subject +
                               "' belongs to another key than '" + token.uriPath() +
                               "': a test signature does not verify with it.",
                           verdict.errorOutput,
                           "Give this key's own certificate (with -f, or on the token with the "
                           "key's ID).");
    }
}

// Signs a newline with the key and verifies it: the check before a
// time-stamp exchange.
void requireMatchingKey(CommandRunner& runner, Token& token, const WorkFiles& files,
                        const SignerKeyCheck& check) {
    const std::string signature = shellQuote(files.path(suffix::kSignature));
    // The engine ends by a signal after a failed load; its text tells why.
    const std::string test = overTestData(token.engineSignCommand(signature));
    const std::string complaint = token.runEngine("(" + test + ") || :");
    requireMatchingSignature(
        runner, token, check, test, complaint,
        overTestData(verifyCommand(shellQuote(check.publicKeyPath), signature)));
}

// The key on the token. Unless a test signature was checked before, the
// file's own signature is checked as the test signature would be.
class TokenSigningKey : public SigningKey {
  public:
    TokenSigningKey(std::unique_ptr<Token> token, SignerKeyCheck check, bool checked, int bits)
        : token_(std::move(token)), check_(std::move(check)), checked_(checked), bits_(bits) {}

    void sign(CommandRunner& runner, const std::string& dataPath,
              const std::string& signaturePath) const override {
        const std::string command =
            token_->engineSignCommand(shellQuote(signaturePath), shellQuote(dataPath));
        const std::string complaint = token_->runEngine("(" + command + ") || :");
        if (!checked_) {
            requireMatchingSignature(
                runner, *token_, check_, command, complaint,
                verifyCommand(shellQuote(check_.publicKeyPath), shellQuote(signaturePath),
                              shellQuote(dataPath)));
        } else if (!complaint.empty()) {
            throw CommandError("error executing " + command, complaint);
        }
    }
    int bits() const override { return bits_; }

  private:
    std::unique_ptr<Token> token_;
    SignerKeyCheck check_;
    bool checked_;
    int bits_;
};

}  // namespace

KeyUri readKeyUri(const std::string& uri) {
    const KeyUri read = parseKeyUri(uri);
    if (!read.isPkcs11) {
        throw AdvisedError("the key '" + uri + "' is not a PKCS#11 URI.", {},
                           "Name the key as pkcs11:token=<label>;object=<label> or ...;id=<id>.");
    }
    if (uri.find(' ') != std::string::npos) {
        throw AdvisedError(
            "the key URI '" + uri + "' holds spaces, which RFC 7512 URIs write percent-encoded.",
            {}, "Write each space as %20: '" + spacesEncoded(uri) + "'.");
    }
    if (read.holdsPin) {
        throw AdvisedError(
            "the key URI holds the PIN (pin-value), which would show in the process list, the "
            "echo and messages.",
            {}, "Remove pin-value from the URI. " + kPinAdvice);
    }
    return read;
}

std::string tokenModule(const KeyUri& uri) {
    if (!uri.modulePath.empty()) return uri.modulePath;
    const char* fromEnvironment = std::getenv("PKCS11_MODULE_PATH");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
    return QVSIGNELF_P11_KIT_PROXY;
}

std::unique_ptr<SigningKey> prepareTokenSigner(CommandRunner& runner, const WorkFiles& files,
                                               const TokenSigning& signing) {
    const KeyUri& uri = signing.uri;
    std::size_t pinLength = signing.pinLength;
    if (!uri.pinSource.empty()) {
        const std::string pin = pinFromSource(uri.pinSource);
        pinLength = pin.size();
        runner.setSecret(kPassPhraseVariable, pin);
    } else if (pinLength == 0) {
        throw AdvisedError("no PIN for the token of the key '" + uri.path + "'.", {}, kPinAdvice);
    }
    auto token = std::make_unique<Token>(runner, tokenModule(uri), uri.path);
    const bool fromToken = signing.certificatePath.empty();
    std::function<void()> writeCertificates;
    {
        const TokenTurn turn = token->find();
        token->refuseRiskyLogin(pinLength);
        const std::vector<TokenObject> objects = logIn(*token);
        const TokenObject key = findKey(*token, objects);
        if (fromToken) writeCertificates = tokenCertificates(*token, runner, files, objects, key);
    }
    if (fromToken) {
        writeCertificates();
    } else {
        splitCertificateFile(runner, files, signing.certificatePath, *token);
    }
    const Certificate signer = checkSignerFile(runner, files);
    checkCaFile(runner, files, signer, fromToken ? CaSource::token : CaSource::certificateFile);
    SignerKeyCheck check{signer, files.path(suffix::kPublicKey)};
    runner.runOrThrow("openssl x509 -in " + shellQuote(files.path(suffix::kCertificate)) +
                      " -pubkey -noout -out " + shellQuote(check.publicKeyPath));
    if (signing.timestamped) {
        requireMatchingKey(runner, *token, files, check);
    } else if (!signsWithSha512(signer.keyType)) {
        // The certificate's key type says it without a test signature.
        throw unusableKey(signer.keyType);
    }
    const int bits = readKeyBits(runner, check.publicKeyPath);
    return std::make_unique<TokenSigningKey>(std::move(token), std::move(check),
                                             signing.timestamped, bits);
}

}  // namespace qvsignelf
