#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvsignelf {

class CommandRunner;

// openssl's default trust store, as openssl reads it: the file SSL_CERT_FILE
// and the directories SSL_CERT_DIR (a colon-separated list), or the file and
// directory of openssl's own folder when they are not set. A file that
// cannot be read is left out, as openssl leaves it out.
struct TrustStore {
    std::optional<std::string> file;
    std::vector<std::string> directories;
};

TrustStore defaultTrustStore(CommandRunner& runner);

// The options of an openssl command that has no default store of its own
// (openssl ts -verify) that name the store: " -CAfile ... -CApath ...".
std::string trustStoreOptions(const TrustStore& store);

// The files in which a directory of the store holds the certificates of a
// subject name, by the hash of that name ("<hash>.0", "<hash>.1", ...), as
// openssl rehash names them.
std::vector<std::string> certificateFiles(const TrustStore& store, const std::string& nameHash);

// The CRLs that the directories of the store hold, as openssl rehash names
// them ("<issuer name hash>.r0", ".r1", ... for a renewed CRL beside the one
// before it), found by listing the directories; none when no directory holds
// one.
std::vector<std::string> crlFiles(const TrustStore& store);

// Those of the CRLs that are named for the issuer of that name hash.
std::vector<std::string> crlFilesOf(const std::vector<std::string>& crls,
                                    const std::string& nameHash);

}  // namespace qvsignelf
