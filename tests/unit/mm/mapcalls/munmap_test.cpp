// munmap through its system call, with the neighbours that bound the
// page-table teardown: a table that a VMA before or after the range still
// uses stays with that VMA's pages in it, a table only the range used goes,
// and the neighbours and the layout are what is left around the hole.
#include "lib/test_support.h"
#include "mapcalls_support.h"

namespace {

using namespace orvek;
using namespace mapcalls_test;

// One page table spans 4 MiB; T is the start of one.
constexpr unsigned long TABLE = 1ul << PGDIR_SHIFT;
constexpr unsigned long T = 0x20000000;

class Munmap : public MapCallsTest {
protected:
    bool has_table(unsigned long addr) const { return mm->pgd[pgd_index(addr)] != 0; }
};

TEST_F(Munmap, NeighboursKeepTheirTablesAndPages)
{
    // The range unmapped is [T + 4 pages, T + 8 pages) in each case, or the
    // table after T; before and after are what lies on either side of it.
    struct neighbour {
        unsigned long start, pages;
    };
    struct {
        const char* what;
        neighbour before, after;  // pages 0: none
        unsigned long start, pages;
        bool table_kept;  // the table under the range
    } cases[] = {
        {"both in the same table", {T, 4}, {T + 8 * PG, 4}, T + 4 * PG, 4, true},
        {"one before in the table", {T, 2}, {0, 0}, T + 4 * PG, 4, true},
        {"one after in the table", {0, 0}, {T + 12 * PG, 1}, T + 4 * PG, 4, true},
        {"both in the tables beside", {T - PG, 1}, {T + 2 * TABLE, 1}, T + TABLE, 4, false},
        {"alone", {0, 0}, {0, 0}, T + 4 * PG, 4, false},
        {"both with a gap, one in the table", {T - TABLE, 1}, {T + 20 * PG, 2}, T + 4 * PG, 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const neighbour sides[] = {c.before, c.after};
        for (const neighbour& n : sides)
            if (n.pages) {
                ASSERT_EQ(mmap(n.start, n.pages * PG, orvek::PROT_READ | orvek::PROT_WRITE), long(n.start));
                fill(n.start, unsigned(n.pages), 0x40);
            }
        // Read-only, so that it never merges with a writable neighbour.
        ASSERT_EQ(mmap(c.start, c.pages * PG, orvek::PROT_READ), long(c.start));
        for (unsigned long i = 0; i < c.pages; ++i)
            ASSERT_EQ(read_byte(c.start + i * PG), 0);
        ASSERT_TRUE(has_table(c.start));

        ASSERT_EQ(munmap(c.start, c.pages * PG), 0);
        EXPECT_EQ(has_table(c.start), c.table_kept);
        for (unsigned long i = 0; i < c.pages; ++i)
            EXPECT_FALSE(present(c.start + i * PG));
        std::vector<span> want;
        for (const neighbour& n : sides)
            if (n.pages) {
                for (unsigned long i = 0; i < n.pages; ++i) {
                    EXPECT_TRUE(present(n.start + i * PG)) << std::hex << n.start + i * PG;
                    EXPECT_EQ(read_byte(n.start + i * PG), 0x40 + int(i)) << std::hex << n.start + i * PG;
                }
                want.push_back({n.start, n.start + n.pages * PG, flags_at(n.start)});
            }
        EXPECT_EQ(layout(), want);

        for (const neighbour& n : sides) {
            if (n.pages) {
                ASSERT_EQ(munmap(n.start, n.pages * PG), 0);
            }
        }
        for (const neighbour& n : sides) {
            if (n.pages) {
                EXPECT_FALSE(has_table(n.start)) << std::hex << n.start;
            }
        }
        EXPECT_TRUE(layout().empty());
    }
}

// Unmapping the middle of one VMA leaves the two ends as VMAs of their own,
// each with its pages, in the table they share.
TEST_F(Munmap, AHoleInOneMappingKeepsBothEnds)
{
    ASSERT_EQ(mmap(T, 12 * PG), long(T));
    fill(T, 12, 0x10);
    ASSERT_EQ(munmap(T + 4 * PG, 4 * PG), 0);
    unsigned long flags = flags_at(T);
    EXPECT_EQ(layout(), (std::vector<span>{{T, T + 4 * PG, flags}, {T + 8 * PG, T + 12 * PG, flags}}));
    EXPECT_TRUE(has_table(T));
    for (unsigned i = 0; i < 12; ++i) {
        bool kept = i < 4 || i >= 8;
        EXPECT_EQ(present(T + i * PG), kept) << i;
        if (kept) {
            EXPECT_EQ(read_byte(T + i * PG), 0x10 + int(i)) << i;
        }
    }
    EXPECT_EQ(anon(), 8u);
}

// The fault's look-up tries the VMA the last fault found first; every change
// of the mappings drops it, so each fault below sees the layout as it is now.
TEST_F(Munmap, FaultsAfterTheMappingsChangeSeeTheNewLayout)
{
    constexpr unsigned long B = T + 2 * TABLE;
    ASSERT_EQ(mmap(T, 2 * PG), long(T));
    fill(T, 2, 1);
    ASSERT_EQ(munmap(T, 2 * PG), 0);
    EXPECT_FALSE(write_byte(T + PG, 9));  // unmapped
    EXPECT_EQ(mm->fault_vma, nullptr);

    ASSERT_EQ(mmap(T, 2 * PG, PROT_READ), long(T));
    EXPECT_EQ(read_byte(T + PG), 0);
    EXPECT_FALSE(write_byte(T + PG, 9));  // the new mapping is read-only
    ASSERT_EQ(mremap(T, 2 * PG, 2 * PG, MREMAP_MAYMOVE | MREMAP_FIXED, B), long(B));
    EXPECT_EQ(read_byte(T + PG), -1);  // moved away
    EXPECT_EQ(read_byte(B + PG), 0);

    // A hole splits a mapping: a fault after it keeps the VMA of its side.
    ASSERT_EQ(mmap(T, 4 * PG), long(T));
    fill(T, 3, 1);
    ASSERT_EQ(munmap(T + PG, PG), 0);
    EXPECT_TRUE(write_byte(T + 3 * PG, 4));
    vm_area_struct* vma = vma_lookup(mm, T + 3 * PG);
    ASSERT_NE(vma, nullptr);
    EXPECT_EQ(vma->vm_start, T + 2 * PG);
    EXPECT_EQ(mm->fault_vma, vma);
    EXPECT_EQ(read_byte(T), 1);
    EXPECT_EQ(read_byte(T + PG), -1);
    EXPECT_EQ(read_byte(T + 2 * PG), 3);
}

}  // namespace
