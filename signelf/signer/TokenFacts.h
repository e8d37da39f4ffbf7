#pragma once

#include <string>
#include <vector>

namespace qvsignelf {

// The facts of PKCS#11 URIs (RFC 7512) and of what the PKCS#11 tools print
// about tokens and their objects. Only reading lives here; TokenKey acts on
// them.

// A key's URI as the tool reads it.
struct KeyUri {
    // "pkcs11:" and the path attributes as given: what openssl's engine and
    // p11tool are given, since the engine refuses the query attributes.
    std::string path;
    // The decoded query attributes that the tool itself acts on; empty when
    // absent.
    std::string modulePath;
    std::string pinSource;
    bool isPkcs11 = false;
    // pin-value among the path or the query attributes.
    bool holdsPin = false;
};

KeyUri parseKeyUri(const std::string& uri);

// The value with its %XX escapes decoded; a "%" that begins no escape stays.
std::string percentDecoded(const std::string& value);

// One token as "pkcs11-tool --list-token-slots" lists it.
struct TokenInfo {
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
    // The token flags as pkcs11-tool words them ("user PIN locked").
    std::string flags;

    bool hasFlag(const std::string& flag) const { return flags.find(flag) != std::string::npos; }
};

// The tokens of the listing, in order; a slot without a token is none.
std::vector<TokenInfo> readTokenList(const std::string& printout);

// True when every token attribute of the URI path (token, manufacturer,
// model, serial) is the token's.
bool namesToken(const std::string& uriPath, const TokenInfo& token);

// The objects' URLs of a p11tool listing ("\tURL: pkcs11:..."), in order.
std::vector<std::string> listedUrls(const std::string& printout);

// A URL's path attribute as written (still escaped); empty when it has none.
std::string urlAttribute(const std::string& url, const std::string& name);

// The URL of the token that holds an object: the object's URL without the
// object's own attributes (id, object, type).
std::string tokenUrl(const std::string& objectUrl);

}  // namespace qvsignelf
