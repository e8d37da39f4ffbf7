#pragma once

#include <cstddef>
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

// The URI with each literal space written as %20, as RFC 7512 writes it.
std::string spacesEncoded(const std::string& uri);

// The decoded value of a path attribute of the URI path; empty when absent.
std::string pathAttribute(const std::string& uriPath, const std::string& name);

// The URI path with the token's serial: as given when it names one already,
// otherwise with ";serial=" and the serial, percent-encoded.
std::string withSerial(const std::string& uriPath, const std::string& serial);

// One token as "pkcs11-tool --list-token-slots" lists it.
struct TokenInfo {
    std::string label;
    std::string manufacturer;
    std::string model;
    std::string serial;
    // The token flags as pkcs11-tool words them ("user PIN locked").
    std::string flags;
    // The slot's ID as pkcs11-tool's --slot takes it ("0x47a20587").
    std::string slotId;
    // The lengths of PIN that the token takes; 0 when not listed.
    std::size_t pinMin = 0;
    std::size_t pinMax = 0;

    bool hasFlag(const std::string& flag) const { return flags.find(flag) != std::string::npos; }
};

// The tokens of the listing, in order; a slot without a token is none.
std::vector<TokenInfo> readTokenList(const std::string& printout);

// True when every token attribute of the URI path (token, manufacturer,
// model, serial) is the token's.
bool namesToken(const std::string& uriPath, const TokenInfo& token);

// What went wrong when a PKCS#11 tool could not use the module, from its
// standard error.
enum class ModuleFailure {
    none,
    notLoaded,   // the library cannot be loaded
    notStarted,  // C_Initialize failed: the module's own error says why
    noSlots,     // opensc: no reader, or no card service
    transient,   // the token or an object briefly gone, a session closed
};
ModuleFailure moduleFailure(const std::string& errorOutput);

// The words of a passing failure (ModuleFailure::transient) in the text, as
// the tool wrote them; empty when it holds none.
std::string passingFailure(const std::string& errorOutput);

// The module's own error of a failed C_Initialize ("CKR_GENERAL_ERROR (0x5)");
// empty when the text holds none.
std::string initializeError(const std::string& errorOutput);

// One object as "pkcs11-tool --list-objects" lists it.
struct TokenObject {
    // "Certificate Object", "Private Key Object", "Public Key Object", ...
    std::string kind;
    std::string label;
    // The ID in lower-case hex digits ("0a").
    std::string id;
    // A certificate's subject ("O=..., CN=...") and serial number.
    std::string subject;
    std::string serialNumber;

    bool isPrivateKey() const { return kind == "Private Key Object"; }
    bool isCertificate() const { return kind == "Certificate Object"; }
};

std::vector<TokenObject> readObjectList(const std::string& printout);

// True when every object attribute of the URI path (object, id, type) is the
// private key's.
bool namesKey(const std::string& uriPath, const TokenObject& key);

// The URL by which p11tool finds a certificate of the listing on the token
// of that serial.
std::string certificateUrl(const std::string& tokenSerial, const TokenObject& certificate);

}  // namespace qvsignelf
