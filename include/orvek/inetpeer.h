// Inet peers: one long-lived record per remote address, kept in a
// red-black tree per namespace and family, with the ICMP token bucket, the
// redirect count and the fragment counter of that address.
//
// Locking: lookups run without the lock under the base's sequence count and
// fall back to the write lock (bottom halves disabled), under which the
// tree and peer_count change. Peers are freed after an RCU grace period; a
// caller uses a peer under the RCU read lock or takes a reference.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/rbtree.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/seqlock.h>
#include <orvek/types.h>

namespace orvek {

struct inetpeer_addr {
    u32 key[4];  // IPv4: the address and the L3 master index; IPv6: the address
    u16 family;
};

struct inet_peer {
    struct rb_node rb_node;
    u64 hash;
    inetpeer_addr daddr;
    u32 metrics[17];  // the lock entry (index 0) is all ones; unused otherwise
    u32 tokens;
    u32 redirects_sent;
    unsigned long tokens_stamp;
    union {
        atomic_t frag_seq;  // the fragment counter of reassembly
        rcu_callback rcu;
    };
    u32 last_used;  // tick of the last lookup
    refcount_t refcnt;
};

struct inet_peer_base {
    struct rb_root rb_root;  // lock's write side; lookups under its sequence count
    seqlock_t lock;
    int peer_count;  // lock's write side
};

constexpr int INETPEER_MAXTTL_DEFAULT = 60000;
constexpr int INETPEER_MINTTL_DEFAULT = 12000;

ORVEK_C_BEGIN
// The tunables: threshold (computed at start-up), minimum and maximum idle
// time in ticks.
extern int inet_peer_threshold;
extern int inet_peer_minttl;
extern int inet_peer_maxttl;

void inet_peer_base_init(inet_peer_base* base);
void inet_initpeers();
// The peer of daddr, created when missing (no reference taken); null only
// when creation fails.
inet_peer* inet_getpeer(inet_peer_base* base, const inetpeer_addr* daddr);
void inet_putpeer(inet_peer* p);
// Whether a token is there for a message to the peer (a missing peer always
// allows); timeout is the cost of one message in ticks.
bool inet_peer_xrlim_allow(inet_peer* peer, int timeout);
void inetpeer_invalidate_tree(inet_peer_base* base);
ORVEK_C_END

inline void inetpeer_set_addr_v4(inetpeer_addr* iaddr, be32 ip, int vif)
{
    iaddr->key[0] = u32(ip);
    iaddr->key[1] = u32(vif);
    iaddr->key[2] = iaddr->key[3] = 0;
    iaddr->family = 2;
}

inline inet_peer* inet_getpeer_v4(inet_peer_base* base, be32 v4daddr, int vif)
{
    inetpeer_addr daddr;
    inetpeer_set_addr_v4(&daddr, v4daddr, vif);
    return inet_getpeer(base, &daddr);
}

}  // namespace orvek
