// IPv4 routing tables as level-compressed tries.
//
// A table's trie maps 32-bit keys (destination addresses in host order) to
// leaves; each leaf holds the route aliases whose prefixes, masked to their
// own length, equal the leaf's key. An internal node indexes `bits` key
// bits starting at `pos`; nodes are rebuilt, never resized in place, so
// lookups walk published pointers under RCU without a lock. Writers hold
// the RTNL. Retired nodes and aliases are freed after a grace period; when
// many bytes are pending the writer waits for one, bounding the memory a
// large rebuild keeps alive.
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip_fib.h>
#include <orvek/nexthop.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include <orvek/route.h>

#include "fib_lookup.h"

namespace orvek {

namespace {

// Aliases and leaves have fixed sizes and come from these two caches. Internal nodes vary with
// their child count and come from kvzalloc, which is why node_free needs two different RCU
// callbacks.
kmem_cache* fn_alias_kmem;
kmem_cache* trie_leaf_kmem;

// Nodes handed to RCU since the last forced grace period, in bytes.
size_t tnode_free_size;
constexpr size_t TNODE_FREE_SYNC_BYTES = 524288;

// Inflate and halve at most this many times per resize of one node.
constexpr int MAX_WORK = 10;
constexpr u64 INFLATE_THRESHOLD = 50;
constexpr u64 INFLATE_THRESHOLD_ROOT = 30;
constexpr u64 HALVE_THRESHOLD = 25;
constexpr u64 HALVE_THRESHOLD_ROOT = 15;

// The free chain of a resize shares the first word of the RCU head: a node
// is chained only while it is being retired, before it is handed to RCU.
struct tnode_hdr {
    union {
        rcu_head rcu;
        tnode_hdr* free_next;
    };
    u32 empty_children;
    u32 full_children;
    key_vector* parent;
    key_vector kv[1];
};
static_assert(sizeof(tnode_hdr) == sizeof(tnode));

constexpr size_t TNODE_HDR = offsetof(tnode_hdr, kv[0].tnode);
// A leaf ends after one list head placed where an internal node's child slots begin. It has no
// room for children, so code has to test is_leaf or is_tnode before indexing into a node.
constexpr size_t LEAF_SIZE = TNODE_HDR + sizeof(hlist_head);
size_t tnode_size(u64 children) { return TNODE_HDR + children * sizeof(key_vector*); }

// Valid for nodes and leaves allocated here, whose key_vector is embedded in a tnode_hdr. The
// climbing loops stop at the root vector before asking it for a parent.
tnode_hdr* tn_info(const key_vector* kv) { return container_of(const_cast<key_vector*>(kv), tnode_hdr, kv[0]); }
key_vector* node_parent(const key_vector* n) { return READ_ONCE(tn_info(n)->parent); }
void node_set_parent(key_vector* n, key_vector* tp)
{
    if (n)
        WRITE_ONCE(tn_info(n)->parent, tp);
}
// The root vector is recognised by pos alone: its pos is KEYLENGTH with bits 0, so is_leaf is true
// for it as well. Code that climbs must therefore test is_trie first.
bool is_trie(const key_vector* n) { return n->pos >= KEYLENGTH; }
bool is_leaf(const key_vector* n) { return n->bits == 0; }
bool is_tnode(const key_vector* n) { return n->bits != 0; }
// The root vector has one slot, leaves none.
u64 child_length(const key_vector* kv) { return (u64(1) << kv->bits) & ~u64(1); }
// The result doubles as a prefix check. For a node with key 0x0A010000, pos 8 and bits 4, key
// 0x0A010503 gives 5, a valid slot, while 0x0A011503 gives 21; 21 >> 4 is nonzero, so that key
// differs above the node's index bits. The 64-bit shift matters for the root, whose pos of 32
// would be undefined on a u32.
u64 get_index(u32 key, const key_vector* kv) { return u64(key ^ kv->key) >> kv->pos; }
key_vector* get_child(const key_vector* tn, u64 i) { return tn->tnode[i]; }
key_vector* get_child_rcu(const key_vector* tn, u64 i) { return READ_ONCE(tn->tnode[i]); }

// True when n is an internal node whose index bits start right below tn's.
bool tnode_full(const key_vector* tn, const key_vector* n)
{
    // With tn at pos 8, a child with pos 4 and bits 4 is full: 4 + 4 == 8, so no key bits are
    // skipped between them. Inflating tn can split such a child, whereas a child that skips bits
    // is simply moved.
    return n && (n->pos + n->bits == tn->pos) && is_tnode(n);
}

// When set, it is called with the bit count before an internal node is allocated; a nonzero return
// makes tnode_new fail as if memory had run out.
int (*fail_tnode_alloc)(int bits);

void leaf_free_rcu(rcu_head* head)
{
    kmem_cache_free(trie_leaf_kmem, container_of(head, tnode_hdr, rcu));
}
void tnode_free_rcu(rcu_head* head) { kvfree(container_of(head, tnode_hdr, rcu)); }

void node_free(key_vector* n)
{
    if (is_leaf(n))
        call_rcu(&tn_info(n)->rcu, leaf_free_rcu);
    else
        call_rcu(&tn_info(n)->rcu, tnode_free_rcu);
}

key_vector* leaf_new(u32 key, fib_alias* fa)
{
    auto* kv = static_cast<tnode_hdr*>(kmem_cache_alloc(trie_leaf_kmem, GFP_KERNEL));
    if (!kv)
        return nullptr;
    // The leaf cache does not hand out zeroed memory, so the fields used later are set by hand.
    // The parent is filled in by the caller before the leaf is linked.
    kv->empty_children = 0;
    kv->full_children = 0;
    kv->parent = nullptr;
    key_vector* l = kv->kv;
    l->key = key;
    l->pos = 0;
    l->bits = 0;
    // A leaf's slen is the longest suffix (32 minus prefix length) among its aliases. With one
    // alias it is that alias's; later inserts raise it and fib_remove_alias lowers it.
    l->slen = fa->fa_slen;
    INIT_HLIST_HEAD(&l->leaf);
    hlist_add_head(&fa->fa_list, &l->leaf);
    return l;
}

key_vector* tnode_new(u32 key, int pos, int bits)
{
    BUG_ON(bits <= 0 || pos + bits > KEYLENGTH);
    // An oversized node is refused with null, the same answer as an allocation failure. During
    // inflation this just leaves the existing node in place.
    if (bits > KEY_MAX_BITS)
        return nullptr;
    if (fail_tnode_alloc && fail_tnode_alloc(bits))
        return nullptr;
    u64 shift = u64(pos) + u64(bits);
    auto* tn = static_cast<tnode_hdr*>(kvzalloc(tnode_size(u64(1) << bits), GFP_KERNEL));
    if (!tn)
        return nullptr;
    // The slots come back zeroed from kvzalloc, so the node starts with every slot counted as
    // empty and no full children. put_child keeps both counts exact from here on.
    tn->empty_children = u32(1) << bits;
    key_vector* kv = tn->kv;
    // Clears the bits the node indexes and those below, leaving the prefix shared by its children.
    // Key 0x0A010203 with pos 8 and bits 4 gives shift 12 and node key 0x0A010000.
    kv->key = shift >= 32 ? 0 : key & ~u32(((u64(1) << shift) - 1));
    kv->pos = u8(pos);
    kv->bits = u8(bits);
    // A slen equal to pos means that no child holds a suffix reaching into the index bits. Lookups
    // read this as nothing to backtrack to here.
    kv->slen = u8(pos);
    return kv;
}

// Stores a child and adjusts the empty and full counts by comparing the old occupant with the new
// one, so replacing a child with another of the same kind changes nothing. The node's slen can
// only grow here; after a removal node_pull_suffix has to shrink it.
void put_child(key_vector* tn, u64 i, key_vector* n)
{
    key_vector* chi = get_child(tn, i);
    BUG_ON(i >= child_length(tn));
    tnode_hdr* info = tn_info(tn);
    if (!n && chi)
        info->empty_children++;
    if (n && !chi)
        info->empty_children--;
    bool wasfull = tnode_full(tn, chi);
    bool isfull = tnode_full(tn, n);
    if (wasfull && !isfull)
        info->full_children--;
    else if (!wasfull && isfull)
        info->full_children++;
    if (n && tn->slen < n->slen)
        tn->slen = n->slen;
    // The store that makes the child visible to lookups when tn is already published, so the child
    // has to be fully set up, parent included, before this call.
    WRITE_ONCE(tn->tnode[i], n);
}

void put_child_root(key_vector* tp, u32 key, key_vector* n)
{
    // The root has bits 0 and thus a child_length of zero, so put_child's bound check would fire
    // on it. Its one slot is written directly, with no counts or slen to maintain.
    if (is_trie(tp))
        WRITE_ONCE(tp->tnode[0], n);
    else
        put_child(tp, get_index(key, tp), n);
}

void update_children(key_vector* tn)
{
    for (u64 i = child_length(tn); i;) {
        key_vector* inode = get_child(tn, --i);
        if (!inode)
            continue;
        // Nodes built for this one already point here; their own children
        // still point to the retired node they came from.
        if (node_parent(inode) == tn)
            update_children(inode);
        else
            node_set_parent(inode, tn);
    }
}

void tnode_free_init(key_vector* tn) { tn_info(tn)->free_next = nullptr; }
void tnode_free_append(key_vector* tn, key_vector* n)
{
    // Inserts n right behind the head, leaving tn as the start of the chain. The chain head must
    // have gone through tnode_free_init first, since free_next shares memory with the RCU head and
    // holds no defined value before that.
    tn_info(n)->free_next = tn_info(tn)->free_next;
    tn_info(tn)->free_next = tn_info(n);
}

// Frees tn and every node chained to it after a grace period.
void tnode_free(key_vector* tn)
{
    tnode_hdr* hdr = tn_info(tn);
    while (hdr) {
        // Read the link before node_free: call_rcu reuses the same word, so the chain is lost once
        // the node has been handed over.
        tnode_hdr* next = hdr->free_next;
        tnode_free_size += tnode_size(u64(1) << hdr->kv[0].bits);
        node_free(hdr->kv);
        hdr = next;
    }
    if (tnode_free_size >= TNODE_FREE_SYNC_BYTES) {
        tnode_free_size = 0;
        // This blocks, so callers must be able to sleep and must not be inside an RCU read
        // section, where the wait could not end. The nodes are already unlinked when they get
        // here.
        synchronize_rcu();
    }
}

key_vector* resize(key_vector* tn);

// Puts tn in oldtnode's place. The parent pointer is set before tn is published because lookups
// climb through it, and the children are repointed before the old nodes retire, so that no live
// child refers to a node about to be freed.
key_vector* replace(key_vector* oldtnode, key_vector* tn)
{
    key_vector* tp = node_parent(oldtnode);
    tn_info(tn)->parent = tp;
    put_child_root(tp, tn->key, tn);
    update_children(tn);
    tnode_free(oldtnode);
    for (u64 cindex = child_length(tn); cindex;) {
        key_vector* inode = get_child(tn, --cindex);
        // A full child may now qualify for inflation because its surroundings changed. resize
        // returns the parent of the node it worked on, which is tn again, so the loop goes on over
        // the same node.
        if (tnode_full(tn, inode))
            tn = resize(inode);
    }
    return tp;
}

key_vector* inflate(key_vector* oldtnode)
{
    // One bit is taken from below, so each old slot i becomes slots 2i and 2i + 1. The caller has
    // checked that pos is nonzero, otherwise pos - 1 would be negative.
    key_vector* tn = tnode_new(oldtnode->key, oldtnode->pos - 1, oldtnode->bits + 1);
    if (!tn)
        return nullptr;
    tnode_free_init(oldtnode);
    tnode_free_init(tn);
    u32 m = u32(1) << tn->pos;
    for (u64 i = child_length(oldtnode); i;) {
        key_vector* inode = get_child(oldtnode, --i);
        if (!inode)
            continue;
        if (!tnode_full(oldtnode, inode)) {
            // A leaf, or a node that skips bits, fits whole into one of the two new slots. Its own
            // key has the newly indexed bit and picks the slot.
            put_child(tn, get_index(inode->key, tn), inode);
            continue;
        }
        // A full child is split in two and retires together with oldtnode, so it joins oldtnode's
        // chain. Should a later allocation fail, that chain is simply dropped and the old nodes
        // stay in use.
        tnode_free_append(oldtnode, inode);
        if (inode->bits == 1) {
            // With one index bit the child has just two slots, and they move straight up into tn.
            // Building two nodes for them would need tnode_new with zero bits, which it rejects
            // with a BUG.
            put_child(tn, 2 * i + 1, get_child(inode, 1));
            put_child(tn, 2 * i, get_child(inode, 0));
            continue;
        }
        // The child's top index bit is the bit tn now takes over. node1 gets the half where it is
        // set, hence the m in its key, and node0 the half where it is clear; both keep pos and
        // lose one bit.
        key_vector* node1 = tnode_new(inode->key | m, inode->pos, inode->bits - 1);
        if (!node1)
            goto nomem;
        tnode_free_append(tn, node1);
        {
            key_vector* node0 = tnode_new(inode->key, inode->pos, inode->bits - 1);
            if (!node0)
                goto nomem;
            tnode_free_append(tn, node0);
            // k walks the upper half of inode's slots while j walks the lower half, two pairs per
            // round. The slot count of inode is at least 4 here, so j starts even and reaches zero
            // exactly. With 8 slots, slot 7 goes to node1[3] and slot 3 to node0[3].
            for (u64 k = child_length(inode), j = k / 2; j;) {
                put_child(node1, --j, get_child(inode, --k));
                put_child(node0, j, get_child(inode, j));
                put_child(node1, --j, get_child(inode, --k));
                put_child(node0, j, get_child(inode, j));
            }
            tn_info(node1)->parent = tn;
            tn_info(node0)->parent = tn;
            put_child(tn, 2 * i + 1, node1);
            put_child(tn, 2 * i, node0);
        }
    }
    // The new nodes built here are now in use: only the old ones retire.
    tnode_free_init(tn);
    return replace(oldtnode, tn);
nomem:
    // tn's chain holds the replacement nodes made so far and none of them was published. The
    // children's parent pointers were not touched, so the old subtree remains valid as it stands.
    tnode_free(tn);
    return nullptr;
}

// The reverse of inflate: the lowest index bit is dropped, so slots 2i and 2i + 1 merge into slot
// i. When both are occupied, a one-bit node at the old pos keeps them apart; when one is, it moves
// up unwrapped. On allocation failure the old node stays in place.
key_vector* halve(key_vector* oldtnode)
{
    key_vector* tn = tnode_new(oldtnode->key, oldtnode->pos + 1, oldtnode->bits - 1);
    if (!tn)
        return nullptr;
    tnode_free_init(oldtnode);
    tnode_free_init(tn);
    for (u64 i = child_length(oldtnode); i;) {
        key_vector* node1 = get_child(oldtnode, --i);
        key_vector* node0 = get_child(oldtnode, --i);
        if (!node1 || !node0) {
            put_child(tn, i / 2, node1 ? node1 : node0);
            continue;
        }
        key_vector* inode = tnode_new(node0->key, oldtnode->pos, 1);
        if (!inode) {
            tnode_free(tn);
            return nullptr;
        }
        tnode_free_append(tn, inode);
        put_child(inode, 1, node1);
        put_child(inode, 0, node0);
        // Pointing the new node at tn lets update_children recognise it as built here and descend
        // to fix its two children, which still name oldtnode as their parent.
        tn_info(inode)->parent = tn;
        put_child(tn, i / 2, inode);
    }
    tnode_free_init(tn);
    return replace(oldtnode, tn);
}

// Removes a node with at most one child by putting that child, or null if there is none, into the
// parent's slot. A child that moves up may skip key bits, which is allowed since its own key
// records them.
key_vector* collapse(key_vector* oldtnode)
{
    key_vector* n = nullptr;
    for (u64 i = child_length(oldtnode); !n && i;)
        n = get_child(oldtnode, --i);
    key_vector* tp = node_parent(oldtnode);
    put_child_root(tp, oldtnode->key, n);
    node_set_parent(n, tp);
    tnode_free_init(oldtnode);
    tnode_free(oldtnode);
    return tp;
}

// Full children count twice because inflation splits them into two occupied slots. Below the root,
// 8 slots with 3 empty and 3 full give used = 5 + 3 = 8, and 50 * 8 >= 8 * 50 inflates; with 2
// full it is 350 against 400 and does not. Directly under the root vector the bar is 240, so 5
// suffice. At pos 0 there is no key bit left to take.
bool should_inflate(const key_vector* tp, const key_vector* tn)
{
    u64 used = child_length(tn);
    u64 threshold = used * (is_trie(tp) ? INFLATE_THRESHOLD_ROOT : INFLATE_THRESHOLD);
    used -= tn_info(tn)->empty_children;
    used += tn_info(tn)->full_children;
    return used > 1 && tn->pos && 50 * used >= threshold;
}

// For 16 slots below the root the threshold is 400: 3 used slots give 300 and halve, 4 give 400
// and do not. A count below two is left to should_collapse, and a one-bit node cannot lose its
// only index bit.
bool should_halve(const key_vector* tp, const key_vector* tn)
{
    u64 used = child_length(tn);
    u64 threshold = used * (is_trie(tp) ? HALVE_THRESHOLD_ROOT : HALVE_THRESHOLD);
    used -= tn_info(tn)->empty_children;
    return used > 1 && tn->bits > 1 && 100 * used < threshold;
}

bool should_collapse(const key_vector* tn)
{
    u64 used = child_length(tn) - tn_info(tn)->empty_children;
    return used < 2;
}

// Brings one node back within the density limits and returns its parent, so that trie_rebalance
// can climb by calling it repeatedly. Running out of memory is no error here: the trie stays
// correct, merely less well shaped.
key_vector* resize(key_vector* tn)
{
    key_vector* tp = node_parent(tn);
    // The slot number remains valid throughout, since a replacement node takes the same slot in
    // the same parent. Each round therefore finds its new node by reading that slot again.
    u64 cindex = is_trie(tp) ? 0 : get_index(tn->key, tp);
    int max_work = MAX_WORK;
    BUG_ON(tn != get_child(tp, cindex));
    while (should_inflate(tp, tn) && max_work) {
        key_vector* np = inflate(tn);
        if (!np)
            break;
        tp = np;
        max_work--;
        tn = get_child(tp, cindex);
    }
    tp = node_parent(tn);
    // Once inflated, the node is neither halved nor collapsed in the same pass. This keeps one
    // call from undoing its own work when the counts lie close to a threshold.
    if (max_work != MAX_WORK)
        return tp;
    while (should_halve(tp, tn) && max_work) {
        key_vector* np = halve(tn);
        if (!np)
            break;
        tp = np;
        max_work--;
        tn = get_child(tp, cindex);
    }
    if (should_collapse(tn))
        return collapse(tn);
    return node_parent(tn);
}

void trie_rebalance(key_vector* tn)
{
    while (!is_trie(tn))
        tn = resize(tn);
}

// Recomputes slen from the children. Suffixes beyond a length need zero index bits, which limits
// the slots worth visiting. With pos 8, a child of slen 9 at slot 2 widens the stride to 4 and
// rounds i down to 0, so slot 4 is next: a suffix of 10 or more requires an index that is a
// multiple of 4.
u8 update_suffix(key_vector* tn)
{
    u8 slen = tn->pos;
    // A nonzero slot has its lowest set bit at pos + bits - 1 at best, so no suffix beyond that
    // occurs outside slot 0, which is scanned first. Once the cap is reached, the remaining slots
    // cannot raise the result.
    u8 slen_max = u8(tn->pos + tn->bits - 1) < tn->slen ? u8(tn->pos + tn->bits - 1) : tn->slen;
    // Children at odd indexes cannot hold a longer suffix than the even
    // one before them at the same stride, so the scan skips them.
    u64 stride = 2;
    for (u64 i = 0; i < child_length(tn); i += stride) {
        key_vector* n = get_child(tn, i);
        if (!n || n->slen <= slen)
            continue;
        stride <<= (n->slen - slen);
        slen = n->slen;
        i &= ~(stride - 1);
        if (slen >= slen_max)
            break;
    }
    tn->slen = slen;
    return slen;
}

// After a removal, climbs and lowers slen as long as it changes. It stops at the first node whose
// value stays the same, because the nodes above depend on nothing else that moved. At the root
// vector slen equals pos, which ends the loop too.
void node_pull_suffix(key_vector* tn, u8 slen)
{
    u8 node_slen = tn->slen;
    while (node_slen > tn->pos && node_slen > slen) {
        slen = update_suffix(tn);
        if (node_slen == slen)
            break;
        tn = node_parent(tn);
        node_slen = tn->slen;
    }
}

// After an insertion, climbs and raises slen until an ancestor already covers the new suffix. The
// root vector's slen of KEYLENGTH stops the climb, as no suffix is longer.
void node_push_suffix(key_vector* tn, u8 slen)
{
    while (tn->slen < slen) {
        tn->slen = slen;
        tn = node_parent(tn);
    }
}

// The leaf of exactly key, or null; *tp gets the last node above it.
key_vector* fib_find_node(trie* t, key_vector** tp, u32 key)
{
    key_vector* pn;
    key_vector* n = t->kv;
    u64 index = 0;
    do {
        pn = n;
        n = get_child_rcu(n, index);
        if (!n)
            break;
        index = get_index(key, n);
        // A nonzero result means key differs from n above its index bits, so key cannot be below
        // n. The caller still gets in *tp the node whose slot n occupies, which is where
        // fib_insert_node has to join the two.
        if (index >> n->bits) {
            n = nullptr;
            break;
        }
    } while (is_tnode(n));
    *tp = pn;
    return n;
}

// Relies on the list order: suffix ascending, which puts the longest prefix first, then table id
// descending, DSCP descending and priority ascending. Without find_first the result is also the
// insertion point: with priorities 10 and 20 present, asking for 15 returns the alias with 20, and
// the new one goes before it. The caller has to check for an exact match itself.
fib_alias* fib_find_alias(hlist_head* fah, u8 slen, u8 dscp, u32 prio, u32 tb_id, bool find_first)
{
    fib_alias* fa;
    if (!fah)
        return nullptr;
    hlist_for_each_entry (fa, fah, fa_list) {
        if (fa->fa_slen < slen)
            continue;
        if (fa->fa_slen != slen)
            break;
        if (fa->tb_id > tb_id)
            continue;
        if (fa->tb_id != tb_id)
            break;
        if (find_first)
            return fa;
        if (fa->fa_dscp > dscp)
            continue;
        if (fa->fa_info->fib_priority >= prio || fa->fa_dscp < dscp)
            return fa;
    }
    return nullptr;
}

int fib_insert_node(trie* t, key_vector* tp, fib_alias* new_fa, u32 key)
{
    key_vector* l = leaf_new(key, new_fa);
    if (!l)
        return -ENOMEM;
    key_vector* n = get_child(tp, is_trie(tp) ? 0 : get_index(key, tp));
    if (n) {
        // Join the new leaf and the node in its slot below a one-bit node
        // at the highest bit where their keys differ.
        key_vector* tn = tnode_new(key, 31 - __builtin_clz(key ^ n->key), 1);
        if (!tn) {
            node_free(l);
            return -ENOMEM;
        }
        tn_info(tn)->parent = tp;
        put_child(tn, get_index(key, tn) ^ 1, n);
        put_child_root(tp, key, tn);
        node_set_parent(n, tn);
        tp = tn;
    }
    // The suffix is pushed up before the leaf is linked. A lookup that can see the leaf then also
    // finds the ancestors marked as worth backtracking into.
    node_push_suffix(tp, new_fa->fa_slen);
    tn_info(l)->parent = tp;
    put_child_root(tp, key, l);
    // May replace tp and nodes above it, so a parent pointer the caller held from before is stale
    // afterwards. fib_table_insert looks the leaf up again for this reason.
    trie_rebalance(tp);
    (void)t;
    return 0;
}

// With no leaf for the key it builds one. Otherwise the alias goes before fa if given; without fa
// it goes behind the last alias of the same suffix and table, or where that group belongs in the
// order. Nothing is published when it fails, so the caller may free new_fa at once.
int fib_insert_alias(trie* t, key_vector* tp, key_vector* l, fib_alias* new_fa, fib_alias* fa, u32 key)
{
    if (!l)
        return fib_insert_node(t, tp, new_fa, key);
    if (fa) {
        hlist_add_before_rcu(&new_fa->fa_list, &fa->fa_list);
    } else {
        fib_alias* last;
        hlist_for_each_entry (last, &l->leaf, fa_list) {
            if (new_fa->fa_slen < last->fa_slen)
                break;
            if (new_fa->fa_slen == last->fa_slen && new_fa->tb_id > last->tb_id)
                break;
            fa = last;
        }
        if (fa)
            hlist_add_behind_rcu(&new_fa->fa_list, &fa->fa_list);
        else
            hlist_add_head_rcu(&new_fa->fa_list, &l->leaf);
    }
    if (l->slen < new_fa->fa_slen) {
        l->slen = new_fa->fa_slen;
        node_push_suffix(tp, new_fa->fa_slen);
    }
    return 0;
}

// Unlinks old and, if the leaf is left empty, retires the leaf as well and rebalances from tp.
// After that l must not be used by the caller. Freeing old and dropping its fib_info are left to
// the caller.
void fib_remove_alias(key_vector* tp, key_vector* l, fib_alias* old)
{
    hlist_node** pprev = old->fa_list.pprev;
    hlist_del_rcu(&old->fa_list);
    if (hlist_empty(&l->leaf)) {
        // Unhooked first, so that the recomputed suffix no longer counts it.
        put_child_root(tp, l->key, nullptr);
        if (tp->slen == l->slen)
            node_pull_suffix(tp, tp->pos);
        node_free(l);
        trie_rebalance(tp);
        return;
    }
    if (*pprev)
        return;
    // The last alias went: the leaf's suffix is now its new last one's.
    fib_alias* fa = container_of(reinterpret_cast<hlist_node*>(pprev), fib_alias, fa_list);
    l->slen = fa->fa_slen;
    node_pull_suffix(tp, fa->fa_slen);
}

int fib_entry_notify(struct net* net, fib_event_type event, u32 dst, int dst_len, fib_alias* fa,
                     netlink_ext_ack* extack)
{
    fib_entry_notifier_info info = {};
    info.info.extack = extack;
    info.dst = dst;
    info.dst_len = dst_len;
    info.fi = fa->fa_info;
    info.dscp = fa->fa_dscp;
    info.type = fa->fa_type;
    info.tb_id = fa->tb_id;
    return call_fib4_notifiers(net, event, &info.info);
}

// Listeners are told about the first alias of a prefix and table, so deleting another one is
// silent. If a sibling follows, it takes over and is announced as a replacement; otherwise the
// prefix is reported deleted. This has to run before the alias is unlinked, since it reads its
// position and its successor.
void fib_notify_alias_delete(struct net* net, u32 key, hlist_head* fah, fib_alias* fa_to_delete,
                             netlink_ext_ack* extack)
{
    u8 slen = fa_to_delete->fa_slen;
    fib_alias* fa_first = fib_find_alias(fah, slen, 0, 0, fa_to_delete->tb_id, true);
    if (fa_first != fa_to_delete)
        return;
    fib_alias* fa_next = hlist_entry_safe(fa_to_delete->fa_list.next, fib_alias, fa_list);
    if (fa_next && fa_next->fa_slen == slen && fa_next->tb_id == fa_to_delete->tb_id)
        fib_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, key, KEYLENGTH - slen, fa_next, extack);
    else
        fib_entry_notify(net, FIB_EVENT_ENTRY_DEL, key, KEYLENGTH - slen, fa_to_delete, extack);
}

void fib_alias_free_cb(rcu_head* head) { kmem_cache_free(fn_alias_kmem, container_of(head, fib_alias, rcu)); }

bool fib_lookup_good_nhc(const fib_nh_common* nhc, int fib_flags, const ipv4_flow* flp, struct net* net)
{
    if (nhc->nhc_flags & RTNH_F_DEAD)
        return false;
    if ((nhc->nhc_flags & RTNH_F_LINKDOWN) && !(fib_flags & FIB_LOOKUP_IGNORE_LINKSTATE)) {
        const in_device* in_dev = nhc->nhc_dev ? __in_dev_get_rcu(nhc->nhc_dev) : nullptr;
        if (in_dev ? IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev)
                   : IPV4_DEVCONF_ALL_RO(net, IGNORE_ROUTES_WITH_LINKDOWN))
            return false;
    }
    if (flp->flowi4_oif && flp->flowi4_oif != nhc->nhc_oif)
        return false;
    return true;
}

}  // namespace

// The memory is zeroed, so fields the callers do not set, such as the offload flags, begin as
// zero.
fib_alias* fib_alias_alloc() { return static_cast<fib_alias*>(kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL)); }
void fib_alias_free_rcu(fib_alias* fa) { call_rcu(&fa->rcu, fib_alias_free_cb); }
void fib_trie_set_fail_alloc(int (*fail)(int bits)) { fail_tnode_alloc = fail; }

void fib_trie_init()
{
    fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(fib_alias), 0, SLAB_PANIC, nullptr);
    trie_leaf_kmem = kmem_cache_create("ip_fib_trie", LEAF_SIZE, 0, SLAB_PANIC, nullptr);
}

// With alias given, the new table has no trie of its own and tb_data points at the one inside
// alias. Two tables can thus share a trie, which is why the walks over it compare each alias's
// tb_id with the table's.
fib_table* fib_trie_table(u32 id, fib_table* alias)
{
    size_t sz = sizeof(fib_table);
    if (!alias)
        sz += sizeof(trie);
    auto* tb = static_cast<fib_table*>(kzalloc(sz, GFP_KERNEL));
    if (!tb)
        return nullptr;
    tb->tb_id = id;
    tb->tb_num_default = 0;
    tb->tb_data = alias ? alias->__data : tb->__data;
    if (alias)
        return tb;
    trie* t = fib_table_trie(tb);
    t->kv[0].key = 0;
    t->kv[0].pos = KEYLENGTH;
    t->kv[0].bits = 0;
    // Marks the end for the climbing loops: slen and pos are both KEYLENGTH, so node_push_suffix
    // finds nothing to raise and node_pull_suffix nothing to lower.
    t->kv[0].slen = KEYLENGTH;
    t->kv[0].tnode[0] = nullptr;
    return tb;
}

void fib_free_table(fib_table* tb) { kfree_rcu(tb, rcu); }

// Longest-prefix match: descends to the exact slot, then backtracks to ever shorter prefixes.
// Returns 0 with res filled, the negative error of a matching reject or blackhole route, or
// -EAGAIN when no alias fits.
int fib_table_lookup(fib_table* tb, const ipv4_flow* flp, fib_result* res, int fib_flags)
{
    trie* t = fib_table_trie(tb);
    const u32 key = be32_to_cpu(flp->daddr);
    key_vector* pn = t->kv;
    u64 cindex = 0;
    key_vector* n = get_child_rcu(pn, cindex);
    if (!n)
        return -EAGAIN;

    // Exact descent: follow the key's bits while they match.
    for (;;) {
        u64 index = get_index(key, n);
        if (index >> n->bits)
            break;
        if (is_leaf(n))
            goto found;
        // Remembers the deepest node that holds a suffix long enough to be worth returning to.
        // Nodes with slen equal to pos are passed over, which saves visiting them when
        // backtracking.
        if (n->slen > n->pos) {
            pn = n;
            cindex = index;
        }
        n = get_child_rcu(n, index);
        if (!n)
            goto backtrace;
    }

    for (;;) {
        // The key lies outside what n covers, or nothing below n can hold
        // a prefix short enough to cover it: try a shorter prefix.
        {
            u32 prefix = n->key;
            // prefix | -prefix keeps the lowest set bit of the prefix and those above it. For
            // 0x0A000000 that mask is 0xFE000000, and key 0x0A010203 differs only below it, so the
            // node may still cover the key. A prefix of 0 gives mask 0 and matches any key, as a
            // default route must.
            if (((key ^ prefix) & (prefix | (0u - prefix))) || n->slen == n->pos)
                goto backtrace;
        }
        if (is_leaf(n))
            goto found;
        // A shorter prefix has zeros in the bits beyond its length, so its leaf can only be
        // reached through slot 0 at each level from here down.
        n = get_child_rcu(n, 0);
        if (n)
            continue;
    backtrace:
        for (;;) {
            // Slot 0 has no shorter alternative within this node, so the search moves up and
            // continues from the slot this node occupies in its parent. Reaching the root vector
            // this way means the table has no match.
            while (!cindex) {
                u32 pkey = pn->key;
                if (is_trie(pn))
                    return -EAGAIN;
                pn = node_parent(pn);
                cindex = is_trie(pn) ? 0 : get_index(pkey, pn);
            }
            // Clears the lowest set bit of the index, which is the next shorter prefix: from slot
            // 6 (110) the search goes to 4 (100), then to 0.
            cindex &= cindex - 1;
            n = get_child_rcu(pn, cindex);
            if (n)
                break;
        }
        continue;

    found: {
        u32 index = key ^ n->key;
        fib_alias* fa;
        hlist_for_each_entry_rcu (fa, &n->leaf, fa_list) {
            fib_info* fi = READ_ONCE(fa->fa_info);
            if (fa->fa_slen < KEYLENGTH && (index >> fa->fa_slen))
                continue;
            if (fa->fa_dscp && fa->fa_dscp != flp->flowi4_tos)
                continue;
            if (READ_ONCE(fi->fib_dead))
                continue;
            if (fi->fib_scope < flp->flowi4_scope)
                continue;
            // Records that results from this alias may be cached, which replace and delete use to
            // decide on a cache flush. The test first keeps repeated lookups from writing to
            // shared memory.
            if (!(fa->fa_state & FA_S_ACCESSED))
                WRITE_ONCE(fa->fa_state, u8(fa->fa_state | FA_S_ACCESSED));
            // A reject type answers before next hops are considered, and the error ends the search
            // rather than letting a shorter prefix take over.
            int err = fib_props[fa->fa_type].error;
            if (err < 0)
                return err;
            if (READ_ONCE(fi->fib_flags) & RTNH_F_DEAD)
                continue;
            if (fi->nh && nexthop_is_blackhole(fi->nh))
                return fib_props[RTN_BLACKHOLE].error;
            // A fib_info whose nexthops are all unusable, inline or an
            // object's, leaves the next alias to be tried.
            int npaths = fib_info_num_path(fi);
            for (int nhsel = 0; nhsel < npaths; nhsel++) {
                fib_nh_common* nhc = fib_info_nhc(fi, nhsel);
                if (!nhc || !fib_lookup_good_nhc(nhc, fib_flags, flp, fi->fib_net))
                    continue;
                // Without LOOKUP_F_NOREF the caller receives a reference to the fib_info and has
                // to drop it. With the flag, res->fi is valid only as long as the caller's RCU
                // section lasts.
                if (!(fib_flags & LOOKUP_F_NOREF))
                    refcount_inc(&fi->fib_clntref);
                res->prefix = cpu_to_be32(n->key);
                res->prefixlen = u8(KEYLENGTH - fa->fa_slen);
                res->nh_sel = u8(nhsel);
                res->nhc = nhc;
                res->type = fa->fa_type;
                res->scope = fi->fib_scope;
                res->dscp = fa->fa_dscp;
                res->fi = fi;
                res->table = tb;
                res->fa_head = &n->leaf;
                return 0;
            }
        }
        goto backtrace;
    }
    }
}

int fib_table_insert(struct net* net, fib_table* tb, fib_config* cfg, netlink_ext_ack* extack)
{
    trie* t = fib_table_trie(tb);
    u8 plen = cfg->fc_dst_len;
    u8 slen = u8(KEYLENGTH - plen);
    u8 dscp = cfg->fc_dscp;
    u32 key = be32_to_cpu(cfg->fc_dst);
    if (plen > KEYLENGTH || (plen < KEYLENGTH && (u64(key) << plen) & 0xFFFFFFFFu))
        return -EINVAL;

    // From here on the function holds a reference on fi. It passes to the new alias on success,
    // and the exit at out releases it otherwise.
    fib_info* fi = fib_create_info(cfg, extack);
    if (IS_ERR(fi))
        return int(PTR_ERR(fi));

    unsigned int nlflags = NLM_F_EXCL;
    int err;
    key_vector* tp;
    fib_alias* new_fa;
    key_vector* l = fib_find_node(t, &tp, key);
    fib_alias* fa = l ? fib_find_alias(&l->leaf, slen, dscp, fi->fib_priority, tb->tb_id, false) : nullptr;

    if (fa && fa->fa_dscp == dscp && fa->fa_info->fib_priority == fi->fib_priority) {
        err = -EEXIST;
        if (cfg->fc_nlflags & NLM_F_EXCL)
            goto out;
        nlflags &= ~NLM_F_EXCL;
        fib_alias* fa_first = fa;
        fib_alias* fa_match = nullptr;
        // Walks the run of aliases equal in prefix, table, DSCP and priority, looking for one with
        // the same type and the same fib_info pointer. If none is found, fa ends just past the
        // run, which is the position an append needs.
        for (; fa; fa = hlist_entry_safe(fa->fa_list.next, fib_alias, fa_list)) {
            if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_dscp != dscp)
                break;
            if (fa->fa_info->fib_priority != fi->fib_priority)
                break;
            if (fa->fa_type == cfg->fc_type && fa->fa_info == fi) {
                fa_match = fa;
                break;
            }
        }
        if (cfg->fc_nlflags & NLM_F_REPLACE) {
            nlflags |= NLM_F_REPLACE;
            fa = fa_first;
            // The identical route exists already. If it is also first in its run the replace has
            // nothing to do and succeeds; otherwise it fails with -EEXIST, as replacing the first
            // would leave two identical aliases.
            if (fa_match) {
                if (fa == fa_match)
                    err = 0;
                goto out;
            }
            err = -ENOBUFS;
            new_fa = fib_alias_alloc();
            if (!new_fa)
                goto out;
            fib_info* fi_drop = fa->fa_info;
            new_fa->fa_dscp = fa->fa_dscp;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->fc_type;
            u8 state = fa->fa_state;
            new_fa->fa_state = state & ~FA_S_ACCESSED;
            new_fa->fa_slen = fa->fa_slen;
            new_fa->tb_id = tb->tb_id;
            new_fa->fa_default = -1;
            // Swapped in before the notifier runs, because finding out whether the new alias is
            // the first of its prefix requires it to be in the list. If a listener objects, the
            // old alias is put back and the new one freed after a grace period.
            hlist_replace_rcu(&fa->fa_list, &new_fa->fa_list);
            if (fib_find_alias(&l->leaf, fa->fa_slen, 0, 0, tb->tb_id, true) == new_fa) {
                err = fib_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack);
                err = notifier_to_errno(err);
                if (err) {
                    hlist_replace_rcu(&new_fa->fa_list, &fa->fa_list);
                    fib_alias_free_rcu(new_fa);
                    goto out;
                }
            }
            rtmsg_fib(RTM_NEWROUTE, cpu_to_be32(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo, nlflags);
            fib_alias_free_rcu(fa);
            fib_release_info(fi_drop);
            // If no lookup ever hit the old alias, no cached result can have come from it and the
            // flush is skipped.
            if (state & FA_S_ACCESSED)
                rt_cache_flush(net);
            return 0;
        }
        if (fa_match)
            goto out;
        if (cfg->fc_nlflags & NLM_F_APPEND)
            nlflags |= NLM_F_APPEND;
        else
            fa = fa_first;
    }
    err = -ENOENT;
    // Reached when no equal route exists, and also for a new sibling of one. Either way adding an
    // alias needs NLM_F_CREATE.
    if (!(cfg->fc_nlflags & NLM_F_CREATE))
        goto out;
    nlflags |= NLM_F_CREATE;
    err = -ENOBUFS;
    new_fa = fib_alias_alloc();
    if (!new_fa)
        goto out;
    new_fa->fa_info = fi;
    new_fa->fa_dscp = dscp;
    new_fa->fa_type = cfg->fc_type;
    new_fa->fa_state = 0;
    new_fa->fa_slen = slen;
    new_fa->tb_id = tb->tb_id;
    new_fa->fa_default = -1;

    err = fib_insert_alias(t, tp, l, new_fa, fa, key);
    if (err) {
        // The alias was not published, so it can be freed without waiting for a grace period.
        kmem_cache_free(fn_alias_kmem, new_fa);
        goto out;
    }
    // The insertion created the leaf and may have rebuilt the nodes above it, so both l and tp are
    // fetched anew. The rollback below depends on tp being the leaf's current parent.
    if (!l)
        l = fib_find_node(t, &tp, key);
    if (!l) {
        WARN_ON(true);
        err = -ENOENT;
        fib_alias_free_rcu(new_fa);
        goto out;
    }
    if (fib_find_alias(&l->leaf, new_fa->fa_slen, 0, 0, tb->tb_id, true) == new_fa) {
        err = notifier_to_errno(fib_entry_notify(net, FIB_EVENT_ENTRY_REPLACE, key, plen, new_fa, extack));
        if (err) {
            fib_remove_alias(tp, l, new_fa);
            fib_alias_free_rcu(new_fa);
            goto out;
        }
    }
    if (!plen)
        tb->tb_num_default++;
    // Unconditional, unlike in the replace case: a new route can take over addresses whose cached
    // results came from a shorter prefix.
    rt_cache_flush(net);
    rtmsg_fib(RTM_NEWROUTE, cpu_to_be32(key), new_fa, plen, new_fa->tb_id, &cfg->fc_nlinfo, nlflags);
    return 0;
out:
    fib_release_info(fi);
    return err;
}

int fib_table_delete(struct net* net, fib_table* tb, fib_config* cfg, netlink_ext_ack* extack)
{
    trie* t = fib_table_trie(tb);
    u8 plen = cfg->fc_dst_len;
    u8 slen = u8(KEYLENGTH - plen);
    u8 dscp = cfg->fc_dscp;
    u32 key = be32_to_cpu(cfg->fc_dst);
    if (plen > KEYLENGTH)
        return -EINVAL;
    key_vector* tp;
    key_vector* l = fib_find_node(t, &tp, key);
    if (!l)
        return -ESRCH;
    // Priority 0 makes the search stop at the first alias with this DSCP, so the loop below sees
    // the routes of every priority. If there is none, the result may have a lower DSCP, which the
    // loop's first test rejects.
    fib_alias* fa = fib_find_alias(&l->leaf, slen, dscp, 0, tb->tb_id, false);
    if (!fa)
        return -ESRCH;
    fib_alias* fa_to_delete = nullptr;
    for (; fa; fa = hlist_entry_safe(fa->fa_list.next, fib_alias, fa_list)) {
        fib_info* fi = fa->fa_info;
        if (fa->fa_slen != slen || fa->tb_id != tb->tb_id || fa->fa_dscp != dscp)
            break;
        // Zero type, preferred source or protocol in the request act as wildcards, as does
        // RT_SCOPE_NOWHERE for the scope. The first alias in list order that passes is the one
        // deleted.
        if ((!cfg->fc_type || fa->fa_type == cfg->fc_type) &&
            (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
            (!u32(cfg->fc_prefsrc) || fi->fib_prefsrc == cfg->fc_prefsrc) &&
            (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) &&
            fib_nh_match(net, cfg, fi, extack) == 0 && fib_metrics_match(cfg, fi)) {
            fa_to_delete = fa;
            break;
        }
    }
    if (!fa_to_delete)
        return -ESRCH;
    // Both announcements come before the removal, since they need the alias in its list and its
    // fib_info still referenced.
    fib_notify_alias_delete(net, key, &l->leaf, fa_to_delete, extack);
    rtmsg_fib(RTM_DELROUTE, cpu_to_be32(key), fa_to_delete, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
    if (!plen)
        tb->tb_num_default--;
    fib_remove_alias(tp, l, fa_to_delete);
    if (fa_to_delete->fa_state & FA_S_ACCESSED)
        rt_cache_flush(net);
    fib_release_info(fa_to_delete->fa_info);
    fib_alias_free_rcu(fa_to_delete);
    return 0;
}

namespace {

// The alias a driver's report describes: same prefix, table, DSCP,
// fib_info and type.
fib_alias* fib_find_reported_alias(struct net* net, const fib_route_info* fri)
{
    fib_table* tb = fib_get_table(net, fri->tb_id);
    if (!tb)
        return nullptr;
    key_vector* tp;
    key_vector* l = fib_find_node(fib_table_trie(tb), &tp, be32_to_cpu(fri->dst));
    if (!l)
        return nullptr;
    u8 slen = u8(KEYLENGTH - fri->dst_len);
    fib_alias* fa;
    hlist_for_each_entry_rcu (fa, &l->leaf, fa_list) {
        if (fa->fa_slen == slen && fa->tb_id == fri->tb_id && fa->fa_dscp == fri->dscp && fa->fa_info == fri->fi &&
            fa->fa_type == fri->type)
            return fa;
    }
    return nullptr;
}

// Announces the route with the flags the driver reported.
void fib_hw_flags_notify(struct net* net, const fib_route_info* fri)
{
    int err = -ENOBUFS;
    // The caller holds an RCU read section, where sleeping is not allowed, hence the atomic
    // allocation here and in rtnl_notify.
    sk_buff* skb = nlmsg_new(fib_nlmsg_size(fri->fi), GFP_ATOMIC);
    if (skb) {
        err = fib_dump_info(skb, 0, 0, RTM_NEWROUTE, fri, 0);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, net, 0, RTNLGRP_IPV4_ROUTE, nullptr, GFP_ATOMIC);
            return;
        }
    }
    rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, err);
}

}  // namespace

void fib_alias_hw_flags_set(struct net* net, const fib_route_info* fri)
{
    rcu_read_guard rcu;
    fib_alias* fa = fib_find_reported_alias(net, fri);
    if (!fa)
        return;
    if (fa->offload == fri->offload && fa->trap == fri->trap && fa->offload_failed == fri->offload_failed)
        return;
    WRITE_ONCE(fa->offload, fri->offload);
    WRITE_ONCE(fa->trap, fri->trap);
    // Mode 2 announces only a change of the offload-failed flag; mode 0
    // announces nothing.
    u8 mode = READ_ONCE(net->ipv4.sysctl_fib_notify_on_flag_change);
    if (mode == 2 && fa->offload_failed == fri->offload_failed)
        return;
    WRITE_ONCE(fa->offload_failed, fri->offload_failed);
    if (!mode)
        return;
    fib_hw_flags_notify(net, fri);
}

// Returns the first leaf whose key is at least key, or null, and leaves in *tn the node where the
// search ended. Callers continue with the leaf's key + 1 and have to stop themselves after
// 0xFFFFFFFF, where that sum wraps to 0 and would start over.
key_vector* leaf_walk_rcu(key_vector** tn, u32 key)
{
    key_vector* pn;
    key_vector* n = *tn;
    u64 cindex;
    // Find where the key would be, starting at the cursor.
    do {
        pn = n;
        // If key is not above the node's own key, the whole node lies at or after key and the scan
        // starts at slot 0.
        cindex = key > pn->key ? get_index(key, pn) : 0;
        if (cindex >> pn->bits)
            break;
        n = get_child_rcu(pn, cindex++);
        if (!n)
            break;
        if (is_leaf(n) && n->key >= key)
            goto found;
    } while (is_tnode(n));

    // Then the next leaf in key order, climbing when a node is exhausted.
    while (!is_trie(pn)) {
        if (cindex >= (u64(1) << pn->bits)) {
            u32 pkey = pn->key;
            pn = node_parent(pn);
            // Continues one slot after the exhausted node. Leaves found from here on need no key
            // comparison, as their slots come after the one where key belongs.
            cindex = get_index(pkey, pn) + 1;
            continue;
        }
        n = get_child_rcu(pn, cindex++);
        if (!n)
            continue;
        if (is_leaf(n))
            goto found;
        pn = n;
        cindex = 0;
    }
    *tn = pn;
    return nullptr;
found:
    *tn = pn;
    return n;
}

// ---- Table upkeep ----

int fib_table_flush(struct net* net, fib_table* tb, bool flush_all)
{
    trie* t = fib_table_trie(tb);
    int found = 0;
    u32 key = 0;
    for (;;) {
        // Each round starts from the root vector, because removing aliases may have rebuilt nodes
        // that a kept cursor would still point to. lkey is saved for the same reason: the leaf may
        // be retired by then.
        key_vector* cursor = t->kv;
        key_vector* l = leaf_walk_rcu(&cursor, key);
        if (!l)
            break;
        u32 lkey = l->key;
        fib_alias* fa;
        hlist_node* tmp;
        hlist_for_each_entry_safe (fa, tmp, &l->leaf, fa_list) {
            fib_info* fi = fa->fa_info;
            if (!fi || tb->tb_id != fa->tb_id)
                continue;
            // Reject routes have no nexthop to die: they go only when the
            // whole table goes.
            bool reject = fib_props[fa->fa_type].error < 0;
            if (!(fi->fib_flags & RTNH_F_DEAD) && !(flush_all && reject))
                continue;
            key_vector* tp;
            fib_find_node(t, &tp, lkey);
            fib_notify_alias_delete(net, lkey, &l->leaf, fa, nullptr);
            // A route that lost its preferred source goes without a
            // request of its own: its listeners are told here.
            if (fi->pfsrc_removed) {
                decltype(fib_config::fc_nlinfo) info = {};
                info.nl_net = net;
                rtmsg_fib(RTM_DELROUTE, cpu_to_be32(lkey), fa, KEYLENGTH - fa->fa_slen, tb->tb_id, &info, 0);
            }
            // True when the alias is alone in its list. It has to be worked out before the
            // removal, which unlinks the alias and then retires the leaf.
            bool last = !tmp && fa->fa_list.pprev == &l->leaf.first;
            fib_remove_alias(tp, l, fa);
            fib_release_info(fi);
            fib_alias_free_rcu(fa);
            found++;
            if (last)
                break;  // the leaf itself is gone
        }
        if (lkey == 0xFFFFFFFFu)
            break;
        key = lkey + 1;
    }
    return found;
}

namespace {

// RTM_NEWROUTE with the replace flag for every alias of tb whose fib_info
// is marked as updated by its nexthop object.
void fib_table_notify_update(struct net* net, fib_table* tb, const void* info)
{
    trie* t = fib_table_trie(tb);
    u32 key = 0;
    for (;;) {
        key_vector* cursor = t->kv;
        key_vector* l = leaf_walk_rcu(&cursor, key);
        if (!l)
            break;
        fib_alias* fa;
        hlist_for_each_entry_rcu (fa, &l->leaf, fa_list) {
            if (fa->tb_id == tb->tb_id && fa->fa_info && fa->fa_info->nh_updated)
                rtmsg_fib(RTM_NEWROUTE, cpu_to_be32(l->key), fa, KEYLENGTH - fa->fa_slen, tb->tb_id, info,
                          NLM_F_REPLACE);
        }
        if (l->key == 0xFFFFFFFFu)
            break;
        key = l->key + 1;
    }
    (void)net;
}

}  // namespace

void fib_info_notify_update(struct net* net, const void* info)
{
    netns_fib* nf = net_fib(net);
    for (unsigned h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table* tb;
        hlist_for_each_entry_rcu (tb, &nf->fib_table_hash[h], tb_hlist)
            fib_table_notify_update(net, tb, info);
    }
}

// Drops from a formerly shared trie the aliases that belong to another table. There is no
// notification and no fib_release_info, because the copies made by fib_trie_unmerge live on in the
// other table with the same fib_info and the one reference.
void fib_table_flush_external(fib_table* tb)
{
    trie* t = fib_table_trie(tb);
    u32 key = 0;
    for (;;) {
        key_vector* cursor = t->kv;
        key_vector* l = leaf_walk_rcu(&cursor, key);
        if (!l)
            break;
        u32 lkey = l->key;
        fib_alias* fa;
        hlist_node* tmp;
        hlist_for_each_entry_safe (fa, tmp, &l->leaf, fa_list) {
            if (fa->tb_id == tb->tb_id)
                continue;
            // The fib_info went with the alias's copy in the other table.
            bool last = !tmp && fa->fa_list.pprev == &l->leaf.first;
            key_vector* tp;
            fib_find_node(t, &tp, lkey);
            fib_remove_alias(tp, l, fa);
            fib_alias_free_rcu(fa);
            if (last)
                break;
        }
        if (lkey == 0xFFFFFFFFu)
            break;
        key = lkey + 1;
    }
}

namespace {

// Frees a trie built for a failed un-merge: its aliases are copies whose
// fib_infos stay with the originals.
void trie_free_node(key_vector* n)
{
    if (!n)
        return;
    if (is_leaf(n)) {
        fib_alias* fa;
        hlist_node* tmp;
        hlist_for_each_entry_safe (fa, tmp, &n->leaf, fa_list) {
            hlist_del_rcu(&fa->fa_list);
            fib_alias_free_rcu(fa);
        }
    } else {
        for (u64 i = 0; i < child_length(n); i++)
            trie_free_node(get_child(n, i));
    }
    node_free(n);
}

}  // namespace

// Gives the local table a trie of its own, leaving oldtb unchanged. Returns oldtb if it already
// has one, the new table on success, or null when memory runs out, after freeing the partial copy.
fib_table* fib_trie_unmerge(fib_table* oldtb)
{
    if (oldtb->tb_data == oldtb->__data)
        return oldtb;
    fib_table* local_tb = fib_trie_table(RT_TABLE_LOCAL, nullptr);
    if (!local_tb)
        return nullptr;
    trie* ot = fib_table_trie(oldtb);
    trie* lt = fib_table_trie(local_tb);
    key_vector* tp = ot->kv;
    u32 key = 0;
    key_vector* l;
    while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
        fib_alias* fa;
        hlist_for_each_entry (fa, &l->leaf, fa_list) {
            if (fa->tb_id != local_tb->tb_id)
                continue;
            fib_alias* new_fa = fib_alias_alloc();
            if (!new_fa)
                goto out;
            // Copies the fa_info pointer without taking a reference. For a time two aliases share
            // one reference, so just one of them may release it.
            memcpy(new_fa, fa, sizeof(*fa));
            key_vector* local_tp;
            key_vector* local_l = fib_find_node(lt, &local_tp, l->key);
            // With a null fa the copy goes behind those of the same suffix and table, so copying
            // in list order preserves the order of the source. The leaf is looked up per alias,
            // since the first insertion creates it and may rebalance.
            if (fib_insert_alias(lt, local_tp, local_l, new_fa, nullptr, l->key)) {
                kmem_cache_free(fn_alias_kmem, new_fa);
                goto out;
            }
        }
        key = l->key + 1;
        if (key < l->key)
            break;
    }
    return local_tb;
out:
    trie_free_node(lt->kv[0].tnode[0]);
    kfree(local_tb);
    return nullptr;
}

int fib_table_notify(fib_table* tb, notifier_block* nb, netlink_ext_ack* extack)
{
    trie* t = fib_table_trie(tb);
    key_vector* cursor = t->kv;
    u32 key = 0;
    for (;;) {
        key_vector* l = leaf_walk_rcu(&cursor, key);
        if (!l)
            return 0;
        int last_slen = -1;
        fib_alias* fa;
        hlist_for_each_entry_rcu (fa, &l->leaf, fa_list) {
            // The local and main tables may share the trie: each table
            // reports its own aliases, the first of each prefix length.
            if (!fa->fa_info || fa->tb_id != tb->tb_id || fa->fa_slen == last_slen)
                continue;
            // The replay runs without the RTNL: a fib_info whose last
            // client is gone is on its way out and is not replayed, and the
            // next alias of its prefix length is the one notified.
            fib_info* fi = fa->fa_info;
            // Taking the reference keeps fi alive during the callback. last_slen is updated only
            // after this succeeds, so a dying first alias does not hide its successor.
            if (!refcount_inc_not_zero(&fi->fib_clntref))
                continue;
            last_slen = fa->fa_slen;
            fib_entry_notifier_info info = {};
            info.info.extack = extack;
            info.dst = l->key;
            info.dst_len = KEYLENGTH - fa->fa_slen;
            info.fi = fi;
            info.dscp = fa->fa_dscp;
            info.type = fa->fa_type;
            info.tb_id = fa->tb_id;
            int err = call_fib4_notifier(nb, FIB_EVENT_ENTRY_REPLACE, &info.info);
            fib_info_put(fi);
            if (err)
                return err;
        }
        if (l->key == 0xFFFFFFFFu)
            return 0;
        key = l->key + 1;
    }
}

// ---- Dumps ----

namespace {

bool fib_info_nh_uses_dev(fib_info* fi, const net_device* dev)
{
    for (int i = 0; i < fib_info_num_path(fi); i++) {
        fib_nh_common* nhc = fib_info_nhc(fi, i);
        if (nhc && nhc->nhc_dev == dev)
            return true;
    }
    return false;
}

// Writes one leaf's routes and can resume in the middle: args[4] holds the alias index and args[5]
// the position within that alias. Skipped aliases advance the index too, so it remains a plain
// list position. An error return means the buffer is full and both have been saved.
int fn_trie_dump_leaf(key_vector* l, fib_table* tb, sk_buff* skb, netlink_callback* cb, fib_dump_filter* filter)
{
    unsigned int flags = NLM_F_MULTI;
    if (filter->filter_set || !filter->dump_exceptions || !filter->dump_routes)
        flags |= NLM_F_DUMP_FILTERED;
    long s_i = cb->args[4];
    long s_fa = cb->args[5];
    long i = 0;
    fib_alias* fa;
    hlist_for_each_entry_rcu (fa, &l->leaf, fa_list) {
        fib_info* fi = fa->fa_info;
        if (i < s_i || tb->tb_id != fa->tb_id)
            goto next;
        if (filter->filter_set) {
            if (filter->rt_type && fa->fa_type != filter->rt_type)
                goto next;
            if (filter->protocol && fi->fib_protocol != filter->protocol)
                goto next;
            if (filter->dev && !fib_info_nh_uses_dev(fi, filter->dev))
                goto next;
        }
        {
            int i_fa = 0;
            if (filter->dump_routes) {
                // A nonzero s_fa means the route message went out in the previous buffer and the
                // dump stopped among its exceptions, so the route is not repeated.
                if (!s_fa) {
                    fib_route_info fri = {};
                    fri.fi = fi;
                    fri.tb_id = tb->tb_id;
                    fri.dst = cpu_to_be32(l->key);
                    fri.dst_len = u8(KEYLENGTH - fa->fa_slen);
                    fri.dscp = fa->fa_dscp;
                    fri.type = fa->fa_type;
                    fri.offload = READ_ONCE(fa->offload) & 1;
                    fri.trap = READ_ONCE(fa->trap) & 1;
                    fri.offload_failed = READ_ONCE(fa->offload_failed) & 1;
                    int err = fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE,
                                            &fri, flags);
                    if (err < 0) {
                        cb->args[4] = i;
                        cb->args[5] = 0;
                        return err;
                    }
                }
                i_fa++;
            }
            // The cached exceptions of the route's next hops; the index
            // says where a full buffer stopped among them.
            if (filter->dump_exceptions) {
                int err = fib_dump_info_fnhe(skb, cb, tb->tb_id, fi, &i_fa, int(s_fa), flags);
                if (err < 0) {
                    cb->args[4] = i;
                    cb->args[5] = i_fa;
                    return err;
                }
            }
        }
        // The saved inner position applies to the alias where the dump stopped; those after it
        // start from the beginning.
        s_fa = 0;
    next:
        i++;
    }
    cb->args[4] = i;
    cb->args[5] = 0;
    return int(skb->len);
}

}  // namespace

// Resumes from args[2], the number of leaves completed, and args[3], the next key. Count and key
// together tell a first call (both zero) from a walk that wrapped past the last address (count
// nonzero, key zero).
int fib_table_dump(fib_table* tb, sk_buff* skb, netlink_callback* cb, fib_dump_filter* filter)
{
    trie* t = fib_table_trie(tb);
    key_vector* tp = t->kv;
    long count = cb->args[2];
    u32 key = u32(cb->args[3]);
    // A walk that went past the last key is finished.
    if (count && !key)
        return int(skb->len);
    key_vector* l;
    while ((l = leaf_walk_rcu(&tp, key)) != nullptr) {
        int err = fn_trie_dump_leaf(l, tb, skb, cb, filter);
        if (err < 0) {
            cb->args[3] = long(key);
            cb->args[2] = count;
            return err;
        }
        count++;
        key = l->key + 1;
        // Clears the position within the leaf, args[4] and up, so the next leaf starts at its
        // first alias. On error this is not reached and the saved position survives for the next
        // call.
        memset(&cb->args[4], 0, sizeof(cb->args) - 4 * sizeof(cb->args[0]));
        if (key < l->key)
            break;  // wrapped past 255.255.255.255
    }
    cb->args[3] = long(key);
    cb->args[2] = count;
    return int(skb->len);
}

// ---- Invariant checker ----

namespace {

// Verifies a subtree recursively and returns 0, or minus the source line of the check that failed,
// which identifies the broken rule.
int check_node(const key_vector* n, const key_vector* parent, u32 lo_mask_key, int depth)
{
    // Each level uses up at least one of the 32 key bits, so a sound trie stays well below this
    // depth. The limit ends the recursion if the links form a loop.
    if (depth > 40)
        return -__LINE__;
    if (node_parent(n) != parent)
        return -__LINE__;
    if (is_leaf(n)) {
        if (hlist_empty(&n->leaf))
            return -__LINE__;
        u8 last_slen = 0;
        const fib_alias* fa;
        bool first = true;
        u8 max_slen = 0;
        hlist_for_each_entry (fa, &n->leaf, fa_list) {
            if (!first && fa->fa_slen < last_slen)
                return -__LINE__;
            // The key has to be zero within the suffix: with fa_slen 8 the mask is 0xFF, so a key
            // ending in a nonzero byte fails.
            if (fa->fa_slen < KEYLENGTH && (u64(n->key) & ((u64(1) << fa->fa_slen) - 1)))
                return -__LINE__;
            last_slen = fa->fa_slen;
            max_slen = fa->fa_slen > max_slen ? fa->fa_slen : max_slen;
            first = false;
        }
        if (n->slen != max_slen)
            return -__LINE__;
        (void)lo_mask_key;
        return 0;
    }
    if (n->bits > KEY_MAX_BITS || n->pos + n->bits > KEYLENGTH)
        return -__LINE__;
    u64 shift = u64(n->pos) + n->bits;
    if (shift < 32 && (n->key & u32((u64(1) << shift) - 1)))
        return -__LINE__;
    u32 empty = 0, full = 0;
    u8 slen = n->pos;
    for (u64 i = 0; i < child_length(n); i++) {
        const key_vector* c = n->tnode[i];
        if (!c) {
            empty++;
            continue;
        }
        if (tnode_full(n, c))
            full++;
        // A child must index bits strictly below its parent's pos. Equality means a full child or
        // one ending right there; anything larger would overlap the parent's index bits.
        if (c->pos + c->bits > n->pos)
            return -__LINE__;
        if (get_index(c->key, n) != i)
            return -__LINE__;
        if (shift < 32 && ((c->key ^ n->key) >> shift))
            return -__LINE__;
        if (c->slen > slen)
            slen = c->slen;
        int err = check_node(c, n, 0, depth + 1);
        if (err)
            return err;
    }
    if (empty != tn_info(n)->empty_children || full != tn_info(n)->full_children)
        return -__LINE__;
    // Fewer than two children should have collapsed, but for one full
    // child: the inflate rule counts a full child twice, so such a node
    // may inflate, and a node that inflated is not collapsed in that pass.
    if (empty + 1 >= child_length(n) && !(empty + 1 == child_length(n) && full == 1))
        return -__LINE__;
    if (n->slen != slen)
        return -__LINE__;
    return 0;
}

}  // namespace

// Compares stored counts, suffixes and parent links with values recomputed from the tree. It takes
// no lock, so the caller has to keep writers out while it runs; an empty trie passes.
int fib_trie_check(const fib_table* tb)
{
    const trie* t = fib_table_trie(tb);
    const key_vector* top = t->kv[0].tnode[0];
    if (!top)
        return 0;
    return check_node(top, t->kv, 0, 0);
}

}  // namespace orvek
