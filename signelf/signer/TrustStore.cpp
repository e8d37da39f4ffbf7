#include "TrustStore.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "CommandRunner.h"

namespace qvsignelf {
namespace {

// openssl's own folder, from "OPENSSLDIR: "/usr/lib/ssl"".
std::string opensslFolder(CommandRunner& runner) {
    const std::string printout = runner.runOrThrow("openssl version -d").output;
    const auto open = printout.find('"');
    if (open == std::string::npos) return "";
    return printout.substr(open + 1, printout.rfind('"') - open - 1);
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

std::vector<std::string> crlFiles(const TrustStore& store, const std::string& nameHash) {
    return hashedFiles(store, nameHash + ".r");
}

}  // namespace qvsignelf
