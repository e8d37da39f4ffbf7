/*
 * Judges certificate facts that were already read, and runs no command. The functions throw a
 * SignerCertificateError, build one for the caller to throw, or answer a question about the facts.
 * Checks for code signing share allows() and kCodeSigning, so signers and CA certificates are held
 * to the same usage names. Chains are followed by comparing issuer and subject text exactly, so
 * both must have been printed in the same name form. requireSigningChain() explores every CA that
 * bears an issuer's name, while chainTop() and chainStop() follow the first match. No state is
 * kept between calls.
 */
#include "SignerPolicy.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>

namespace qvsignelf {
namespace {

const std::string kExportWithChain =
    "Export the .pfx file with its chain: openssl pkcs12 -export -in signer.pem -inkey "
    "signer.key -certfile chain.pem -out signer.pfx (chain.pem: the issuer and every CA above "
    "it but the root).";

// Each name is compared whole with an entry of the printout, so the spelling must be openssl's
// own. The array behind a namespace-scope initializer_list lives as long as the list, so passing
// the list by value is fine.
const std::initializer_list<const char*> kCodeSigning = {"Code Signing", "Any Extended Key Usage"};

// True when the extension lists one of the wanted names.
bool lists(const std::optional<std::vector<std::string>>& names,
           std::initializer_list<const char*> wanted) {
    // An absent extension lists nothing, so the answer here is false; allows() is the variant that
    // lets absence pass.
    if (!names) return false;
    for (const std::string& name : *names) {
        for (const char* one : wanted) {
            if (name == one) return true;
        }
    }
    return false;
}

// True when the extension is absent or lists one of the wanted names.
bool allows(const std::optional<std::vector<std::string>>& names,
            std::initializer_list<const char*> wanted) {
    // With no extension the answer is true, but an extension that is present with an empty list
    // gives false, since no wanted name is found in it.
    return !names || lists(names, wanted);
}

const std::string kExportWithKey =
    "Export both: openssl pkcs12 -export -in signer.pem -inkey signer.key -certfile chain.pem "
    "-out signer.pfx.";

// Why the certificate is not meant to sign code; null when it is.
const char* whyNotForCode(const Certificate& signer) {
    // The order of the checks decides which reason is reported when several apply. This one uses
    // lists(), so a certificate without basic constraints is not taken for a CA; the two below use
    // allows(), so a missing usage extension restricts nothing.
    if (lists(signer.basicConstraints, {"CA:TRUE"})) return "it is a CA certificate.";
    if (!allows(signer.keyUsage, {"Digital Signature"})) {
        return "its key usage does not include digital signatures.";
    }
    if (!allows(signer.extendedKeyUsage, kCodeSigning)) {
        return "its extended key usage does not include code signing.";
    }
    return nullptr;
}

// An entry of a .pfx file by its name, when it has one, and its subject.
std::string entryName(const Certificate& certificate, const std::vector<PfxEntry>& entries,
                      size_t index) {
    const std::string subject = "'" + certificate.subject + "'";
    // The bounds test must come first: the entries may be fewer than the certificates, and then
    // the subject alone names the certificate.
    if (index >= entries.size() || entries[index].friendlyName.empty()) return subject;
    return "entry '" + entries[index].friendlyName + "' (" + subject + ")";
}

// Puts one opening before each reason, which is why the texts of whyNotForCode() start in lower
// case and end with a full stop.
[[noreturn]] void refuseSigner(const std::string& why) {
    throw SignerCertificateError("the signer certificate is not meant to sign code: " + why);
}

// The time as the messages show it: "YYYY-MM-DD HH:MM:SSZ", in UTC.
std::string isoTime(std::time_t time) {
    // gmtime_r fills this local struct instead of a buffer shared by the process. A text such as
    // "2030-01-31 08:05:09Z" takes 20 characters and its terminator, well within the 32 bytes.
    std::tm parts{};
    gmtime_r(&time, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
    return text;
}

// The result points into the caller's vector and is valid only while that vector is unchanged.
// When several CA certificates share the name, the first one wins; null means that none bears it.
const Certificate* issuerOf(const Certificate& certificate,
                            const std::vector<Certificate>& caCertificates) {
    for (const Certificate& ca : caCertificates) {
        if (ca.subject == certificate.issuer) return &ca;
    }
    return nullptr;
}

}  // namespace

void requireCaAllowsCodeSigning(const Certificate& ca) {
    if (!allows(ca.extendedKeyUsage, kCodeSigning)) {
        throw SignerCertificateError("the CA certificate '" + ca.subject +
                                     "' may not issue code signers: its extended key usage "
                                     "does not include code signing.");
    }
}

void requireCodeSigner(const Certificate& signer) {
    const char* const why = whyNotForCode(signer);
    if (why != nullptr) refuseSigner(why);
}

// Shares whyNotForCode() with requireCodeSigner(), so the question and the requirement cannot give
// different answers.
bool isCodeSigner(const Certificate& certificate) { return whyNotForCode(certificate) == nullptr; }

size_t onlyCodeSigner(const std::string& pfxPath, const std::vector<Certificate>& certificates,
                      const std::vector<PfxEntry>& entries) {
    std::vector<size_t> signers;
    std::string listed;
    for (size_t index = 0; index < certificates.size(); ++index) {
        // Certificates and entries are matched by position, and an entry without a local key ID is
        // not paired with a key, so its certificate cannot be chosen.
        const bool paired = index < entries.size() && !entries[index].localKeyId.empty();
        if (paired && isCodeSigner(certificates[index])) signers.push_back(index);
        // Every certificate is listed, not just the code signers, so that the error lets the user
        // pick an entry to export.
        listed += (index == 0 ? "" : ", ") + entryName(certificates[index], entries, index);
    }
    // The position is trusted only when both lists have the same length. With three certificates,
    // three entries and a sole signer in the middle, this returns 1. A sole signer with unequal
    // lists falls through to the error, which is when its singular wording "is a code signer" is
    // used.
    if (signers.size() == 1 && certificates.size() == entries.size()) return signers.front();
    throw SignerCertificateError(
        "the .pfx file '" + pfxPath + "' holds " + std::to_string(certificates.size()) +
        " private keys, and " + (signers.empty() ? "none" : std::to_string(signers.size())) +
        " of their certificates " +
        (signers.size() == 1 ? "is a code signer" : "are code signers") + ": " + listed +
        ". Sign with a .pfx file that holds one key: export its entry with keytool "
        "-importkeystore -srckeystore store.pfx -srcstoretype PKCS12 -srcalias <entry> "
        "-destkeystore signer.pfx -deststoretype PKCS12.");
}

std::string chosenSignerNote(const std::string& pfxPath, size_t keys, const Certificate& signer,
                             const PfxEntry& entry) {
    // The entry is wrapped in a list of one, so index 0 finds it whatever its place in the file
    // was.
    return "the .pfx file '" + pfxPath + "' holds " + std::to_string(keys) +
           " private keys; signing with the only code signer among their certificates, " +
           entryName(signer, {entry}, 0) + ".";
}

SignerCertificateError noPrivateKey(const std::string& pfxPath) {
    return SignerCertificateError("the .pfx file '" + pfxPath +
                                  "' holds no private key: signing needs the signer's key with "
                                  "its certificate. " +
                                  kExportWithKey);
}

SignerCertificateError keyWithoutCertificate(const std::string& pfxPath) {
    return SignerCertificateError("the .pfx file '" + pfxPath +
                                  "' holds a private key without its certificate: signing needs "
                                  "the signer certificate with its key. " +
                                  kExportWithKey);
}

void requireValidAt(const Certificate& signer, std::time_t now) {
    // Both ends of the period are inclusive: with notAfter at 1000, a time of 1000 passes and 1001
    // throws.
    if (now > signer.notAfter) {
        throw SignerCertificateError("the signer certificate expired on " +
                                     isoTime(signer.notAfter) +
                                     ": a file signed with it would not verify.");
    }
    if (now < signer.notBefore) {
        throw SignerCertificateError("the signer certificate is not valid before " +
                                     isoTime(signer.notBefore) +
                                     ": a file signed with it would not verify until then.");
    }
}

bool signsWithSha512(const std::string& keyType) {
    // Any other name gives false, including the empty one, which unusableKey() reports as
    // "unknown".
    return keyType == "rsaEncryption" || keyType == "rsassaPss" || keyType == "id-ecPublicKey";
}

const Certificate* timeStampingCertificate(const std::vector<Certificate>& certificates) {
    for (const Certificate& certificate : certificates) {
        // lists() is used rather than allows(), because a CA certificate without the extension
        // would otherwise be taken for the signer.
        if (lists(certificate.extendedKeyUsage, {"Time Stamping"})) return &certificate;
    }
    for (const Certificate& certificate : certificates) {
        const bool issuesAnother =
            std::any_of(certificates.begin(), certificates.end(), [&](const Certificate& other) {
                // Comparing addresses keeps a self-issued certificate from counting as the issuer
                // of another. For a list of A and a leaf that A issued, A is skipped and the leaf
                // is returned.
                return &other != &certificate && other.issuer == certificate.subject;
            });
        if (!issuesAnother) return &certificate;
    }
    // With a non-empty list this is reached only when each certificate's subject is the issuer of
    // another one, as when two name each other; the first is then returned.
    return certificates.empty() ? nullptr : &certificates.front();
}

SignerCertificateError unusableKey(const std::string& keyType) {
    return SignerCertificateError("the signing key cannot make SHA-512 signatures: its type is " +
                                  (keyType.empty() ? std::string("unknown") : keyType) +
                                  " (RSA and EC keys can).");
}

void requireSigningChain(const Certificate& signer,
                         const std::vector<Certificate>& caCertificates) {
    std::set<std::string> reached;
    std::vector<std::string> issuers{signer.issuer};
    while (!issuers.empty()) {
        // The name is copied because pop_back() destroys the element that back() refers to.
        const std::string name = issuers.back();
        issuers.pop_back();
        // Each name is expanded once, which ends the walk at a self-issued root and in a loop of
        // issuers. For a signer issued by A, A issued by R and R by itself, the names taken are A,
        // R and R again, the last being skipped. A name that no CA bears adds nothing and is no
        // error here.
        if (!reached.insert(name).second) continue;
        // Every CA of that name counts: the chain may run through any of them.
        for (const Certificate& ca : caCertificates) {
            if (ca.subject != name) continue;
            requireCaAllowsCodeSigning(ca);
            issuers.push_back(ca.issuer);
        }
    }
}

void requireCodeSigningChain(const std::vector<ChainCa>& chain,
                             const std::vector<Certificate>& untrusted) {
    for (const ChainCa& ca : chain) {
        // A name may stand for several certificates; each of them must allow it.
        bool found = false;
        for (const Certificate& candidate : untrusted) {
            // The search goes by name whether or not openssl took the CA from this list, so a
            // trust store CA whose name also appears here is judged too.
            if (candidate.subject != ca.name) continue;
            found = true;
            requireCaAllowsCodeSigning(candidate);
        }
        if (ca.fromUntrusted && !found) {
            throw SignerCertificateError("the CA certificate '" + ca.name +
                                         "' of the chain cannot be read from the file.");
        }
    }
}

SignerCertificateError missingIssuer(const Certificate& signer, CaSource source) {
    // The token is the last alternative here and in the advice below, so a new CaSource value
    // would get the token's texts unless both are extended.
    const char* holder = source == CaSource::pfxFile           ? "the .pfx file"
                         : source == CaSource::certificateFile ? "the certificate file"
                                                               : "the token";
    const std::string advice =
        source == CaSource::pfxFile ? kExportWithChain
        : source == CaSource::certificateFile
            ? std::string(
                  "Put the issuer and every CA above it but the root after the signer "
                  "in the file given with -f.")
            : std::string(
                  "Store the issuer's certificate on the token, or give the signer "
                  "and its CAs in a PEM file with -f.");
    return SignerCertificateError(std::string(holder) +
                                  " holds no certificate of the signer's issuer '" + signer.issuer +
                                  "', and the trust store here (SSL_CERT_FILE, SSL_CERT_DIR) holds "
                                  "none either: files signed with it could not verify. " +
                                  advice);
}

std::string chainTop(const Certificate& signer, const std::vector<Certificate>& caCertificates) {
    std::set<std::string> reached;
    const Certificate* current = &signer;
    // The walk ends at a self-issued certificate, or when an issuer name comes up a second time,
    // which keeps a loop from running forever. If the signer's issuer A was issued by R, the
    // result is R whether R is in the list or missing; chainStop() tells the two apart.
    while (current->subject != current->issuer && reached.insert(current->issuer).second) {
        const Certificate* issuer = issuerOf(*current, caCertificates);
        if (issuer == nullptr) return current->issuer;
        current = issuer;
    }
    return current->subject;
}

SignerCertificateError revokedCertificate(const Certificate& revoked,
                                          std::optional<std::time_t> date,
                                          const std::string& crlPath) {
    // Without a date the words " on ..." are left out and the sentence still reads whole.
    return SignerCertificateError("the certificate '" + revoked.subject + "' was revoked" +
                                  (date ? " on " + isoTime(*date) : std::string()) +
                                  " by its issuer '" + revoked.issuer + "' (its CRL " + crlPath +
                                  ").");
}

Certificate chainStop(const Certificate& signer, const std::vector<Certificate>& caCertificates) {
    const std::string top = chainTop(signer, caCertificates);
    const Certificate* last = &signer;
    // Repeats the lookups of chainTop(), so it takes the same path: it stops at the certificate
    // named top, or at the break when top is only the name of a missing issuer. The result is a
    // copy and does not depend on the caller's vector.
    while (last->subject != top) {
        const Certificate* issuer = issuerOf(*last, caCertificates);
        if (issuer == nullptr) break;
        last = issuer;
    }
    return *last;
}

std::string untrustedChainAdvice(const Certificate& signer,
                                 const std::vector<Certificate>& caCertificates) {
    const std::string top = chainTop(signer, caCertificates);
    const Certificate stop = chainStop(signer, caCertificates);
    const Certificate* last = &stop;
    // If A was issued by R and R is in the list and self-issued, the advice is to trust R. If R is
    // not in the list, the stop is A, and the text below names A as the end and R as the missing
    // issuer.
    if (last->subject == top && last->subject == last->issuer) {
        return "The signer's root '" + top +
               "' is not trusted here: to verify this file, add that root to the trust store "
               "that openssl reads (the file SSL_CERT_FILE or the directory SSL_CERT_DIR names).";
    }
    return "The chain that the file carries stops at '" + last->subject +
           "', which is not self-signed: its issuer '" + top +
           "' is missing. To verify this file, add that issuer and the CAs above it to the trust "
           "store that openssl reads (SSL_CERT_FILE, SSL_CERT_DIR); to ship files that verify "
           "wherever the root is trusted, sign them again with the chain in the .pfx file or "
           "in the trust store of the signing machine.";
}

}  // namespace qvsignelf
