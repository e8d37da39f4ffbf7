// Fuzz target for the envelope parser. Whatever parses must serialise, parse
// again (on an arena this time) and serialise to the same bytes, with the same
// answer to the initialization test.
#include "cefclient_messages.pb.h"

#include <google/protobuf/arena.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "envelope_fuzzer: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using cefclient_messages::windowMessage;
    if (size > INT_MAX) return 0;
    windowMessage first;
    if (!first.ParsePartialFromArray(data, static_cast<int>(size))) return 0;

    std::string encoded;
    require(first.SerializePartialToString(&encoded), "serialising a parsed envelope failed");
    require(encoded.size() == first.ByteSizeLong(), "computed size differs from written size");

    google::protobuf::Arena arena;
    auto* second = google::protobuf::Arena::CreateMessage<windowMessage>(&arena);
    require(second->ParsePartialFromString(encoded), "parsing a serialised envelope failed");
    require(second->SerializePartialAsString() == encoded, "second serialisation differs");
    require(second->IsInitialized() == first.IsInitialized(), "initialization test differs");
    return 0;
}
