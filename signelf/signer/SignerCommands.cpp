#include "SignerCommands.h"

#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "AdvisedError.h"
#include "CommandRunner.h"
#include "Console.h"
#include "Placeholders.h"
#include "SignatureScheme.h"
#include "SignerChain.h"
#include "Text.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

const char* const kCertificateBegin = "-----BEGIN CERTIFICATE-----";
// What readCertificates() names in its error.
const char* const kSignerSection = "the signer certificate section";
const char* const kCaSection = "the CA certificate section";

// The lines that openssl pkcs12 writes before a certificate's PEM block.
bool isExportLine(const std::string& line) {
    for (const char byte : line) {
        if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) return false;
    }
    return line == "Bag Attributes" || line == "Bag Attributes: <No Attributes>" ||
           startsWith(line, "    ") || startsWith(line, "subject=") || startsWith(line, "issuer=");
}

// openssl reads PEM text in pieces of at most 254 bytes, each of which may
// begin a block, however long the line it is cut from. The lines before the
// first piece that begins a block count as they are, and every piece that
// does; such a piece inside a longer line is marked, since signing writes
// none.
const char* const kHiddenMark = "hidden: ";
constexpr size_t kPemPiece = 254;

std::vector<std::string> pemLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream input(text);
    bool begun = false;
    for (std::string line; std::getline(input, line);) {
        for (size_t at = 0; at == 0 || at < line.size(); at += kPemPiece) {
            const std::string piece = line.substr(at, kPemPiece);
            if (startsWith(piece, "-----BEGIN")) {
                lines.push_back((at == 0 ? "" : kHiddenMark) + piece);
                begun = true;
            } else if (at == 0 && !begun) {
                lines.push_back(line);
            }
        }
    }
    return lines;
}

void refuseHiddenBlock(const std::string& line) {
    if (startsWith(line, kHiddenMark)) {
        throw SignerCertificateError(
            "the signer certificate section holds a PEM block inside a longer line.");
    }
}

void requireSignerSection(const std::string& certificatePath) {
    const std::vector<std::string> lines = pemLines(fileText(certificatePath));
    // Skips openssl's own lines: the first other one must open the certificate.
    auto line = lines.begin();
    while (line != lines.end() && isExportLine(*line)) ++line;
    const std::string first = line == lines.end() ? std::string() : *line;
    refuseHiddenBlock(first);
    if (first != kCertificateBegin) {
        throw SignerCertificateError(
            "the signer certificate section holds other data before its first PEM certificate.");
    }
    for (++line; line != lines.end(); ++line) {
        refuseHiddenBlock(*line);
        if (*line != kCertificateBegin) {
            throw SignerCertificateError(
                "the signer certificate section holds a PEM block that is not a certificate.");
        }
    }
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

    const std::string& path() const { return path_; }

  private:
    std::string commandLine(const std::string& options) const {
        return std::string("openssl pkcs12 ") + (legacy_ ? "-legacy " : "") + options;
    }

    // A file without a MAC is read as any other: openssl reads it, and only
    // warns.
    void run(const std::string& options) {
        CommandResult result = runner_.run(commandLine(options));
        if (!legacy_ && needsLegacyProvider(result.errorOutput)) {
            legacy_ = true;
            result = runner_.run(commandLine(options));
        }
        result.errorOutput = withoutMacWarning(result.errorOutput);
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
void refusePrivateKeyText(const std::string& path, const char* message) {
    if (fileText(path).find("PRIVATE KEY") != std::string::npos) throw CommandError(message, "");
}

// The signer certificate, once it is known to be fit to sign code now.
Certificate checkedSigner(CommandRunner& runner, const std::string& certificatePath) {
    requireSignerSection(certificatePath);
    const Certificate signer = readCertificates(runner, certificatePath, kSignerSection).front();
    requireCodeSigner(signer);
    requireValidAt(signer, std::time(nullptr));
    return signer;
}

// A .pfx file without a signer certificate: refused for what it lacks.
[[noreturn]] void refuseWithoutSigner(CommandRunner& runner, PfxFile& pfx,
                                      const std::string& keyPath) {
    pfx.exportPrivateKey(keyPath);
    const CommandResult found =
        runner.run("grep -c " + shellQuote("PRIVATE KEY-----") + " " + shellQuote(keyPath));
    if (found.output.empty() || found.output == "0\n") throw noPrivateKey(pfx.path());
    throw keyWithoutCertificate(pfx.path());
}

// Leaves the signer certificate alone in its work file. A .pfx file with
// several keys (a key store's entries) is signed with the key of the only
// code signer among their certificates, which standard error names; the
// local key ID that pairs that certificate with its key is returned. None
// when the file holds one key.
std::optional<std::string> selectSigner(CommandRunner& runner, const WorkFiles& files,
                                        PfxFile& pfx) {
    const std::string certificate = files.path(suffix::kCertificate);
    if (isEmptyFile(certificate)) refuseWithoutSigner(runner, pfx, files.path(suffix::kPrivateKey));
    const std::vector<PfxEntry> entries = readPfxEntries(fileText(certificate));
    if (entries.size() < 2) return std::nullopt;
    const std::vector<Certificate> certificates =
        readCertificates(runner, certificate, kSignerSection);
    const size_t chosen = onlyCodeSigner(pfx.path(), certificates, entries);
    writeErr(
        "qvsignelf: " +
        chosenSignerNote(pfx.path(), certificates.size(), certificates[chosen], entries[chosen]) +
        '\n');
    const std::string single = files.path(suffix::kChosenSigner);
    copyCertificate(runner, certificate, chosen, single);
    runner.runOrThrow("mv " + shellQuote(single) + " " + shellQuote(certificate));
    return entries[chosen].localKeyId;
}

// Exports the signing key: the one of that local key ID, when the file holds
// several.
void exportSigningKey(CommandRunner& runner, const WorkFiles& files, PfxFile& pfx,
                      const std::optional<std::string>& localKeyId) {
    const std::string privateKey = files.path(suffix::kPrivateKey);
    if (!localKeyId) {
        pfx.exportPrivateKey(privateKey);
        return;
    }
    const std::string allKeys = files.path(suffix::kPfxKeys);
    pfx.exportPrivateKey(allKeys);
    // The key's PEM block is the first after the attribute line of its ID.
    const std::string pick =
        "{ line = $0; sub(/ +$/, \"\", line) } line == \"    localKeyID: " + *localKeyId +
        "\" { found = 1 } found && /^-----BEGIN/ { on = 1 } on { print } "
        "on && /^-----END/ { exit }";
    runner.runOrThrow("awk " + shellQuote(pick) + " " + shellQuote(allKeys) + " > " +
                      shellQuote(privateKey));
}

// The .pfx file's key, exported into its work file under the pass phrase.
class PfxKey : public SigningKey {
  public:
    PfxKey(std::string keyPath, int bits, std::string keyType)
        : keyPath_(std::move(keyPath)), bits_(bits), keyType_(std::move(keyType)) {}

    // openssl's complaint about a key that cannot sign goes to standard
    // output: both streams are read.
    void sign(CommandRunner& runner, const std::string& dataPath,
              const std::string& signaturePath) const override {
        const std::string command =
            signCommand(keyOptions(keyPath_), shellQuote(signaturePath), shellQuote(dataPath));
        requireSigningKey(command, runner.run(command + " 2>&1").output, keyType_);
    }
    int bits() const override { return bits_; }

    static std::string keyOptions(const std::string& keyPath) {
        return "-sign " + shellQuote(keyPath) + " -passin " + kPassSource;
    }

  private:
    std::string keyPath_;
    int bits_;
    std::string keyType_;
};

}  // namespace

Certificate checkSignerFile(CommandRunner& runner, const WorkFiles& files) {
    const std::string certificate = files.path(suffix::kCertificate);
    refusePrivateKeyText(certificate, "certificate shouldn't include signing private key.");
    return checkedSigner(runner, certificate);
}

void checkCaFile(CommandRunner& runner, const WorkFiles& files, const Certificate& signer,
                 CaSource source) {
    const std::string chain = files.path(suffix::kCaChain);
    refusePrivateKeyText(chain, "certificate chain shouldn't include signing private key.");
    const std::vector<Certificate> cas = isEmptyFile(chain)
                                             ? std::vector<Certificate>{}
                                             : readCertificates(runner, chain, kCaSection);
    requireSigningChain(signer, cas);
    completeChain(runner, files, signer, cas, chain, chain, source);
}

void requireSigningKey(const std::string& test, const std::string& complaint,
                       const std::string& keyType) {
    if (complaint.empty()) return;
    if (!signsWithSha512(keyType)) throw unusableKey(keyType);
    throw CommandError("error executing " + test, complaint);
}

std::unique_ptr<SigningKey> prepareSigner(CommandRunner& runner, const WorkFiles& files,
                                          const std::string& pfxPath) {
    const std::string privateKey = files.path(suffix::kPrivateKey);
    PfxFile pfx(runner, pfxPath);

    pfx.exportCertificates("-clcerts", files.path(suffix::kCertificate));
    const std::optional<std::string> localKeyId = selectSigner(runner, files, pfx);
    const Certificate signer = checkSignerFile(runner, files);
    pfx.exportCertificates("-cacerts", files.path(suffix::kCaChain));
    checkCaFile(runner, files, signer, CaSource::pfxFile);
    // A key of another type is refused here; one that openssl cannot use with
    // the scheme's digest for another reason, by the signing itself, which
    // edits only the private copy.
    if (!signsWithSha512(signer.keyType)) throw unusableKey(signer.keyType);
    exportSigningKey(runner, files, pfx, localKeyId);
    return std::make_unique<PfxKey>(privateKey, readKeyBits(runner, privateKey, kPassSource),
                                    signer.keyType);
}

std::vector<Certificate> readSignerSection(CommandRunner& runner,
                                           const std::string& certificatePath) {
    requireSignerSection(certificatePath);
    return readCertificates(runner, certificatePath, kSignerSection);
}

bool chainVerifies(CommandRunner& runner, const WorkFiles& files,
                   const std::string& certificatePath, const std::string& untrustedPath,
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
        throw AdvisedError(
            "error executing " + command, verification.errorOutput,
            outsideTrustStore ? untrustedChainAdvice(signer, untrusted.value_or(signerCertificates))
                              : "");
    }
    const auto chain = readVerifiedChain(verification.output, certificatePath);
    if (!chain) return false;
    if (!untrusted) throw undecodable(kCaSection);
    requireCodeSigner(signerCertificates.front());
    requireCodeSigningChain(*chain, *untrusted);
    requireUnrevoked(runner, files, signerCertificates.front(), certificatePath, untrustedPath,
                     *untrusted, *chain);
    return true;
}

}  // namespace qvsignelf
