#pragma once

#include <memory>
#include <string>

#include "SignerCommands.h"
#include "TokenFacts.h"

namespace qvsignelf {

class CommandRunner;
class WorkFiles;

// Reads the URI; refuses one that is not a PKCS#11 URI, and one that holds
// the PIN itself (pin-value), which would show wherever the URI does.
KeyUri readKeyUri(const std::string& uri);

// The module that reaches the token: the URI's module-path, otherwise
// PKCS11_MODULE_PATH, otherwise p11-kit's proxy, which reaches every module
// registered with p11-kit.
std::string tokenModule(const KeyUri& uri);

// What signing with a key on a token is told.
struct TokenSigning {
    std::string keyUri;
    // A PEM file (signer first, then its CAs) or a .pfx file with the
    // certificates; empty to read them from the token.
    std::string certificatePath;
    bool pinGiven = false;
};

// Finds the key, opens the token with the PIN (the pass phrase, or the file
// that the URI's pin-source names), writes the signer certificate and the CA
// candidates into their work files (from the token: the certificate with the
// key's ID, and the token's other certificates) and checks them as a .pfx
// file's (checkSignerFile, checkCaFile); then makes a test signature, which
// must verify with the signer certificate's public key. Every failure comes
// before the ELF file changes, with what to do about it. The runs that use
// one module take turns for each command that opens it.
std::unique_ptr<SigningKey> prepareTokenSigner(CommandRunner& runner, const WorkFiles& files,
                                               const TokenSigning& signing);

}  // namespace qvsignelf
