// Writes the seed corpus of the envelope fuzzer into DIR/seeds and empties the
// folders DIR/FOUND..., in which libFuzzer runs keep the inputs they find:
//
//   make_seeds DIR [FOUND...]
#include "cefclient_messages.pb.h"
#include "corpus.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using cefclient_messages::windowMessage;

std::vector<std::pair<std::string, std::string>> seeds() {
    std::vector<std::pair<std::string, std::string>> out;
    for (int c = 0; c < corpus::kCases; ++c) {
        windowMessage full;
        corpus::fillEnvelope(full, c);
        out.emplace_back("full-" + std::to_string(c), full.SerializeAsString());
    }
    windowMessage small;
    small.set_value1("window-1");
    small.mutable_setsize()->set_width(800);
    small.mutable_setsize()->set_height(600);
    out.emplace_back("small", small.SerializeAsString());
    // Unknown fields of each wire type, and a payload with a field of the wrong type.
    static const char unknown[] =
        "\x0a\x01v\xb0\x02\x07\x10\x05\xc3\x02\x08\x01\xc4\x02\xa2\x06\x02hi"
        "\xb9\x02\x01\x02\x03\x04\x05\x06\x07\x08\xbd\x02\x01\x02\x03\x04\x12\x02\x10\x01";
    out.emplace_back("unknown", std::string(unknown, sizeof unknown - 1));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_seeds DIR [FOUND...]\n";
        return 2;
    }
    const fs::path dir = argv[1];
    for (int found = 2; found < argc; ++found) {
        fs::remove_all(dir / argv[found]);
        fs::create_directories(dir / argv[found]);
    }
    fs::create_directories(dir / "seeds");
    for (const auto& [name, bytes] : seeds()) {
        std::ofstream out(dir / "seeds" / name, std::ios::binary);
        if (!(out << bytes).flush()) {
            std::cerr << "make_seeds: writing '" << (dir / "seeds" / name).string() << "' failed\n";
            return 1;
        }
    }
    return 0;
}
