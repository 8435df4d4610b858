// Exception tables: sorting keeps each record's targets, lookup is exact.
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/extable.h>
#include <orvek/module.h>

namespace {

// Fills a record so that it names the given absolute addresses.
void set_entry(orvek::ex_table_entry& e, unsigned long insn, unsigned long fixup)
{
    // Each field stores the distance from its own address to the target, so a target 16 bytes past
    // the field is stored as 16. A record must therefore be filled where it will stay: a plain
    // copy elsewhere would name other addresses.
    e.insn = int(insn - reinterpret_cast<unsigned long>(&e.insn));
    e.fixup = int(fixup - reinterpret_cast<unsigned long>(&e.fixup));
}

TEST(Extable, SortKeepsTargetsAndFindsExactly)
{
    std::vector<unsigned long> insns;
    for (unsigned long i = 0; i < 200; ++i)
        insns.push_back(0x10000000ul + i * 16);
    // The fixed seed gives the same disorder on every run, so a failure can be repeated.
    std::shuffle(insns.begin(), insns.end(), std::mt19937(7));
    // The table gets its full size before any record is filled, because growing it later would
    // move the records and change their targets.
    std::vector<orvek::ex_table_entry> table(insns.size());
    for (size_t i = 0; i < insns.size(); ++i)
        set_entry(table[i], insns[i], insns[i] + 0x8000);

    orvek::sort_extable(table.data(), table.data() + table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(orvek::ex_to_insn(&table[i]), 0x10000000ul + i * 16);
        // Sorting moves records, so it has to adjust both offsets for the new place. Each fixup
        // must still lie 0x8000 past its own instruction.
        EXPECT_EQ(orvek::ex_to_fixup(&table[i]), orvek::ex_to_insn(&table[i]) + 0x8000);
    }
    for (unsigned long insn : insns) {
        const orvek::ex_table_entry* e = orvek::search_extable(table.data(), table.size(), insn);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(orvek::ex_to_fixup(e), insn + 0x8000);
    }
    // This address lies halfway between the first two records, so a search that settles for the
    // nearest one would fail here. The next is below the lowest record, and the last search gets a
    // table of no records.
    EXPECT_EQ(orvek::search_extable(table.data(), table.size(), 0x10000008ul), nullptr);
    EXPECT_EQ(orvek::search_extable(table.data(), table.size(), 0x0ffffff0ul), nullptr);
    EXPECT_EQ(orvek::search_extable(table.data(), 0, 0x10000000ul), nullptr);
}

TEST(Extable, AddressesCompareUnsigned)
{
    // As signed numbers the first and third addresses are negative and would sort ahead of 0x1000.
    // The small fixup values serve as tags that show which record went where.
    orvek::ex_table_entry table[3];
    set_entry(table[0], 0xc0001000ul, 1);
    set_entry(table[1], 0x00001000ul, 2);
    set_entry(table[2], 0x80000000ul, 3);
    orvek::sort_extable(table, table + 3);
    EXPECT_EQ(orvek::ex_to_insn(&table[0]), 0x00001000ul);
    EXPECT_EQ(orvek::ex_to_insn(&table[1]), 0x80000000ul);
    EXPECT_EQ(orvek::ex_to_insn(&table[2]), 0xc0001000ul);
    EXPECT_EQ(orvek::ex_to_fixup(&table[2]), 1ul);
}

TEST(Extable, TrimInitRecords)
{
    static char init_text[64], core_text[64], init_data[16];
    orvek::ex_table_entry table[4];
    set_entry(table[0], reinterpret_cast<unsigned long>(init_text), 0);
    // Records of init memory stand at both ends with the two core records between them. Trimming
    // drops the first by moving the table pointer and the last by lowering the count.
    set_entry(table[1], reinterpret_cast<unsigned long>(core_text), 0);
    set_entry(table[2], reinterpret_cast<unsigned long>(core_text + 8), 0);
    set_entry(table[3], reinterpret_cast<unsigned long>(init_data + 4), 0);
    orvek::module m = {};
    m.extable = table;
    m.num_extable = 4;
    m.areas[orvek::MODAREA_INIT_TEXT] = {init_text, sizeof init_text};
    m.areas[orvek::MODAREA_INIT_DATA] = {init_data, sizeof init_data};
    orvek::trim_init_extable(&m);
    EXPECT_EQ(m.extable, &table[1]);
    EXPECT_EQ(m.num_extable, 2u);

    // With nothing but init records the count must reach 0 and stop there. Offset 63 is the last
    // byte of the area and still belongs to it.
    orvek::ex_table_entry only_init[2];
    set_entry(only_init[0], reinterpret_cast<unsigned long>(init_text + 1), 0);
    set_entry(only_init[1], reinterpret_cast<unsigned long>(init_text + 63), 0);
    m.extable = only_init;
    m.num_extable = 2;
    orvek::trim_init_extable(&m);
    EXPECT_EQ(m.num_extable, 0u);
}

TEST(Extable, KernelTableIsEmptyHere)
{
    // Sorting has to cope with a main table that has no records, after which a lookup finds
    // nothing.
    orvek::sort_main_extable();
    EXPECT_EQ(orvek::search_exception_tables(0x1234), nullptr);
}

}  // namespace
