/*
 * Checks how describeCapability turns the raw bytes of a file capability attribute into getcap's
 * text. capability() joins a magic word and 32-bit words into such bytes, bit() places a
 * capability number inside its word, and one table pairs the results with the expected texts.
 */
#include "CapabilityText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kRevision1 = 0x01000000;
constexpr std::uint32_t kRevision2 = 0x02000000;
constexpr std::uint32_t kRevision3 = 0x03000000;
// The flag sits in the lowest bit of the magic word, so it applies to the whole value: in the
// table e appears beside p, while a purely inheritable grant stays "=i".
constexpr std::uint32_t kEffective = 0x000001;

void appendLittleEndian(std::string& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

// The attribute value as the kernel stores it: the magic word, then a
// permitted and an inheritable word per 32 capabilities (and a root id in
// revision 3).
std::string capability(std::uint32_t magic, const std::vector<std::uint32_t>& words) {
    std::string bytes;
    appendLittleEndian(bytes, magic);
    for (const std::uint32_t word : words) appendLittleEndian(bytes, word);
    return bytes;
}

// The caller picks the word, as the number alone is reduced: kBpf, 39, gives bit 7, and
// kMacOverride, 32, gives bit 0 just like kChown.
std::uint32_t bit(unsigned number) { return std::uint32_t{1} << (number % 32); }

constexpr unsigned kChown = 0;
constexpr unsigned kNetRaw = 13;
constexpr unsigned kMacOverride = 32;
constexpr unsigned kBpf = 39;

struct Case {
    const char* name;
    std::string value;
    const char* text;
};

// The texts of one group match getcap's for the same file.
TEST(CapabilityText, DescribesTheGrantsAsGetcapWould) {
    // Words run permitted, inheritable for capabilities 0 to 31, then the same pair for 32 to 63.
    const Case cases[] = {
        {"one effective", capability(kRevision2 | kEffective, {bit(kNetRaw), 0, 0, 0}),
         "cap_net_raw=ep"},
        {"two permitted", capability(kRevision2, {bit(kChown) | bit(kNetRaw), 0, 0, 0}),
         "cap_chown,cap_net_raw=p"},
        {"second word, all flags",
         capability(kRevision2 | kEffective, {0, 0, bit(kMacOverride), bit(kMacOverride)}),
         "cap_mac_override=eip"},
        {"inheritable only", capability(kRevision2 | kEffective, {0, bit(kChown), 0, 0}),
         "cap_chown=i"},
        {"groups by flags", capability(kRevision2 | kEffective, {bit(kChown), 0, 0, bit(kBpf)}),
         "cap_chown=ep cap_bpf=i"},
        {"root id of revision 3",
         capability(kRevision3 | kEffective, {bit(kNetRaw), 0, 0, 0, 1000}), "cap_net_raw=ep"},
        {"revision 1 has one word", capability(kRevision1, {bit(kNetRaw), 0}), "cap_net_raw=p"},
        {"unnamed number", capability(kRevision2, {0, 0, bit(63), 0}), "cap_63=p"},
        {"grants nothing", capability(kRevision2, {0, 0, 0, 0}), "(empty)"},
        {"too short", std::string(8, '\0'), "(unreadable)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qvsignelf::describeCapability(c.value), c.text) << c.name;
    }
}

}  // namespace
