#include "ElfImage.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "CommandRunner.h"
#include "Sections.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

// SHF_ALLOC: the section occupies memory while the program runs.
const std::uint64_t kAllocatedFlag = 0x2;

// Bytes [begin, end) of the file.
struct FileRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;

    bool sharesBytesWith(const FileRange& other) const {
        return begin < other.end && other.begin < end;
    }
};

struct SectionHeader {
    std::string name;
    std::string type;
    FileRange contents;
    std::uint64_t flags = 0;

    // NULL and NOBITS sections hold no bytes of the file, whatever their
    // offset and size say; under extended numbering the size of section 0 is
    // the section count.
    bool hasContents() const { return type != "NULL" && type != "NOBITS"; }
};

// What readelf shows of the file's layout.
struct Layout {
    bool isElf = false;
    // readelf shows an archive member by member, each under a "File: " line.
    bool isArchive = false;
    // The ELF header and the program and section header tables.
    std::vector<FileRange> headers;
    std::vector<SectionHeader> sections;
    std::vector<FileRange> segments;
};

std::vector<std::string> words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> result;
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

std::uint64_t parseNumber(const std::string& text, int base) {
    try {
        return std::stoull(text, nullptr, base);
    } catch (const std::logic_error&) {
        throw std::runtime_error("unexpected readelf printout: '" + text + "'");
    }
}

// A value of the ELF header printout, e.g. "64 (bytes)" or, under extended
// numbering, "0 (70003)", whose number in parentheses is the real count.
std::uint64_t headerValue(const std::string& value) {
    const auto open = value.find('(');
    const auto close = value.find(')', open);
    if (open != std::string::npos && close != std::string::npos) {
        const std::string inner = value.substr(open + 1, close - open - 1);
        if (!inner.empty() && inner.find_first_not_of("0123456789") == std::string::npos) {
            return parseNumber(inner, 10);
        }
    }
    return parseNumber(value, 10);
}

// The ELF header and the two header tables, from the labelled lines of
// `readelf -h`.
class HeaderFields {
  public:
    void read(const std::string& line) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) return;
        const std::vector<std::string> label = words(line.substr(0, colon));
        const std::string value = line.substr(colon + 1);
        const auto is = [&label](const char* text) { return label == words(text); };
        if (is("Size of this header")) headerSize_ = headerValue(value);
        if (is("Start of program headers")) programTable_.offset = headerValue(value);
        if (is("Size of program headers")) programTable_.entrySize = headerValue(value);
        if (is("Number of program headers")) programTable_.count = headerValue(value);
        if (is("Start of section headers")) sectionTable_.offset = headerValue(value);
        if (is("Size of section headers")) sectionTable_.entrySize = headerValue(value);
        if (is("Number of section headers")) sectionTable_.count = headerValue(value);
    }

    std::vector<FileRange> ranges() const {
        return {{0, headerSize_}, programTable_.range(), sectionTable_.range()};
    }

  private:
    struct Table {
        std::uint64_t offset = 0;
        std::uint64_t entrySize = 0;
        std::uint64_t count = 0;

        // An empty table occupies nothing, wherever its offset points.
        FileRange range() const {
            return count == 0 ? FileRange{} : FileRange{offset, offset + count * entrySize};
        }
    };

    std::uint64_t headerSize_ = 0;
    Table programTable_;
    Table sectionTable_;
};

// A section of `readelf -W -t` takes three lines: "  [ n] name", then
// "type address offset size entsize link info align", then "[flags]: words".
// Compressed sections add a fourth. The name runs to the end of its line, so
// names with blanks stay whole.
class SectionReader {
  public:
    explicit SectionReader(std::vector<SectionHeader>& sections) : sections_(sections) {}

    void read(const std::string& line) {
        switch (next_) {
            case Next::nameOrOther:
                readName(line);
                break;
            case Next::typeAndRange:
                readTypeAndRange(line);
                next_ = Next::flags;
                break;
            case Next::flags:
                readFlags(line);
                next_ = Next::nameOrOther;
                break;
        }
    }

  private:
    enum class Next { nameOrOther, typeAndRange, flags };

    void readName(const std::string& line) {
        const auto open = line.find_first_not_of(' ');
        const auto close = line.find("] ");
        if (open == std::string::npos || line[open] != '[' || close == std::string::npos) return;
        const std::string index = line.substr(open + 1, close - open - 1);
        if (index.find_first_not_of(" 0123456789") != std::string::npos) return;
        sections_.push_back(SectionHeader{line.substr(close + 2), {}, {}, 0});
        next_ = Next::typeAndRange;
    }

    // Read from the right, since an unknown type prints as more than one word.
    void readTypeAndRange(const std::string& line) {
        const std::vector<std::string> fields = words(line);
        if (fields.size() < 8) throw std::runtime_error("unexpected readelf printout: " + line);
        const std::size_t offsetField = fields.size() - 6;
        SectionHeader& section = sections_.back();
        section.type = fields.front();
        const std::uint64_t offset = parseNumber(fields[offsetField], 16);
        section.contents = {offset, offset + parseNumber(fields[offsetField + 1], 16)};
    }

    void readFlags(const std::string& line) {
        const auto open = line.find('[');
        const auto close = line.find(']', open);
        if (open == std::string::npos || close == std::string::npos) {
            throw std::runtime_error("unexpected readelf printout: " + line);
        }
        sections_.back().flags = parseNumber(line.substr(open + 1, close - open - 1), 16);
    }

    std::vector<SectionHeader>& sections_;
    Next next_ = Next::nameOrOther;
};

// A segment line of `readelf -W -l`: "type offset vaddr paddr filesz memsz
// flags align", numbers with "0x". The flags may hold blanks ("R E"), so the
// numbers are found by their prefix; other lines of the block have fewer.
void readSegment(const std::string& line, std::vector<FileRange>& segments) {
    std::vector<std::string> numbers;
    for (const std::string& word : words(line)) {
        if (word.rfind("0x", 0) == 0) numbers.push_back(word);
    }
    if (numbers.size() < 6) return;
    const std::uint64_t offset = parseNumber(numbers[0], 16);
    segments.push_back({offset, offset + parseNumber(numbers[3], 16)});
}

Layout parseLayout(const std::string& printout) {
    enum class Block { other, header, sections, segments };
    Layout layout;
    HeaderFields header;
    SectionReader sectionReader(layout.sections);
    Block block = Block::other;
    std::istringstream lines(printout);
    for (std::string line; std::getline(lines, line);) {
        if (line == "ELF Header:") {
            layout.isElf = true;
            block = Block::header;
        } else if (line.rfind("File: ", 0) == 0) {
            layout.isArchive = true;
        } else if (line == "Section Headers:") {
            block = Block::sections;
        } else if (line == "Program Headers:") {
            block = Block::segments;
        } else if (line.empty()) {
            block = Block::other;
        } else if (block == Block::header) {
            header.read(line);
        } else if (block == Block::sections) {
            sectionReader.read(line);
        } else if (block == Block::segments) {
            readSegment(line, layout.segments);
        }
    }
    layout.headers = header.ranges();
    return layout;
}

std::uint64_t imageEnd(const Layout& layout) {
    std::uint64_t end = 0;
    for (const FileRange& table : layout.headers) end = std::max(end, table.end);
    for (const SectionHeader& section : layout.sections) {
        if (section.hasContents()) end = std::max(end, section.contents.end);
    }
    for (const FileRange& segment : layout.segments) end = std::max(end, segment.end);
    return end;
}

bool isSignatureSectionName(const std::string& name) {
    return std::any_of(section::kAll.begin(), section::kAll.end(),
                       [&name](const char* signatureName) { return name == signatureName; });
}

// Signing writes its sections as PROGBITS, never loaded, outside every segment.
bool isWrittenBySigning(const SectionHeader& section, const std::vector<FileRange>& segments) {
    if (section.type != "PROGBITS" || (section.flags & kAllocatedFlag) != 0) return false;
    return std::none_of(segments.begin(), segments.end(), [&section](const FileRange& segment) {
        return section.contents.sharesBytesWith(segment);
    });
}

}  // namespace

std::optional<std::string> signingLoss(const std::string& readelfPrintout, std::uint64_t fileSize) {
    const Layout layout = parseLayout(readelfPrintout);
    // objcopy rewrites an archive member by member, each with its own layout.
    if (!layout.isElf || layout.isArchive) return std::nullopt;
    for (const SectionHeader& section : layout.sections) {
        if (isSignatureSectionName(section.name) && !isWrittenBySigning(section, layout.segments)) {
            return "signing would lose its own section " + section.name;
        }
    }
    const std::uint64_t end = imageEnd(layout);
    if (fileSize > end) {
        return "signing would lose " + std::to_string(fileSize - end) +
               " bytes after the end of the ELF image";
    }
    return std::nullopt;
}

void refuseLossySigning(CommandRunner& runner, const std::string& elfPath) {
    // readelf translates its labels; the parser reads those of the C locale.
    runner.run("env LC_ALL=C readelf -W -h -l -t " + shellQuote(elfPath));
    // The flow holds the file open, so its size is known; a file that vanished
    // anyway is left to objcopy.
    const std::optional<std::string> loss =
        signingLoss(runner.output(), static_cast<std::uint64_t>(fileSize(elfPath).value_or(0)));
    if (loss) throw std::runtime_error(*loss);
}

}  // namespace qvsignelf
