#include "TrustStore.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "CommandRunner.h"

namespace qvsignelf {
namespace {

// openssl's own folder, from "OPENSSLDIR: "/usr/lib/ssl"". It is the same
// for every command of the run: it is asked once.
std::string opensslFolder(CommandRunner& runner) {
    static std::optional<std::string> folder;
    if (folder) return *folder;
    const std::string printout = runner.runOrThrow("openssl version -d").output;
    const auto open = printout.find('"');
    const auto close = printout.rfind('"');
    // Without its folder the store would be looked for in the wrong place.
    if (open == std::string::npos || close == open) {
        throw std::runtime_error("openssl version -d names no folder of openssl's: '" + printout +
                                 "'");
    }
    folder = printout.substr(open + 1, close - open - 1);
    return *folder;
}

std::string environmentOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

bool isReadable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

std::vector<std::string> splitDirectories(const std::string& list) {
    std::vector<std::string> directories;
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ':');) {
        if (!item.empty()) directories.push_back(item);
    }
    return directories;
}

// The files of every directory of the store whose names are the prefix and
// a number: openssl rehash numbers the files of one hash from 0 without a gap.
std::vector<std::string> hashedFiles(const TrustStore& store, const std::string& prefix) {
    std::vector<std::string> files;
    for (const std::string& directory : store.directories) {
        for (int number = 0;; ++number) {
            const std::string path = directory + "/" + prefix + std::to_string(number);
            if (!isReadable(path)) break;
            files.push_back(path);
        }
    }
    return files;
}

// True for a name that openssl rehash gives a CRL: eight hexadecimal digits,
// ".r" and a number.
bool isCrlName(const std::string& name) {
    const std::string mark = ".r";
    constexpr size_t kHashLength = 8;
    if (name.size() <= kHashLength + mark.size() || name.compare(kHashLength, 2, mark) != 0) {
        return false;
    }
    for (size_t at = 0; at < name.size(); ++at) {
        if (at == kHashLength || at == kHashLength + 1) continue;
        const auto c = static_cast<unsigned char>(name[at]);
        if (at < kHashLength ? std::isxdigit(c) == 0 : std::isdigit(c) == 0) return false;
    }
    return true;
}

}  // namespace

TrustStore defaultTrustStore(CommandRunner& runner) {
    const std::string folder = opensslFolder(runner);
    TrustStore store;
    const std::string file = environmentOr("SSL_CERT_FILE", folder + "/cert.pem");
    if (isReadable(file)) store.file = file;
    store.directories = splitDirectories(environmentOr("SSL_CERT_DIR", folder + "/certs"));
    return store;
}

std::string trustStoreOptions(const TrustStore& store) {
    std::string options;
    if (store.file) options += " -CAfile " + shellQuote(*store.file);
    std::string list;
    for (const std::string& directory : store.directories) {
        list += (list.empty() ? "" : ":") + directory;
    }
    if (!list.empty()) options += " -CApath " + shellQuote(list);
    return options;
}

std::vector<std::string> certificateFiles(const TrustStore& store, const std::string& nameHash) {
    return hashedFiles(store, nameHash + ".");
}

std::vector<std::string> crlFiles(const TrustStore& store) {
    std::vector<std::string> crls;
    for (const std::string& directory : store.directories) {
        DIR* const listing = opendir(directory.c_str());
        // A directory that is not there holds no CRL; one that cannot be
        // listed may, and its CRLs would be passed over.
        if (listing == nullptr && (errno == ENOENT || errno == ENOTDIR)) continue;
        if (listing == nullptr) {
            throw std::system_error(errno, std::generic_category(),
                                    "listing the CRLs of the trust store's directory '" +
                                        directory + "' (SSL_CERT_DIR)");
        }
        while (const dirent* entry = readdir(listing)) {
            if (isCrlName(entry->d_name)) crls.push_back(directory + "/" + entry->d_name);
        }
        closedir(listing);
    }
    return crls;
}

std::vector<std::string> crlFilesOf(const std::vector<std::string>& crls,
                                    const std::string& nameHash) {
    std::vector<std::string> named;
    for (const std::string& crl : crls) {
        const std::string name = crl.substr(crl.rfind('/') + 1);
        if (name.compare(0, nameHash.size() + 2, nameHash + ".r") == 0) named.push_back(crl);
    }
    return named;
}

}  // namespace qvsignelf
