// The connection hash tables: the established chains (connections, request
// socks and TIME_WAIT minisockets by 4-tuple) and the listener chains (by
// bound address and port), their lockless lookups, insertion and removal,
// the release of whichever kind of sock a lookup returned, and the tables'
// set-up at boot and per namespace.
//
// Readers walk under RCU without locks. Writers run with bottom halves
// disabled (the chain locks are empty on this single-CPU build). A lockless
// walk stays correct because (1) socks, requests and minisockets come from
// caches whose memory stays of the same type for a grace period, (2) a
// reference is taken only on a non-zero count and the identity is checked
// again afterwards, and (3) a walk that ends in another chain's nulls marker
// starts over.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inet6_hashtables.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/jhash.h>
#include <orvek/list_nulls.h>
#include <orvek/mm.h>
#include <orvek/net_namespace.h>
#include <orvek/once.h>
#include <orvek/random.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock_reuseport.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/udp.h>
#include <orvek/udp6.h>
#include <orvek/vmalloc.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// ehash_secret: drawn on first use, never changed.
u32 inet_ehash_secret;

inet_ehash_bucket* inet_ehash_bucket_of(const inet_hashinfo* h, u32 hash) { return &h->ehash[hash & h->ehash_mask]; }

inet_listen_hashbucket* inet_lhash2_bucket(const inet_hashinfo* h, u32 hash)
{
    return &h->lhash2[hash & h->lhash2_mask];
}

inet_listen_hashbucket* inet_lhash2_bucket_sk(const inet_hashinfo* h, const struct sock* sk)
{
    u32 hash =
        sk->sk_family == AF_INET6
            ? ipv6_portaddr_hash(sock_net(sk), reinterpret_cast<const in6_addr*>(sk->sk_v6_rcv_saddr), sk->sk_num)
            : ipv4_portaddr_hash(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num);
    return inet_lhash2_bucket(h, hash);
}

// The hash of a sock's own 4-tuple. An AF_INET6 sock with an IPv4-mapped
// peer hashes as its IPv4 form.
u32 sk_ehashfn(const struct sock* sk)
{
    if (sk->sk_family == AF_INET6 && !ipv6_addr_v4mapped(reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr)))
        return inet6_ehashfn(sock_net(sk), reinterpret_cast<const in6_addr*>(sk->sk_v6_rcv_saddr), sk->sk_num,
                             reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr), sk->sk_dport);
    return inet_ehashfn(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport);
}

// Unlinks a sock from its nulls chain: true when it was linked.
bool __sk_nulls_del_node_init_rcu(struct sock* sk)
{
    if (sk_unhashed(sk))
        return false;
    hlist_nulls_del_init_rcu(&sk->sk_node);
    return true;
}

// The same for a chain that holds a reference (requests and minisockets).
bool sk_nulls_del_node_init_rcu(struct sock* sk)
{
    bool rc = __sk_nulls_del_node_init_rcu(sk);
    if (rc) {
        WARN_ON_ONCE(refcount_read(&sk->sk_refcnt) == 1);
        __sock_put(sk);
    }
    return rc;
}

// Whether the chain holds another sock of sk's 4-tuple and device scope.
bool inet_ehash_lookup_by_sk(struct sock* sk, inet_ehash_bucket* head)
{
    const net* net = sock_net(sk);
    int dif = sk->sk_bound_dev_if;
    hlist_node* node;
    hlist_nulls_for_each(node, &head->chain)
    {
        struct sock* esk = sk_of_node(node);
        if (esk->sk_hash != sk->sk_hash)
            continue;
        if (sk->sk_family == AF_INET) {
            if (inet_match(net, esk, sk->sk_daddr, sk->sk_rcv_saddr, sk->sk_dport, sk->sk_num, dif, 0))
                return true;
        } else if (esk->sk_family == AF_INET6 && net_eq(sock_net(esk), net) && esk->sk_dport == sk->sk_dport &&
                   esk->sk_num == sk->sk_num && !memcmp(esk->sk_v6_daddr, sk->sk_v6_daddr, 16) &&
                   !memcmp(esk->sk_v6_rcv_saddr, sk->sk_v6_rcv_saddr, 16) &&
                   inet_sk_bound_dev_eq(net, esk->sk_bound_dev_if, dif, 0)) {
            return true;
        }
    }
    return false;
}

// Score of a listener for a segment to (daddr, hnum): -1 does not take it;
// a device binding counts 2, an IPv4 listener and one last fed on this
// processor one more each.
int compute_score(struct sock* sk, const net* net, u16 hnum, be32 daddr, int dif, int sdif)
{
    if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum || sk->sk_ipv6only)
        return -1;
    if (sk->sk_rcv_saddr != daddr)
        return -1;
    if (!inet_sk_bound_dev_eq(net, sk->sk_bound_dev_if, dif, sdif))
        return -1;
    int score = sk->sk_bound_dev_if ? 2 : 1;
    if (sk->sk_family == AF_INET)
        score++;
    if (READ_ONCE(sk->sk_incoming_cpu) == 0)
        score++;
    return score;
}

// The best listener of one bucket; a reuse-port group picks among equals.
struct sock* inet_lhash2_lookup(const net* net, inet_listen_hashbucket* ilb2, sk_buff* skb, int doff, be32 saddr,
                                be16 sport, be32 daddr, u16 hnum, int dif, int sdif)
{
    return inet_lhash2_lookup_with(
        ilb2, [&](struct sock* sk) { return compute_score(sk, net, hnum, daddr, dif, sdif); },
        [&](struct sock* sk) {
            return inet_lookup_reuseport(net, sk, skb, doff, saddr, sport, daddr, hnum, inet_ehashfn);
        });
}

// A new listener with SO_REUSEPORT joins the group of an equal listener of
// its bucket, or founds one.
int inet_reuseport_add_sock(struct sock* sk, inet_listen_hashbucket* ilb2)
{
    inet_bind_bucket* tb = inet_csk(sk)->bind_bucket;
    kuid_t uid = sock_i_uid(sk);
    bool bind_any = inet_rcv_saddr_any(sk);
    hlist_node* node;
    hlist_nulls_for_each(node, &ilb2->nulls_head)
    {
        struct sock* sk2 = sk_of_node(node);
        if (sk2 != sk && sk2->sk_family == sk->sk_family && sk2->sk_ipv6only == sk->sk_ipv6only &&
            sk2->sk_bound_dev_if == sk->sk_bound_dev_if && inet_csk(sk2)->bind_bucket == tb &&
            sk2->sk_reuseport && uid == sock_i_uid(sk2) && inet_rcv_saddr_equal(sk, sk2, false))
            return reuseport_add_sock(sk, sk2, bind_any);
    }
    return reuseport_alloc(sk, bind_any);
}

}  // namespace

// ---- Hashing and lookup ----

u32 inet_ehashfn(const net* net, be32 laddr, u16 lport, be32 faddr, be16 fport)
{
    DO_ONCE(get_random_bytes, &inet_ehash_secret, sizeof(inet_ehash_secret));
    u32 words[3] = {u32(laddr), u32(faddr), (u32(lport) << 16) | be16_to_cpu(fport)};
    return jhash2(words, 3, inet_ehash_secret + net->hash_mix);
}

struct sock* __inet_lookup_established(const net* net, inet_hashinfo* hashinfo, be32 saddr, be16 sport, be32 daddr,
                                       u16 hnum, int dif, int sdif)
{
    return inet_ehash_lookup_with(hashinfo, inet_ehashfn(net, daddr, hnum, saddr, sport), [&](struct sock* sk) {
        return inet_match(net, sk, saddr, daddr, sport, hnum, dif, sdif);
    });
}

struct sock* __inet_lookup_listener(const net* net, inet_hashinfo* hashinfo, sk_buff* skb, int doff, be32 saddr,
                                    be16 sport, be32 daddr, u16 hnum, int dif, int sdif)
{
    struct sock* result = nullptr;
    if (hashinfo == net->ipv4.tcp_death_row.hashinfo) {
        result = inet_lookup_run_sk_lookup(net, IPPROTO_TCP, skb, doff, saddr, sport, daddr, hnum, dif, inet_ehashfn);
        if (result)
            return IS_ERR(result) ? nullptr : result;
    }
    inet_listen_hashbucket* ilb2 = inet_lhash2_bucket(hashinfo, ipv4_portaddr_hash(net, daddr, hnum));
    result = inet_lhash2_lookup(net, ilb2, skb, doff, saddr, sport, daddr, hnum, dif, sdif);
    // A reuse-port group's failed choice (an error) is no listener.
    if (result)
        return IS_ERR(result) ? nullptr : result;
    ilb2 = inet_lhash2_bucket(hashinfo, ipv4_portaddr_hash(net, be32{}, hnum));
    result = inet_lhash2_lookup(net, ilb2, skb, doff, saddr, sport, be32{}, hnum, dif, sdif);
    return IS_ERR_OR_NULL(result) ? nullptr : result;
}

// ---- Insertion and removal ----

bool inet_ehash_insert(struct sock* sk, struct sock* osk, bool* found_dup_sk)
{
    inet_hashinfo* hashinfo = tcp_get_hashinfo(sk);
    WARN_ON_ONCE(!sk_unhashed(sk));
    sk->sk_hash = sk_ehashfn(sk);
    inet_ehash_bucket* head = inet_ehash_bucket_of(hashinfo, sk->sk_hash);
    bool ret = true;
    if (osk) {
        WARN_ON_ONCE(sk->sk_hash != osk->sk_hash);
        // Only the path that unlinks the old sock may put the new one in.
        ret = sk_nulls_del_node_init_rcu(osk);
    } else if (found_dup_sk) {
        *found_dup_sk = inet_ehash_lookup_by_sk(sk, head);
        if (*found_dup_sk)
            ret = false;
    }
    if (ret)
        hlist_nulls_add_head_rcu(&sk->sk_node, &head->chain);
    return ret;
}

bool inet_ehash_nolisten(struct sock* sk, struct sock* osk, bool* found_dup_sk)
{
    bool ok = inet_ehash_insert(sk, osk, found_dup_sk);
    if (ok) {
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
        return true;
    }
    // The sock never became reachable: finish it as an orphan.
    ++*sk->sk_prot->orphan_count;
    inet_sk_set_state(sk, TCP_CLOSE);
    sock_set_flag(sk, SOCK_DEAD);
    inet_csk_destroy_sock(sk);
    return false;
}

int __inet_hash(struct sock* sk, struct sock* osk)
{
    if (sk->sk_state != TCP_LISTEN) {
        local_bh_disable();
        inet_ehash_nolisten(sk, osk, nullptr);
        local_bh_enable();
        return 0;
    }
    WARN_ON(!sk_unhashed(sk));
    inet_hashinfo* hashinfo = tcp_get_hashinfo(sk);
    inet_listen_hashbucket* ilb2 = inet_lhash2_bucket_sk(hashinfo, sk);
    local_bh_disable();
    if (sk->sk_reuseport) {
        int err = inet_reuseport_add_sock(sk, ilb2);
        if (err) {
            local_bh_enable();
            return err;
        }
    }
    sock_set_flag(sk, SOCK_RCU_FREE);
    if (sk->sk_reuseport && sk->sk_family == AF_INET6)
        hlist_nulls_add_tail_rcu(&sk->sk_node, &ilb2->nulls_head);
    else
        hlist_nulls_add_head_rcu(&sk->sk_node, &ilb2->nulls_head);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    local_bh_enable();
    return 0;
}

int inet_hash(struct sock* sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return 0;
    return __inet_hash(sk, nullptr);
}

void inet_unhash(struct sock* sk)
{
    if (sk_unhashed(sk))
        return;
    local_bh_disable();
    if (sk->sk_state == TCP_LISTEN && READ_ONCE(sk->sk_reuseport_cb))
        reuseport_stop_listen_sock(sk);
    // Tested again inside: two racing calls unlink once.
    if (__sk_nulls_del_node_init_rcu(sk))
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    local_bh_enable();
}

// ---- Releasing what a lookup returned ----

void sock_gen_put(struct sock* sk)
{
    if (!refcount_dec_and_test(&sk->sk_refcnt))
        return;
    if (sk->sk_state == TCP_TIME_WAIT)
        inet_twsk_free(inet_twsk(sk));
    else if (sk->sk_state == TCP_NEW_SYN_RECV)
        reqsk_free(inet_reqsk(sk));
    else
        sk_free(sk);
}

void sock_edemux(sk_buff* skb) { sock_gen_put(skb->sk); }

// ---- Set-up ----

void inet_hashinfo2_init(inet_hashinfo* h, const char* name, unsigned long numentries, int scale,
                         unsigned long low_limit, unsigned long high_limit)
{
    h->lhash2 = static_cast<inet_listen_hashbucket*>(alloc_large_system_hash(
        name, sizeof(inet_listen_hashbucket), numentries, scale, 0, nullptr, &h->lhash2_mask, low_limit, high_limit));
    for (unsigned int i = 0; i <= h->lhash2_mask; i++)
        INIT_HLIST_NULLS_HEAD(&h->lhash2[i].nulls_head, i + LISTENING_NULLS_BASE);
    // Connect-time port selection starts its searches from these counters.
    table_perturb = static_cast<u32*>(alloc_large_system_hash("Table-perturb", sizeof(*table_perturb),
                                                              INET_TABLE_PERTURB_SIZE, 0, 0, nullptr, nullptr,
                                                              INET_TABLE_PERTURB_SIZE, INET_TABLE_PERTURB_SIZE));
}

int inet_hashinfo2_init_mod(inet_hashinfo* h)
{
    constexpr unsigned int entries = 32;
    h->lhash2 = static_cast<inet_listen_hashbucket*>(kmalloc_array(entries, sizeof(*h->lhash2), GFP_KERNEL));
    if (!h->lhash2)
        return -ENOMEM;
    h->lhash2_mask = entries - 1;
    for (unsigned int i = 0; i < entries; i++)
        INIT_HLIST_NULLS_HEAD(&h->lhash2[i].nulls_head, i + LISTENING_NULLS_BASE);
    return 0;
}

// One CPU: the chains need no locks of their own.
int inet_ehash_locks_alloc(inet_hashinfo* hashinfo)
{
    hashinfo->ehash_locks_mask = 0;
    return 0;
}

inet_hashinfo* inet_pernet_hashinfo_alloc(inet_hashinfo* hashinfo, unsigned int ehash_entries)
{
    auto* new_hashinfo = static_cast<inet_hashinfo*>(kmemdup(hashinfo, sizeof(*hashinfo), GFP_KERNEL));
    if (!new_hashinfo)
        return nullptr;
    new_hashinfo->ehash =
        static_cast<inet_ehash_bucket*>(kvmalloc(size_t(ehash_entries) * sizeof(inet_ehash_bucket), GFP_KERNEL));
    if (!new_hashinfo->ehash) {
        kfree(new_hashinfo);
        return nullptr;
    }
    new_hashinfo->ehash_mask = ehash_entries - 1;
    new_hashinfo->ehash_locks = nullptr;
    new_hashinfo->ehash_locks_mask = 0;
    for (unsigned int i = 0; i < ehash_entries; i++)
        INIT_HLIST_NULLS_HEAD(&new_hashinfo->ehash[i].chain, i);
    new_hashinfo->pernet = true;
    return new_hashinfo;
}

void inet_pernet_hashinfo_free(inet_hashinfo* hashinfo)
{
    if (!hashinfo->pernet)
        return;
    kfree(hashinfo->ehash_locks);
    kvfree(hashinfo->ehash);
    kfree(hashinfo);
}

EXPORT_SYMBOL(inet_ehashfn);

}  // namespace orvek
