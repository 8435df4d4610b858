// Maple tree stores: the write walk into a write state, root stores, the
// in-leaf stores (exact fit, append, slot store, node store), the gap
// updates they need, the public store, insert and erase calls and the
// preallocation of a store's worst case. A store that does not fit one leaf
// goes on to the big-node writes (split, rebalance, spanning store).
//
// Every store obtains the nodes it may need before it changes anything, so
// that a failed allocation leaves the tree as it was. In RCU mode a store
// changes a live node only by a single-word write; everything else is built
// in new nodes and linked in with one pointer store. Outside RCU mode the
// in-leaf stores change the leaf in place.
#include "maple_tree_internal.h"

namespace orvek {

unsigned long mas_leaf_max_gap_of(maple_node* n, maple_type t, unsigned long min, unsigned long max)
{
    const unsigned long* pivots = ma_pivots(n, t);
    void* const* slots = ma_slots(n, t);
    const unsigned end = ma_data_end(n, t, pivots, max);
    // Slot i covers [prev + 1, pivots[i]], the end slot [prev + 1, max]; a
    // size is hi - lo + 1 in 32 bits, so the size of slot i is its pivot
    // minus the previous one (min - 1 before slot 0).
    unsigned long gap = 0, prev = min - 1;
    for (unsigned i = 0; i < end; i++) {
        if (!slots[i] && pivots[i] - prev > gap)
            gap = pivots[i] - prev;
        prev = pivots[i];
    }
    if (!slots[end] && max - prev > gap)
        gap = max - prev;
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

// Carries a node's largest gap up into its ancestors' gap arrays. A level
// whose largest gap does not change ends the climb; the parent's gaps are
// scanned again only when its largest one shrank.
void mas_update_gap_from(maple_tree* mt, maple_enode* e, unsigned long min, unsigned long max)
{
    if (!mt_is_alloc(mt))
        return;
    maple_node* node = mte_to_node(e);
    if (ma_is_root(node))
        return;
    unsigned long g = mt_node_max_gap(e, min, max);
    maple_node* p = mte_parent(node);
    unsigned char o = (unsigned char)mte_parent_slot(node);
    if (p->ma64.gap[o] == g)
        return;
    for (;;) {
        maple_arange64_node* pa = &p->ma64;
        const unsigned char m = pa->meta.gap;
        const unsigned long old = pa->gap[m];
        pa->gap[o] = g;
        if (old == g) {
            // The largest gap is unchanged; among equal gaps the highest
            // offset is named.
            if (o > m)
                pa->meta.gap = o;
            return;
        }
        if (o != m) {
            if (old > g)
                return;
            pa->meta.gap = o;
        } else if (g < old) {
            unsigned char best = pa->meta.end;
            for (unsigned i = pa->meta.end; i-- > 0;)
                if (pa->gap[i] > pa->gap[best])
                    best = (unsigned char)i;
            pa->meta.gap = best;
            g = pa->gap[best];
        }
        if (ma_is_root(p))
            return;
        o = (unsigned char)mte_parent_slot(p);
        p = mte_parent(p);
    }
}

namespace {

// Links a new node in place of a live one (one pointer store into the
// parent slot, or the root word), and marks the old one dead.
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

bool mt_is_reserved(const void* entry) { return xa_is_internal(entry) && mt_ul(entry) <= 1026; }

// Stores into an empty tree or over a root entry.
void* mas_root_store(ma_state* mas, void* entry, void* root)
{
    maple_tree* mt = mas->tree;
    void* content = mas->index ? nullptr : root;
    if (!entry) {
        if (!mas->index)
            rcu_assign_pointer(mt->root, static_cast<void*>(nullptr));
        mas->node = MAS_START;
        return content;
    }
    if (!mas->index && !mas->last && !xa_is_internal(entry)) {
        rcu_assign_pointer(mt->root, entry);
        mas->node = MAS_START;
        return content;
    }
    // Root expand: one leaf.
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
    mas->offset = (unsigned char)i;
    if (mas->last != ULONG_MAX) {
        i++;
        slots[i] = nullptr;
        pivots[i] = ULONG_MAX;
    }
    n->mr64.meta.end = (unsigned char)i;
    n->parent = mt_mk_root_parent(mt);
    mt_set_height(mt, 1);
    maple_enode* e = mt_mk_node(n, maple_leaf_64);
    mas->node = e;
    mas->min = 0;
    mas->max = ULONG_MAX;
    mas->depth = 1;
    rcu_assign_pointer(mt->root, mte_mk_root(e));
    return content;
}

// The write walk. From the state's node (the root from start), in each node
// find the slot that holds index and descend, filling the write state. With
// span set, false as soon as [index, last] runs past the slot's range (in a
// leaf, past the leaf), or ends on NULL at the leaf's end: the state is
// then at the node where that was found.
bool mas_wr_walk_common(ma_wr_state* wr, bool span)
{
    ma_state* mas = wr->state;
    if (!mas_is_active(mas)) {
        mas->node = mte_safe_root(mas->tree->root);
        mas->min = 0;
        mas->max = ULONG_MAX;
        mas->offset = 0;
        mas->depth = 0;
    }
    for (;;) {
        maple_node* n = mte_to_node(mas->node);
        maple_type t = mte_node_type(mas->node);
        unsigned long* pivots = ma_pivots(n, t);
        unsigned char end = ma_data_end(n, t, pivots, mas->max);
        unsigned char off = mas->offset;
        if (off > end || (off && pivots[off - 1] >= mas->index))
            off = 0;  // a positioned state whose index lies before its slot
        off = ma_pivot_scan(pivots, off, end, mas->index);
        mas->offset = off;
        unsigned long rmin = mas_safe_min(pivots, off, mas->min);
        unsigned long rmax = mas_safe_pivot(pivots, off, end, mas->max, t);
        const bool leaf = ma_is_leaf(t);
        if (span) {
            unsigned long bound = leaf && mas->last >= rmax ? mas->max : rmax;
            if (mas->last > bound || (mas->last == bound && !wr->entry && bound != ULONG_MAX))
                return false;
        }
        void** slots = ma_slots(n, t);
        wr->content = slots[off];
        if (leaf) {
            wr->node = n;
            wr->type = t;
            wr->pivots = pivots;
            wr->slots = slots;
            wr->node_end = end;
            wr->range_min = rmin;
            wr->range_max = rmax;
            return true;
        }
        mas->node = static_cast<maple_enode*>(wr->content);
        mas->min = rmin;
        mas->max = rmax;
        mas->offset = 0;
        mas->depth++;
    }
}

bool mas_wr_walk(ma_wr_state* wr) { return mas_wr_walk_common(wr, true); }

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
    if (!wr->content) {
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

// The end offset the leaf would have after the store.
unsigned char mas_wr_new_end(const ma_wr_state* wr)
{
    const ma_state* mas = wr->state;
    return (unsigned char)(wr->node_end + 2 - (wr->end_offset - mas->offset) - (mas->index == wr->range_min) -
                           (mas->last == wr->end_pivot));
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
// stack that is copied over the leaf. False when the leaf would be left
// too small: the big-node store rebalances it.
bool mas_wr_node_store(ma_wr_state* wr, unsigned char new_end)
{
    ma_state* mas = wr->state;
    maple_tree* mt = mas->tree;
    if (!ma_is_root(wr->node) && new_end <= mt_min_slots[wr->type] && !(mas->flags & MA_STATE_BULK))
        return false;
    const bool rcu = mt_in_rcu(mt);
    const unsigned npiv = MAPLE_RANGE64_SLOTS - 1;
    unsigned char src = wr->end_offset;
    if (mas->last == wr->end_pivot) {
        src++;
    } else if (wr->range_max == ULONG_MAX && (mas->flags & MA_STATE_BULK) && !ma_is_root(wr->node) &&
               wr->node_end > mt_min_slots[wr->type]) {
        // A bulk load whose last leaf is large enough needs no repair.
        mas->flags &= ~MA_STATE_REBALANCE;
    }

    maple_node scratch;
    maple_node* n;
    if (rcu) {
        mas_node_count_gfp(mas, 1, MT_GFP_STORE);
        if (mas_is_err(mas))
            return true;
        n = mas_pop_node(mas);
        if (!n)
            return true;
    } else {
        // Only the new contents are built and copied back.
        n = &scratch;
    }
    unsigned long* pivots = n->mr64.pivot;
    void** slots = n->mr64.slot;
    unsigned char off = mas->offset;
    // A leaf holds a few words: plain loops copy them for less than the
    // calls and set-up of a general copy.
    for (unsigned i = 0; i < off; i++) {
        slots[i] = wr->slots[i];
        pivots[i] = wr->pivots[i];
    }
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
    if (src <= wr->node_end) {
        // Below the old end each slot keeps its pivot; the end slot ends at
        // the node's maximum.
        for (unsigned s = src; s < wr->node_end; s++, j++) {
            slots[j] = wr->slots[s];
            if (j < npiv)
                pivots[j] = wr->pivots[s];
        }
        slots[j] = wr->slots[wr->node_end];
        if (j < npiv)
            pivots[j] = mas->max;
        j++;
    }
    if (rcu) {
        mas_wr_meta(n, new_end);
        n->parent = wr->node->parent;
        maple_enode* e = mt_mk_node(n, wr->type);
        mt_link_top(mas, e, mas->node, ma_is_root(wr->node), mt_height(mt));
        mas_retire_node(mas, wr->node);
        mas->node = e;
    } else {
        maple_node* leaf = wr->node;
        const unsigned count = new_end + 1u;
        const unsigned npiv_used = count < npiv ? count : npiv;
        memcpy(leaf->mr64.slot, slots, count * sizeof(void*));
        memcpy(leaf->mr64.pivot, pivots, npiv_used * sizeof(unsigned long));
        if (wr->node_end > new_end) {
            // The leaf shrank: clear what it held beyond its new end.
            const unsigned old_count = wr->node_end + 1u;
            memset(leaf->mr64.slot + count, 0, (old_count - count) * sizeof(void*));
            const unsigned old_piv = old_count < npiv ? old_count : npiv;
            if (old_piv > npiv_used)
                memset(leaf->mr64.pivot + npiv_used, 0, (old_piv - npiv_used) * sizeof(unsigned long));
        }
        mas_wr_meta(leaf, new_end);
    }
    mas_wr_gaps(wr);
    return true;
}

// The big-node store: the leaf's new contents no longer suit the leaf's own
// node, so they are gathered in a big node and committed as one node, a
// split or a rebalance.
void mas_wr_bnode(ma_wr_state* wr)
{
    ma_big_node b;
    mab_clear(&b);
    mas_store_b_node(wr, &b, wr->end_offset);
    mas_commit_b_node(wr, &b, wr->node_end);
}

// A store within one leaf, done in place where the tree's mode allows, else
// through the big node.
void mas_wr_modify(ma_wr_state* wr)
{
    ma_state* mas = wr->state;
    if (mas->index == wr->range_min && mas->last == wr->range_max) {
        // Exact fit: one slot changes.
        rcu_assign_pointer(wr->slots[mas->offset], wr->entry);
        if (!wr->content != !wr->entry)
            mas_wr_gaps(wr);
        return;
    }
    const unsigned char new_end = mas_wr_new_end(wr);
    if (new_end >= mt_slots[wr->type]) {
        mas_wr_bnode(wr);
        return;
    }
    const bool rcu = mt_in_rcu(mas->tree);
    if (!rcu && mas->offset == wr->node_end) {
        mas_wr_append(wr, new_end);
        return;
    }
    if (new_end == wr->node_end && mas_wr_slot_store(wr))
        return;
    if (!mas_wr_node_store(wr, new_end))
        mas_wr_bnode(wr);
}

// A store over [0, ULONG_MAX]: the whole tree is replaced.
void mas_new_root_store(ma_state* mas, void* entry)
{
    maple_tree* mt = mas->tree;
    void* old = mt->root;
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
    if (e) {
        mas->node = e;
        mas->min = 0;
        mas->max = ULONG_MAX;
        mas->offset = 0;
        mas->depth = 1;
    } else {
        mas->node = MAS_START;
    }
}

}  // namespace

bool mas_wr_walk_index(ma_wr_state* wr) { return mas_wr_walk_common(wr, false); }

void mas_new_root(ma_state* mas, void* entry) { mas_new_root_store(mas, entry); }

// One store attempt. Returns the value that was at index before.
void* mas_store_entry(ma_state* mas, void* entry)
{
    maple_tree* mt = mas->tree;
    void* root = mt->root;
    if (!xa_is_node(root))
        return mas_root_store(mas, entry, root);

    if (!mas->index && mas->last == ULONG_MAX) {
        // The entry at 0 as stored: the zero entry is returned as it is.
        MA_STATE(first, mt, 0, 0);
        void* content = mas_state_walk(&first);
        mas_new_root(mas, entry);
        return content;
    }

    ma_wr_state wr;
    mas_wr_state_init(&wr, mas, entry);
    if (!mas_wr_walk(&wr)) {
        mas_spanning_store(&wr);
        return mas_is_err(mas) ? nullptr : wr.content;
    }
    void* content = wr.content;
    mas_wr_end_piv(&wr);
    if (!mas->index && mas->last == ULONG_MAX) {
        mas_new_root(mas, entry);
        return content;
    }
    mas_wr_modify(&wr);
    return mas_is_err(mas) ? nullptr : content;
}

namespace {

// The store set-up: a positioned state is reused unless the store reaches
// past its node, or is a NULL store at a leaf's end, which may span.
void mas_wr_setup(ma_state* mas)
{
    if (mas_is_none(mas) || mas_is_paused(mas) || mas_is_overflow(mas) || mas_is_underflow(mas)) {
        mas->node = MAS_START;
        return;
    }
    if (!mas_is_active(mas))
        return;
    if (mas->last > mas->max || mas->index < mas->min)
        mas->node = MAS_START;
}

void mas_wr_setup_entry(ma_state* mas, void* entry)
{
    mas_wr_setup(mas);
    if (mas_is_active(mas) && !entry && mte_is_leaf(mas->node) && mas->last == mas->max)
        mas->node = MAS_START;
}

}  // namespace

void* mas_store(ma_state* mas, void* entry)
{
    mas_wr_setup_entry(mas, entry);
    if (mas->index > mas->last) {
        mas_set_err(mas, -EINVAL);
        return nullptr;
    }
    return mas_store_entry(mas, entry);
}

int mas_store_gfp(ma_state* mas, void* entry, gfp_t gfp)
{
    mas_wr_setup_entry(mas, entry);
    if (mas->index > mas->last)
        return -EINVAL;
    const unsigned long index = mas->index, last = mas->last;
    for (;;) {
        mas_store_entry(mas, entry);
        if (!mas_nomem(mas, gfp))
            break;
        // Run again from start over the range asked for.
        mas->index = index;
        mas->last = last;
    }
    if (mas_is_err(mas))
        return (int)xa_err(mas->node);
    return 0;
}

void mas_store_prealloc(ma_state* mas, void* entry)
{
    mas_wr_setup_entry(mas, entry);
    mas_store_entry(mas, entry);
    BUG_ON(mas_is_err(mas));
    mas_destroy(mas);
}

namespace {

// The worst-case number of nodes a store of entry over the state's range
// takes, tested in the order of the preallocation table. The state is left
// where the walk ended.
int mas_prealloc_calc(ma_state* mas, void* entry)
{
    maple_tree* mt = mas->tree;
    if (!mas->index && mas->last == ULONG_MAX)
        return 1;
    if (!xa_is_node(mt->root))
        return 1;
    const unsigned height = mt_height(mt);
    ma_wr_state wr;
    mas_wr_state_init(&wr, mas, entry);
    if (!mas_wr_walk(&wr))
        return (int)(height * 3 + 1);
    // The store widens a NULL store over NULL neighbours before it tests
    // for an exact fit, and so does this count: a NULL written over an
    // existing range next to a NULL range is no exact fit.
    const unsigned long index = mas->index, last = mas->last;
    const unsigned char offset = mas->offset;
    mas_wr_end_piv(&wr);
    const bool exact = wr.range_min == mas->index && wr.range_max == mas->last;
    const unsigned char new_end = mas_wr_new_end(&wr);
    const unsigned char end_offset = wr.end_offset, wide_offset = mas->offset;
    // The store recomputes the widened range itself.
    mas->index = index;
    mas->last = last;
    mas->offset = offset;
    if (exact)
        return 0;
    if (new_end == wr.node_end) {
        if (!mt_in_rcu(mt))
            return 0;
        if (end_offset == wide_offset + 1)
            return 0;
    }
    if (new_end >= mt_slots[wr.type])
        return (int)(height * 2 + 1);
    if (ma_is_root(wr.node))
        return 1;
    if (new_end - 1 <= mt_min_slots[wr.type])
        return (int)(height * 2 - 1);
    return 1;
}

}  // namespace

int mas_preallocate(ma_state* mas, void* entry, gfp_t gfp)
{
    mas_wr_setup_entry(mas, entry);
    const int request = mas_prealloc_calc(mas, entry);
    if (request)
        mas_node_count_gfp(mas, request, gfp);
    mas->flags |= MA_STATE_PREALLOC;
    if (likely(!mas_is_err(mas)))
        return 0;
    long err = xa_err(mas->node);
    if (mas_allocated(mas))
        mas->alloc->request_count = 0;
    else
        mas->alloc = nullptr;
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
        mas->node = MAS_START;
    } else {
        mas->node = MAS_START;
        ma_wr_state wr;
        mas_wr_state_init(&wr, mas, entry);
        if (!mas_wr_walk(&wr) || wr.content || wr.range_max < mas->last) {
            mas_set_err(mas, -EEXIST);
            return;
        }
        if (!entry)
            return;
        // The walk positioned the state in the leaf: the store reuses it.
        wr.end_offset = mas->offset;
        wr.end_pivot = wr.range_max;
        mas_wr_modify(&wr);
        return;
    }
    if (!entry)
        return;
    mas_store_entry(mas, entry);
}

int mtree_insert_range(maple_tree* mt, unsigned long first, unsigned long last, void* entry, gfp_t gfp)
{
    if (int err = mtree_store_args(entry, first, last))
        return err;
    MA_STATE(mas, mt, first, last);
    mtree_lock(mt);
    do {
        mas.index = first;
        mas.last = last;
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
    // The state's index and last are now the entry's range; store NULL
    // over it from start, so that a NULL store at a leaf's end is seen as
    // spanning.
    const unsigned long index = mas->index, last = mas->last;
    do {
        mas->node = MAS_START;
        mas->index = index;
        mas->last = last;
        mas_store_entry(mas, nullptr);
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

}  // namespace orvek
