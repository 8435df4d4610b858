// The build's exception-table sort, on an image the board's tools made: the
// records end up in instruction order, each still naming its own fix-up, and
// the image no longer asks to be sorted at boot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

// The most significant byte comes first, as in the board's image, so bytes 00 00 01 02 read as
// 258. There is no bounds check: the caller keeps off + 3 inside the vector.
uint32_t be32(const std::vector<unsigned char>& b, size_t off)
{
    return uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3];
}
uint16_t be16(const std::vector<unsigned char>& b, size_t off) { return uint16_t(b[off] << 8 | b[off + 1]); }

struct section {
    uint32_t addr, offset, size;
};

// The sections by name, and the value of one symbol.
struct image {
    std::vector<unsigned char> bytes;
    std::map<std::string, section> sections;
    uint32_t flag_offset = 0;

    explicit image(const std::string& path) : bytes(load(path))
    {
        // Offsets of the 32-bit ELF header: the section header table's place, then its entry size,
        // its entry count and the index of the section holding the section names.
        uint32_t shoff = be32(bytes, 0x20);
        uint16_t shentsize = be16(bytes, 0x2e), shnum = be16(bytes, 0x30), shstrndx = be16(bytes, 0x32);
        // A section header is ten 32-bit words. Used below are 0 the name, 1 the type, 3 the
        // address, 4 the file offset, 5 the size and 6 the linked section, which for a symbol
        // table is its string table.
        std::vector<std::vector<uint32_t>> sh(shnum);
        for (unsigned i = 0; i < shnum; ++i)
            for (unsigned k = 0; k < 10; ++k)
                sh[i].push_back(be32(bytes, shoff + i * shentsize + 4 * k));
        auto str = [&](uint32_t table_off, uint32_t off) { return std::string(reinterpret_cast<char*>(&bytes[table_off + off])); };
        for (auto& s : sh)
            sections[str(sh[shstrndx][4], s[0])] = {s[3], s[4], s[5]};
        for (auto& s : sh) {
            if (s[1] != 2)  // the symbol table
                continue;
            for (uint32_t k = 0; k < s[5] / 16; ++k) {
                size_t e = s[4] + 16 * k;
                if (str(sh[s[6]][4], be32(bytes, e)) == "main_extable_sort_needed") {
                    auto& owner = sh[be16(bytes, e + 14)];
                    // Turns the symbol's address into a file offset through its section: offset
                    // 0x2000, address 0x1000 and value 0x1010 give 0x2010. It stays 0 when the
                    // symbol is not found, which the test rejects.
                    flag_offset = owner[4] + be32(bytes, e + 4) - owner[3];
                }
            }
        }
    }
    // (instruction, fix-up) of every record, in table order.
    std::vector<std::pair<uint32_t, uint32_t>> records() const
    {
        const section& ex = sections.at("__ex_table");
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t k = 0; k < ex.size / 8; ++k) {
            // Each word holds a distance from its own address, so a record that moves needs both
            // words rewritten. Unsigned wrap-around handles negative distances: 0xfffffff0 stored
            // at 0x1000 means 0xff0.
            uint32_t field = ex.addr + 8 * k;
            out.push_back({field + be32(bytes, ex.offset + 8 * k), field + 4 + be32(bytes, ex.offset + 8 * k + 4)});
        }
        return out;
    }
};

TEST(SortExtable, RecordsInInstructionOrderWithTheirFixupsAndTheFlagCleared)
{
    image before(std::string(ORVEK_EXTABLE_FIXTURES) + "/unsorted.elf");
    image after(std::string(ORVEK_EXTABLE_FIXTURES) + "/sorted.elf");
    auto old_records = before.records();
    auto new_records = after.records();
    ASSERT_EQ(old_records.size(), 4u);
    ASSERT_EQ(new_records.size(), 4u);
    // Without this a sort that did nothing could pass.
    EXPECT_FALSE(std::is_sorted(old_records.begin(), old_records.end())) << "the fixture starts unsorted";
    auto expect = old_records;
    std::sort(expect.begin(), expect.end());
    // Compares absolute address pairs, so a record moved without adjusting its distances, or given
    // another's fix-up, shows up as a difference.
    EXPECT_EQ(new_records, expect);
    ASSERT_NE(before.flag_offset, 0u);
    EXPECT_EQ(be32(before.bytes, before.flag_offset), 1u);
    EXPECT_EQ(be32(after.bytes, after.flag_offset), 0u);
    // Nothing else moved.
    const section& ex = after.sections.at("__ex_table");
    // Only the table and the flag's four bytes may differ. ASSERT stops at the first other changed
    // byte.
    for (size_t i = 0; i < after.bytes.size(); ++i) {
        bool in_table = i >= ex.offset && i < ex.offset + ex.size;
        bool in_flag = i >= after.flag_offset && i < after.flag_offset + 4;
        if (!in_table && !in_flag) {
            ASSERT_EQ(after.bytes[i], before.bytes[i]) << i;
        }
    }
}

}  // namespace
