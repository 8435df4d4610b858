// Maple tree free-range search, allocation of free ranges, and the set-up
// of an in-order bulk load.
//
// A tree with alloc_range keeps in each gap-range node the size of the
// largest NULL range below every slot, so that a search descends only into
// subtrees that can hold the window it looks for.
#include "maple_tree_internal.h"

namespace orvek {

namespace {

struct mt_gap_frame {
    maple_enode* e;
    unsigned long min, max;
    int next;
};

struct mt_gap_view {
    maple_type t;
    unsigned long* pivots;
    void** slots;
    unsigned long* gaps;
    int end;

    explicit mt_gap_view(const mt_gap_frame& f)
    {
        maple_node* n = mte_to_node(f.e);
        t = mte_node_type(f.e);
        pivots = ma_pivots(n, t);
        slots = ma_slots(n, t);
        gaps = ma_gaps(n, t);
        end = ma_data_end(n, t, pivots, f.max);
    }
};

bool mt_gap_args_bad(unsigned long min, unsigned long max, unsigned long size)
{
    return min > max || !size || max - min < size - 1;
}

void mas_gap_found(ma_state* mas, const mt_gap_frame& f, int slot, unsigned long start, unsigned long size)
{
    mas->node = f.e;
    mas->min = f.min;
    mas->max = f.max;
    mas->offset = (unsigned char)slot;
    mas->index = start;
    mas->last = start + size - 1;
}

// A slot of an internal node is worth descending into when its recorded gap
// can hold the window; a node without gaps gives no such hint.
bool mt_gap_may_fit(const unsigned long* gaps, int i, unsigned long size) { return !gaps || gaps[i] >= size; }

}  // namespace

int mas_empty_area(ma_state* mas, unsigned long min, unsigned long max, unsigned long size)
{
    if (mt_gap_args_bad(min, max, size))
        return -EINVAL;
    void* root = mas->tree->root;
    if (!root || (!xa_is_node(root) && min > 0)) {
        mas->index = min;
        mas->last = min + size - 1;
        mas->node = root ? MAS_ROOT : MAS_NONE;
        return 0;
    }
    if (!xa_is_node(root)) {
        if (!max || max < size)
            return -EBUSY;
        mas->index = 1;
        mas->last = size;
        mas->node = MAS_ROOT;
        return 0;
    }

    mt_gap_frame stack[MAPLE_HEIGHT_MAX + 1];
    int sp = 0;
    stack[sp++] = {mte_safe_root(root), 0, ULONG_MAX, 0};
    while (sp) {
        mt_gap_frame& f = stack[sp - 1];
        mt_gap_view v(f);
        unsigned long *pivots = v.pivots, *gaps = v.gaps;
        void** slots = v.slots;
        int end = v.end;
        maple_type t = v.t;
        if (f.next > end) {
            sp--;
            continue;
        }
        int i = f.next++;
        unsigned long lo = mas_safe_min(pivots, i, f.min);
        unsigned long hi = mas_safe_pivot(pivots, i, end, f.max, t);
        if (hi < min)
            continue;
        unsigned long start = lo > min ? lo : min;
        if (start > max - (size - 1))
            break;  // every later range starts higher still
        if (ma_is_leaf(t)) {
            unsigned long top = hi < max ? hi : max;
            if (!slots[i] && top - start >= size - 1) {
                mas_gap_found(mas, f, i, start, size);
                return 0;
            }
        } else if (mt_gap_may_fit(gaps, i, size)) {
            stack[sp++] = {static_cast<maple_enode*>(slots[i]), lo, hi, 0};
        }
    }
    mas_set_err(mas, -EBUSY);
    return -EBUSY;
}

int mas_empty_area_rev(ma_state* mas, unsigned long min, unsigned long max, unsigned long size)
{
    if (mt_gap_args_bad(min, max, size))
        return -EINVAL;
    void* root = mas->tree->root;
    if (!xa_is_node(root)) {
        // An empty tree, or a root entry that uses index 0 only.
        if (root && !min && max < size)
            return -EBUSY;
        mas->last = max;
        mas->index = max - size + 1;
        mas->node = root ? MAS_ROOT : MAS_NONE;
        return 0;
    }

    mt_gap_frame stack[MAPLE_HEIGHT_MAX + 1];
    int sp = 0;
    {
        maple_enode* e = mte_safe_root(root);
        maple_node* n = mte_to_node(e);
        maple_type t = mte_node_type(e);
        stack[sp++] = {e, 0, ULONG_MAX, ma_data_end(n, t, ma_pivots(n, t), ULONG_MAX)};
    }
    const unsigned long lowest_top = min + size - 1;
    while (sp) {
        mt_gap_frame& f = stack[sp - 1];
        if (f.next < 0) {
            sp--;
            continue;
        }
        mt_gap_view v(f);
        unsigned long *pivots = v.pivots, *gaps = v.gaps;
        void** slots = v.slots;
        int end = v.end;
        maple_type t = v.t;
        int i = f.next--;
        unsigned long lo = mas_safe_min(pivots, i, f.min);
        unsigned long hi = mas_safe_pivot(pivots, i, end, f.max, t);
        if (lo > max)
            continue;
        unsigned long top = hi < max ? hi : max;
        if (top < lowest_top)
            break;  // every earlier range ends lower still
        if (ma_is_leaf(t)) {
            unsigned long start = lo > min ? lo : min;
            if (!slots[i] && top - start >= size - 1) {
                mas_gap_found(mas, f, i, top - size + 1, size);
                return 0;
            }
        } else if (mt_gap_may_fit(gaps, i, size)) {
            auto* child = static_cast<maple_enode*>(slots[i]);
            maple_node* cn = mte_to_node(child);
            maple_type ct = mte_node_type(child);
            stack[sp++] = {child, lo, hi, ma_data_end(cn, ct, ma_pivots(cn, ct), hi)};
        }
    }
    mas_set_err(mas, -EBUSY);
    return -EBUSY;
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
