// Runs the fuzz target where libFuzzer is not available: over each file in the
// given folders, every prefix of it and every copy of it with one byte inverted.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

void replay(const std::string& input) {
    run(input);
    for (std::size_t length = 0; length < input.size(); ++length) run(input.substr(0, length));
    for (std::size_t at = 0; at < input.size(); ++at) {
        std::string changed = input;
        changed[at] = static_cast<char>(~changed[at]);
        run(changed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int files = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            std::ifstream in(entry.path(), std::ios::binary);
            replay(
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
            ++files;
        }
    }
    std::cout << "replayed " << files << " inputs with their prefixes and one-byte changes\n";
    return files > 0 ? 0 : 1;
}
