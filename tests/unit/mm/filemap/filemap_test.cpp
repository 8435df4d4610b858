// The page-cache index and the folio lock: random insertions (over shadow
// entries), removals, replacements and batch deletions against a map, with
// the counters and the range lookups checked after each step, up to the top
// index; and the lock's hand-off and shared wait heads on kernel threads.
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/atomic.h>
#include <orvek/errno.h>
#include <orvek/module.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pte.h>
#include <orvek/reclaim.h>
#include <orvek/signal.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

#include "../../lib/test_support.h"
#include "fs/walkfs.h"

namespace {

using namespace orvek;

// Every test gets a new inode on a mount of its own, so its mapping starts empty and absolute
// counts such as nr_pages can be checked.
class Filemap : public ::testing::Test {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    inode* ino = nullptr;
    address_space* mapping = nullptr;
    void SetUp() override
    {
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        ino = new_inode(mnt->mnt_sb);
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        set_nlink(ino, 1);
        mapping = ino->i_mapping;
    }
    void TearDown() override
    {
        // The inode belongs to the superblock of the mount, so it is released before the mount is.
        iput(ino);
        mntput(mnt);
        walkfs::settle();
    }
    folio* new_folio()
    {
        folio* f = filemap_alloc_folio(GFP_KERNEL, 0);
        // gtest's ASSERT macros return without a value and cannot be used in a function that
        // returns one, so a failure is only recorded here.
        EXPECT_NE(f, nullptr);
        return f;
    }
    // Inserts a new folio and leaves the cache's reference as its only one.
    int insert(unsigned long index, void** shadow = nullptr)
    {
        folio* f = new_folio();
        // The folio must be locked while it is entered, so that nobody who finds it in the cache
        // can work on it halfway.
        folio_set_flag(f, PG_locked);
        int err = __filemap_add_folio(mapping, f, index, GFP_KERNEL, shadow);
        folio_unlock(f);
        // After a success the cache's reference keeps the folio. After an error such as -EEXIST
        // this was the last one, and the folio is freed.
        folio_put(f);
        return err;
    }
    // Gives the folio locked and with a reference, to be undone by drop(), or null when the slot
    // holds none.
    folio* locked(unsigned long index)
    {
        folio* f = __filemap_get_folio(mapping, index, GET_LOCK, GFP_KERNEL);
        return IS_ERR(f) ? nullptr : f;
    }
    void drop(folio* f)
    {
        // The unlock comes first because the put may free the folio.
        folio_unlock(f);
        folio_put(f);
    }
};

// Adding 1 to this index wraps to 0, which is why the range code is tested at it.
constexpr unsigned long TOP = ~0ul;

TEST_F(Filemap, ModelCheckAgainstAMap)
{
    // A fixed seed repeats the same steps, so the step number in a failure message leads back to
    // it.
    std::mt19937 rng(10101);
    // slot -> 'F' (folio) or a shadow value
    std::map<unsigned long, long> model;
    // Sixty slots, 0 to 39 and the last 20 up to TOP. So few for 3000 steps means that most slots
    // are hit many times, and the upper group puts lookups next to the wrap.
    std::vector<unsigned long> slots;
    for (unsigned long i = 0; i < 40; ++i)
        slots.push_back(i);
    for (unsigned long i = 0; i < 20; ++i)
        slots.push_back(TOP - i);
    // The counter is global and includes pages of others, so only the difference is compared with
    // the model.
    long file_pages_before = long(global_node_page_state(NR_FILE_PAGES));
    auto nfolios = [&] {
        long n = 0;
        for (auto& [k, v] : model)
            n += v < 0;
        return n;
    };
    // Shadows count up from 1 while a folio is stored as -1, so the sign alone tells them apart.
    long next_shadow = 1;
    for (int step = 0; step < 3000; ++step) {
        unsigned long idx = slots[rng() % slots.size()];
        int op = int(rng() % 5);
        auto it = model.find(idx);
        bool has_folio = it != model.end() && it->second < 0;
        // Two of the five operations insert, which keeps enough folios in the cache for the
        // removals to find.
        if (op == 0 || op == 1) {
            void* shadow = nullptr;
            int err = insert(idx, &shadow);
            if (has_folio) {
                EXPECT_EQ(err, -EEXIST);
            } else {
                EXPECT_EQ(err, 0);
                // A shadow does not block an insertion: the new folio takes the slot and the old
                // value is handed back. An empty slot must leave the pointer null.
                if (it != model.end())
                    EXPECT_EQ(shadow, xa_mk_value(unsigned(it->second)));
                else
                    EXPECT_EQ(shadow, nullptr);
                model[idx] = -1;
            }
        } else if (op == 2 && has_folio) {
            folio* f = locked(idx);
            ASSERT_NE(f, nullptr);
            if (rng() % 2) {
                long v = next_shadow++;
                // The inner removal works under the array's lock with interrupts off and leaves
                // the cache's reference to filemap_free_folio, called after the unlock.
                // filemap_remove_folio in the other branch does all of this itself and leaves no
                // shadow.
                unsigned long flags = local_irq_save();
                xa_lock(&mapping->folios);
                __filemap_remove_folio(f, xa_mk_value(unsigned(v)));
                xa_unlock(&mapping->folios);
                local_irq_restore(flags);
                filemap_free_folio(mapping, f);
                model[idx] = v;
            } else {
                filemap_remove_folio(f);
                model.erase(idx);
            }
            EXPECT_EQ(f->pg.mapping, nullptr);
            // The index outlives the removal; only the mapping pointer is cleared.
            EXPECT_EQ(f->pg.index, idx);
            drop(f);
        } else if (op == 3 && has_folio) {
            folio* old = locked(idx);
            folio* nf = new_folio();
            // Both folios are locked for the exchange: old by locked(), the new one here.
            folio_set_flag(nf, PG_locked);
            replace_page_cache_folio(old, nf);
            EXPECT_EQ(filemap_get_entry(mapping, idx), nf);
            folio_put(nf);  // the lookup's reference
            drop(nf);
            drop(old);
        } else if (op == 4) {
            // Batch delete of a range: locked folios only, shadows stay.
            unsigned long start = idx, end = TOP - idx < 11 ? TOP : idx + rng() % 12;
            // The range has at most 12 slots. Near the top its end is clamped: for idx = TOP - 5
            // only 5 indices are left, fewer than 11, so the end is TOP and idx + 11 cannot wrap.
            folio_batch fb;
            folio_batch_init(&fb);
            unsigned long indices[PAGEVEC_SIZE];
            unsigned long cursor = start;
            unsigned n = find_lock_entries(mapping, &cursor, end, &fb, indices);
            // The lookup returns shadows among the folios, but the deletion takes folios only, so
            // they are sorted into a batch of their own.
            folio_batch only;
            folio_batch_init(&only);
            for (unsigned i = 0; i < n; ++i) {
                if (xa_is_value(fb.folios[i])) {
                    EXPECT_EQ(model[indices[i]], long(xa_to_value(fb.folios[i])));
                    continue;
                }
                EXPECT_TRUE(folio_test_locked(fb.folios[i]));
                folio_batch_add(&only, fb.folios[i]);
                // Only what the lookup returned is dropped from the model; folios beyond a full
                // batch stay in both. No shadow is left behind, so the slot is erased.
                model.erase(indices[i]);
            }
            delete_from_page_cache_batch(mapping, &only);
            for (unsigned i = 0; i < folio_batch_count(&only); ++i)
                drop(only.folios[i]);
        }

        // Counters.
        ASSERT_EQ(long(mapping->nr_pages), nfolios()) << "step " << step;
        ASSERT_EQ(long(global_node_page_state(NR_FILE_PAGES)) - file_pages_before, nfolios());
        // Range lookups over a window, folios in index order.
        unsigned long a = slots[rng() % slots.size()];
        // For a near TOP this sum can wrap below a; the window then ends at TOP.
        unsigned long b = a + rng() % 30;
        if (b < a)
            b = TOP;
        unsigned long cursor = a;
        folio_batch fb;
        folio_batch_init(&fb);
        filemap_get_folios(mapping, &cursor, b, &fb);
        std::vector<unsigned long> want;
        for (auto& [k, v] : model)
            if (k >= a && k <= b && v < 0)
                want.push_back(k);
        std::vector<unsigned long> got;
        for (unsigned i = 0; i < folio_batch_count(&fb); ++i) {
            got.push_back(fb.folios[i]->pg.index);
            // These folios come with a reference but without the lock, so a put is enough.
            folio_put(fb.folios[i]);
        }
        // One call returns no more than a batch, so only the first PAGEVEC_SIZE matches are
        // expected and the cursor tells where to go on.
        if (want.size() > PAGEVEC_SIZE)
            want.resize(PAGEVEC_SIZE);
        ASSERT_EQ(got, want) << "step " << step;
        if (got.size() < PAGEVEC_SIZE)
            ASSERT_EQ(cursor, b == TOP ? TOP : b + 1);  // never wraps to 0
        else
            ASSERT_EQ(cursor, got.back() + 1);
        // The first gap at or after a within 8 slots.
        unsigned long miss = page_cache_next_miss(mapping, a, 8);
        // The model of the gap search: a shadow counts as a gap, and going past TOP gives 0
        // whether or not slot 0 is free.
        unsigned long expect = a;
        for (int i = 0; i < 8; ++i) {
            auto m = model.find(expect);
            if (m == model.end() || m->second >= 0)
                break;
            if (expect == TOP) {
                expect = 0;
                break;
            }
            // When all 8 slots hold folios the result is the last one examined, a + 7, and not the
            // one after it. A caller cannot take the result alone as proof of a gap.
            if (i == 7)
                break;
            expect++;
        }
        ASSERT_EQ(miss, expect) << "next_miss from " << a << " step " << step;
    }
    // Empty the mapping.
    for (auto& [k, v] : model) {
        if (v < 0) {
            folio* f = locked(k);
            filemap_remove_folio(f);
            drop(f);
        }
    }
    // Shadows do not show in nr_pages but still keep the array from being empty, so they are
    // erased before mapping_empty is checked.
    for (auto& [k, v] : model)
        if (v >= 0)
            xa_erase(&mapping->folios, k);
    EXPECT_EQ(mapping->nr_pages, 0u);
    EXPECT_TRUE(mapping_empty(mapping));
}

TEST_F(Filemap, LookupFlagsOnHitsAndMisses)
{
    // The same miss has two forms: an error pointer from the folio call and a null pointer from
    // the page call. Testing one with the other's check would miss it.
    EXPECT_EQ(__filemap_get_folio(mapping, 3, 0, GFP_KERNEL), ERR_PTR<folio>(-ENOENT));
    EXPECT_EQ(pagecache_get_page(mapping, 3, 0, GFP_KERNEL), nullptr);
    folio* f = __filemap_get_folio(mapping, 3, GET_LOCK | GET_CREATE | GET_ACCESSED, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_TRUE(folio_test_locked(f));
    EXPECT_TRUE(folio_test_referenced(f));
    // The LRU's add batch holds a reference until it drains; then only the
    // cache's and ours remain.
    lru_add_drain();
    EXPECT_TRUE(folio_test_flag(f, PG_lru));
    // One reference is the cache's and one came from the lookup.
    EXPECT_EQ(folio_ref_count(f), 2);
    // Locked elsewhere: a no-wait lock attempt changes no count.
    EXPECT_EQ(__filemap_get_folio(mapping, 3, GET_LOCK | GET_NOWAIT, GFP_KERNEL), ERR_PTR<folio>(-EAGAIN));
    // The failed attempt had to find the folio first, so an unchanged count shows that it gave its
    // reference back.
    EXPECT_EQ(folio_ref_count(f), 2);
    drop(f);
    // A shadow only is a miss.
    f = locked(3);
    unsigned long flags = local_irq_save();
    xa_lock(&mapping->folios);
    __filemap_remove_folio(f, xa_mk_value(7));
    xa_unlock(&mapping->folios);
    local_irq_restore(flags);
    filemap_free_folio(mapping, f);
    drop(f);
    // The raw lookup returns the shadow itself, a tagged value that is not a pointer to a folio,
    // so its callers must test for that before using it.
    EXPECT_EQ(filemap_get_entry(mapping, 3), xa_mk_value(7));
    EXPECT_EQ(__filemap_get_folio(mapping, 3, GET_LOCK, GFP_KERNEL), ERR_PTR<folio>(-ENOENT));
    folio* mm = __filemap_get_folio(mapping, 3, GET_CREATE | GET_FOR_MMAP, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(mm));
    // For a mapping the new folio is returned unlocked although GET_CREATE made it, so it has to
    // be locked here before its removal.
    EXPECT_FALSE(folio_test_locked(mm));
    folio_lock(mm);
    filemap_remove_folio(mm);
    drop(mm);
}

// The page forms of the folio calls act on the page's folio; a tail page
// cannot be taken off the LRU on its own.
TEST_F(Filemap, PageFormsActOnThePagesFolio)
{
    folio* f = __filemap_get_folio(mapping, 5, GET_LOCK | GET_CREATE, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(f));
    page* p = &f->pg;
    EXPECT_EQ(page_mapping(p), mapping);
    folio_set_flag(f, PG_uptodate);
    // The result is true only for the change from clean to dirty, and that change also sets the
    // tag in the index by which dirty folios are found.
    EXPECT_TRUE(__set_page_dirty_nobuffers(p));
    EXPECT_TRUE(folio_test_dirty(f));
    EXPECT_TRUE(xa_get_mark(&mapping->folios, 5, PAGECACHE_TAG_DIRTY));
    EXPECT_FALSE(__set_page_dirty_nobuffers(p)) << "already dirty";
    EXPECT_TRUE(clear_page_dirty_for_io(p));
    EXPECT_FALSE(folio_test_dirty(f));
    EXPECT_FALSE(clear_page_dirty_for_io(p));
    // A new folio waits in a batch without PG_lru, and isolating it would fail until the batch is
    // drained.
    lru_add_drain();
    ASSERT_TRUE(folio_test_flag(f, PG_lru));
    EXPECT_TRUE(isolate_lru_page(p));
    EXPECT_FALSE(folio_test_flag(f, PG_lru));
    // Ends the isolation: the folio goes back to the LRU and the reference that isolating took is
    // dropped.
    folio_putback_lru(f);
    filemap_remove_folio(f);
    drop(f);

    // Order 1 gives two pages, so the page after the head is a tail page.
    folio* large = folio_alloc(GFP_KERNEL, 1);
    ASSERT_NE(large, nullptr);
    libtest::log_capture log;
    EXPECT_FALSE(isolate_lru_page(&large->pg + 1));
    EXPECT_NE(log.text().find("trying to isolate tail page"), std::string::npos) << log.text();
    folio_put(large);
}

// What modules may bind to of the page cache: each name gives its function.
TEST(PageCacheExports, ModulesFindEachFunctionByItsName)
{
    struct export_case {
        const char* name;
        void* fn;
    };
    const export_case cases[] = {
        {"add_to_page_cache_lru", reinterpret_cast<void*>(&add_to_page_cache_lru)},
        {"clear_page_dirty_for_io", reinterpret_cast<void*>(&clear_page_dirty_for_io)},
        {"end_page_writeback", reinterpret_cast<void*>(&end_page_writeback)},
        {"filemap_add_folio", reinterpret_cast<void*>(&filemap_add_folio)},
        {"__filemap_get_folio", reinterpret_cast<void*>(&__filemap_get_folio)},
        {"filemap_get_folios", reinterpret_cast<void*>(&filemap_get_folios)},
        {"filemap_get_folios_contig", reinterpret_cast<void*>(&filemap_get_folios_contig)},
        {"filemap_get_folios_tag", reinterpret_cast<void*>(&filemap_get_folios_tag)},
        {"filemap_release_folio", reinterpret_cast<void*>(&filemap_release_folio)},
        {"grab_cache_page_write_begin", reinterpret_cast<void*>(&grab_cache_page_write_begin)},
        {"mark_page_accessed", reinterpret_cast<void*>(&mark_page_accessed)},
        {"page_cache_next_miss", reinterpret_cast<void*>(&page_cache_next_miss)},
        {"page_cache_prev_miss", reinterpret_cast<void*>(&page_cache_prev_miss)},
        {"page_mapping", reinterpret_cast<void*>(&page_mapping)},
        {"pagecache_get_page", reinterpret_cast<void*>(&pagecache_get_page)},
        {"redirty_page_for_writepage", reinterpret_cast<void*>(&redirty_page_for_writepage)},
        {"replace_page_cache_folio", reinterpret_cast<void*>(&replace_page_cache_folio)},
        {"set_page_dirty", reinterpret_cast<void*>(&set_page_dirty)},
        {"__set_page_dirty_nobuffers", reinterpret_cast<void*>(&__set_page_dirty_nobuffers)},
        {"set_page_writeback", reinterpret_cast<void*>(&set_page_writeback)},
        {"unlock_page", reinterpret_cast<void*>(&unlock_page)},
        {"wait_for_stable_page", reinterpret_cast<void*>(&wait_for_stable_page)},
        {"wait_on_page_writeback", reinterpret_cast<void*>(&wait_on_page_writeback)},
    };
    for (const auto& c : cases) {
        // Addresses are compared, so a name bound to the wrong function fails as well as one that
        // is not found. Each successful look-up is paired with a put.
        EXPECT_EQ(__symbol_get(c.name), c.fn) << c.name;
        __symbol_put(c.name);
    }
}

TEST_F(Filemap, TopIndexGapSearchesAndContiguousRuns)
{
    ASSERT_EQ(insert(TOP), 0);
    // Two slots are examined. TOP is taken, the search wraps, and the free slot 0 is the answer.
    EXPECT_EQ(page_cache_next_miss(mapping, TOP, 2), 0u);
    // With a single slot to examine, the search ends on TOP itself, the last slot seen, although
    // it is taken.
    EXPECT_EQ(page_cache_next_miss(mapping, TOP, 1), TOP);
    ASSERT_EQ(insert(0), 0);
    // Going down from 0 wraps to TOP, which is returned although it holds a folio.
    EXPECT_EQ(page_cache_prev_miss(mapping, 0, 2), TOP);
    ASSERT_EQ(insert(1), 0);
    ASSERT_EQ(insert(2), 0);
    EXPECT_EQ(page_cache_next_miss(mapping, 0, 2), 1u);  // all examined slots hold folios
    EXPECT_EQ(page_cache_next_miss(mapping, 0, 10), 3u);
    folio_batch fb;
    folio_batch_init(&fb);
    unsigned long start = 0;
    EXPECT_EQ(filemap_get_folios_contig(mapping, &start, 100, &fb), 3u);
    // The run 0, 1, 2 ends at the gap, and the start is left just behind its last folio.
    EXPECT_EQ(start, 3u);
    for (unsigned i = 0; i < 3; ++i)
        folio_put(fb.folios[i]);
    folio_batch_init(&fb);
    start = TOP;
    EXPECT_EQ(filemap_get_folios(mapping, &start, TOP, &fb), 1u);
    // The start stays at TOP because TOP + 1 would be 0, and a loop would begin again from the
    // bottom. Such a loop therefore needs another sign that it is done.
    EXPECT_EQ(start, TOP);
    folio_put(fb.folios[0]);
    for (unsigned long i : {0ul, 1ul, 2ul, TOP}) {
        folio* f = locked(i);
        filemap_remove_folio(f);
        drop(f);
    }
}

TEST_F(Filemap, BatchDeleteSkipsAFolioInsertedBetweenMembers)
{
    for (unsigned long i : {10ul, 12ul})
        ASSERT_EQ(insert(i), 0);
    folio_batch fb;
    folio_batch_init(&fb);
    unsigned long indices[PAGEVEC_SIZE];
    unsigned long start = 10;
    // The two folios are returned locked, so they cannot leave the cache while the batch is held.
    ASSERT_EQ(find_lock_entries(mapping, &start, 20, &fb, indices), 2u);
    ASSERT_EQ(insert(11), 0);  // arrives after the batch was gathered
    // The deletion walks the indices from 10 to 12 and meets 11 on the way. It must compare each
    // entry with the batch, for deleting whatever it met would drop a folio that nobody locked for
    // removal.
    delete_from_page_cache_batch(mapping, &fb);
    for (unsigned i = 0; i < 2; ++i)
        drop(fb.folios[i]);
    EXPECT_EQ(mapping->nr_pages, 1u);
    folio* f = locked(11);
    ASSERT_NE(f, nullptr);
    filemap_remove_folio(f);
    drop(f);
}

TEST_F(Filemap, LockEntriesLeaveOutWritebackAndLockedFolios)
{
    for (unsigned long i : {0ul, 1ul, 2ul})
        ASSERT_EQ(insert(i), 0);
    folio* busy = locked(1);
    auto* wb = static_cast<folio*>(filemap_get_entry(mapping, 2));
    ASSERT_NE(wb, nullptr);
    // Set by hand, so no I/O is running and the test itself has to end the write-back.
    folio_set_flag(wb, PG_writeback);
    folio_batch fb;
    folio_batch_init(&fb);
    unsigned long indices[PAGEVEC_SIZE];
    unsigned long start = 0;
    // The lookup only tries the locks. It passes over folio 1, which is locked, and folio 2, under
    // write-back, where waiting for either would hang this thread.
    ASSERT_EQ(find_lock_entries(mapping, &start, 10, &fb, indices), 1u);
    EXPECT_EQ(indices[0], 0u);
    drop(fb.folios[0]);
    folio_end_writeback(wb);
    EXPECT_FALSE(folio_test_writeback(wb));
    folio_put(wb);
    // The lock must be given up before the loop below, whose locked(1) would otherwise wait for
    // this same thread.
    drop(busy);
    for (unsigned long i : {0ul, 1ul, 2ul}) {
        folio* f = locked(i);
        filemap_remove_folio(f);
        drop(f);
    }
}

// ---- Folio locks on kernel threads --------------------------------------------------------

class FolioLock : public ::testing::Test {
protected:
    // The folio is in no cache; the reference from its allocation is the only one, dropped in
    // TearDown.
    folio* f = nullptr;
    void SetUp() override
    {
        f = filemap_alloc_folio(GFP_KERNEL, 0);
        ASSERT_NE(f, nullptr);
    }
    void TearDown() override
    {
        // The setting is global and one test changes it, so it is reset even when that test fails
        // early.
        sysctl_page_lock_unfairness = 5;
        folio_put(f);
    }
    // Sleeping for a tick lets the spawned threads run until they block; the tests use this to put
    // their steps in order.
    static void let_run() { schedule_timeout_uninterruptible(1); }
};

TEST_F(FolioLock, HandOffAtUnfairnessZeroAndStealingAbove)
{
    for (int unfairness : {0, 5}) {
        sysctl_page_lock_unfairness = unfairness;
        ASSERT_TRUE(folio_trylock(f));
        bool waiter_has_it = false, thief_got_it = false, waiter_done = false;
        wq_boot::spawn([&] {
            folio_lock(f);
            waiter_has_it = true;
            let_run();
            folio_unlock(f);
            waiter_done = true;
        }, "waiter");
        // The waiter has to be asleep on the lock before it is released, or there would be nobody
        // to hand it to.
        let_run();
        EXPECT_TRUE(folio_test_waiters(f));
        // The holder lets go; a third task tries at once, before the woken
        // waiter runs.
        wq_boot::spawn([&] {
            // The lock was taken by the main thread and is released here: it belongs to no
            // particular task.
            folio_unlock(f);
            // At unfairness 0 the unlock passes the lock straight to the sleeper, so this attempt
            // fails. At 5 the sleeper is only woken, the lock is free until it runs, and the
            // attempt succeeds.
            thief_got_it = folio_trylock(f);
            if (thief_got_it) {
                let_run();
                folio_unlock(f);
            }
        }, "thief");
        // Even after losing the lock to the thief, the waiter must get it in the end. The loop
        // also keeps the locals alive that the threads refer to.
        while (!waiter_done)
            let_run();
        EXPECT_TRUE(waiter_has_it);
        EXPECT_EQ(thief_got_it, unfairness != 0) << unfairness;
        EXPECT_FALSE(folio_test_locked(f));
    }
}

TEST_F(FolioLock, TwoFoliosOnOneHead)
{
    // Find a second folio whose wait head is the first one's.
    std::vector<folio*> spare;
    folio* g = nullptr;
    // Rejected folios are kept until the search ends; freed at once, the allocator could hand out
    // the same page again and again.
    while (!g) {
        folio* c = filemap_alloc_folio(GFP_KERNEL, 0);
        ASSERT_NE(c, nullptr);
        if (folio_waitqueue(c) == folio_waitqueue(f))
            g = c;
        else
            spare.push_back(c);
    }
    for (folio* c : spare)
        folio_put(c);
    ASSERT_TRUE(folio_trylock(f));
    ASSERT_TRUE(folio_trylock(g));
    bool f_locked_by_waiter = false, g_locked_by_waiter = false;
    bool release_f = false;
    wq_boot::spawn([&] {
        folio_lock(f);
        f_locked_by_waiter = true;
        while (!release_f)
            let_run();
        folio_unlock(f);
    }, "wait-f");
    wq_boot::spawn([&] {
        folio_lock(g);
        g_locked_by_waiter = true;
        folio_unlock(g);
    }, "wait-g");
    let_run();
    // The wake walks the shared head, takes the waiter of f, and must leave the one of g asleep.
    folio_unlock(f);
    let_run();
    EXPECT_TRUE(f_locked_by_waiter);
    EXPECT_FALSE(g_locked_by_waiter);
    // g's sleeper is still on the shared head, and the walk met f's entry.
    EXPECT_TRUE(folio_test_waiters(f));
    EXPECT_TRUE(folio_test_waiters(g));
    // Lets the first waiter unlock f a second time, now with no sleeper for f on the head.
    release_f = true;
    for (int i = 0; i < 3; ++i)
        let_run();
    // That wake met no entry of f: its flag is cleared now.
    EXPECT_FALSE(folio_test_waiters(f));
    folio_unlock(g);
    let_run();
    // Clearing the flag of f did not cost g its wake-up: each folio has its own flag even on a
    // shared head.
    EXPECT_TRUE(g_locked_by_waiter);
    EXPECT_FALSE(folio_test_locked(g));
    folio_put(g);
}

TEST_F(FolioLock, KillableLockReturnsOnAFatalSignalWithoutTheLock)
{
    ASSERT_TRUE(folio_trylock(f));
    // The start value 1 is none of the results expected, so it shows that the call has not
    // returned.
    int result = 1;
    task_struct* t = wq_boot::spawn([&] { result = folio_lock_killable(f); }, "killable");
    let_run();
    EXPECT_EQ(result, 1);
    // SIGKILL is delivered by hand, in this order: the signal and the flag must be in place before
    // the wake-up, or the thread would find nothing pending and go back to sleep.
    sigaddset(&t->pending.signal, SIGKILL);
    orvek::fetch_or(&t->ti.flags, TIF_SIGPENDING);
    wake_up_state(t, TASK_WAKEKILL | TASK_INTERRUPTIBLE);
    let_run();
    EXPECT_EQ(result, -EINTR);
    EXPECT_TRUE(folio_test_locked(f));  // still ours
    folio_unlock(f);
    EXPECT_FALSE(folio_test_waiters(f));  // the next wake cleared it
}

TEST_F(FolioLock, AFaultOnAMigrationEntrySleepsUntilTheUnlockWithoutAReference)
{
    // The migration holds the folio locked with its count frozen at 0.
    ASSERT_TRUE(folio_trylock(f));
    int refs = folio_ref_count(f);
    // At a count of 0 no new reference may be taken, so the waiter has to manage with the entry
    // and the lock alone.
    atomic_set(&f->pg._refcount, 0);
    spinlock_t ptl;
    int preempt_before = -1, preempt_queued = -1;
    bool woke = false;
    wq_boot::spawn([&] {
        preempt_before = preempt_count();
        // The wait is entered with the page-table lock held. Taking it raises the preempt count,
        // so an equal count afterwards shows that the wait released it.
        spin_lock(&ptl);
        migration_entry_wait_on_locked(swp_entry_pte(SWP_MIGRATION_WRITE, page_to_pfn(&f->pg)), &ptl);
        preempt_queued = preempt_count();
        woke = true;
    }, "fault");
    let_run();
    EXPECT_FALSE(woke) << "the entry's folio is still locked";
    EXPECT_TRUE(folio_test_waiters(f));
    // The count is restored before the unlock, and well before the put in TearDown, which needs a
    // live reference to drop.
    atomic_set(&f->pg._refcount, refs);
    folio_unlock(f);
    let_run();
    EXPECT_TRUE(woke);
    EXPECT_EQ(preempt_queued, preempt_before) << "the page-table lock was let go";
    EXPECT_FALSE(folio_test_waiters(f));
}

TEST_F(FolioLock, WaitingForAClearBitDoesNotSleepAndPrivate2DropsAReference)
{
    // The bit is clear, so the call must return at once; nobody is there to wake a sleeper.
    folio_wait_bit(f, PG_writeback);
    EXPECT_FALSE(folio_test_waiters(f) && waitqueue_active(folio_waitqueue(f)));
    // PG_private_2 goes with a reference of its own. It is taken here because folio_end_private_2
    // will drop one.
    folio_get(f);
    folio_set_flag(f, PG_private_2);
    int refs = folio_ref_count(f);
    folio_end_private_2(f);
    EXPECT_EQ(folio_ref_count(f), refs - 1);
    EXPECT_FALSE(folio_test_private_2(f));
    EXPECT_EQ(folio_wait_private_2_killable(f), 0);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
