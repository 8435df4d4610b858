// Private records of the IPv4 FIB: route aliases, trie nodes and the helpers
// that the trie, the fib_info code and the front end share.
#pragma once

#include <orvek/ip_fib.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/types.h>

namespace orvek {

// One route: hangs off a trie leaf and points to its shared fib_info.
struct fib_alias {
    hlist_node fa_list;
    fib_info* fa_info;
    u8 fa_dscp;
    u8 fa_type;
    u8 fa_state;
    u8 fa_slen;  // 32 minus the prefix length
    u32 tb_id;
    s16 fa_default;
    u8 offload;
    u8 trap;
    u8 offload_failed;
    rcu_head rcu;
};
constexpr u8 FA_S_ACCESSED = 0x01;

constexpr int KEYLENGTH = 32;
// The largest index width of an internal node.
constexpr int KEY_MAX_BITS = 29;

// An internal node or a leaf (bits == 0). An internal node is followed by
// 2^bits child pointers; a leaf holds its alias list.
struct key_vector {
    u32 key;
    u8 pos;
    u8 bits;
    u8 slen;
    union {
        hlist_head leaf;
        key_vector* tnode[1];
    };
};

struct tnode {
    rcu_head rcu;
    u32 empty_children;
    u32 full_children;
    key_vector* parent;
    key_vector kv[1];
};

// The root vector of a table: position 32, one child slot.
struct trie {
    key_vector kv[1];
};

// The FIB info lock and the device hash (softirq readers walk it).
constexpr unsigned DEVINDEX_HASHBITS = 8;
constexpr unsigned DEVINDEX_HASHSIZE = 1u << DEVINDEX_HASHBITS;

inline u32 fib_hash_32(u32 val, unsigned bits) { return (val * 0x61C88647u) >> (32 - bits); }

// ---- fib_semantics.cpp ----
// Marks dead every fib_info of the namespace whose preferred source is
// local; the count.
int fib_info_sync_prefsrc(struct net* net, u32 tb_id, be32 local);
// The device-hash bucket of a device's nexthops.
hlist_head* fib_info_devhash_bucket(const net_device* dev);

// ---- fib_trie.cpp ----
fib_alias* fib_alias_alloc();
void fib_alias_free_rcu(fib_alias* fa);
// For tests and the dump code: the trie behind a table.
inline trie* fib_table_trie(const fib_table* tb) { return reinterpret_cast<trie*>(tb->tb_data); }
// Checks the trie's invariants; returns 0 or a negative line hint.
int fib_trie_check(const fib_table* tb);
// The first leaf whose key is at least key (host order), or null.
key_vector* leaf_walk_rcu(key_vector** tn, u32 key);
// Tests: a hook that makes internal-node allocations fail.
void fib_trie_set_fail_alloc(int (*fail)(int bits));

// ---- Table upkeep (fib_trie.cpp) ----
// Removes dead routes (all routes with flush_all) of tb; the count removed.
int fib_table_flush(struct net* net, fib_table* tb, bool flush_all);
// Drops the aliases of other tables from tb's trie (after an un-merge).
void fib_table_flush_external(fib_table* tb);
// A table with its own trie holding copies of the local aliases of a
// shared trie; oldtb itself when it owns its trie; null without memory.
fib_table* fib_trie_unmerge(fib_table* oldtb);
// Replays tb's routes to one listener.
int fib_table_notify(fib_table* tb, notifier_block* nb, netlink_ext_ack* extack);

// ---- /proc/net/route (fib_proc.cpp) ----
int fib_proc_init(struct net* net);
void fib_proc_exit(struct net* net);

// ---- Route requests (fib_netlink.cpp) ----
// Registers the route handlers with rtnetlink (boot).
void fib_netlink_init();

// ---- Address routes (fib_addr.cpp) ----
// Registers the device and address notifiers (boot).
void fib_addr_notifiers_init();

// ---- Route messages (fib_rtmsg.cpp) ----
size_t fib_nlmsg_size(const fib_info* fi);
int fib_dump_info(sk_buff* skb, u32 portid, u32 seq, int event, const fib_route_info* fri, unsigned int flags);
void rtmsg_fib(int event, be32 key, fib_alias* fa, int dst_len, u32 tb_id, const void* info, unsigned int nlm_flags);

}  // namespace orvek
