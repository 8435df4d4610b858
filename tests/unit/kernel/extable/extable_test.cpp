// The exception-table services of the kernel: sorting and searching random
// tables against a linear scan, the boot-time sort and the kernel text test.
#include <gtest/gtest.h>

#include <orvek/extable.h>
#include <orvek/start.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/test_support.h"

namespace {

// Writes a record the way the table stores it: each field holds the distance from its own address
// to the target. With the field at 0x1000 and the target at 0x3000 it holds 0x2000. Distances wrap
// at 32 bits and come out right again when the address is added back. A record is therefore tied
// to its place, and moving one means correcting both fields.
void set_entry(orvek::ex_table_entry& e, unsigned long insn, unsigned long fixup)
{
    e.insn = int(insn - reinterpret_cast<unsigned long>(&e.insn));
    e.fixup = int(fixup - reinterpret_cast<unsigned long>(&e.fixup));
}

TEST(KernelExtable, RandomTablesAgainstALinearScan)
{
    // A fixed seed, so each run tests the same tables.
    std::mt19937 rng(99);
    for (int round = 0; round < 50; ++round) {
        size_t n = 1 + rng() % 1025;
        std::vector<orvek::ex_table_entry> table(n);
        // The absolute addresses, which sorting the table does not disturb.
        std::vector<std::pair<unsigned long, unsigned long>> want;
        std::vector<unsigned long> used;
        for (size_t i = 0; i < n; ++i) {
            // Distinct word-aligned instruction addresses anywhere in the
            // address space, fix-ups anywhere.
            unsigned long insn;
            do
                insn = (rng() & ~3ul);
            while (std::find(used.begin(), used.end(), insn) != used.end());
            used.push_back(insn);
            unsigned long fixup = rng();
            set_entry(table[i], insn, fixup);
            want.push_back({insn, fixup});
        }
        orvek::sort_extable(table.data(), table.data() + n);
        // Strictly ascending is possible because the instruction addresses were made distinct.
        for (size_t i = 1; i < n; ++i)
            ASSERT_LT(orvek::ex_to_insn(&table[i - 1]), orvek::ex_to_insn(&table[i]));
        auto linear = [&](unsigned long addr) -> std::optional<unsigned long> {
            for (auto& [insn, fixup] : want)
                if (insn == addr)
                    return fixup;
            return std::nullopt;
        };
        for (int probe = 0; probe < 200; ++probe) {
            // Odd probes take an address from the table. Even ones are random and mostly miss, but
            // may hit, so the linear scan decides what is expected.
            unsigned long addr = probe % 2 ? want[rng() % n].first : (rng() & ~3ul);
            const orvek::ex_table_entry* e = orvek::search_extable(table.data(), n, addr);
            std::optional<unsigned long> expect = linear(addr);
            if (!expect) {
                EXPECT_EQ(e, nullptr);
            } else {
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(orvek::ex_to_insn(e), addr);
                // The fix-up decodes correctly after the record has moved, which shows that the
                // sort corrected the distances.
                EXPECT_EQ(orvek::ex_to_fixup(e), *expect);
            }
        }
    }
}

TEST(KernelExtable, BootSortOnlyWhenTheImageAsksAndTheTableHasRecords)
{
    libtest::log_capture log;
    // First the flag is off, then it is on with an empty table; neither case may print the sorting
    // message.
    orvek::main_extable_sort_needed = 0;
    orvek::sort_main_extable();
    orvek::main_extable_sort_needed = 1;
    orvek::sort_main_extable();  // this program's kernel table is empty
    EXPECT_EQ(log.text().find("Sorting __ex_table..."), std::string::npos);
    EXPECT_EQ(orvek::search_exception_tables(reinterpret_cast<unsigned long>(&set_entry)), nullptr);
}

TEST(KernelExtable, KernelText)
{
    EXPECT_TRUE(orvek::core_kernel_text(reinterpret_cast<unsigned long>(&orvek::sort_main_extable)));
    // Static, so that its address lies in the program's data and not on the stack.
    static int data_word;
    EXPECT_FALSE(orvek::core_kernel_text(reinterpret_cast<unsigned long>(&data_word)));
    EXPECT_FALSE(orvek::core_kernel_text(0));
}

}  // namespace
