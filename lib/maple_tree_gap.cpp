// Maple tree free-range search, allocation of free ranges, and the set-up
// of an in-order bulk load.
//
// A tree with alloc_range keeps in each gap-range node the size of the
// largest NULL range below every slot, so that a search descends only into
// subtrees that can hold the window it looks for.
#include "maple_tree_internal.h"

namespace orvek {

namespace {

bool mt_gap_args_bad(unsigned long min, unsigned long max, unsigned long size)
{
    return min > max || !size || max - min < size - 1;
}

// The node the state is at, with its geometry.
struct mas_gap_node {
    maple_type type;
    unsigned long* pivots;
    void** slots;
    unsigned long* gaps;
    unsigned char end;

    explicit mas_gap_node(const ma_state* mas)
    {
        maple_node* n = mte_to_node(mas->node);
        type = mte_node_type(mas->node);
        pivots = ma_pivots(n, type);
        slots = ma_slots(n, type);
        gaps = ma_gaps(n, type);
        end = ma_data_end(n, type, pivots, mas->max);
    }
};

// Whether [lo, hi] holds size indices inside the window [index, last]. The
// comparison is on the distance between the ends, so that a range of the
// whole index space does not wrap to a size of 0.
bool mt_window_fits(unsigned long lo, unsigned long hi, unsigned long index, unsigned long last, unsigned long size)
{
    unsigned long start = lo > index ? lo : index;
    unsigned long top = hi < last ? hi : last;
    return start <= top && top - start >= size - 1;
}

// Moves the state to the next slot of the nearest ancestor that has one.
// False when every ancestor has run out of slots.
bool mas_skip_node(ma_state* mas)
{
    while (!mte_is_root(mas->node)) {
        mas_ascend(mas);
        if (mas->offset < mas_data_end(mas)) {
            mas->offset++;
            return true;
        }
    }
    return false;
}

// Moves the state to the previous slot of the nearest ancestor that has one.
// False when every ancestor was entered at its first slot.
bool mas_rewind_node(ma_state* mas)
{
    while (!mte_is_root(mas->node)) {
        mas_ascend(mas);
        if (mas->offset) {
            mas->offset--;
            return true;
        }
    }
    return false;
}

void mas_gap_descend(ma_state* mas, void* child, unsigned long lo, unsigned long hi)
{
    mas->node = static_cast<maple_enode*>(child);
    mas->min = lo;
    mas->max = hi;
}

// Scans the state's node from its offset upwards for a slot that can hold
// size indices of [index, last], descending into every internal slot that
// qualifies. True with the state at the leaf slot found. False when the node
// ran out of slots, or with the -EBUSY error in the state when no later slot
// can qualify either.
bool mas_anode_descend(ma_state* mas, unsigned long size)
{
    for (;;) {
        mas_gap_node v(mas);
        bool descended = false;
        for (unsigned char off = mas->offset; off <= v.end; off++) {
            unsigned long lo = mas_safe_min(v.pivots, off, mas->min);
            unsigned long hi = mas_safe_pivot(v.pivots, off, v.end, mas->max, v.type);
            if (mas->index > hi)
                continue;
            bool fits;
            if (ma_is_leaf(v.type))
                fits = !v.slots[off] && mt_window_fits(lo, hi, mas->index, mas->last, size);
            else if (v.gaps)
                fits = v.gaps[off] >= size;
            else  // no gaps recorded: the window's share of the slot bounds it
                fits = mt_window_fits(lo, hi, mas->index, mas->last, size);
            if (fits) {
                mas->offset = off;
                if (ma_is_leaf(v.type))
                    return true;
                mas_gap_descend(mas, v.slots[off], lo, hi);
                mas->offset = 0;
                descended = true;
                break;
            }
            if (mas->last <= hi) {
                mas_set_err(mas, -EBUSY);
                return false;
            }
        }
        if (!descended)
            return false;
    }
}

enum class mas_rev_step { found, left_node, busy };

// Scans the state's node from its offset down towards slot 0 for a slot
// that holds size indices at or below last, descending into every internal
// slot that qualifies. On success the found range's top is in *top and the
// state is at the leaf slot.
mas_rev_step mas_rev_awalk(ma_state* mas, unsigned long size, unsigned long* top)
{
    for (;;) {
        mas_gap_node v(mas);
        const bool leaf = ma_is_leaf(v.type);
        int off = mas->offset > v.end ? v.end : mas->offset;
        bool descended = false;
        while (off >= 0) {
            unsigned long lo = mas_safe_min(v.pivots, off, mas->min);
            unsigned long hi = mas_safe_pivot(v.pivots, off, v.end, mas->max, v.type);
            if (lo > mas->last) {
                off--;
                continue;
            }
            if (mas->index > hi)
                return mas_rev_step::busy;
            const bool below_last = mas->last - lo >= size - 1;
            bool fits;
            if (leaf)
                fits = !v.slots[off] && hi - lo >= size - 1 && below_last;
            else if (v.gaps)
                fits = v.gaps[off] >= size && below_last;
            else  // no gaps recorded: the window's share of the slot bounds it
                fits = mt_window_fits(lo, hi, mas->index, mas->last, size);
            if (fits) {
                mas->offset = (unsigned char)off;
                if (leaf) {
                    unsigned long t = hi < mas->last ? hi : mas->last;
                    if (t - mas->index < size - 1)
                        return mas_rev_step::busy;
                    *top = t;
                    return mas_rev_step::found;
                }
                mas_gap_descend(mas, v.slots[off], lo, hi);
                mas->offset = mas_data_end(mas);
                descended = true;
                break;
            }
            // The slot before a NULL leaf slot holds an entry.
            off -= leaf && !v.slots[off] ? 2 : 1;
        }
        if (!descended)
            return mas_rev_step::left_node;
    }
}

}  // namespace

int mas_empty_area(ma_state* mas, unsigned long min, unsigned long max, unsigned long size)
{
    if (mt_gap_args_bad(min, max, size))
        return -EINVAL;
    // A state left at a leaf by an earlier search continues near where that
    // search ended; any other state starts at the root.
    if (!mas_is_active(mas)) {
        mas->node = MAS_START;
        mas_start(mas);
    } else if (mas->offset >= 2) {
        mas->offset -= 2;
    } else if (!mas_skip_node(mas)) {
        mas_set_err(mas, -EBUSY);
        return -EBUSY;
    }

    if (mas_is_none(mas)) {
        mas->index = min;
        mas->last = min + size - 1;
        return 0;
    }
    if (mas_is_ptr(mas)) {
        // The root entry holds index 0 only.
        if (min) {
            mas->index = min;
            mas->last = min + size - 1;
            return 0;
        }
        if (!max || max < size)
            return -EBUSY;
        mas->index = 1;
        mas->last = size;
        return 0;
    }

    mas->index = min;
    mas->last = max;
    while (!mas_anode_descend(mas, size)) {
        if (mas_is_err(mas))
            return -EBUSY;
        if (!mas_skip_node(mas)) {
            mas_set_err(mas, -EBUSY);
            return -EBUSY;
        }
    }
    maple_node* n = mte_to_node(mas->node);
    unsigned long lo = mas_safe_min(ma_pivots(n, mte_node_type(mas->node)), mas->offset, mas->min);
    if (lo > mas->index)
        mas->index = lo;
    mas->last = mas->index + size - 1;
    return 0;
}

int mas_empty_area_rev(ma_state* mas, unsigned long min, unsigned long max, unsigned long size)
{
    if (mt_gap_args_bad(min, max, size))
        return -EINVAL;
    if (!mas_is_active(mas)) {
        mas->node = MAS_START;
        mas_start(mas);
        if (mas_is_active(mas))
            mas->offset = mas_data_end(mas);
    } else if (mas->offset >= 2) {
        mas->offset -= 2;
    } else if (!mas_rewind_node(mas)) {
        return -EBUSY;
    }

    if (mas_is_none(mas) || mas_is_ptr(mas)) {
        // An empty tree, or a root entry that holds index 0 only.
        if (mas_is_ptr(mas) && !min && (!max || max < size))
            return -EBUSY;
        mas->last = max;
        mas->index = max - size + 1;
        return 0;
    }

    mas->index = min;
    mas->last = max;
    unsigned long top = 0;
    for (;;) {
        mas_rev_step step = mas_rev_awalk(mas, size, &top);
        if (step == mas_rev_step::found)
            break;
        if (step == mas_rev_step::busy || !mas_rewind_node(mas)) {
            mas_set_err(mas, -EBUSY);
            return -EBUSY;
        }
    }
    mas->last = top;
    mas->index = top - size + 1;
    return 0;
}

namespace {

int mtree_alloc_common(maple_tree* mt, unsigned long* startp, void* entry, unsigned long size, unsigned long min,
                       unsigned long max, gfp_t gfp, bool rev)
{
    if (!mt_is_alloc(mt))
        return -EINVAL;
    if (WARN_ON_ONCE(xa_is_internal(entry) && mt_ul(entry) < 4096))
        return -EINVAL;
    MA_STATE(mas, mt, 0, 0);
    int ret = 0;
    mtree_lock(mt);
    do {
        mas.node = MAS_START;
        ret = rev ? mas_empty_area_rev(&mas, min, max, size) : mas_empty_area(&mas, min, max, size);
        if (ret)
            break;
        unsigned long start = mas.index;
        mas_insert(&mas, entry);
        if (!mas_is_err(&mas))
            *startp = start;
    } while (mas_nomem(&mas, gfp));
    if (!ret && mas_is_err(&mas))
        ret = (int)xa_err(mas.node);
    mas_destroy(&mas);
    mtree_unlock(mt);
    return ret;
}

}  // namespace

int mtree_alloc_range(maple_tree* mt, unsigned long* startp, void* entry, unsigned long size, unsigned long min,
                      unsigned long max, gfp_t gfp)
{
    return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_rrange(maple_tree* mt, unsigned long* startp, void* entry, unsigned long size, unsigned long min,
                       unsigned long max, gfp_t gfp)
{
    return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, true);
}

int mas_expected_entries(ma_state* mas, unsigned long nr_entries)
{
    maple_enode* node = mas->node;
    mas->flags |= MA_STATE_BULK;

    // Room for a gap between entries and a trailing NULL range.
    unsigned long wanted = nr_entries * 2 + 1;
    if (wanted < nr_entries || nr_entries > (ULONG_MAX - 1) / 2)
        wanted = nr_entries;
    unsigned long leaves = DIV_ROUND_UP(wanted, 30ul);
    unsigned long internal = DIV_ROUND_UP(leaves, mt_is_alloc(mas->tree) ? 19ul : 30ul);
    mas_node_count_gfp(mas, (int)(leaves + internal + 3), GFP_KERNEL);
    mas->flags |= MA_STATE_PREALLOC;
    if (likely(!mas_is_err(mas)))
        return 0;
    mas->node = node;
    mas_destroy(mas);
    return -ENOMEM;
}

}  // namespace orvek
