#include "SignerChain.h"

#include <optional>
#include <utility>
#include <vector>

#include "SignerPolicy.h"
#include "TrustStore.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

// Deeper paths go round in circles through cross-signed CAs.
constexpr size_t kMaxPathLength = 16;

// One certificate of the path: its facts, the PEM file that holds it and its
// place there, and the hash of its issuer's name.
struct PathCertificate {
    Certificate certificate;
    std::string file;
    size_t index = 0;
    bool fromStore = false;
    std::string issuerHash;

    bool isSelfSigned() const { return certificate.subject == certificate.issuer; }
    bool isSame(const PathCertificate& other) const {
        return file == other.file && index == other.index;
    }
};

std::vector<PathCertificate> certificatesIn(CommandRunner& runner, const std::string& file,
                                            bool fromStore) {
    std::vector<PathCertificate> held;
    const auto certificates = readCertificatePrintout(certificatePrintout(runner, file).output);
    if (!certificates) return held;
    for (size_t index = 0; index < certificates->size(); ++index) {
        held.push_back({(*certificates)[index], file, index, fromStore, {}});
    }
    return held;
}

// Copies the certificate, as PEM, into the file or to its end.
void copyCertificate(CommandRunner& runner, const std::string& path, size_t index,
                     const std::string& target, const char* redirection) {
    // storeutl writes each certificate of the file, of whatever PEM type, as
    // one "CERTIFICATE" block, in the order of its printout.
    const std::string number = std::to_string(index + 1);
    const std::string pick = "/^-----BEGIN CERTIFICATE-----$/ { n++ } n == " + number +
                             " { print } n == " + number + " && /^-----END/ { exit }";
    runner.runOrThrow("openssl storeutl -certs " + shellQuote(path) + " | awk " + shellQuote(pick) +
                      redirection + shellQuote(target));
}

void extract(CommandRunner& runner, const PathCertificate& held, const std::string& target) {
    copyCertificate(runner, held.file, held.index, target, " > ");
}

std::string issuerHash(CommandRunner& runner, const std::string& certificatePath) {
    std::string hash =
        runner.runOrThrow("openssl x509 -noout -issuer_hash -in " + shellQuote(certificatePath))
            .output;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
}

// The walk from the signer up through the candidates and the store.
class SignerPath {
  public:
    SignerPath(CommandRunner& runner, const WorkFiles& files, const std::string& signerPath,
               const std::string& candidatesPath)
        : runner_(runner), files_(files), store_(defaultTrustStore(runner)) {
        if (!candidatesPath.empty() && !isEmptyFile(candidatesPath)) {
            candidates_ = certificatesIn(runner, candidatesPath, false);
        }
        std::vector<PathCertificate> signer = certificatesIn(runner, signerPath, false);
        if (signer.empty()) return;
        signer.front().issuerHash = issuerHash(runner, signerPath);
        path_.push_back(signer.front());
        walk();
    }

    const std::vector<PathCertificate>& certificates() const { return path_; }
    bool reachesRoot() const { return !path_.empty() && path_.back().isSelfSigned(); }
    const TrustStore& store() const { return store_; }

    // The certificate in a work file of its own: the checked one, or its issuer.
    std::string inFile(const PathCertificate& held, const char* fileSuffix) const {
        const std::string target = files_.path(fileSuffix);
        extract(runner_, held, target);
        return target;
    }

  private:
    void walk() {
        while (!reachesRoot() && path_.size() < kMaxPathLength) {
            std::optional<PathCertificate> issuer = issuerOf(path_.back());
            if (!issuer) return;
            if (!issuer->isSelfSigned()) {
                issuer->issuerHash = issuerHash(runner_, inFile(*issuer, suffix::kCheckedCa));
            }
            path_.push_back(std::move(*issuer));
        }
    }

    // A self-signed certificate of the issuer's name comes first, wherever it
    // is held: the path ends there. Otherwise the candidates come before the
    // store, each in its order.
    std::optional<PathCertificate> issuerOf(const PathCertificate& held) {
        std::vector<PathCertificate> found = named(candidates_, held.certificate.issuer);
        for (PathCertificate& stored : storeCertificates(held)) found.push_back(std::move(stored));
        std::optional<PathCertificate> chosen;
        for (const PathCertificate& one : found) {
            if (onPath(one)) continue;
            if (one.isSelfSigned()) return one;
            if (!chosen) chosen = one;
        }
        return chosen;
    }

    std::vector<PathCertificate> storeCertificates(const PathCertificate& held) {
        if (!storeFile_) {
            storeFile_ = store_.file ? certificatesIn(runner_, *store_.file, true)
                                     : std::vector<PathCertificate>{};
        }
        std::vector<PathCertificate> found = named(*storeFile_, held.certificate.issuer);
        for (const std::string& file : certificateFiles(store_, held.issuerHash)) {
            for (PathCertificate& one :
                 named(certificatesIn(runner_, file, true), held.certificate.issuer)) {
                found.push_back(std::move(one));
            }
        }
        return found;
    }

    static std::vector<PathCertificate> named(const std::vector<PathCertificate>& held,
                                              const std::string& subject) {
        std::vector<PathCertificate> found;
        for (const PathCertificate& one : held) {
            if (one.certificate.subject == subject) found.push_back(one);
        }
        return found;
    }

    bool onPath(const PathCertificate& held) const {
        for (const PathCertificate& one : path_) {
            if (one.isSame(held)) return true;
        }
        return false;
    }

    CommandRunner& runner_;
    const WorkFiles& files_;
    TrustStore store_;
    std::vector<PathCertificate> candidates_;
    std::optional<std::vector<PathCertificate>> storeFile_;
    std::vector<PathCertificate> path_;
};

// The revocation of a certificate that openssl found revoked: the date and
// the CRL that gives it, of the issuer's CRLs.
SignerCertificateError revocation(CommandRunner& runner, const PathCertificate& held,
                                  const std::string& checked,
                                  const std::vector<std::string>& crls) {
    const std::string serial =
        runner.runOrThrow("openssl x509 -noout -serial -in " + shellQuote(checked)).output;
    for (const std::string& crl : crls) {
        const std::string crlText =
            runner.runOrThrow("openssl crl -noout -text -in " + shellQuote(crl)).output;
        if (const auto date = revocationDate(crlText, serial)) {
            return revokedCertificate(held.certificate, date, crl);
        }
    }
    return revokedCertificate(held.certificate, std::nullopt, crls.front());
}

// Checks the certificate against all its issuer's CRLs at once with openssl
// verify, which takes the newest that it can use (a CRL given alone would be
// taken even beside a newer one), trusting the issuer as the path found it:
// only the revocation is judged here. CRLs that openssl cannot use (expired,
// of another issuer, not signed by it) fail the run with openssl's text.
void requireUnrevokedBy(CommandRunner& runner, const SignerPath& path, size_t position,
                        const std::vector<std::string>& crls) {
    const PathCertificate& held = path.certificates()[position];
    const std::string checked = path.inFile(held, suffix::kCheckedCa);
    const std::string issuer = path.inFile(path.certificates()[position + 1], suffix::kIssuerCa);
    std::string given;
    for (const std::string& crl : crls) given += " " + shellQuote(crl);
    const std::string command = "cat" + given +
                                " | openssl verify -partial_chain -crl_check -CAfile " +
                                shellQuote(issuer) + " -CRLfile /dev/stdin " + shellQuote(checked);
    const CommandResult verdict = runner.run(command);
    if (verdict.output == checked + ": OK\n" && verdict.errorOutput.empty()) return;
    if (!isRevoked(verdict.errorOutput))
        throw CommandError("error executing " + command, verdict.errorOutput);
    throw revocation(runner, held, checked, crls);
}

void requireUnrevoked(CommandRunner& runner, const SignerPath& path) {
    const std::vector<PathCertificate>& certificates = path.certificates();
    for (size_t position = 0; position + 1 < certificates.size(); ++position) {
        const std::vector<std::string> crls =
            crlFiles(path.store(), certificates[position].issuerHash);
        if (!crls.empty()) requireUnrevokedBy(runner, path, position, crls);
    }
}

}  // namespace

CommandResult certificatePrintout(CommandRunner& runner, const std::string& path) {
    return runner.run("openssl storeutl -noout -text -certs " + shellQuote(path));
}

void completeChain(CommandRunner& runner, const WorkFiles& files, const std::string& signerPath,
                   const std::string& candidatesPath, const std::string& chainPath,
                   CaSource source) {
    const SignerPath path(runner, files, signerPath, candidatesPath);
    const std::vector<PathCertificate>& certificates = path.certificates();
    if (certificates.size() == 1 && !path.reachesRoot()) {
        throw missingIssuer(certificates.front().certificate, source);
    }
    requireUnrevoked(runner, path);
    // The candidates' file is read while the chain is written: a chain made
    // of the path alone is put together beside it first.
    const bool pathOnly = source == CaSource::token;
    const std::string target = pathOnly ? files.path(suffix::kCheckedCa) : chainPath;
    if (pathOnly || candidatesPath != chainPath) {
        const std::string given =
            pathOnly || candidatesPath.empty() ? "/dev/null" : shellQuote(candidatesPath);
        runner.runOrThrow("cat " + given + " > " + shellQuote(target));
    }
    for (size_t position = 1; position < certificates.size(); ++position) {
        const PathCertificate& held = certificates[position];
        if ((held.fromStore || pathOnly) && !held.isSelfSigned()) {
            copyCertificate(runner, held.file, held.index, target, " >> ");
        }
    }
    if (pathOnly) runner.runOrThrow("mv " + shellQuote(target) + " " + shellQuote(chainPath));
}

void extractCertificate(CommandRunner& runner, const std::string& path, size_t index,
                        const std::string& target) {
    copyCertificate(runner, path, index, target, " > ");
}

void requireUnrevoked(CommandRunner& runner, const WorkFiles& files, const std::string& signerPath,
                      const std::string& untrustedPath) {
    requireUnrevoked(runner, SignerPath(runner, files, signerPath, untrustedPath));
}

}  // namespace qvsignelf
