#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "SignerCommands.h"
#include "TokenFacts.h"

namespace qvsignelf {

class CommandRunner;
class WorkFiles;

// Reads the URI; refuses one that is not a PKCS#11 URI, one with literal
// spaces (showing it percent-encoded), and one that holds the PIN itself
// (pin-value), which would show wherever the URI does.
KeyUri readKeyUri(const std::string& uri);

// The module that reaches the token: the URI's module-path, otherwise
// PKCS11_MODULE_PATH, otherwise p11-kit's proxy, which reaches every module
// registered with p11-kit.
std::string tokenModule(const KeyUri& uri);

// What signing with a key on a token is told.
struct TokenSigning {
    // As readKeyUri read it.
    KeyUri uri;
    // A PEM file (signer first, then its CAs) or a .pfx file with the
    // certificates under the PIN; empty to read them from the token.
    std::string certificatePath;
    // The pass phrase's length; 0 when none was given.
    std::size_t pinLength = 0;
    // A time-stamp exchange comes before the signature: the key must be
    // known to match the certificate before it, by a test signature. Without
    // one, the file's own signature is checked instead, before the commit.
    bool timestamped = false;
};

// Finds the token and the key, and opens the token with the PIN (the pass
// phrase, or the file that the URI's pin-source names), in one turn on the
// token among the user's runs (TokenTurn); writes the signer certificate and
// the CA candidates into their work files (from the token: the certificate
// with the key's ID, and the token's other certificates) and checks them as
// a .pfx file's (checkSignerFile, checkCaFile). The key must make signatures
// that verify with the signer certificate's public key. Every failure comes
// before the ELF file changes, with what to do about it.
//
// A mistyped PIN never locks the token: a run does not log in while the
// token reports the final try, nor while it reports a wrong PIN since its
// last good login after a run of this user was told the PIN was wrong (the
// mark of TokenState). A command that logs in is tried again after a
// passing failure of the token only once a login of this run succeeded.
std::unique_ptr<SigningKey> prepareTokenSigner(CommandRunner& runner, const WorkFiles& files,
                                               const TokenSigning& signing);

}  // namespace qvsignelf
