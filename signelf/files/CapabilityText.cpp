/*
 * Decodes the binary capability value and prints it as text. The value is a 4-byte header followed
 * by one or two pairs of 32-bit words, permitted first and inheritable second.
 * describeCapability() checks the length, walks the capability numbers bit by bit, and gathers
 * names that share the same flags into one group before joining the groups.
 */
#include "CapabilityText.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace qvsignelf {
namespace {

// Capability names, by number, as libcap writes them.
const char* const kCapabilityNames[] = {"chown",
                                        "dac_override",
                                        "dac_read_search",
                                        "fowner",
                                        "fsetid",
                                        "kill",
                                        "setgid",
                                        "setuid",
                                        "setpcap",
                                        "linux_immutable",
                                        "net_bind_service",
                                        "net_broadcast",
                                        "net_admin",
                                        "net_raw",
                                        "ipc_lock",
                                        "ipc_owner",
                                        "sys_module",
                                        "sys_rawio",
                                        "sys_chroot",
                                        "sys_ptrace",
                                        "sys_pacct",
                                        "sys_admin",
                                        "sys_boot",
                                        "sys_nice",
                                        "sys_resource",
                                        "sys_time",
                                        "sys_tty_config",
                                        "mknod",
                                        "lease",
                                        "audit_write",
                                        "audit_control",
                                        "setfcap",
                                        "mac_override",
                                        "mac_admin",
                                        "syslog",
                                        "wake_alarm",
                                        "block_suspend",
                                        "audit_read",
                                        "perfmon",
                                        "bpf",
                                        "checkpoint_restore"};

// Reads four bytes without a bounds check, so the caller must make sure that offset + 4 lies
// within the string.
uint32_t littleEndian32(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        // The cast to unsigned char keeps a byte such as 0x80 from being sign-extended into the
        // higher bits. Bytes 01 00 00 02 give 0x02000001.
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

// A number beyond the table still gets a name: 40 is "cap_checkpoint_restore", 41 is "cap_41".
std::string capabilityName(unsigned number) {
    const unsigned known = sizeof kCapabilityNames / sizeof kCapabilityNames[0];
    return "cap_" +
           (number < known ? std::string(kCapabilityNames[number]) : std::to_string(number));
}

}  // namespace

std::string describeCapability(const std::string& value) {
    if (value.size() < 12) return "(unreadable)";
    // The effective flag is one bit for the whole value, not one for each capability.
    const bool effective = (littleEndian32(value, 0) & 1) != 0;
    // Twelve bytes hold the header and one pair, twenty hold two pairs, so the reads below stay
    // inside the value. Bytes after the second pair are ignored.
    const size_t words = value.size() >= 20 ? 2 : 1;
    std::vector<std::pair<std::string, std::string>> groups;  // flags, names
    for (unsigned number = 0; number < 32 * words; ++number) {
        // Capability 13 is bit 13 of the word at offset 4, with its inheritable word at 8.
        // Capability 39 is bit 7 of the word at 12, with its inheritable word at 16.
        const size_t word = 4 + 8 * (number / 32);
        const uint32_t bit = uint32_t{1} << (number % 32);
        const bool permitted = (littleEndian32(value, word) & bit) != 0;
        const bool inheritable = (littleEndian32(value, word + 4) & bit) != 0;
        if (!permitted && !inheritable) continue;
        // "e" is added only to a permitted capability, so one that is merely inheritable shows "i"
        // even when the effective bit is set.
        std::string flags = std::string(effective && permitted ? "e" : "") +
                            (inheritable ? "i" : "") + (permitted ? "p" : "");
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const auto& g) { return g.first == flags; });
        // Groups keep the order of their lowest capability number. The iterator is taken from
        // insert() because growing the vector invalidates the old one.
        if (group == groups.end()) group = groups.insert(groups.end(), {flags, ""});
        group->second += (group->second.empty() ? "" : ",") + capabilityName(number);
    }
    std::string text;
    for (const auto& [flags, names] : groups)
        text += (text.empty() ? "" : " ") + names + "=" + flags;
    // An effective bit without any capability also ends up as "(empty)".
    return text.empty() ? "(empty)" : text;
}

}  // namespace qvsignelf
