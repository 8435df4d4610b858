// The longest-prefix-match trie map (type 11): a path-compressed binary
// trie of prefixes, with intermediate nodes where stored prefixes diverge.
// Lookups walk it lock-free under RCU; updates and deletes run with
// interrupts disabled and free what they unlink after a grace period.
// Next-key walks it in post-order, more specific prefixes first.
#include <orvek/bitops.h>
#include <orvek/bpf_map_types.h>
#include <orvek/btf.h>
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Keeps prefixes in a binary trie in which every node's prefix extends that of the node above it.
// Lookup, update and delete all descend the same way: compare the key with the node through
// longest_prefix_match, then pick the child by the key bit just past the node's prefix. An
// intermediate node holds no value and has two children; update creates one where two prefixes
// part, and delete removes it once one side is gone. Writers prepare a node fully before
// publishing it with one pointer store, so a reader sees either the old shape or the new one.
constexpr u32 LPM_TREE_NODE_FLAG_IM = 1;
constexpr u32 LPM_DATA_SIZE_MAX = 256;
constexpr u32 LPM_DATA_SIZE_MIN = 1;
constexpr u32 LPM_KEY_SIZE_MAX = 4 + LPM_DATA_SIZE_MAX;
constexpr u32 LPM_KEY_SIZE_MIN = 4 + LPM_DATA_SIZE_MIN;
constexpr u32 LPM_CREATE_FLAG_MASK = BPF_F_NO_PREALLOC | BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY |
                                     BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;

// One allocation holds the header, data_size key bytes and, in a stored prefix, the value directly
// after them. An intermediate node is allocated without the value part, so its value must not be
// read.
struct lpm_trie_node {
    rcu_head rcu;
    // child[b] leads to the longer prefixes whose bit at index prefixlen is b.
    lpm_trie_node* child[2];
    u32 prefixlen;
    u32 flags;
    u8 data[];
};

constexpr u32 LPM_VAL_SIZE_MIN = 1;
// Leaves room for the header and the longest key data, so that a node with the largest value still
// fits in one kmalloc.
constexpr u32 LPM_VAL_SIZE_MAX = u32(KMALLOC_MAX_SIZE - LPM_DATA_SIZE_MAX - sizeof(lpm_trie_node));

struct lpm_trie {
    // Has to stay the first member: trie_of casts the bpf_map pointer straight to the trie.
    bpf_map map;
    lpm_trie_node* root;
    // Counts stored prefixes only; intermediate nodes are not included and so do not use up
    // max_entries.
    size_t n_entries;
    size_t max_prefixlen;
    size_t data_size;
};

// The key: prefix length, then the data, bit 0 the top bit of byte 0.
struct lpm_key {
    u32 prefixlen;
    u8 data[];
};

inline lpm_trie* trie_of(const bpf_map* map) { return reinterpret_cast<lpm_trie*>(const_cast<bpf_map*>(map)); }

// Index 9, for example, is in byte 1 and is shifted down by 7 - 1 = 6, the second bit from the
// top. The index must be below data_size * 8.
inline u32 extract_bit(const u8* data, size_t index) { return (data[index / 8] >> (7 - index % 8)) & 1; }

inline u32 load_be16(const u8* p) { return u32(p[0]) << 8 | p[1]; }

// Leading bits in which node and key agree, capped at the shorter prefix.
size_t longest_prefix_match(const lpm_trie* trie, const lpm_trie_node* node, const lpm_key* key)
{
    // Bits past a prefix length are stored as the caller gave them, so a match beyond the shorter
    // prefix means nothing and is cut off here.
    u32 limit = min(node->prefixlen, key->prefixlen);
    u32 prefixlen = 0;
    size_t i = 0;
    while (trie->data_size >= i + 4) {
        u32 diff = get_unaligned_be32(node->data + i) ^ get_unaligned_be32(key->data + i);
        prefixlen += 32 - u32(fls(diff));
        if (prefixlen >= limit)
            return limit;
        // A difference inside this word ends the common part; later bytes must not add to it.
        if (diff)
            return prefixlen;
        i += 4;
    }
    // At most three bytes are left after the words: two are taken here and a last one below, so no
    // read goes past data_size.
    if (trie->data_size >= i + 2) {
        u32 diff = load_be16(node->data + i) ^ load_be16(key->data + i);
        prefixlen += 16 - u32(fls(diff));
        if (prefixlen >= limit)
            return limit;
        if (diff)
            return prefixlen;
        i += 2;
    }
    if (trie->data_size >= i + 1) {
        prefixlen += 8 - u32(fls(u32(node->data[i] ^ key->data[i])));
        if (prefixlen >= limit)
            return limit;
    }
    return prefixlen;
}

void* trie_lookup_elem(bpf_map* map, void* _key)
{
    lpm_trie* trie = trie_of(map);
    auto* key = static_cast<lpm_key*>(_key);
    if (key->prefixlen > trie->max_prefixlen)
        return nullptr;
    lpm_trie_node* found = nullptr;
    for (lpm_trie_node* node = rcu_dereference(trie->root); node;) {
        size_t matchlen = longest_prefix_match(trie, node, key);
        // Nothing can be more specific than a full-length match. Stopping here also keeps
        // extract_bit below from reading one byte past the key data.
        if (matchlen == trie->max_prefixlen) {
            found = node;
            break;
        }
        // The key leaves the path inside this node's prefix, or is shorter than it. Everything
        // below shares that prefix, so the best match is already in found.
        if (matchlen < node->prefixlen)
            break;
        if (!(node->flags & LPM_TREE_NODE_FLAG_IM))
            found = node;
        node = rcu_dereference(node->child[extract_bit(key->data, node->prefixlen)]);
    }
    return found ? found->data + trie->data_size : nullptr;
}

// A null value asks for an intermediate node. The caller has to fill in prefixlen, the key data
// and, before publishing, the children. The allocation must not sleep, as it is made with
// interrupts disabled.
lpm_trie_node* lpm_trie_node_alloc(lpm_trie* trie, const void* value)
{
    size_t size = sizeof(lpm_trie_node) + trie->data_size;
    if (value)
        size += trie->map.value_size;
    auto* node = static_cast<lpm_trie_node*>(kmalloc(size, GFP_NOWAIT | __GFP_NOWARN));
    if (!node)
        return nullptr;
    node->flags = 0;
    if (value)
        memcpy(node->data + trie->data_size, value, trie->map.value_size);
    return node;
}

void lpm_node_free_rcu(rcu_head* head) { kfree(container_of(head, lpm_trie_node, rcu)); }

// Readers may still stand on an unlinked node.
void lpm_node_free_deferred(lpm_trie_node* node)
{
    if (node)
        call_rcu(&node->rcu, lpm_node_free_rcu);
}

// Called only when the prefix is not stored yet, which is why BPF_EXIST fails here. Replacing a
// stored prefix skips this, so it still works in a full map. A caller that fails afterwards must
// take the count back.
int trie_check_add_elem(lpm_trie* trie, u64 flags)
{
    if (flags == BPF_EXIST)
        return -ENOENT;
    if (trie->n_entries == trie->map.max_entries)
        return -ENOSPC;
    trie->n_entries++;
    return 0;
}

long trie_update_elem(bpf_map* map, void* _key, void* value, u64 flags)
{
    lpm_trie* trie = trie_of(map);
    auto* key = static_cast<lpm_key*>(_key);
    if (unlikely(flags > BPF_EXIST))
        return -EINVAL;
    if (key->prefixlen > trie->max_prefixlen)
        return -EINVAL;
    lpm_trie_node* free_node = nullptr;
    lpm_trie_node* node;
    lpm_trie_node** slot;
    size_t matchlen = 0;
    long ret = 0;
    // Keeps other updates and deletes out from here to the restore, so the slot found by the walk
    // stays the right one to write.
    unsigned long irqflags = local_irq_save();
    lpm_trie_node* new_node = lpm_trie_node_alloc(trie, value);
    if (!new_node) {
        ret = -ENOMEM;
        goto out;
    }
    new_node->prefixlen = key->prefixlen;
    new_node->child[0] = new_node->child[1] = nullptr;
    memcpy(new_node->data, key->data, trie->data_size);

    // The slot (root or a child pointer) that leads to node.
    slot = &trie->root;
    while ((node = *slot)) {
        matchlen = longest_prefix_match(trie, node, key);
        // Stops where the key departs from the node or the lengths are equal. Otherwise the node's
        // prefix is shorter than the key's, so the bit picked below lies inside the key data.
        if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
            break;
        slot = &node->child[extract_bit(key->data, node->prefixlen)];
    }
    if (!node) {
        ret = trie_check_add_elem(trie, flags);
        if (!ret)
            rcu_assign_pointer(*slot, new_node);
        goto out;
    }
    if (node->prefixlen == matchlen) {
        // The same prefix: replace, keeping the children.
        if (!(node->flags & LPM_TREE_NODE_FLAG_IM)) {
            if (flags == BPF_NOEXIST) {
                ret = -EEXIST;
                goto out;
            }
        } else {
            // An intermediate node had no value, so turning it into a stored prefix counts as a
            // new entry.
            ret = trie_check_add_elem(trie, flags);
            if (ret)
                goto out;
        }
        // The old node keeps its own child pointers, so a reader standing on it can still go on
        // down.
        new_node->child[0] = node->child[0];
        new_node->child[1] = node->child[1];
        rcu_assign_pointer(*slot, new_node);
        free_node = node;
        goto out;
    }
    ret = trie_check_add_elem(trie, flags);
    if (ret)
        goto out;
    if (matchlen == key->prefixlen) {
        // The new prefix contains the found one: it becomes its parent.
        rcu_assign_pointer(new_node->child[extract_bit(node->data, matchlen)], node);
        rcu_assign_pointer(*slot, new_node);
        goto out;
    }
    {
        // Neither prefix contains the other, so a node for their common part goes above both. With
        // one data byte, 1010/4 stored and 1000/4 added, 2 bits agree; bit 2 of the new key is 0,
        // so the new node becomes child[0] and the old one child[1] under a /2.
        lpm_trie_node* im_node = lpm_trie_node_alloc(trie, nullptr);
        if (!im_node) {
            // The entry was counted above but will not be linked.
            trie->n_entries--;
            ret = -ENOMEM;
            goto out;
        }
        im_node->prefixlen = u32(matchlen);
        im_node->flags |= LPM_TREE_NODE_FLAG_IM;
        memcpy(im_node->data, node->data, trie->data_size);
        if (extract_bit(key->data, matchlen)) {
            im_node->child[0] = node;
            im_node->child[1] = new_node;
        } else {
            im_node->child[0] = new_node;
            im_node->child[1] = node;
        }
        // The plain child stores above are enough because readers can reach im_node only from this
        // point on.
        rcu_assign_pointer(*slot, im_node);
    }
out:
    // On an error new_node was never linked, so no reader can hold it and it is freed at once.
    if (ret)
        kfree(new_node);
    local_irq_restore(irqflags);
    lpm_node_free_deferred(free_node);
    return ret;
}

// Removes only an exact, stored prefix. An intermediate node of the same prefix gives -ENOENT,
// since to the user it does not exist.
long trie_delete_elem(bpf_map* map, void* _key)
{
    lpm_trie* trie = trie_of(map);
    auto* key = static_cast<lpm_key*>(_key);
    if (key->prefixlen > trie->max_prefixlen)
        return -EINVAL;
    lpm_trie_node* free_node = nullptr;
    lpm_trie_node* free_parent = nullptr;
    lpm_trie_node* parent = nullptr;
    lpm_trie_node* node;
    size_t matchlen = 0;
    long ret = 0;
    unsigned long irqflags = local_irq_save();
    lpm_trie_node** trim = &trie->root;
    lpm_trie_node** trim2 = trim;  // the slot that points at parent
    while ((node = *trim)) {
        matchlen = longest_prefix_match(trie, node, key);
        if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
            break;
        parent = node;
        trim2 = trim;
        trim = &node->child[extract_bit(key->data, node->prefixlen)];
    }
    if (!node || node->prefixlen != key->prefixlen || node->prefixlen != matchlen ||
        (node->flags & LPM_TREE_NODE_FLAG_IM)) {
        ret = -ENOENT;
        goto out;
    }
    trie->n_entries--;
    if (node->child[0] && node->child[1]) {
        // Still a divergence point: it only stops being a prefix.
        node->flags |= LPM_TREE_NODE_FLAG_IM;
        goto out;
    }
    if (parent && (parent->flags & LPM_TREE_NODE_FLAG_IM) && !node->child[0] && !node->child[1]) {
        // The intermediate parent is left with one child: it goes too.
        rcu_assign_pointer(*trim2, node == parent->child[0] ? parent->child[1] : parent->child[0]);
        free_parent = parent;
        free_node = node;
        goto out;
    }
    // At most one child is left and it moves up into the slot; its prefix extends the removed one,
    // so it still belongs on this path. Without children the slot becomes null.
    rcu_assign_pointer(*trim, node->child[0] ? node->child[0] : node->child[1]);
    free_node = node;
out:
    local_irq_restore(irqflags);
    lpm_node_free_deferred(free_parent);
    lpm_node_free_deferred(free_node);
    return ret;
}

// The key size includes the 4-byte prefix length: key_size 8 gives data_size 4 and prefixes of up
// to 32 bits. BPF_F_NO_PREALLOC is required because nodes are allocated one at a time on update.
bpf_map* trie_alloc(bpf_attr* attr)
{
    const auto& c = attr->map_create;
    if (c.max_entries == 0 || !(c.map_flags & BPF_F_NO_PREALLOC) || (c.map_flags & ~LPM_CREATE_FLAG_MASK) ||
        (c.map_flags & PROG_ACCESS_MASK) == PROG_ACCESS_MASK || c.key_size < LPM_KEY_SIZE_MIN ||
        c.key_size > LPM_KEY_SIZE_MAX || c.value_size < LPM_VAL_SIZE_MIN || c.value_size > LPM_VAL_SIZE_MAX)
        return ERR_PTR<bpf_map>(-EINVAL);
    auto* trie = static_cast<lpm_trie*>(bpf_map_area_alloc(sizeof(lpm_trie), NUMA_NO_NODE));
    if (!trie)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&trie->map, attr);
    trie->data_size = c.key_size - 4;
    trie->max_prefixlen = trie->data_size * 8;
    return &trie->map;
}

void trie_free(bpf_map* map)
{
    lpm_trie* trie = trie_of(map);
    // Nothing uses the map any more: free leaves one by one, at once.
    for (;;) {
        // Starts again from the root after each leaf, which needs neither recursion nor a stack.
        // Clearing the slot is what turns the parent into a leaf in its turn.
        lpm_trie_node** slot = &trie->root;
        for (;;) {
            lpm_trie_node* node = *slot;
            if (!node)
                goto out;
            if (node->child[0]) {
                slot = &node->child[0];
                continue;
            }
            if (node->child[1]) {
                slot = &node->child[1];
                continue;
            }
            kfree(node);
            *slot = nullptr;
            break;
        }
    }
out:
    bpf_map_area_free(trie);
}

int trie_get_next_key(bpf_map* map, void* _key, void* _next_key)
{
    lpm_trie* trie = trie_of(map);
    auto* key = static_cast<lpm_key*>(_key);
    auto* next_key = static_cast<lpm_key*>(_next_key);
    lpm_trie_node* search_root = rcu_dereference(trie->root);
    lpm_trie_node* next_node = nullptr;
    lpm_trie_node** node_stack = nullptr;
    int err = 0;
    if (!search_root)
        return -ENOENT;
    // Without a usable key the walk begins at the first prefix in the order.
    if (!key || key->prefixlen > trie->max_prefixlen)
        goto find_leftmost;
    // Prefix lengths grow strictly along a path and run from 0 to max_prefixlen, so a path has at
    // most max_prefixlen + 1 nodes: 33 for 4 data bytes.
    node_stack = static_cast<lpm_trie_node**>(
        kmalloc((trie->max_prefixlen + 1) * sizeof(lpm_trie_node*), GFP_ATOMIC | __GFP_NOWARN));
    if (!node_stack)
        return -ENOMEM;
    {
        int stack_ptr = -1;
        lpm_trie_node* node = search_root;
        size_t matchlen = 0;
        while (node) {
            node_stack[++stack_ptr] = node;
            matchlen = longest_prefix_match(trie, node, key);
            if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
                break;
            node = rcu_dereference(node->child[extract_bit(key->data, node->prefixlen)]);
        }
        // The key is not stored, perhaps deleted since the last call, so the walk starts over from
        // the first prefix; search_root is still the root.
        if (!node || node->prefixlen != matchlen || (node->flags & LPM_TREE_NODE_FLAG_IM))
            goto find_leftmost;
        // Up from the found node: the leftmost of a right sibling, or a
        // real parent, comes next.
        node = node_stack[stack_ptr];
        while (stack_ptr > 0) {
            lpm_trie_node* parent = node_stack[stack_ptr - 1];
            // Coming from the left, the right subtree is next. Coming from the right, or with no
            // right child, both sides are done and it is the parent's turn.
            if (rcu_dereference(parent->child[0]) == node) {
                search_root = rcu_dereference(parent->child[1]);
                if (search_root)
                    goto find_leftmost;
            }
            if (!(parent->flags & LPM_TREE_NODE_FLAG_IM)) {
                next_node = parent;
                goto do_copy;
            }
            node = parent;
            stack_ptr--;
        }
        // The climb reached the root, which comes last in post-order, so there is no next key.
        err = -ENOENT;
        goto free_stack;
    }
find_leftmost:
    // Goes left while it can, and right only below a stored prefix without a left child. The last
    // stored node reached is a leaf, the first one in post-order. An intermediate node has both
    // children, so its left one is there to follow.
    for (lpm_trie_node* node = search_root; node;) {
        if (node->flags & LPM_TREE_NODE_FLAG_IM) {
            node = rcu_dereference(node->child[0]);
        } else {
            next_node = node;
            node = rcu_dereference(node->child[0]);
            if (!node)
                node = rcu_dereference(next_node->child[1]);
        }
    }
do_copy:
    next_key->prefixlen = next_node->prefixlen;
    memcpy(next_key->data, next_node->data, trie->data_size);
free_stack:
    kfree(node_stack);
    return err;
}

// A key is a length followed by data, so only a struct type describes it. A map created without a
// key type is refused here too, as void is not a struct.
int trie_check_btf(const bpf_map*, const btf*, const btf_type* key_type, const btf_type*)
{
    return btf_kind(key_type) == BTF_KIND_STRUCT ? 0 : -EINVAL;
}

u64 trie_mem_usage(const bpf_map* map)
{
    const lpm_trie* trie = trie_of(map);
    u64 elem_size = sizeof(lpm_trie_node) + trie->data_size + map->value_size;
    // Read without disabling interrupts, so the count may be changing meanwhile.
    return elem_size * READ_ONCE(trie->n_entries);
}

u32 trie_map_btf_ids[1];

}  // namespace

// There is no map_alloc_check entry, so the attribute checks of this type are made in trie_alloc.
const bpf_map_ops trie_map_ops = {
    .map_alloc = trie_alloc,
    .map_free = trie_free,
    .map_get_next_key = trie_get_next_key,
    .map_lookup_batch = generic_map_lookup_batch,
    .map_update_batch = generic_map_update_batch,
    .map_delete_batch = generic_map_delete_batch,
    .map_lookup_elem = trie_lookup_elem,
    .map_update_elem = trie_update_elem,
    .map_delete_elem = trie_delete_elem,
    .map_check_btf = trie_check_btf,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = trie_mem_usage,
    .map_btf_id = &trie_map_btf_ids[0],
};

}  // namespace orvek
