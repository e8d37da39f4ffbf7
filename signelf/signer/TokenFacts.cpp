#include "TokenFacts.h"

#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>

#include "Text.h"

namespace qvsignelf {
namespace {

const std::string kScheme = "pkcs11:";

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator)) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

using Attributes = std::map<std::string, std::string>;

// The decoded attributes of "name=value" parts; the first of a name counts.
Attributes attributes(const std::string& text, char separator) {
    Attributes found;
    for (const std::string& part : split(text, separator)) {
        const std::size_t equals = part.find('=');
        if (equals == std::string::npos) continue;
        found.emplace(part.substr(0, equals), percentDecoded(part.substr(equals + 1)));
    }
    return found;
}

std::string valueOf(const Attributes& found, const std::string& name) {
    const auto entry = found.find(name);
    return entry == found.end() ? std::string() : entry->second;
}

Attributes pathAttributes(const std::string& uriPath) {
    return attributes(uriPath.substr(kScheme.size()), ';');
}

// The field of a listing line "  name   : value" into the token.
void readTokenField(const std::string& line, TokenInfo& token) {
    const std::size_t colon = line.find(" : ");
    if (!startsWith(line, "  ") || colon == std::string::npos) return;
    const std::size_t nameEnd = line.find_last_not_of(' ', colon);
    const std::string name = line.substr(2, nameEnd - 1);
    const std::string value = line.substr(colon + 3);
    if (name == "token label") token.label = value;
    if (name == "token manufacturer") token.manufacturer = value;
    if (name == "token model") token.model = value;
    if (name == "serial num") token.serial = value;
    if (name == "token flags") token.flags = value;
    if (name == "pin min/max") {
        const std::size_t slash = value.find('/');
        if (slash == std::string::npos) return;
        token.pinMin = std::strtoul(value.c_str(), nullptr, 10);
        token.pinMax = std::strtoul(value.c_str() + slash + 1, nullptr, 10);
    }
}

// "Slot 1 (0x47a20587): SoftHSM slot ID 0x47a20587": the ID in parentheses.
std::string slotIdOf(const std::string& line) {
    const std::size_t open = line.find(" (");
    const std::size_t close = line.find(')', open);
    if (open == std::string::npos || close == std::string::npos) return "";
    return line.substr(open + 2, close - open - 2);
}

std::string hexOf(const std::string& bytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        hex += kHex[code >> 4];
        hex += kHex[code & 0xf];
    }
    return hex;
}

// The value with every byte but the unreserved ones of RFC 3986 as %XX.
std::string percentEncoded(const std::string& value) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string encoded;
    for (const char byte : value) {
        const auto code = static_cast<unsigned char>(byte);
        if (std::isalnum(code) || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
            encoded += byte;
        } else {
            encoded += std::string("%") + kHex[code >> 4] + kHex[code & 0xf];
        }
    }
    return encoded;
}

// The field of an object listing line "  name:   value" into the object.
void readObjectField(const std::string& line, TokenObject& object) {
    const std::size_t colon = line.find(':');
    if (!startsWith(line, "  ") || colon == std::string::npos) return;
    const std::string name = line.substr(2, colon - 2);
    const std::size_t begin = line.find_first_not_of(' ', colon + 1);
    const std::string value = begin == std::string::npos ? "" : line.substr(begin);
    if (name == "label") object.label = value;
    if (name == "ID") object.id = value;
    if (name == "serial") object.serialNumber = value;
    if (name == "subject") object.subject = startsWith(value, "DN: ") ? value.substr(4) : value;
}

}  // namespace

KeyUri parseKeyUri(const std::string& uri) {
    KeyUri read;
    read.isPkcs11 = startsWith(uri, kScheme);
    if (!read.isPkcs11) return read;
    const std::size_t query = uri.find('?');
    read.path = uri.substr(0, query);
    const Attributes queried =
        query == std::string::npos ? Attributes{} : attributes(uri.substr(query + 1), '&');
    read.modulePath = valueOf(queried, "module-path");
    read.pinSource = valueOf(queried, "pin-source");
    read.holdsPin = queried.count("pin-value") != 0 || pathAttributes(read.path).count("pin-value");
    return read;
}

std::string percentDecoded(const std::string& value) {
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const bool escape = value[i] == '%' && i + 2 < value.size() &&
                            hexValue(value[i + 1]) >= 0 && hexValue(value[i + 2]) >= 0;
        if (!escape) {
            decoded += value[i];
            continue;
        }
        decoded += static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2]));
        i += 2;
    }
    return decoded;
}

std::string spacesEncoded(const std::string& uri) {
    std::string encoded;
    for (const char byte : uri) encoded += byte == ' ' ? std::string("%20") : std::string(1, byte);
    return encoded;
}

std::string pathAttribute(const std::string& uriPath, const std::string& name) {
    return valueOf(pathAttributes(uriPath), name);
}

std::string withSerial(const std::string& uriPath, const std::string& serial) {
    if (pathAttributes(uriPath).count("serial") != 0) return uriPath;
    const bool bare = uriPath.size() == kScheme.size();
    return uriPath + (bare ? "" : ";") + "serial=" + percentEncoded(serial);
}

std::vector<TokenObject> readObjectList(const std::string& printout) {
    std::vector<TokenObject> objects;
    std::istringstream lines(printout);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        if (line[0] != ' ') {
            objects.push_back({line.substr(0, line.find(';')), "", "", "", ""});
        } else if (!objects.empty()) {
            readObjectField(line, objects.back());
        }
    }
    return objects;
}

bool namesKey(const std::string& uriPath, const TokenObject& key) {
    if (!key.isPrivateKey()) return false;
    const Attributes wanted = pathAttributes(uriPath);
    const auto wants = [&](const char* name, const std::string& value) {
        const auto entry = wanted.find(name);
        return entry == wanted.end() || entry->second == value;
    };
    const auto id = wanted.find("id");
    return wants("object", key.label) && wants("type", "private") &&
           (id == wanted.end() || hexOf(id->second) == key.id);
}

std::string certificateUrl(const std::string& tokenSerial, const TokenObject& certificate) {
    std::string id;
    for (std::size_t i = 0; i + 1 < certificate.id.size(); i += 2) {
        id += "%" + certificate.id.substr(i, 2);
    }
    return kScheme + "serial=" + percentEncoded(tokenSerial) + ";id=" + id +
           ";object=" + percentEncoded(certificate.label) + ";type=cert";
}

ModuleFailure moduleFailure(const std::string& errorOutput) {
    const auto holds = [&](const char* text) {
        return errorOutput.find(text) != std::string::npos;
    };
    if (holds("Failed to load pkcs11 module")) return ModuleFailure::notLoaded;
    if (holds("C_Initialize failed")) return ModuleFailure::notStarted;
    if (holds("No slots.")) return ModuleFailure::noSlots;
    return passingFailure(errorOutput).empty() ? ModuleFailure::none : ModuleFailure::transient;
}

std::string passingFailure(const std::string& errorOutput) {
    for (const char* text :
         {"No matching initialized token was found", "Failed to enumerate slots",
          "CKR_GENERAL_ERROR", "General Error", "CKR_SESSION_CLOSED", "CKR_SESSION_HANDLE_INVALID",
          "CKR_DEVICE_REMOVED", "CKR_TOKEN_NOT_PRESENT", "CKR_DEVICE_ERROR",
          "CKR_TOKEN_NOT_RECOGNIZED", "User pin not initialized"}) {
        if (errorOutput.find(text) != std::string::npos) return text;
    }
    return "";
}

std::string initializeError(const std::string& errorOutput) {
    const std::string mark = "C_Initialize failed: rv = ";
    const std::size_t at = errorOutput.find(mark);
    if (at == std::string::npos) return "";
    const std::size_t begin = at + mark.size();
    return errorOutput.substr(begin, errorOutput.find('\n', begin) - begin);
}

std::vector<TokenInfo> readTokenList(const std::string& printout) {
    std::vector<TokenInfo> tokens;
    std::istringstream lines(printout);
    std::string line;
    bool inSlot = false;
    while (std::getline(lines, line)) {
        if (startsWith(line, "Slot ")) {
            tokens.emplace_back();
            tokens.back().slotId = slotIdOf(line);
            inSlot = true;
        } else if (inSlot) {
            readTokenField(line, tokens.back());
        }
    }
    std::vector<TokenInfo> present;
    for (const TokenInfo& token : tokens) {
        if (!token.label.empty()) present.push_back(token);
    }
    return present;
}

bool namesToken(const std::string& uriPath, const TokenInfo& token) {
    const Attributes wanted = pathAttributes(uriPath);
    const std::pair<const char*, const std::string*> tokenAttributes[] = {
        {"token", &token.label},
        {"manufacturer", &token.manufacturer},
        {"model", &token.model},
        {"serial", &token.serial},
    };
    for (const auto& [attribute, value] : tokenAttributes) {
        const auto entry = wanted.find(attribute);
        if (entry != wanted.end() && entry->second != *value) return false;
    }
    return true;
}

}  // namespace qvsignelf
