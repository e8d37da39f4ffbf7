#include "SignerChain.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "CommandError.h"
#include "Sections.h"
#include "SignerPolicy.h"
#include "Text.h"
#include "TrustStore.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

// One certificate of the path: what its printout says, and the PEM file that
// holds it with its place there.
struct PathCertificate {
    Certificate certificate;
    std::string file;
    size_t index = 0;
    // Held by the CA certificates that came with the signer.
    bool fromCandidates = false;
    // How many certificates the file's printout shows; 0 when not known.
    size_t count = 0;
};

std::vector<PathCertificate> certificatesIn(CommandRunner& runner, const std::string& file,
                                            bool fromCandidates) {
    std::vector<PathCertificate> held;
    const auto certificates = readCertificatePrintout(certificatePrintout(runner, file).output);
    if (!certificates) return held;
    for (size_t index = 0; index < certificates->size(); ++index) {
        held.push_back({(*certificates)[index], file, index, fromCandidates, certificates->size()});
    }
    return held;
}

// The command that writes the certificate, as PEM, on standard output.
std::string certificateOutput(const PathCertificate& held) {
    // storeutl writes each certificate of the file, of whatever PEM type, as
    // one "CERTIFICATE" block, in the order of its printout.
    const std::string number = std::to_string(held.index + 1);
    const std::string pick = "/^-----BEGIN CERTIFICATE-----$/ { n++ } n == " + number +
                             " { print } n == " + number + " && /^-----END/ { exit }";
    return "openssl storeutl -certs " + shellQuote(held.file) + " | awk " + shellQuote(pick);
}

const std::string kPemBegin = "-----BEGIN CERTIFICATE-----";
const std::string kPemEnd = "-----END CERTIFICATE-----";

// The certificate's PEM block as its file holds it, where the file holds
// only "CERTIFICATE" blocks, one for each certificate of its printout (as
// openssl's own exports do); nothing otherwise, for storeutl to write it.
std::optional<std::string> pemBlock(const PathCertificate& held) {
    if (held.count == 0) return std::nullopt;
    std::istringstream lines(fileText(held.file));
    std::vector<std::string> blocks;
    std::optional<std::string> block;
    for (std::string line; std::getline(lines, line);) {
        if (startsWith(line, "-----")) {
            const bool opens = !block && line == kPemBegin;
            const bool closes = block && line == kPemEnd;
            if (!opens && !closes) return std::nullopt;
            if (opens) block = "";
        }
        if (!block) continue;
        *block += line + "\n";
        if (line == kPemEnd) {
            blocks.push_back(*block);
            block.reset();
        }
    }
    if (block || blocks.size() != held.count) return std::nullopt;
    return blocks[held.index];
}

// Writes the certificate, as PEM, into the target file or at its end.
void writeCertificate(CommandRunner& runner, const PathCertificate& held, const std::string& target,
                      bool append) {
    if (const std::optional<std::string> block = pemBlock(held)) {
        std::ofstream out(target, append ? std::ios::app | std::ios::binary : std::ios::binary);
        out << *block;
        out.close();
        if (!out)
            throw std::runtime_error("cannot write '" + target + "': " + std::strerror(errno));
        return;
    }
    runner.runOrThrow(certificateOutput(held) + (append ? " >> " : " > ") + shellQuote(target));
}

std::string withoutLineEnd(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// True when the certificate can be the one that openssl verify took for that
// place of the path: the subject that it printed there and, where both name
// one, the key identifier that the certificate below names for its issuer.
// openssl matched the signature too; requireVerifiesFromTop() checks that the
// certificates found here are those.
bool fits(const Certificate& certificate, const std::string& name,
          const std::string& authorityKeyId) {
    return certificate.subject == name &&
           (authorityKeyId.empty() || certificate.subjectKeyId.empty() ||
            certificate.subjectKeyId == authorityKeyId);
}

// The options of openssl verify for a path that stops short of the default
// store: a partial chain, anchored where the store holds a certificate of it
// or at the top found, given in its file.
std::string partialChainOptions(const std::string& topPath) {
    return " -partial_chain" +
           (topPath.empty() ? std::string() : " -CAstore " + shellQuote(topPath));
}

// The signer's path: the certificates of the chain that openssl verify built,
// found in the CA certificates that came with the signer and in the store.
class SignerPath {
  public:
    SignerPath(CommandRunner& runner, const WorkFiles& files, TrustStore store,
               const std::string& signerPath, const std::string& untrustedPath,
               std::vector<PathCertificate> candidates)
        : runner_(runner),
          files_(files),
          signerPath_(signerPath),
          untrustedPath_(untrustedPath),
          candidates_(std::move(candidates)),
          store_(std::move(store)) {}

    // Takes the chain that openssl built with those options of its trust
    // anchors (none for the default store).
    void take(const Certificate& signer, const std::vector<ChainCa>& chain, std::string options,
              bool topIsRoot) {
        path_.assign(1, PathCertificate{signer, signerPath_, 0, false});
        names_.clear();
        for (const ChainCa& ca : chain) names_.push_back(ca.name);
        resolved_.assign(names_.size() + 1, false);
        resolved_[0] = true;
        path_.resize(names_.size() + 1);
        anchorOptions_ = std::move(options);
        topIsRoot_ = topIsRoot;
    }

    size_t size() const { return names_.size() + 1; }
    const std::string& anchorOptions() const { return anchorOptions_; }
    const TrustStore& store() const { return store_; }
    const std::string& untrustedPath() const { return untrustedPath_; }
    const std::vector<PathCertificate>& candidates() const { return candidates_; }
    bool topIsRoot() const { return topIsRoot_; }

    // The certificate at that depth (0 for the signer), found where it is held.
    const PathCertificate& at(size_t depth) {
        if (!resolved_[depth]) {
            path_[depth] = find(depth);
            resolved_[depth] = true;
        }
        return path_[depth];
    }

    // The certificate at that depth in a work file where it is first: the
    // signer's own file, or a copy.
    std::string inFile(size_t depth, const char* fileSuffix) {
        if (depth == 0) return signerPath_;
        const std::string target = files_.path(fileSuffix);
        writeCertificate(runner_, at(depth), target, false);
        return target;
    }

    void appendTo(size_t depth, const std::string& target) {
        writeCertificate(runner_, at(depth), target, true);
    }

    // The hash of the name of the issuer of the certificate at that depth.
    const std::string& issuerHash(size_t depth) {
        if (issuerHashes_.size() <= depth) issuerHashes_.resize(size());
        std::string& hash = issuerHashes_[depth];
        if (hash.empty()) {
            const std::string hashing = "openssl x509 -noout -issuer_hash";
            hash = withoutLineEnd(
                runner_
                    .runOrThrow(depth == 0 ? hashing + " -in " + shellQuote(signerPath_)
                                           : certificateOutput(at(depth)) + " | " + hashing)
                    .output);
        }
        return hash;
    }

  private:
    // The certificates that came with the signer come first, then the store's
    // file, then its directories' files under the issuer's name hash. Of
    // those that fit, the first that is valid now is openssl's choice; a CA
    // renewed with the same key fits in its old certificate too.
    PathCertificate find(size_t depth) {
        const std::string& name = names_[depth - 1];
        const std::string keyId = at(depth - 1).certificate.authorityKeyId;
        std::optional<PathCertificate> fitting;
        std::optional<PathCertificate> found = validFit(candidates_, name, keyId, fitting);
        if (!found) {
            if (!storeFile_) {
                storeFile_ = store_.file ? certificatesIn(runner_, *store_.file, false)
                                         : std::vector<PathCertificate>{};
            }
            found = validFit(*storeFile_, name, keyId, fitting);
        }
        if (found) return *found;
        for (const std::string& file : certificateFiles(store_, issuerHash(depth - 1))) {
            found = validFit(certificatesIn(runner_, file, false), name, keyId, fitting);
            if (found) return *found;
        }
        if (fitting) return *fitting;
        throw SignerCertificateError("the CA certificate '" + name +
                                     "' of the signer's path cannot be read from where openssl "
                                     "found it.");
    }

    // The first of the certificates that fits and is valid now; the first
    // that fits but is not valid now is kept in `fitting`.
    static std::optional<PathCertificate> validFit(const std::vector<PathCertificate>& held,
                                                   const std::string& name,
                                                   const std::string& keyId,
                                                   std::optional<PathCertificate>& fitting) {
        const std::time_t now = std::time(nullptr);
        for (const PathCertificate& certificate : held) {
            if (!fits(certificate.certificate, name, keyId)) continue;
            if (certificate.certificate.notBefore <= now &&
                now <= certificate.certificate.notAfter) {
                return certificate;
            }
            if (!fitting) fitting = certificate;
        }
        return std::nullopt;
    }

    CommandRunner& runner_;
    const WorkFiles& files_;
    std::string signerPath_;
    std::string untrustedPath_;
    std::vector<PathCertificate> candidates_;
    TrustStore store_;
    std::optional<std::vector<PathCertificate>> storeFile_;
    std::vector<std::string> names_;
    std::vector<PathCertificate> path_;
    std::vector<bool> resolved_;
    std::vector<std::string> issuerHashes_;
    std::string anchorOptions_;
    bool topIsRoot_ = true;
};

std::string showChainCommand(const std::string& options, const std::string& untrustedPath,
                             const std::string& certificatePath) {
    return std::string("openssl verify -show_chain ") + kNameOption + options + " -untrusted " +
           shellQuote(untrustedPath) + " " + shellQuote(certificatePath);
}

// The CRLs as openssl reads them, one after another on standard output: a CRL
// that it cannot read fails the command, where openssl verify would pass over
// it.
std::string crlOutput(const std::vector<std::string>& crls) {
    std::string commands;
    for (const std::string& crl : crls) {
        commands +=
            (commands.empty() ? "" : " && ") + std::string("openssl crl -in ") + shellQuote(crl);
    }
    return "{ " + commands + "; }";
}

// The newest of the issuer's CRLs that lists the revoked certificate, and the
// date it gives. Only read once openssl has found the certificate revoked.
SignerCertificateError revocation(CommandRunner& runner, const Certificate& revoked,
                                  const std::string& revokedPath,
                                  const std::vector<std::string>& crls) {
    const std::string serial =
        runner.runOrThrow("openssl x509 -noout -serial -in " + shellQuote(revokedPath)).output;
    std::optional<std::time_t> newest;
    std::optional<std::time_t> date;
    std::string newestCrl = crls.empty() ? std::string() : crls.front();
    for (const std::string& crl : crls) {
        const std::string crlText =
            runner.runOrThrow("openssl crl -noout -text -in " + shellQuote(crl)).output;
        const auto listed = revocationDate(crlText, serial);
        const auto updated = crlLastUpdate(crlText);
        if (!listed || !updated || (newest && *updated <= *newest)) continue;
        newest = updated;
        date = listed;
        newestCrl = crl;
    }
    return revokedCertificate(revoked, date, newestCrl);
}

// Checks the certificates of the path from that depth up with openssl verify:
// all of them (-crl_check_all) when their issuers all have CRLs here,
// otherwise that one alone (-crl_check). openssl builds the same path again
// under the same anchors and takes, of all the CRLs given, the newest of each
// issuer. CRLs that it cannot use (expired, not signed by their issuer) fail
// the run with openssl's text.
void requireUnrevokedFrom(CommandRunner& runner, SignerPath& path, size_t depth, bool all,
                          const std::vector<std::string>& crls) {
    const std::string checked = path.inFile(depth, suffix::kCheckedCa);
    const std::string command = crlOutput(crls) + " | openssl verify" + path.anchorOptions() +
                                (all ? " -crl_check_all" : " -crl_check") + " -untrusted " +
                                shellQuote(path.untrustedPath()) + " -CRLfile /dev/stdin " +
                                shellQuote(checked);
    const CommandResult verdict = runner.run(command);
    if (verdict.output == checked + ": OK\n" && verdict.errorOutput.empty()) return;
    const std::optional<size_t> revokedAt = revokedDepth(verdict.errorOutput);
    if (!revokedAt || depth + *revokedAt >= path.size()) {
        throw CommandError("error executing " + command, verdict.errorOutput);
    }
    const size_t revoked = depth + *revokedAt;
    throw revocation(runner, path.at(revoked).certificate, path.inFile(revoked, suffix::kCheckedCa),
                     crlFilesOf(crls, path.issuerHash(revoked)));
}

// Checks every certificate of the path whose issuer's CRLs the store holds.
// Without any CRL in the store, no command runs.
void requireUnrevoked(CommandRunner& runner, SignerPath& path) {
    std::vector<std::string> crls = crlFiles(path.store());
    if (crls.empty()) return;
    std::sort(crls.begin(), crls.end());
    // The top of a path that stops short has no issuer here.
    const size_t checkable = path.topIsRoot() ? path.size() : path.size() - 1;
    std::vector<size_t> covered;
    std::vector<std::string> given;
    for (size_t depth = 0; depth < checkable; ++depth) {
        const std::vector<std::string> issuers = crlFilesOf(crls, path.issuerHash(depth));
        if (issuers.empty()) continue;
        covered.push_back(depth);
        given.insert(given.end(), issuers.begin(), issuers.end());
    }
    if (covered.empty()) return;
    const bool allAbove = covered.size() == path.size() - covered.front();
    if (allAbove) {
        requireUnrevokedFrom(runner, path, covered.front(), true, given);
        return;
    }
    for (const size_t depth : covered) {
        requireUnrevokedFrom(runner, path, depth, false, crlFilesOf(crls, path.issuerHash(depth)));
    }
}

// The text without openssl's line "Using configuration from <file>".
std::string withoutConfigurationLine(const std::string& errors) {
    std::istringstream lines(errors);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (!startsWith(line, "Using configuration from ")) kept += line + "\n";
    }
    return kept;
}

// Writes the certificates into the target file, in order.
void writeCertificates(CommandRunner& runner, const std::vector<PathCertificate>& certificates,
                       const std::string& target) {
    bool append = false;
    for (const PathCertificate& held : certificates) {
        writeCertificate(runner, held, target, append);
        append = true;
    }
}

// Builds the signer's path as openssl verify does. Where the path does not
// reach the trust store here, it is built again with its top trusted as the
// anchor of a partial chain: the certificates of that name that came with the
// signer (the signer itself when it is self-signed), or, when none did, the
// store's own certificate where openssl stopped.
void buildPath(CommandRunner& runner, SignerPath& path, const Certificate& signer,
               const std::string& signerPath, const std::string& topPath, CaSource source) {
    const std::string command = showChainCommand("", path.untrustedPath(), signerPath);
    const CommandResult verification = runner.run(command);
    if (verification.errorOutput.empty()) {
        const auto chain = readVerifiedChain(verification.output, signerPath);
        if (!chain) throw CommandError("error executing " + command, verification.output);
        path.take(signer, *chain, "", true);
        return;
    }
    const std::optional<ChainStop> stop = readChainStop(verification.errorOutput);
    if (!stop) throw CommandError("error executing " + command, verification.errorOutput);
    if (stop->depth == 0 && !stop->selfSigned) throw missingIssuer(signer, source);
    std::vector<PathCertificate> tops;
    if (stop->depth == 0) tops.push_back({signer, signerPath, 0, false});
    for (const PathCertificate& held : path.candidates()) {
        if (stop->depth > 0 && held.certificate.subject == stop->name) tops.push_back(held);
    }
    if (!tops.empty()) writeCertificates(runner, tops, topPath);
    const std::string options = partialChainOptions(tops.empty() ? "" : topPath);
    const std::string again = showChainCommand(options, path.untrustedPath(), signerPath);
    const CommandResult partial = runner.run(again);
    const auto chain =
        partial.errorOutput.empty() ? readVerifiedChain(partial.output, signerPath) : std::nullopt;
    if (!chain) throw CommandError("error executing " + again, partial.errorOutput);
    path.take(signer, *chain, options, stop->selfSigned && chain->size() == stop->depth);
}

}  // namespace

CommandResult certificatePrintout(CommandRunner& runner, const std::string& path) {
    return runner.run("openssl storeutl -noout -text -certs " + shellQuote(path));
}

void copyCertificate(CommandRunner& runner, const std::string& path, size_t index,
                     const std::string& target) {
    runner.runOrThrow(certificateOutput({{}, path, index, false}) + " > " + shellQuote(target));
}

void completeChain(CommandRunner& runner, const WorkFiles& files, const Certificate& signer,
                   const std::vector<Certificate>& candidates, const std::string& candidatesPath,
                   const std::string& chainPath, CaSource source) {
    const std::string signerPath = files.path(suffix::kCertificate);
    std::vector<PathCertificate> held;
    for (size_t index = 0; index < candidates.size(); ++index) {
        held.push_back({candidates[index], candidatesPath, index, true, candidates.size()});
    }
    const std::string untrusted = held.empty() ? signerPath : candidatesPath;
    SignerPath path(runner, files, defaultTrustStore(runner), signerPath, untrusted,
                    std::move(held));
    const std::string top = files.path(suffix::kPathTop);
    buildPath(runner, path, signer, signerPath, top, source);
    requireUnrevoked(runner, path);
    const size_t topDepth = path.size() - 1;
    // The CAs that the file will carry, the trust store's among them, must
    // allow code signing, as verification requires of them.
    for (size_t depth = 1; depth <= topDepth; ++depth) {
        if (depth == topDepth && path.topIsRoot() && !path.at(depth).fromCandidates) break;
        requireCaAllowsCodeSigning(path.at(depth).certificate);
    }
    if (topDepth == 0) {
        runner.runOrThrow("cat " + shellQuote(signerPath) + " > " + shellQuote(top));
    } else {
        path.inFile(topDepth, suffix::kPathTop);
    }
    // The candidates' file is read while the chain is written: a chain made
    // of the path alone is put together beside it first.
    const bool pathOnly = source == CaSource::token;
    const std::string target = pathOnly ? files.path(suffix::kPathChain) : chainPath;
    if (pathOnly || candidatesPath != chainPath) {
        const std::string given =
            pathOnly || candidatesPath.empty() ? "/dev/null" : shellQuote(candidatesPath);
        runner.runOrThrow("cat " + given + " > " + shellQuote(target));
    }
    for (size_t depth = 1; depth <= topDepth; ++depth) {
        if (depth == topDepth && path.topIsRoot()) break;
        if (pathOnly || !path.at(depth).fromCandidates) path.appendTo(depth, target);
    }
    if (pathOnly) runner.runOrThrow("mv " + shellQuote(target) + " " + shellQuote(chainPath));
}

void requireVerifiesFromTop(CommandRunner& runner, const WorkFiles& files,
                            const std::string& elfPath) {
    const std::string certificate = files.path(suffix::kCertificate);
    const std::string chain = files.path(suffix::kCaChain);
    // The copy goes to /dev/null: only the dumped sections are wanted, and a
    // whole copy of the signed file would need its room once more.
    const std::optional<std::string> dump = dumpSections(
        runner, elfPath, {{section::kCertificate, certificate}, {section::kCaChain, chain}},
        "/dev/null");
    if (!dump || !dump->empty()) {
        throw SignerCertificateError(
            "the signed file lacks a readable signer certificate or CA certificate section.",
            dump.value_or(""));
    }
    const std::string untrusted = isEmptyFile(chain) ? certificate : chain;
    const std::string command = "openssl verify -partial_chain -trusted " +
                                shellQuote(files.path(suffix::kPathTop)) + " -untrusted " +
                                shellQuote(untrusted) + " " + shellQuote(certificate);
    const CommandResult verification = runner.run(command);
    if (verification.output == certificate + ": OK\n" && verification.errorOutput.empty()) return;
    throw SignerCertificateError(
        "the signed file does not verify where only the top of its signer's path is trusted: "
        "the certificates it carries do not lead to that top.",
        verification.errorOutput);
}

void requireUnrevoked(CommandRunner& runner, const WorkFiles& files, const Certificate& signer,
                      const std::string& signerPath, const std::string& untrustedPath,
                      const std::vector<Certificate>& untrusted,
                      const std::vector<ChainCa>& chain) {
    TrustStore store = defaultTrustStore(runner);
    if (crlFiles(store).empty()) return;
    std::vector<PathCertificate> held;
    for (size_t index = 0; untrustedPath != signerPath && index < untrusted.size(); ++index) {
        held.push_back({untrusted[index], untrustedPath, index, true, untrusted.size()});
    }
    SignerPath path(runner, files, std::move(store), signerPath, untrustedPath, std::move(held));
    path.take(signer, chain, "", true);
    requireUnrevoked(runner, path);
}

void requireAuthorityUnrevoked(CommandRunner& runner, const WorkFiles& files,
                               const std::string& replyPath) {
    TrustStore store = defaultTrustStore(runner);
    if (crlFiles(store).empty()) return;
    const std::string chain = files.path(suffix::kAuthorityChain);
    // openssl ts names the configuration file it read on standard error.
    const std::string command = "openssl ts -reply -in " + shellQuote(replyPath) +
                                " -token_out | openssl pkcs7 -inform DER -print_certs > " +
                                shellQuote(chain);
    const std::string errors = withoutConfigurationLine(runner.run(command).errorOutput);
    if (!errors.empty()) throw CommandError("error executing " + command, errors);
    std::vector<PathCertificate> held = certificatesIn(runner, chain, true);
    std::vector<Certificate> certificates;
    for (const PathCertificate& one : held) certificates.push_back(one.certificate);
    const Certificate* const authority = timeStampingCertificate(certificates);
    // A reply whose certificates cannot be read cannot be checked: it is
    // refused, not taken unchecked.
    if (authority == nullptr) {
        throw SignerCertificateError(
            "the time-stamp reply's certificates cannot be read, so the revocation of its "
            "authority cannot be checked.");
    }
    const std::string authorityPath = files.path(suffix::kAuthority);
    writeCertificate(runner, held[static_cast<size_t>(authority - certificates.data())],
                     authorityPath, false);
    const std::string showChain = showChainCommand("", chain, authorityPath);
    const CommandResult verification = runner.run(showChain);
    const auto path = verification.errorOutput.empty()
                          ? readVerifiedChain(verification.output, authorityPath)
                          : std::nullopt;
    if (!path) throw CommandError("error executing " + showChain, verification.errorOutput);
    SignerPath authorityPathCertificates(runner, files, std::move(store), authorityPath, chain,
                                         std::move(held));
    authorityPathCertificates.take(*authority, *path, "", true);
    requireUnrevoked(runner, authorityPathCertificates);
}

}  // namespace qvsignelf
