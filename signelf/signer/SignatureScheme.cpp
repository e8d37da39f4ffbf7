/*
 * Builds openssl dgst command lines as text without running them; signing and verifying share one
 * helper, so their digest cannot differ.
 */
#include "SignatureScheme.h"

namespace qvsignelf {

namespace {

std::string dgst(const std::string& options, const std::string& dataWord) {
    // A quoted empty word is not empty here and would go to openssl as a file name.
    return std::string("openssl dgst ") + kDigestOption + " " + options +
           (dataWord.empty() ? "" : " " + dataWord);
}

}  // namespace

std::string signCommand(const std::string& keyOptions, const std::string& signatureWord,
                        const std::string& dataWord) {
    return dgst(keyOptions + " -out " + signatureWord, dataWord);
}

std::string verifyCommand(const std::string& publicKeyWord, const std::string& signatureWord,
                          const std::string& dataWord) {
    return dgst("-verify " + publicKeyWord + " -signature " + signatureWord, dataWord);
}

// The newline is read only if commandLine was built without a data word.
std::string overTestData(const std::string& commandLine) { return "echo | " + commandLine; }

}  // namespace qvsignelf
