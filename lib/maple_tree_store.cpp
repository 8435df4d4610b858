// Maple tree stores: the write walk into a write state, root stores, the
// in-leaf stores (exact fit, slot store, append, node store), the split of
// an overflowing leaf, and the level-by-level rebalance that also performs
// spanning stores, followed by the swap of the new subtree into the tree.
//
// Every store obtains the nodes it may need before it changes anything, so
// that a failed allocation leaves the tree as it was. In RCU mode a store
// changes a live node only by a single-word write; everything else is built
// in new nodes and linked in with one pointer store. Outside RCU mode the
// in-leaf stores change the leaf in place.
#include "maple_tree_internal.h"

namespace orvek {

namespace {

constexpr gfp_t MT_GFP_STORE = GFP_NOWAIT | __GFP_NOWARN;

// One level of a writer's path from the root: the node, its bounds, the
// slot taken in it and its end.
struct mt_level {
    maple_enode* enode;
    unsigned long min;
    unsigned long max;
    unsigned char offset;
    unsigned char end;
};

struct mt_path {
    mt_level lv[MAPLE_HEIGHT_MAX + 1];
    int depth;
};

// Gathers the contents of one level of a write, before they are cut into
// nodes.
struct ma_big_node {
    unsigned long pivot[MAPLE_BIG_NODE_SLOTS];
    void* slot[MAPLE_BIG_NODE_SLOTS];
    unsigned long gap[MAPLE_BIG_NODE_SLOTS];
    unsigned count;
};

struct mt_node_view {
    maple_node* node;
    maple_type type;
    unsigned long* pivots;
    void** slots;
    unsigned long* gaps;
};

mt_node_view mt_view(maple_enode* e)
{
    maple_node* n = mte_to_node(e);
    maple_type t = mte_node_type(e);
    return {n, t, ma_pivots(n, t), ma_slots(n, t), ma_gaps(n, t)};
}

void mt_bn_push(ma_big_node* b, void* slot, unsigned long pivot, unsigned long gap)
{
    if (b->count >= MAPLE_BIG_NODE_SLOTS) {
        WARN_ONCE(1, "memcpy: detected field-spanning write (size %zu) of single %s (size %zu)\n",
                  (size_t)(b->count + 1) * sizeof(void*), "ma_big_node.slot", sizeof(b->slot));
        return;
    }
    b->slot[b->count] = slot;
    b->pivot[b->count] = pivot;
    b->gap[b->count] = gap;
    b->count++;
}

// Appends slots first..last of the node at one level of a path.
void mas_mab_cp(ma_big_node* b, const mt_level& lv, unsigned first, unsigned last)
{
    mt_node_view v = mt_view(lv.enode);
    if (last > lv.end)
        last = lv.end;
    if (first > last)
        return;
    unsigned n = last - first + 1, at = b->count;
    if (at + n > MAPLE_BIG_NODE_SLOTS) {
        WARN_ONCE(1, "memcpy: detected field-spanning write (size %zu) of single %s (size %zu)\n",
                  (size_t)(at + n) * sizeof(void*), "ma_big_node.slot", sizeof(b->slot));
        return;
    }
    unsigned npiv = mt_pivots[v.type];
    for (unsigned i = first; i <= last; i++, at++) {
        b->slot[at] = v.slots[i];
        b->pivot[at] = i < lv.end && i < npiv ? v.pivots[i] : lv.max;
        b->gap[at] = v.gaps ? v.gaps[i] : 0;
    }
    b->count = at;
}

// Walks from the root to the leaf that holds index, recording the path.
void* mt_path_walk(maple_tree* mt, unsigned long index, mt_path* path)
{
    maple_enode* e = mte_safe_root(mt->root);
    unsigned long min = 0, max = ULONG_MAX;
    int d = 0;
    for (;;) {
        mt_node_view v = mt_view(e);
        unsigned char end = ma_data_end(v.node, v.type, v.pivots, max);
        unsigned char off = 0;
        while (off < end && v.pivots[off] < index)
            off++;
        path->lv[d] = {e, min, max, off, end};
        d++;
        if (ma_is_leaf(v.type)) {
            path->depth = d;
            return v.slots[off];
        }
        unsigned long lo = mas_safe_min(v.pivots, off, min);
        max = mas_safe_pivot(v.pivots, off, end, max, v.type);
        min = lo;
        e = static_cast<maple_enode*>(v.slots[off]);
    }
}

// Refreshes a path level after its offset changed and descends below it
// down to level d: through the first slot (leftmost) or the last.
void mt_path_descend(maple_tree*, mt_path* p, int from, int d, bool leftmost)
{
    for (int l = from + 1; l <= d; l++) {
        const mt_level& up = p->lv[l - 1];
        mt_node_view pv = mt_view(up.enode);
        auto* e = static_cast<maple_enode*>(pv.slots[up.offset]);
        unsigned long min = mas_safe_min(pv.pivots, up.offset, up.min);
        unsigned long max = mas_safe_pivot(pv.pivots, up.offset, up.end, up.max, pv.type);
        mt_node_view v = mt_view(e);
        unsigned char end = ma_data_end(v.node, v.type, v.pivots, max);
        p->lv[l] = {e, min, max, (unsigned char)(leftmost ? 0 : end), end};
    }
}

unsigned mt_sufficient(maple_type t) { return mt_min_slots[t] + 2u; }

// Writes entries [a, c) of a big node into a zeroed node of type t.
void mab_mas_cp(maple_node* n, maple_type t, const ma_big_node* b, unsigned a, unsigned c)
{
    unsigned long* pivots = ma_pivots(n, t);
    void** slots = ma_slots(n, t);
    unsigned long* gaps = ma_gaps(n, t);
    unsigned cnt = c - a;
    unsigned char gap_off = 0;
    for (unsigned i = 0; i < cnt; i++) {
        slots[i] = b->slot[a + i];
        if (i < mt_pivots[t])
            pivots[i] = b->pivot[a + i];
        if (gaps) {
            gaps[i] = b->gap[a + i];
            if (gaps[i] >= gaps[gap_off])
                gap_off = (unsigned char)i;
        }
    }
    unsigned char end = (unsigned char)(cnt - 1);
    if (t == maple_arange_64) {
        n->ma64.meta.end = end;
        n->ma64.meta.gap = gap_off;
    } else if (end < mt_pivots[t]) {
        n->mr64.meta.end = end;
        n->mr64.meta.gap = 0;
    }
}

}  // namespace

unsigned long mas_leaf_max_gap_of(maple_node* n, maple_type t, unsigned long min, unsigned long max)
{
    const unsigned long* pivots = ma_pivots(n, t);
    void* const* slots = ma_slots(n, t);
    const unsigned end = ma_data_end(n, t, pivots, max);
    const unsigned npiv = mt_pivots[t];
    unsigned long gap = 0;
    // A NULL slot is always followed by an entry, so the scan skips it.
    for (unsigned i = 0; i <= end; i++) {
        if (slots[i])
            continue;
        unsigned long lo = i ? pivots[i - 1] + 1 : min;
        unsigned long hi = i < end && i < npiv ? pivots[i] : max;
        if (hi - lo + 1 > gap)
            gap = hi - lo + 1;
        i++;
    }
    return gap;
}

unsigned long mt_node_max_gap(maple_enode* e, unsigned long min, unsigned long max)
{
    maple_node* n = mte_to_node(e);
    maple_type t = mte_node_type(e);
    if (ma_is_leaf(t))
        return mas_leaf_max_gap_of(n, t, min, max);
    if (t != maple_arange_64)
        BUG();
    return n->ma64.gap[n->ma64.meta.gap];
}

// Carries a node's largest gap up into its ancestors' gap arrays, stopping
// where a level's largest gap does not change.
void mas_update_gap_from(maple_tree* mt, maple_enode* e, unsigned long min, unsigned long max)
{
    if (!mt_is_alloc(mt))
        return;
    maple_node* node = mte_to_node(e);
    if (ma_is_root(node))
        return;
    unsigned long g = mt_node_max_gap(e, min, max);
    for (;;) {
        maple_node* p = mte_parent(node);
        unsigned o = mte_parent_slot(node);
        maple_arange64_node* pa = &p->ma64;
        if (pa->gap[o] == g)
            return;
        unsigned long old = pa->gap[pa->meta.gap];
        pa->gap[o] = g;
        unsigned char end = pa->meta.end, best = 0;
        for (unsigned i = 0; i <= end; i++)
            if (pa->gap[i] >= pa->gap[best])
                best = (unsigned char)i;
        pa->meta.gap = best;
        if (pa->gap[best] == old || ma_is_root(p))
            return;
        g = pa->gap[best];
        node = p;
    }
}

namespace {

// Retires what a rebuild replaced, starting at the old top node: nodes whose
// parent word still names their old parent were not kept. A replaced
// subtree that lies wholly inside [drop_min, drop_max] is destroyed whole.
void mas_retire_old(ma_state* mas, maple_enode* old_top, unsigned long min, unsigned long max,
                    unsigned long drop_min, unsigned long drop_max)
{
    struct frame {
        maple_enode* e;
        unsigned long min, max;
        unsigned char next;
    };
    frame stack[MAPLE_HEIGHT_MAX + 1];
    int sp = 0;

    if (mte_is_leaf(old_top)) {
        mas_retire_node(mas, mte_to_node(old_top));
        return;
    }
    stack[sp++] = {old_top, min, max, 0};
    while (sp) {
        frame& f = stack[sp - 1];
        mt_node_view v = mt_view(f.e);
        unsigned char end = ma_data_end(v.node, v.type, v.pivots, f.max);
        if (f.next > end) {
            sp--;
            mte_set_node_dead(v.node);
            mas_retire_node(mas, v.node);
            continue;
        }
        unsigned i = f.next++;
        auto* child = static_cast<maple_enode*>(v.slots[i]);
        maple_node* c = mte_to_node(child);
        if (mte_parent(c) != v.node || ma_is_root(c))
            continue;  // kept by the new subtree
        unsigned long lo = mas_safe_min(v.pivots, i, f.min);
        unsigned long hi = mas_safe_pivot(v.pivots, i, end, f.max, v.type);
        if (mte_is_leaf(child)) {
            mte_set_node_dead(c);
            mas_retire_node(mas, c);
        } else if (lo >= drop_min && hi <= drop_max) {
            mas_retire_subtree(mas, child);
        } else {
            stack[sp++] = {child, lo, hi, 0};
        }
    }
}

// Appends the node after R's at level d, found through the slot after R's
// path at level j.
void mt_take_right(maple_tree* mt, mt_path* R, int j, int d, ma_big_node* b, unsigned long* rmax)
{
    R->lv[j].offset++;
    mt_path_descend(mt, R, j, d, true);
    mas_mab_cp(b, R->lv[d], 0, R->lv[d].end);
    *rmax = R->lv[d].max;
}

// Puts the node before L's at level d in front of the big node.
bool mt_take_left(maple_tree* mt, mt_path* L, int j, int d, ma_big_node* b, unsigned long* rmin)
{
    L->lv[j].offset--;
    mt_path_descend(mt, L, j, d, false);
    unsigned shift = L->lv[d].end + 1u;
    if (b->count + shift > MAPLE_BIG_NODE_SLOTS) {
        WARN_ONCE(1, "memmove: detected field-spanning write (size %zu) of single %s (size %zu)\n",
                  (size_t)(b->count + shift) * sizeof(void*), "ma_big_node.slot", sizeof(b->slot));
        L->lv[j].offset++;
        mt_path_descend(mt, L, j, d, false);
        return false;
    }
    for (unsigned i = b->count; i-- > 0;) {
        b->slot[i + shift] = b->slot[i];
        b->pivot[i + shift] = b->pivot[i];
        b->gap[i + shift] = b->gap[i];
    }
    unsigned kept = b->count;
    b->count = 0;
    mas_mab_cp(b, L->lv[d], 0, L->lv[d].end);
    b->count = kept + shift;
    *rmin = L->lv[d].min;
    return true;
}

// Pulls a neighbour at level d into a big node that is too small: a sibling
// under the same parent if there is one (right first), else the nearest
// node under another parent. False at the tree's edges.
bool mt_absorb(maple_tree* mt, mt_path* L, mt_path* R, int d, ma_big_node* b, unsigned long* rmin,
               unsigned long* rmax)
{
    for (int j = d - 1; j >= 0; j--) {
        if (R->lv[j].offset < R->lv[j].end) {
            mt_take_right(mt, R, j, d, b, rmax);
            return true;
        }
        if (L->lv[j].offset > 0)
            return mt_take_left(mt, L, j, d, b, rmin);
    }
    return false;
}

// The number of entries in the child at slot i of a path level's node.
unsigned mt_child_count(const mt_level& up, unsigned i)
{
    mt_node_view pv = mt_view(up.enode);
    auto* e = static_cast<maple_enode*>(pv.slots[i]);
    mt_node_view v = mt_view(e);
    return ma_data_end(v.node, v.type, v.pivots, mas_safe_pivot(pv.pivots, i, up.end, up.max, pv.type)) + 1u;
}

// A node that overflows shares its entries with a sibling under the same
// parent that has room (left first), so that the parent gains no child.
void mt_push(maple_tree* mt, mt_path* L, mt_path* R, int d, ma_big_node* b, maple_type t, unsigned long* rmin,
             unsigned long* rmax)
{
    if (!d)
        return;
    const unsigned limit = 2u * mt_slots[t] - 3u;
    const mt_level& up = L->lv[d - 1];
    if (up.offset > 0 && b->count + mt_child_count(up, up.offset - 1u) <= limit) {
        mt_take_left(mt, L, d - 1, d, b, rmin);
        return;
    }
    const mt_level& rup = R->lv[d - 1];
    if (rup.offset < rup.end && b->count + mt_child_count(rup, rup.offset + 1u) <= limit)
        mt_take_right(mt, R, d - 1, d, b, rmax);
}

// Cut points of a big node into k nodes. Leaves never end on NULL except
// the last one of the level, which may be the tree's rightmost.
void mt_split_points(ma_state* mas, const ma_big_node* b, maple_type t, unsigned k, unsigned* bounds)
{
    unsigned n = b->count;
    unsigned S = mt_slots[t];
    bounds[0] = 0;
    bounds[k] = n;
    if (k == 2 && (mas->flags & MA_STATE_BULK)) {
        // An in-order load keeps appending to the right: leave it the minimum.
        bounds[1] = n - mt_min_slots[t];
        if (ma_is_leaf(t)) {
            mas->flags |= MA_STATE_REBALANCE;
            if (!b->slot[bounds[1] - 1])
                bounds[1]--;
        }
        return;
    }
    for (unsigned j = 1; j < k; j++) {
        bounds[j] = n * j / k;
        if (ma_is_leaf(t) && !b->slot[bounds[j] - 1]) {
            if (bounds[j] - bounds[j - 1] < S && bounds[j] + 1 < n)
                bounds[j]++;
            else
                bounds[j]--;
        }
    }
}

void mt_link_top(ma_state* mas, maple_enode* new_top, maple_enode* old_top, bool as_root, unsigned height)
{
    maple_tree* mt = mas->tree;
    maple_node* nn = mte_to_node(new_top);
    maple_node* old = mte_to_node(old_top);
    if (as_root) {
        nn->parent = mt_mk_root_parent(mt);
        mt_set_height(mt, height);
        rcu_assign_pointer(mt->root, mte_mk_root(new_top));
    } else {
        nn->parent = old->parent;
        maple_node* p = mte_parent(old);
        void** pslots = ma_slots(p, mt_internal_type(mt));
        rcu_assign_pointer(pslots[mte_parent_slot(old)], static_cast<void*>(new_top));
    }
    mte_set_node_dead(old);
}

// A new subtree ready to replace an old one: its top node, the node it
// replaces, the range both cover, and whether it becomes the root.
struct ma_subtree_state {
    maple_enode* new_top;
    maple_enode* old_top;
    unsigned long min;
    unsigned long max;
    bool as_root;
    unsigned height;
};

// Installs a new subtree with one pointer store, then points the children
// of its internal nodes (created) at them, retires the old nodes that were
// not kept (old subtrees wholly inside [drop_min, drop_max] whole), and
// carries the new top node's gap upwards.
void mas_topiary_replace(ma_state* mas, const ma_subtree_state* st, maple_enode* const* created,
                         unsigned ncreated, unsigned long drop_min, unsigned long drop_max)
{
    mt_link_top(mas, st->new_top, st->old_top, st->as_root, st->height);
    // New nodes name their children only now that the subtree is linked.
    for (unsigned i = 0; i < ncreated; i++) {
        mt_node_view v = mt_view(created[i]);
        unsigned end = 0;
        while (end + 1u < mt_slots[v.type] && mt_is_child(v.slots[end + 1]))
            end++;
        for (unsigned s = 0; s <= end; s++)
            mte_to_node(static_cast<maple_enode*>(v.slots[s]))->parent = mt_mk_parent(v.node, s);
    }
    mas_retire_old(mas, st->old_top, st->as_root ? 0 : st->min, st->as_root ? ULONG_MAX : st->max, drop_min,
                   drop_max);
    if (!st->as_root)
        mas_update_gap_from(mas->tree, st->new_top, st->min, st->max);
}

// The last entry of the left node when a big node is cut in two: the
// middle, nudged so that the left node does not end on NULL. An in-order
// bulk load leaves the right node the minimum instead, as more entries
// will follow it.
unsigned mab_no_null_split(const ma_big_node* b, unsigned s, unsigned e, maple_type t)
{
    if (!b->slot[s]) {
        if (s < mt_slots[t] - 1u && e - s > mt_min_slots[t])
            s++;
        else
            s--;
    }
    return s;
}

unsigned mab_calc_split(ma_state* mas, const ma_big_node* b, maple_type t)
{
    const unsigned e = b->count - 1, S = mt_slots[t];
    if (mas->flags & MA_STATE_BULK) {
        unsigned s = e - mt_min_slots[t];
        if (ma_is_leaf(t)) {
            mas->flags |= MA_STATE_REBALANCE;
            if (!b->slot[s])
                s--;
        }
        return s;
    }
    unsigned s = e / 2;
    if (e >= 2 * S || (!b->slot[e / 2] && e >= 2 * S - 1))
        s = e / 3;
    return mab_no_null_split(b, s, e, t);
}

// Moves a big node's entries up by shift, to make room in front.
void mab_shift_right(ma_big_node* b, unsigned shift)
{
    for (unsigned i = b->count; i-- > 0;) {
        b->slot[i + shift] = b->slot[i];
        b->pivot[i + shift] = b->pivot[i];
        b->gap[i + shift] = b->gap[i];
    }
    b->count += shift;
}

// Tries to share an overflowing node's entries with its sibling on one
// side, so that the parent gains no child. On success the big node holds
// both, *lo and *hi the range they cover, *split the cut, and *pos the
// parent slot of the leftmost of the two.
bool mas_push_data(ma_state* mas, mt_path* L, int d, ma_big_node* b, maple_type t, bool left, unsigned long* lo,
                   unsigned long* hi, unsigned* split, unsigned* pos)
{
    if (!d || mas->flags & MA_STATE_BULK)
        return false;
    mt_level& up = L->lv[d - 1];
    if (left ? up.offset == 0 : up.offset >= up.end)
        return false;
    const unsigned S = mt_slots[t];
    mt_level sib = up;
    sib.offset = (unsigned char)(left ? up.offset - 1 : up.offset + 1);
    {
        mt_path tmp;
        tmp.lv[0] = sib;
        mt_path_descend(mas->tree, &tmp, 0, 1, true);
        sib = tmp.lv[1];
    }
    const unsigned total = b->count - 1 + sib.end;
    unsigned space = 2 * S - 2 - (ma_is_leaf(t) ? 1 : 0) - (L->lv[d].max == ULONG_MAX ? 1 : 0);
    if (total >= space || b->count + sib.end + 1u > MAPLE_BIG_NODE_SLOTS)
        return false;
    unsigned s;
    if (left) {
        unsigned kept = b->count;
        mab_shift_right(b, sib.end + 1u);
        b->count = 0;
        mas_mab_cp(b, sib, 0, sib.end);
        b->count = kept + sib.end + 1u;
        *lo = sib.min;
        *pos = up.offset - 1u;
        s = S - 2;
    } else {
        mas_mab_cp(b, sib, 0, sib.end);
        *hi = sib.max;
        *pos = up.offset;
        s = total - (S - 2);
    }
    *split = mab_no_null_split(b, s, b->count - 1, t);
    return true;
}

// Split: a leaf whose new contents overflow one node is cut in two (or
// shares them with a sibling), and the parent takes the extra child. That
// may overflow the parent in turn, up to a new root above the old one.
// Every node comes from the list filled beforehand (2 x height + 1).
void mas_split(ma_state* mas, mt_path* L, ma_big_node* b)
{
    maple_tree* mt = mas->tree;
    const bool alloc = mt_is_alloc(mt);
    const int height = L->depth;
    maple_enode* created[2 * (MAPLE_HEIGHT_MAX + 1) + 1];
    unsigned ncreated = 0;
    maple_type type = maple_leaf_64;
    int d = height - 1;
    unsigned long lo = L->lv[d].min, hi = L->lv[d].max;

    for (;;) {
        if (b->count <= mt_slots[type]) {
            // The final node: the level fits, or a new root above the old.
            const bool new_root = d < 0;
            if (new_root)
                type = mt_internal_type(mt);
            maple_node* n = mas_pop_node(mas);
            if (!n)
                return;  // cannot happen: the caller allocated the worst case
            mab_mas_cp(n, type, b, 0, b->count);
            maple_enode* top = mt_mk_node(n, type);
            created[ncreated++] = top;
            const ma_subtree_state st = {top,    L->lv[new_root ? 0 : d].enode,
                                         lo,     hi,
                                         d <= 0, new_root ? (unsigned)height + 1 : (unsigned)height};
            mas_topiary_replace(mas, &st, created, ncreated, 1, 0);
            return;
        }
        unsigned s, pos = d ? L->lv[d - 1].offset : 0, skip = 2;
        if (!mas_push_data(mas, L, d, b, type, true, &lo, &hi, &s, &pos) &&
            !mas_push_data(mas, L, d, b, type, false, &lo, &hi, &s, &pos)) {
            s = mab_calc_split(mas, b, type);
            skip = 1;
        }
        maple_node* nl = mas_pop_node(mas);
        maple_node* nr = mas_pop_node(mas);
        if (!nl || !nr)
            return;
        mab_mas_cp(nl, type, b, 0, s + 1);
        mab_mas_cp(nr, type, b, s + 1, b->count);
        maple_enode* el = mt_mk_node(nl, type);
        maple_enode* er = mt_mk_node(nr, type);
        if (!ma_is_leaf(type)) {
            created[ncreated++] = el;
            created[ncreated++] = er;
        }
        const unsigned long lmax = b->pivot[s], rmin = lmax + 1;

        // The parent's new contents: its slots before the old node(s), the
        // two new nodes, and its slots after.
        b->count = 0;
        if (d > 0) {
            const mt_level& up = L->lv[d - 1];
            if (pos)
                mas_mab_cp(b, up, 0, pos - 1u);
            mt_bn_push(b, el, lmax, alloc ? mt_node_max_gap(el, lo, lmax) : 0);
            mt_bn_push(b, er, hi, alloc ? mt_node_max_gap(er, rmin, hi) : 0);
            if (hi != up.max)
                mas_mab_cp(b, up, pos + skip, up.end);
            lo = up.min;
            hi = up.max;
        } else {
            mt_bn_push(b, el, lmax, alloc ? mt_node_max_gap(el, lo, lmax) : 0);
            mt_bn_push(b, er, hi, alloc ? mt_node_max_gap(er, rmin, hi) : 0);
        }
        d--;
        type = mt_internal_type(mt);
    }
}

// Builds the new nodes of every level from the big node of level d (whose
// old nodes run from L's to R's node at that level) up to the level where
// the change fits one node, and swaps the new subtree in.
void mas_spanning_rebalance(ma_state* mas, mt_path* L, mt_path* R, ma_big_node* b, int d, unsigned long drop_min,
                 unsigned long drop_max)
{
    maple_tree* mt = mas->tree;
    const bool alloc = mt_is_alloc(mt);
    const int height = L->depth;
    maple_enode* created[3 * (MAPLE_HEIGHT_MAX + 1) + 1];
    unsigned ncreated = 0;
    unsigned long rmin = L->lv[d].min, rmax = R->lv[d].max;
    maple_type type = d == height - 1 ? maple_leaf_64 : mt_internal_type(mt);
    maple_enode* new_top;
    maple_enode* old_top;
    unsigned long top_min, top_max;
    bool as_root = false;
    unsigned new_height = height;

    for (;;) {
        const bool whole = rmin == 0 && rmax == ULONG_MAX;
        if (!(mas->flags & MA_STATE_BULK)) {
            while (!whole && b->count < mt_sufficient(type) && mt_absorb(mt, L, R, d, b, &rmin, &rmax))
                ;
            if (L->lv[d].enode == R->lv[d].enode && b->count > mt_slots[type])
                mt_push(mt, L, R, d, b, type, &rmin, &rmax);
        }
        const bool still_whole = rmin == 0 && rmax == ULONG_MAX;
        unsigned S = mt_slots[type];
        unsigned k = b->count <= S ? 1 : b->count <= 2 * S - 2 ? 2 : 3;
        unsigned bounds[4];
        mt_split_points(mas, b, type, k, bounds);

        maple_enode* nodes[3];
        unsigned long nmin[3], nmax[3];
        for (unsigned j = 0; j < k; j++) {
            maple_node* n = mas_pop_node(mas);
            if (!n)
                return;  // cannot happen: the caller allocated the worst case
            mab_mas_cp(n, type, b, bounds[j], bounds[j + 1]);
            nodes[j] = mt_mk_node(n, type);
            nmin[j] = j ? b->pivot[bounds[j] - 1] + 1 : rmin;
            nmax[j] = b->pivot[bounds[j + 1] - 1];
            if (!ma_is_leaf(type))
                created[ncreated++] = nodes[j];
        }

        if (still_whole && k == 1) {
            new_top = nodes[0];
            old_top = L->lv[0].enode;
            as_root = true;
            new_height = height - d;
            top_min = 0;
            top_max = ULONG_MAX;
            break;
        }
        if (L->lv[d].enode == R->lv[d].enode && k == 1) {
            new_top = nodes[0];
            old_top = L->lv[d].enode;
            top_min = rmin;
            top_max = rmax;
            break;
        }
        maple_type ptype = mt_internal_type(mt);
        if (d == 0) {
            maple_node* n = mas_pop_node(mas);
            if (!n)
                return;
            b->count = 0;
            for (unsigned j = 0; j < k; j++)
                mt_bn_push(b, nodes[j], nmax[j], alloc ? mt_node_max_gap(nodes[j], nmin[j], nmax[j]) : 0);
            mab_mas_cp(n, ptype, b, 0, b->count);
            new_top = mt_mk_node(n, ptype);
            created[ncreated++] = new_top;
            old_top = L->lv[0].enode;
            as_root = true;
            new_height = height + 1;
            top_min = 0;
            top_max = ULONG_MAX;
            break;
        }
        // Gather the parent level: the left parent's slots before the old
        // left node, the new nodes, the right parent's slots after the old
        // right node.
        const mt_level& pl = L->lv[d - 1];
        const mt_level& pr = R->lv[d - 1];
        // The big node's entries all live in the new nodes now.
        b->count = 0;
        if (pl.offset)
            mas_mab_cp(b, pl, 0, pl.offset - 1u);
        for (unsigned j = 0; j < k; j++)
            mt_bn_push(b, nodes[j], nmax[j], alloc ? mt_node_max_gap(nodes[j], nmin[j], nmax[j]) : 0);
        if (pr.offset < pr.end)
            mas_mab_cp(b, pr, pr.offset + 1u, pr.end);
        rmin = pl.min;
        rmax = pr.max;
        d--;
        type = ptype;
    }

    const ma_subtree_state top = {new_top, old_top, top_min, top_max, as_root, new_height};
    mas_topiary_replace(mas, &top, created, ncreated, drop_min, drop_max);
}

// Rebalance: a leaf below its minimum occupancy takes in its right sibling
// under the same parent, or else its left one (the level loop pulls in the
// neighbour), and the parent levels follow while they stay insufficient.
void mas_rebalance(ma_state* mas, mt_path* L, ma_big_node* b)
{
    mt_path R = *L;
    mas_spanning_rebalance(mas, L, &R, b, L->depth - 1, mas->index, mas->last);
}

// A leaf whose new contents (in the big node) no longer suit one node:
// split when they overflow it, else rebalance with a neighbour, as the
// leaf fell below its minimum occupancy.
void mas_wr_bnode(ma_state* mas, mt_path* L, ma_big_node* b)
{
    if (b->count > MAPLE_RANGE64_SLOTS)
        mas_split(mas, L, b);
    else
        mas_rebalance(mas, L, b);
}

// The new contents of a leaf: its slots before the write, the part of the
// first range left before index, the entry, and (when has_right) the slots
// from the one holding last + 1 on.
void mas_store_b_node(ma_big_node* b, const mt_level& leaf, unsigned off, bool has_pre, void* entry,
                     unsigned long index, unsigned long last, bool has_right, unsigned r_off)
{
    mt_node_view v = mt_view(leaf.enode);
    b->count = 0;
    if (off)
        mas_mab_cp(b, leaf, 0, off - 1);
    if (has_pre)
        mt_bn_push(b, v.slots[off], index - 1, 0);
    mt_bn_push(b, entry, last, 0);
    if (has_right)
        mas_mab_cp(b, leaf, r_off, leaf.end);
}

bool mt_is_reserved(const void* entry) { return xa_is_internal(entry) && mt_ul(entry) <= 1026; }

// Stores into an empty tree or over a root entry.
void* mas_root_store(ma_state* mas, void* entry, void* root, int* need)
{
    maple_tree* mt = mas->tree;
    void* content = mas->index ? nullptr : root;
    if (!entry) {
        if (need)
            *need = 0;
        else if (!mas->index)
            rcu_assign_pointer(mt->root, static_cast<void*>(nullptr));
        mas->node = MAS_START;
        return content;
    }
    if (!mas->index && !mas->last && !xa_is_internal(entry)) {
        if (need)
            *need = 0;
        else
            rcu_assign_pointer(mt->root, entry);
        mas->node = MAS_START;
        return content;
    }
    if (need) {
        *need = 1;
        return content;
    }
    mas_node_count_gfp(mas, 1, MT_GFP_STORE);
    if (mas_is_err(mas))
        return nullptr;
    maple_node* n = mas_pop_node(mas);
    if (!n)
        return nullptr;
    unsigned long* pivots = n->mr64.pivot;
    void** slots = n->mr64.slot;
    unsigned i = 0;
    if (mas->index) {
        if (root) {
            slots[0] = root;
            pivots[0] = 0;
            i = 1;
            if (mas->index > 1) {
                slots[1] = nullptr;
                pivots[1] = mas->index - 1;
                i = 2;
            }
        } else {
            slots[0] = nullptr;
            pivots[0] = mas->index - 1;
            i = 1;
        }
    }
    slots[i] = entry;
    pivots[i] = mas->last;
    if (mas->last != ULONG_MAX) {
        i++;
        slots[i] = nullptr;
        pivots[i] = ULONG_MAX;
    }
    n->mr64.meta.end = (unsigned char)i;
    n->parent = mt_mk_root_parent(mt);
    mt_set_height(mt, 1);
    rcu_assign_pointer(mt->root, mte_mk_root(mt_mk_node(n, maple_leaf_64)));
    mas_state_walk(mas);
    return content;
}

// A store over [0, ULONG_MAX]: the whole tree is replaced.
void mas_new_root(ma_state* mas, void* entry, int* need)
{
    maple_tree* mt = mas->tree;
    void* old = mt->root;
    if (need) {
        *need = entry ? 1 : 0;
        return;
    }
    maple_enode* e = nullptr;
    if (entry) {
        mas_node_count_gfp(mas, 1, MT_GFP_STORE);
        if (mas_is_err(mas))
            return;
        maple_node* n = mas_pop_node(mas);
        if (!n)
            return;
        n->mr64.slot[0] = entry;
        n->mr64.pivot[0] = ULONG_MAX;
        n->mr64.meta.end = 0;
        n->parent = mt_mk_root_parent(mt);
        e = mt_mk_node(n, maple_leaf_64);
    }
    mt_set_height(mt, e ? 1 : 0);
    rcu_assign_pointer(mt->root, e ? mte_mk_root(e) : nullptr);
    if (xa_is_node(old))
        mas_retire_subtree(mas, mte_safe_root(old));
    mas->index = 0;
    mas->last = ULONG_MAX;
    if (e)
        mas_state_walk(mas);
    else
        mas->node = MAS_START;
}


// The write walk: from the root down to the leaf holding index, filling the
// write state. False when the store spans past that leaf (or ends on NULL at
// a node's max, where the next leaf's NULL must be merged).
bool mas_wr_walk(ma_wr_state* wr)
{
    ma_state* mas = wr->state;
    maple_enode* e = mte_safe_root(mas->tree->root);
    unsigned long min = 0, max = ULONG_MAX;
    unsigned char depth = 0;
    for (;;) {
        maple_node* n = mte_to_node(e);
        maple_type t = mte_node_type(e);
        unsigned long* pivots = ma_pivots(n, t);
        unsigned char end = ma_data_end(n, t, pivots, max);
        unsigned char off = 0;
        while (off < end && pivots[off] < mas->index)
            off++;
        unsigned long rmin = mas_safe_min(pivots, off, min);
        unsigned long rmax = mas_safe_pivot(pivots, off, end, max, t);
        const bool leaf = ma_is_leaf(t);
        unsigned long bound = leaf && mas->last >= rmax ? max : rmax;
        if (mas->last > bound || (mas->last == bound && !wr->entry && bound != ULONG_MAX))
            return false;
        depth++;
        void** slots = ma_slots(n, t);
        if (leaf) {
            wr->node = n;
            wr->type = t;
            wr->pivots = pivots;
            wr->slots = slots;
            wr->node_end = end;
            wr->range_min = rmin;
            wr->range_max = rmax;
            wr->content = slots[off];
            mas->node = e;
            mas->min = min;
            mas->max = max;
            mas->offset = off;
            mas->depth = depth;
            return true;
        }
        min = rmin;
        max = rmax;
        e = static_cast<maple_enode*>(slots[off]);
    }
}

unsigned long mas_wr_pivot(const ma_wr_state* wr, unsigned i)
{
    return mas_safe_pivot(wr->pivots, i, wr->node_end, wr->state->max, wr->type);
}

// Finds the slot that holds last, and widens a NULL store over the NULL
// ranges beside it so that no two neighbouring slots hold NULL.
void mas_wr_end_piv(ma_wr_state* wr)
{
    ma_state* mas = wr->state;
    unsigned char eo = mas->offset;
    while (eo < wr->node_end && mas->last > wr->pivots[eo])
        eo++;
    wr->end_offset = eo;
    wr->end_pivot = mas_wr_pivot(wr, eo);
    if (wr->entry)
        return;
    if (!wr->slots[eo]) {
        mas->last = wr->end_pivot;
    } else if (mas->last == wr->end_pivot && eo < wr->node_end && !wr->slots[eo + 1]) {
        wr->end_offset = ++eo;
        mas->last = wr->end_pivot = mas_wr_pivot(wr, eo);
    }
    if (!wr->slots[mas->offset]) {
        mas->index = wr->range_min;
    } else if (mas->index == wr->range_min && mas->offset && !wr->slots[mas->offset - 1]) {
        mas->offset--;
        wr->range_max = wr->range_min - 1;
        mas->index = wr->range_min = mas_safe_min(wr->pivots, mas->offset, mas->min);
    }
}

void mas_wr_gaps(ma_wr_state* wr)
{
    ma_state* mas = wr->state;
    mas_update_gap_from(mas->tree, mas->node, mas->min, mas->max);
}

void mas_wr_meta(maple_node* n, unsigned char new_end)
{
    if (new_end < MAPLE_RANGE64_SLOTS - 1) {
        n->mr64.meta.end = new_end;
        n->mr64.meta.gap = 0;
    }
}

// Append: the write lies in the node's end slot and the node has room for
// the one or two slots it adds. Not used in RCU mode, where a reader could
// see a boundary half moved.
void mas_wr_append(ma_wr_state* wr, unsigned char new_end)
{
    ma_state* mas = wr->state;
    unsigned long* pivots = wr->pivots;
    void** slots = wr->slots;
    const unsigned char end = wr->node_end;
    if (new_end < MAPLE_RANGE64_SLOTS - 1)
        pivots[new_end] = wr->end_pivot;
    if (new_end == end + 1) {
        if (mas->last == wr->range_max) {
            slots[new_end] = wr->entry;
            pivots[end] = mas->index - 1;
            mas->offset = new_end;
        } else {
            slots[new_end] = wr->content;
            pivots[end] = mas->last;
            slots[end] = wr->entry;
        }
    } else {
        slots[new_end] = wr->content;
        slots[end + 1] = wr->entry;
        pivots[end + 1] = mas->last;
        pivots[end] = mas->index - 1;
        mas->offset = end + 1;
    }
    mas_wr_meta(wr->node, new_end);
    if (!wr->content || !wr->entry)
        mas_wr_gaps(wr);
}

// Slot store: the node keeps its end, and only one boundary (two outside
// RCU mode) moves. The slot is written before the pivot, so that a reader
// sees each index before or after the store. False when the write needs a
// node store instead.
bool mas_wr_slot_store(ma_wr_state* wr)
{
    ma_state* mas = wr->state;
    unsigned char off = mas->offset;
    unsigned long* pivots = wr->pivots;
    void** slots = wr->slots;
    bool gap = !wr->entry || !slots[off] || !slots[off + 1];
    if (wr->end_offset == off + 1) {
        if (mas->index == wr->range_min) {
            rcu_assign_pointer(slots[off], wr->entry);
            WRITE_ONCE(pivots[off], mas->last);
        } else {
            rcu_assign_pointer(slots[off + 1], wr->entry);
            WRITE_ONCE(pivots[off], mas->index - 1);
            mas->offset = off + 1;
        }
    } else {
        if (mt_in_rcu(mas->tree))
            return false;
        gap = gap || !slots[off + 2];
        slots[off + 1] = wr->entry;
        pivots[off] = mas->index - 1;
        pivots[off + 1] = mas->last;
        mas->offset = off + 1;
    }
    if (gap)
        mas_wr_gaps(wr);
    return true;
}

// Node store: the leaf's new contents are built in a whole node, a new one
// in RCU mode (linked in by one pointer store), else a scratch copy on the
// stack that is copied over the leaf.
void mas_wr_node_store(ma_wr_state* wr, unsigned char new_end)
{
    ma_state* mas = wr->state;
    maple_tree* mt = mas->tree;
    const bool rcu = mt_in_rcu(mt);
    const unsigned npiv = MAPLE_RANGE64_SLOTS - 1;
    unsigned char src = wr->end_offset;
    if (mas->last == wr->end_pivot)
        src++;

    maple_node scratch;
    maple_node* n;
    if (rcu) {
        mas_node_count_gfp(mas, 1, MT_GFP_STORE);
        if (mas_is_err(mas))
            return;
        n = mas_pop_node(mas);
        if (!n)
            return;
    } else {
        memset(&scratch, 0, sizeof(scratch));
        n = &scratch;
    }
    unsigned long* pivots = n->mr64.pivot;
    void** slots = n->mr64.slot;
    unsigned char off = mas->offset;
    memcpy(slots, wr->slots, off * sizeof(void*));
    memcpy(pivots, wr->pivots, off * sizeof(unsigned long));
    unsigned j = off;
    if (mas->index > wr->range_min) {
        slots[j] = wr->content;
        pivots[j] = mas->index - 1;
        j++;
    }
    mas->offset = (unsigned char)j;
    slots[j] = wr->entry;
    if (j < npiv)
        pivots[j] = mas->last;
    j++;
    for (unsigned s = src; s <= wr->node_end; s++, j++) {
        slots[j] = wr->slots[s];
        if (j < npiv)
            pivots[j] = mas_wr_pivot(wr, s);
    }
    mas_wr_meta(n, new_end);

    if (rcu) {
        n->parent = wr->node->parent;
        maple_enode* e = mt_mk_node(n, wr->type);
        mt_link_top(mas, e, mas->node, ma_is_root(wr->node), mt_height(mt));
        mas_retire_node(mas, wr->node);
        mas->node = e;
    } else {
        memcpy(&wr->node->mr64.pivot, pivots, sizeof(n->mr64.pivot) + sizeof(n->mr64.slot));
    }
    mas_wr_gaps(wr);
}

// A store within one leaf, done in place where the tree's mode allows.
// False when the leaf must be split or rebalanced: the big-node store
// handles it. With need given, only the number of nodes is worked out.
bool mas_wr_modify(ma_wr_state* wr, int* need)
{
    ma_state* mas = wr->state;
    const bool rcu = mt_in_rcu(mas->tree);
    if (mas->index == wr->range_min && mas->last == wr->range_max) {
        // Exact fit: one slot changes.
        if (need) {
            *need = 0;
            return true;
        }
        void* old = wr->slots[mas->offset];
        rcu_assign_pointer(wr->slots[mas->offset], wr->entry);
        if (!old != !wr->entry)
            mas_wr_gaps(wr);
        return true;
    }
    const int new_end = wr->node_end + 2 - (wr->end_offset - mas->offset) - (mas->index == wr->range_min) -
                        (mas->last == wr->end_pivot);
    if (new_end >= (int)mt_slots[wr->type])
        return false;
    // A bulk load whose last leaf is now large enough needs no repair at
    // its end.
    if (!need && (mas->flags & MA_STATE_BULK) && mas->max == ULONG_MAX && !ma_is_root(wr->node) &&
        new_end > mt_min_slots[wr->type])
        mas->flags &= ~MA_STATE_REBALANCE;
    if (!rcu && mas->offset == wr->node_end) {
        if (need)
            *need = 0;
        else
            mas_wr_append(wr, (unsigned char)new_end);
        return true;
    }
    if (new_end == wr->node_end && (!rcu || wr->end_offset == mas->offset + 1)) {
        if (need) {
            *need = 0;
            return true;
        }
        if (mas_wr_slot_store(wr))
            return true;
    }
    if (!ma_is_root(wr->node) && new_end <= mt_min_slots[wr->type] && !(mas->flags & MA_STATE_BULK))
        return false;
    if (need)
        *need = rcu ? 1 : 0;
    else
        mas_wr_node_store(wr, (unsigned char)new_end);
    return true;
}

// The store of one attempt when it stays within one leaf. False when it
// spans leaves or needs a split or rebalance; nothing was changed then.
bool mas_wr_store_leaf(ma_state* mas, void* entry, int* need, void** content)
{
    ma_wr_state wr{};
    wr.state = mas;
    wr.entry = entry;
    const unsigned long index = mas->index, last = mas->last;
    if (!mas_wr_walk(&wr))
        return false;
    mas_wr_end_piv(&wr);
    *content = wr.content;
    if (!mas->index && mas->last == ULONG_MAX) {
        mas_new_root(mas, nullptr, need);
        if (need) {
            mas->index = index;
            mas->last = last;
        }
        return true;
    }
    bool done = mas_wr_modify(&wr, need);
    if (!done || need || mas_is_err(mas)) {
        mas->index = index;
        mas->last = last;
    }
    return done;
}
}  // namespace

// One store attempt. With need given, nothing is written: *need receives the
// worst-case number of nodes the store takes.
void* mas_store_entry(ma_state* mas, void* entry, int* need)
{
    maple_tree* mt = mas->tree;
    void* root = mt->root;
    if (!xa_is_node(root))
        return mas_root_store(mas, entry, root, need);

    unsigned long index = mas->index, last = mas->last;
    if (!index && last == ULONG_MAX) {
        void* content = mtree_load(mt, 0);
        mas_new_root(mas, entry, need);
        return content;
    }

    {
        void* content = nullptr;
        if (mas_wr_store_leaf(mas, entry, need, &content))
            return mas_is_err(mas) ? nullptr : content;
    }

    mt_path L;
    void* content = mt_path_walk(mt, index, &L);
    const int h = L.depth;
    const mt_level& leaf = L.lv[h - 1];
    mt_node_view lv = mt_view(leaf.enode);
    const bool spanning = last > leaf.max || (!entry && last == leaf.max && last != ULONG_MAX);

    mt_path Rstore;
    mt_path* R = &L;
    unsigned r_off;
    if (spanning) {
        R = &Rstore;
        mt_path_walk(mt, last == ULONG_MAX ? last : last + 1, R);
        r_off = R->lv[h - 1].offset;
    } else {
        r_off = leaf.offset;
        while (r_off < leaf.end && lv.pivots[r_off] < last + 1)
            r_off++;
    }
    const mt_level& rleaf = R->lv[h - 1];
    mt_node_view rv = mt_view(rleaf.enode);
    bool has_right = last < rleaf.max;
    unsigned off = leaf.offset;

    if (!entry) {
        // NULL ranges never neighbour each other: swallow NULL neighbours.
        if (!lv.slots[off]) {
            index = mas_safe_min(lv.pivots, off, leaf.min);
        } else if (index == mas_safe_min(lv.pivots, off, leaf.min) && off && !lv.slots[off - 1]) {
            off--;
            index = mas_safe_min(lv.pivots, off, leaf.min);
        }
        if (has_right && !rv.slots[r_off]) {
            last = mas_safe_pivot(rv.pivots, r_off, rleaf.end, rleaf.max, rv.type);
            r_off++;
            has_right = last < rleaf.max;
        }
        if (!index && last == ULONG_MAX) {
            if (!need) {
                mas->index = index;
                mas->last = last;
            }
            mas_new_root(mas, nullptr, need);
            return content;
        }
    }

    unsigned long lo = mas_safe_min(lv.pivots, off, leaf.min);
    const bool has_pre = lo < index;
    const unsigned count = off + has_pre + 1u + (has_right ? rleaf.end - r_off + 1u : 0u);
    int nodes;
    if (spanning)
        nodes = h * 3 + 1;
    else if (count > MAPLE_RANGE64_SLOTS)
        nodes = h * 2 + 1;
    else
        nodes = h * 2 - 1;
    if (need) {
        *need = nodes;
        return content;
    }
    if (nodes) {
        mas_node_count_gfp(mas, nodes, MT_GFP_STORE);
        if (mas_is_err(mas))
            return nullptr;
    }
    mas->index = index;
    mas->last = last;

    ma_big_node b;
    mas_store_b_node(&b, leaf, off, has_pre, entry, index, last, false, 0);
    if (has_right)
        mas_mab_cp(&b, rleaf, r_off, rleaf.end);
    if (spanning)
        mas_spanning_rebalance(mas, &L, R, &b, h - 1, index, last);
    else
        mas_wr_bnode(mas, &L, &b);
    mas_state_walk(mas);
    return content;
}

namespace {

void mas_wr_setup(ma_state* mas)
{
    if (mas_is_none(mas) || mas_is_paused(mas) || mas_is_overflow(mas) || mas_is_underflow(mas))
        mas->node = MAS_START;
}

}  // namespace

void* mas_store(ma_state* mas, void* entry)
{
    mas_wr_setup(mas);
    if (mas->index > mas->last) {
        mas_set_err(mas, -EINVAL);
        return nullptr;
    }
    return mas_store_entry(mas, entry, nullptr);
}

int mas_store_gfp(ma_state* mas, void* entry, gfp_t gfp)
{
    mas_wr_setup(mas);
    if (mas->index > mas->last)
        return -EINVAL;
    do {
        mas_store_entry(mas, entry, nullptr);
    } while (mas_nomem(mas, gfp));
    if (mas_is_err(mas))
        return (int)xa_err(mas->node);
    return 0;
}

void mas_store_prealloc(ma_state* mas, void* entry)
{
    mas_wr_setup(mas);
    mas_store_entry(mas, entry, nullptr);
    BUG_ON(mas_is_err(mas));
    mas_destroy(mas);
}

int mas_preallocate(ma_state* mas, void* entry, gfp_t gfp)
{
    int need = 0;
    mas_wr_setup(mas);
    maple_enode* node = mas->node;
    mas_store_entry(mas, entry, &need);
    mas->node = node;
    if (need)
        mas_node_count_gfp(mas, need, gfp);
    if (likely(!mas_is_err(mas))) {
        mas->flags |= MA_STATE_PREALLOC;
        return 0;
    }
    long err = xa_err(mas->node);
    mas->alloc = mas_allocated(mas) ? mas->alloc : nullptr;
    if (mas->alloc)
        mas->alloc->request_count = 0;
    mas->node = MAS_START;
    mas_destroy(mas);
    mas->node = MAS_START;
    return (int)err;
}

namespace {

int mtree_store_args(void* entry, unsigned long index, unsigned long last)
{
    if (WARN_ON_ONCE(mt_is_reserved(entry)))
        return -EINVAL;
    return index > last ? -EINVAL : 0;
}

}  // namespace

int mtree_store_range(maple_tree* mt, unsigned long index, unsigned long last, void* entry, gfp_t gfp)
{
    if (int err = mtree_store_args(entry, index, last))
        return err;
    MA_STATE(mas, mt, index, last);
    mtree_lock(mt);
    int ret = mas_store_gfp(&mas, entry, gfp);
    mtree_unlock(mt);
    return ret;
}

int mtree_store(maple_tree* mt, unsigned long index, void* entry, gfp_t gfp)
{
    return mtree_store_range(mt, index, index, entry, gfp);
}

// Stores entry only where [index, last] is entirely NULL.
void mas_insert(ma_state* mas, void* entry)
{
    maple_tree* mt = mas->tree;
    void* root = mt->root;
    if (!xa_is_node(root)) {
        if (root && !mas->index) {
            mas_set_err(mas, -EEXIST);
            return;
        }
    } else {
        MA_STATE(probe, mt, mas->index, mas->index);
        void* content = mas_state_walk(&probe);
        if (content || probe.last < mas->last) {
            mas_set_err(mas, -EEXIST);
            return;
        }
    }
    if (!entry)
        return;
    mas->node = MAS_START;
    mas_store_entry(mas, entry, nullptr);
}

int mtree_insert_range(maple_tree* mt, unsigned long first, unsigned long last, void* entry, gfp_t gfp)
{
    if (int err = mtree_store_args(entry, first, last))
        return err;
    MA_STATE(mas, mt, first, last);
    mtree_lock(mt);
    do {
        mas_insert(&mas, entry);
    } while (mas_nomem(&mas, gfp));
    mtree_unlock(mt);
    if (mas_is_err(&mas))
        return (int)xa_err(mas.node);
    return 0;
}

int mtree_insert(maple_tree* mt, unsigned long index, void* entry, gfp_t gfp)
{
    return mtree_insert_range(mt, index, index, entry, gfp);
}

void* mas_erase(ma_state* mas)
{
    if (mas_is_none(mas) || mas_is_paused(mas))
        mas->node = MAS_START;
    mas->last = mas->index;
    void* entry = mas_state_walk(mas);
    if (!entry)
        return nullptr;
    do {
        mas->node = MAS_START;
        mas_store_entry(mas, nullptr, nullptr);
    } while (mas_nomem(mas, GFP_KERNEL));
    // Out of memory the entry is still in the tree: the caller must not
    // take it as removed (and release it), so nothing is reported erased.
    if (mas_is_err(mas))
        return nullptr;
    return entry;
}

void* mtree_erase(maple_tree* mt, unsigned long index)
{
    MA_STATE(mas, mt, index, index);
    mtree_lock(mt);
    void* entry = mas_erase(&mas);
    mtree_unlock(mt);
    return entry;
}

// The end of a bulk load: a last leaf left below its minimum takes entries
// from its left neighbour.
void mas_wr_fixup_bulk(ma_state* mas)
{
    maple_tree* mt = mas->tree;
    if (!xa_is_node(mt->root))
        return;
    mt_path L;
    mt_path_walk(mt, mas->index, &L);
    const int h = L.depth;
    const mt_level& leaf = L.lv[h - 1];
    if (h == 1 || leaf.end + 1u >= mt_min_slots[maple_leaf_64])
        return;
    mas->flags &= ~(MA_STATE_BULK | MA_STATE_PREALLOC | MA_STATE_REBALANCE);
    maple_enode* saved = mas->node;
    mas->node = MAS_START;
    mas_node_count_gfp(mas, h * 2 - 1, MT_GFP_STORE);
    if (mas_is_err(mas)) {
        // The tree stays valid, only with a small last leaf.
        mas->node = saved;
        return;
    }
    ma_big_node b;
    b.count = 0;
    mas_mab_cp(&b, leaf, 0, leaf.end);
    mt_path R = L;
    mas_spanning_rebalance(mas, &L, &R, &b, h - 1, 1, 0);
    mas->node = MAS_START;
}

}  // namespace orvek
