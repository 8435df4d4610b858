// Associative array: walks, edit scripts and their application, subtree
// destruction and garbage collection.
//
// Ordering contract with lock-free readers: apply_edit stores the new leaf
// first, then a parent-slot byte, then back pointers, and last the pointers
// that publish new metadata, each group after a write barrier. A reader
// therefore never sees a node that re-parents a leaf before the leaf, and
// since iteration visits a node's leaves before its branches, a leaf present
// throughout an edit is never missed (it may be seen twice).
#include <orvek/assoc_array.h>
#include <orvek/arch/barrier.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

using ptr_t = assoc_array_ptr*;

inline assoc_array_node* to_node(const assoc_array_ptr* p) { return assoc_array_ptr_to_node(p); }
inline assoc_array_shortcut* to_sc(const assoc_array_ptr* p) { return assoc_array_ptr_to_shortcut(p); }
inline ptr_t node_ptr(const assoc_array_node* n) { return assoc_array_node_to_ptr(n); }
inline ptr_t sc_ptr(const assoc_array_shortcut* s) { return assoc_array_shortcut_to_ptr(s); }

// Extracts the 4-bit digit of the key that starts at bit level, given the key chunk covering that
// level. With 64-bit chunks, level 68 becomes a shift of 4, so bits 4 to 7 of the second chunk
// choose the slot.
inline int slot_of(unsigned long chunk, int level)
{
    return int((chunk >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
}

// Key words a shortcut to skip_to_level holds.
inline int sc_keylen(int skip_to_level)
{
    // Rounds up to whole words: with 64-bit words, levels 4 to 64 need one word and level 68 needs
    // two. Words are counted from the start of the key, not from where the shortcut itself begins.
    return (skip_to_level + ASSOC_ARRAY_KEY_CHUNK_SIZE - 1) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
}

// The zeroing matters: a null slot means free, and a null back pointer means the top of the tree.
assoc_array_node* alloc_node() { return static_cast<assoc_array_node*>(kzalloc(sizeof(assoc_array_node), GFP_KERNEL)); }

assoc_array_shortcut* alloc_shortcut(int skip_to_level)
{
    size_t size = sizeof(assoc_array_shortcut) + size_t(sc_keylen(skip_to_level)) * sizeof(unsigned long);
    return static_cast<assoc_array_shortcut*>(kzalloc(size, GFP_KERNEL));
}

// Clears the key bits at and above level in the shortcut's last word.
void sc_trim(assoc_array_shortcut* s, int level)
{
    // For level 12 this keeps bits 0 to 11. When level falls on a word boundary the last word is
    // used in full, and a shift of 0 would wrongly wipe it, so nothing is cleared.
    int shift = level & ASSOC_ARRAY_KEY_CHUNK_MASK;
    if (shift)
        s->index_key[sc_keylen(level) - 1] &= ~(~0ul << shift);
}

void free_meta(ptr_t p)
{
    if (!p)
        return;
    if (assoc_array_ptr_is_shortcut(p))
        kfree(to_sc(p));
    else
        kfree(to_node(p));
}

// Where the pointer to a node or shortcut lives, given its back pointer and
// parent slot.
ptr_t* referrer(assoc_array* array, ptr_t back, int parent_slot)
{
    // A null back pointer marks the top of the tree. Below a shortcut parent_slot plays no part,
    // because a shortcut has a single outgoing pointer.
    if (!back)
        return &array->root;
    if (assoc_array_ptr_is_shortcut(back))
        return &to_sc(back)->next_node;
    return &to_node(back)->slots[parent_slot];
}

// Tells how a walk ended: without a root, at a node whose slot for the key leads no deeper, or
// inside a shortcut whose skipped bits differ from the key.
enum class walk_status { tree_empty, terminal_node, wrong_shortcut };

// Only the half that belongs to the returned status is filled in, and nothing at all for an empty
// tree, so the status has to be checked before any field is read.
struct walk_result {
    struct {
        assoc_array_node* node;
        int level;
        int slot;
    } terminal_node;
    struct {
        assoc_array_shortcut* shortcut;
        int level;  // of the node above the shortcut; -4 above the root
        int sc_level;
        unsigned long sc_segments;
        unsigned long dissimilarity;
    } wrong_shortcut;
};

// Follows the key from the root, one 4-bit digit per node, and jumps over longer stretches through
// shortcuts. It takes no lock and changes nothing, so lookups can run it beside an edit, while
// insert and delete use the result to plan their changes.
walk_status walk(const assoc_array* array, const assoc_array_ops* ops, const void* index_key, walk_result* result)
{
    ptr_t cursor = READ_ONCE(array->root);
    if (!cursor)
        return walk_status::tree_empty;
    int level = 0;
    // One step before level 0, so that a shortcut at the root starts its comparison at bit 0.
    int parent_level = -ASSOC_ARRAY_LEVEL_STEP;
    if (!assoc_array_ptr_is_shortcut(cursor))
        goto consider_node;
    for (;;) {
        {
            // The enclosing block ends the scope of these variables before consider_node, because
            // the goto above may not jump past their initialisation.
            assoc_array_shortcut* sc = to_sc(cursor);
            int skip = sc->skip_to_level;
            int sc_level = parent_level + ASSOC_ARRAY_LEVEL_STEP;
            BUG_ON(sc_level > skip);
            while (sc_level < skip) {
                int base = sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
                int end = base + ASSOC_ARRAY_KEY_CHUNK_SIZE;
                unsigned long chunk = ops->get_key_chunk(index_key, sc_level);
                unsigned long sc_segments = sc->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
                // Bits below the shortcut's start were already settled by the nodes above it. A
                // start at level 8 masks off bits 0 to 7.
                unsigned long dissimilarity = (chunk ^ sc_segments) & (~0ul << (sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK));
                int next = end;
                // The test has to be strict. When the shortcut ends exactly at the word's end, its
                // offset in the word is 0 and the mask would discard every difference found.
                if (end > skip) {
                    dissimilarity &= ~(~0ul << (skip & ASSOC_ARRAY_KEY_CHUNK_MASK));
                    next = skip;
                }
                if (dissimilarity) {
                    result->wrong_shortcut.shortcut = sc;
                    result->wrong_shortcut.level = parent_level;
                    result->wrong_shortcut.sc_level = sc_level;
                    result->wrong_shortcut.sc_segments = sc_segments;
                    result->wrong_shortcut.dissimilarity = dissimilarity;
                    return walk_status::wrong_shortcut;
                }
                sc_level = next;
            }
            cursor = READ_ONCE(sc->next_node);
            level = skip;
        }
    consider_node:
        for (;;) {
            assoc_array_node* node = to_node(cursor);
            int slot = slot_of(ops->get_key_chunk(index_key, level), level);
            ptr_t ptr = READ_ONCE(node->slots[slot]);
            // The leaf's key is not compared here. A leaf may sit in any free slot of its node,
            // not just the one its digit names, so callers have to look through all the slots.
            if (!ptr || assoc_array_ptr_is_leaf(ptr)) {
                result->terminal_node.node = node;
                result->terminal_node.level = level;
                result->terminal_node.slot = slot;
                return walk_status::terminal_node;
            }
            cursor = ptr;
            if (assoc_array_ptr_is_shortcut(ptr)) {
                // The shortcut's comparison begins one step below this node, and an insertion that
                // splits the shortcut needs this level too.
                parent_level = level;
                break;
            }
            level += ASSOC_ARRAY_LEVEL_STEP;
        }
    }
}

// Depth-first iteration from cursor until the climb reaches stop.
int subtree_iterate(ptr_t root, ptr_t stop, int (*iterator)(const void*, void*), void* data)
{
    // Back pointers and parent slots take the place of a stack. The stop value is compared with
    // the back pointer of a node and then with that of a shortcut above it, because the subtree's
    // top may be either one.
    ptr_t cursor = root;
    assoc_array_node* node;
    int slot;
begin_node:
    if (assoc_array_ptr_is_shortcut(cursor))
        cursor = READ_ONCE(to_sc(cursor)->next_node);
    node = to_node(cursor);
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; ++i) {
        ptr_t ptr = READ_ONCE(node->slots[i]);
        if (ptr && assoc_array_ptr_is_leaf(ptr)) {
            // A nonzero result ends the iteration and is handed back to the caller unchanged.
            int ret = iterator(assoc_array_ptr_to_leaf(ptr), data);
            if (ret)
                return ret;
        }
    }
    slot = 0;
continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; ++slot) {
        ptr_t ptr = READ_ONCE(node->slots[slot]);
        if (assoc_array_ptr_is_meta(ptr)) {
            cursor = ptr;
            goto begin_node;
        }
    }
    {
        ptr_t parent = READ_ONCE(node->back_pointer);
        slot = node->parent_slot;
        if (parent == stop)
            return 0;
        if (assoc_array_ptr_is_shortcut(parent)) {
            assoc_array_shortcut* sc = to_sc(parent);
            cursor = parent;
            parent = READ_ONCE(sc->back_pointer);
            slot = sc->parent_slot;
            if (parent == stop)
                return 0;
        }
        node = to_node(parent);
        // The parent's leaves and its earlier branches were visited before the descent, so the
        // scan goes on with the next slot and does not repeat the leaves.
        ++slot;
        goto continue_node;
    }
}

// Frees a subtree whose top has a null back pointer, calling free_object
// on its leaves when ops is given.
void destroy_subtree(ptr_t root, const assoc_array_ops* ops)
{
    if (!root)
        return;
    ptr_t cursor = root;
    assoc_array_node* node;
    int slot;
descend:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        assoc_array_shortcut* sc = to_sc(cursor);
        if (!sc->next_node) {
            // A copy that gc did not finish.
            ptr_t parent = sc->back_pointer;
            slot = sc->parent_slot;
            kfree(sc);
            if (!parent)
                return;
            node = to_node(parent);
            ++slot;
            goto continue_node;
        }
        // The climb after the children are gone relies on this back pointer, so a mismatch has to
        // stop the walk before anything below is freed.
        BUG_ON(to_node(sc->next_node)->back_pointer != cursor);
        cursor = sc->next_node;
    }
    node = to_node(cursor);
    slot = 0;
continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; ++slot) {
        ptr_t ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_meta(ptr)) {
            cursor = ptr;
            goto descend;
        }
        // Without ops the leaves are left alone, which is needed when replacement nodes still hold
        // them.
        if (ops)
            ops->free_object(assoc_array_ptr_to_leaf(ptr));
    }
    {
        // The way up is read before the node is freed. Children go before their parent, and a
        // parent's slot is not cleared, since the scan only moves forward from it.
        ptr_t parent = node->back_pointer;
        slot = node->parent_slot;
        kfree(node);
        if (!parent)
            return;
        if (assoc_array_ptr_is_shortcut(parent)) {
            assoc_array_shortcut* sc = to_sc(parent);
            BUG_ON(sc->next_node != node_ptr(node));
            parent = sc->back_pointer;
            slot = sc->parent_slot;
            kfree(sc);
            if (!parent)
                return;
        }
        node = to_node(parent);
        BUG_ON(!assoc_array_ptr_is_meta(node->slots[slot]));
        ++slot;
        goto continue_node;
    }
}

// An edit is planned in full before the tree changes: new_meta holds what was allocated, leaf_p
// and the set fields hold the writes to come, and dead_leaf and the excised fields hold what falls
// out of use. Fields left null by the zeroed allocation mean nothing to do. The edit points into
// the live tree, so no other edit may be applied between its creation and its own use.
assoc_array_edit* new_edit(assoc_array* array, const assoc_array_ops* ops, long adjust)
{
    auto* edit = static_cast<assoc_array_edit*>(kzalloc(sizeof(assoc_array_edit), GFP_KERNEL));
    if (!edit)
        return nullptr;
    edit->array = array;
    edit->ops = ops;
    edit->adjust_count_by = adjust;
    return edit;
}

// Runs after a grace period, when readers that might still have been inside the replaced parts are
// done. The cast needs the callback head to be the first member of the edit.
void rcu_cleanup(rcu_callback* head)
{
    auto* edit = reinterpret_cast<assoc_array_edit*>(head);
    if (edit->dead_leaf)
        edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
    for (ptr_t p : edit->excised_meta)
        free_meta(p);
    if (ptr_t sub = edit->excised_subtree) {
        BUG_ON(assoc_array_ptr_is_leaf(sub));
        // The back pointer still leads into the live tree. Cutting it makes destroy_subtree stop
        // at this top, where it would otherwise climb on and free nodes in use.
        if (assoc_array_ptr_is_node(sub))
            to_node(sub)->back_pointer = nullptr;
        else
            to_sc(sub)->back_pointer = nullptr;
        destroy_subtree(sub, edit->ops_for_excised_subtree);
    }
    kfree(edit);
}

// Splits a full node: node A takes the old node's place (or hangs below
// new_parent at slot 0 when a shortcut was put above it), node B takes the
// leaves that share the lowest slot number two entries share.
void split_node(assoc_array_edit* edit, assoc_array_node* old, assoc_array_node* a, assoc_array_node* b,
                const void* leaf_key)
{
    (void)leaf_key;
    // The search runs in slot order, so s is the digit of the earliest leaf that has a partner
    // later in the cache. Digits 7, 2, 2, 7 give s = 7. Entry 16 belongs to the new leaf and can
    // be the partner.
    int s = -1;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT && s < 0; ++i) {
        if (edit->segment_cache[i] == 0xff)
            continue;
        for (int j = i + 1; j <= ASSOC_ARRAY_FAN_OUT; ++j) {
            if (edit->segment_cache[j] == edit->segment_cache[i]) {
                s = edit->segment_cache[i];
                break;
            }
        }
    }
    // A pair must exist. With m branches in the full node there are 16 - m old leaves and a new
    // one, but only 16 - m digits for them, since a key whose digit names a branch would have been
    // led into that branch.
    BUG_ON(s < 0);
    int bp = 0;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; ++i) {
        ptr_t ptr = old->slots[i];
        if (assoc_array_ptr_is_meta(ptr)) {
            // A branch has to keep its slot number, because the walk finds it by digit. Leaves are
            // free to move.
            a->slots[i] = ptr;
            if (assoc_array_ptr_is_shortcut(ptr))
                edit->set_backpointers[i] = &to_sc(ptr)->back_pointer;
            else
                edit->set_backpointers[i] = &to_node(ptr)->back_pointer;
        }
    }
    // The children are still part of the live tree, so their back pointers are only noted here and
    // rewritten when the edit is applied.
    edit->set_backpointers_to = node_ptr(a);
    BUG_ON(a->slots[s]);
    a->slots[s] = node_ptr(b);
    b->back_pointer = node_ptr(a);
    b->parent_slot = u8(s);
    int next_a = 0;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; ++i) {
        ptr_t ptr = old->slots[i];
        if (assoc_array_ptr_is_meta(ptr))
            continue;
        if (edit->segment_cache[i] == s) {
            b->slots[bp++] = ptr;
            // Only leaves already in the tree are counted. The new one is added through
            // adjust_count_on during the apply step, which also raises the count of node A above.
            b->nr_leaves_on_branch++;
        } else {
            // A free slot is certain to be found: at least one old leaf has moved to node B, which
            // makes up for the slot that B's own pointer takes.
            while (a->slots[next_a])
                ++next_a;
            a->slots[next_a] = ptr;
        }
    }
    if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] == s) {
        // Node B could overflow only if all 17 entries shared s, and the caller puts a shortcut in
        // front of the split to rule that out.
        BUG_ON(bp >= ASSOC_ARRAY_FAN_OUT);
        edit->leaf_p = &b->slots[bp++];
        edit->adjust_count_on = b;
    } else {
        while (next_a < ASSOC_ARRAY_FAN_OUT && a->slots[next_a])
            ++next_a;
        BUG_ON(next_a >= ASSOC_ARRAY_FAN_OUT);
        edit->leaf_p = &a->slots[next_a];
        edit->adjust_count_on = a;
    }
    BUG_ON(bp < 2);
}

bool insert_into_terminal_node(assoc_array_edit* edit, const assoc_array_ops* ops, const void* index_key,
                               walk_result* result)
{
    assoc_array_node* node = result->terminal_node.node;
    int level = result->terminal_node.level;
    // The cache has one entry per slot and a last one, number 16, for the new leaf.
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = u8(result->terminal_node.slot);

    int free_slot = -1;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; ++i) {
        ptr_t ptr = node->slots[i];
        if (!ptr) {
            // The scan goes on after a free slot is seen, because a leaf with the same key may sit
            // further along and must be replaced, not doubled.
            free_slot = i;
            continue;
        }
        if (assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
            // With an equal key the new leaf takes over the old one's slot. adjust_count_on stays
            // null, so no count changes, and the old object goes to free_object after the grace
            // period.
            edit->leaf_p = &node->slots[i];
            edit->dead_leaf = ptr;
            return true;
        }
    }
    if (free_slot >= 0) {
        edit->leaf_p = &node->slots[free_slot];
        edit->adjust_count_on = node;
        return true;
    }

    // The node is full: it is replaced by two (and maybe a shortcut).
    assoc_array_node* a = alloc_node();
    if (!a)
        return false;
    // Recorded at once, so that cancelling the edit frees it if a later allocation fails.
    edit->new_meta[0] = node_ptr(a);
    assoc_array_node* b = alloc_node();
    if (!b)
        return false;
    edit->new_meta[1] = node_ptr(b);

    bool has_meta = false;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; ++i) {
        ptr_t ptr = node->slots[i];
        if (assoc_array_ptr_is_meta(ptr)) {
            // No 4-bit digit has this value, so a branch is never paired with a leaf in the split.
            edit->segment_cache[i] = 0xff;
            has_meta = true;
        } else {
            edit->segment_cache[i] = u8(slot_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level), level));
        }
    }
    ptr_t* ref = referrer(edit->array, node->back_pointer, node->parent_slot);
    edit->excised_meta[0] = node_ptr(node);

    bool all_same = !has_meta;
    for (int i = 1; i < ASSOC_ARRAY_FAN_OUT && all_same; ++i)
        all_same = edit->segment_cache[i] == edit->segment_cache[0];
    // One differing digit is enough for a plain split. If the 16 old leaves have digit 5 and the
    // new one has 9, node B takes all 16 and the new leaf goes into node A.
    if (!all_same || edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != edit->segment_cache[0]) {
        a->back_pointer = node->back_pointer;
        a->parent_slot = node->parent_slot;
        a->nr_leaves_on_branch = node->nr_leaves_on_branch;
        split_node(edit, node, a, b, index_key);
        edit->set[0].ptr = ref;
        edit->set[0].to = node_ptr(a);
        return true;
    }

    // All 17 keys share this level's slot: a shortcut skips to the first
    // level where the new key differs from one of the old ones.
    int diff = INT32_MAX;
    // Comparing each old key with the new one is sufficient. Where two old keys differ from each
    // other, the new key must differ from at least one of them at that bit or earlier, so the
    // minimum is the first split among all 17.
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; ++i) {
        int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
        if (x >= 0 && x < diff)
            diff = x;
    }
    BUG_ON(diff == INT32_MAX || diff < level + ASSOC_ARRAY_LEVEL_STEP);
    // Rounds down to the start of a digit: a first difference at bit 13 gives level 12.
    int skip = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    BUG_ON(skip <= 0);
    assoc_array_shortcut* sc = alloc_shortcut(skip);
    if (!sc)
        return false;
    edit->new_meta[2] = sc_ptr(sc);
    sc->back_pointer = node->back_pointer;
    sc->parent_slot = node->parent_slot;
    if (node->back_pointer && assoc_array_ptr_is_shortcut(node->back_pointer)) {
        // A shortcut may not lead to another: the new one, whose key words
        // hold the whole prefix from the root, takes the old one's place,
        // and the old shortcut goes with the old node (it holds only leaves).
        assoc_array_shortcut* old_sc = to_sc(node->back_pointer);
        sc->back_pointer = old_sc->back_pointer;
        sc->parent_slot = old_sc->parent_slot;
        ref = referrer(edit->array, old_sc->back_pointer, old_sc->parent_slot);
        // The old node is freed together with the excised shortcut above it, so leaving it in
        // excised_meta as well would free it twice.
        edit->excised_meta[0] = nullptr;
        edit->excised_subtree = node->back_pointer;
        // Null ops keep the leaves alive, as the two new nodes hold the same pointers.
        edit->ops_for_excised_subtree = nullptr;
    }
    sc->next_node = node_ptr(a);
    sc->skip_to_level = skip;
    for (int i = 0; i < sc_keylen(skip); ++i)
        sc->index_key[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
    sc_trim(sc, skip);
    a->back_pointer = sc_ptr(sc);
    a->parent_slot = 0;
    a->nr_leaves_on_branch = node->nr_leaves_on_branch;
    // The digits at the old level were all equal. At the new level at least one old key differs
    // from the new one, which gives split_node something to separate.
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; ++i)
        edit->segment_cache[i] =
            u8(slot_of(ops->get_object_key_chunk(assoc_array_ptr_to_leaf(node->slots[i]), skip), skip));
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = u8(slot_of(ops->get_key_chunk(index_key, skip), skip));
    split_node(edit, node, a, b, index_key);
    edit->set[0].ptr = ref;
    edit->set[0].to = sc_ptr(sc);
    return true;
}

bool insert_into_shortcut(assoc_array_edit* edit, walk_result* result)
{
    assoc_array_shortcut* sc = result->wrong_shortcut.shortcut;
    int level = result->wrong_shortcut.level;
    // The difference word is not shifted, so the bit number counts from the start of that key
    // word. With 64-bit words, a lowest differing bit of 6 in the second word becomes 4, and
    // adding the base of 64 gives level 68.
    int diff = int(__ffs(result->wrong_shortcut.dissimilarity)) & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    diff += result->wrong_shortcut.sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;
    BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP || diff >= sc->skip_to_level);
    BUG_ON(sc->back_pointer && assoc_array_ptr_is_shortcut(sc->back_pointer));

    assoc_array_node* a = alloc_node();
    if (!a)
        return false;
    edit->new_meta[0] = node_ptr(a);
    edit->excised_meta[0] = sc_ptr(sc);
    edit->set[0].ptr = referrer(edit->array, sc->back_pointer, sc->parent_slot);

    // Digits shared before the difference still need a shortcut. Under a node at level 4, a
    // difference at level 16 leaves levels 8 and 12 to skip, while one at level 8 lets the new
    // node take the old shortcut's place directly.
    if (diff > level + ASSOC_ARRAY_LEVEL_STEP) {
        assoc_array_shortcut* top = alloc_shortcut(diff);
        if (!top)
            return false;
        edit->new_meta[1] = sc_ptr(top);
        top->back_pointer = sc->back_pointer;
        top->parent_slot = sc->parent_slot;
        top->next_node = node_ptr(a);
        top->skip_to_level = diff;
        // The key words start at the root of the tree, so copying from word 0 is right for any
        // starting level. The trim then removes the bits from diff upwards.
        memcpy(top->index_key, sc->index_key, size_t(sc_keylen(diff)) * sizeof(unsigned long));
        sc_trim(top, diff);
        a->back_pointer = sc_ptr(top);
        a->parent_slot = 0;
        edit->set[0].to = sc_ptr(top);
    } else {
        a->back_pointer = sc->back_pointer;
        a->parent_slot = u8(sc->parent_slot);
        edit->set[0].to = node_ptr(a);
    }
    assoc_array_node* target = to_node(sc->next_node);
    // The new node starts with the leaves already below the shortcut, and applying the edit adds
    // the inserted one here and in each node above.
    a->nr_leaves_on_branch = target->nr_leaves_on_branch;
    edit->adjust_count_on = a;

    // This is the digit the old path has at the point of difference, so the existing subtree must
    // hang from this slot.
    int sc_slot = slot_of(sc->index_key[diff >> ASSOC_ARRAY_KEY_CHUNK_SHIFT], diff);
    // If more than one digit of the old shortcut is left below the new node, a second shortcut
    // covers the rest. For diff 8 and an end at 12 nothing is left, and the old target hangs
    // directly from the new node.
    if (sc->skip_to_level > diff + ASSOC_ARRAY_LEVEL_STEP) {
        assoc_array_shortcut* low = alloc_shortcut(sc->skip_to_level);
        if (!low)
            return false;
        edit->new_meta[2] = sc_ptr(low);
        memcpy(low->index_key, sc->index_key, size_t(sc_keylen(sc->skip_to_level)) * sizeof(unsigned long));
        low->back_pointer = node_ptr(a);
        low->parent_slot = sc_slot;
        low->next_node = sc->next_node;
        low->skip_to_level = sc->skip_to_level;
        a->slots[sc_slot] = sc_ptr(low);
        edit->set_backpointers[0] = &target->back_pointer;
        edit->set_backpointers_to = sc_ptr(low);
    } else {
        a->slots[sc_slot] = sc->next_node;
        // The target was below a shortcut, where its slot number played no part. Now it hangs from
        // a node, and a reader climbing through the new back pointer needs the right slot, which
        // is why the apply step writes this byte before the back pointer.
        edit->set_parent_slot[0].p = &target->parent_slot;
        edit->set_parent_slot[0].to = u8(sc_slot);
        edit->set_backpointers[0] = &target->back_pointer;
        edit->set_backpointers_to = node_ptr(a);
    }
    // The new key's digit here differs from sc_slot, so the walk will end at this node for it. Any
    // other slot will do, as lookups scan the whole node.
    edit->leaf_p = &a->slots[sc_slot == 0 ? 1 : 0];
    return true;
}

// Carries collect_leaf's progress: the node being filled, the object to leave out and the next
// slot to use, which is also the number of leaves gathered.
struct collect_state {
    assoc_array_node* into;
    const void* skip;
    int count;
};

int collect_leaf(const void* object, void* data)
{
    auto* st = static_cast<collect_state*>(data);
    if (object == st->skip)
        return 0;
    BUG_ON(st->count >= ASSOC_ARRAY_FAN_OUT);
    st->into->slots[st->count++] = assoc_array_leaf_to_ptr(object);
    return 0;
}

}  // namespace

void* assoc_array_find(const assoc_array* array, const assoc_array_ops* ops, const void* index_key)
{
    // A leaf removed by an edit is passed to free_object after a grace period, so callers must
    // stay in an RCU read section or keep edits away for as long as they use the result.
    walk_result result;
    if (walk(array, ops, index_key, &result) != walk_status::terminal_node)
        return nullptr;
    assoc_array_node* node = result.terminal_node.node;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; ++i) {
        // One load serves both the test and the return value, so an edit that changes the slot in
        // between cannot mix two leaves.
        ptr_t ptr = READ_ONCE(node->slots[i]);
        if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
            return assoc_array_ptr_to_leaf(ptr);
    }
    return nullptr;
}

int assoc_array_iterate(const assoc_array* array, int (*iterator)(const void* object, void* data), void* data)
{
    ptr_t root = READ_ONCE(array->root);
    if (!root)
        return 0;
    return subtree_iterate(root, nullptr, iterator, data);
}

assoc_array_edit* assoc_array_insert(assoc_array* array, const assoc_array_ops* ops, const void* index_key,
                                     void* object)
{
    // The type of an entry is encoded in the pointer itself. An object address that reads as a
    // node or shortcut would later be descended into.
    BUG_ON(assoc_array_ptr_is_meta(assoc_array_leaf_to_ptr(object)));
    assoc_array_edit* edit = new_edit(array, ops, 1);
    if (!edit)
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    edit->leaf = assoc_array_leaf_to_ptr(object);

    walk_result result;
    bool ok = false;
    switch (walk(array, ops, index_key, &result)) {
    // The first node enters with a count of 0, and applying the edit raises both its count and the
    // array's to 1.
    case walk_status::tree_empty: {
        assoc_array_node* n = alloc_node();
        if (n) {
            edit->new_meta[0] = node_ptr(n);
            edit->leaf_p = &n->slots[0];
            edit->adjust_count_on = n;
            edit->set[0].ptr = &array->root;
            edit->set[0].to = node_ptr(n);
            ok = true;
        }
        break;
    }
    case walk_status::terminal_node:
        ok = insert_into_terminal_node(edit, ops, index_key, &result);
        break;
    case walk_status::wrong_shortcut:
        ok = insert_into_shortcut(edit, &result);
        break;
    }
    if (!ok) {
        // Whatever was allocated before the failure is already in new_meta, so cancelling releases
        // it. The tree has not been touched.
        assoc_array_cancel_edit(edit);
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    }
    return edit;
}

// Replaces the object in an insertion that has not been applied yet. Its key must equal the one
// given to assoc_array_insert, because the leaf's place was worked out from that key.
void assoc_array_insert_set_object(assoc_array_edit* edit, void* object)
{
    BUG_ON(!object);
    edit->leaf = assoc_array_leaf_to_ptr(object);
}

// Returns null if the key is not present and an error pointer if memory runs out. Otherwise the
// result is an edit that clears the leaf's slot and may also merge a thinly filled branch into a
// single node.
assoc_array_edit* assoc_array_delete(assoc_array* array, const assoc_array_ops* ops, const void* index_key)
{
    assoc_array_edit* edit = new_edit(array, ops, -1);
    if (!edit)
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    walk_result result;
    if (walk(array, ops, index_key, &result) != walk_status::terminal_node) {
        assoc_array_cancel_edit(edit);
        return nullptr;
    }
    assoc_array_node* node = result.terminal_node.node;
    int slot = -1;
    for (int i = 0; i < ASSOC_ARRAY_FAN_OUT; ++i) {
        ptr_t ptr = node->slots[i];
        if (ptr && assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        assoc_array_cancel_edit(edit);
        return nullptr;
    }
    ptr_t dead = node->slots[slot];
    edit->dead_leaf = dead;
    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;

    BUG_ON(array->nr_leaves_on_tree == 0);
    // Removing the last leaf drops the whole tree, so that the root goes back to null. The object
    // itself is released through dead_leaf, hence the null ops for the subtree.
    if (array->nr_leaves_on_tree == 1) {
        edit->set[1].ptr = &array->root;
        edit->set[1].to = nullptr;
        edit->adjust_count_on = nullptr;
        edit->excised_subtree = array->root;
        edit->ops_for_excised_subtree = nullptr;
        return edit;
    }
    // The count still includes the dying leaf: a branch of 17 will have 16 left, which is just
    // what one node can hold.
    if (node->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
        return edit;

    // Fold the branch into one node when its remaining leaves fit.
    bool has_meta = false;
    for (ptr_t p : node->slots)
        has_meta |= assoc_array_ptr_is_meta(p);
    assoc_array_node* top = node;
    bool climbed = false;
    // Moves to the highest ancestor whose branch will fit in one node. Shortcuts are stepped over
    // because they carry no leaf count.
    for (;;) {
        ptr_t up = top->back_pointer;
        if (up && assoc_array_ptr_is_shortcut(up))
            up = to_sc(up)->back_pointer;
        if (!up || to_node(up)->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
            break;
        top = to_node(up);
        climbed = true;
    }
    // A node that has no branches and no ancestor to merge with has nothing to fold, so clearing
    // the slot is enough.
    if (!has_meta && !climbed)
        return edit;
    assoc_array_node* n = alloc_node();
    if (!n) {
        assoc_array_cancel_edit(edit);
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    }
    edit->new_meta[0] = node_ptr(n);
    n->back_pointer = top->back_pointer;
    n->parent_slot = top->parent_slot;
    // This count includes the leaf being deleted, which is not copied. The adjustment of -1 at
    // apply time, made on the new node, brings it into line.
    n->nr_leaves_on_branch = top->nr_leaves_on_branch;
    collect_state st{n, assoc_array_ptr_to_leaf(dead), 0};
    // The starting node's own back pointer is the stop value, so the iteration visits this branch
    // only. The new node is not yet reachable, so filling its slots needs no barriers.
    subtree_iterate(node_ptr(top), top->back_pointer, collect_leaf, &st);
    BUG_ON(static_cast<unsigned long>(st.count) != top->nr_leaves_on_branch - 1);
    edit->set[1].ptr = referrer(array, top->back_pointer, top->parent_slot);
    edit->set[1].to = node_ptr(n);
    // Old nodes of the branch are freed after the grace period, but not their leaves, which the
    // new node now holds.
    edit->excised_subtree = node_ptr(top);
    edit->ops_for_excised_subtree = nullptr;
    edit->adjust_count_on = n;
    return edit;
}

// Returns null for an empty array, an error pointer if memory runs out, and otherwise an edit that
// detaches the whole tree. Passing ops for the excised subtree makes the cleanup hand each leaf to
// free_object.
assoc_array_edit* assoc_array_clear(assoc_array* array, const assoc_array_ops* ops)
{
    if (!array->root)
        return nullptr;
    assoc_array_edit* edit = new_edit(array, ops, 0);
    if (!edit)
        return ERR_PTR<assoc_array_edit>(-ENOMEM);
    edit->set[0].ptr = &array->root;
    edit->set[0].to = nullptr;
    edit->excised_subtree = array->root;
    edit->ops_for_excised_subtree = ops;
    return edit;
}

// Cannot fail, since all memory was obtained while the edit was planned. The edit belongs to the
// RCU callback from here on and must not be used by the caller afterwards.
void assoc_array_apply_edit(assoc_array_edit* edit)
{
    if (edit->leaf_p) {
        smp_wmb();
        WRITE_ONCE(*edit->leaf_p, edit->leaf);
    }
    smp_wmb();
    if (edit->set_parent_slot[0].p)
        WRITE_ONCE(*edit->set_parent_slot[0].p, edit->set_parent_slot[0].to);
    smp_wmb();
    for (ptr_t* bp : edit->set_backpointers)
        if (bp)
            WRITE_ONCE(*bp, edit->set_backpointers_to);
    smp_wmb();
    for (auto& s : edit->set)
        if (s.ptr)
            WRITE_ONCE(*s.ptr, s.to);

    assoc_array* array = edit->array;
    // An empty root means the tree was cleared or lost its last leaf, so the total is simply reset
    // and no node is left to adjust.
    if (!array->root) {
        array->nr_leaves_on_tree = 0;
    } else if (assoc_array_node* n = edit->adjust_count_on) {
        // Corrects the count in each node from the changed one up to the root, passing over
        // shortcuts. Lookups and iteration do not read these counts, so plain writes are enough.
        for (;;) {
            n->nr_leaves_on_branch += static_cast<unsigned long>(edit->adjust_count_by);
            ptr_t up = n->back_pointer;
            if (up && assoc_array_ptr_is_shortcut(up))
                up = to_sc(up)->back_pointer;
            if (!up)
                break;
            n = to_node(up);
        }
        array->nr_leaves_on_tree += static_cast<unsigned long>(edit->adjust_count_by);
    }
    call_rcu(&edit->rcu, rcu_cleanup);
}

// Used in place of applying an edit. It frees only the nodes and shortcuts made for the edit: the
// tree stays as it was, and an object meant for insertion remains the caller's.
void assoc_array_cancel_edit(assoc_array_edit* edit)
{
    for (ptr_t p : edit->new_meta)
        free_meta(p);
    kfree(edit);
}

// Frees everything at once, with no grace period, so no reader may still be in the array and no
// edit may be pending.
void assoc_array_destroy(assoc_array* array, const assoc_array_ops* ops)
{
    destroy_subtree(array->root, ops);
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

namespace {

// Folds children whose leaves fit into the free slots of n.
void gc_compact(assoc_array_node* n)
{
    for (;;) {
        n->nr_leaves_on_branch = 0;
        int nr_free = 0;
        for (ptr_t p : n->slots) {
            if (!p)
                ++nr_free;
            else if (assoc_array_ptr_is_leaf(p))
                n->nr_leaves_on_branch++;
        }
        bool kept = false, folded = false;
        int next_slot = 0;
        for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; ++slot) {
            ptr_t p = n->slots[slot];
            if (!p || assoc_array_ptr_is_leaf(p))
                continue;
            bool via_shortcut = assoc_array_ptr_is_shortcut(p);
            assoc_array_node* child = to_node(via_shortcut ? to_sc(p)->next_node : p);
            n->nr_leaves_on_branch += child->nr_leaves_on_branch;
            // The extra 1 is the child's own slot, which becomes free when it is folded. With 3
            // free slots, a child of 4 leaves just fits.
            if (child->nr_leaves_on_branch > static_cast<unsigned long>(nr_free + 1)) {
                kept = true;
                continue;
            }
            // A child this small has at most 16 leaves, and the collection pass has already
            // removed the shortcut above such a node on its way up.
            BUG_ON(via_shortcut);
            n->slots[slot] = nullptr;
            ++nr_free;
            // The slot just vacated lies before the search position, so the search is moved back
            // to use it.
            if (slot < next_slot)
                next_slot = slot;
            for (ptr_t q : child->slots) {
                if (!q)
                    continue;
                BUG_ON(assoc_array_ptr_is_meta(q));
                while (n->slots[next_slot])
                    ++next_slot;
                BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
                n->slots[next_slot++] = q;
                --nr_free;
            }
            kfree(child);
            folded = true;
        }
        // Folding an empty child gains a slot, which may make room for a child kept earlier in the
        // same pass. Requiring a fold in each round guarantees an end, as every round then removes
        // at least one child.
        if (!(kept && folded && n->nr_leaves_on_branch <= static_cast<unsigned long>(ASSOC_ARRAY_FAN_OUT)))
            return;
    }
}

unsigned long top_count(ptr_t root)
{
    if (!root)
        return 0;
    if (assoc_array_ptr_is_shortcut(root))
        root = to_sc(root)->next_node;
    return to_node(root)->nr_leaves_on_branch;
}

}  // namespace

int assoc_array_gc(assoc_array* array, const assoc_array_ops* ops, bool (*keep)(void* object, void* data),
                   void* data)
{
    if (!array->root)
        return 0;
    assoc_array_edit* edit = new_edit(array, ops, 0);
    if (!edit)
        return -ENOMEM;
    edit->set[0].ptr = &array->root;
    edit->excised_subtree = array->root;
    // The cleanup calls free_object on every leaf of the old tree, including those copied to the
    // new one. The keep callback therefore has to take a reference of its own for each object it
    // accepts.
    edit->ops_for_excised_subtree = ops;

    ptr_t new_root = nullptr;
    ptr_t new_parent = nullptr;
    // Holds the place where the next copied node or shortcut is to be linked: the new root, the
    // next_node of a new shortcut or a slot of the new parent.
    ptr_t* new_ptr_pp = &new_root;
    ptr_t cursor = array->root;
    assoc_array_node* node;
    assoc_array_node* new_n;
    int slot;

descend:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        assoc_array_shortcut* sc = to_sc(cursor);
        assoc_array_shortcut* ns = alloc_shortcut(sc->skip_to_level);
        if (!ns)
            goto enomem;
        memcpy(ns->index_key, sc->index_key, size_t(sc_keylen(sc->skip_to_level)) * sizeof(unsigned long));
        ns->skip_to_level = sc->skip_to_level;
        ns->back_pointer = new_parent;
        ns->parent_slot = sc->parent_slot;
        // Until the node below has been copied, null marks this shortcut as unfinished, which
        // destroy_subtree recognises if that allocation fails.
        ns->next_node = nullptr;
        *new_ptr_pp = new_parent = sc_ptr(ns);
        new_ptr_pp = &ns->next_node;
        cursor = sc->next_node;
    }
    node = to_node(cursor);
    new_n = alloc_node();
    if (!new_n)
        goto enomem;
    new_n->back_pointer = new_parent;
    new_n->parent_slot = node->parent_slot;
    *new_ptr_pp = new_parent = node_ptr(new_n);
    new_ptr_pp = nullptr;
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; ++slot) {
        ptr_t ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_leaf(ptr)) {
            // A kept leaf goes into the same slot number in the copy, so leaves and branches
            // cannot collide before compaction starts.
            if (keep(assoc_array_ptr_to_leaf(ptr), data))
                new_n->slots[slot] = ptr;
            continue;
        }
        new_ptr_pp = &new_n->slots[slot];
        cursor = ptr;
        goto descend;
    }

    // By now all children have been copied and compacted, so their counts are final and the
    // folding works from the bottom up.
    gc_compact(new_n);

    {
        // A node holding nothing but one shortcut gives way to it.
        int used = 0;
        ptr_t only = nullptr;
        for (ptr_t p : new_n->slots)
            if (p)
                ++used, only = p;
        if (used == 1 && assoc_array_ptr_is_shortcut(only)) {
            assoc_array_shortcut* ns = to_sc(only);
            ptr_t up = new_n->back_pointer;
            int up_slot = new_n->parent_slot;
            kfree(new_n);
            if (up && assoc_array_ptr_is_shortcut(up)) {
                assoc_array_shortcut* above = to_sc(up);
                // The lower shortcut's key words hold the whole prefix from the root, so it can
                // also stand in for a shortcut above the removed node. This keeps one shortcut
                // from leading to another.
                up = above->back_pointer;
                up_slot = above->parent_slot;
                kfree(above);
            }
            ns->back_pointer = up;
            ns->parent_slot = up ? up_slot : 0;
            if (!up) {
                new_root = only;
                goto gc_complete;
            }
            new_parent = up;
            new_n = to_node(up);
            // Overwrites the parent's pointer to the node or shortcut just freed, before the
            // parent is scanned further or compacted.
            new_n->slots[up_slot] = only;
            goto ascend_old_tree;
        }
    }

    {
        // A shortcut above a node that now holds only leaves is dropped.
        ptr_t up = new_n->back_pointer;
        if (!up)
            goto gc_complete;
        if (assoc_array_ptr_is_shortcut(up)) {
            assoc_array_shortcut* ns = to_sc(up);
            ptr_t above = ns->back_pointer;
            int above_slot = ns->parent_slot;
            // After compaction, a count of 16 or less means that no branches remain in the node.
            // It can then move up into the shortcut's slot, as lookups compare the full keys of
            // leaves anyway.
            if (new_n->nr_leaves_on_branch <= static_cast<unsigned long>(ASSOC_ARRAY_FAN_OUT)) {
                new_n->back_pointer = above;
                new_n->parent_slot = u8(above_slot);
                kfree(ns);
                if (!above) {
                    new_root = node_ptr(new_n);
                    goto gc_complete;
                }
                to_node(above)->slots[above_slot] = node_ptr(new_n);
            }
            up = above;
        }
        if (!up)
            goto gc_complete;
        new_parent = up;
        new_n = to_node(up);
    }

// The old tree is climbed in step with the new one. Its links are unchanged by the copying, so its
// slot numbers tell where to resume, even where the copy has lost a node or shortcut.
ascend_old_tree : {
    ptr_t up = node->back_pointer;
    if (up && assoc_array_ptr_is_shortcut(up)) {
        assoc_array_shortcut* sc = to_sc(up);
        slot = sc->parent_slot;
        up = sc->back_pointer;
    } else {
        slot = node->parent_slot;
    }
    if (!up)
        goto gc_complete;
    node = to_node(up);
    ++slot;
    goto continue_node;
}

gc_complete:
    // If no leaf was kept, this is a node with no leaves and not null, and the total below becomes
    // 0. Later insertions can use that node as usual.
    edit->set[0].to = new_root;
    assoc_array_apply_edit(edit);
    // The edit carries no node to adjust, so the total is taken from the top of the new tree.
    array->nr_leaves_on_tree = top_count(new_root);
    return 0;

enomem:
    // Leaves already copied are passed to free_object, which balances the references taken by
    // keep. The array still has its old tree, with all its leaves.
    destroy_subtree(new_root, ops);
    kfree(edit);
    return -ENOMEM;
}

}  // namespace orvek
