// LEB categories, their heaps and lists, the LEB statistics, and the one
// function through which LEB properties change.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/spinlock.h>

#include "flash.h"
#include "lpt.h"
#include "ubifs_info.h"

namespace orvek {

// The smallest node that can be written: a data node header and 8 bytes.
constexpr int UBIFS_MIN_WRITE_SZ = UBIFS_DATA_NODE_SZ + 8;

const char* dbg_cat_name(int cat)
{
    switch (cat) {
    case LPROPS_CAT_NONE:
        return "not categorized";
    case LPROPS_CAT_DIRTY:
        return "dirty";
    case LPROPS_CAT_FREE:
        return "free";
    case LPROPS_CAT_DIRTY_IDX:
        return "dirty index";
    case LPROPS_CAT_EMPTY:
        return "empty";
    case LPROPS_CAT_FREEABLE:
        return "freeable";
    case LPROPS_CAT_FRDI_IDX:
        return "freeable index";
    default:
        return "unknown";
    }
}

// The key a heap is ordered by.
static int get_heap_comp_val(const ubifs_lprops* lprops, int cat)
{
    switch (cat) {
    case LPROPS_CAT_FREE:
        return lprops->free;
    case LPROPS_CAT_DIRTY_IDX:
        return lprops->free + lprops->dirty;
    default:
        return lprops->dirty;
    }
}

// Rewrites both hpos fields along with the slots, because removal and adjustment find an entry by
// its hpos.
static void heap_swap(ubifs_lpt_heap* heap, int a, int b)
{
    ubifs_lprops* t = heap->arr[a];
    heap->arr[a] = heap->arr[b];
    heap->arr[b] = t;
    heap->arr[a]->hpos = a;
    heap->arr[b]->hpos = b;
}

// Lifts an entry towards the root of a heap with the largest key at index 0. The parent of index 5
// is (5 - 1) / 2 = 2. Equal keys stop the climb, so ties cause no swaps.
static void move_up_lpt_heap(ubifs_lpt_heap* heap, ubifs_lprops* lprops, int cat)
{
    int hpos = lprops->hpos;
    int val1 = get_heap_comp_val(lprops, cat);
    while (hpos) {
        int ppos = (hpos - 1) / 2;
        if (get_heap_comp_val(heap->arr[ppos], cat) >= val1)
            return;
        heap_swap(heap, hpos, ppos);
        hpos = ppos;
    }
}

// Puts an entry whose key changed back into heap order.
static void adjust_lpt_heap(ubifs_lpt_heap* heap, ubifs_lprops* lprops, int hpos, int cat)
{
    int val1 = get_heap_comp_val(lprops, cat);
    // An entry greater than its parent can only need to go up, so the downward pass is skipped.
    if (hpos) {
        int ppos = (hpos - 1) / 2;
        if (val1 > get_heap_comp_val(heap->arr[ppos], cat)) {
            move_up_lpt_heap(heap, lprops, cat);
            return;
        }
    }
    for (;;) {
        int cpos = hpos * 2 + 1;
        if (cpos >= heap->cnt)
            return;
        int val2 = get_heap_comp_val(heap->arr[cpos], cat);
        if (val1 < val2) {
            // The greater of the two children must take the parent's place, or the heap order
            // would break between the siblings.
            if (cpos + 1 < heap->cnt && get_heap_comp_val(heap->arr[cpos + 1], cat) > val2)
                cpos += 1;
            heap_swap(heap, hpos, cpos);
            hpos = cpos;
            continue;
        }
        // The left child is not greater, but the right one still may be.
        cpos += 1;
        if (cpos >= heap->cnt)
            return;
        if (val1 < get_heap_comp_val(heap->arr[cpos], cat)) {
            heap_swap(heap, hpos, cpos);
            hpos = cpos;
            continue;
        }
        return;
    }
}

// Adds to a heap; a full heap takes the LEB only in place of a lesser
// victim from its bottom half, which becomes not categorized. Returns
// whether the LEB is on the heap.
static bool add_to_lpt_heap(ubifs_info* c, ubifs_lprops* lprops, int cat)
{
    // Heap categories start at 1 while the array starts at 0.
    ubifs_lpt_heap* heap = &c->lpt_heaps[cat - 1];

    if (heap->cnt >= heap->max_cnt) {
        const int b = LPT_HEAP_SZ / 2 - 1;
        // The entry's address serves as a cheap spread over the bottom of the heap. With a heap
        // size of 256, b is 127 and works as a bit mask: address 0x12340 gives 0x1234, masked to
        // 52, so position 179. The result lies between b and 2 * b.
        int cpos = int((reinterpret_cast<uintptr_t>(lprops) >> 4) & uintptr_t(b)) + b;
        ubifs_assert(c, cpos >= b);
        ubifs_assert(c, cpos < LPT_HEAP_SZ);
        ubifs_assert(c, cpos < heap->cnt);
        if (cpos >= heap->cnt)
            return false;
        ubifs_lprops* lp = heap->arr[cpos];
        if (get_heap_comp_val(lprops, cat) > get_heap_comp_val(lp, cat)) {
            // The displaced LEB moves to uncat_list but stays in a category, so in_a_category_cnt
            // needs no change for it. The newcomer's own category bits are set later by
            // ubifs_add_to_cat.
            lp->flags &= ~LPROPS_CAT_BITS;
            lp->flags |= LPROPS_CAT_NONE;
            list_add(&lp->list, &c->uncat_list);
            lprops->hpos = cpos;
            heap->arr[cpos] = lprops;
            // The newcomer is greater than the victim, which was no less than its children, so it
            // can only need to move up.
            move_up_lpt_heap(heap, lprops, cat);
            dbg_check_heap(c, heap, cat, lprops->hpos);
            return true;
        }
        dbg_check_heap(c, heap, cat, -1);
        return false;
    }
    lprops->hpos = heap->cnt++;
    heap->arr[lprops->hpos] = lprops;
    move_up_lpt_heap(heap, lprops, cat);
    dbg_check_heap(c, heap, cat, lprops->hpos);
    return true;
}

// Fills the hole with the last entry, which may belong higher or lower than that position and is
// therefore adjusted both ways. If the removed entry was itself the last, shrinking the count is
// enough.
static void remove_from_lpt_heap(ubifs_info* c, ubifs_lprops* lprops, int cat)
{
    ubifs_lpt_heap* heap = &c->lpt_heaps[cat - 1];
    int hpos = lprops->hpos;

    ubifs_assert(c, hpos >= 0 && hpos < heap->cnt);
    ubifs_assert(c, heap->arr[hpos] == lprops);
    // Repeats the assertions as a real test, so that a stale hpos leaves the heap untouched.
    if (hpos < 0 || hpos >= heap->cnt || heap->arr[hpos] != lprops)
        return;
    heap->cnt -= 1;
    if (hpos < heap->cnt) {
        heap->arr[hpos] = heap->arr[heap->cnt];
        heap->arr[hpos]->hpos = hpos;
        adjust_lpt_heap(heap, heap->arr[hpos], hpos, cat);
    }
    dbg_check_heap(c, heap, cat, -1);
}

// Links the LEB into the heap or list of the category and records it in the flags. The LEB must
// not be linked anywhere yet, because heap position and list linkage are overwritten without a
// look at the old ones.
void ubifs_add_to_cat(ubifs_info* c, ubifs_lprops* lprops, int cat)
{
    switch (cat) {
    case LPROPS_CAT_DIRTY:
    case LPROPS_CAT_DIRTY_IDX:
    case LPROPS_CAT_FREE:
        if (add_to_lpt_heap(c, lprops, cat))
            break;
        // No room on the heap: the LEB stays not categorized.
        cat = LPROPS_CAT_NONE;
        [[fallthrough]];
    case LPROPS_CAT_NONE:
        list_add(&lprops->list, &c->uncat_list);
        break;
    case LPROPS_CAT_EMPTY:
        list_add(&lprops->list, &c->empty_list);
        break;
    case LPROPS_CAT_FREEABLE:
        list_add(&lprops->list, &c->freeable_list);
        c->freeable_cnt += 1;
        break;
    case LPROPS_CAT_FRDI_IDX:
        list_add(&lprops->list, &c->frdi_idx_list);
        break;
    default:
        ubifs_assert(c, 0);
        return;
    }
    // cat may have become LPROPS_CAT_NONE above, so the flags name the place where the LEB really
    // ended up.
    lprops->flags &= ~LPROPS_CAT_BITS;
    lprops->flags |= cat;
    c->in_a_category_cnt += 1;
    ubifs_assert(c, c->in_a_category_cnt <= c->main_lebs);
}

// cat must be the category the LEB is linked under now. The category bits in the flags are left as
// they are, so ubifs_add_to_cat has to follow for a LEB that stays in use.
void ubifs_remove_from_cat(ubifs_info* c, ubifs_lprops* lprops, int cat)
{
    switch (cat) {
    case LPROPS_CAT_DIRTY:
    case LPROPS_CAT_DIRTY_IDX:
    case LPROPS_CAT_FREE:
        remove_from_lpt_heap(c, lprops, cat);
        break;
    case LPROPS_CAT_FREEABLE:
        // Only this list has a counter; the unlinking itself is shared with the other lists.
        c->freeable_cnt -= 1;
        ubifs_assert(c, c->freeable_cnt >= 0);
        [[fallthrough]];
    case LPROPS_CAT_NONE:
    case LPROPS_CAT_EMPTY:
    case LPROPS_CAT_FRDI_IDX:
        ubifs_assert(c, !list_empty(&lprops->list));
        list_del(&lprops->list);
        break;
    default:
        ubifs_assert(c, 0);
        return;
    }
    c->in_a_category_cnt -= 1;
    ubifs_assert(c, c->in_a_category_cnt >= 0);
}

// Makes the heap slot or list neighbours point to new_lprops in place of old_lprops. The new entry
// must already carry the old one's flags and, for a heap, its hpos, since both are read from it.
// Keys and counts are taken as unchanged, so nothing is reordered.
void ubifs_replace_cat(ubifs_info* c, ubifs_lprops* old_lprops, ubifs_lprops* new_lprops)
{
    int cat = new_lprops->flags & LPROPS_CAT_BITS;
    switch (cat) {
    case LPROPS_CAT_DIRTY:
    case LPROPS_CAT_DIRTY_IDX:
    case LPROPS_CAT_FREE:
        c->lpt_heaps[cat - 1].arr[new_lprops->hpos] = new_lprops;
        break;
    case LPROPS_CAT_NONE:
    case LPROPS_CAT_EMPTY:
    case LPROPS_CAT_FREEABLE:
    case LPROPS_CAT_FRDI_IDX:
        list_replace(&old_lprops->list, &new_lprops->list);
        break;
    default:
        ubifs_assert(c, 0);
    }
}

// Decides from flags and space alone, and the order of the tests matters: a taken LEB belongs to
// no searchable category however much space it has, and an empty one must be caught before the
// test for free plus dirty, which it would also pass.
int ubifs_categorize_lprops(const ubifs_info* c, const ubifs_lprops* lprops)
{
    if (lprops->flags & LPROPS_TAKEN)
        return LPROPS_CAT_NONE;
    if (lprops->free == c->leb_size) {
        ubifs_assert(const_cast<ubifs_info*>(c), !(lprops->flags & LPROPS_INDEX));
        return LPROPS_CAT_EMPTY;
    }
    // Nothing in the LEB is in use any more: with 1000-byte LEBs, 600 free and 400 dirty qualify.
    if (lprops->free + lprops->dirty == c->leb_size)
        return (lprops->flags & LPROPS_INDEX) ? LPROPS_CAT_FRDI_IDX : LPROPS_CAT_FREEABLE;
    if (lprops->flags & LPROPS_INDEX) {
        // Index LEBs are judged by free and dirty together, the same sum that orders their heap.
        if (lprops->dirty + lprops->free >= c->min_idx_node_sz)
            return LPROPS_CAT_DIRTY_IDX;
    } else {
        // With dead_wm at 100, 300 dirty and 200 free make the LEB dirty, while 200 dirty and 300
        // free make it a free one. Less than dead_wm of dirty space does not count towards this
        // category.
        if (lprops->dirty >= c->dead_wm && lprops->dirty > lprops->free)
            return LPROPS_CAT_DIRTY;
        if (lprops->free > 0)
            return LPROPS_CAT_FREE;
    }
    return LPROPS_CAT_NONE;
}

// Takes the old category from the flags and computes the new one from the current values. A LEB
// that found no room on a heap is recorded as not categorized, so each change of its properties
// gives it another try.
static void change_category(ubifs_info* c, ubifs_lprops* lprops)
{
    int old_cat = lprops->flags & LPROPS_CAT_BITS;
    int new_cat = ubifs_categorize_lprops(c, lprops);

    if (old_cat == new_cat) {
        // Even within one category the key may have changed, which can break heap order. The lists
        // are unordered and need nothing.
        if (new_cat >= LPROPS_CAT_DIRTY && new_cat <= LPROPS_HEAP_CNT)
            adjust_lpt_heap(&c->lpt_heaps[new_cat - 1], lprops, lprops->hpos, new_cat);
        return;
    }
    ubifs_remove_from_cat(c, lprops, old_cat);
    ubifs_add_to_cat(c, lprops, new_cat);
}

// Gives a LEB that was left not categorized another chance at the category its space calls for. If
// a heap refuses it again, ubifs_add_to_cat puts it back on uncat_list.
void ubifs_ensure_cat(ubifs_info* c, ubifs_lprops* lprops)
{
    int cat = lprops->flags & LPROPS_CAT_BITS;
    if (cat != LPROPS_CAT_NONE || (lprops->flags & LPROPS_TAKEN))
        return;
    cat = ubifs_categorize_lprops(c, lprops);
    if (cat == LPROPS_CAT_NONE)
        return;
    ubifs_remove_from_cat(c, lprops, LPROPS_CAT_NONE);
    ubifs_add_to_cat(c, lprops, cat);
}

// Computes how much of spc bytes to count as dark: all of it below the watermark, otherwise at
// most the watermark. Just above the watermark, one smallest node is left out of the dark part.
// With dark_wm 8192 and a smallest node of 56, 4096 gives 4096, 8200 gives 8144 and 8248 gives
// 8192.
int ubifs_calc_dark(const ubifs_info* c, int spc)
{
    ubifs_assert(const_cast<ubifs_info*>(c), !(spc & 7));
    if (spc < c->dark_wm)
        return spc;
    // Space that cannot take even the smallest node after the watermark's
    // share is dark too.
    if (spc - c->dark_wm < UBIFS_MIN_WRITE_SZ)
        return spc - UBIFS_MIN_WRITE_SZ;
    return c->dark_wm;
}

// Whether the pnode holding lprops is dirty and not being written.
static bool is_lprops_dirty(ubifs_info* c, const ubifs_lprops* lprops)
{
    // A pnode holds UBIFS_LPT_FANOUT consecutive LEBs, so the low bits of the LEB's index in the
    // main area give its slot. Stepping back that many entries reaches the first slot, and from
    // there the enclosing pnode. This requires lprops to point into a pnode, not to a copy.
    int pos = (lprops->lnum - c->main_first) & (UBIFS_LPT_FANOUT - 1);
    const ubifs_lprops* first = lprops - pos;
    auto* pnode = reinterpret_cast<const ubifs_pnode*>(reinterpret_cast<const char*>(first) -
                                                       __builtin_offsetof(ubifs_pnode, lprops));
    return !test_bit(COW_CNODE, &pnode->flags) && test_bit(DIRTY_CNODE, &pnode->flags);
}

// Removes (sign -1) or adds (sign 1) a data LEB's share of the used, dead
// and dark totals.
static void account_data_leb(ubifs_info* c, int free, int dirty, int sign)
{
    // Free and dirty space together are what could be reclaimed. Below dead_wm the whole sum
    // counts as dead, otherwise only the part from ubifs_calc_dark counts as dark. The remainder
    // of the LEB is used space.
    int old_spc = free + dirty;
    if (old_spc < c->dead_wm)
        c->lst.total_dead += sign * old_spc;
    else
        c->lst.total_dark += sign * ubifs_calc_dark(c, old_spc);
    c->lst.total_used += sign * (c->leb_size - old_spc);
}

// Takes the LEB's old share out of the totals, changes the fields, adds the new share and then
// moves the LEB to its new category. LPROPS_NC leaves a value alone. The caller holds lp_mutex and
// must go on with the returned pointer, as the entry may have been replaced by a modifiable copy;
// on failure an error pointer comes back and nothing was counted.
const ubifs_lprops* ubifs_change_lp(ubifs_info* c, const ubifs_lprops* lp, int free, int dirty, int flags,
                                    int idx_gc_cnt)
{
    ubifs_lprops* lprops = const_cast<ubifs_lprops*>(lp);

    ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
    ubifs_assert(c, c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    ubifs_assert(c, c->freeable_cnt >= 0);
    ubifs_assert(c, c->freeable_cnt <= c->main_lebs);
    ubifs_assert(c, c->lst.taken_empty_lebs >= 0);
    ubifs_assert(c, c->lst.taken_empty_lebs <= c->lst.empty_lebs);
    ubifs_assert(c, !(c->lst.total_free & 7) && !(c->lst.total_dirty & 7));
    ubifs_assert(c, !(c->lst.total_dead & 7) && !(c->lst.total_dark & 7));
    ubifs_assert(c, !(c->lst.total_used & 7));
    ubifs_assert(c, free == LPROPS_NC || free >= 0);
    ubifs_assert(c, dirty == LPROPS_NC || dirty >= 0);

    // The entry may be changed in place only if its pnode is dirty and not being written;
    // otherwise the lookup supplies one that may.
    if (!is_lprops_dirty(c, lprops)) {
        lprops = ubifs_lpt_lookup_dirty(c, lprops->lnum);
        if (IS_ERR(lprops))
            return lprops;
    } else {
        ubifs_assert(c, lprops == ubifs_lpt_lookup_dirty(c, lprops->lnum));
    }
    ubifs_assert(c, !(lprops->free & 7) && !(lprops->dirty & 7));

    // Covers the totals from the first subtraction to the last addition, so ubifs_get_lp_stats
    // cannot see a half-applied change.
    spin_guard guard(&c->budget_lock);
    // Subtracted under the old values and added back at the end under the new ones, which handles
    // a change of the flag, the free space or both.
    if ((lprops->flags & LPROPS_TAKEN) && lprops->free == c->leb_size)
        c->lst.taken_empty_lebs -= 1;

    if (!(lprops->flags & LPROPS_INDEX))
        account_data_leb(c, lprops->free, lprops->dirty, -1);

    if (free != LPROPS_NC) {
        // Rounds up to keep the totals multiples of 8, as asserted above: 13 becomes 16.
        free = ubifs_align(free, 8);
        c->lst.total_free += free - lprops->free;
        // The counter moves only when the LEB crosses the line between empty and not empty. An
        // empty LEB set to empty again changes nothing.
        if (free == c->leb_size) {
            if (lprops->free != c->leb_size)
                c->lst.empty_lebs += 1;
        } else if (lprops->free == c->leb_size) {
            c->lst.empty_lebs -= 1;
        }
        lprops->free = free;
    }
    if (dirty != LPROPS_NC) {
        dirty = ubifs_align(dirty, 8);
        c->lst.total_dirty += dirty - lprops->dirty;
        lprops->dirty = dirty;
    }
    if (flags != LPROPS_NC) {
        if ((lprops->flags & LPROPS_INDEX) && !(flags & LPROPS_INDEX))
            c->lst.idx_lebs -= 1;
        else if (!(lprops->flags & LPROPS_INDEX) && (flags & LPROPS_INDEX))
            c->lst.idx_lebs += 1;
        // Replaces all flags, including the category bits that change_category reads next as the
        // old category. The caller must therefore build the new flags from the current ones.
        lprops->flags = flags;
    }

    if (!(lprops->flags & LPROPS_INDEX))
        account_data_leb(c, lprops->free, lprops->dirty, 1);
    if ((lprops->flags & LPROPS_TAKEN) && lprops->free == c->leb_size)
        c->lst.taken_empty_lebs += 1;

    // Has to come after the fields are final, since the new category and the heap key are both
    // computed from them.
    change_category(c, lprops);
    c->idx_gc_cnt += idx_gc_cnt;
    return lprops;
}

// Copies the whole structure under the lock, so the totals in the copy belong together.
void ubifs_get_lp_stats(ubifs_info* c, ubifs_lp_stats* lst)
{
    spin_guard guard(&c->budget_lock);
    *lst = c->lst;
}

// Sets free and dirty to the given absolute values, with LPROPS_NC for no change, and edits single
// flag bits. Takes lp_mutex itself, so the caller must not hold it.
int ubifs_change_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean, int idx_gc_cnt)
{
    int err = 0;
    mutex_lock(&c->lp_mutex);
    const ubifs_lprops* lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (IS_ERR(lp)) {
        err = int(PTR_ERR(lp));
    } else {
        // Setting comes before clearing, so a bit in both masks ends up clear. Starting from
        // lp->flags keeps the category bits intact.
        int flags = (lp->flags | flags_set) & ~flags_clean;
        lp = ubifs_change_lp(c, lp, free, dirty, flags, idx_gc_cnt);
        if (IS_ERR(lp))
            err = int(PTR_ERR(lp));
    }
    // Reached on success and on error alike, to pair with the mutex_lock at the top.
    ubifs_release_lprops(c);
    if (err)
        ubifs_err(c, "cannot change properties of LEB %d, error %d", lnum, err);
    return err;
}

// Unlike ubifs_change_one_lp, dirty is an amount added to the present dirty space, while free is
// still an absolute value. 200 dirty bytes and an argument of 50 ask for 250, which is then
// rounded to 256. LPROPS_NC therefore has no special meaning for dirty here.
int ubifs_update_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set, int flags_clean)
{
    int err = 0;
    mutex_lock(&c->lp_mutex);
    const ubifs_lprops* lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (IS_ERR(lp)) {
        err = int(PTR_ERR(lp));
    } else {
        int flags = (lp->flags | flags_set) & ~flags_clean;
        lp = ubifs_change_lp(c, lp, free, lp->dirty + dirty, flags, 0);
        if (IS_ERR(lp))
            err = int(PTR_ERR(lp));
    }
    ubifs_release_lprops(c);
    if (err)
        ubifs_err(c, "cannot update properties of LEB %d, error %d", lnum, err);
    return err;
}

// Gives the caller its own copy, usable after the mutex is released. On error the output is left
// unwritten.
int ubifs_read_one_lp(ubifs_info* c, int lnum, ubifs_lprops* lp)
{
    int err = 0;
    mutex_lock(&c->lp_mutex);
    // A plain lookup is enough, as nothing is modified.
    const ubifs_lprops* lpp = ubifs_lpt_lookup(c, lnum);
    if (IS_ERR(lpp)) {
        err = int(PTR_ERR(lpp));
        ubifs_err(c, "cannot read properties of LEB %d, error %d", lnum, err);
    } else {
        *lp = *lpp;
    }
    ubifs_release_lprops(c);
    return err;
}

// Returns the LEB with the most free space on the free heap, or null if that heap is empty. The
// LEB is only looked at, not removed; the caller holds lp_mutex and has to mark it taken to claim
// it.
const ubifs_lprops* ubifs_fast_find_free(ubifs_info* c)
{
    ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
    ubifs_lpt_heap* heap = &c->lpt_heaps[LPROPS_CAT_FREE - 1];
    if (heap->cnt == 0)
        return nullptr;
    const ubifs_lprops* lprops = heap->arr[0];
    ubifs_assert(c, !(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(c, !(lprops->flags & LPROPS_INDEX));
    return lprops;
}

// Returns the most recently added empty LEB, since ubifs_add_to_cat inserts at the front, or null
// if there is none. It stays on the list until its properties change.
const ubifs_lprops* ubifs_fast_find_empty(ubifs_info* c)
{
    ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
    if (list_empty(&c->empty_list))
        return nullptr;
    const ubifs_lprops* lprops = list_first_entry(&c->empty_list, ubifs_lprops, list);
    // Holds because ubifs_categorize_lprops gives a taken LEB no category.
    ubifs_assert(c, !(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(c, !(lprops->flags & LPROPS_INDEX));
    ubifs_assert(c, lprops->free == c->leb_size);
    return lprops;
}

// The LEB returned holds no used data but still has dirty space. Null if the list is empty.
const ubifs_lprops* ubifs_fast_find_freeable(ubifs_info* c)
{
    ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
    if (list_empty(&c->freeable_list))
        return nullptr;
    const ubifs_lprops* lprops = list_first_entry(&c->freeable_list, ubifs_lprops, list);
    ubifs_assert(c, !(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(c, !(lprops->flags & LPROPS_INDEX));
    ubifs_assert(c, lprops->free + lprops->dirty == c->leb_size);
    ubifs_assert(c, c->freeable_cnt > 0);
    return lprops;
}

// The index counterpart of ubifs_fast_find_freeable: free and dirty space fill the LEB, but it is
// still flagged as an index LEB, so the two kinds are kept on separate lists.
const ubifs_lprops* ubifs_fast_find_frdi_idx(ubifs_info* c)
{
    ubifs_assert(c, mutex_is_locked(&c->lp_mutex));
    if (list_empty(&c->frdi_idx_list))
        return nullptr;
    const ubifs_lprops* lprops = list_first_entry(&c->frdi_idx_list, ubifs_lprops, list);
    ubifs_assert(c, !(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(c, (lprops->flags & LPROPS_INDEX));
    ubifs_assert(c, lprops->free + lprops->dirty == c->leb_size);
    return lprops;
}

}  // namespace orvek
