#include "SignerCertificate.h"

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "AdvisedError.h"
#include "CommandRunner.h"
#include "Sections.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

const char* const kCertificateBegin = "-----BEGIN CERTIFICATE-----";
// What readCertificates() names in its error.
const char* const kSignerSection = "the signer certificate section";
const char* const kCaSection = "the CA certificate section";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The lines that openssl pkcs12 writes before a certificate's PEM block.
bool isExportLine(const std::string& line) {
    for (const char byte : line) {
        if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) return false;
    }
    return line == "Bag Attributes" || line == "Bag Attributes: <No Attributes>" ||
           startsWith(line, "    ") || startsWith(line, "subject=") || startsWith(line, "issuer=");
}

// openssl reads PEM text in pieces of at most 254 bytes, each of which may
// begin a block, however long the line it is cut from. The program prints the
// lines before the first piece that begins a block, and every piece that does;
// such a piece inside a longer line is marked, since signing writes none.
const char* const kHiddenMark = "hidden: ";
const char* const kPemLinesProgram =
    "{ for (i = 1; i == 1 || i <= length($0); i += 254) {"
    " piece = substr($0, i, 254);"
    " if (piece ~ /^-----BEGIN/) { print (i == 1 ? \"\" : \"hidden: \") piece; begun = 1 }"
    " else if (i == 1 && !begun) print $0 } }";

void refuseHiddenBlock(const std::string& line) {
    if (startsWith(line, kHiddenMark)) {
        throw SignerCertificateError(
            "the signer certificate section holds a PEM block inside a longer line.");
    }
}

void requireSignerSection(CommandRunner& runner, const std::string& certificatePath) {
    std::istringstream lines(runner
                                 .runOrThrow("LC_ALL=C awk " + shellQuote(kPemLinesProgram) + " " +
                                             shellQuote(certificatePath))
                                 .output);
    // Skips openssl's own lines: the first other one must open the certificate.
    std::string line;
    while (std::getline(lines, line) && isExportLine(line)) continue;
    refuseHiddenBlock(line);
    if (line != kCertificateBegin) {
        throw SignerCertificateError(
            "the signer certificate section holds other data before its first PEM certificate.");
    }
    while (std::getline(lines, line)) {
        refuseHiddenBlock(line);
        if (line != kCertificateBegin) {
            throw SignerCertificateError(
                "the signer certificate section holds a PEM block that is not a certificate.");
        }
    }
}

// Prints every certificate of the PEM file, in order.
CommandResult certificatePrintout(CommandRunner& runner, const std::string& path) {
    return runner.run("openssl storeutl -noout -text -certs " + shellQuote(path));
}

// The certificates of the printout; nothing when one of them does not decode.
std::optional<std::vector<Certificate>> decoded(const CommandResult& printout) {
    if (!printout.errorOutput.empty()) return std::nullopt;
    auto certificates = readCertificatePrintout(printout.output);
    if (!certificates || certificates->empty()) return std::nullopt;
    return certificates;
}

std::optional<std::vector<Certificate>> readDecodable(CommandRunner& runner,
                                                      const std::string& path) {
    return decoded(certificatePrintout(runner, path));
}

SignerCertificateError undecodable(const std::string& holder, std::string errorOutput = {}) {
    return SignerCertificateError(holder + " holds a certificate that does not decode.",
                                  std::move(errorOutput));
}

std::vector<Certificate> readCertificates(CommandRunner& runner, const std::string& path,
                                          const std::string& holder) {
    const CommandResult printout = certificatePrintout(runner, path);
    auto certificates = decoded(printout);
    if (!certificates) throw undecodable(holder, printout.errorOutput);
    return *certificates;
}

// Reads the .pfx file with openssl pkcs12. A file that the default provider
// cannot decrypt is read again with the legacy provider, and so from then on.
class PfxFile {
  public:
    PfxFile(CommandRunner& runner, std::string path) : runner_(runner), path_(std::move(path)) {}

    void exportCertificates(const char* selection, const std::string& outPath) {
        run(std::string(selection) + " -nokeys -in " + shellQuote(path_) + " -password " +
            kPassSource + " -out " + shellQuote(outPath));
    }

    void exportPrivateKey(const std::string& keyPath) {
        run("-nocerts -in " + shellQuote(path_) + " -passin " + kPassSource + " -passout " +
            kPassSource + " -out " + shellQuote(keyPath));
    }

  private:
    std::string commandLine(const std::string& options) const {
        return std::string("openssl pkcs12 ") + (legacy_ ? "-legacy " : "") + options;
    }

    void run(const std::string& options) {
        CommandResult result = runner_.run(commandLine(options));
        if (!legacy_ && needsLegacyProvider(result.errorOutput)) {
            legacy_ = true;
            result = runner_.run(commandLine(options));
        }
        if (!result.errorOutput.empty()) {
            const std::string whatToDo = advice(result.errorOutput);
            throw AdvisedError("error executing " + commandLine(options),
                               std::move(result.errorOutput), whatToDo);
        }
    }

    // What the user can do about a .pfx file that openssl could not read.
    std::string advice(const std::string& errorOutput) const {
        if (path_.empty()) {
            return "Signing needs the .pfx file that holds the signer certificate and its key: "
                   "give it with -f.";
        }
        if (isWrongPassPhrase(errorOutput)) {
            return "The pass phrase is missing or wrong: give the pass phrase of '" + path_ +
                   "' with -p or in the environment variable " + kPassPhraseVariable + ".";
        }
        return "";
    }

    CommandRunner& runner_;
    std::string path_;
    bool legacy_ = false;
};

// Refuses an export that would put a private key text into a section.
void refusePrivateKeyText(CommandRunner& runner, const std::string& path, const char* message) {
    const CommandResult found =
        runner.run("grep " + shellQuote("PRIVATE KEY") + " " + shellQuote(path));
    if (!found.output.empty()) throw CommandError(message, found.errorOutput);
}

// The signer certificate, once it is known to be fit to sign code now.
Certificate checkedSigner(CommandRunner& runner, const std::string& certificatePath) {
    requireSignerSection(runner, certificatePath);
    const Certificate signer = readCertificates(runner, certificatePath, kSignerSection).front();
    requireCodeSigner(signer);
    requireValidAt(signer, std::time(nullptr));
    return signer;
}

// A signer whose issuer the .pfx file does not hold verifies only where the
// trust store holds that issuer: openssl verify, stopping at any trusted
// certificate, says whether the store here does. Its verdict is read from
// both streams, which no failure report shows. Any other failure of the
// signer is left to verification to report, as before.
void requireTrustedIssuer(CommandRunner& runner, const std::string& certificatePath,
                          const Certificate& signer) {
    const CommandResult verdict =
        runner.run("openssl verify -partial_chain " + shellQuote(certificatePath) + " 2>&1");
    if (verdict.output.find("error 20 at 0 depth lookup") != std::string::npos) {
        throw missingIssuer(signer);
    }
}

// The .pfx file's key, exported into its work file under the pass phrase.
class PfxKey : public SigningKey {
  public:
    PfxKey(std::string keyPath, int bits) : keyPath_(std::move(keyPath)), bits_(bits) {}

    void sign(CommandRunner& runner, const std::string& dataPath,
              const std::string& signaturePath) const override {
        runner.runOrThrow("openssl dgst -sha512 " + keyOptions(keyPath_) + " -out " +
                          shellQuote(signaturePath) + " " + shellQuote(dataPath));
    }
    int bits() const override { return bits_; }

    static std::string keyOptions(const std::string& keyPath) {
        return "-sign " + shellQuote(keyPath) + " -passin " + kPassSource;
    }

  private:
    std::string keyPath_;
    int bits_;
};

}  // namespace

Certificate checkSignerFile(CommandRunner& runner, const WorkFiles& files) {
    const std::string certificate = files.path(suffix::kCertificate);
    refusePrivateKeyText(runner, certificate, "certificate shouldn't include signing private key.");
    return checkedSigner(runner, certificate);
}

void checkCaFile(CommandRunner& runner, const WorkFiles& files, const Certificate& signer) {
    const std::string chain = files.path(suffix::kCaChain);
    refusePrivateKeyText(runner, chain, "certificate chain shouldn't include signing private key.");
    const std::vector<Certificate> cas = isEmptyFile(chain)
                                             ? std::vector<Certificate>{}
                                             : readCertificates(runner, chain, kCaSection);
    requireSigningChain(signer, cas);
    if (!holdsIssuer(signer, cas)) {
        requireTrustedIssuer(runner, files.path(suffix::kCertificate), signer);
    }
}

void requireSha512SigningKey(const std::function<std::string(const std::string&)>& run,
                             const std::string& test, const std::string& keyType) {
    if (run(test).empty()) return;
    if (!signsWithSha512(keyType)) throw unusableKey(keyType);
    throw CommandError("error executing " + test, run(test));
}

std::unique_ptr<SigningKey> prepareSigner(CommandRunner& runner, const WorkFiles& files,
                                          const std::string& pfxPath) {
    const std::string privateKey = files.path(suffix::kPrivateKey);
    PfxFile pfx(runner, pfxPath);

    pfx.exportCertificates("-clcerts", files.path(suffix::kCertificate));
    const Certificate signer = checkSignerFile(runner, files);
    pfx.exportCertificates("-cacerts", files.path(suffix::kCaChain));
    checkCaFile(runner, files, signer);
    pfx.exportPrivateKey(privateKey);
    // openssl's complaint about a key that cannot sign goes to standard
    // output: both streams are read.
    requireSha512SigningKey(
        [&](const std::string& test) { return runner.run(test + " 2>&1").output; },
        "echo | openssl dgst -sha512 " + PfxKey::keyOptions(privateKey) + " -out /dev/null",
        signer.keyType);
    return std::make_unique<PfxKey>(privateKey, readKeyBits(runner, privateKey, kPassSource));
}

std::vector<Certificate> readSignerSection(CommandRunner& runner,
                                           const std::string& certificatePath) {
    requireSignerSection(runner, certificatePath);
    return readCertificates(runner, certificatePath, kSignerSection);
}

bool chainVerifies(CommandRunner& runner, const std::string& certificatePath,
                   const std::string& untrustedPath,
                   const std::vector<Certificate>& signerCertificates) {
    const auto untrusted = untrustedPath == certificatePath
                               ? std::optional<std::vector<Certificate>>(signerCertificates)
                               : readDecodable(runner, untrustedPath);
    const std::string command = std::string("openssl verify -show_chain ") + kNameOption +
                                " -untrusted " + shellQuote(untrustedPath) + " " +
                                shellQuote(certificatePath);
    const CommandResult verification = runner.run(command);
    if (!verification.errorOutput.empty()) {
        const bool outsideTrustStore = chainEndsOutsideTrustStore(verification.errorOutput);
        const Certificate& signer = signerCertificates.front();
        throw AdvisedError("error executing " + command, verification.errorOutput,
                           outsideTrustStore ? untrustedRootAdvice(chainTop(
                                                   signer, untrusted.value_or(signerCertificates)))
                                             : "");
    }
    const auto chain = readVerifiedChain(verification.output, certificatePath);
    if (!chain) return false;
    if (!untrusted) throw undecodable(kCaSection);
    requireCodeSigner(signerCertificates.front());
    requireCodeSigningChain(*chain, *untrusted);
    return true;
}

}  // namespace qvsignelf
