// Page migration: anonymous pages of a test address space, page-cache
// folios and driver-owned movable pages move to new frames with their
// contents, mappings and protections; batches, target exhaustion and
// pinned pages behave as callers rely on.
#include <vector>

#include <orvek/buffer_head.h>
#include <orvek/migrate.h>
#include <orvek/radix-tree.h>
#include <orvek/swap.h>
#include <orvek/reclaim.h>
#include <orvek/rmap.h>

#include "mm/fault/mapcalls_support.h"

namespace {

using namespace fault_test;
using orvek::folio;
using orvek::page;
using orvek::pte_t;

constexpr unsigned long A = 0x10000000;
constexpr unsigned long P = orvek::PAGE_SIZE;

// Passed by address in the private word of migrate_pages, where alloc_migration_target reads it.
// Callbacks that need that word for their own records hand this target on themselves.
orvek::migration_target_control movable_target = {-1, nullptr, orvek::GFP_HIGHUSER_MOVABLE};

// Moves pages of a test address space in the order migrate_pages needs: fault pages in, drain the
// LRU batch, isolate onto `list`, migrate. Pages that did not move stay on `list`, and the test or
// TearDown puts them back.
class Migrate : public MapCallsTest {
public:
    // Public, so that a target callback can read a PTE through a plain pointer to the fixture.
    pte_t pte_at(unsigned long addr) { return pte(addr); }

protected:
    void SetUp() override
    {
        MapCallsTest::SetUp();
        INIT_LIST_HEAD(&list);
    }
    void TearDown() override
    {
        // Runs while the address space still exists, so folios a test left isolated are back on
        // their LRU before their mappings go.
        orvek::putback_movable_pages(&list);
        MapCallsTest::TearDown();
    }
    // Takes the folio mapped at addr off its LRU onto the list.
    void isolate(unsigned long addr)
    {
        folio* f = orvek::page_folio(page_at(addr));
        ASSERT_TRUE(orvek::folio_isolate_lru(f));
        // The isolating side counts the folio in; migration counts it out again, as the first test
        // checks.
        orvek::mod_node_page_state(&orvek::contig_page_data,
                                   orvek::folio_test_swapbacked(f) ? orvek::NR_ISOLATED_ANON
                                                                   : orvek::NR_ISOLATED_FILE,
                                   1);
        orvek::list_add_tail(&f->pg.list, &list);
    }
    // n anonymous pages at A, page i holding the byte i + 1 throughout.
    void fill_anon(unsigned long n)
    {
        add_vma(A, A + n * P, RW);
        for (unsigned long i = 0; i < n; ++i) {
            unsigned char* b = nullptr;
            // The write fault allocates the page; the whole of it is then filled through its
            // kernel address, with no further faults.
            ASSERT_TRUE(write_byte(A + i * P, static_cast<unsigned char>(i + 1)));
            b = static_cast<unsigned char*>(orvek::page_address(page_at(A + i * P)));
            // memset keeps the low byte, so page 255 holds 0 and page 599 holds 88.
            memset(b, int(i + 1), P);
        }
        // Freshly faulted pages wait in this CPU's batch and cannot be isolated until they are on
        // the LRU.
        orvek::lru_add_drain();
    }
    size_t list_length() const
    {
        size_t n = 0;
        for (orvek::list_head* p = list.next; p != &list; p = p->next)
            n++;
        return n;
    }
    int migrate(int mode, unsigned* moved = nullptr)
    {
        // The tests rely on three kinds of result: 0 when all is done, the number of folios left
        // behind, or a negative error such as -ENOMEM.
        return orvek::migrate_pages(&list, orvek::alloc_migration_target, nullptr,
                                    reinterpret_cast<unsigned long>(&movable_target), mode,
                                    orvek::MR_COMPACTION, moved);
    }
    static unsigned char first_byte(page* pg) { return *static_cast<unsigned char*>(orvek::page_address(pg)); }

    orvek::list_head list;
};

TEST_F(Migrate, AnonymousPagesMoveWithTheirContentsAndWritablePtes)
{
    fill_anon(4);
    std::vector<page*> old;
    for (unsigned long i = 0; i < 4; ++i) {
        old.push_back(page_at(A + i * P));
        isolate(A + i * P);
    }
    // Read after the isolation, so it includes these four and must fall by 4.
    unsigned long isolated = orvek::node_page_state(&orvek::contig_page_data, orvek::NR_ISOLATED_ANON);
    unsigned long success = event(orvek::PGMIGRATE_SUCCESS);
    unsigned moved = 0;
    for (int mode : {orvek::MIGRATE_SYNC}) {
        EXPECT_EQ(migrate(mode, &moved), 0);
    }
    EXPECT_EQ(moved, 4u);
    EXPECT_TRUE(list_empty(&list));
    orvek::lru_add_drain();  // the targets wait in this CPU's LRU batch
    EXPECT_EQ(event(orvek::PGMIGRATE_SUCCESS) - success, 4u);
    EXPECT_EQ(orvek::node_page_state(&orvek::contig_page_data, orvek::NR_ISOLATED_ANON), isolated - 4);
    for (unsigned long i = 0; i < 4; ++i) {
        page* now = page_at(A + i * P);
        ASSERT_NE(now, nullptr);
        EXPECT_NE(now, old[i]) << "page " << i << " moved";
        EXPECT_EQ(first_byte(now), i + 1);
        EXPECT_EQ(static_cast<unsigned char*>(orvek::page_address(now))[P - 1], i + 1);
        EXPECT_TRUE(pte(A + i * P) & orvek::_PAGE_RW) << "a writable mapping stays writable";
        EXPECT_TRUE(orvek::PageAnonExclusive(now)) << "and exclusive";
        EXPECT_EQ(orvek::page_mapcount(now), 1);
        EXPECT_EQ(orvek::page_count(now), 1) << "the mapping holds the only reference";
        EXPECT_TRUE(orvek::folio_test_flag(orvek::page_folio(now), orvek::PG_lru));
        // Exclusive: the write reuses the page, no copy.
        ASSERT_TRUE(write_byte(A + i * P, 0x55));
        EXPECT_EQ(page_at(A + i * P), now);
    }
    EXPECT_EQ(anon(), 4u);
}

TEST_F(Migrate, AReadOnlyMappingStaysReadOnlyAndAWriteAfterwardsNeedsNoCopy)
{
    fill_anon(1);
    // Takes the write bit away while the page stays exclusive to this address space, so the two
    // facts have to survive the move separately.
    ASSERT_EQ(mprotect(A, P, orvek::PROT_READ), 0);
    ASSERT_FALSE(pte(A) & orvek::_PAGE_RW);
    page* old = page_at(A);
    isolate(A);
    EXPECT_EQ(migrate(orvek::MIGRATE_ASYNC), 0);
    page* now = page_at(A);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, old);
    EXPECT_FALSE(pte(A) & orvek::_PAGE_RW);
    EXPECT_TRUE(orvek::PageAnonExclusive(now)) << "an exclusive read-only page stays exclusive";
    EXPECT_EQ(read_byte(A), 1);
    ASSERT_EQ(mprotect(A, P, orvek::PROT_READ | orvek::PROT_WRITE), 0);
    // Had the move lost the exclusive mark, this write would have to copy, and the page below
    // would be another one.
    ASSERT_TRUE(write_byte(A, 9));
    EXPECT_EQ(page_at(A), now);
}

TEST_F(Migrate, LockedPagesStayLockedAndUnevictableOnTheirNewFrames)
{
    add_vma(A, A + 2 * P, RW | orvek::VM_LOCKED);
    unsigned long nr_mlock = orvek::global_zone_page_state(orvek::NR_MLOCK);
    for (unsigned long i = 0; i < 2; ++i)
        ASSERT_TRUE(write_byte(A + i * P, static_cast<unsigned char>(i + 1)));
    orvek::lru_add_drain();
    ASSERT_EQ(orvek::global_zone_page_state(orvek::NR_MLOCK), nr_mlock + 2);
    std::vector<page*> old;
    for (unsigned long i = 0; i < 2; ++i) {
        old.push_back(page_at(A + i * P));
        isolate(A + i * P);
    }
    EXPECT_EQ(migrate(orvek::MIGRATE_SYNC), 0);
    orvek::lru_add_drain();
    for (unsigned long i = 0; i < 2; ++i) {
        page* now = page_at(A + i * P);
        ASSERT_NE(now, nullptr);
        EXPECT_NE(now, old[i]) << i;
        EXPECT_EQ(first_byte(now), i + 1);
        folio* f = orvek::page_folio(now);
        EXPECT_TRUE(orvek::folio_test_flag(f, orvek::PG_mlocked)) << i;
        EXPECT_TRUE(orvek::folio_test_flag(f, orvek::PG_lru) && orvek::folio_test_flag(f, orvek::PG_unevictable)) << i;
    }
    // The sum must be 2, not 4: each new frame adds a lock and each old one gives its own back.
    EXPECT_EQ(orvek::global_zone_page_state(orvek::NR_MLOCK), nr_mlock + 2) << "the old frames gave their locks back";
}

TEST_F(Migrate, SixHundredPagesGoAsABatchOf512ThenOneOf88)
{
    constexpr unsigned long N = 600;
    fill_anon(N);
    for (unsigned long i = 0; i < N; ++i)
        isolate(A + i * P);
    // What the target callback sees at each call: whether the first and
    // the 512th source are unmapped or moved already.
    struct probe {
        Migrate* t;
        std::vector<pte_t> first, last_of_batch;
        page* page511;
    } pr{this, {}, {}, page_at(A + 511 * P)};
    // Has no captures, so it converts to a plain function pointer; its records come in through the
    // private word. It notes the PTEs before it allocates, so each entry shows the state left by
    // the calls before it.
    auto get = [](folio* src, unsigned long priv) -> folio* {
        auto* p = reinterpret_cast<probe*>(priv);
        p->first.push_back(p->t->pte_at(A));
        p->last_of_batch.push_back(p->t->pte_at(A + 511 * P));
        return orvek::alloc_migration_target(src, reinterpret_cast<unsigned long>(&movable_target));
    };
    unsigned moved = 0;
    EXPECT_EQ(orvek::migrate_pages(&list, get, nullptr, reinterpret_cast<unsigned long>(&pr), orvek::MIGRATE_ASYNC,
                                   orvek::MR_COMPACTION, &moved),
              0);
    EXPECT_EQ(moved, N);
    ASSERT_EQ(pr.first.size(), N);
    // A target is asked for before its own source is unmapped, so call 0 still sees the first page
    // mapped.
    EXPECT_TRUE(orvek::pte_present(pr.first[0]));
    // Calls 1 to 511 fall into the same batch, whose sources stay unmapped until the whole batch
    // has its targets.
    for (unsigned long call = 1; call < 512; ++call)
        ASSERT_TRUE(orvek::is_migration_pte(pr.first[call])) << "call " << call << ": the batch is still unmapping";
    // Call 512 opens the second batch of 600 - 512 = 88, after the first has been copied and
    // mapped again.
    for (unsigned long call = 512; call < N; ++call)
        ASSERT_TRUE(orvek::pte_present(pr.first[call])) << "call " << call << ": the first batch has moved";
    EXPECT_TRUE(orvek::pte_present(pr.last_of_batch[511]));
    EXPECT_EQ(orvek::pte_pfn(pr.last_of_batch[511]), orvek::page_to_pfn(pr.page511))
        << "the 512th source is still mapped when its own target is asked for";
    // Index 512 is the 513th call; a new frame number there means the 512th source had moved
    // before it.
    EXPECT_NE(orvek::pte_pfn(pr.last_of_batch[512]), orvek::page_to_pfn(pr.page511))
        << "and it is in the first batch";
    // Samples 17 pages, 0 to 592 in steps of 37; page 592 must read 593 & 0xff = 81.
    for (unsigned long i = 0; i < N; i += 37)
        EXPECT_EQ(read_byte(A + i * P), int((i + 1) & 0xff));
}

TEST_F(Migrate, TargetsRunningOutAtTheThirdFolioStopTheRunWithTwoMoved)
{
    fill_anon(5);
    std::vector<page*> old;
    for (unsigned long i = 0; i < 5; ++i) {
        old.push_back(page_at(A + i * P));
        isolate(A + i * P);
    }
    struct counter {
        int calls;
    } c{0};
    auto get = [](folio* src, unsigned long priv) -> folio* {
        auto* cn = reinterpret_cast<counter*>(priv);
        // The first two calls get a target and the third gets null, so folios 0 and 1 can move and
        // folio 2 cannot.
        if (++cn->calls == 3)
            return nullptr;
        return orvek::alloc_migration_target(src, reinterpret_cast<unsigned long>(&movable_target));
    };
    for (int mode : {orvek::MIGRATE_ASYNC, orvek::MIGRATE_SYNC}) {
        SCOPED_TRACE(mode);
        c.calls = 0;
        unsigned moved = 0;
        // The error does not hide the progress made: `moved` still reports 2, and the list keeps
        // the 5 - 2 = 3 others.
        EXPECT_EQ(orvek::migrate_pages(&list, get, nullptr, reinterpret_cast<unsigned long>(&c), mode,
                                       orvek::MR_COMPACTION, &moved),
                  -ENOMEM);
        EXPECT_EQ(moved, 2u);
        EXPECT_EQ(c.calls, 3) << "no target is asked for after the failure";
        EXPECT_EQ(list_length(), 3u);
        for (unsigned long i = 2; i < 5; ++i) {
            EXPECT_EQ(page_at(A + i * P), old[i]) << "the rest stay where they were, mapped";
            EXPECT_EQ(read_byte(A + i * P), int(i + 1));
        }
        // The next mode starts over with all five isolated in order.
        orvek::putback_movable_pages(&list);
        // Put-back folios wait in the LRU batch too, so the next isolate() needs the drain.
        orvek::lru_add_drain();
        for (unsigned long i = 0; i < 5; ++i) {
            old[i] = page_at(A + i * P);
            isolate(A + i * P);
        }
    }
}

TEST_F(Migrate, APinnedPageIsRefusedAndStaysMappedWritable)
{
    fill_anon(2);
    page* pinned = nullptr;
    // The pin holds a reference that the mapping does not account for, and migration must not move
    // a frame someone may be writing to.
    ASSERT_EQ(orvek::pin_user_pages_fast(A, 1, orvek::FOLL_WRITE, &pinned), 1);
    page* other = page_at(A + P);
    isolate(A);
    isolate(A + P);
    unsigned long fail = event(orvek::PGMIGRATE_FAIL);
    // 1 is the number of folios left behind, not an error; the unpinned neighbour in the same run
    // still moves.
    EXPECT_EQ(migrate(orvek::MIGRATE_SYNC), 1);
    EXPECT_EQ(event(orvek::PGMIGRATE_FAIL) - fail, 1u);
    ASSERT_EQ(list_length(), 1u);
    EXPECT_EQ(list.next, &pinned->list);
    // Whoever holds the pin and the process must go on seeing the same frame, so the PTE has to
    // lead to it with its write access.
    EXPECT_EQ(page_at(A), pinned);
    EXPECT_TRUE(pte(A) & orvek::_PAGE_RW);
    EXPECT_TRUE(orvek::PageAnonExclusive(pinned));
    EXPECT_NE(page_at(A + P), other);
    orvek::unpin_user_page(pinned);
}

TEST_F(Migrate, ASourceFreedWhileIsolatedCountsAsMovedWithoutATarget)
{
    fill_anon(1);
    isolate(A);
    ASSERT_EQ(orvek::vm_munmap(A, P), 0);  // only the isolation holds it now
    struct counter {
        int calls;
    } c{0};
    auto get = [](folio* src, unsigned long priv) -> folio* {
        reinterpret_cast<counter*>(priv)->calls++;
        return orvek::alloc_migration_target(src, reinterpret_cast<unsigned long>(&movable_target));
    };
    unsigned moved = 0;
    EXPECT_EQ(orvek::migrate_pages(&list, get, nullptr, reinterpret_cast<unsigned long>(&c), orvek::MIGRATE_ASYNC,
                                   orvek::MR_COMPACTION, &moved),
              0);
    EXPECT_EQ(moved, 1u);
    EXPECT_EQ(c.calls, 0);
}

TEST_F(Migrate, ALockedSourceIsNotWaitedForInAsyncModeAndFailsAfterTenPasses)
{
    fill_anon(1);
    page* old = page_at(A);
    isolate(A);
    // This thread holds the lock and also runs the migration, so a mode that waited for the lock
    // would not return.
    orvek::folio_lock(orvek::page_folio(old));
    struct counter {
        int calls, puts;
    } c{0, 0};
    auto get = [](folio* src, unsigned long priv) -> folio* {
        reinterpret_cast<counter*>(priv)->calls++;
        return orvek::alloc_migration_target(src, reinterpret_cast<unsigned long>(&movable_target));
    };
    auto put = [](folio* dst, unsigned long priv) {
        reinterpret_cast<counter*>(priv)->puts++;
        orvek::folio_put(dst);
    };
    EXPECT_EQ(orvek::migrate_pages(&list, get, put, reinterpret_cast<unsigned long>(&c), orvek::MIGRATE_ASYNC,
                                   orvek::MR_COMPACTION, nullptr),
              1);
    // Each pass asks for a new target, finds the source locked and gives the target back, so calls
    // and puts both reach 10.
    EXPECT_EQ(c.calls, 10);
    EXPECT_EQ(c.puts, 10) << "every unused target goes back through the callback";
    EXPECT_EQ(page_at(A), old);
    orvek::folio_unlock(orvek::page_folio(old));
}

// ---- Page-cache folios ----

class MigrateCache : public Migrate {
protected:
    void SetUp() override
    {
        Migrate::SetUp();
        // The page-cache index needs its node cache, as after start-up.
        static const bool radix_ready = (orvek::radix_tree_init(), true);
        (void)radix_ready;
    }
    // A page-cache folio of the test file at index, mapped at A, with the
    // byte fill throughout.
    page* cache_page(unsigned long index, unsigned char fill, const orvek::address_space_operations* ops)
    {
        mfile.mapping.ops = ops;
        folio* f = orvek::folio_alloc(orvek::GFP_HIGHUSER_MOVABLE, 0);
        EXPECT_NE(f, nullptr);
        memset(orvek::page_address(&f->pg), fill, P);
        // Returns with the folio locked, hence the unlock below. No read fills the folio, so
        // PG_uptodate is set by hand.
        EXPECT_EQ(orvek::filemap_add_folio(&mfile.mapping, f, index, orvek::GFP_KERNEL), 0);
        orvek::folio_set_flag(f, orvek::PG_uptodate);
        orvek::folio_unlock(f);
        orvek::folio_put(f);  // the cache keeps its own reference
        orvek::lru_add_drain();
        return &f->pg;
    }
    void isolate_page(page* pg)
    {
        // These folios are reached through the cache and not through a PTE, so the page is passed
        // in and counted as a file page directly.
        folio* f = orvek::page_folio(pg);
        ASSERT_TRUE(orvek::folio_isolate_lru(f));
        orvek::mod_node_page_state(&orvek::contig_page_data, orvek::NR_ISOLATED_FILE, 1);
        orvek::list_add_tail(&f->pg.list, &list);
    }
    void drop_cache()
    {
        // Indices 0 to 3 cover those the tests use, which are 0, 1 and 2. Empty slots are skipped.
        for (unsigned long index = 0; index < 4; ++index) {
            auto* f = static_cast<folio*>(orvek::filemap_get_entry(&mfile.mapping, index));
            if (!f)
                continue;
            orvek::folio_lock(f);
            orvek::folio_clear_flag(f, orvek::PG_dirty);
            // The private word owns a reference, so flag, word and reference go together; leaving
            // the reference would keep the folio from being freed.
            if (orvek::folio_test_private(f)) {
                orvek::folio_clear_flag(f, orvek::PG_private);
                f->pg.private_ = 0;
                orvek::folio_put(f);
            }
            orvek::filemap_remove_folio(f);
            orvek::folio_unlock(f);
            orvek::folio_put(f);
        }
    }
    void TearDown() override
    {
        // The list is emptied before drop_cache so that no folio leaves the cache while still
        // isolated. Migrate::TearDown then finds an empty list.
        orvek::putback_movable_pages(&list);
        drop_cache();
        Migrate::TearDown();
    }
};

constexpr orvek::address_space_operations filemap_ops = {
    .migrate_folio = orvek::filemap_migrate_folio,
};
constexpr orvek::address_space_operations no_ops = {};

TEST_F(MigrateCache, ACleanFolioMovesIntoItsCacheSlot)
{
    for (const orvek::address_space_operations* ops : {&filemap_ops, &no_ops}) {
        SCOPED_TRACE(ops == &no_ops ? "fallback" : "filemap");
        page* old = cache_page(1, 0x3c, ops);
        isolate_page(old);
        EXPECT_EQ(migrate(orvek::MIGRATE_ASYNC), 0);
        orvek::lru_add_drain();
        auto* now = static_cast<folio*>(orvek::filemap_get_entry(&mfile.mapping, 1));
        ASSERT_NE(now, nullptr);
        EXPECT_NE(&now->pg, old);
        EXPECT_EQ(now->pg.mapping, &mfile.mapping);
        EXPECT_EQ(now->pg.index, 1u);
        EXPECT_TRUE(orvek::folio_test_uptodate(now));
        EXPECT_EQ(first_byte(&now->pg), 0x3c);
        EXPECT_EQ(orvek::folio_ref_count(now), 2) << "the cache's reference and the lookup's only";
        EXPECT_TRUE(orvek::folio_test_flag(now, orvek::PG_lru));
        orvek::folio_put(now);
        drop_cache();
    }
}

TEST_F(MigrateCache, APrivateWordMovesWithTheFolio)
{
    page* old = cache_page(0, 1, &filemap_ops);
    folio* f = orvek::page_folio(old);
    // The private word's own reference; migration counts on it when it checks that nobody else
    // uses the folio.
    orvek::folio_get(f);
    f->pg.private_ = 0x1234;
    orvek::folio_set_flag(f, orvek::PG_private);
    isolate_page(old);
    EXPECT_EQ(migrate(orvek::MIGRATE_SYNC), 0);
    orvek::lru_add_drain();
    auto* now = static_cast<folio*>(orvek::filemap_get_entry(&mfile.mapping, 0));
    ASSERT_NE(&now->pg, old);
    EXPECT_TRUE(orvek::folio_test_private(now));
    EXPECT_EQ(now->pg.private_, 0x1234u);
    EXPECT_EQ(orvek::folio_ref_count(now), 3) << "the cache's, the private word's and the lookup's";
    orvek::folio_put(now);
}

TEST_F(MigrateCache, ADirtyFolioWithoutAMigrateOperationIsBusyInAsyncMode)
{
    page* old = cache_page(2, 7, &no_ops);
    // The dirty bit is the difference that matters from the clean fallback round, which moves in
    // the same mode, so it is what makes the folio stay.
    orvek::folio_set_flag(orvek::page_folio(old), orvek::PG_dirty);
    isolate_page(old);
    EXPECT_EQ(migrate(orvek::MIGRATE_ASYNC), 1);
    void* entry = orvek::filemap_get_entry(&mfile.mapping, 2);
    EXPECT_EQ(entry, old);
    if (entry)
        orvek::folio_put(static_cast<folio*>(entry));
    EXPECT_EQ(list.next, &old->list);
}

// ---- Folios with buffer records ----

constexpr orvek::address_space_operations buffer_ops = {
    .migrate_folio = orvek::buffer_migrate_folio,
};
// Four of these fill a 4096-byte page, so the ring has four buffers.
constexpr unsigned long BLOCK = 1024;
constexpr int TRY_AGAIN = -11;

class MigrateBuffers : public MigrateCache {
protected:
    void SetUp() override
    {
        MigrateCache::SetUp();
        // Unlocking a buffer wakes its bit's waiters, as after start-up.
        static const bool bits_ready = (orvek::wait_bit_init(), true);
        (void)bits_ready;
        // Buffer heads come from their cache, made by the page allocator's
        // late start-up, which this board stops before.
        static const bool buffers_ready = (orvek::buffer_init(), true);
        (void)buffers_ready;
    }
    // A cache folio at index 0 with a ring of four buffers.
    folio* buffered(unsigned long state = 0)
    {
        // `state` goes to all buffers of the ring as a bit mask, so a BH_ number has to be shifted
        // first.
        folio* f = orvek::page_folio(cache_page(0, 0x5a, &buffer_ops));
        orvek::folio_create_empty_buffers(f, BLOCK, state);
        return f;
    }
    static std::vector<orvek::buffer_head*> ring(folio* f)
    {
        // Call it for a folio that has buffers: a null head would be followed. The walk ends back
        // at the head; the null check and the limit of 16 stop it if a damaged ring does not
        // close.
        std::vector<orvek::buffer_head*> v;
        orvek::buffer_head* head = orvek::folio_buffers(f);
        orvek::buffer_head* bh = head;
        do {
            v.push_back(bh);
            bh = bh->b_this_page;
        } while (bh && bh != head && v.size() < 16);
        return v;
    }
    void TearDown() override
    {
        // Order matters: folios go back to the LRU, then the buffers are freed and the cache is
        // emptied, and the base class finds nothing left to drop.
        orvek::putback_movable_pages(&list);
        release_buffers();
        MigrateCache::TearDown();
    }
    // Frees the ring of the folio at index 0 and empties the cache.
    void release_buffers()
    {
        // The lookup caches may still hold references to buffers of this ring, and those have to
        // go before the buffers are freed.
        orvek::invalidate_bh_lrus();
        if (auto* f = static_cast<folio*>(orvek::filemap_get_entry(&mfile.mapping, 0))) {
            if (orvek::folio_buffers(f)) {
                // ring() has collected the pointers beforehand, so the loop does not read a link
                // from a buffer it has just freed.
                for (orvek::buffer_head* bh : ring(f))
                    orvek::free_buffer_head(bh);
                orvek::folio_clear_flag(f, orvek::PG_private);
                f->pg.private_ = 0;
                orvek::folio_put(f);
            }
            orvek::folio_put(f);
        }
        drop_cache();
    }
};

TEST_F(MigrateBuffers, TheBuffersMoveToTheNewFolio)
{
    // The mapped bit is a marker here: finding it later on each buffer shows that its state came
    // along.
    folio* old = buffered(1ul << orvek::BH_Mapped);
    std::vector<orvek::buffer_head*> bhs = ring(old);
    ASSERT_EQ(bhs.size(), 4u);
    isolate_page(&old->pg);
    EXPECT_EQ(migrate(orvek::MIGRATE_SYNC), 0);
    orvek::lru_add_drain();
    auto* now = static_cast<folio*>(orvek::filemap_get_entry(&mfile.mapping, 0));
    ASSERT_NE(now, nullptr);
    ASSERT_NE(now, old);
    EXPECT_EQ(orvek::folio_buffers(now), bhs[0]);
    EXPECT_EQ(ring(now), bhs) << "the same ring, in the same order";
    for (size_t i = 0; i < bhs.size(); ++i) {
        EXPECT_EQ(bhs[i]->b_folio, now) << i;
        // Buffer i starts at i * 1024 in the new frame, so 0, 1024, 2048 and 3072; a pointer left
        // on the old frame would fail.
        EXPECT_EQ(bhs[i]->b_data, static_cast<char*>(orvek::page_address(&now->pg)) + i * BLOCK) << i;
        EXPECT_FALSE(orvek::buffer_locked(bhs[i])) << i;
        EXPECT_TRUE(orvek::test_bit(orvek::BH_Mapped, &bhs[i]->b_state)) << i;
        EXPECT_EQ(static_cast<unsigned char>(*bhs[i]->b_data), 0x5a) << i;
    }
    EXPECT_EQ(orvek::folio_ref_count(now), 3) << "the cache's, the ring's and the lookup's";
    orvek::folio_put(now);
}

// Direct calls: what keeps a folio's buffers from moving, and what does not.
TEST_F(MigrateBuffers, BusyBuffersAreRefusedAndLeftAsTheyWere)
{
    enum hold { NONE, LOCKED, REFERENCED, IN_LOOKUP_CACHE, FOLIO_REF };
    // Each row but the idle one puts one kind of hold on a buffer or the folio, then calls the
    // operation directly and expects either a full move or a refusal that changes nothing.
    // `norefs` picks the form that also refuses buffers someone has a reference to.
    struct row {
        const char* what;
        hold held;
        int mode;
        bool norefs;
        int expect;
    } rows[] = {
        {"a locked buffer, async", LOCKED, orvek::MIGRATE_ASYNC, false, TRY_AGAIN},
        {"a locked buffer without data, sync-light", LOCKED, orvek::MIGRATE_SYNC_LIGHT, false, TRY_AGAIN},
        {"a referenced buffer, norefs", REFERENCED, orvek::MIGRATE_SYNC, true, TRY_AGAIN},
        {"a referenced buffer, plain form", REFERENCED, orvek::MIGRATE_SYNC, false, 0},
        {"a buffer only the lookup cache holds, norefs", IN_LOOKUP_CACHE, orvek::MIGRATE_SYNC, true, 0},
        {"an extra folio reference", FOLIO_REF, orvek::MIGRATE_SYNC, false, TRY_AGAIN},
        {"idle buffers, async", NONE, orvek::MIGRATE_ASYNC, true, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        folio* src = buffered();
        std::vector<orvek::buffer_head*> bhs = ring(src);
        // The third of four, so a refusal comes after other buffers may have been locked, and
        // those locks have to be released again.
        orvek::buffer_head* busy = bhs[2];
        if (r.held == LOCKED) {
            ASSERT_TRUE(orvek::trylock_buffer(busy));
            // Without valid data: a sync-light run does not wait for it.
            orvek::clear_bit(orvek::BH_Uptodate, &busy->b_state);
        }
        if (r.held == REFERENCED)
            orvek::get_bh(busy);
        // The lookup cache takes a reference too, but one that the norefs form can get rid of by
        // emptying the cache, so the move succeeds.
        if (r.held == IN_LOOKUP_CACHE)
            orvek::bh_lru_install(busy);
        if (r.held == FOLIO_REF)
            orvek::folio_get(src);
        ASSERT_TRUE(orvek::folio_isolate_lru(src));  // the caller's reference
        orvek::mod_node_page_state(&orvek::contig_page_data, orvek::NR_ISOLATED_FILE, 1);
        folio* dst = orvek::folio_alloc(orvek::GFP_HIGHUSER_MOVABLE, 0);
        ASSERT_NE(dst, nullptr);
        // The operation is called directly, so the test does what migrate_pages would: both folios
        // are locked and the source is isolated.
        ASSERT_TRUE(orvek::folio_trylock(src));
        ASSERT_TRUE(orvek::folio_trylock(dst));
        int rc = (r.norefs ? orvek::buffer_migrate_folio_norefs : orvek::buffer_migrate_folio)(&mfile.mapping, dst,
                                                                                              src, r.mode);
        EXPECT_EQ(rc, r.expect);
        for (orvek::buffer_head* bh : bhs)
            EXPECT_EQ(orvek::buffer_locked(bh), bh == busy && r.held == LOCKED) << "no lock is left taken";
        // After a move the cache, the ring and each b_folio must lead to the target; after a
        // refusal, to the source.
        folio* holder = rc == 0 ? dst : src;
        EXPECT_EQ(orvek::filemap_get_entry(&mfile.mapping, 0), holder);
        orvek::folio_put(holder);
        EXPECT_EQ(orvek::folio_buffers(holder), bhs[0]);
        for (orvek::buffer_head* bh : bhs)
            EXPECT_EQ(bh->b_folio, holder);
        if (r.held == IN_LOOKUP_CACHE) {
            EXPECT_FALSE(orvek::has_bh_in_lru(0)) << "the lookup cache was emptied";
        }
        if (r.held == LOCKED)
            orvek::unlock_buffer(busy);
        if (r.held == REFERENCED)
            orvek::put_bh(busy);
        if (r.held == FOLIO_REF)
            orvek::folio_put(src);
        orvek::folio_unlock(src);
        orvek::folio_unlock(dst);
        orvek::mod_node_page_state(&orvek::contig_page_data, orvek::NR_ISOLATED_FILE, -1);
        if (rc == 0) {
            EXPECT_FALSE(orvek::folio_test_private(src));
            EXPECT_EQ(orvek::folio_ref_count(src), 1) << "only the caller's reference is left";
            // The source is in no cache now, so its mapping is cleared before the last reference
            // goes.
            src->pg.mapping = nullptr;
            orvek::folio_put(src);
        } else {
            orvek::folio_putback_lru(src);
        }
        orvek::folio_put(dst);  // the allocation's; after a move the cache and the ring keep theirs
        release_buffers();
    }
}

// ---- Driver-owned movable pages ----

struct movable_driver {
    int isolates = 0, migrates = 0, putbacks = 0;
    bool refuse = false;
    page* moved_to = nullptr;
};
// Global because the callbacks get pages and a mode but no context; SetUp resets it for each test.
movable_driver driver;

bool drv_isolate(page*, int)
{
    driver.isolates++;
    return !driver.refuse;
}
int drv_migrate(page* dst, page* src, int)
{
    driver.migrates++;
    memcpy(orvek::page_address(dst), orvek::page_address(src), P);
    // The driver's own reference. Migration drops its one on the target afterwards, so without
    // this the new page would be freed under the driver.
    orvek::get_page(dst);
    // The operations are read from the source, so this has to come before the source's mark is
    // cleared.
    orvek::__SetPageMovable(dst, orvek::page_movable_ops(src));
    orvek::__ClearPageMovable(src);
    driver.moved_to = dst;
    return 0;
}
void drv_putback(page*) { driver.putbacks++; }
constexpr orvek::movable_operations drv_ops = {drv_isolate, drv_migrate, drv_putback};

class MigrateMovable : public Migrate {
protected:
    void SetUp() override
    {
        Migrate::SetUp();
        driver = {};
        // The fixture holds this allocation reference in the driver's place, so counts in the
        // tests start at 1.
        pg = orvek::alloc_page(orvek::GFP_KERNEL);
        ASSERT_NE(pg, nullptr);
        memset(orvek::page_address(pg), 0x77, P);
        orvek::__SetPageMovable(pg, &drv_ops);
    }
    void TearDown() override
    {
        // First, as it puts back pages still on `list`, which calls the driver for a page that
        // must still exist.
        Migrate::TearDown();
        for (page* p : {pg, driver.moved_to}) {
            if (!p)
                continue;
            // Takes off the movable mark, which is kept in `mapping`, before the page is freed.
            p->mapping = nullptr;
            orvek::put_page(p);
        }
    }
    page* pg = nullptr;
};

TEST_F(MigrateMovable, IsolationMarksThePageAndPutBackReturnsIt)
{
    EXPECT_TRUE(orvek::isolate_movable_page(pg, 0));
    EXPECT_TRUE(orvek::PageIsolated(pg));
    EXPECT_EQ(orvek::page_count(pg), 2);
    EXPECT_FALSE(orvek::isolate_movable_page(pg, 0)) << "an isolated page is not isolated twice";
    EXPECT_EQ(orvek::page_count(pg), 2);
    orvek::list_add_tail(&pg->list, &list);
    orvek::putback_movable_pages(&list);
    EXPECT_EQ(driver.putbacks, 1);
    EXPECT_FALSE(orvek::PageIsolated(pg));
    EXPECT_EQ(orvek::page_count(pg), 1);
}

TEST_F(MigrateMovable, RefusalsLeaveNothingHeld)
{
    driver.refuse = true;
    EXPECT_FALSE(orvek::isolate_movable_page(pg, 0));
    // A reference taken for the attempt has to be given back when the driver refuses.
    EXPECT_EQ(orvek::page_count(pg), 1);
    EXPECT_FALSE(orvek::PageIsolated(pg));
    orvek::__ClearPageMovable(pg);
    // Clearing detaches the driver's operations but leaves the page's movable type, so PageMovable
    // and __PageMovable now disagree.
    EXPECT_FALSE(orvek::PageMovable(pg));
    EXPECT_TRUE(orvek::__PageMovable(pg));
    EXPECT_FALSE(orvek::isolate_movable_page(pg, 0));
    // Still 1 from the first attempt: a page without operations is turned away before the driver
    // is asked.
    EXPECT_EQ(driver.isolates, 1);
    EXPECT_EQ(orvek::page_count(pg), 1);
}

TEST_F(MigrateMovable, TheDriverMovesItsPage)
{
    ASSERT_TRUE(orvek::isolate_movable_page(pg, 0));
    orvek::list_add_tail(&pg->list, &list);
    unsigned moved = 0;
    EXPECT_EQ(migrate(orvek::MIGRATE_ASYNC, &moved), 0);
    EXPECT_EQ(moved, 1u);
    EXPECT_EQ(driver.migrates, 1);
    ASSERT_NE(driver.moved_to, nullptr);
    EXPECT_EQ(first_byte(driver.moved_to), 0x77);
    EXPECT_TRUE(orvek::PageMovable(driver.moved_to));
    EXPECT_FALSE(orvek::PageIsolated(pg));
    EXPECT_EQ(orvek::page_count(pg), 1) << "the isolation's reference is gone";
    EXPECT_EQ(orvek::page_count(driver.moved_to), 1) << "the driver holds the new page";
}

TEST_F(MigrateMovable, APageTheDriverLetGoOfCountsAsMoved)
{
    ASSERT_TRUE(orvek::isolate_movable_page(pg, 0));
    orvek::list_add_tail(&pg->list, &list);
    // The driver gives the page up while it is isolated, so there is nothing left to move:
    // migration ends the isolation and does not call the driver.
    orvek::__ClearPageMovable(pg);
    EXPECT_EQ(migrate(orvek::MIGRATE_ASYNC), 0);
    EXPECT_EQ(driver.migrates, 0);
    EXPECT_FALSE(orvek::PageIsolated(pg));
}

}  // namespace
