// LEB search: LEBs for garbage collection, for new buds, for index nodes
// and for filling the index's gaps. Each search looks in the categories in
// memory first, then in the not categorized list, and scans the LPT on
// flash only while some pnodes were never loaded; the LEB found is taken.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/sort.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// What a scan callback looks for, and what it found (-1 for nothing).
struct scan_data {
    // The dirty scan compares this with free plus dirty, the bud scan with free alone; the two
    // index scans do not read it.
    int min_space;
    // When zero, the dirty scan refuses LEBs that are wholly free plus dirty, and the bud scan
    // refuses LEBs that are wholly free.
    int pick_free;
    // Read by the dirty scan alone; the bud scan and the scan for a new index LEB refuse index
    // LEBs in any case.
    int exclude_index;
    // Set by a callback just before it returns LPT_SCAN_STOP, and checked by scan_for() against
    // the main area's range.
    int lnum;
};

}  // namespace

// Whether a LEB met by a flash scan is worth keeping in memory.
static bool valuable(ubifs_info* c, const ubifs_lprops* lprops)
{
    int cat = lprops->flags & LPROPS_CAT_BITS;
    switch (cat) {
    case LPROPS_CAT_DIRTY:
    case LPROPS_CAT_DIRTY_IDX:
    case LPROPS_CAT_FREE: {
        // The heap of a category sits at index category minus one, which holds for each heap
        // lookup in this file.
        ubifs_lpt_heap* heap = &c->lpt_heaps[cat - 1];
        if (heap->cnt < heap->max_cnt)
            return true;
        // With the heap full, a LEB has to offer at least dark_wm bytes of free plus dirty space
        // to be kept.
        return lprops->free + lprops->dirty >= c->dark_wm;
    }
    case LPROPS_CAT_EMPTY:
        // Empty and freeable LEBs not yet taken are counted together; once lsave_cnt of them are
        // known, another empty one is not kept.
        return c->lst.empty_lebs + c->freeable_cnt - c->lst.taken_empty_lebs < c->lsave_cnt;
    case LPROPS_CAT_FREEABLE:
    case LPROPS_CAT_FRDI_IDX:
        return true;
    default:
        return false;
    }
}

// The answer for a LEB not yet in the tree: add it when worth it.
static int add_if_valuable(ubifs_info* c, const ubifs_lprops* lprops, int in_tree)
{
    // The conditional operator binds last, so this reads as (not in tree and valuable) ? add :
    // continue. For a LEB already in the tree valuable() is not even called.
    return !in_tree && valuable(c, lprops) ? LPT_SCAN_ADD : LPT_SCAN_CONTINUE;
}

// The scan itself, from after the last scan's stop; the LEB found becomes
// the new resume point and is looked up for change.
static const ubifs_lprops* scan_for(ubifs_info* c, ubifs_lpt_scan_callback cb, scan_data* data)
{
    // With all pnodes loaded, the searches in memory that ran before this have nothing left to
    // miss, so a scan of the flash is pointless. Callers get -ENOSPC, as for a search that finds
    // nothing.
    if (c->pnodes_loaded >= c->pnode_cnt)
        return static_cast<const ubifs_lprops*>(ERR_PTR(-ENOSPC));
    data->lnum = -1;
    int err = ubifs_lpt_scan_nolock(c, -1, c->lscan_lnum, cb, data);
    if (err)
        return static_cast<const ubifs_lprops*>(ERR_PTR(err));
    // A scan that returns 0 must have been stopped by the callback, which has then stored a LEB
    // number; a remaining -1 would trip this assertion.
    ubifs_assert(c, data->lnum >= c->main_first && data->lnum < c->leb_cnt);
    c->lscan_lnum = data->lnum;
    // The callback only saw a const record, so the LEB is looked up again by number in the form
    // that ubifs_change_lp() can work on. An error pointer goes on to the caller.
    const ubifs_lprops* lprops = ubifs_lpt_lookup_dirty(c, data->lnum);
    if (IS_ERR(lprops))
        return lprops;
    ubifs_assert(c, lprops->lnum == data->lnum);
    return lprops;
}

// ---- garbage collection's LEB --------------------------------------------------------

static int scan_for_dirty_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* arg)
{
    auto* data = static_cast<scan_data*>(arg);
    // Taken LEBs are passed over before the value test, so this scan does not bring them into
    // memory.
    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    // Worked out before the filters so that a LEB refused below can still be added to the tree on
    // the way. The scan thus fills the memory for later searches even where it finds no match.
    int ret = add_if_valuable(c, lprops, in_tree);
    if (lprops->free + lprops->dirty < data->min_space)
        return ret;
    if (data->exclude_index && (lprops->flags & LPROPS_INDEX))
        return ret;
    // A LEB that is wholly free plus dirty is judged by pick_free alone, without the dead_wm test.
    // One with free 100000 and dirty 26976 of 126976 bytes passes only when pick_free is set,
    // however dirty it is.
    if (lprops->free + lprops->dirty == c->leb_size) {
        if (!data->pick_free)
            return ret;
    } else if (lprops->dirty < c->dead_wm) {
        return ret;
    }
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

// Returns a LEB with at least min_space bytes of free plus dirty space, or an error pointer. The
// caller holds lp_mutex, and marks the result as taken itself.
static const ubifs_lprops* scan_for_dirty(ubifs_info* c, int min_space, int pick_free, int exclude_index)
{
    // The free heap may hold dirty LEBs the dirty heap had no room for.
    ubifs_lpt_heap* heap = &c->lpt_heaps[LPROPS_CAT_FREE - 1];
    for (int i = 0; i < heap->cnt; i++) {
        const ubifs_lprops* lprops = heap->arr[i];
        if (lprops->free + lprops->dirty < min_space)
            continue;
        // Free space alone gives garbage collection nothing to gain, so at least dead_wm bytes
        // must be dirty.
        if (lprops->dirty < c->dead_wm)
            continue;
        return lprops;
    }
    ubifs_lprops* lprops;
    // LEBs on this list were not sorted into a category, so the taken and index flags have to be
    // tested one by one here.
    list_for_each_entry(lprops, &c->uncat_list, list)
    {
        if (lprops->flags & LPROPS_TAKEN)
            continue;
        if (lprops->free + lprops->dirty < min_space)
            continue;
        if (exclude_index && (lprops->flags & LPROPS_INDEX))
            continue;
        if (lprops->dirty < c->dead_wm)
            continue;
        return lprops;
    }
    scan_data data{min_space, pick_free, exclude_index, -1};
    const ubifs_lprops* lp = scan_for(c, scan_for_dirty_cb, &data);
    if (IS_ERR(lp))
        return lp;
    ubifs_assert(c, lp->free + lp->dirty >= min_space);
    // Repeats the callback's acceptance rule: enough dirt, or a wholly reclaimable LEB if the
    // caller allowed one.
    ubifs_assert(c, lp->dirty >= c->dead_wm || (pick_free && lp->free + lp->dirty == c->leb_size));
    ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
    ubifs_assert(c, !exclude_index || !(lp->flags & LPROPS_INDEX));
    return lp;
}

// Returns 0 with a copy of the LEB's properties in *ret_lp and the LEB flagged as taken, or a
// negative error with *ret_lp untouched. A pick_free of 0 keeps to dirty LEBs, 1 also allows empty
// and freeable ones, and 2 does the same but refuses index LEBs.
int ubifs_find_dirty_leb(ubifs_info* c, ubifs_lprops* ret_lp, int min_space, int pick_free)
{
    int err = 0, sum, exclude_index = pick_free == 2 ? 1 : 0;
    const ubifs_lprops *lp = nullptr, *idx_lp = nullptr;

    // Held across search and change, so that no other search can pick the same LEB before it is
    // flagged. ubifs_release_lprops() ends the section on both paths.
    mutex_lock(&c->lp_mutex);

    if (pick_free) {
        int lebs, rsvd_idx_lebs = 0;
        {
            // The counters are read together under budget_lock to get one consistent picture; the
            // lock is dropped again before the search.
            spin_guard guard(&c->budget_lock);
            lebs = c->lst.empty_lebs + c->idx_gc_cnt;
            lebs += c->freeable_cnt - c->lst.taken_empty_lebs;
            // The LEBs the index may still need are not handed out.
            if (c->bi.min_idx_lebs >= c->lst.idx_lebs) {
                // With min_idx_lebs 10 and idx_lebs 7, 3 LEBs stay reserved. If 5 LEBs are
                // available an empty one may be handed out; if only 3 are, the strict comparison
                // below refuses it.
                rsvd_idx_lebs = c->bi.min_idx_lebs - c->lst.idx_lebs;
                // Also set when both counts are equal: nothing is reserved then, but index LEBs
                // are still left alone.
                exclude_index = 1;
            }
        }
        if (rsvd_idx_lebs < lebs) {
            lp = ubifs_fast_find_empty(c);
            if (lp)
                goto found;
            lp = ubifs_fast_find_freeable(c);
            if (lp)
                goto found;
        } else {
            // From here the call acts as if only dirty LEBs were asked for, so the flash scan will
            // not return a wholly reclaimable LEB either.
            pick_free = 0;
        }
    } else {
        spin_guard guard(&c->budget_lock);
        exclude_index = c->bi.min_idx_lebs >= c->lst.idx_lebs ? 1 : 0;
    }

    // The dirtiest of the two heaps.
    if (c->lpt_heaps[LPROPS_CAT_DIRTY_IDX - 1].cnt && !exclude_index) {
        // Slot 0 is the top of the heap, so a single look finds its dirtiest LEB.
        idx_lp = c->lpt_heaps[LPROPS_CAT_DIRTY_IDX - 1].arr[0];
        sum = idx_lp->free + idx_lp->dirty;
        // An index LEB is worth collecting only when at least half of it
        // comes back.
        if (sum < min_space || sum < c->half_leb_size)
            idx_lp = nullptr;
    }
    if (c->lpt_heaps[LPROPS_CAT_DIRTY - 1].cnt) {
        lp = c->lpt_heaps[LPROPS_CAT_DIRTY - 1].arr[0];
        if (lp->dirty + lp->free < min_space)
            lp = nullptr;
    }
    if (idx_lp && lp) {
        // On equal sums the index LEB wins.
        if (idx_lp->free + idx_lp->dirty >= lp->free + lp->dirty)
            lp = idx_lp;
    } else if (idx_lp) {
        lp = idx_lp;
    }
    if (lp) {
        ubifs_assert(c, lp->free + lp->dirty >= c->dead_wm);
        goto found;
    }

    lp = scan_for_dirty(c, min_space, pick_free, exclude_index);
    if (IS_ERR(lp)) {
        err = int(PTR_ERR(lp));
        goto out;
    }
    ubifs_assert(c, lp->dirty >= c->dead_wm || (pick_free && lp->free + lp->dirty == c->leb_size));

found:
    // LPROPS_NC leaves the free and dirty figures as they are; only the taken flag is added. The
    // result is copied to the caller before the release, because the record may change once
    // lp_mutex is free.
    lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
    if (IS_ERR(lp)) {
        err = int(PTR_ERR(lp));
        goto out;
    }
    *ret_lp = *lp;
out:
    ubifs_release_lprops(c);
    return err;
}

// ---- a bud's LEB ---------------------------------------------------------------------

static int scan_for_free_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* arg)
{
    auto* data = static_cast<scan_data*>(arg);
    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    int ret = add_if_valuable(c, lprops, in_tree);
    if (lprops->flags & LPROPS_INDEX)
        return ret;
    // A bud is filled from its free tail, so dirty space does not count here, unlike in the
    // garbage collection scan.
    if (lprops->free < data->min_space)
        return ret;
    if (!data->pick_free && lprops->free == c->leb_size)
        return ret;
    // Only free and dirty space with some dirt: garbage collection should
    // have the LEB first.
    if (lprops->free + lprops->dirty == c->leb_size && lprops->dirty > 0)
        return ret;
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

// The order depends on squeeze: when set, partly filled LEBs are used up before an empty one is
// opened; otherwise an empty LEB comes first if pick_free allows it. The dirty heap, the
// uncategorized list and the flash follow in both cases. The caller holds lp_mutex.
static const ubifs_lprops* do_find_free_space(ubifs_info* c, int min_space, int pick_free, int squeeze)
{
    const ubifs_lprops* lprops;

    if (squeeze) {
        lprops = ubifs_fast_find_free(c);
        if (lprops && lprops->free >= min_space)
            return lprops;
    }
    if (pick_free) {
        lprops = ubifs_fast_find_empty(c);
        if (lprops)
            return lprops;
    }
    if (!squeeze) {
        lprops = ubifs_fast_find_free(c);
        if (lprops && lprops->free >= min_space)
            return lprops;
    }
    // The dirty heap may hold LEBs with enough free space.
    ubifs_lpt_heap* heap = &c->lpt_heaps[LPROPS_CAT_DIRTY - 1];
    for (int i = 0; i < heap->cnt; i++) {
        lprops = heap->arr[i];
        if (lprops->free >= min_space)
            return lprops;
    }
    ubifs_lprops* lp;
    list_for_each_entry(lp, &c->uncat_list, list)
    {
        if (lp->flags & LPROPS_TAKEN)
            continue;
        if (lp->flags & LPROPS_INDEX)
            continue;
        if (lp->free >= min_space)
            return lp;
    }
    scan_data data{min_space, pick_free, 0, -1};
    lprops = scan_for(c, scan_for_free_cb, &data);
    if (IS_ERR(lprops))
        return lprops;
    ubifs_assert(c, lprops->free >= min_space);
    ubifs_assert(c, !(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(c, !(lprops->flags & LPROPS_INDEX));
    return lprops;
}

// Returns the LEB's number and stores in *offs where its free space begins, or returns a negative
// error. The LEB is flagged as taken, and at least min_space bytes are free from *offs on.
int ubifs_find_free_space(ubifs_info* c, int min_space, int* offs, int squeeze)
{
    const ubifs_lprops* lprops;
    int lebs, rsvd_idx_lebs, pick_free = 0, err, lnum, flags;

    {
        spin_guard guard(&c->budget_lock);
        if (c->bi.min_idx_lebs > c->lst.idx_lebs)
            rsvd_idx_lebs = c->bi.min_idx_lebs - c->lst.idx_lebs;
        else
            rsvd_idx_lebs = 0;
        lebs = c->lst.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lst.taken_empty_lebs;
        // Two conditions: the index's reserve must leave something over, and an untaken empty LEB
        // must really exist. With 2 empty and 1 freeable LEBs and none taken, lebs is 3; a reserve
        // of 2 permits an empty LEB, a reserve of 3 does not.
        if (rsvd_idx_lebs < lebs && c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
            // Budgeting must see the empty LEB as taken while this search
            // runs.
            pick_free = 1;
            // This claim is temporary. Both the success path and the error path below take it back
            // exactly once, whatever kind of LEB was found; a new exit must do so too.
            c->lst.taken_empty_lebs += 1;
        }
    }

    mutex_lock(&c->lp_mutex);
    lprops = do_find_free_space(c, min_space, pick_free, squeeze);
    if (IS_ERR(lprops)) {
        err = int(PTR_ERR(lprops));
        goto out;
    }
    // Number and flags are saved first, since the pointer is replaced by what ubifs_change_lp()
    // returns, which may be an error.
    lnum = lprops->lnum;
    flags = lprops->flags | LPROPS_TAKEN;
    lprops = ubifs_change_lp(c, lprops, LPROPS_NC, LPROPS_NC, flags, 0);
    if (IS_ERR(lprops)) {
        err = int(PTR_ERR(lprops));
        goto out;
    }
    if (pick_free) {
        // Given back only after the LEB itself carries the taken flag, so the claim covers the
        // whole search.
        spin_guard guard(&c->budget_lock);
        c->lst.taken_empty_lebs -= 1;
    }
    *offs = c->leb_size - lprops->free;
    // The offset was computed while the record was still protected: with leb_size 126976 and free
    // 40960 it is 86016. An empty LEB gives 0.
    ubifs_release_lprops(c);

    if (*offs == 0) {
        // The LEB is written from its start: make sure it reads as erased.
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    ubifs_assert(c, *offs <= c->leb_size - min_space);
    return lnum;

out:
    if (pick_free) {
        spin_guard guard(&c->budget_lock);
        c->lst.taken_empty_lebs -= 1;
    }
    ubifs_release_lprops(c);
    return err;
}

// ---- index LEBs ------------------------------------------------------------------------

static int scan_for_idx_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* arg)
{
    auto* data = static_cast<scan_data*>(arg);
    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    int ret = add_if_valuable(c, lprops, in_tree);
    if (lprops->flags & LPROPS_INDEX)
        return ret;
    // Nothing in the LEB may still be in use, because it will be unmapped and written anew.
    if (lprops->free + lprops->dirty != c->leb_size)
        return ret;
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

// Returns the number of an unmapped LEB flagged as taken and index, or a negative error. Empty
// LEBs are preferred, then freeable ones, then whatever the flash scan turns up.
int ubifs_find_free_leb_for_idx(ubifs_info* c)
{
    const ubifs_lprops* lprops;
    int lnum = -1, err, flags;

    mutex_lock(&c->lp_mutex);
    lprops = ubifs_fast_find_empty(c);
    if (!lprops) {
        lprops = ubifs_fast_find_freeable(c);
        if (!lprops) {
            // Every LEB in memory and none empty: nothing to find on flash.
            if (c->in_a_category_cnt != c->main_lebs || c->lst.empty_lebs - c->lst.taken_empty_lebs > 0) {
                ubifs_assert(c, c->freeable_cnt == 0);
                scan_data data{0, 0, 0, -1};
                lprops = scan_for(c, scan_for_idx_cb, &data);
                if (IS_ERR(lprops)) {
                    err = int(PTR_ERR(lprops));
                    goto out;
                }
                ubifs_assert(c, !(lprops->flags & LPROPS_TAKEN));
                ubifs_assert(c, !(lprops->flags & LPROPS_INDEX));
                ubifs_assert(c, lprops->free + lprops->dirty == c->leb_size);
            }
        }
    }
    // Reached with null when the condition above ruled the scan out.
    if (!lprops) {
        err = -ENOSPC;
        goto out;
    }
    lnum = lprops->lnum;
    flags = lprops->flags | LPROPS_TAKEN | LPROPS_INDEX;
    // The LEB is recorded as wholly free with no dirt, even if it was a freeable one with old
    // contents; the unmap below makes that true.
    lprops = ubifs_change_lp(c, lprops, c->leb_size, 0, flags, 0);
    if (IS_ERR(lprops)) {
        err = int(PTR_ERR(lprops));
        goto out;
    }
    ubifs_release_lprops(c);

    err = ubifs_leb_unmap(c, lnum);
    if (err) {
        // lp_mutex is already released, so the undo goes by LEB number. It clears the two flags
        // set above, and the caller is given the unmap's error.
        ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
        return err;
    }
    return lnum;

out:
    ubifs_release_lprops(c);
    return err;
}

// The saved dirty index LEBs are kept as LEB numbers in the slots of the
// pointer array.
static_assert(sizeof(ubifs_lprops*) >= sizeof(int));
// The number is copied bytewise into the start of the pointer slot and read back the same way by
// saved_lnum(), so an int is never accessed through a pointer type.
static void set_saved_lnum(ubifs_info* c, int i, int lnum) { memcpy(&c->dirty_idx_heap.arr[i], &lnum, sizeof(int)); }
static int saved_lnum(const ubifs_info* c, int i)
{
    int lnum;
    memcpy(&lnum, &c->dirty_idx_heap.arr[i], sizeof(int));
    return lnum;
}

// The array elements are pointers, so the arguments are pointers to pointers. Smaller free plus
// dirty sums sort first.
static int cmp_dirty_idx(const void* a, const void* b)
{
    const ubifs_lprops* lpa = *static_cast<const ubifs_lprops* const*>(a);
    const ubifs_lprops* lpb = *static_cast<const ubifs_lprops* const*>(b);
    int sa = lpa->dirty + lpa->free, sb = lpb->dirty + lpb->free;
    return sa < sb ? -1 : sa > sb ? 1 : 0;
}

int ubifs_save_dirty_idx_lnums(ubifs_info* c)
{
    mutex_guard guard(&c->lp_mutex);
    ubifs_lpt_heap* heap = &c->lpt_heaps[LPROPS_CAT_DIRTY_IDX - 1];
    c->dirty_idx_heap.cnt = heap->cnt;
    // The pointers are copied so that sorting leaves the heap's own order intact.
    memcpy(c->dirty_idx_heap.arr, heap->arr, sizeof(void*) * size_t(heap->cnt));
    // Dirtiest last: the array is used from its end.
    sort(c->dirty_idx_heap.arr, size_t(c->dirty_idx_heap.cnt), sizeof(void*), cmp_dirty_idx, nullptr);
    // From here on only the LEB numbers are kept: the records may move.
    for (int i = 0; i < c->dirty_idx_heap.cnt; i++)
        set_saved_lnum(c, i, c->dirty_idx_heap.arr[i]->lnum);
    return 0;
}

static int scan_dirty_idx_cb(ubifs_info* c, const ubifs_lprops* lprops, int in_tree, void* arg)
{
    auto* data = static_cast<scan_data*>(arg);
    // Computed before the taken test, so unlike the other scans this one may bring a taken LEB
    // into memory.
    int ret = add_if_valuable(c, lprops, in_tree);
    if (lprops->flags & LPROPS_TAKEN)
        return ret;
    if (lprops->free + lprops->dirty < c->min_idx_node_sz)
        return ret;
    if (!(lprops->flags & LPROPS_INDEX))
        return ret;
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

// The same three conditions as in scan_dirty_idx_cb(), for LEBs already in memory; keep the two in
// step.
static bool good_idx_leb(const ubifs_info* c, const ubifs_lprops* lp)
{
    return !(lp->flags & LPROPS_TAKEN) && (lp->flags & LPROPS_INDEX) && lp->free + lp->dirty >= c->min_idx_node_sz;
}

static const ubifs_lprops* find_dirty_idx_leb(ubifs_info* c)
{
    ubifs_lpt_heap* heap = &c->lpt_heaps[LPROPS_CAT_DIRTY_IDX - 1];
    // The first usable entry wins, which need not be the dirtiest one if the top of the heap is
    // unusable.
    for (int i = 0; i < heap->cnt; i++)
        if (good_idx_leb(c, heap->arr[i]))
            return heap->arr[i];
    ubifs_lprops* lprops;
    list_for_each_entry(lprops, &c->frdi_idx_list, list) if (good_idx_leb(c, lprops)) return lprops;
    list_for_each_entry(lprops, &c->uncat_list, list) if (good_idx_leb(c, lprops)) return lprops;

    scan_data data{0, 0, 0, -1};
    const ubifs_lprops* lp = scan_for(c, scan_dirty_idx_cb, &data);
    if (IS_ERR(lp))
        return lp;
    ubifs_assert(c, lp->free + lp->dirty >= c->min_idx_node_sz);
    ubifs_assert(c, !(lp->flags & LPROPS_TAKEN));
    ubifs_assert(c, (lp->flags & LPROPS_INDEX));
    return lp;
}

// The next LEB of the array saved at commit start that is still an
// untaken index LEB.
static int get_idx_gc_leb_from_array(ubifs_info* c)
{
    while (c->dirty_idx_heap.cnt) {
        // The count drops before the lookup, so a number is tried once even if it is refused or
        // the lookup fails. With a count of 3, slot 2 is read first, which holds the dirtiest LEB.
        int lnum = saved_lnum(c, --c->dirty_idx_heap.cnt);
        const ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lp))
            return int(PTR_ERR(lp));
        // The LEB may have been taken or reused since the list was saved, so its present flags
        // decide.
        if ((lp->flags & LPROPS_TAKEN) || !(lp->flags & LPROPS_INDEX))
            continue;
        lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
        if (IS_ERR(lp))
            return int(PTR_ERR(lp));
        ubifs_assert(c, lp->flags & LPROPS_TAKEN);
        ubifs_assert(c, lp->flags & LPROPS_INDEX);
        return lnum;
    }
    return -ENOSPC;
}

// Tries three sources in turn: the saved array, the search in memory and on flash, and the LEBs
// waiting for the commit. Only -ENOSPC leads on to the next source; other errors end the search.
// Returns a LEB number or a negative error.
int ubifs_find_dirty_idx_leb(ubifs_info* c)
{
    mutex_lock(&c->lp_mutex);

    int err = get_idx_gc_leb_from_array(c);
    if (err >= 0 || err != -ENOSPC)
        goto out;

    {
        const ubifs_lprops* lp = find_dirty_idx_leb(c);
        if (!IS_ERR(lp)) {
            lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
            err = IS_ERR(lp) ? int(PTR_ERR(lp)) : lp->lnum;
            goto out;
        }
        err = int(PTR_ERR(lp));
        if (err != -ENOSPC)
            goto out;
    }

    // Last, an index LEB that garbage collection freed and that waits for
    // the commit.
    err = ubifs_get_idx_gc_leb(c);
    if (err >= 0) {
        int lnum = err;
        const ubifs_lprops* lp = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lp)) {
            err = int(PTR_ERR(lp));
            goto out;
        }
        // Only the index flag is added here, whereas the other two sources add the taken flag.
        lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_INDEX, -1);
        err = IS_ERR(lp) ? int(PTR_ERR(lp)) : lnum;
    }
out:
    ubifs_release_lprops(c);
    return err;
}

}  // namespace orvek
