// Node reclaim over the two classic lists, and the freeing of isolated
// folios: scan targets by priority, the write-out rule (direct reclaim never
// writes; the reclaim thread writes only a folio it marked before on a node
// flagged dirty), what a pass tells the node, isolation and putback, the
// detaching of page-cache folios, and the verdicts for referenced,
// anonymous and lazily freed folios.
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pagevec.h>
#include <orvek/reclaim.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/swap.h>
#include <orvek/vmstat.h>
#include <orvek/writeback.h>
#include <orvek/xarray.h>

#include "fs/walkfs.h"
#include "lru_gen_internal.h"
#include "vmscan_internal.h"

namespace {

using namespace orvek;

pglist_data* node() { return &contig_page_data; }
// Looked up with a null folio, so the lookup has to work without one. All tests reach the lists,
// the LRU lock and the refault snapshot through this one lruvec.
lruvec* node_lruvec() { return folio_lruvec(nullptr); }
unsigned long node_count(node_stat_item item) { return node_page_state(node(), item); }
// Reads the whole event table and picks one entry. The counts carry over from test to test, so
// callers take a value before the action and check the difference.
unsigned long events(vm_event_item item)
{
    unsigned long all[NR_VM_EVENT_ITEMS];
    all_vm_events(all);
    return all[item];
}

// What the test file system's writepage does with the folio it is given.
enum class write_mode { sync, async, activate, enospc, eio };
// Read by test_writepage on each call. SetUp puts it back to sync, so a test that wants another
// outcome sets it before it runs reclaim.
write_mode mode = write_mode::sync;
int writes = 0;
int unplugged_writes = 0;  // page-outs started outside a block plug

// The folio arrives locked. Every mode but activate unlocks it before returning; activate returns
// with the lock held, and unlocking is then up to the caller, which run_chain checks on each
// survivor.
int test_writepage(page* p, writeback_control* wbc)
{
    folio* f = page_folio(p);
    ++writes;
    if (!current->plug)
        ++unplugged_writes;
    // What reclaim must say about its write: it is for reclaim, does not wait, asks for 32 pages
    // and covers the file up to the largest loff_t.
    EXPECT_TRUE(wbc->for_reclaim);
    EXPECT_EQ(wbc->sync_mode, WB_SYNC_NONE);
    EXPECT_EQ(wbc->nr_to_write, 32);
    EXPECT_EQ(wbc->range_end, loff_t(0x7fffffffffffffffll));
    switch (mode) {
    case write_mode::activate:
        return WRITEPAGE_ACTIVATE;  // still locked
    case write_mode::async:
        // Writeback is set before the lock is dropped, so whoever locks the folio next already
        // sees the write in flight. Nothing here ends that write; the test clears the flag itself.
        folio_set_flag(f, PG_writeback);
        folio_unlock(f);
        return 0;
    case write_mode::enospc:
        folio_unlock(f);
        return -ENOSPC;
    case write_mode::eio:
        folio_unlock(f);
        return -EIO;
    case write_mode::sync:
        break;
    }
    // In sync mode the write is over on return: writeback was never set, so the pass that started
    // the write can go on to free the folio in the same visit.
    folio_unlock(f);
    return 0;
}

const address_space_operations test_aops = {.writepage = test_writepage};

// Fixture that gives each test a fresh inode whose writes go to test_writepage, and LRU lists
// holding only the test's own folios. Exact list sizes can be asserted only because SetUp empties
// the lists first. The node, the lruvec and the current task are shared with the rest of the
// program, so flags changed on them are reset on both sides of a test.
class Reclaim : public ::testing::Test {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    inode* ino = nullptr;
    address_space* mapping = nullptr;
    // Next unused index in the mapping, and the end of TearDown's sweep. A folio added at an index
    // not taken from here would escape that sweep.
    unsigned long next_index = 0;
    // The task's flags before the test, restored after it so that PF_KSWAPD does not leak into the
    // next one.
    unsigned int saved_flags = 0;
    std::vector<folio*> loose;  // folios outside the page cache the test holds
    std::vector<folio*> aside;  // folios of others, off the lists during the test

    // Order matters: the pending batches are drained and the generations switched off before the
    // lists are walked, or folios could still turn up on a classic list after it was emptied.
    void SetUp() override
    {
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR(mnt));
        ino = new_inode(mnt->mnt_sb);
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        set_nlink(ino, 1);
        mapping = ino->i_mapping;
        // Replaces the operations the inode came with, so each page-out of this mapping is counted
        // and steered by mode.
        mapping->ops = &test_aops;
        mode = write_mode::sync;
        writes = 0;
        unplugged_writes = 0;
        saved_flags = current->flags;
        node()->flags = 0;
        node_lruvec()->flags = 0;
        lru_add_drain();
        // Classic reclaim: the generations are off.
        lru_gen_change_state(false);
        // Folios others left on the lists are set aside, so that each test
        // knows every folio on them.
        for (int lru = 0; lru < LRU_UNEVICTABLE; ++lru) {
            // Folios are collected first and isolated afterwards, because isolation unlinks a
            // folio and would break the walk's next pointer. The cast from page to folio relies on
            // the page being the folio's first member.
            list_head* head = &node_lruvec()->lists[lru];
            std::vector<folio*> found;
            for (list_head* p = head->next; p != head; p = p->next)
                found.push_back(reinterpret_cast<folio*>(container_of(p, page, list)));
            for (folio* f : found)
                if (folio_isolate_lru(f))
                    aside.push_back(f);
        }
        // Also covers the unevictable list, which the loop above does not empty, so a leftover
        // there fails the set-up. The index arithmetic needs the node counters to be in the same
        // order as the lists.
        for (int lru = 0; lru < NR_LRU_LISTS; ++lru)
            ASSERT_EQ(node_count(node_stat_item(NR_INACTIVE_ANON + lru)), 0u) << "list " << lru;
    }
    void TearDown() override
    {
        // Restored first, so that the clean-up does not run as the reclaim thread.
        current->flags = saved_flags;
        node()->flags = 0;
        node_lruvec()->flags = 0;
        lru_add_drain();
        // Visits every index handed out. A folio that reclaim already freed gives an error pointer
        // and is skipped; a survivor comes back locked and with a reference of its own.
        for (unsigned long i = 0; i < next_index; ++i) {
            folio* f = __filemap_get_folio(mapping, i, GET_LOCK, GFP_KERNEL);
            if (IS_ERR(f))
                continue;
            // Dirty and writeback were set by hand or left by a refused write. They are cleared so
            // that no folio leaves the cache in either state.
            folio_clear_flag(f, PG_dirty);
            folio_clear_flag(f, PG_writeback);
            filemap_remove_folio(f);
            folio_unlock(f);
            folio_put(f);
        }
        for (folio* f : loose) {
            // Some tests store the bare anonymous tag here, with no object behind it. It must be
            // gone before the last reference is dropped.
            f->pg.mapping = nullptr;
            folio_put(f);
        }
        lru_add_drain();
        // Checked before the folios set aside return, so any count other than 0 belongs to a folio
        // this test left behind.
        for (int lru = 0; lru < NR_LRU_LISTS; ++lru)
            EXPECT_EQ(node_count(node_stat_item(NR_INACTIVE_ANON + lru)), 0u) << "list " << lru;
        for (folio* f : aside)
            folio_putback_lru(f);
        lru_add_drain();
        EXPECT_EQ(node_count(NR_ISOLATED_FILE), 0u);
        EXPECT_EQ(node_count(NR_ISOLATED_ANON), 0u);
        // The inode goes before the mount whose superblock it belongs to.
        iput(ino);
        mntput(mnt);
        walkfs::settle();
        lru_gen_change_state(true);
    }

    // A page-cache folio on the LRU whose only reference is the cache's.
    folio* cached(bool dirty = false, bool active = false)
    {
        // The new folio has two references once it is added: the allocation's, dropped below, and
        // the cache's. The pointer returned is therefore only good while the folio stays in the
        // cache, so tests must not touch it after it was reclaimed.
        folio* f = filemap_alloc_folio(GFP_KERNEL, 0);
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(filemap_add_folio(mapping, f, next_index++, GFP_KERNEL), 0);
        if (dirty)
            folio_set_flag(f, PG_dirty);
        folio_unlock(f);
        folio_put(f);
        if (active) {
            // A folio still waiting in a batch is on no list yet. The drain puts it on the
            // inactive list first, so that activation has something to move.
            lru_add_drain();
            folio_activate(f);
        }
        return f;
    }
    std::vector<folio*> cached_n(int n, bool dirty = false, bool active = false)
    {
        std::vector<folio*> v;
        for (int i = 0; i < n; ++i)
            v.push_back(cached(dirty, active));
        // Needed before any count is read: it brings the last folios, and the last activations,
        // from the batches onto the lists.
        lru_add_drain();
        return v;
    }
    // Checks both directions: the folio points at the mapping, and the mapping's slot for its
    // index holds this very folio. Detaching has to undo both.
    bool in_cache(folio* f)
    {
        return folio_mapping_raw(f) == mapping && xa_load(&mapping->folios, folio_index(f)) == f;
    }
    // A folio outside the page cache, held by the test.
    folio* loose_folio()
    {
        folio* f = folio_alloc(GFP_KERNEL, 0);
        EXPECT_NE(f, nullptr);
        // TearDown drops this reference. A test that gives it up itself must call forget first, or
        // it would be dropped twice.
        loose.push_back(f);
        return f;
    }
    // Takes the folio off TearDown's list without touching its reference count.
    void forget(folio* f) { std::erase(loose, f); }

    // Builds a permissive request: any zone, writing and unmapping allowed. A folio that is then
    // kept was kept by a rule under test and not for want of permission. Fields not set here are
    // 0, so aging is not forced.
    static scan_control request(int priority, gfp_t gfp = GFP_KERNEL)
    {
        scan_control sc{};
        // The largest signed long, a target no test can reach, so a pass ends when its scan
        // targets are used up. Tests about stopping early set a smaller one.
        sc.nr_to_reclaim = ~0ul >> 1;
        sc.gfp_mask = gfp;
        sc.priority = s8(priority);
        sc.reclaim_idx = s8(MAX_NR_ZONES - 1);
        sc.may_writepage = 1;
        sc.may_unmap = 1;
        return sc;
    }
    // Makes the current task count as the reclaim thread until TearDown, or until the test
    // restores the flags.
    void as_kswapd() { current->flags |= PF_KSWAPD; }

    // Isolates the folio and runs the freeing chain on it alone; the
    // pages reclaimed. A survivor is put back on the LRU.
    unsigned run_chain(folio* f, reclaim_stat* stat, scan_control* sc = nullptr)
    {
        // Used when the caller has no request of its own; priority 0 with everything allowed.
        scan_control local = request(0);
        if (!sc)
            sc = &local;
        list_head l;
        INIT_LIST_HEAD(&l);
        // Fails for a folio that is not on a list, so callers drain before they call this.
        EXPECT_TRUE(folio_isolate_lru(f));
        list_add(&f->pg.list, &l);
        // Frees what it can and leaves the rest on l. If this returns 1 the folio is gone, and the
        // caller may look only at the statistics.
        unsigned n = shrink_folio_list(&l, node(), sc, stat, false);
        while (!list_empty(&l)) {
            folio* s = reinterpret_cast<folio*>(container_of(l.next, page, list));
            // Unlinked before the putback, because the same list node links the folio into the
            // LRU. Putting it back also gives up the reference isolation took.
            list_del(&s->pg.list);
            EXPECT_FALSE(folio_test_locked(s));
            EXPECT_FALSE(folio_test_flag(s, PG_lru));
            folio_putback_lru(s);
        }
        lru_add_drain();
        return n;
    }
};

// Checks the targets alone, without scanning: each file list's size shifted right by the priority,
// rounding down, each list on its own.
TEST_F(Reclaim, ScanTargetsArePerListSizesShiftedByPriority)
{
    cached_n(4095);
    cached_n(40, false, true);
    // One folio on an anonymous list makes the zeros below meaningful: at priority 0 its size
    // alone would give a target of 1.
    folio* anon = loose_folio();
    folio_set_flag(anon, PG_swapbacked);
    folio_add_lru(anon);
    lru_add_drain();
    // For 4095 inactive folios: shifted by 12 is 0, by 11 is 1, by 6 is 63, by 5 is 127. For 40
    // active ones: shifted by 6 is 0, by 5 is 1.
    struct {
        int priority;
        unsigned long inactive_file, active_file;
    } rows[] = {{12, 0, 0}, {11, 1, 0}, {6, 63, 0}, {5, 127, 1}, {0, 4095, 40}};
    for (auto& r : rows) {
        scan_control sc = request(r.priority);
        unsigned long nr[LRU_UNEVICTABLE];
        get_scan_count(node_lruvec(), &sc, nr);
        EXPECT_EQ(nr[LRU_INACTIVE_FILE], r.inactive_file) << "priority " << r.priority;
        EXPECT_EQ(nr[LRU_ACTIVE_FILE], r.active_file) << "priority " << r.priority;
        // No swap: anonymous folios are never scanned.
        EXPECT_EQ(nr[LRU_INACTIVE_ANON], 0u);
        EXPECT_EQ(nr[LRU_ACTIVE_ANON], 0u);
    }
    // The 4096th folio is the first to count at priority 12: 4096 shifted by 12 is 1.
    cached_n(1);
    scan_control sc = request(12);
    unsigned long nr[LRU_UNEVICTABLE];
    get_scan_count(node_lruvec(), &sc, nr);
    EXPECT_EQ(nr[LRU_INACTIVE_FILE], 1u);
}

// 4095 is the largest list that still rounds down to a target of 0 at the first priority, so that
// pass must not look at a single folio. At priority 0 the target is the whole list.
TEST_F(Reclaim, NodePassAtTheFirstPriorityLeavesASmallListAloneAndAtZeroTakesItAll)
{
    std::vector<folio*> v = cached_n(4095);
    unsigned long scan0 = events(PGSCAN_DIRECT), steal0 = events(PGSTEAL_DIRECT), file0 = events(PGSCAN_FILE);
    scan_control sc = request(DEF_PRIORITY);
    shrink_node(node(), &sc);
    EXPECT_EQ(sc.nr_scanned, 0u);
    EXPECT_EQ(sc.nr_reclaimed, 0u);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 4095u);

    // A new request, so that the counts checked below come from this pass alone.
    sc = request(0);
    shrink_node(node(), &sc);
    EXPECT_EQ(sc.nr_scanned, 4095u);
    EXPECT_EQ(sc.nr_reclaimed, 4095u);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 0u);
    EXPECT_EQ(mapping->nr_pages, 0u);
    EXPECT_EQ(events(PGSCAN_DIRECT) - scan0, 4095u);
    EXPECT_EQ(events(PGSTEAL_DIRECT) - steal0, 4095u);
    EXPECT_EQ(events(PGSCAN_FILE) - file0, 4095u);
}

// At priority 0 the scan target is all 200 folios, so only the reclaim target can end the pass. It
// must not overshoot either: 200 less 32 leaves 168.
TEST_F(Reclaim, DirectReclaimStopsAtItsTargetBelowTheFirstPriority)
{
    cached_n(200);
    scan_control sc = request(0);
    sc.nr_to_reclaim = 32;
    shrink_node(node(), &sc);
    EXPECT_EQ(sc.nr_reclaimed, 32u);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 168u);
}

TEST_F(Reclaim, OnlyAnonymousMemoryReclaimsNothingFromTheLists)
{
    for (int i = 0; i < 64; ++i) {
        folio* f = loose_folio();
        folio_set_flag(f, PG_swapbacked);
        // Only the tag that marks a folio as anonymous; there is no anonymous mapping behind it.
        f->pg.mapping = reinterpret_cast<void*>(PAGE_MAPPING_ANON);
        folio_add_lru(f);
    }
    lru_add_drain();
    scan_control sc = request(0);
    shrink_node(node(), &sc);
    EXPECT_EQ(sc.nr_scanned, 0u);
    EXPECT_EQ(sc.nr_reclaimed, 0u);
    EXPECT_EQ(node_count(NR_INACTIVE_ANON), 64u);
    // Takes the folios off the lists again. Isolation added a reference, dropped at once, and the
    // test's own stays for TearDown to drop.
    for (folio* f : loose) {
        ASSERT_TRUE(folio_isolate_lru(f));
        folio_put(f);  // the isolation reference
    }
}

TEST_F(Reclaim, DirectReclaimNeverWritesEvenOnADirtyNode)
{
    std::vector<folio*> v = cached_n(40, true);
    // With the mark and the dirty node in place, the one condition for a write still missing is
    // that the reclaim thread is the one running.
    for (folio* f : v)
        folio_set_flag(f, PG_reclaim);
    set_bit(PGDAT_DIRTY, &node()->flags);
    unsigned long immediate0 = node_count(NR_VMSCAN_IMMEDIATE);
    for (int pass = 0; pass < 4; ++pass) {
        scan_control sc = request(0);
        sc.force_deactivate = 1;  // bring the activated folios back each pass
        shrink_node(node(), &sc);
        EXPECT_EQ(sc.nr_reclaimed, 0u);
    }
    EXPECT_EQ(writes, 0);
    for (folio* f : v) {
        EXPECT_TRUE(in_cache(f));
        EXPECT_TRUE(folio_test_dirty(f));
        EXPECT_TRUE(folio_test_flag(f, PG_reclaim));
    }
    // Each refused write adds one, so the first pass alone accounts for 40. Later passes may meet
    // the folios again, hence a lower bound.
    EXPECT_GE(node_count(NR_VMSCAN_IMMEDIATE) - immediate0, 40u);
    // Direct reclaim never marks the node.
    EXPECT_TRUE(test_bit(PGDAT_DIRTY, &node()->flags));
    EXPECT_FALSE(test_bit(PGDAT_WRITEBACK, &node()->flags));
}

// Follows 16 dirty folios through three passes: marked and activated, aged back to the inactive
// list, then written and freed. The state that links the passes is the mark on each folio and the
// dirty flag on the node, which starts clear.
TEST_F(Reclaim, KswapdWritesADirtyFolioOnlyOnItsSecondVisitToADirtyNode)
{
    std::vector<folio*> v = cached_n(16, true);
    as_kswapd();
    unsigned long written0 = node_count(NR_VMSCAN_WRITE);
    unsigned long scan0 = events(PGSCAN_KSWAPD);
    // First pass: every folio taken is dirty and unqueued, so the node is
    // marked dirty; the folios are marked and activated, not written.
    scan_control sc = request(0);
    // 16 folios taken and 16 of them dirty without a write queued: the two counts are equal, and
    // that marks the node.
    shrink_node(node(), &sc);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(sc.nr_reclaimed, 0u);
    EXPECT_TRUE(test_bit(PGDAT_DIRTY, &node()->flags));
    EXPECT_EQ(events(PGSCAN_KSWAPD) - scan0, 16u);
    for (folio* f : v) {
        EXPECT_TRUE(folio_test_flag(f, PG_reclaim));
        EXPECT_TRUE(folio_test_active(f));
    }
    // Second pass: the small inactive list lets the active one be aged.
    sc = request(0);
    // The inactive list is empty at the start, so its scan target is 0. The 16 folios moved onto
    // it are left for the next pass and not written in this one.
    shrink_node(node(), &sc);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 16u);
    // Third pass: met again, marked, on a dirty node: written, and being
    // written synchronously, freed.
    sc = request(0);
    shrink_node(node(), &sc);
    EXPECT_EQ(writes, 16);
    EXPECT_EQ(unplugged_writes, 0) << "the pass writes under one block plug";
    EXPECT_EQ(sc.nr_reclaimed, 16u);
    EXPECT_EQ(node_count(NR_VMSCAN_WRITE) - written0, 16u);
    EXPECT_EQ(mapping->nr_pages, 0u);
}

// Runs one folio per row through the chain and checks every counter. Of the dirty folios just one
// is written: the row where the reclaim thread meets a marked folio on a node flagged dirty.
// Taking away any one of the three conditions leaves the folio dirty, marked and activated.
TEST_F(Reclaim, WriteOutRuleForDirtyAndWritebackFolios)
{
    struct row {
        const char* what;
        // The inputs: who reclaims, the folio's state, and the node flags set before the run.
        bool kswapd, dirty, writeback, marked, node_dirty, node_writeback;
        // Outcome.
        int written;
        bool freed, active, marked_after;
        // A folio under writeback counts in nr_dirty even when its dirty flag is clear, but not in
        // nr_unqueued. One that is also marked counts in nr_congested. In the row with the reclaim
        // thread on a writeback node it counts in nr_immediate and not in nr_writeback; direct
        // reclaim counts the same folio in nr_writeback.
        unsigned nr_dirty, nr_unqueued, nr_congested, nr_writeback, nr_immediate, nr_pageout;
        // A node counter, not to be confused with nr_immediate: it rises for a dirty file folio
        // whose write was refused, while nr_immediate is about marked folios already under
        // writeback. No row raises both.
        unsigned long vmscan_immediate;
    } rows[] = {
        {"direct, clean", false, false, false, false, true, true, 0, true, false, false, 0, 0, 0, 0, 0, 0, 0},
        {"direct, dirty", false, true, false, false, true, false, 0, false, true, true, 1, 1, 0, 0, 0, 0, 1},
        {"direct, dirty, marked", false, true, false, true, true, false, 0, false, true, true, 1, 1, 0, 0, 0, 0, 1},
        {"kswapd, dirty, unmarked", true, true, false, false, true, false, 0, false, true, true, 1, 1, 0, 0, 0, 0, 1},
        {"kswapd, dirty, marked, node clean", true, true, false, true, false, false, 0, false, true, true, 1, 1, 0, 0,
         0, 0, 1},
        {"kswapd, dirty, marked, node dirty", true, true, false, true, true, false, 1, true, false, false, 1, 1, 0, 0,
         0, 1, 0},
        {"kswapd, writeback, marked, node writeback", true, false, true, true, false, true, 0, false, true, true, 1, 0,
         1, 0, 1, 0, 0},
        {"kswapd, writeback, unmarked", true, false, true, false, false, true, 0, false, true, true, 1, 0, 0, 1, 0, 0,
         0},
        {"direct, writeback, marked, node writeback", false, false, true, true, false, true, 0, false, true, true, 1, 0,
         1, 1, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        writes = 0;
        folio* f = cached(r.dirty);
        lru_add_drain();
        if (r.writeback)
            folio_set_flag(f, PG_writeback);
        if (r.marked)
            folio_set_flag(f, PG_reclaim);
        // Assigned outright, not or-ed in, so that no row inherits a flag from the row before.
        node()->flags = (r.node_dirty ? 1ul << PGDAT_DIRTY : 0) | (r.node_writeback ? 1ul << PGDAT_WRITEBACK : 0);
        current->flags = r.kswapd ? saved_flags | PF_KSWAPD : saved_flags;
        unsigned long immediate0 = node_count(NR_VMSCAN_IMMEDIATE);
        reclaim_stat stat;
        unsigned n = run_chain(f, &stat);
        // Back to the plain task before the checks, so a failing row does not leave the thread
        // flag set.
        current->flags = saved_flags;
        EXPECT_EQ(writes, r.written);
        EXPECT_EQ(n, r.freed ? 1u : 0u);
        EXPECT_EQ(stat.nr_dirty, r.nr_dirty);
        EXPECT_EQ(stat.nr_unqueued_dirty, r.nr_unqueued);
        EXPECT_EQ(stat.nr_congested, r.nr_congested);
        EXPECT_EQ(stat.nr_writeback, r.nr_writeback);
        EXPECT_EQ(stat.nr_immediate, r.nr_immediate);
        EXPECT_EQ(stat.nr_pageout, r.nr_pageout);
        EXPECT_EQ(node_count(NR_VMSCAN_IMMEDIATE) - immediate0, r.vmscan_immediate);
        // The folio is gone, so nothing below may read it.
        if (r.freed)
            continue;
        EXPECT_TRUE(in_cache(f));
        EXPECT_EQ(folio_test_active(f), r.active);
        EXPECT_EQ(stat.nr_activate[1], r.active ? 1u : 0u);
        EXPECT_EQ(folio_test_flag(f, PG_reclaim), r.marked_after);
        // No real write will end, so the flag is cleared by hand. The survivor stays on the LRU,
        // which does not disturb later rows because run_chain isolates only the folio it is given.
        folio_clear_flag(f, PG_writeback);
    }
}

// Meets all conditions of the write-out rule, as the reclaim thread with marked folios on a dirty
// node, so each folio reaches writepage and the result depends on mode alone.
TEST_F(Reclaim, PageOutOutcomes)
{
    as_kswapd();
    set_bit(PGDAT_DIRTY, &node()->flags);
    // Written asynchronously: kept, marked, to be rotated when the write ends.
    {
        mode = write_mode::async;
        folio* f = cached(true);
        lru_add_drain();
        folio_set_flag(f, PG_reclaim);
        // A new reclaim_stat for each run, so counts do not add up across the cases.
        reclaim_stat stat;
        EXPECT_EQ(run_chain(f, &stat), 0u);
        EXPECT_EQ(stat.nr_pageout, 1u);
        EXPECT_TRUE(folio_test_writeback(f));
        EXPECT_TRUE(folio_test_flag(f, PG_reclaim));
        EXPECT_FALSE(folio_test_active(f));
        EXPECT_TRUE(in_cache(f));
        folio_clear_flag(f, PG_writeback);
    }
    // The file system asks to keep it active: not counted as paged out.
    {
        mode = write_mode::activate;
        folio* f = cached(true);
        lru_add_drain();
        folio_set_flag(f, PG_reclaim);
        reclaim_stat stat;
        EXPECT_EQ(run_chain(f, &stat), 0u);
        EXPECT_EQ(stat.nr_pageout, 0u);
        EXPECT_TRUE(folio_test_active(f));
        // A folio refused by the write-out rule keeps its mark when it is activated; one the file
        // system handed back loses it.
        EXPECT_FALSE(folio_test_flag(f, PG_reclaim));
        EXPECT_TRUE(in_cache(f));
    }
    // Write errors land in the mapping for a later fsync to report.
    struct {
        write_mode m;
        int bit;
    } errors[] = {{write_mode::enospc, MAPPING_ENOSPC}, {write_mode::eio, MAPPING_EIO}};
    for (auto& e : errors) {
        mode = e.m;
        // Both error bits are cleared per row, so the checks below show that an error sets its own
        // bit and leaves the other alone.
        mapping->flags &= ~((1ul << MAPPING_ENOSPC) | (1ul << MAPPING_EIO));
        // The error sequence is compared with its earlier value, since a change is what tells a
        // later fsync of a new error.
        errseq_t before = mapping->wb_err;
        folio* f = cached(true);
        lru_add_drain();
        folio_set_flag(f, PG_reclaim);
        reclaim_stat stat;
        run_chain(f, &stat);
        EXPECT_TRUE(mapping->flags & (1ul << e.bit));
        EXPECT_FALSE(mapping->flags & (1ul << (e.bit == MAPPING_EIO ? MAPPING_ENOSPC : MAPPING_EIO)));
        EXPECT_NE(mapping->wb_err, before);
    }
    mapping->flags &= ~((1ul << MAPPING_ENOSPC) | (1ul << MAPPING_EIO));
}

TEST_F(Reclaim, SharedMemoryFoliosSkipTheFileWriteRule)
{
    // A swap-backed page-cache folio: not counted as dirty file data, and
    // handed to its writepage even by direct reclaim; one that cannot be
    // written stays active.
    mode = write_mode::activate;
    folio* f = filemap_alloc_folio(GFP_KERNEL, 0);
    ASSERT_NE(f, nullptr);
    // Set before the folio enters the cache, so it is treated as swap-backed from the first
    // accounting on.
    folio_set_flag(f, PG_swapbacked);
    ASSERT_EQ(filemap_add_folio(mapping, f, next_index++, GFP_KERNEL), 0);
    folio_set_flag(f, PG_dirty);
    folio_unlock(f);
    folio_put(f);
    lru_add_drain();
    unsigned long immediate0 = node_count(NR_VMSCAN_IMMEDIATE);
    reclaim_stat stat;
    EXPECT_EQ(run_chain(f, &stat), 0u);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(stat.nr_dirty, 0u);
    EXPECT_EQ(stat.nr_unqueued_dirty, 0u);
    // Index 0 counts swap-backed folios and index 1 file folios, so the activation is booked on
    // the anonymous side although the folio sits in a page cache.
    EXPECT_EQ(stat.nr_activate[0], 1u);
    EXPECT_EQ(node_count(NR_VMSCAN_IMMEDIATE), immediate0);
    EXPECT_TRUE(folio_test_active(f));
    EXPECT_TRUE(in_cache(f));
}

// The write-out rule itself would allow the write here: reclaim thread, marked folio, dirty node.
// Each row removes one permission from the request instead.
TEST_F(Reclaim, WithoutFileSystemAccessOrWritePermissionADirtyFolioIsKept)
{
    as_kswapd();
    set_bit(PGDAT_DIRTY, &node()->flags);
    struct {
        const char* what;
        gfp_t gfp;
        bool may_writepage;
    } rows[] = {{"no __GFP_FS", GFP_NOFS, true}, {"no write permission", GFP_KERNEL, false}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        folio* f = cached(true);
        lru_add_drain();
        folio_set_flag(f, PG_reclaim);
        scan_control sc = request(0, r.gfp);
        sc.may_writepage = r.may_writepage;
        reclaim_stat stat;
        EXPECT_EQ(run_chain(f, &stat, &sc), 0u);
        EXPECT_EQ(writes, 0);
        // Kept where it was. A refusal by the write-out rule activates the folio; missing
        // permission does not.
        EXPECT_FALSE(folio_test_active(f));
        EXPECT_TRUE(folio_test_dirty(f));
    }
}

// The marks come from comparing counts at the end of a pass. The empty pass shows the edge case of
// the dirty mark, where 0 equals 0; the second pass shows writeback and congestion.
TEST_F(Reclaim, KswapdPassMarksTheNode)
{
    as_kswapd();
    // No file folio taken: 0 unqueued dirty equals 0 taken.
    scan_control sc = request(0);
    shrink_node(node(), &sc);
    EXPECT_TRUE(test_bit(PGDAT_DIRTY, &node()->flags));
    EXPECT_FALSE(test_bit(PGDAT_WRITEBACK, &node()->flags));
    EXPECT_FALSE(test_bit(LRUVEC_NODE_CONGESTED, &node_lruvec()->flags));

    // Everything taken under writeback, marked: the node is writeback-bound
    // and congested, and the dirty mark is not set.
    node()->flags = 0;
    std::vector<folio*> v = cached_n(8);
    for (folio* f : v) {
        folio_set_flag(f, PG_writeback);
        folio_set_flag(f, PG_reclaim);
    }
    sc = request(0);
    // All 8 folios are under writeback and marked, which gives the writeback and congestion marks.
    // None is unqueued, and 0 against 8 taken keeps the dirty mark off.
    shrink_node(node(), &sc);
    EXPECT_TRUE(test_bit(PGDAT_WRITEBACK, &node()->flags));
    EXPECT_FALSE(test_bit(PGDAT_DIRTY, &node()->flags));
    EXPECT_TRUE(test_bit(LRUVEC_NODE_CONGESTED, &node_lruvec()->flags));
    for (folio* f : v)
        folio_clear_flag(f, PG_writeback);
}

// 8 unqueued dirty folios out of 8 taken would mark the node if the reclaim thread ran this pass.
// A direct pass has to leave both the node and the lruvec unmarked.
TEST_F(Reclaim, DirectPassLeavesTheNodeFlagsAlone)
{
    cached_n(8, true);
    scan_control sc = request(0);
    shrink_node(node(), &sc);
    EXPECT_EQ(node()->flags, 0u);
    EXPECT_FALSE(test_bit(LRUVEC_NODE_CONGESTED, &node_lruvec()->flags));
}

TEST_F(Reclaim, ActiveListIsAgedOnlyWhenAllowedOrForced)
{
    std::vector<folio*> active = cached_n(5, false, true);
    // 10 inactive against 5 active: the inactive list is not low, so its size gives no reason to
    // age the active one.
    cached_n(10);
    // No refaults since the snapshot and a large inactive list: no aging.
    node_lruvec()->refaults[0] = node_count(WORKINGSET_ACTIVATE_ANON);
    // Index 1 is the file side, index 0 the anonymous one. A snapshot equal to the counter means
    // no refault since it was taken.
    node_lruvec()->refaults[1] = node_count(WORKINGSET_ACTIVATE_FILE);
    unsigned long deact0 = events(PGDEACTIVATE), refill0 = events(PGREFILL);
    scan_control sc = request(0);
    sc.nr_to_reclaim = 1;
    shrink_node(node(), &sc);
    // Tells the caller that a list was spared, so it can try again with force_deactivate set, as
    // the second half does.
    EXPECT_TRUE(sc.skipped_deactivate);
    EXPECT_FALSE(sc.may_deactivate & DEACTIVATE_FILE);
    EXPECT_EQ(node_count(NR_ACTIVE_FILE), 5u);
    EXPECT_EQ(events(PGREFILL), refill0);

    sc = request(0);
    sc.force_deactivate = 1;
    sc.nr_to_reclaim = 1;
    shrink_node(node(), &sc);
    // Forcing allows both types, without regard to list sizes or refaults.
    EXPECT_EQ(sc.may_deactivate, DEACTIVATE_ANON | DEACTIVATE_FILE);
    EXPECT_EQ(node_count(NR_ACTIVE_FILE), 0u);
    EXPECT_EQ(events(PGDEACTIVATE) - deact0, 5u);
    EXPECT_EQ(events(PGREFILL) - refill0, 5u);
    for (folio* f : active) {
        // The forced pass may already have freed some of the folios it moved, so only those still
        // in the cache are checked.
        if (!in_cache(f))
            continue;
        EXPECT_FALSE(folio_test_active(f));
        // Deactivation records that the folio was once active.
        EXPECT_TRUE(folio_test_flag(f, PG_workingset));
    }
}

TEST_F(Reclaim, RefaultsSinceTheSnapshotAllowAging)
{
    cached_n(5, false, true);
    cached_n(10);
    // Puts the snapshot one above the counter, so the two differ although nothing refaulted. Any
    // difference counts, not just growth. With 10 inactive against 5 active the list sizes cannot
    // be the reason for the aging.
    node_lruvec()->refaults[1] = node_count(WORKINGSET_ACTIVATE_FILE) + 1;
    scan_control sc = request(0);
    sc.nr_to_reclaim = 1;
    shrink_node(node(), &sc);
    EXPECT_TRUE(sc.may_deactivate & DEACTIVATE_FILE);
    EXPECT_EQ(node_count(NR_ACTIVE_FILE), 0u);
    // Snapshot and counter agree again, so later tests do not see a refault that never happened.
    node_lruvec()->refaults[1] = node_count(WORKINGSET_ACTIVATE_FILE);
}

// With a ratio of 1 the list is low when it is strictly smaller than the active one: 0 against 10
// is low, 10 against 10 is not, 10 against 11 is. Two empty anonymous lists are equal and so not
// low.
TEST_F(Reclaim, InactiveListLowness)
{
    // Below 1 GiB of the type the ratio is 1.
    cached_n(10, false, true);
    EXPECT_TRUE(inactive_is_low(node_lruvec(), LRU_INACTIVE_FILE));
    cached_n(10);
    EXPECT_FALSE(inactive_is_low(node_lruvec(), LRU_INACTIVE_FILE));
    cached_n(1, false, true);
    EXPECT_TRUE(inactive_is_low(node_lruvec(), LRU_INACTIVE_FILE));
    EXPECT_FALSE(inactive_is_low(node_lruvec(), LRU_INACTIVE_ANON));
}

// The lists are empty, so at least the 7 pages must come from the task's record. The pass adds
// them to its own count and zeroes the record, so that they are not credited twice.
TEST_F(Reclaim, TheTasksReclaimRecordCountsAsProgress)
{
    reclaim_state rs{};
    set_task_reclaim_state(current, &rs);
    rs.reclaimed = 7;
    scan_control sc = request(DEF_PRIORITY);
    shrink_node(node(), &sc);
    // Shrinkers may free slab pages meanwhile, which are credited too.
    EXPECT_GE(sc.nr_reclaimed, 7u);
    EXPECT_EQ(rs.reclaimed, 0u);
    // The task points at a record on this stack frame, so it has to be detached before the
    // function returns.
    set_task_reclaim_state(current, nullptr);
}

// Runs in a child process (started afresh: the tests run in a kernel
// thread): reclaim does not nest, and a record is detached once.
TEST(ReclaimStateDeathTest, NestingOrDetachingTwiceIsFatal)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    reclaim_state outer{}, inner{};
    // The statement runs in the child only, so the outer record is never attached in this process.
    EXPECT_DEATH(
        {
            set_task_reclaim_state(current, &outer);
            set_task_reclaim_state(current, &inner);
        },
        "kernel BUG at");
    // No record is attached here, so this single call is already one detach too many.
    EXPECT_DEATH(set_task_reclaim_state(current, nullptr), "kernel BUG at");
}

TEST_F(Reclaim, IsolationSkipsHigherZonesWithoutCountingThem)
{
    // The oldest folios claim the Movable zone (the host has none).
    std::vector<folio*> movable;
    // Added before the Normal folios and therefore older, so a scan from the old end meets all six
    // first.
    for (int i = 0; i < 6; ++i) {
        folio* f = loose_folio();
        // Sets the lowest bit of the zone number, which turns Normal into Movable; clearing it
        // below turns it back. It has to happen before the folio joins the list, because the zone
        // counters are charged by the zone it claims at that moment.
        f->pg.flags |= 1ul << ZONE_FLAG_SHIFT;
        folio_add_lru(f);
        movable.push_back(f);
    }
    std::vector<folio*> normal;
    for (int i = 0; i < 6; ++i) {
        folio* f = loose_folio();
        folio_add_lru(f);
        normal.push_back(f);
    }
    lru_add_drain();
    unsigned long skip0 = events(PGSKIP_MOVABLE);
    scan_control sc = request(0);
    sc.reclaim_idx = ZONE_NORMAL;
    list_head dst;
    INIT_LIST_HEAD(&dst);
    unsigned long scanned = 0;
    lruvec* lv = node_lruvec();
    // Isolation and the move back both edit the list and its counters, so the test takes the LRU
    // lock with interrupts off around each.
    spin_lock_irq(&lv->lru_lock);
    // Asks for 4. The six skipped folios do not use up that quota, but they do show in the total:
    // 6 skipped and 4 taken make 10 scanned.
    unsigned long taken = isolate_lru_folios(4, lv, &dst, &scanned, &sc, LRU_INACTIVE_FILE);
    spin_unlock_irq(&lv->lru_lock);
    EXPECT_EQ(taken, 4u);
    EXPECT_EQ(scanned, 10u);
    EXPECT_EQ(events(PGSKIP_MOVABLE) - skip0, 6u);
    // The skipped folios went back to the head, the taken ones were the
    // oldest Normal ones.
    list_head* head = &lv->lists[LRU_INACTIVE_FILE];
    folio* first = reinterpret_cast<folio*>(container_of(head->next, page, list));
    EXPECT_EQ(page_zonenum(&first->pg), ZONE_MOVABLE);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(folio_test_flag(normal[i], PG_lru));
        // The test's reference and the one isolation took.
        EXPECT_EQ(folio_ref_count(normal[i]), 2);
    }
    // 12 less the 4 taken: 2 Normal and 6 Movable folios, as the zone counters show. The skipped
    // ones must still be counted in their zone.
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 8u);
    EXPECT_EQ(zone_page_state(&node()->zones[ZONE_NORMAL], NR_ZONE_INACTIVE_FILE), 2u);
    EXPECT_EQ(zone_page_state(&node()->zones[ZONE_MOVABLE], NR_ZONE_INACTIVE_FILE), 6u);
    spin_lock_irq(&lv->lru_lock);
    EXPECT_EQ(move_folios_to_lru(lv, &dst), 4u);
    spin_unlock_irq(&lv->lru_lock);
    EXPECT_TRUE(list_empty(&dst));
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 12u);
    // Back in the Normal zone before they are freed.
    for (folio* f : movable) {
        // Isolated while the folio still claims Movable, so the counter that goes down is the one
        // that went up. Only then may the zone be changed back.
        ASSERT_TRUE(folio_isolate_lru(f));
        f->pg.flags &= ~(1ul << ZONE_FLAG_SHIFT);
        folio_put(f);
    }
}

TEST_F(Reclaim, IsolationLeavesMappedFoliosWhenUnmappingIsNotAllowed)
{
    folio* f = loose_folio();
    folio_add_lru(f);
    lru_add_drain();
    // The map count is stored less one: -1 means unmapped, 0 means mapped once.
    atomic_set(&f->pg._mapcount, 0);
    scan_control sc = request(0);
    sc.may_unmap = 0;
    list_head dst;
    INIT_LIST_HEAD(&dst);
    unsigned long scanned = 0;
    lruvec* lv = node_lruvec();
    spin_lock_irq(&lv->lru_lock);
    // One folio and a request for 4. Because each look counts, the scan ends after 4 looks instead
    // of going round the same folio forever.
    EXPECT_EQ(isolate_lru_folios(4, lv, &dst, &scanned, &sc, LRU_INACTIVE_FILE), 0u);
    spin_unlock_irq(&lv->lru_lock);
    // Rotated to the head and met again: each look counts towards the scan.
    EXPECT_EQ(scanned, 4u);
    EXPECT_TRUE(folio_test_flag(f, PG_lru));
    // Unmapped again before TearDown frees it.
    atomic_set(&f->pg._mapcount, -1);
}

TEST_F(Reclaim, IsolateAndPutBack)
{
    folio* f = loose_folio();
    folio_add_lru(f);
    lru_add_drain();
    ASSERT_TRUE(folio_isolate_lru(f));
    EXPECT_EQ(folio_ref_count(f), 2);
    // A second isolation fails, since the folio is no longer on a list; as the count after the
    // putback shows, it takes no reference either.
    EXPECT_FALSE(folio_isolate_lru(f));
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 0u);
    folio_putback_lru(f);
    // The putback goes through a batch, so the drain has to come before the flag, the reference
    // count and the list size are checked.
    lru_add_drain();
    EXPECT_TRUE(folio_test_flag(f, PG_lru));
    EXPECT_EQ(folio_ref_count(f), 1);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 1u);
}

// The other holder lets go while the folio is isolated, so the reference dropped by the move back
// is the last one. The folio must not return to the LRU with a count of 0.
TEST_F(Reclaim, PutBackLeavesAFolioWhoseLastReferenceWentForTheCaller)
{
    folio* f = loose_folio();
    folio_add_lru(f);
    lru_add_drain();
    ASSERT_TRUE(folio_isolate_lru(f));
    // Must come before the put below, or TearDown would drop the same reference again.
    forget(f);
    folio_put(f);  // the test's; only the isolation reference is left
    list_head l;
    INIT_LIST_HEAD(&l);
    list_add(&f->pg.list, &l);
    lruvec* lv = node_lruvec();
    spin_lock_irq(&lv->lru_lock);
    // Returns 0 because nothing was moved. The folio stays on the caller's list with no
    // references, and the caller has to free it, as the last line does.
    EXPECT_EQ(move_folios_to_lru(lv, &l), 0u);
    spin_unlock_irq(&lv->lru_lock);
    ASSERT_FALSE(list_empty(&l));
    EXPECT_EQ(l.next, &f->pg.list);
    EXPECT_EQ(folio_ref_count(f), 0);
    EXPECT_FALSE(folio_test_flag(f, PG_lru));
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 0u);
    free_unref_page_list(&l);
}

TEST_F(Reclaim, RemoveMappingRefusesAReferencedOrDirtyFolio)
{
    folio* f = cached();
    lru_add_drain();
    // Detaching is done under the folio lock, held here from the first attempt to the last.
    folio_lock(f);
    folio_get(f);  // the caller's
    folio_get(f);  // another task's
    // Only two references are expected, the cache's and the caller's. The third shows that someone
    // else still uses the folio, so it stays, with its count unchanged.
    EXPECT_EQ(remove_mapping(mapping, f), 0);
    EXPECT_EQ(folio_ref_count(f), 3);
    EXPECT_TRUE(in_cache(f));
    folio_put(f);

    folio_set_flag(f, PG_dirty);
    // The count is 2 as required, so the dirty flag alone is the reason to refuse: detaching would
    // lose the data.
    EXPECT_EQ(remove_mapping(mapping, f), 0);
    EXPECT_EQ(folio_ref_count(f), 2);
    EXPECT_TRUE(in_cache(f));
    folio_clear_flag(f, PG_dirty);

    unsigned long pages0 = node_count(NR_FILE_PAGES);
    // Success takes the cache's reference along, 2 down to 1. The last one is the caller's to
    // drop.
    EXPECT_EQ(remove_mapping(mapping, f), 1);
    EXPECT_EQ(folio_ref_count(f), 1);
    EXPECT_FALSE(in_cache(f));
    EXPECT_EQ(folio_mapping_raw(f), nullptr);
    EXPECT_EQ(node_count(NR_FILE_PAGES), pages0 - 1);
    folio_unlock(f);
    folio_put(f);
}

TEST_F(Reclaim, ReclaimPagesFreesCleanFoliosAndPutsTheRestBack)
{
    // The clean folios come from the active list on purpose: once isolated and handed over, being
    // active does not save them.
    std::vector<folio*> clean = cached_n(6, false, true);
    std::vector<folio*> dirty = cached_n(3, true);
    list_head l;
    INIT_LIST_HEAD(&l);
    for (folio* f : clean) {
        ASSERT_TRUE(folio_isolate_lru(f));
        list_add(&f->pg.list, &l);
    }
    for (folio* f : dirty) {
        ASSERT_TRUE(folio_isolate_lru(f));
        list_add(&f->pg.list, &l);
    }
    // Takes over the whole list: 6 clean folios are freed, the 3 dirty ones go back to the LRU,
    // and the list ends up empty. An empty list is allowed and gives 0.
    EXPECT_EQ(reclaim_pages(&l), 6u);
    EXPECT_TRUE(list_empty(&l));
    // The memory-allocation flag must not stay set on the caller's task.
    EXPECT_FALSE(current->flags & PF_MEMALLOC);
    lru_add_drain();
    EXPECT_EQ(mapping->nr_pages, 3u);
    for (folio* f : dirty) {
        EXPECT_TRUE(in_cache(f));
        EXPECT_TRUE(folio_test_flag(f, PG_lru));
        EXPECT_TRUE(folio_test_active(f));
    }
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(reclaim_pages(&l), 0u);
}

TEST_F(Reclaim, UnevictableFoliosAreRescuedOnceEvictable)
{
    // Set before the folio is added, so the drain puts it straight on the unevictable list.
    mapping->flags |= 1ul << MAPPING_UNEVICTABLE;
    folio* f = cached();
    lru_add_drain();
    EXPECT_TRUE(folio_test_flag(f, PG_unevictable));
    EXPECT_EQ(node_count(NR_UNEVICTABLE), 1u);
    folio_batch batch;
    folio_batch_init(&batch);
    // The same batch is passed three times below, so the call must leave its contents alone.
    folio_batch_add(&batch, f);
    unsigned long scanned0 = events(UNEVICTABLE_PGSCANNED), rescued0 = events(UNEVICTABLE_PGRESCUED);
    // Still unevictable: looked at, not moved.
    check_move_unevictable_folios(&batch);
    EXPECT_EQ(node_count(NR_UNEVICTABLE), 1u);
    mapping->flags &= ~(1ul << MAPPING_UNEVICTABLE);
    check_move_unevictable_folios(&batch);
    EXPECT_FALSE(folio_test_flag(f, PG_unevictable));
    EXPECT_TRUE(folio_test_flag(f, PG_lru));
    EXPECT_EQ(node_count(NR_UNEVICTABLE), 0u);
    EXPECT_EQ(node_count(NR_INACTIVE_FILE), 1u);
    // Two calls have looked at the folio, but only the second, after the mapping became evictable,
    // moved it.
    EXPECT_EQ(events(UNEVICTABLE_PGSCANNED) - scanned0, 2u);
    EXPECT_EQ(events(UNEVICTABLE_PGRESCUED) - rescued0, 1u);
    // An isolated folio is only counted as scanned.
    ASSERT_TRUE(folio_isolate_lru(f));
    check_move_unevictable_folios(&batch);
    EXPECT_EQ(events(UNEVICTABLE_PGSCANNED) - scanned0, 3u);
    folio_putback_lru(f);
}

TEST_F(Reclaim, AnUnevictableFolioReachingTheChainIsActivatedNotFreed)
{
    folio* f = cached();
    lru_add_drain();
    // Set once the folio is already on the inactive list, so it is the freeing chain that finds it
    // unevictable. The putback in run_chain then sends it to the unevictable list.
    mapping->flags |= 1ul << MAPPING_UNEVICTABLE;
    reclaim_stat stat;
    EXPECT_EQ(run_chain(f, &stat), 0u);
    EXPECT_TRUE(in_cache(f));
    EXPECT_TRUE(folio_test_flag(f, PG_unevictable));
    mapping->flags &= ~(1ul << MAPPING_UNEVICTABLE);
}

TEST_F(Reclaim, ReferenceVerdicts)
{
    folio* file = loose_folio();
    folio* anon = loose_folio();
    folio_set_flag(anon, PG_swapbacked);
    // ptes is the number of mappings found to have used the folio, or -1 if the walk gave up on a
    // contended lock. referenced_after is the flag the verdict leaves behind: in these rows it is
    // set when there was at least one use and the VMA was not locked.
    struct {
        const char* what;
        bool is_file;
        int ptes;
        unsigned long vm_flags;
        bool referenced_before;
        folio_references verdict;
        bool referenced_after;
    } rows[] = {
        {"locked VMA", true, 1, VM_LOCKED, false, FOLIOREF_ACTIVATE, false},
        {"contended walk", true, -1, 0, true, FOLIOREF_KEEP, false},
        {"two mappings", true, 2, 0, false, FOLIOREF_ACTIVATE, true},
        {"one mapping, seen before", true, 1, 0, true, FOLIOREF_ACTIVATE, true},
        {"one mapping", true, 1, 0, false, FOLIOREF_KEEP, true},
        {"one executable file mapping", true, 1, VM_EXEC, false, FOLIOREF_ACTIVATE, true},
        {"one executable anonymous mapping", false, 1, VM_EXEC, false, FOLIOREF_KEEP, true},
        {"file read once", true, 0, 0, true, FOLIOREF_RECLAIM_CLEAN, false},
        {"anonymous, flag only", false, 0, 0, true, FOLIOREF_RECLAIM, false},
        {"unreferenced", true, 0, 0, false, FOLIOREF_RECLAIM, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        folio* f = r.is_file ? file : anon;
        // Cleared before each row, since the two folios are reused. The earlier state is passed as
        // an argument, so a flag seen afterwards was set by this call.
        folio_clear_flag(f, PG_referenced);
        EXPECT_EQ(folio_references_verdict(f, r.ptes, r.vm_flags, r.referenced_before), r.verdict);
        EXPECT_EQ(folio_test_referenced(f), r.referenced_after);
    }
}

TEST_F(Reclaim, AnonymousFoliosWithoutSwapAreActivatedOrKeptNeverFreed)
{
    struct {
        const char* what;
        gfp_t gfp;
        // Added on top of the normal references. The last row adds what a single pin adds, which
        // makes the folio look pinned.
        int extra_refs;
        bool active;
    } rows[] = {
        {"may do I/O", GFP_KERNEL, 0, true},
        {"no I/O", GFP_NOIO, 0, false},
        {"pinned", GFP_KERNEL, GUP_PIN_COUNTING_BIAS, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        folio* f = loose_folio();
        folio_set_flag(f, PG_swapbacked);
        f->pg.mapping = reinterpret_cast<void*>(PAGE_MAPPING_ANON);
        folio_add_lru(f);
        lru_add_drain();
        folio_ref_add(f, r.extra_refs);
        scan_control sc = request(0, r.gfp);
        reclaim_stat stat;
        EXPECT_EQ(run_chain(f, &stat, &sc), 0u);
        EXPECT_EQ(folio_test_active(f), r.active);
        EXPECT_EQ(stat.nr_activate[0], r.active ? 1u : 0u);
        EXPECT_EQ(stat.nr_dirty, 0u);
        // Takes the pretended references away again, or the folio could not be freed by TearDown.
        atomic_sub(r.extra_refs, &f->pg._refcount);
        ASSERT_TRUE(folio_isolate_lru(f));
        folio_put(f);
    }
}

TEST_F(Reclaim, LazilyFreedFolioNobodyHoldsIsFreedWithoutIo)
{
    unsigned long lazy0 = events(PGLAZYFREED);
    // Someone else holds it: kept.
    folio* held = loose_folio();
    // Tagged anonymous but not swap-backed: together these make a folio lazily freed, so its
    // contents may be dropped without a write.
    held->pg.mapping = reinterpret_cast<void*>(PAGE_MAPPING_ANON);
    folio_add_lru(held);
    lru_add_drain();
    reclaim_stat stat;
    // Two references, the test's and isolation's, so someone could still read the folio and it is
    // put back.
    EXPECT_EQ(run_chain(held, &stat), 0u);
    EXPECT_EQ(events(PGLAZYFREED), lazy0);
    EXPECT_EQ(stat.nr_dirty, 0u);

    // Only the isolation reference: freed.
    folio* f = loose_folio();
    f->pg.mapping = reinterpret_cast<void*>(PAGE_MAPPING_ANON);
    folio_add_lru(f);
    lru_add_drain();
    // run_chain does not fit here: the test's own reference must go after isolation and before the
    // chain, so that isolation's is the only one left.
    ASSERT_TRUE(folio_isolate_lru(f));
    forget(f);
    folio_put(f);
    list_head l;
    INIT_LIST_HEAD(&l);
    list_add(&f->pg.list, &l);
    scan_control sc = request(0);
    EXPECT_EQ(shrink_folio_list(&l, node(), &sc, &stat, false), 1u);
    EXPECT_TRUE(list_empty(&l));
    EXPECT_EQ(events(PGLAZYFREED) - lazy0, 1u);
    EXPECT_EQ(writes, 0);
}

TEST_F(Reclaim, ZoneReclaimablePages)
{
    zone* z = &node()->zones[ZONE_NORMAL];
    // With empty lists the zone reports its free pages instead of 0.
    EXPECT_EQ(zone_reclaimable_pages(z), zone_page_state(z, NR_FREE_PAGES));
    cached_n(3);
    cached_n(2, false, true);
    // As soon as there are file folios, only these count, 3 inactive and 2 active, and the free
    // pages are left out.
    EXPECT_EQ(zone_reclaimable_pages(z), 5u);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Takes the place of RUN_ALL_TESTS: the tests use the current task and therefore have to run
    // in a kernel thread.
    return walkfs::run_all_tests();
}
