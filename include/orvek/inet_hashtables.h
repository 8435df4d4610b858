// The connection hash tables and the address and port rules that
// connection and datagram sockets share: the established and listener
// chains with their lookups, the two levels of bind buckets, connect-time
// port selection, bound-address collisions, the ephemeral port range of a
// namespace and of a socket, the reserved ports, and the reuse-port and BPF
// socket-lookup steps of a receive lookup.
//
// Chains of ehash and lhash2 are linked through the common header's sk_node
// and end not in null but in an odd nulls marker: (index << 1) | 1, the
// listener table's indexes offset by LISTENING_NULLS_BASE. A lockless reader
// that ends in another bucket's marker restarts its walk.
//
// Locking: changes run with bottom halves disabled; the per-bucket locks
// compile to nothing on this single-CPU build; readers walk under RCU. The
// order is bind bucket, then second-level bind bucket, then established
// chain.
#pragma once

#include <orvek/compiler.h>
#include <orvek/err.h>
#include <orvek/in6.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/jump_label.h>
#include <orvek/list.h>
#include <orvek/list_nulls.h>
#include <orvek/net_namespace.h>
#include <orvek/netns_bpf.h>
#include <orvek/sock.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

namespace orvek {

struct inet_timewait_death_row;
struct inet_timewait_sock;
struct kmem_cache;

// The listener table's nulls markers start at this index.
constexpr u32 LISTENING_NULLS_BASE = 1u << 29;

// The head of one established chain: its first sock or its nulls marker.
struct inet_ehash_bucket {
    hlist_head chain;
};

// The head of one listener chain.
struct inet_listen_hashbucket {
    hlist_head nulls_head;
};

struct inet_hashinfo {
    inet_ehash_bucket* ehash;
    void* ehash_locks;  // empty on this single-CPU build
    unsigned int ehash_mask;
    unsigned int ehash_locks_mask;  // always 0
    kmem_cache* bind_bucket_cache;  // "tcp_bind_bucket"
    hlist_head* bhash;
    kmem_cache* bind2_bucket_cache;  // "tcp_bind2_bucket"
    hlist_head* bhash2;
    unsigned int bhash_size;
    unsigned int lhash2_mask;
    inet_listen_hashbucket* lhash2;
    bool pernet;  // a namespace's private copy
};

// A local port's bind bucket: the socks and minisockets bound to it.
struct inet_bind_bucket {
    struct net* net;
    int l3mdev;
    unsigned short port;
    // 1: every owner allowed address reuse and none listened; -1: made by
    // connect-time port choice.
    s8 fastreuse;
    // 0 no fast path; 1 any address; 2 strict (equal bound address); -1
    // made by connect-time port choice.
    s8 fastreuseport;
    kuid_t fast_uid;
    in6_addr fast_v6_rcv_saddr;
    be32 fast_rcv_saddr;
    unsigned short fast_sk_family;
    bool fast_ipv6_only;
    hlist_node node;    // in the bhash chain
    hlist_head owners;  // through sk_bind_node
};

// A (port, address) bind bucket.
struct inet_bind2_bucket {
    struct net* net;
    int l3mdev;
    unsigned short port;
    unsigned short addr_family;
    in6_addr bucket_addr;  // IPv4: the first word
    hlist_node node;       // in the bhash2 chain
    hlist_head owners;     // socks, through sk_bind2_node
    hlist_head deathrow;   // minisockets, through tw_bind2_node
};

// The uniqueness check of connect-time port selection: 0 when the 4-tuple
// with lport is unique (the sock is then in the established hash), or
// -EADDRNOTAVAIL; *twp the minisocket taken over.
using inet_hash_check_t = int(inet_timewait_death_row* death_row, struct sock* sk, u16 lport,
                              inet_timewait_sock** twp);

extern inet_hashinfo tcp_hashinfo;

// The flow hash a lookup hands to a reuse-port group.
using inet_ehashfn_t = u32(const net* net, be32 laddr, u16 lport, be32 faddr, be16 fport);

// Whether a sock bound to bound_dev_if takes a segment that came in on dif
// (through the layer-3 slave sdif when not 0): a bound sock needs its own
// device, an unbound one a segment from outside any layer-3 domain unless
// tcp_l3mdev_accept is on.
inline bool inet_sk_bound_dev_eq(const net* net, int bound_dev_if, int dif, int sdif)
{
    if (!bound_dev_if)
        return !sdif || READ_ONCE(net->ipv4.sysctl_tcp_l3mdev_accept);
    return bound_dev_if == dif || bound_dev_if == sdif;
}

// Whether sk is the established sock of (remote saddr:sport, local
// daddr:hnum) in net for a segment from dif/sdif.
inline bool inet_match(const net* net, const struct sock* sk, be32 saddr, be32 daddr, be16 sport, u16 hnum, int dif,
                       int sdif)
{
    return net_eq(sock_net(sk), net) && sk->sk_dport == sport && sk->sk_num == hnum && sk->sk_daddr == saddr &&
           sk->sk_rcv_saddr == daddr && inet_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif);
}

ORVEK_C_BEGIN
// ---- Established and listener tables ----
u32 inet_ehashfn(const net* net, be32 laddr, u16 lport, be32 faddr, be16 fport);
// The established sock, request or minisocket of a 4-tuple with one
// reference taken, or null.
struct sock* __inet_lookup_established(const net* net, inet_hashinfo* hashinfo, be32 saddr, be16 sport, be32 daddr,
                                       u16 hnum, int dif, int sdif);
// The best listener for a segment, no reference taken, or null.
struct sock* __inet_lookup_listener(const net* net, inet_hashinfo* hashinfo, sk_buff* skb, int doff, be32 saddr,
                                    be16 sport, be32 daddr, u16 hnum, int dif, int sdif);
// Inserts sk (in osk's place when given): true when inserted; *found_dup_sk
// tells a duplicate was found. The _nolisten form destroys sk on failure.
bool inet_ehash_insert(struct sock* sk, struct sock* osk, bool* found_dup_sk);
bool inet_ehash_nolisten(struct sock* sk, struct sock* osk, bool* found_dup_sk);
int __inet_hash(struct sock* sk, struct sock* osk);
int inet_hash(struct sock* sk);
void inet_unhash(struct sock* sk);
// Drops one reference of a sock, minisocket or request, freeing it at zero.
void sock_gen_put(struct sock* sk);
// The destructor of a buffer whose sock early demultiplexing attached.
void sock_edemux(sk_buff* skb);
void inet_hashinfo2_init(inet_hashinfo* h, const char* name, unsigned long numentries, int scale,
                         unsigned long low_limit, unsigned long high_limit);
int inet_hashinfo2_init_mod(inet_hashinfo* h);
int inet_ehash_locks_alloc(inet_hashinfo* hashinfo);
// A namespace's own established table of ehash_entries buckets, or null.
inet_hashinfo* inet_pernet_hashinfo_alloc(inet_hashinfo* hashinfo, unsigned int ehash_entries);
void inet_pernet_hashinfo_free(inet_hashinfo* hashinfo);

// ---- Bind buckets ----
inet_bind_bucket* inet_bind_bucket_create(kmem_cache* cachep, net* net, hlist_head* head, unsigned short snum,
                                          int l3mdev);
void inet_bind_bucket_destroy(kmem_cache* cachep, inet_bind_bucket* tb);
bool inet_bind_bucket_match(const inet_bind_bucket* tb, const net* net, unsigned short port, int l3mdev);
inet_bind2_bucket* inet_bind2_bucket_create(kmem_cache* cachep, net* net, hlist_head* head, unsigned short port,
                                            int l3mdev, const struct sock* sk);
void inet_bind2_bucket_destroy(kmem_cache* cachep, inet_bind2_bucket* tb);
inet_bind2_bucket* inet_bind2_bucket_find(const hlist_head* head, const net* net, unsigned short port, int l3mdev,
                                          const struct sock* sk);
void inet_bind_hash(struct sock* sk, inet_bind_bucket* tb, inet_bind2_bucket* tb2, unsigned short port);

// ---- Connect-time port selection ----
// 0, -EADDRNOTAVAIL (no free port or the 4-tuple is in use) or -ENOMEM.
int inet_hash_connect(inet_timewait_death_row* death_row, struct sock* sk);
int __inet_hash_connect(inet_timewait_death_row* death_row, struct sock* sk, u64 port_offset,
                        inet_hash_check_t* check_established);
int __inet_check_established(inet_timewait_death_row* death_row, struct sock* sk, u16 lport,
                             inet_timewait_sock** twp);
// The last step of a connect-time check that found the 4-tuple free (or
// held only by the minisocket tw, which it takes over): sk takes lport and
// hash and goes in at the head of the chain; *twp gets tw when given, else
// tw is descheduled and released. 0.
int inet_ehash_connect_insert(struct sock* sk, inet_ehash_bucket* head, u32 hash, u16 lport, inet_timewait_sock* tw,
                              inet_timewait_sock** twp);

// Whether sk's bound address collides with sk2's; with match_wildcard a
// wildcard side matches any address. An AF_INET6 sk is judged by the IPv6
// rule (ipv6_rcv_saddr_equal); an IPv6-only sk2 never collides with an
// IPv4 address.
bool inet_rcv_saddr_equal(const struct sock* sk, const struct sock* sk2, bool match_wildcard);
// The IPv4 rule on two bound IPv4 addresses, the second of a socket that is
// IPv6-only when sk2_ipv6only is set.
bool ipv4_rcv_saddr_equal(be32 saddr, be32 saddr2, bool sk2_ipv6only, bool match_wildcard);
// Whether sk is bound to its family's wildcard address.
bool inet_rcv_saddr_any(const struct sock* sk);
// The namespace's ephemeral range, read consistently.
void inet_get_local_port_range(const net* net, int* low, int* high);
// That range narrowed by the socket's own bounds where they lie inside it.
void inet_sk_get_local_port_range(const struct sock* sk, int* low, int* high);
// Whether port is in the namespace's map of ports never chosen automatically.
bool inet_is_local_reserved_port(const net* net, unsigned short port);
// The member of sk's reuse-port group its selector picks for the flow, or
// null when sk has no SO_REUSEPORT or the group picks none.
struct sock* inet_lookup_reuseport(const net* net, struct sock* sk, sk_buff* skb, int doff, be32 saddr, be16 sport,
                                   be32 daddr, unsigned short hnum, inet_ehashfn_t* ehashfn);
// Runs the namespace's BPF socket-lookup programs for an IPv4 packet: stores
// the selected socket, none, or ERR_PTR(-ECONNREFUSED) in *psk and returns
// the no-reuseport flag of the selection.
bool bpf_sk_lookup_run_v4(const net* net, int protocol, be32 saddr, be16 sport, be32 daddr, u16 dport, int ifindex,
                          struct sock** psk);
// The socket a BPF socket-lookup program selects, null, or an error pointer.
struct sock* inet_lookup_run_sk_lookup(const net* net, int protocol, sk_buff* skb, int doff, be32 saddr, be16 sport,
                                       be32 daddr, u16 hnum, int dif, inet_ehashfn_t* ehashfn);
ORVEK_C_END

// ---- The lookup steps both families take (their hash, match and score
// as parameters) ----

// The established sock of a 4-tuple in the bucket of hash (match(sk) the
// tuple's test), counted, or null. A sock freed and reused meanwhile is
// looked for again, as is a walk that ended in another chain's marker.
template <typename Match> struct sock* inet_ehash_lookup_with(inet_hashinfo* hashinfo, u32 hash, Match match)
{
    unsigned int slot = hash & hashinfo->ehash_mask;
    inet_ehash_bucket* head = &hashinfo->ehash[slot];
    hlist_node* node;
begin:
    hlist_nulls_for_each(node, &head->chain)
    {
        struct sock* sk = sk_of_node(node);
        if (sk->sk_hash != hash || !match(sk))
            continue;
        // A count of zero: the sock is being freed.
        if (unlikely(!refcount_inc_not_zero(&sk->sk_refcnt)))
            return nullptr;
        // Freed and reused for another 4-tuple meanwhile?
        if (unlikely(sk->sk_hash != hash || !match(sk))) {
            sock_gen_put(sk);
            goto begin;
        }
        return sk;
    }
    // The entry we stood on moved to another chain: walk again.
    if (get_nulls_value(node) != slot)
        goto begin;
    return nullptr;
}

// The best listener of one bucket (score(sk), -1 for one that does not
// take the packet): only a strictly higher score replaces the best, so the
// earliest of equals wins; a reuse-port group may choose among its members
// (reuse(sk), or null) as soon as one of them leads.
template <typename Score, typename Reuse>
struct sock* inet_lhash2_lookup_with(inet_listen_hashbucket* ilb2, Score score, Reuse reuse)
{
    struct sock* result = nullptr;
    int hiscore = 0;
    hlist_node* node;
    hlist_nulls_for_each(node, &ilb2->nulls_head)
    {
        struct sock* sk = sk_of_node(node);
        int s = score(sk);
        if (s > hiscore) {
            struct sock* chosen = reuse(sk);
            if (chosen)
                return chosen;
            result = sk;
            hiscore = s;
        }
    }
    return result;
}

// The socket the namespace's BPF socket-lookup programs select (run(&sk)
// runs them and returns the no-reuseport flag), a member of its reuse-port
// group chosen by reuse(sk), null, or an error pointer.
template <typename Run, typename Reuse> struct sock* inet_sk_lookup_choice(Run run, Reuse reuse)
{
    if (!static_key_enabled(&bpf_sk_lookup_enabled))
        return nullptr;
    struct sock* sk = nullptr;
    bool no_reuseport = run(&sk);
    if (no_reuseport || IS_ERR_OR_NULL(sk))
        return sk;
    struct sock* reuse_sk = reuse(sk);
    return reuse_sk ? reuse_sk : sk;
}

// Whether sk's protocol lets it take over the TIME_WAIT minisocket sktw of
// its 4-tuple (*twp then names it).
inline bool inet_twsk_unique(struct sock* sk, struct sock* sktw, inet_timewait_sock** twp)
{
    const timewait_sock_ops* ops = sk->sk_prot->twsk_prot;
    return ops && ops->twsk_unique && ops->twsk_unique(sk, sktw, twp);
}

// The check of a connecting socket's 4-tuple (hash, match(sk2)) against
// the established table, then its insertion (inet_ehash_connect_insert):
// only a minisocket its protocol lets it take over is no obstacle. 0 or
// -EADDRNOTAVAIL.
template <typename Match> int inet_check_established_with(inet_hashinfo* hinfo, struct sock* sk, u16 lport, u32 hash,
                                                          inet_timewait_sock** twp, Match match)
{
    inet_ehash_bucket* head = &hinfo->ehash[hash & hinfo->ehash_mask];
    inet_timewait_sock* tw = nullptr;
    hlist_node* node;
    hlist_nulls_for_each(node, &head->chain)
    {
        struct sock* sk2 = sk_of_node(node);
        if (sk2->sk_hash != hash || !match(sk2))
            continue;
        if (sk2->sk_state == TCP_TIME_WAIT && inet_twsk_unique(sk, sk2, twp)) {
            tw = inet_twsk(sk2);
            break;
        }
        return -EADDRNOTAVAIL;
    }
    return inet_ehash_connect_insert(sk, head, hash, lport, tw, twp);
}

}  // namespace orvek
