// The symbol table inside the board image, read in its own format and
// compared with the cross nm's listing of the same image: every code symbol
// in address order with its type letter, the markers, and the name index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

uint16_t be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

struct sym {
    uint32_t addr;
    char type;
    std::string name;
    bool operator==(const sym&) const = default;
};

class KestrumSymbols : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ifstream in(ORVEK_KESTRUM_IMAGE, std::ios::binary);
        ASSERT_TRUE(in) << "the board image " << ORVEK_KESTRUM_IMAGE << " is missing: build it with `make ppc` first";
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        uint32_t shoff = be32(&data[32]);
        uint16_t shentsize = be16(&data[46]), shnum = be16(&data[48]);
        for (unsigned i = 0; i < shnum; ++i) {
            const unsigned char* sh = &data[shoff + i * shentsize];
            if (be32(sh + 4) == 2) {  // the symbol table
                const unsigned char* strsh = &data[shoff + be32(sh + 24) * shentsize];
                const char* strtab = reinterpret_cast<const char*>(&data[be32(strsh + 16)]);
                for (uint32_t s = 0; s + 16 <= be32(sh + 20); s += 16) {
                    const unsigned char* e = &data[be32(sh + 16) + s];
                    symbols[strtab + be32(e)] = be32(e + 4);
                }
            } else if (be32(sh + 4) != 8 && be32(sh + 12)) {  // loaded, with contents
                ranges.push_back({be32(sh + 12), be32(sh + 20), be32(sh + 16)});
            }
        }
    }
    // The image bytes at a kernel address.
    const unsigned char* at(uint32_t addr) const
    {
        for (const auto& r : ranges)
            if (addr >= r.addr && addr < r.addr + r.size)
                return &data[r.offset + (addr - r.addr)];
        ADD_FAILURE() << std::hex << addr << " is not in the image";
        static unsigned char zero[4];
        return zero;
    }
    const unsigned char* table(const char* name) const
    {
        auto it = symbols.find(name);
        EXPECT_NE(it, symbols.end()) << name;
        return it == symbols.end() ? at(0) : at(it->second);
    }

    // The cross nm's code symbols of the image, as the table must hold them.
    std::vector<sym> listing() const
    {
        std::string cmd = std::string(ORVEK_PPC_NM) + " '" + ORVEK_KESTRUM_IMAGE + "'";
        FILE* p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::vector<sym> out;
        char line[4096];
        uint32_t text_end = symbols.at("_etext"), init = symbols.at("_sinittext"), init_end = symbols.at("_einittext");
        while (p && fgets(line, sizeof line, p)) {
            char name[4096], type;
            unsigned long addr;
            if (sscanf(line, "%lx %c %4095s", &addr, &type, name) != 3)
                continue;
            std::string n = name;
            bool text = (addr >= 0xc0000000ul && addr < text_end) || (addr >= init && addr < init_end);
            if ((type == 'T' || type == 't' || type == 'W') && text && n.size() < 512)
                out.push_back({uint32_t(addr), type, n});
        }
        if (p)
            pclose(p);
        out.push_back({text_end, 'D', "_etext"});
        std::sort(out.begin(), out.end(), [](const sym& a, const sym& b) {
            return a.addr != b.addr ? a.addr < b.addr : a.name < b.name;
        });
        return out;
    }

    struct range {
        uint32_t addr, size, offset;
    };
    std::vector<unsigned char> data;
    std::map<std::string, uint32_t> symbols;
    std::vector<range> ranges;
};

TEST_F(KestrumSymbols, TableMatchesTheCrossNmListing)
{
    uint32_t num = be32(table("kallsyms_num_syms"));
    EXPECT_EQ(be32(table("kallsyms_relative_base")), 0xc0000000u);
    const unsigned char* offsets = table("kallsyms_offsets");
    const unsigned char* names = table("kallsyms_names");
    const unsigned char* markers = table("kallsyms_markers");
    std::vector<sym> decoded;
    uint32_t off = 0;
    for (uint32_t i = 0; i < num; ++i) {
        if (i % 256 == 0) {
            ASSERT_EQ(be32(markers + 4 * (i / 256)), off) << "marker " << i / 256;
        }
        uint32_t len = names[off], field = 1;
        if (len & 0x80) {
            len = (len & 0x7f) | uint32_t(names[off + 1]) << 7;
            field = 2;
        }
        decoded.push_back({0xc0000000u + be32(offsets + 4 * i), char(names[off + field]),
                           std::string(reinterpret_cast<const char*>(names + off + field + 1), len - 1)});
        off += field + len;
    }
    std::vector<sym> want = listing();
    ASSERT_GT(want.size(), 1000u);
    ASSERT_EQ(decoded.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(decoded[i], want[i]) << i << " " << want[i].name;

    // The name index: every symbol once, by name, equal names by index.
    const unsigned char* seqs = table("kallsyms_seqs_of_names");
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < num; ++i)
        order.push_back(uint32_t(seqs[3 * i]) << 16 | uint32_t(seqs[3 * i + 1]) << 8 | seqs[3 * i + 2]);
    for (size_t i = 1; i < order.size(); ++i) {
        const std::string& a = decoded[order[i - 1]].name;
        const std::string& b = decoded[order[i]].name;
        ASSERT_TRUE(a < b || (a == b && order[i - 1] < order[i])) << a << " / " << b;
    }
    std::vector<uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < num; ++i)
        ASSERT_EQ(sorted[i], i);
}

TEST_F(KestrumSymbols, TheImageStartsWithThreeAliasesAndStartComesFirst)
{
    std::vector<sym> want = listing();
    ASSERT_GE(want.size(), 3u);
    EXPECT_EQ(want[0], (sym{0xc0000000u, 'T', "_start"}));
    EXPECT_EQ(want[1].addr, 0xc0000000u);
    EXPECT_EQ(want[2].addr, 0xc0000000u);
    EXPECT_EQ(want[1].name, "_stext");
    EXPECT_EQ(want[2].name, "_text");
}

}  // namespace
