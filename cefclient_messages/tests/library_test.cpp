// The shipped shared library: it defines no dynamic symbols of its own beyond
// the linker's end-of-data markers, needs the lite runtime (not the full one)
// and loads with dlopen.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const kLibrary = QV_MESSAGES_LIBRARY;

// A file that cannot be opened gives an empty string, which isElf64 then turns down.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the dynamic symbols and the needed libraries of a 64-bit ELF file
// through its section headers.
class DynamicTable {
  public:
    explicit DynamicTable(std::string image) : image_(std::move(image)) {}

    bool isElf64() const {
        // The size is tested first so that the magic and class bytes are read only from an image
        // that holds a whole header.
        return image_.size() >= sizeof(Elf64_Ehdr) &&
               std::memcmp(image_.data(), ELFMAG, SELFMAG) == 0 && image_[EI_CLASS] == ELFCLASS64;
    }

    std::set<std::string> definedSymbols() const {
        std::set<std::string> names;
        const Elf64_Shdr* symbols = section(SHT_DYNSYM);
        if (symbols == nullptr) return names;
        // sh_link of a symbol table is the index of its string table, and st_name is an offset
        // into that table.
        const char* strings = at<char>(sectionAt(symbols->sh_link).sh_offset);
        // Entry 0 of an ELF symbol table is a reserved null symbol, so counting starts at 1.
        // Symbols in SHN_UNDEF are imports and are left out.
        for (size_t i = 1; i < symbols->sh_size / sizeof(Elf64_Sym); ++i) {
            const auto* symbol = at<Elf64_Sym>(symbols->sh_offset + i * sizeof(Elf64_Sym));
            if (symbol->st_shndx != SHN_UNDEF) names.insert(strings + symbol->st_name);
        }
        return names;
    }

    std::vector<std::string> neededLibraries() const {
        std::vector<std::string> names;
        const Elf64_Shdr* dynamic = section(SHT_DYNAMIC);
        if (dynamic == nullptr) return names;
        const char* strings = at<char>(sectionAt(dynamic->sh_link).sh_offset);
        for (size_t i = 0; i < dynamic->sh_size / sizeof(Elf64_Dyn); ++i) {
            const auto* entry = at<Elf64_Dyn>(dynamic->sh_offset + i * sizeof(Elf64_Dyn));
            // For DT_NEEDED, d_val is an offset into the linked string table. emplace_back copies
            // the name, so the result outlives the image.
            if (entry->d_tag == DT_NEEDED) names.emplace_back(strings + entry->d_un.d_val);
        }
        return names;
    }

  private:
    template <class T>
    const T* at(size_t offset) const {
        return reinterpret_cast<const T*>(image_.data() + offset);
    }
    const Elf64_Shdr& sectionAt(size_t index) const {
        const auto* header = at<Elf64_Ehdr>(0);
        // The step between headers comes from e_shentsize in the file: with a size of 64, header 3
        // starts 192 bytes after e_shoff.
        return *at<Elf64_Shdr>(header->e_shoff + index * header->e_shentsize);
    }
    const Elf64_Shdr* section(Elf64_Word type) const {
        for (size_t i = 0; i < at<Elf64_Ehdr>(0)->e_shnum; ++i) {
            if (sectionAt(i).sh_type == type) return &sectionAt(i);
        }
        return nullptr;
    }

    std::string image_;
};

TEST(Library, DefinesOnlyTheEndOfDataMarkers) {
    DynamicTable table(readFile(kLibrary));
    ASSERT_TRUE(table.isElf64()) << kLibrary;
    EXPECT_EQ(table.definedSymbols(), (std::set<std::string>{"_edata", "_end", "__bss_start"}));
}

TEST(Library, NeedsTheLiteRuntimeOnly) {
    const auto needed = DynamicTable(readFile(kLibrary)).neededLibraries();
    const auto startsWith = [](const std::string& text, const char* prefix) {
        return text.rfind(prefix, 0) == 0;
    };
    int lite = 0;
    for (const auto& name : needed) {
        // The prefix lets any version suffix through. The lite name does not match the full one,
        // since they part at '-' against '.' after libprotobuf.
        lite += startsWith(name, "libprotobuf-lite.so");
        EXPECT_FALSE(startsWith(name, "libprotobuf.so")) << name;
    }
    EXPECT_EQ(lite, 1);
}

TEST(Library, LoadsAndUnloads) {
    // RTLD_NOW resolves all undefined symbols during dlopen, so a missing one fails here and not
    // at a first call.
    void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    // This is the mangled name of windowMessage's default constructor; a null result shows that it
    // cannot be looked up from outside.
    EXPECT_EQ(dlsym(handle, "_ZN18cefclient_messages13windowMessageC1Ev"), nullptr);
    EXPECT_EQ(dlclose(handle), 0) << dlerror();
}

}  // namespace
