// The C++ side of cross_check.py. "write DIR" writes the corpus of corpus.h
// into DIR/cpp; "check DIR" reads what the Python side wrote into DIR/python
// and checks that each file decodes to the values that corpus.h gives and
// encodes again to the same bytes.
#include "cefclient_messages.pb.h"
#include "corpus.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

using cefclient_messages::windowMessage;
using cefclient_messages::windowMessage_setLocation;

std::string fileName(const std::string& dir, const char* kind, int caseNo) {
    return dir + "/" + kind + "-" + std::to_string(caseNo) + ".bin";
}

std::string expected(const char* kind, int caseNo) {
    if (std::string(kind) == "location") {
        windowMessage_setLocation location;
        corpus::fillLocation(location, caseNo);
        return location.SerializeAsString();
    }
    windowMessage envelope;
    corpus::fillEnvelope(envelope, caseNo);
    return envelope.SerializeAsString();
}

bool write(const std::string& dir) {
    for (int c = 0; c < corpus::kCases; ++c) {
        for (const char* kind : {"envelope", "location"}) {
            std::ofstream out(fileName(dir, kind, c), std::ios::binary);
            out << expected(kind, c);
            if (!out.flush()) {
                std::cerr << "writing '" << fileName(dir, kind, c) << "' failed\n";
                return false;
            }
        }
    }
    return true;
}

// Parses with the full entry point, so a missing required field fails too.
bool reencode(const char* kind, const std::string& input, std::string* output) {
    if (std::string(kind) == "location") {
        windowMessage_setLocation location;
        return location.ParseFromString(input) && location.SerializeToString(output);
    }
    windowMessage envelope;
    return envelope.ParseFromString(input) && envelope.SerializeToString(output);
}

bool checkOne(const std::string& dir, const char* kind, int caseNo) {
    const std::string name = fileName(dir, kind, caseNo);
    std::ifstream in(name, std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string output;
    if (!in || !reencode(kind, input, &output)) {
        std::cerr << name << ": cannot read or parse\n";
        return false;
    }
    // Serialising is canonical, so equal bytes mean equal values.
    const bool sameValues = output == expected(kind, caseNo);
    const bool sameBytes = output == input;
    std::cout << name << ": values " << (sameValues ? "equal" : "DIFFER") << ", bytes "
              << (sameBytes ? "equal" : "DIFFER") << "\n";
    return sameValues && sameBytes;
}

bool check(const std::string& dir) {
    bool ok = true;
    for (int c = 0; c < corpus::kCases; ++c) {
        for (const char* kind : {"envelope", "location"}) ok = checkOne(dir, kind, c) && ok;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc == 3 ? argv[1] : "";
    if (command == "write") return write(std::string(argv[2]) + "/cpp") ? 0 : 1;
    if (command == "check") return check(std::string(argv[2]) + "/python") ? 0 : 1;
    std::cerr << "usage: cross_check_peer write|check DIR\n";
    return 2;
}
