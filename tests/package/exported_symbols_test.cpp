// libQoMod.so defines exactly the five exported functions in its dynamic
// symbol table, under plain (unversioned) names. Read from the ELF file
// itself, so the check is the same for every 64-bit little-endian target.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

struct DynSymbol {
    std::string name;
    unsigned type;
    unsigned bind;
    bool defined;
    uint16_t version;  // 0 local, 1 global (unversioned), >1 a version node
};

// A file that cannot be opened gives an empty vector, which the test asserts against.
std::vector<uint8_t> ReadAll(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies a T out of the file, or leaves out untouched when it does not fit. Testing offset first
// keeps the subtraction from wrapping; the sum offset + sizeof(T) could wrap for a huge offset
// from a bad header, so it is not formed. memcpy frees the offset from any alignment.
template <typename T>
bool At(const std::vector<uint8_t> &file, uint64_t offset, T &out)
{
    if (offset > file.size() || file.size() - offset < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

// Empty on any malformed input (the test then fails on the missing names).
std::vector<DynSymbol> DynamicSymbols(const std::vector<uint8_t> &file)
{
    std::vector<DynSymbol> out;
    Elf64_Ehdr eh;
    // The structs are copied byte for byte with no swapping, so anything but a 64-bit
    // little-endian file stops here.
    if (!At(file, 0, eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB) {
        return out;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    for (uint16_t i = 0; i < eh.e_shnum; ++i) {
        // Steps by the file's own e_shentsize and reads just the part that Elf64_Shdr describes.
        if (!At(file, eh.e_shoff + static_cast<uint64_t>(i) * eh.e_shentsize, sections[i])) {
            return {};
        }
    }
    const Elf64_Shdr *dynsym = nullptr;
    const Elf64_Shdr *versym = nullptr;
    for (const auto &s : sections) {
        if (s.sh_type == SHT_DYNSYM) {
            dynsym = &s;
        } else if (s.sh_type == SHT_GNU_versym) {
            versym = &s;
        }
    }
    // The symbol table's sh_link is the section index of its string table, so it is checked before
    // it indexes sections below. The loop steps by sizeof(Elf64_Sym), hence the entry size has to
    // match.
    if (dynsym == nullptr || dynsym->sh_link >= sections.size() || dynsym->sh_entsize != sizeof(Elf64_Sym)) {
        return out;
    }
    const Elf64_Shdr &strtab = sections[dynsym->sh_link];
    const uint64_t count = dynsym->sh_size / sizeof(Elf64_Sym);
    for (uint64_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
        Elf64_Sym sym;
        if (!At(file, dynsym->sh_offset + i * sizeof(Elf64_Sym), sym) || sym.st_name >= strtab.sh_size) {
            return {};
        }
        const char *name = reinterpret_cast<const char *>(file.data() + strtab.sh_offset + sym.st_name);
        DynSymbol d{std::string(name, strnlen(name, strtab.sh_size - sym.st_name)), ELF64_ST_TYPE(sym.st_info),
                    ELF64_ST_BIND(sym.st_info), sym.st_shndx != SHN_UNDEF, 1};
        // Without a version section the 1 set above stays, so a library with no versioning counts
        // as unversioned.
        if (versym != nullptr) {
            uint16_t v = 1;
            At(file, versym->sh_offset + i * sizeof(uint16_t), v);
            // The top bit marks a hidden version and is not part of the index: 0x8002 becomes 2.
            d.version = static_cast<uint16_t>(v & 0x7fff);
        }
        out.push_back(d);
    }
    return out;
}

TEST(ExportedSymbols, ExactlyTheFiveFunctions)
{
    std::vector<uint8_t> file = ReadAll(QOMOD_LIBRARY_PATH);
    ASSERT_FALSE(file.empty()) << QOMOD_LIBRARY_PATH;
    std::vector<DynSymbol> symbols = DynamicSymbols(file);
    ASSERT_FALSE(symbols.empty()) << "no dynamic symbol table";

    const std::set<std::string> expected = {"MotionObjDetAlgoInit", "MotionObjDetAlgoProcess",
                                            "MotionObjDetAlgoReset", "MotionObjDetAlgoDeinit",
                                            "MotionObjDetAlgoGetVersion"};
    std::set<std::string> defined;
    for (const DynSymbol &s : symbols) {
        // Undefined entries are the library's imports, not its exports.
        if (!s.defined || s.type == STT_SECTION) {
            continue;
        }
        // EXPECT rather than ASSERT lets one run list every extra name.
        EXPECT_TRUE(expected.count(s.name) == 1) << "extra exported symbol: " << s.name;
        if (expected.count(s.name) == 1) {
            EXPECT_EQ(s.type, static_cast<unsigned>(STT_FUNC)) << s.name;
            EXPECT_EQ(s.bind, static_cast<unsigned>(STB_GLOBAL)) << s.name;
            EXPECT_EQ(s.version, 1) << s.name << " carries a symbol version";
        }
        defined.insert(s.name);
    }
    // The loop can only find extras; comparing the sets also catches a name that is missing.
    EXPECT_EQ(defined, expected);
}

} // namespace
