// Maple tree writes that rebuild nodes: the big node that gathers one level
// of a write, its commit as one node, a split or a rebalance, the spanning
// store, the level-by-level rebuild that rebalance and spanning stores
// share, the swap of a new subtree into the tree, and the repair of a bulk
// load's last leaf.
//
// Every such write takes all the nodes it may need before it changes
// anything. New nodes are complete before the one pointer store that links
// them in; the nodes they replace are marked dead right after it.
#include <initializer_list>

#include "maple_tree_internal.h"

namespace orvek {

// ---- Moving a writer's state ----------------------------------------------

unsigned char mas_data_end(const ma_state* mas)
{
    maple_node* n = mte_to_node(mas->node);
    maple_type t = mte_node_type(mas->node);
    return ma_data_end(n, t, ma_pivots(n, t), mas->max);
}

// Moves to the parent, whose bounds are found by climbing until an ancestor
// slot gives each of them. The offset becomes the node's slot in the parent.
void mas_ascend(ma_state* mas)
{
    maple_node* n = mte_to_node(mas->node);
    if (ma_is_root(n)) {
        mas->offset = 0;
        mas->min = 0;
        mas->max = ULONG_MAX;
        return;
    }
    const maple_type pt = mt_internal_type(mas->tree);
    maple_node* p = mte_parent(n);
    mas->offset = (unsigned char)mte_parent_slot(n);
    mas->node = mt_mk_node(p, pt);
    bool set_min = !mas->min, set_max = mas->max == ULONG_MAX;
    unsigned long min = 0, max = ULONG_MAX;
    for (maple_node* c = p; !ma_is_root(c) && (!set_min || !set_max);) {
        maple_node* a = mte_parent(c);
        unsigned slot = mte_parent_slot(c);
        const unsigned long* pivots = ma_pivots(a, pt);
        if (!set_min && slot) {
            set_min = true;
            min = pivots[slot - 1] + 1;
        }
        if (!set_max && slot < mt_pivots[pt]) {
            set_max = true;
            max = pivots[slot];
        }
        c = a;
    }
    mas->min = min;
    mas->max = max;
}

// Moves to the child at the state's offset. A node's end slot stores its
// max as pivot when it has a pivot, so the pivot is the child's max.
void mas_descend(ma_state* mas)
{
    maple_node* n = mte_to_node(mas->node);
    maple_type t = mte_node_type(mas->node);
    const unsigned long* pivots = ma_pivots(n, t);
    const unsigned char off = mas->offset;
    if (off)
        mas->min = pivots[off - 1] + 1;
    if (off < mt_pivots[t])
        mas->max = pivots[off];
    mas->node = static_cast<maple_enode*>(ma_slots(n, t)[off]);
}

bool mas_prev_sibling(ma_state* mas)
{
    if (mte_is_root(mas->node))
        return false;
    unsigned slot = mte_parent_slot(mte_to_node(mas->node));
    if (!slot)
        return false;
    mas_ascend(mas);
    mas->offset = (unsigned char)(slot - 1);
    mas_descend(mas);
    return true;
}

bool mas_next_sibling(ma_state* mas)
{
    if (mte_is_root(mas->node))
        return false;
    ma_state parent = *mas;
    mas_ascend(&parent);
    parent.offset = (unsigned char)(mte_parent_slot(mte_to_node(mas->node)) + 1);
    if (parent.offset > mas_data_end(&parent))
        return false;
    *mas = parent;
    mas_descend(mas);
    return true;
}

// Walks from the state's node (with its bounds) down to the leaf that holds
// index; index and last become that slot's range.
void mas_wr_walk_down(ma_state* mas)
{
    maple_enode* e = mas->node;
    unsigned long min = mas->min, max = mas->max;
    for (;;) {
        maple_node* n = mte_to_node(e);
        maple_type t = mte_node_type(e);
        const unsigned long* pivots = ma_pivots(n, t);
        unsigned char end = ma_data_end(n, t, pivots, max);
        unsigned char off = 0;
        while (off < end && pivots[off] < mas->index)
            off++;
        unsigned long lo = mas_safe_min(pivots, off, min);
        unsigned long hi = mas_safe_pivot(pivots, off, end, max, t);
        if (ma_is_leaf(t)) {
            mas->node = e;
            mas->offset = off;
            mas->index = lo;
            mas->last = hi;
            mas->min = min;
            mas->max = max;
            return;
        }
        e = static_cast<maple_enode*>(ma_slots(n, t)[off]);
        min = lo;
        max = hi;
        mas->depth++;
    }
}

unsigned long mas_max_gap(ma_state* mas) { return mt_node_max_gap(mas->node, mas->min, mas->max); }

void mas_update_gap(ma_state* mas) { mas_update_gap_from(mas->tree, mas->node, mas->min, mas->max); }

namespace {

bool mas_is_root_limits(const ma_state* mas) { return !mas->min && mas->max == ULONG_MAX; }

void mas_set_parent(maple_enode* child, maple_enode* parent, unsigned slot)
{
    if (ma_is_leaf(mte_node_type(parent)))
        BUG();
    mte_to_node(child)->parent = mt_mk_parent(mte_to_node(parent), slot);
}

maple_enode* mas_new_ma_node(ma_state* mas, const ma_big_node* b)
{
    return mt_mk_node(mas_pop_node(mas), b->type);
}

// ---- The big node ---------------------------------------------------------

// How many entries a big node of type t can take: each one copied in gets a
// pivot, and for gap-range nodes a gap, whose array shares storage with the
// upper slots. The array that binds is named in an overflow report, with
// the copy's source position.
unsigned mab_limit(maple_type t) { return t == maple_arange_64 ? MAPLE_BIG_NODE_GAPS : MAPLE_BIG_NODE_SLOTS - 1; }

#define MAB_SITE_AT(field, line) field " (" __FILE__ ":" #line ")"
#define MAB_SITE(field, line) MAB_SITE_AT(field, line)
#define MAB_FIELD(t, line) ((t) == maple_arange_64 ? MAB_SITE("ma_big_node.gap", line) : MAB_SITE("ma_big_node.pivot", line))

}  // namespace

// Copies slots first..last (clamped to the node's end) of the state's node
// into the big node from position pos, and leaves the big node's end as the
// entry count.
void mas_mab_cp(const ma_state* mas, unsigned first, unsigned last, ma_big_node* b, unsigned pos)
{
    maple_node* n = mte_to_node(mas->node);
    maple_type t = mte_node_type(mas->node);
    const unsigned long* pivots = ma_pivots(n, t);
    void** slots = ma_slots(n, t);
    const unsigned end = ma_data_end(n, t, pivots, mas->max);
    if (last > end)
        last = end;
    if (first > last) {
        b->end = (unsigned char)pos;
        return;
    }
    unsigned count = last - first + 1;
    if (pos + count > mab_limit(t)) {
        WARN_ONCE(1, "memcpy: detected field-spanning write (size %zu) of single %s (size %zu)\n",
                  (size_t)(pos + count) * sizeof(void*), MAB_FIELD(t, __LINE__),
                  (size_t)mab_limit(t) * sizeof(void*));
        count = mab_limit(t) - pos;
        last = first + count - 1;
    }
    memcpy(b->slot + pos, slots + first, count * sizeof(void*));
    const unsigned stored = last < end ? last + 1 : end;  // pivots first..stored-1 are in the node
    if (stored > first)
        memcpy(b->pivot + pos, pivots + first, (stored - first) * sizeof(unsigned long));
    if (last == end)
        b->pivot[pos + count - 1] = mas->max;
    if (t == maple_arange_64)
        memcpy(b->gap + pos, ma_gaps(n, t) + first, count * sizeof(unsigned long));
    b->end = (unsigned char)(pos + count);
}

// Writes big-node entries first..last into the state's node (zeroed, or
// cleared beyond the entries), with its metadata. With new_max, the state's
// max becomes the last pivot copied.
void mab_mas_cp(const ma_big_node* b, unsigned first, unsigned last, ma_state* mas, bool new_max)
{
    maple_node* n = mte_to_node(mas->node);
    maple_type t = mte_node_type(mas->node);
    unsigned long* pivots = ma_pivots(n, t);
    void** slots = ma_slots(n, t);
    const unsigned npiv = mt_pivots[t];
    if (last - first > npiv)
        last--;
    const unsigned count = last - first + 1;
    memcpy(slots, b->slot + first, count * sizeof(void*));
    memcpy(pivots, b->pivot + first, (count < npiv ? count : npiv) * sizeof(unsigned long));
    if (new_max)
        mas->max = b->pivot[last];
    const unsigned char end = (unsigned char)(count - 1);
    if (t == maple_arange_64) {
        unsigned long* gaps = ma_gaps(n, t);
        unsigned char best = 0;
        for (unsigned i = 0; i < count; i++) {
            gaps[i] = b->gap[first + i];
            if (gaps[i] >= gaps[best])
                best = (unsigned char)i;
        }
        n->ma64.meta.end = end;
        n->ma64.meta.gap = best;
    } else if (end < npiv) {
        n->mr64.meta.end = end;
        n->mr64.meta.gap = 0;
    }
}

// Moves the big node's entries (its end is the count) up by shift, to make
// room in front.
void mab_shift_right(ma_big_node* b, unsigned shift)
{
    const unsigned count = b->end;
    if (count + shift > mab_limit(b->type)) {
        WARN_ONCE(1, "memmove: detected field-spanning write (size %zu) of single %s (size %zu)\n",
                  (size_t)(count + shift) * sizeof(void*), MAB_FIELD(b->type, __LINE__),
                  (size_t)mab_limit(b->type) * sizeof(void*));
        return;
    }
    memmove(b->pivot + shift, b->pivot, count * sizeof(unsigned long));
    memmove(b->slot + shift, b->slot, count * sizeof(void*));
    if (b->type == maple_arange_64)
        memmove(b->gap + shift, b->gap, count * sizeof(unsigned long));
}

namespace {

// Appends a new node of a level, with its largest gap and its max as pivot.
void mab_set_b_end(ma_big_node* b, ma_state* mas, maple_enode* entry)
{
    if (!entry)
        return;
    b->slot[b->end] = entry;
    if (mt_is_alloc(mas->tree))
        b->gap[b->end] = mas_max_gap(mas);
    b->pivot[b->end++] = mas->max;
}

// A split point on a NULL slot moves so that the left node does not end on
// NULL: up when the right side stays sufficient, else down.
unsigned char mab_no_null_split(const ma_big_node* b, unsigned char split, unsigned char slot_count)
{
    if (!b->slot[split]) {
        if (split < slot_count - 1 && b->end - split > mt_min_slots[b->type])
            split++;
        else
            split--;
    }
    return split;
}

// The last entry of the left node when the big node is cut; *mid_split is
// the last entry of a middle node when three are needed, else 0. An
// in-order bulk load leaves the right node just at its minimum.
unsigned char mab_calc_split(ma_state* mas, const ma_big_node* b, unsigned char* mid_split)
{
    const unsigned char e = b->end, slot_count = mt_slots[b->type];
    *mid_split = 0;
    if (mas->flags & MA_STATE_BULK) {
        unsigned char split = (unsigned char)(e - mt_min_slots[b->type]);
        if (!ma_is_leaf(b->type))
            return split;
        mas->flags |= MA_STATE_REBALANCE;
        if (!b->slot[split])
            split--;
        return split;
    }
    unsigned char split = e / 2;
    if (e >= 2 * slot_count || (!b->slot[split] && e >= 2 * slot_count - 1)) {
        split = e / 3;
        *mid_split = (unsigned char)(split * 2);
    }
    split = mab_no_null_split(b, split, slot_count);
    if (*mid_split)
        *mid_split = mab_no_null_split(b, *mid_split, slot_count);
    return split;
}

// A bulk load whose last leaf ends up large enough needs no repair.
void mas_bulk_rebalance(ma_state* mas, unsigned char end, maple_type t)
{
    if (!(mas->flags & MA_STATE_BULK) || mte_is_root(mas->node))
        return;
    if (end > mt_min_slots[t])
        mas->flags &= ~MA_STATE_REBALANCE;
}

void mas_node_or_none(ma_state* mas, maple_enode* enode) { mas->node = enode ? enode : MAS_NONE; }

}  // namespace

void mas_store_b_node(ma_wr_state* wr, ma_big_node* b, unsigned char offset_end)
{
    ma_state* mas = wr->state;
    b->type = wr->type;
    unsigned char b_end = 0;
    unsigned char slot = mas->offset;
    unsigned long piv;
    if (slot) {
        mas_mab_cp(mas, 0, slot - 1u, b, 0);
        b_end = b->end;
        piv = b->pivot[b_end - 1];
    } else {
        piv = mas->min - 1;  // wraps to ULONG_MAX for min 0; only piv + 1 is used
    }
    if (piv + 1 < mas->index) {
        // The old range begins before index and keeps its start.
        b->slot[b_end] = wr->content;
        b->pivot[b_end++] = mas->index - 1;
    }
    mas->offset = b_end;
    b->slot[b_end] = wr->entry;
    b->pivot[b_end] = mas->last;
    if (mas->last >= mas->max) {
        b->end = b_end;
        return;
    }
    // The rest of the range that held last keeps its old content.
    piv = mas_safe_pivot(wr->pivots, offset_end, wr->node_end, mas->max, wr->type);
    if (piv > mas->last) {
        if (piv == ULONG_MAX)
            mas_bulk_rebalance(mas, wr->node_end, wr->type);
        if (offset_end != slot)
            wr->content = wr->slots[offset_end];
        b->slot[++b_end] = wr->content;
        b->pivot[b_end] = piv;
    }
    slot = offset_end + 1;
    if (slot > wr->node_end) {
        b->end = b_end;
        return;
    }
    mas_mab_cp(mas, slot, wr->node_end, b, ++b_end);
    b->end--;
}

namespace {

// Links a node that replaces one node, and retires the old one.
void mas_replace_node(ma_state* mas, maple_enode* old_enode)
{
    maple_tree* mt = mas->tree;
    maple_node* nn = mte_to_node(mas->node);
    maple_node* old = mte_to_node(old_enode);
    if (ma_is_root(old)) {
        nn->parent = mt_mk_root_parent(mt);
        rcu_assign_pointer(mt->root, mte_mk_root(mas->node));
    } else {
        maple_node* p = mte_parent(old);
        rcu_assign_pointer(ma_slots(p, mt_internal_type(mt))[mte_parent_slot(old)], static_cast<void*>(mas->node));
    }
    mte_set_node_dead(old);
    mas_retire_node(mas, old);
}

// ---- Split ----------------------------------------------------------------

// Gives the node of a state of the level below its parent among the new
// left and right nodes, by its position in this level's big node.
void mas_set_split_parent(ma_state* mas, maple_enode* left, maple_enode* right, unsigned* slot, unsigned split)
{
    if (mas_is_none(mas))
        return;
    if (*slot <= split)
        mas_set_parent(mas->node, left, *slot);
    else if (right)
        mas_set_parent(mas->node, right, *slot - split - 1);
    (*slot)++;
}

void mast_split_data(ma_subtree_state* mast, ma_state* mas, unsigned char split)
{
    ma_big_node* b = mast->big_node;
    mab_mas_cp(b, 0, split, mast->new_left, true);
    mab_mas_cp(b, split + 1u, b->end, mast->new_right, false);
    maple_node* old = mte_to_node(mas->node);
    mast->new_left->offset = ma_is_root(old) ? 0 : (unsigned char)mte_parent_slot(old);
    mast->new_left->max = b->pivot[split];
    mast->new_right->min = mast->new_left->max + 1;
    if (mte_is_leaf(mas->node))
        return;
    unsigned p_slot = mast->old_left->offset;
    mas_set_split_parent(mast->old_left, mast->new_left->node, mast->new_right->node, &p_slot, split);
    mas_set_split_parent(mast->old_right, mast->new_left->node, mast->new_right->node, &p_slot, split);
}

// The parent's new contents: its slots before the old node, the new left
// and right, and its slots after the skip old ones.
void mast_fill_bnode(ma_subtree_state* mast, ma_state* mas, unsigned char skip)
{
    ma_big_node* b = mast->big_node;
    mab_clear(b);
    bool cp = true;
    if (mte_is_root(mas->node))
        cp = false;
    else
        mas_ascend(mas);
    if (cp && mast->new_left->offset)
        mas_mab_cp(mas, 0, mast->new_left->offset - 1u, b, 0);
    const unsigned char split = b->end;
    mab_set_b_end(b, mast->new_left, mast->new_left->node);
    mast->new_right->offset = b->end;
    mab_set_b_end(b, mast->new_right, mast->new_right->node);
    if (b->pivot[b->end - 1] == mas->max)
        cp = false;
    if (cp)
        mas_mab_cp(mas, split + skip, mt_slots[mte_node_type(mas->node)] - 1u, b, b->end);
    b->end--;
    b->type = mte_node_type(mas->node);
}

// The node above the split that takes the new left and right; a new root
// when the root split.
void mas_split_final_node(ma_subtree_state* mast, ma_state* mas, int height)
{
    ma_big_node* b = mast->big_node;
    if (mte_is_root(mas->node)) {
        b->type = mt_internal_type(mas->tree);
        mas->depth = (unsigned char)height;
    }
    maple_enode* ancestor = mas_new_ma_node(mas, b);
    mas_set_parent(mast->new_left->node, ancestor, mast->new_left->offset);
    mas_set_parent(mast->new_right->node, ancestor, mast->new_right->offset);
    mte_to_node(ancestor)->parent = mte_to_node(mas->node)->parent;
    mast->new_left->node = ancestor;
    mast->new_left->min = mas->min;
    mab_mas_cp(b, 0, b->end, mast->new_left, true);
    mas->offset = b->end - 1;
}

// Shares an overflowing node's entries with a sibling on one side that has
// room, so that the parent gains no child and the split stops climbing.
bool mas_push_data(ma_state* mas, int height, ma_subtree_state* mast, bool left)
{
    ma_big_node* b = mast->big_node;
    ma_state tmp = *mas;
    if (left ? !mas_prev_sibling(&tmp) : !mas_next_sibling(&tmp))
        return false;
    const unsigned char end = mas_data_end(&tmp);
    const unsigned slot_total = b->end + end;
    unsigned space = 2u * mt_slots[mte_node_type(mas->node)] - 2u;
    if (ma_is_leaf(b->type))
        space--;  // no three-way split
    if (mas->max == ULONG_MAX)
        space--;
    if (slot_total >= space)
        return false;

    if (left) {
        b->end++;
        mab_shift_right(b, end + 1u);
        mas_mab_cp(&tmp, 0, end, b, 0);
    } else {
        mas_mab_cp(&tmp, 0, end, b, b->end + 1u);
    }
    b->end = (unsigned char)(slot_total + 1);
    unsigned char split = (unsigned char)(mt_slots[b->type] - 2);
    if (left) {
        // The sibling is now the old node on this level.
        maple_alloc* alloc = mas->alloc;
        const unsigned char depth = mas->depth, flags = mas->flags;
        const unsigned long index = mas->index, last = mas->last;
        *mas = tmp;
        mas->alloc = alloc;
        mas->depth = depth;
        mas->flags = flags;
        mas->index = index;
        mas->last = last;
        maple_enode* l = mast->new_left->node;
        *mast->new_left = tmp;
        mast->new_left->node = l;
    } else {
        maple_enode* r = mast->new_right->node;
        *mast->new_right = tmp;
        mast->new_right->node = r;
        split = (unsigned char)(slot_total - split);
    }
    split = mab_no_null_split(b, split, mt_slots[b->type]);
    if (left)
        mast->old_left->offset += end + 1;
    mast_split_data(mast, mas, split);
    mast_fill_bnode(mast, mas, 2);
    mas_split_final_node(mast, mas, height + 1);
    return true;
}

// Split: a leaf whose new contents overflow one node is cut in two (or
// shares them with a sibling), and the parent takes the extra child; that
// may overflow the parent in turn, up to a new root above the old one.
void mas_split(ma_state* mas, ma_big_node* b)
{
    maple_tree* mt = mas->tree;
    ma_state l_mas = MA_STATE_INIT(mt, mas->index, mas->last);
    ma_state r_mas = l_mas, prev_l_mas = l_mas, prev_r_mas = l_mas;
    prev_l_mas.node = prev_r_mas.node = MAS_NONE;

    mas->depth = (unsigned char)mt_height(mt);
    mas_node_count_gfp(mas, 1 + mas->depth * 2, MT_GFP_STORE);
    if (mas_is_err(mas))
        return;

    ma_subtree_state mast = {&prev_l_mas, &prev_r_mas, &l_mas, nullptr, &r_mas, b};
    int height = 0;
    while (height++ <= mas->depth) {
        if (mt_slots[b->type] > b->end) {
            mas_split_final_node(&mast, mas, height);
            break;
        }
        l_mas = r_mas = *mas;
        l_mas.node = mas_new_ma_node(mas, b);
        r_mas.node = mas_new_ma_node(mas, b);
        if (mas_push_data(mas, height, &mast, true))
            break;
        if (mas_push_data(mas, height, &mast, false))
            break;
        unsigned char mid_split;
        unsigned char split = mab_calc_split(mas, b, &mid_split);
        mast_split_data(&mast, mas, split);
        r_mas.max = mas->max;
        mast_fill_bnode(&mast, mas, 1);
        prev_l_mas = l_mas;
        prev_r_mas = r_mas;
    }
    maple_enode* old = mas->node;
    mas->node = l_mas.node;
    mas_topiary_replace(mas, old);
    if (!mte_is_leaf(mas->node))
        mas_update_gap(mas);
    mas_wr_walk_down(mas);
}

// ---- The level loop of rebalances and spanning stores ----------------------

// Cuts the level's big node into a new left node, and a right (and middle)
// node when it does not fit one. Returns the left node's last entry.
unsigned char mas_mab_to_node(ma_state* mas, ma_big_node* b, maple_enode** left, maple_enode** right,
                              maple_enode** middle, unsigned char* mid_split)
{
    unsigned char split;
    *left = mas_new_ma_node(mas, b);
    *right = nullptr;
    *middle = nullptr;
    *mid_split = 0;
    if (b->end < mt_slots[b->type]) {
        split = b->end;
    } else {
        split = mab_calc_split(mas, b, mid_split);
        *right = mas_new_ma_node(mas, b);
    }
    if (*mid_split)
        *middle = mas_new_ma_node(mas, b);
    return split;
}

// Re-parents the previous level's new nodes onto this level's, by which
// side of the split their positions in the big node fall.
void mast_set_split_parents(ma_subtree_state* mast, maple_enode* left, maple_enode* middle, maple_enode* right,
                            unsigned char split, unsigned char mid_split)
{
    if (mas_is_none(mast->new_left))
        return;
    unsigned slot = mast->new_left->offset;
    for (ma_state* child : {mast->new_left, mast->new_middle, mast->new_right}) {
        if (mas_is_none(child))
            continue;
        if (slot <= split)
            mas_set_parent(child->node, left, slot);
        else if (middle && slot <= mid_split)
            mas_set_parent(child->node, middle, slot - split - 1);
        else if (middle)
            mas_set_parent(child->node, right, slot - mid_split - 1);
        else if (right)
            mas_set_parent(child->node, right, slot - split - 1);
        slot++;
    }
}

void mast_cp_to_nodes(ma_subtree_state* mast, maple_enode* left, maple_enode* middle, maple_enode* right,
                      unsigned char split, unsigned char mid_split)
{
    ma_big_node* b = mast->big_node;
    bool new_lmax = true;
    mas_node_or_none(mast->new_left, left);
    mas_node_or_none(mast->new_middle, middle);
    mas_node_or_none(mast->new_right, right);
    mast->new_left->min = mast->old_left->min;
    if (split == b->end) {
        mast->new_left->max = mast->old_right->max;
        new_lmax = false;
    }
    mab_mas_cp(b, 0, split, mast->new_left, new_lmax);
    if (middle) {
        mab_mas_cp(b, split + 1u, mid_split, mast->new_middle, true);
        mast->new_middle->min = b->pivot[split] + 1;
        split = mid_split;
    }
    mast->new_right->max = mast->old_right->max;
    if (right) {
        mab_mas_cp(b, split + 1u, b->end, mast->new_right, false);
        mast->new_right->min = b->pivot[split] + 1;
    }
}

// The slot of the state's node whose range holds index.
unsigned char mas_node_slot_of(const ma_state* mas, unsigned long index)
{
    maple_node* n = mte_to_node(mas->node);
    maple_type t = mte_node_type(mas->node);
    const unsigned long* pivots = ma_pivots(n, t);
    const unsigned char end = ma_data_end(n, t, pivots, mas->max);
    unsigned char off = 0;
    while (off < end && pivots[off] < index)
        off++;
    return off;
}

// Both old sides move to their parents; the right side re-finds its slot
// for the new right max, the left side for the new left min.
void mast_ascend(ma_subtree_state* mast)
{
    ma_state* l = mast->old_left;
    ma_state* r = mast->old_right;
    mas_ascend(l);
    mas_ascend(r);
    r->index = mast->new_right->max;
    if (r->last < r->index)
        r->last = r->index;
    r->offset = mas_node_slot_of(r, r->index);
    l->index = mast->new_left->min;
    l->offset = mas_node_slot_of(l, l->index);
    mast->big_node->type = mte_node_type(l->node);
}

void mast_combine_cp_left(ma_subtree_state* mast)
{
    const unsigned char l_slot = mast->old_left->offset;
    if (l_slot)
        mas_mab_cp(mast->old_left, 0, l_slot - 1u, mast->big_node, 0);
}

void mast_combine_cp_right(ma_subtree_state* mast)
{
    ma_big_node* b = mast->big_node;
    if (b->pivot[b->end - 1] >= mast->old_right->max)
        return;
    mas_mab_cp(mast->old_right, mast->old_right->offset + 1u, MAPLE_RANGE64_SLOTS, b, b->end);
    mast->old_right->last = mast->old_right->max;
}

bool mast_sufficient(const ma_subtree_state* mast)
{
    return mast->big_node->end > mt_min_slots[mte_node_type(mast->old_left->node)];
}

bool mast_overflow(const ma_subtree_state* mast)
{
    return mast->big_node->end >= mt_slots[mte_node_type(mast->old_left->node)];
}

void mast_rebalance_next(ma_subtree_state* mast)
{
    mas_mab_cp(mast->old_right, 0, MAPLE_RANGE64_SLOTS, mast->big_node, mast->big_node->end);
    mast->old_right->last = mast->old_right->max;
}

void mast_rebalance_prev(ma_subtree_state* mast)
{
    ma_big_node* b = mast->big_node;
    const unsigned char end = mas_data_end(mast->old_left) + 1;
    const unsigned char b_end = b->end;
    mab_shift_right(b, end);
    mas_mab_cp(mast->old_left, 0, end - 1u, b, 0);
    mast->new_left->min = mast->old_left->min;
    mast->old_left->index = mast->old_left->min;
    b->end = (unsigned char)(end + b_end);
    mast->new_left->offset += end;
}

// Pulls the nearest neighbour of the old sides at their level into the big
// node: the next node to the right if there is one below a common
// ancestor's next slot, else the previous one to the left. False, with
// nothing changed, when the root is reached with neither.
bool mast_spanning_rebalance(ma_subtree_state* mast)
{
    const ma_state r_tmp = *mast->old_right;
    const ma_state l_tmp = *mast->old_left;
    unsigned char depth = 0;
    do {
        mas_ascend(mast->old_right);
        mas_ascend(mast->old_left);
        depth++;
        if (mast->old_right->offset < mas_data_end(mast->old_right)) {
            mast->old_right->offset++;
            do {
                mas_descend(mast->old_right);
                mast->old_right->offset = 0;
            } while (--depth);
            mast_rebalance_next(mast);
            *mast->old_left = l_tmp;
            return true;
        }
        if (mast->old_left->offset != 0) {
            mast->old_left->offset--;
            do {
                mas_descend(mast->old_left);
                mast->old_left->offset = mas_data_end(mast->old_left);
            } while (--depth);
            mast_rebalance_prev(mast);
            *mast->old_right = r_tmp;
            return true;
        }
    } while (!mte_is_root(mast->old_right->node));
    *mast->old_right = r_tmp;
    *mast->old_left = l_tmp;
    return false;
}

// Builds the new nodes of each level from the big node, from the leaves up
// to the top, and swaps the new subtree in. count is the number of levels
// to build.
void mas_spanning_rebalance(ma_state* mas, ma_subtree_state* mast, unsigned char count)
{
    maple_tree* mt = mas->tree;
    ma_big_node* b = mast->big_node;
    ma_state l_mas = MA_STATE_INIT(mt, mas->index, mas->index);
    ma_state r_mas = MA_STATE_INIT(mt, mas->index, mas->last);
    ma_state m_mas = MA_STATE_INIT(mt, mas->index, mas->index);
    l_mas.node = r_mas.node = m_mas.node = MAS_NONE;
    mast->new_left = &l_mas;
    mast->new_middle = &m_mas;
    mast->new_right = &r_mas;
    maple_enode *left = nullptr, *middle = nullptr, *right = nullptr;

    // A level that is not the whole tree and too small takes in a neighbour.
    if ((mast->old_left->min != 0 || mast->old_right->max != ULONG_MAX) && b->end <= mt_min_slots[b->type])
        mast_spanning_rebalance(mast);

    l_mas.depth = 0;
    bool new_root = false;
    while (count--) {
        b->end--;
        b->type = mte_node_type(mast->old_left->node);
        unsigned char mid_split;
        unsigned char split = mas_mab_to_node(mas, b, &left, &right, &middle, &mid_split);
        mast_set_split_parents(mast, left, middle, right, split, mid_split);
        mast_cp_to_nodes(mast, left, middle, right, split, mid_split);

        mab_clear(b);
        b->type = mte_node_type(left);
        l_mas.depth++;
        if (mas_is_root_limits(&l_mas)) {
            new_root = true;
            break;
        }
        mast_ascend(mast);
        mast_combine_cp_left(mast);
        l_mas.offset = b->end;
        mab_set_b_end(b, &l_mas, left);
        mab_set_b_end(b, &m_mas, middle);
        mab_set_b_end(b, &r_mas, right);
        mast_combine_cp_right(mast);
        mast->old_left->last = mast->old_left->max;

        if (mast_sufficient(mast) || mast_overflow(mast))
            continue;
        if (mas_is_root_limits(mast->old_left))
            break;
        mast_spanning_rebalance(mast);
        // Taking in a neighbour may need another level.
        if (!count)
            count++;
    }

    if (!new_root) {
        // The top node takes the last level's contents.
        const unsigned long top_min = mast->old_left->min;
        l_mas.node = mt_mk_node(mas_pop_node(mas), mte_node_type(mast->old_left->node));
        l_mas.depth++;
        mab_mas_cp(b, 0, b->end - 1u, &l_mas, true);
        l_mas.min = top_min;
        unsigned slot = l_mas.offset;
        mas_set_parent(left, l_mas.node, slot);
        if (middle)
            mas_set_parent(middle, l_mas.node, ++slot);
        if (right)
            mas_set_parent(right, l_mas.node, ++slot);
        new_root = mas_is_root_limits(&l_mas);
        if (!new_root)
            mte_to_node(l_mas.node)->parent = mte_to_node(mast->old_left->node)->parent;
    }
    if (new_root) {
        mte_to_node(l_mas.node)->parent = mt_mk_root_parent(mt);
        while (!mte_is_root(mast->old_left->node))
            mast_ascend(mast);
    }

    maple_enode* old_enode = mast->old_left->node;
    mas->depth = l_mas.depth;
    mas->node = l_mas.node;
    mas->min = l_mas.min;
    mas->max = l_mas.max;
    mas->offset = l_mas.offset;
    mas_topiary_replace(mas, old_enode);
    if (!mte_is_leaf(mas->node))
        mas_update_gap(mas);
    mas_wr_walk_down(mas);
}

// Rebalance: a leaf below its minimum occupancy takes in its right sibling
// under the same parent, or else its left one, and the level loop carries
// the change up the tree.
void mas_rebalance(ma_state* mas, ma_big_node* b)
{
    const unsigned char empty_count = (unsigned char)mt_height(mas->tree);
    const unsigned char b_end = ++b->end;
    mas_node_count_gfp(mas, empty_count * 2 - 1, MT_GFP_STORE);
    if (mas_is_err(mas))
        return;

    ma_state l_mas = *mas, r_mas = *mas;
    ma_subtree_state mast = {&l_mas, &r_mas, nullptr, nullptr, nullptr, b};
    b->type = mte_node_type(mas->node);
    if (mas_next_sibling(&r_mas)) {
        mas_mab_cp(&r_mas, 0, MAPLE_RANGE64_SLOTS, b, b_end);
        r_mas.last = r_mas.index = r_mas.max;
    } else {
        mas_prev_sibling(&l_mas);
        const unsigned char shift = mas_data_end(&l_mas) + 1;
        mab_shift_right(b, shift);
        mas->offset += shift;
        mas_mab_cp(&l_mas, 0, shift - 1u, b, 0);
        b->end = (unsigned char)(shift + b_end);
        l_mas.index = l_mas.last = l_mas.min;
    }
    mas_spanning_rebalance(mas, &mast, empty_count);
}

// A NULL store across leaves swallows the NULL ranges beside both ends.
void mas_extend_spanning_null(ma_wr_state* l_wr, ma_wr_state* r_wr)
{
    ma_state* l_mas = l_wr->state;
    ma_state* r_mas = r_wr->state;
    const unsigned char l_slot = l_mas->offset;
    if (!l_wr->content)
        l_mas->index = l_wr->range_min;
    if (l_mas->index == l_wr->range_min && l_slot && !l_wr->slots[l_slot - 1]) {
        l_mas->index = l_slot > 1 ? l_wr->pivots[l_slot - 2] + 1 : l_mas->min;
        l_mas->offset = l_slot - 1;
    }
    if (!r_wr->content) {
        if (r_mas->last < r_wr->range_max)
            r_mas->last = r_wr->range_max;
        r_mas->offset++;
    } else if (r_mas->last == r_wr->range_max && r_mas->last < r_mas->max && !r_wr->slots[r_mas->offset + 1]) {
        r_mas->last = mas_safe_pivot(r_wr->pivots, r_mas->offset + 1u, r_wr->node_end, r_mas->max, r_wr->type);
        r_mas->offset++;
    }
}

}  // namespace

void mas_commit_b_node(ma_wr_state* wr, ma_big_node* b, unsigned char end)
{
    ma_state* mas = wr->state;
    maple_enode* old_enode = mas->node;
    if (b->end < mt_min_slots[b->type] && !mte_is_root(old_enode) && mt_height(mas->tree) > 1) {
        mas_rebalance(mas, b);
        return;
    }
    if (b->end >= mt_slots[b->type]) {
        mas_split(mas, b);
        return;
    }
    if (!mt_in_rcu(mas->tree)) {
        // Rewritten in place: no reader walks it outside RCU mode.
        if (end > b->end) {
            const unsigned clear = mt_slots[wr->type] - b->end;
            memset(wr->slots + b->end, 0, sizeof(void*) * clear);
            memset(wr->pivots + b->end, 0, sizeof(unsigned long) * (clear - 1));
        }
        mab_mas_cp(b, 0, b->end, mas, false);
    } else {
        mas_node_count_gfp(mas, 1, MT_GFP_STORE);
        if (mas_is_err(mas))
            return;
        maple_node* node = mas_pop_node(mas);
        node->parent = mte_to_node(old_enode)->parent;
        mas->node = mt_mk_node(node, b->type);
        mab_mas_cp(b, 0, b->end, mas, false);
        mas_replace_node(mas, old_enode);
    }
    mas_update_gap(mas);
}

void mas_spanning_store(ma_wr_state* wr)
{
    ma_state* mas = wr->state;
    if (!mas->index && mas->last == ULONG_MAX) {
        mas_new_root(mas, wr->entry);
        return;
    }
    // Rebalancing may need three new nodes per level and a new root.
    const unsigned char height = (unsigned char)mt_height(mas->tree);
    mas_node_count_gfp(mas, 1 + height * 3, MT_GFP_STORE);
    if (mas_is_err(mas))
        return;

    // The right side stands at the slot that holds last + 1, so that what
    // follows the store is taken in with it.
    ma_state r_mas = *mas;
    if (r_mas.last + 1)
        r_mas.last++;
    r_mas.index = r_mas.last;
    ma_wr_state r_wr{};
    r_wr.state = &r_mas;
    r_wr.entry = wr->entry;
    mas_wr_walk_index(&r_wr);
    r_mas.last = r_mas.index = mas->last;

    ma_state l_mas = *mas;
    ma_wr_state l_wr{};
    l_wr.state = &l_mas;
    l_wr.entry = wr->entry;
    mas_wr_walk_index(&l_wr);
    wr->content = l_wr.content;

    if (!wr->entry) {
        mas_extend_spanning_null(&l_wr, &r_wr);
        mas->offset = l_mas.offset;
        mas->index = l_mas.index;
        mas->last = l_mas.last = r_mas.last;
    }
    // Swallowed NULLs may make this cover the whole tree.
    if (!l_mas.index && r_mas.last == ULONG_MAX) {
        mas->index = 0;
        mas->last = ULONG_MAX;
        mas_new_root(mas, wr->entry);
        return;
    }

    ma_big_node b;
    mab_clear(&b);
    mas_store_b_node(&l_wr, &b, l_wr.node_end);
    if (r_mas.last < r_mas.max)
        mas_mab_cp(&r_mas, r_mas.offset, r_wr.node_end, &b, b.end + 1u);
    else
        b.end++;

    // Stop spanning searches by searching for just index.
    l_mas.index = l_mas.last = mas->index;
    ma_subtree_state mast = {&l_mas, &r_mas, nullptr, nullptr, nullptr, &b};
    mas_spanning_rebalance(mas, &mast, height + 1);
}

// ---- Subtree replacement --------------------------------------------------

namespace {

// Up to three nodes of one level of a subtree, with their bounds.
struct mt_topiary_level {
    maple_enode* node[3];
    unsigned long min[3];
    unsigned long max[3];
    unsigned n;
};

// Finds, from *offset on, the next child of a level's node i whose parent
// word names that node, and adds it to next.
bool mt_find_child(const mt_topiary_level& cur, unsigned i, unsigned* offset, maple_enode** child,
                   unsigned long* min, unsigned long* max)
{
    maple_node* n = mte_to_node(cur.node[i]);
    maple_type t = mte_node_type(cur.node[i]);
    const unsigned long* pivots = ma_pivots(n, t);
    void** slots = ma_slots(n, t);
    const unsigned end = ma_data_end(n, t, pivots, cur.max[i]);
    for (unsigned off = *offset; off <= end; off++) {
        auto* e = static_cast<maple_enode*>(slots[off]);
        if (mte_parent(mte_to_node(e)) == n) {
            *offset = off + 1;
            *child = e;
            *min = mas_safe_min(pivots, off, cur.min[i]);
            *max = mas_safe_pivot(pivots, off, end, cur.max[i], t);
            return true;
        }
    }
    *offset = end + 1;
    return false;
}

// Points every child of an internal node at it, from its end down to slot
// 0, and adds to next (up to three, in slot order) the children that
// already named it: the new nodes of the level below.
void mas_adopt_children(const mt_topiary_level& cur, unsigned i, mt_topiary_level* next)
{
    maple_node* n = mte_to_node(cur.node[i]);
    maple_type t = mte_node_type(cur.node[i]);
    const unsigned long* pivots = ma_pivots(n, t);
    void** slots = ma_slots(n, t);
    const unsigned end = ma_data_end(n, t, pivots, cur.max[i]);
    unsigned found[3], nfound = 0;
    unsigned off = end;
    do {
        maple_node* c = mte_to_node(static_cast<maple_enode*>(slots[off]));
        if (mte_parent(c) == n) {
            // Keep the lowest three when more than three are new.
            if (nfound == 3) {
                found[0] = found[1];
                found[1] = found[2];
                nfound = 2;
            }
            found[nfound++] = off;
        }
        c->parent = mt_mk_parent(n, off);
    } while (off--);
    for (unsigned k = nfound; k-- > 0 && next->n < 3;) {
        const unsigned s = found[k];
        next->node[next->n] = static_cast<maple_enode*>(slots[s]);
        next->min[next->n] = mas_safe_min(pivots, s, cur.min[i]);
        next->max[next->n] = mas_safe_pivot(pivots, s, end, cur.max[i], t);
        next->n++;
    }
}

// The new top node goes where the old one was; the old one is dead from
// then on.
void mas_put_in_tree(ma_state* mas, maple_enode* old_enode)
{
    maple_tree* mt = mas->tree;
    maple_node* nn = mte_to_node(mas->node);
    if (ma_is_root(nn)) {
        nn->parent = mt_mk_root_parent(mt);
        mt_set_height(mt, mas->depth);
        rcu_assign_pointer(mt->root, mte_mk_root(mas->node));
    } else {
        maple_node* p = mte_parent(nn);
        rcu_assign_pointer(ma_slots(p, mt_internal_type(mt))[mte_parent_slot(nn)], static_cast<void*>(mas->node));
    }
    mte_set_node_dead(mte_to_node(old_enode));
}

void mas_topiary_node(ma_state* mas, maple_enode* enode)
{
    maple_node* n = mte_to_node(enode);
    mte_set_node_dead(n);
    mas_retire_node(mas, n);
}

// The link of the list of dead subtrees, threaded through their top nodes.
maple_enode*& mt_dead_next(maple_enode* e) { return *reinterpret_cast<maple_enode**>(&mte_to_node(e)->pad + 1); }

}  // namespace

void mas_topiary_replace(ma_state* mas, maple_enode* old_enode)
{
    mas_put_in_tree(mas, old_enode);

    // Repair the parent words below the new top node: the new nodes of each
    // level already name their new parent; every other child is re-pointed.
    mt_topiary_level cur = {{mas->node}, {mas->min}, {mas->max}, 1};
    while (!mte_is_leaf(cur.node[0])) {
        mt_topiary_level next{};
        for (unsigned i = 0; i < cur.n; i++)
            mas_adopt_children(cur, i, &next);
        if (WARN_ON(!next.n))
            break;
        cur = next;
    }

    // Retire the old nodes: below the old top node, the children whose
    // parent word still names their old parent were replaced. A replaced
    // subtree lying wholly inside the store's range is destroyed whole.
    if (mte_is_leaf(old_enode)) {
        mas_retire_node(mas, mte_to_node(old_enode));
        return;
    }
    maple_enode *dead_head = nullptr, *dead_tail = nullptr;
    cur = {{old_enode}, {mas->min}, {mas->max}, 1};
    for (;;) {
        mt_topiary_level next{};
        bool found = false;
        for (unsigned i = 0; i < cur.n; i++) {
            unsigned off = 0;
            maple_enode* child;
            unsigned long cmin, cmax;
            while (next.n < 3 && mt_find_child(cur, i, &off, &child, &cmin, &cmax)) {
                found = true;
                if (cmin >= mas->index && cmax <= mas->last) {
                    mte_set_node_dead(mte_to_node(child));
                    mt_dead_next(child) = nullptr;
                    if (dead_tail)
                        mt_dead_next(dead_tail) = child;
                    else
                        dead_head = child;
                    dead_tail = child;
                } else {
                    next.node[next.n] = child;
                    next.min[next.n] = cmin;
                    next.max[next.n] = cmax;
                    next.n++;
                }
            }
        }
        // Every replaced node below may lie inside the store's range;
        // only finding nothing at all is an inconsistency.
        WARN_ON(!found);
        for (unsigned i = 0; i < cur.n; i++)
            mas_topiary_node(mas, cur.node[i]);
        if (!next.n || mte_is_leaf(next.node[0])) {
            for (unsigned i = 0; i < next.n; i++)
                mas_topiary_node(mas, next.node[i]);
            break;
        }
        cur = next;
    }
    while (dead_head) {
        maple_enode* next = mt_dead_next(dead_head);
        mas_retire_subtree(mas, dead_head);
        dead_head = next;
    }
}

// ---- End of a bulk load ----------------------------------------------------

// The last leaf of an in-order load, left below its minimum, takes the
// upper half of its left sibling's entries.
void mas_destroy_rebalance(ma_state* mas)
{
    maple_tree* mt = mas->tree;
    if (!xa_is_node(mt->root))
        return;
    const unsigned long index = mas->index, last = mas->last;
    mas->node = mte_safe_root(mt->root);
    mas->min = 0;
    mas->max = ULONG_MAX;
    mas->depth = 0;
    mas_wr_walk_down(mas);
    mas->index = index;
    mas->last = last;
    const maple_type t = mte_node_type(mas->node);
    const unsigned char count = mas_data_end(mas) + 1;
    if (mte_is_root(mas->node) || count + 1u >= mt_min_slots[t]) {
        mas->node = MAS_START;
        return;
    }
    ma_state l_mas = *mas;
    if (!mas_prev_sibling(&l_mas)) {
        mas->node = MAS_START;
        return;
    }
    const unsigned char split0 = (unsigned char)(mt_slots[t] / 2);
    const unsigned char l_end0 = mas_data_end(&l_mas);
    if (l_end0 <= split0 + !ma_slots(mte_to_node(l_mas.node), t)[split0]) {
        // The sibling has nothing above its middle to give.
        mas->node = MAS_START;
        return;
    }
    const bool in_rcu = mt_in_rcu(mt);
    maple_node reuse;
    maple_node* newnode;
    if (in_rcu) {
        // A new leaf, a new sibling and a new parent.
        mas_node_count_gfp(mas, 3, MT_GFP_STORE);
        if (mas_is_err(mas))
            return;
        newnode = mas_pop_node(mas);
    } else {
        memset(&reuse, 0, sizeof(reuse));
        newnode = &reuse;
    }
    maple_node* node = mte_to_node(mas->node);
    maple_node* left = mte_to_node(l_mas.node);
    const unsigned npiv = mt_pivots[t], nslots = mt_slots[t];
    unsigned long* l_pivs = ma_pivots(left, t);
    void** l_slots = ma_slots(left, t);
    unsigned long* pivs = ma_pivots(newnode, t);
    void** slots = ma_slots(newnode, t);
    newnode->parent = node->parent;

    unsigned char split = (unsigned char)(nslots / 2);
    if (!l_slots[split])
        split++;
    const unsigned char l_end = mas_data_end(&l_mas);
    unsigned j = 0;
    for (unsigned i = split + 1u; i <= l_end; i++, j++) {
        slots[j] = l_slots[i];
        pivs[j] = i < l_end ? l_pivs[i] : l_mas.max;
    }
    const unsigned long* own_pivs = ma_pivots(node, t);
    for (unsigned i = 0; i < count; i++, j++) {
        slots[j] = ma_slots(node, t)[i];
        if (j < npiv)
            pivs[j] = i + 1u < count ? own_pivs[i] : mas->max;
    }
    const unsigned char new_end = (unsigned char)(j - 1);
    if (new_end < npiv)
        newnode->mr64.meta.end = new_end;
    const unsigned long l_max = l_pivs[split];
    maple_node* parent = mte_parent(node);
    const maple_type pt = mt_internal_type(mt);
    const unsigned p_slot = mte_parent_slot(node), l_p_slot = mte_parent_slot(left);
    if (l_p_slot >= mt_pivots[pt])
        BUG();
    maple_enode* eparent;
    maple_node *old_node = nullptr, *old_left = nullptr;
    if (!in_rcu) {
        memcpy(node->mr64.pivot, newnode->mr64.pivot, sizeof(node->mr64.pivot) + sizeof(node->mr64.slot));
        ma_pivots(parent, pt)[l_p_slot] = l_max;
        memset(l_pivs + split + 1, 0, sizeof(unsigned long) * (npiv - split - 1u));
        memset(l_slots + split + 1, 0, sizeof(void*) * (nslots - split - 1u));
        left->mr64.meta.end = split;
        left->mr64.meta.gap = 0;
        eparent = mt_mk_node(parent, pt);
    } else {
        maple_node* new_left = mas_pop_node(mas);
        new_left->parent = left->parent;
        memcpy(ma_slots(new_left, t), l_slots, sizeof(void*) * (split + 1u));
        memcpy(ma_pivots(new_left, t), l_pivs, sizeof(unsigned long) * (split + 1u));
        new_left->mr64.meta.end = split;
        maple_node* new_parent = mas_pop_node(mas);
        memcpy(new_parent, parent, sizeof(*new_parent));
        ma_slots(new_parent, pt)[p_slot] = mt_mk_node(newnode, t);
        ma_slots(new_parent, pt)[l_p_slot] = mt_mk_node(new_left, t);
        ma_pivots(new_parent, pt)[l_p_slot] = l_max;
        old_node = node;
        old_left = left;
        node = newnode;
        left = new_left;
        eparent = mt_mk_node(new_parent, pt);
    }
    mas->node = mt_mk_node(node, t);
    mas->min = l_max + 1;
    l_mas.node = mt_mk_node(left, t);
    l_mas.max = l_max;
    if (pt == maple_arange_64) {
        maple_node* p = mte_to_node(eparent);
        p->ma64.gap[p_slot] = mas_leaf_max_gap_of(node, t, mas->min, mas->max);
        p->ma64.gap[l_p_slot] = mas_leaf_max_gap_of(left, t, l_mas.min, l_mas.max);
        unsigned char best = 0;
        for (unsigned i = 0; i <= p->ma64.meta.end; i++)
            if (p->ma64.gap[i] >= p->ma64.gap[best])
                best = (unsigned char)i;
        p->ma64.meta.gap = best;
    }
    ma_state p_mas = *mas;
    mas_ascend(&p_mas);
    if (in_rcu) {
        // The new parent replaces the old one; the old leaf and sibling
        // die with it.
        p_mas.node = eparent;
        mte_to_node(eparent)->parent = parent->parent;
        mas_replace_node(&p_mas, mt_mk_node(parent, pt));
        mt_topiary_level top = {{eparent}, {p_mas.min}, {p_mas.max}, 1}, below{};
        mas_adopt_children(top, 0, &below);
        mte_set_node_dead(old_node);
        mas_retire_node(mas, old_node);
        mte_set_node_dead(old_left);
        mas_retire_node(mas, old_left);
    }
    mas_update_gap(&p_mas);
    mas->node = MAS_START;
}

}  // namespace orvek
