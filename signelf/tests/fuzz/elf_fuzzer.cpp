// Fuzz target for the tool's own ELF reader and the checks built on it: no
// input may read outside its bytes, and a rewrite that is the original byte
// for byte changes nothing beyond what the forecast already refuses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ElfReader.h"
#include "RewriteCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        qvsignelf::readElfHeaders(bytes);
    } catch (const qvsignelf::NotOneImage&) {
    }
    if (qvsignelf::rewriteDifference(bytes, bytes) != qvsignelf::signingLoss(bytes)) {
        std::fprintf(stderr, "elf_fuzzer: an unchanged rewrite differs from the forecast\n");
        std::abort();
    }
    // A rewrite cut short anywhere, compared with the whole.
    qvsignelf::rewriteDifference(bytes, bytes.substr(0, size / 2));
    return 0;
}
