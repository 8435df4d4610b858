// The generation LRU's look-around: when the reverse map finds a young PTE,
// that PTE and its young neighbours in the same page table move to the
// youngest generation with their accessed bits cleared, at once without a
// walk record and batched (applied under the LRU lock later) with one.
#include <orvek/pagemap.h>
#include <orvek/reclaim.h>
#include <orvek/rmap.h>
#include <orvek/spinlock.h>

#include "internal.h"
#include "lru_gen_internal.h"
#include "mapcalls_support.h"

namespace {

using namespace orvek;
using namespace mapcalls_test;

constexpr unsigned NR = 8;

class LookAround : public MapCallsTest {
protected:
    lruvec* lv() { return folio_lruvec(nullptr); }
    int youngest() { return lru_gen_from_seq(lv()->lrugen.max_seq); }
    folio* folio_at(unsigned long addr) { return page_folio(page_at(addr)); }

    // Eight faulted pages, aged so that none is in the youngest generation,
    // their accessed bits set again as by use.
    void map_and_age()
    {
        ASSERT_TRUE(lru_gen_enabled());
        ASSERT_EQ(mmap(A, NR * PG), long(A));
        fill(A, NR, 1);
        lru_add_drain();
        inc_max_seq(lv(), false);
        inc_max_seq(lv(), false);
        for (unsigned i = 0; i < NR; ++i) {
            ASSERT_NE(folio_lru_gen(folio_at(A + i * PG)), youngest()) << i;
            ASSERT_TRUE(read_byte(A + i * PG) >= 0);
            *pte_of(mm, A + i * PG) |= _PAGE_ACCESSED;
        }
    }
};

TEST_F(LookAround, NeighboursMoveToTheYoungestGenerationAtOnceWithoutAWalkRecord)
{
    map_and_age();
    folio* target = folio_at(A + 3 * PG);
    unsigned long vm_flags = 0;
    EXPECT_GT(folio_referenced(target, 0, nullptr, &vm_flags), 0);
    // The look-around runs while the target's own PTE is still young, so
    // the target moves with its neighbours.
    for (unsigned i = 0; i < NR; ++i) {
        EXPECT_FALSE(pte(A + i * PG) & _PAGE_ACCESSED) << i;
        EXPECT_EQ(folio_lru_gen(folio_at(A + i * PG)), youngest()) << i;
    }
}

TEST_F(LookAround, WithAWalkRecordTheMovesAreBatched)
{
    map_and_age();
    lru_gen_mm_walk walk{};
    reclaim_state rs{};
    rs.mm_walk = &walk;
    set_task_reclaim_state(current, &rs);
    long before = 0;
    for (int z = 0; z < MAX_NR_ZONES; ++z)
        before += lv()->lrugen.nr_pages[youngest()][LRU_GEN_ANON][z];
    folio* target = folio_at(A);
    unsigned long vm_flags = 0;
    EXPECT_GT(folio_referenced(target, 0, nullptr, &vm_flags), 0);
    set_task_reclaim_state(current, nullptr);
    EXPECT_EQ(walk.batched, int(NR));
    for (unsigned i = 0; i < NR; ++i)
        EXPECT_EQ(folio_lru_gen(folio_at(A + i * PG)), youngest()) << i;
    spin_lock_irq(&lv()->lru_lock);
    lru_gen_reset_batch_size(lv(), &walk);
    spin_unlock_irq(&lv()->lru_lock);
    long after = 0;
    for (int z = 0; z < MAX_NR_ZONES; ++z)
        after += lv()->lrugen.nr_pages[youngest()][LRU_GEN_ANON][z];
    EXPECT_EQ(after - before, long(NR));
    EXPECT_EQ(walk.batched, 0);
}

}  // namespace
