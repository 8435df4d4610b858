// The radix-tree interface to the shared 64-way tree: the node cache and its
// freeing callback, the per-CPU preload reserve, insertion, lookup, tags,
// chunked walks, deletion and the IDR's free-slot search.
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/preempt.h>
#include <orvek/radix-tree.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "radix_tree_node.h"

namespace orvek {

// Stores pointers by index in a tree whose head is empty, holds the entry for index 0 itself, or
// points to a top node. Changes find or build the path to a slot, swap its content and adjust the
// node counts, by which emptied nodes and needless top levels are taken out again. Removed nodes
// return to the cache after an RCU grace period, so lookups may run beside a change, but no lock
// is taken here and changers must exclude each other. An IDR uses one tag to mark free slots
// instead of entries.
constinit kmem_cache* radix_tree_node_cachep = nullptr;

// The reserve is a stack of nodes chained through their parent pointers, which are unused until a
// node joins a tree.
DEFINE_PER_CPU(struct radix_tree_preloads, radix_tree_preloads) = {0, nullptr};

namespace {

// ---- root flags and tags ---------------------------------------------------------

inline gfp_t root_gfp_mask(const radix_tree* root) { return root->flags & __GFP_BITS_MASK & ~gfp_t{0xf}; }
inline bool is_idr(const radix_tree* root) { return bool(root->flags & ROOT_IS_IDR); }
inline bool root_tag_get(const radix_tree* root, unsigned tag) { return bool(root->flags & XA_FLAGS_MARK(tag)); }
inline void root_tag_set(radix_tree* root, unsigned tag) { root->flags |= XA_FLAGS_MARK(tag); }
inline void root_tag_clear(radix_tree* root, unsigned tag) { root->flags &= ~XA_FLAGS_MARK(tag); }
// Tags sit above the allocation and type flags in the same word, so the mask keeps those and drops
// every tag.
inline void root_tag_clear_all(radix_tree* root) { root->flags &= gfp_t{(1u << ROOT_TAG_SHIFT) - 1}; }
inline gfp_t root_tags_get(const radix_tree* root) { return gfp_t(gfp_bits(root->flags) >> ROOT_TAG_SHIFT); }

inline unsigned get_slot_offset(const radix_tree_node* parent, void** slot)
{
    return static_cast<unsigned>(slot - parent->slots);
}

// With no node the entry sits in the head, and its tags are the root's own.
inline bool node_tag_get(const radix_tree* root, const radix_tree_node* node, unsigned tag, unsigned offset)
{
    if (node)
        return node_get_mark(node, offset, tag);
    return root_tag_get(root, tag);
}

inline void node_tag_set(radix_tree* root, radix_tree_node* node, unsigned tag, unsigned offset)
{
    mark_set_upwards(root, node, offset, tag);
}
inline void node_tag_clear(radix_tree* root, radix_tree_node* node, unsigned tag, unsigned offset)
{
    mark_clear_upwards(root, node, offset, tag);
}

inline unsigned long shift_maxindex(unsigned shift)
{
    // With 64 slots, shift 0 covers up to 63 and shift 6 up to 4095. At the highest level the
    // product overflows to 0 in the kept bits, and subtracting 1 gives the largest index, as
    // wanted.
    return static_cast<unsigned long>((u64{RADIX_TREE_MAP_SIZE} << shift) - 1);
}
inline unsigned long node_maxindex(const radix_tree_node* node) { return shift_maxindex(node->shift); }

// The head entry and the largest index the tree covers; returns the shift
// just above the top node (0 when the head is not a node).
unsigned radix_tree_load_root(const radix_tree* root, void** nodep, unsigned long* maxindex)
{
    void* node = rcu_dereference_raw(root->head);
    *nodep = node;
    if (likely(xa_is_node(node))) {
        radix_tree_node* n = xa_to_node(node);
        *maxindex = node_maxindex(n);
        // A top node of shift 6 returns 12; callers take one level off before they look at each
        // node.
        return n->shift + RADIX_TREE_MAP_SHIFT;
    }
    *maxindex = 0;
    return 0;
}

inline unsigned radix_tree_descend(const radix_tree_node* parent, void** nodep, unsigned long index)
{
    // Index 70 picks slot 1 in a node of shift 6 and then slot 6 in the bottom node.
    unsigned offset = get_offset(index, parent);
    *nodep = rcu_dereference_raw(parent->slots[offset]);
    return offset;
}

// ---- nodes -----------------------------------------------------------------------

radix_tree_node* radix_tree_node_alloc(gfp_t gfp_mask, radix_tree_node* parent, radix_tree* root,
                                       unsigned shift, unsigned offset, unsigned count, unsigned nr_values)
{
    radix_tree_node* ret;

    // Only a hard or soft interrupt (or an NMI) is kept off the reserve: a
    // task that merely disabled bottom halves may use what it preloaded.
    if (!gfpflags_allow_blocking(gfp_mask) && in_task()) {
        // Try the cache first, quietly; fall back on the preloaded reserve.
        ret = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask | __GFP_NOWARN));
        if (!ret) {
            // Preemption must be off here, as a successful preload leaves it, or the task could
            // move away from the reserve it is taking from.
            struct radix_tree_preloads* rtp = this_cpu_ptr(&radix_tree_preloads);
            if (rtp->nr) {
                ret = rtp->nodes;
                // Pops the top of the stack; the parent pointer gets its real value below.
                rtp->nodes = ret->parent;
                rtp->nr--;
            }
        }
    } else {
        ret = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
    }
    // The low bits of a node's address have to be clear, since they tell internal entries from
    // ordinary ones.
    BUG_ON(radix_tree_is_internal_node(ret));
    // Slots and marks are not touched, because nodes leave the cache with both zeroed. Whoever
    // returns a node must keep that true.
    if (ret) {
        ret->shift = shift;
        ret->offset = offset;
        ret->count = count;
        ret->value_count = nr_values;
        ret->parent = parent;
        ret->array = root;
    }
    return ret;
}

// Links a new node into the empty `slot` of `parent` (or the head); on an
// IDR every slot of it starts free. Returns its entry, or NULL.
void* radix_tree_add_child(radix_tree* root, gfp_t gfp, radix_tree_node* parent, void** slot, unsigned shift,
                           unsigned offset, bool all_free)
{
    radix_tree_node* fresh = radix_tree_node_alloc(gfp, parent, root, shift, offset, 0, 0);
    if (!fresh)
        return nullptr;
    // Marked before the node is published, so nobody can find it without its free tags.
    if (all_free)
        node_mark_all(fresh, IDR_FREE);
    rcu_assign_pointer(*slot, xa_mk_node(fresh));
    if (parent)
        parent->count++;
    return xa_mk_node(fresh);
}

// Readers may still be walking through the node, so it is reused after a grace period.
void radix_tree_node_free(radix_tree_node* node) { call_rcu(&node->rcu, radix_tree_node_rcu_free); }

// Fills this CPU's reserve up to `nr` nodes. On success the caller is left
// unable to be preempted, so the reserve stays its own until the end call.
int __radix_tree_preload(gfp_t gfp_mask, unsigned nr)
{
    // A reserved node may end up in somebody else's tree, so it is not charged to the task that
    // happens to fill the reserve.
    gfp_mask &= ~__GFP_ACCOUNT;
    preempt_disable();
    struct radix_tree_preloads* rtp = this_cpu_ptr(&radix_tree_preloads);
    while (rtp->nr < nr) {
        // The allocation may sleep and the task may wake on another CPU, which is why the reserve
        // is looked up and its size tested again afterwards.
        preempt_enable();
        auto* node = static_cast<radix_tree_node*>(kmem_cache_alloc(radix_tree_node_cachep, gfp_mask));
        // Preemption is on again at this point, so after a failure the caller must not make the
        // end call.
        if (!node)
            return -ENOMEM;
        preempt_disable();
        rtp = this_cpu_ptr(&radix_tree_preloads);
        if (rtp->nr < nr) {
            node->parent = rtp->nodes;
            rtp->nodes = node;
            rtp->nr++;
        } else {
            // The reserve of the CPU we are on now is already full, so the extra node goes back.
            kmem_cache_free(radix_tree_node_cachep, node);
        }
    }
    return 0;
}

// Puts new top nodes above the head until the tree covers `index`; returns
// the shift above the new top, or -ENOMEM.
int radix_tree_extend(radix_tree* root, gfp_t gfp, unsigned long index, unsigned shift)
{
    unsigned maxshift = shift;
    // For index 5000 and shift 0 the limit grows from 63 to 4095 to 262143, so the top node needs
    // shift 12 and 18 is returned.
    while (index > shift_maxindex(maxshift))
        maxshift += RADIX_TREE_MAP_SHIFT;

    void* entry = rcu_dereference_raw(root->head);
    // An empty tree needs no nodes yet, since the caller builds the path from the returned shift.
    // An IDR whose free tag is clear is different: index 0 is allocated although its entry is
    // null, and that fact has to move into a node.
    if (entry || (is_idr(root) && !root_tag_get(root, IDR_FREE))) {
        do {
            // The count starts at 1 for the old head, which becomes slot 0.
            radix_tree_node* node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
            if (!node)
                return -ENOMEM;

            if (is_idr(root)) {
                node_mark_all(node, IDR_FREE);
                // Slot 0 is free just when the old tree had something free. The root's tag is set
                // in either case, because the other slots of the new top are free.
                if (!root_tag_get(root, IDR_FREE)) {
                    node_clear_mark(node, 0, IDR_FREE);
                    root_tag_set(root, IDR_FREE);
                }
            } else {
                // What was tagged under the old head is now below slot 0, so the root's tags are
                // repeated there.
                for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
                    if (root_tag_get(root, tag))
                        node_set_mark(node, 0, tag);
            }

            BUG_ON(shift > static_cast<unsigned>(BITS_PER_LONG));
            if (xa_is_node(entry)) {
                // The old top is tied to its new parent before the head is switched over. Each
                // round leaves a valid tree, so running out of memory in a later round does no
                // harm to the entries.
                xa_to_node(entry)->offset = 0;
                xa_to_node(entry)->parent = node;
            } else if (xa_is_value(entry)) {
                node->value_count = 1;
            }
            node->slots[0] = entry;
            entry = xa_mk_node(node);
            rcu_assign_pointer(root->head, entry);
            shift += RADIX_TREE_MAP_SHIFT;
        } while (shift <= maxshift);
    }
    return static_cast<int>(maxshift + RADIX_TREE_MAP_SHIFT);
}

// Moves a lone slot-0 entry of the top node into the head, level by level.
bool radix_tree_shrink(radix_tree* root)
{
    bool shrunk = false;
    for (;;) {
        void* entry = rcu_dereference_raw(root->head);
        if (!xa_is_node(entry))
            break;
        radix_tree_node* node = xa_to_node(entry);
        // With more than one entry, or with the one entry outside slot 0, dropping this level
        // would lose indices.
        if (node->count != 1)
            break;
        void* child = rcu_dereference_raw(node->slots[0]);
        if (!child)
            break;
        // An IDR keeps its bottom node: the free tags live there.
        if (!node->shift && is_idr(root))
            break;

        if (xa_is_node(child))
            xa_to_node(child)->parent = nullptr;
        root->head = child;
        // The free slots beside slot 0 vanish with this level, so the root stays tagged just if
        // something below slot 0 is free.
        if (is_idr(root) && !node_get_mark(node, 0, IDR_FREE))
            root_tag_clear(root, IDR_FREE);

        node->count = 0;
        // Readers still inside the old top restart from the head.
        if (!xa_is_node(child))
            WRITE_ONCE(node->slots[0], XA_RETRY_ENTRY);
        WARN_ON_ONCE(!list_empty(&node->link));
        radix_tree_node_free(node);
        shrunk = true;
    }
    return shrunk;
}

// Frees `node` and its ancestors while they are empty; returns whether any
// node was freed.
bool delete_node(radix_tree* root, radix_tree_node* node)
{
    bool deleted = false;
    do {
        // A node still in use ends the climb, but if it is the top it may now be a needless level.
        if (node->count) {
            if (xa_mk_node(node) == rcu_dereference_raw(root->head))
                deleted |= radix_tree_shrink(root);
            return deleted;
        }
        radix_tree_node* parent = node->parent;
        if (parent) {
            // Unlinked before it is handed to RCU, so new readers cannot reach it.
            parent->slots[node->offset] = nullptr;
            parent->count--;
        } else {
            // A normal tree that empties keeps no tags.
            if (!is_idr(root))
                root_tag_clear_all(root);
            root->head = nullptr;
        }
        WARN_ON_ONCE(!list_empty(&node->link));
        radix_tree_node_free(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

// A path creation ran out of memory below `node`: take out again the nodes
// it left empty and any top levels added for nothing, so that the failed
// call leaves the tree as it was.
void radix_tree_create_failed(radix_tree* root, radix_tree_node* node)
{
    if (node)
        delete_node(root, node);
    else
        radix_tree_shrink(root);
}

// Creates the path to `index`; returns 0 with the bottom node and slot, or
// -ENOMEM.
int __radix_tree_create(radix_tree* root, unsigned long index, radix_tree_node** nodep, void*** slotp)
{
    radix_tree_node* node = nullptr;
    void** slot = &root->head;
    unsigned long maxindex;
    unsigned offset = 0;
    gfp_t gfp = root_gfp_mask(root);
    void* child;

    unsigned shift = radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex) {
        int error = radix_tree_extend(root, gfp, index, shift);
        if (error < 0) {
            // Some levels may have been added before memory ran out; they hold slot 0 alone and
            // are taken off again.
            radix_tree_shrink(root);
            return error;
        }
        shift = static_cast<unsigned>(error);
        child = rcu_dereference_raw(root->head);
    }

    // Each round goes one level down and adds the node if it is missing. With shift 0 the loop is
    // skipped: index 0 of an empty tree is stored in the head, and the node stays null.
    while (shift > 0) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            child = radix_tree_add_child(root, gfp, node, slot, shift, offset, false);
            if (!child) {
                radix_tree_create_failed(root, node);
                return -ENOMEM;
            }
        } else if (!xa_is_node(child)) {
            break;
        }
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, index);
        slot = &node->slots[offset];
    }

    *nodep = node;
    *slotp = slot;
    return 0;
}

void replace_slot(void** slot, void* item, radix_tree_node* node, int count, int values)
{
    // The head has no counters, so without a node just the entry changes.
    if (node && (count || values)) {
        node->count += count;
        node->value_count += values;
    }
    rcu_assign_pointer(*slot, item);
}

// The change of `count` when `item` replaces `old`: on an IDR an allocated
// slot keeps its count whatever it holds, and a free slot counts once filled.
int calculate_count(const radix_tree* root, const radix_tree_node* node, void** slot, void* item, void* old)
{
    if (is_idr(root)) {
        bool free = node ? node_get_mark(node, get_slot_offset(node, slot), IDR_FREE) : root_tag_get(root, IDR_FREE);
        if (!free)
            return 0;
        if (!old)
            return 1;
    }
    // Yields 1 when an empty slot is filled, -1 when a full one is emptied, and 0 for an exchange.
    return !!item - !!old;
}

// Empties a slot; returns whether a node was freed.
bool __radix_tree_delete(radix_tree* root, radix_tree_node* node, void** slot)
{
    void* old = rcu_dereference_raw(*slot);
    int values = xa_is_value(old) ? -1 : 0;
    unsigned offset = node ? get_slot_offset(node, slot) : 0;

    // Tags are updated while the node is still linked, since the change has to travel up through
    // its parents. Freeing an ID sets its tag, whereas deleting from a normal tree clears them
    // all.
    if (is_idr(root)) {
        node_tag_set(root, node, IDR_FREE, offset);
    } else {
        for (unsigned tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            node_tag_clear(root, node, tag, offset);
    }
    // The count drops even if the entry was null, because an allocated ID counts whatever it
    // holds.
    replace_slot(slot, nullptr, node, -1, values);
    return node && delete_node(root, node);
}

// Loads the tag bits from `offset` on into the iterator, at most one word:
// the chunk is clipped to the slots they cover (never widened).
void set_iter_tags(radix_tree_iter* iter, const radix_tree_node* node, unsigned offset, unsigned tag)
{
    unsigned tag_long = offset / BITS_PER_LONG;
    unsigned tag_bit = offset % BITS_PER_LONG;

    if (!node) {
        iter->tags = 1;
        return;
    }
    // Bit 0 stands for the slot at offset: with slots 5 and 6 tagged and offset 5, the result is
    // binary 11.
    iter->tags = node->marks[tag][tag_long] >> tag_bit;
    // True where a long has 32 bits and the 64 tag bits fill two words. From offset 5, the low 5
    // bits of the second word complete the first.
    if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
        if (tag_bit)
            iter->tags |= node->marks[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
        // A next_index of 0 stands for the end of the index space.
        unsigned long clip = iter->index + BITS_PER_LONG;
        if (iter->next_index - 1 >= clip)
            iter->next_index = clip;
    }
}

// Walks depth first without recursion, using the parent pointers to climb. Entries stored in the
// tree are left alone; their owner has to deal with them.
void radix_tree_free_nodes(radix_tree_node* top)
{
    unsigned offset = 0;
    radix_tree_node* child = top;
    for (;;) {
        void* entry = child->slots[offset];
        // The shift test keeps the walk from taking an entry in a bottom node for a child node.
        if (xa_is_node(entry) && child->shift) {
            child = xa_to_node(entry);
            offset = 0;
            continue;
        }
        offset++;
        while (offset == RADIX_TREE_MAP_SIZE) {
            radix_tree_node* old = child;
            // The way back is read before the node is given up. Climbing repeats when the finished
            // node was itself in its parent's last slot.
            offset = child->offset + 1u;
            child = child->parent;
            WARN_ON_ONCE(!list_empty(&old->link));
            radix_tree_node_free(old);
            if (old == top)
                return;
        }
    }
}

}  // namespace

// ---- set-up and memory ------------------------------------------------------------

void radix_tree_node_ctor(void* arg)
{
    // The cache runs this when it sets up the memory, not at each allocation, so a node must be
    // put back into this state before it is freed.
    auto* node = static_cast<radix_tree_node*>(arg);
    memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->link);
}

void radix_tree_node_rcu_free(rcu_head* head)
{
    radix_tree_node* node = container_of(head, radix_tree_node, rcu);
    // The cache hands out constructed (zeroed) nodes only.
    memset(node->slots, 0, sizeof(node->slots));
    memset(node->marks, 0, sizeof(node->marks));
    INIT_LIST_HEAD(&node->link);
    kmem_cache_free(radix_tree_node_cachep, node);
}

int radix_tree_cpu_dead(unsigned cpu)
{
    // The CPU is gone and cannot touch its reserve any more, so no locking is needed.
    struct radix_tree_preloads* rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
    while (rtp->nr) {
        radix_tree_node* node = rtp->nodes;
        rtp->nodes = node->parent;
        kmem_cache_free(radix_tree_node_cachep, node);
        rtp->nr--;
    }
    return 0;
}

__init void radix_tree_init()
{
    // The root keeps its tags above the allocation flags in one 32-bit word.
    static_assert(RADIX_TREE_MAX_TAGS + __GFP_BITS_SHIFT <= 32);
    // Made once; a later call (a host test that started sysfs on demand
    // before its own set-up) finds it made.
    if (radix_tree_node_cachep)
        return;
    // SLAB_PANIC stops the system if creation fails, so the result needs no check.
    radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
                                               SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
    int ret = cpuhp_setup_state_nocalls(CPUHP_RADIX_DEAD, "lib/radix:dead", nullptr, radix_tree_cpu_dead);
    WARN_ON(ret < 0);
}

int radix_tree_preload(gfp_t gfp_mask)
{
    WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
    // Success leaves preemption off until the matching end call; -ENOMEM leaves it on.
    return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
    if (gfpflags_allow_blocking(gfp_mask))
        return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
    // A caller that cannot sleep gets no nodes but the same state as after a successful fill, so
    // both cases end with the same call.
    preempt_disable();
    return 0;
}

void idr_preload(gfp_t gfp_mask)
{
    // The caller ends with idr_preload_end whether or not the fill worked.
    if (__radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE))
        preempt_disable();
}

// ---- lookup and change ------------------------------------------------------------

int radix_tree_insert(radix_tree* root, unsigned long index, void* item)
{
    radix_tree_node* node;
    void** slot;

    // Such values are reserved for nodes and markers, and a lookup would try to follow them.
    BUG_ON(radix_tree_is_internal_node(item));

    int error = __radix_tree_create(root, index, &node, &slot);
    if (error)
        return error;
    // An occupied slot means that its whole path was there before, so there is nothing to undo.
    if (*slot)
        return -EEXIST;
    rcu_assign_pointer(*slot, item);
    if (node) {
        node->count++;
        if (xa_is_value(item))
            node->value_count++;
        unsigned offset = get_slot_offset(node, slot);
        // Deletion clears the tags, so a slot that was empty must not carry one.
        BUG_ON(node_get_mark(node, offset, 0));
        BUG_ON(node_get_mark(node, offset, 1));
        BUG_ON(node_get_mark(node, offset, 2));
    } else {
        BUG_ON(root_tags_get(root));
    }
    return 0;
}

void* __radix_tree_lookup(const radix_tree* root, unsigned long index, radix_tree_node** nodep, void*** slotp)
{
    radix_tree_node* parent;
    void** slot;
    void* node;
    unsigned long maxindex;

restart:
    parent = nullptr;
    slot = const_cast<void**>(&root->head);
    radix_tree_load_root(root, &node, &maxindex);
    // The output pointers are not written on this path, so callers that use them must set them
    // beforehand or test the result.
    if (index > maxindex)
        return nullptr;

    while (xa_is_internal(node)) {
        // A shrink moved this entry up while we were reading, so start over at the new head.
        if (xa_is_retry(node))
            goto restart;
        if (!xa_is_node(node))
            break;
        parent = xa_to_node(node);
        unsigned offset = radix_tree_descend(parent, &node, index);
        slot = parent->slots + offset;
        if (parent->shift == 0)
            break;
    }

    if (nodep)
        *nodep = parent;
    if (slotp)
        *slotp = slot;
    return node;
}

void* radix_tree_lookup(const radix_tree* root, unsigned long index)
{
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void** radix_tree_lookup_slot(const radix_tree* root, unsigned long index)
{
    void** slot;
    // An empty slot gives null as well, so a returned slot held an entry when it was read.
    if (!__radix_tree_lookup(root, index, nullptr, &slot))
        return nullptr;
    return slot;
}

void __radix_tree_replace(radix_tree* root, radix_tree_node* node, void** slot, void* item)
{
    void* old = rcu_dereference_raw(*slot);
    // Replacing a pointer by a value entry gives 1, the reverse gives -1, and like for like gives
    // 0.
    int values = static_cast<int>(xa_is_value(item)) - static_cast<int>(xa_is_value(old));
    int count = calculate_count(root, node, slot, item, old);

    // Without a node the counts cannot be kept: only the head may change so.
    WARN_ON_ONCE(!node && slot != &root->head && (count || values));
    replace_slot(slot, item, node, count, values);
    // Storing null may have emptied the node, or left a top level that can go.
    if (node)
        delete_node(root, node);
}

void radix_tree_replace_slot(radix_tree* root, void** slot, void* item)
{
    // No node is passed, so below the head this suits an exchange that leaves both counts as they
    // are; others draw the warning.
    __radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(radix_tree* root, const radix_tree_iter* iter, void** slot, void* item)
{
    __radix_tree_replace(root, iter->node, slot, item);
}

void radix_tree_iter_delete(radix_tree* root, radix_tree_iter* iter, void** slot)
{
    // The node behind the current chunk is gone. With the index at the chunk's end no slots remain
    // in it, and the walk has to look up the next chunk.
    if (__radix_tree_delete(root, iter->node, slot))
        iter->index = iter->next_index;
}

void* radix_tree_delete_item(radix_tree* root, unsigned long index, void* item)
{
    radix_tree_node* node = nullptr;
    void** slot = nullptr;

    void* entry = __radix_tree_lookup(root, index, &node, &slot);
    // The index lies beyond what the tree covers, and the lookup did not set the slot.
    if (!slot)
        return nullptr;
    // In an IDR a null entry may belong to an allocated ID, which can be deleted; it is absent
    // just when its slot is tagged free.
    if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, node ? get_slot_offset(node, slot) : 0)))
        return nullptr;
    // A given item guards against removing something else that was stored at this index meanwhile;
    // null accepts whatever is there.
    if (item && entry != item)
        return nullptr;

    __radix_tree_delete(root, node, slot);
    return entry;
}

void* radix_tree_delete(radix_tree* root, unsigned long index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

// ---- tags ---------------------------------------------------------------------

void* radix_tree_tag_set(radix_tree* root, unsigned long index, unsigned tag)
{
    void* node;
    unsigned long maxindex;

    radix_tree_load_root(root, &node, &maxindex);
    // There must be an entry at the index: both an index out of range and an empty slot on the way
    // stop the kernel.
    BUG_ON(index > maxindex);

    while (xa_is_node(node)) {
        radix_tree_node* parent = xa_to_node(node);
        unsigned offset = radix_tree_descend(parent, &node, index);
        BUG_ON(!node);
        // Tags the slot on each level, so that searches can skip any subtree whose slot is
        // untagged.
        node_set_mark(parent, offset, tag);
    }
    if (!root_tag_get(root, tag))
        root_tag_set(root, tag);
    return node;
}

void* radix_tree_tag_clear(radix_tree* root, unsigned long index, unsigned tag)
{
    radix_tree_node* parent = nullptr;
    void* node;
    unsigned long maxindex;
    unsigned offset = 0;

    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return nullptr;

    while (xa_is_node(node)) {
        parent = xa_to_node(node);
        offset = radix_tree_descend(parent, &node, index);
    }
    // An empty slot has no tag to clear. For an entry in the head the parent is null and the
    // root's tag is the one cleared.
    if (node)
        node_tag_clear(root, parent, tag, offset);
    return node;
}

void radix_tree_iter_tag_clear(radix_tree* root, const radix_tree_iter* iter, unsigned tag)
{
    // The low index bits are the slot number in a bottom node, so the iterator must stand on one.
    node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

int radix_tree_tag_get(const radix_tree* root, unsigned long index, unsigned tag)
{
    void* node;
    unsigned long maxindex;

    // The root's tag sums up the tree, so if it is clear no descent is needed.
    if (!root_tag_get(root, tag))
        return 0;
    radix_tree_load_root(root, &node, &maxindex);
    if (index > maxindex)
        return 0;

    while (xa_is_node(node)) {
        radix_tree_node* parent = xa_to_node(node);
        unsigned offset = radix_tree_descend(parent, &node, index);
        if (!node_get_mark(parent, offset, tag))
            return 0;
        // The entry is being moved by a shrink; the tag bits already checked decide the answer.
        if (xa_is_retry(node))
            break;
    }
    return 1;
}

int radix_tree_tagged(const radix_tree* root, unsigned tag) { return root_tag_get(root, tag); }

// ---- chunked walks --------------------------------------------------------------

void** radix_tree_iter_resume(void**, radix_tree_iter* iter)
{
    // Steps past the current index and empties the chunk, so the next step searches from the head
    // again. That is needed after the caller has let go of the lock, as the old slot may be gone.
    iter->index++;
    iter->next_index = iter->index;
    iter->tags = 0;
    return nullptr;
}

void** radix_tree_next_chunk(const radix_tree* root, radix_tree_iter* iter, unsigned flags)
{
    unsigned tag = flags & RADIX_TREE_ITER_TAG_MASK;
    radix_tree_node* node;
    void* child;
    unsigned long index, maxindex;
    unsigned offset;

    if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
        return nullptr;

    // A walk that passed the last index has wrapped to 0.
    index = iter->next_index;
    if (!index && iter->index)
        return nullptr;

restart:
    radix_tree_load_root(root, &child, &maxindex);
    if (index > maxindex)
        return nullptr;
    if (!child)
        return nullptr;

    if (!xa_is_node(child)) {
        // A single entry in the head: index 0 only.
        iter->index = index;
        // The range ends at 1, so a following call finds the index beyond the tree and stops.
        iter->next_index = maxindex + 1;
        iter->tags = 1;
        iter->node = nullptr;
        return const_cast<void**>(&root->head);
    }

    do {
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, index);

        // A hole is an untagged slot in a tagged walk and an empty slot otherwise.
        if ((flags & RADIX_TREE_ITER_TAGGED) ? !node_get_mark(node, offset, tag) : !child) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (flags & RADIX_TREE_ITER_TAGGED) {
                offset = next_marked_slot(node, tag, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (rcu_dereference_raw(node->slots[offset]))
                        break;
            }
            // Moves to the first index below the slot found: from index 70 in a node of shift 6,
            // slot 3 gives 192.
            index &= ~node_maxindex(node);
            index += static_cast<unsigned long>(offset) << node->shift;
            // Past the last index of the space.
            if (!index)
                return nullptr;
            // Nothing was left in this node. The index now names the first one after it, so 70 in
            // a bottom node becomes 128, and the search begins again at the top.
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
            child = rcu_dereference_raw(node->slots[offset]);
        }

        // The slot was emptied after it had been chosen, so search again.
        if (!child)
            goto restart;
        // The marker is handed to the caller, who has to recognise it and retry the chunk.
        if (xa_is_retry(child))
            break;
    } while (node->shift && xa_is_node(child));

    iter->index = (index & ~node_maxindex(node)) | offset;
    // The chunk reaches to the end of the node: index 70 in a bottom node gives 70 and a next
    // index of 128. For the last node of the index space the sum wraps to 0.
    iter->next_index = (index | node_maxindex(node)) + 1;
    iter->node = node;
    if (flags & RADIX_TREE_ITER_TAGGED)
        set_iter_tags(iter, node, offset, tag);
    return node->slots + offset;
}

namespace {

// Collects entries (or their slots) from a chunked walk; an internal entry
// met in a slot restarts the chunk at that index.
template <bool Slots>
unsigned radix_tree_gang(const radix_tree* root, void** results, unsigned long first_index,
                         unsigned max_items, unsigned flags)
{
    radix_tree_iter iter;
    void** slot;
    unsigned ret = 0;

    if (unlikely(!max_items))
        return 0;

    for (slot = radix_tree_iter_init(&iter, first_index); slot || (slot = radix_tree_next_chunk(root, &iter, flags));
         slot = radix_tree_next_slot(slot, &iter, flags)) {
        void* entry = rcu_dereference_raw(*slot);
        if (Slots) {
            // Slots are passed on unchecked; what they hold may change, so the caller has to read
            // them again.
            results[ret] = reinterpret_cast<void*>(slot);
        } else {
            // Empty slots and zero entries are passed over and do not use up room in the results.
            if (!entry || xa_is_zero(entry))
                continue;
            if (radix_tree_is_internal_node(entry)) {
                slot = radix_tree_iter_retry(&iter);
                continue;
            }
            results[ret] = entry;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

}  // namespace

unsigned radix_tree_gang_lookup(const radix_tree* root, void** results, unsigned long first_index,
                                unsigned max_items)
{
    return radix_tree_gang<false>(root, results, first_index, max_items, 0);
}

unsigned radix_tree_gang_lookup_tag(const radix_tree* root, void** results, unsigned long first_index,
                                    unsigned max_items, unsigned tag)
{
    return radix_tree_gang<false>(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag);
}

unsigned radix_tree_gang_lookup_tag_slot(const radix_tree* root, void*** results, unsigned long first_index,
                                         unsigned max_items, unsigned tag)
{
    return radix_tree_gang<true>(root, reinterpret_cast<void**>(results), first_index, max_items,
                                 RADIX_TREE_ITER_TAGGED | tag);
}

// ---- IDR support --------------------------------------------------------------

void** idr_get_free(radix_tree* root, radix_tree_iter* iter, gfp_t gfp, unsigned long max)
{
    radix_tree_node* node = nullptr;
    void* child;
    void** slot = &root->head;
    unsigned long maxindex, start = iter->next_index;
    unsigned shift, offset = 0;

grow:
    shift = radix_tree_load_root(root, &child, &maxindex);
    // Nothing free inside the tree: start beyond it.
    if (!radix_tree_tagged(root, IDR_FREE))
        start = orvek::max(start, maxindex + 1);
    // Failures come back as error pointers, never as null.
    if (start > max)
        return ERR_PTR<void*>(-ENOSPC);

    if (start > maxindex) {
        int error = radix_tree_extend(root, gfp, start, shift);
        if (error < 0) {
            radix_tree_shrink(root);
            return ERR_PTR<void*>(error);
        }
        shift = static_cast<unsigned>(error);
        child = rcu_dereference_raw(root->head);
    }
    // Even index 0 of an empty tree gets a bottom node, for its free tags.
    if (start == 0 && shift == 0)
        shift = RADIX_TREE_MAP_SHIFT;

    while (shift) {
        shift -= RADIX_TREE_MAP_SHIFT;
        if (!child) {
            // The free tags are set at birth, so the test below finds room in the new node at
            // once.
            child = radix_tree_add_child(root, gfp, node, slot, shift, offset, true);
            if (!child) {
                radix_tree_create_failed(root, node);
                return ERR_PTR<void*>(-ENOMEM);
            }
        } else if (!xa_is_node(child)) {
            break;
        }
        node = xa_to_node(child);
        offset = radix_tree_descend(node, &child, start);
        if (!node_get_mark(node, offset, IDR_FREE)) {
            offset = next_marked_slot(node, IDR_FREE, offset + 1);
            // If start is 5 and the next free slot of the bottom node is 9, start becomes 9. With
            // no free slot left the offset is 64 and start becomes 64, the first index of the next
            // node.
            start = (start & ~node_maxindex(node)) + (static_cast<unsigned long>(offset) << node->shift);
            // Zero means that the search ran past the end of the index space.
            if (start > max || start == 0)
                return ERR_PTR<void*>(-ENOSPC);
            // Climb until a slot follows the one just finished. If even the top has none, the tree
            // must grow, and start already lies beyond it.
            while (offset == RADIX_TREE_MAP_SIZE) {
                offset = node->offset + 1u;
                node = node->parent;
                if (!node)
                    goto grow;
                shift = node->shift;
            }
            // The descent goes on from the slot reached, building a node there if it is empty.
            child = rcu_dereference_raw(node->slots[offset]);
        }
        slot = &node->slots[offset];
    }

    iter->index = start;
    if (node)
        iter->next_index = 1 + orvek::min(max, start | node_maxindex(node));
    else
        iter->next_index = 1;
    // The slot is still tagged free and unchanged; the caller stores its item and clears the tag
    // through this iterator.
    iter->node = node;
    set_iter_tags(iter, node, offset, IDR_FREE);
    return slot;
}

void idr_destroy(idr* idr)
{
    void* node = rcu_dereference_raw(idr->idr_rt.head);
    if (xa_is_node(node))
        radix_tree_free_nodes(xa_to_node(node));
    idr->idr_rt.head = nullptr;
    // An empty IDR must carry the free tag, or index 0 would count as taken when it is used again.
    root_tag_set(&idr->idr_rt, IDR_FREE);
}

}  // namespace orvek
