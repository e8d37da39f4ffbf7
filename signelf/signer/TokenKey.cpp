#include "TokenKey.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "AdvisedError.h"
#include "CommandRunner.h"
#include "Console.h"
#include "Interrupts.h"
#include "OpenFile.h"
#include "Placeholders.h"
#include "SignatureScheme.h"
#include "Text.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

const char* const kEngineBanner = "Engine \"pkcs11\" set.";
const std::string kPinAdvice = std::string(
                                   "Give the token's user PIN with -p or in the "
                                   "environment variable ") +
                               kPassPhraseVariable + ".";

// The first line of the file that a pin-source names ("file:" and a path, or
// a path).
std::string pinFromSource(const std::string& source) {
    const std::string scheme = "file:";
    const std::string path = startsWith(source, scheme) ? source.substr(scheme.size()) : source;
    std::ifstream file(path);
    std::string pin;
    if (!file || !std::getline(file, pin)) {
        throw AdvisedError("cannot read the PIN from the key URI's pin-source '" + path + "'.", {},
                           "Name a readable file that holds the PIN, or " + kPinAdvice);
    }
    return pin;
}

// Runs of the processes that open one module take turns: SoftHSM's file
// store, and many real tokens, fail a key operation while another process
// holds the token. The turn is a lock on the module file, which every run
// opens, whoever it belongs to; a run that waits longer than a moment says so.
class ModuleTurn {
  public:
    // A module that cannot be opened cannot be loaded either: the command
    // says so.
    explicit ModuleTurn(const std::string& modulePath)
        : module_(OpenFile::ifPossible(modulePath, O_RDONLY)) {
        if (module_.isOpen()) waitForTurn(modulePath);
    }

  private:
    void waitForTurn(const std::string& modulePath) const {
        constexpr int kRetryMs = 10;
        constexpr auto kQuietWait = std::chrono::seconds(1);
        const auto start = std::chrono::steady_clock::now();
        bool said = false;
        while (flock(module_.fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            if (!said && std::chrono::steady_clock::now() - start >= kQuietWait) {
                writeErrIfPossible("qvsignelf: waiting for another run's command on the module '" +
                                   modulePath + "' to finish\n");
                said = true;
            }
            waitForDescriptors(nullptr, 0, kRetryMs);
            throwIfInterrupted();
        }
    }

    OpenFile module_;
};

// The token commands of one signing, each in its turn on the module.
class Token {
  public:
    Token(CommandRunner& runner, std::string module, std::string keyUri)
        : runner_(runner), module_(std::move(module)), keyUri_(std::move(keyUri)) {}

    CommandResult run(const std::string& commandLine) const {
        const ModuleTurn turn(module_);
        return runner_.run(commandLine);
    }

    CommandResult runOrThrow(const std::string& commandLine) const {
        const ModuleTurn turn(module_);
        return runner_.runOrThrow(commandLine);
    }

    // The command through openssl's PKCS#11 engine: openssl's other text on
    // standard error, without the line with which the engine says it is set.
    std::string runEngine(const std::string& commandLine) const {
        std::istringstream lines(run(commandLine).errorOutput);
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

    std::string engineKeyOptions() const {
        return "-sign " + shellQuote(keyUri_) + " -keyform engine -engine pkcs11 -passin " +
               kPassSource;
    }

    std::string engineSignCommand(const std::string& signatureWord,
                                  const std::string& dataWord = {}) const {
        return "PKCS11_MODULE_PATH=" + shellQuote(module_) + " " +
               signCommand(engineKeyOptions(), signatureWord, dataWord);
    }

    const std::string& module() const { return module_; }
    const std::string& keyUri() const { return keyUri_; }

  private:
    CommandRunner& runner_;
    std::string module_;
    std::string keyUri_;
};

std::string moduleAdvice() {
    return "Install the token's PKCS#11 module, or name it with the URI's module-path or the "
           "environment variable PKCS11_MODULE_PATH.";
}

// The token that the URI names, as the module lists it; refuses a module that
// does not load, a URI that names no token, and a token whose PIN is locked.
TokenInfo findToken(const Token& token, const std::string& uriPath) {
    const std::string command =
        "pkcs11-tool --module " + shellQuote(token.module()) + " --list-token-slots";
    const CommandResult listing = token.run(command);
    if (listing.errorOutput.find("Failed to load pkcs11 module") != std::string::npos) {
        throw AdvisedError("the PKCS#11 module '" + token.module() + "' cannot be loaded.",
                           listing.errorOutput, moduleAdvice());
    }
    for (const TokenInfo& found : readTokenList(listing.output)) {
        if (!namesToken(uriPath, found)) continue;
        if (found.hasFlag("user PIN locked")) {
            throw AdvisedError(
                "the user PIN of the token '" + found.label + "' is locked.", {},
                "Unlock it with the token's security officer PIN (pkcs11-tool --unlock-pin, or "
                "the vendor's tool), then sign again.");
        }
        return found;
    }
    throw AdvisedError(
        "no token that the module '" + token.module() + "' reaches matches '" + uriPath + "'.",
        listing.errorOutput,
        "Plug the token in, and check the URI's token attributes against "
        "p11tool --list-tokens; or name the token's module with module-path or "
        "PKCS11_MODULE_PATH.");
}

std::string triesLeft(const TokenInfo& token) {
    if (token.hasFlag("final user PIN try")) {
        return " The token allows one more try before it locks the PIN.";
    }
    if (token.hasFlag("user PIN count low")) {
        return " The token allows only a few more tries before it locks the PIN.";
    }
    return "";
}

// Logs in with the PIN and returns the URL of the key that the URI names.
std::string findKey(const Token& token, const TokenInfo& found) {
    const std::string& label = found.label;
    const CommandResult listing =
        token.run("GNUTLS_PIN=\"$" + std::string(kPassPhraseVariable) + "\" " +
                  token.p11tool("--login --list-privkeys " + shellQuote(token.keyUri())));
    if (listing.errorOutput.find("Wrong PIN") != std::string::npos ||
        listing.errorOutput.find("wrong password") != std::string::npos) {
        throw AdvisedError("the PIN is wrong for the token '" + label + "'." + triesLeft(found), {},
                           kPinAdvice);
    }
    // p11tool takes no PIN that the token refuses to read (one too long).
    if (listing.errorOutput.find("No PIN given") != std::string::npos) {
        throw AdvisedError("the token '" + label + "' did not take the PIN.", listing.errorOutput,
                           kPinAdvice);
    }
    const std::vector<std::string> keys = listedUrls(listing.output);
    const char* const listAdvice =
        "List the token's keys with p11tool --login --list-privkeys and "
        "name one by its object or id attribute.";
    if (keys.empty()) {
        throw AdvisedError(
            "the token '" + label + "' holds no private key that matches '" + token.keyUri() + "'.",
            listing.errorOutput, listAdvice);
    }
    // The engine picks its own key among several: the URI must name one.
    if (keys.size() > 1) {
        throw AdvisedError("the key URI '" + token.keyUri() + "' matches " +
                               std::to_string(keys.size()) + " private keys on the token '" +
                               label + "'.",
                           {}, listAdvice);
    }
    return keys.front();
}

AdvisedError noCertificate(const Token& token, const std::string& detail,
                           const std::string& toolText = {}) {
    return AdvisedError("no certificate for the key '" + token.keyUri() + "': " + detail, toolText,
                        "Give the signer certificate and its CAs with -f (a PEM file with the "
                        "signer first, or a .pfx file), or store the certificate on the token "
                        "with the key's ID.");
}

std::string exportCommand(const Token& token, const std::string& url) {
    return token.p11tool("--export " + shellQuote(url));
}

// Writes the certificate whose ID is the key's into the signer's work file,
// and the token's other certificates into the CA candidates' file.
void exportTokenCertificates(const Token& token, const WorkFiles& files,
                             const std::string& keyUrl) {
    const std::string id = urlAttribute(keyUrl, "id");
    const CommandResult listing =
        token.run(token.p11tool("--list-all-certs " + shellQuote(tokenUrl(keyUrl))));
    std::optional<std::string> signer;
    std::string candidates;
    for (const std::string& url : listedUrls(listing.output)) {
        if (!signer && !id.empty() && urlAttribute(url, "id") == id) {
            signer = url;
        } else {
            candidates += exportCommand(token, url) + "; ";
        }
    }
    if (!signer) {
        throw noCertificate(token, "the token holds none with its ID, and no -f was given.",
                            listing.errorOutput);
    }
    token.runOrThrow("(" + exportCommand(token, *signer) + ") > " +
                     shellQuote(files.path(suffix::kCertificate)));
    token.runOrThrow("(" + candidates + ":) > " + shellQuote(files.path(suffix::kCaChain)));
}

// The certificates of a PEM file or a .pfx file, in their order: the first
// into the signer's work file, the others into the CA candidates' file.
void splitCertificateFile(CommandRunner& runner, const WorkFiles& files,
                          const std::string& certificatePath, const Token& token) {
    const std::string program =
        "BEGIN { printf \"\" > signer; printf \"\" > cas }"
        " /^-----BEGIN CERTIFICATE-----$/ { n++; inside = 1 }"
        " inside { print > (n == 1 ? signer : cas) }"
        " /^-----END CERTIFICATE-----$/ { inside = 0 }";
    runner.runOrThrow(
        "openssl storeutl -certs -passin " + kPassSource + " " + shellQuote(certificatePath) +
        " | awk -v signer=" + shellQuote(files.path(suffix::kCertificate)) +
        " -v cas=" + shellQuote(files.path(suffix::kCaChain)) + " " + shellQuote(program));
    if (isEmptyFile(files.path(suffix::kCertificate))) {
        throw noCertificate(token, "'" + certificatePath + "' holds no certificate.");
    }
}

// The key on the token, once its test signature verified with the signer
// certificate.
class TokenSigningKey : public SigningKey {
  public:
    TokenSigningKey(Token token, int bits) : token_(std::move(token)), bits_(bits) {}

    void sign(CommandRunner& /*runner: the token's own*/, const std::string& dataPath,
              const std::string& signaturePath) const override {
        const std::string command =
            token_.engineSignCommand(shellQuote(signaturePath), shellQuote(dataPath));
        const std::string errors = token_.runEngine(command);
        if (!errors.empty()) throw CommandError("error executing " + command, errors);
    }
    int bits() const override { return bits_; }

  private:
    Token token_;
    int bits_;
};

// Signs a newline with the key and verifies it with the certificate's public
// key, so that a certificate of another key is refused.
void requireMatchingKey(CommandRunner& runner, const Token& token, const WorkFiles& files,
                        const Certificate& signer) {
    const std::string signature = shellQuote(files.path(suffix::kSignature));
    const std::string publicKey = shellQuote(files.path(suffix::kPublicKey));
    // The engine ends by a signal after a failed load; its text tells why.
    const std::string test = overTestData(token.engineSignCommand(signature));
    const std::string complaint = token.runEngine("(" + test + ") || :");
    if (signsWithSha512(signer.keyType) &&
        complaint.find("Unable to enumerate private keys") != std::string::npos) {
        throw AdvisedError("the PKCS#11 engine cannot list the keys of the token of '" +
                               token.keyUri() +
                               "': it holds a key of a type that the engine does not know "
                               "(such as Ed25519).",
                           complaint, "Keep the signing key on a token that holds no such key.");
    }
    requireSigningKey(test, complaint, signer.keyType);
    const CommandResult verdict = runner.run(overTestData(verifyCommand(publicKey, signature)));
    if (verdict.output != "Verified OK\n") {
        throw AdvisedError("the certificate '" + signer.subject +
                               "' belongs to another key than '" + token.keyUri() +
                               "': a test signature does not verify with it.",
                           verdict.errorOutput,
                           "Give this key's own certificate (with -f, or on the token with the "
                           "key's ID).");
    }
}

}  // namespace

KeyUri readKeyUri(const std::string& uri) {
    const KeyUri read = parseKeyUri(uri);
    if (!read.isPkcs11) {
        throw AdvisedError("the key '" + uri + "' is not a PKCS#11 URI.", {},
                           "Name the key as pkcs11:token=<label>;object=<label> or ...;id=<id>.");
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
    const KeyUri uri = readKeyUri(signing.keyUri);
    if (!uri.pinSource.empty()) {
        runner.setSecret(kPassPhraseVariable, pinFromSource(uri.pinSource));
    } else if (!signing.pinGiven) {
        throw AdvisedError("no PIN for the token of the key '" + uri.path + "'.", {}, kPinAdvice);
    }
    Token token(runner, tokenModule(uri), uri.path);
    const TokenInfo found = findToken(token, uri.path);
    const std::string keyUrl = findKey(token, found);
    const bool fromToken = signing.certificatePath.empty();
    if (fromToken) {
        exportTokenCertificates(token, files, keyUrl);
    } else {
        splitCertificateFile(runner, files, signing.certificatePath, token);
    }
    const Certificate signer = checkSignerFile(runner, files);
    checkCaFile(runner, files, signer, fromToken ? CaSource::token : CaSource::certificateFile);
    runner.runOrThrow("openssl x509 -in " + shellQuote(files.path(suffix::kCertificate)) +
                      " -pubkey -noout -out " + shellQuote(files.path(suffix::kPublicKey)));
    requireMatchingKey(runner, token, files, signer);
    const int bits = readKeyBits(runner, files.path(suffix::kPublicKey));
    return std::make_unique<TokenSigningKey>(std::move(token), bits);
}

}  // namespace qvsignelf
