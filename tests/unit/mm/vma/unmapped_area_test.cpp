// The address a mapping without a hint gets, against a page model of the
// address space: under random fixed maps (some of them stacks), unmaps and
// searched maps, both layouts must return the lowest (bottom-up) or highest
// (top-down) free range that keeps a stack's guard gap free below it.
#include <random>

#include "mmap_support.h"

namespace {

using namespace orvek;
using vma_test::PG;

constexpr unsigned long W0 = 0x10000000;  // the window random maps fall into
constexpr unsigned long WPAGES = 2048;
constexpr unsigned long GAP_PAGES = 3;

enum kind : unsigned char { FREE, PLAIN, STACK };

class UnmappedArea : public vma_test::MmapTest {
protected:
    kind at(unsigned long page) const
    {
        unsigned long first = W0 / PG;
        return page >= first && page < first + WPAGES ? model_[page - first] : FREE;
    }
    void set(unsigned long addr, unsigned long n, kind k)
    {
        for (unsigned long i = 0; i < n; i++)
            model_[(addr - W0) / PG + i] = k;
    }
    // Whether n pages from page a are free and end below the guard gap of
    // a stack that follows.
    bool fits(unsigned long a, unsigned long n) const
    {
        for (unsigned long i = 0; i < n; i++)
            if (at(a + i) != FREE)
                return false;
        unsigned long q = a + n;
        while (q < W0 / PG + WPAGES && at(q) == FREE)
            q++;
        if (at(q) == STACK)
            return q >= GAP_PAGES && a + n <= q - GAP_PAGES;
        return true;
    }
    unsigned long expect_bottom_up(unsigned long n) const
    {
        for (unsigned long a = mm->map_base / PG; a + n <= USER_ADDR_TOP / PG; a++)
            if (fits(a, n))
                return a * PG;
        return static_cast<unsigned long>(-ENOMEM);
    }
    unsigned long expect_top_down(unsigned long n) const
    {
        for (unsigned long a = mm->map_base / PG - n; a >= 1; a--)
            if (fits(a, n))
                return a * PG;
        return static_cast<unsigned long>(-ENOMEM);
    }

    void run(bool topdown, unsigned seed)
    {
        stack_guard_gap = GAP_PAGES * PG;
        std::mt19937 rng(seed);
        auto pick = [&](unsigned long lo, unsigned long hi) {
            return std::uniform_int_distribution<unsigned long>(lo, hi)(rng);
        };
        for (int step = 0; step < 1500; step++) {
            unsigned op = unsigned(pick(0, 99));
            if (op < 40) {
                unsigned long n = pick(1, 8);
                unsigned long a = W0 + pick(0, WPAGES - n) * PG;
                bool stack = pick(0, 99) < 20;
                unsigned long flags = vma_test::ANON_PRIV | MAP_FIXED | (stack ? MAP_GROWSDOWN : 0);
                ASSERT_EQ(mmap(a, n * PG, vma_test::ANON_RW_PROT, flags), long(a));
                set(a, n, stack ? STACK : PLAIN);
            } else if (op < 65) {
                unsigned long n = pick(1, 24);
                unsigned long a = W0 + pick(0, WPAGES - n) * PG;
                ASSERT_EQ(munmap(a, n * PG), 0);
                set(a, n, FREE);
            } else {
                unsigned long n = pick(1, 16);
                unsigned long want = topdown ? expect_top_down(n) : expect_bottom_up(n);
                long got = mmap(0, n * PG);
                ASSERT_EQ(static_cast<unsigned long>(got), want) << "step " << step << " pages " << n;
                if (got >= long(W0) && static_cast<unsigned long>(got) + n * PG <= W0 + WPAGES * PG)
                    set(static_cast<unsigned long>(got), n, PLAIN);
                else
                    ASSERT_EQ(munmap(static_cast<unsigned long>(got), n * PG), 0);
            }
        }
    }

    kind model_[WPAGES] = {};
};

TEST_F(UnmappedArea, BottomUpTakesTheLowestRangeThatKeepsStackGaps)
{
    bottom_up(W0 + 512 * PG);
    run(false, 1);
}

TEST_F(UnmappedArea, TopDownTakesTheHighestRangeThatKeepsStackGaps)
{
    top_down(W0 + 1536 * PG);
    run(true, 2);
}

TEST_F(UnmappedArea, TopDownWithoutRoomFallsBackToTheLegacyBase)
{
    // Everything between the low limit and the base is taken.
    mmap_min_addr = 0x20000000;
    top_down(0x20004000);
    ASSERT_EQ(mmap(0x20000000, 4 * PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), 0x20000000);
    EXPECT_EQ(mmap(0, PG), 0x48000000);
}

TEST_F(UnmappedArea, AlignedSearches)
{
    bottom_up(W0);
    ASSERT_EQ(mmap(W0, PG, PROT_READ, vma_test::ANON_PRIV | MAP_FIXED), long(W0));
    vm_unmapped_area_info info = {0, 2 * PG, W0, USER_ADDR_TOP, 0xffff, 0x3000};
    EXPECT_EQ(unmapped_area(&info), W0 + 0x3000);
    // The highest start of the hole below W0 + 0x30000 that is 0x1000 past
    // a 64 KiB boundary and still holds the request.
    info = {VM_UNMAPPED_AREA_TOPDOWN, 2 * PG, PG, W0 + 0x30000, 0xffff, 0x1000};
    EXPECT_EQ(unmapped_area_topdown(&info), W0 + 0x21000);
    // A request whose alignment wraps the length.
    info = {0, 2 * PG, W0, USER_ADDR_TOP, ~0ul, 0};
    EXPECT_EQ(unmapped_area(&info), static_cast<unsigned long>(-ENOMEM));
}

TEST_F(UnmappedArea, TheHoleBelowAStackIsUsableUpToTheGuardGap)
{
    stack_guard_gap = 4 * PG;
    top_down(W0 + 16 * PG);
    ASSERT_EQ(mmap(W0 + 16 * PG, PG, vma_test::ANON_RW_PROT, vma_test::ANON_PRIV | MAP_FIXED | MAP_GROWSDOWN),
              long(W0 + 16 * PG));
    // Top-down from the base: the range ends at the gap's start.
    EXPECT_EQ(mmap(0, 2 * PG), long(W0 + 10 * PG));
    // A hint that runs into the gap is not taken.
    long got = mmap(W0 + 13 * PG, 2 * PG);
    EXPECT_NE(got, long(W0 + 13 * PG));
    EXPECT_EQ(got, long(W0 + 8 * PG));
    EXPECT_EQ(mmap(W0 + 4 * PG, 2 * PG), long(W0 + 4 * PG));
}

}  // namespace
