// Small helpers for writing expected wire bytes in tests.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace wire {

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int value : values) out.push_back(static_cast<char>(value));
    return out;
}

// The ten-byte varint of a negative int32 or int64 that is sign-extended to -1.
inline std::string minusOne() { return std::string(9, '\xff') + '\x01'; }

// Serialises without the initialization test, as every test here needs to
// write messages whose required fields are missing too.
inline std::string partial(const google::protobuf::MessageLite& message) {
    return message.SerializePartialAsString();
}

}  // namespace wire
