// TIME_WAIT minisockets: their allocation from a closing connection, the
// move of its hash and bind links to the minisocket, the timer that ends
// it, its removal and freeing, and the purge of a dying namespace's
// minisockets and requests.
//
// A minisocket is found by lockless lookups from the moment it is in its
// established chain, so its reference count stays 0 (no lookup takes it)
// until it is fully linked and then becomes 3: the bind links, the chain,
// the timer. Creation, linking and scheduling run with bottom halves
// disabled, so the pinned timer cannot fire before the links are in place;
// only the one that stopped or ran the pending timer removes it.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/inet_timewait_sock.h>
#include <orvek/list_nulls.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/slab.h>
#include <orvek/tcp.h>
#include <orvek/wait.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// Unlinks the minisocket from its chain, drops the chain's and the bind
// links' references, the row's count and the timer's reference.
void inet_twsk_kill(inet_timewait_sock* tw)
{
    inet_hashinfo* hashinfo = tw->tw_dr->hashinfo;
    struct sock* sk = tw_to_sk(tw);
    if (!hlist_nulls_unhashed(&sk->sk_node)) {
        hlist_nulls_del_init_rcu(&sk->sk_node);
        WARN_ON_ONCE(refcount_read(&tw->sk_refcnt) == 1);
        __sock_put(sk);
    }
    inet_twsk_bind_unhash(tw, hashinfo);
    refcount_dec(&tw->tw_dr->tw_refcount);
    inet_twsk_put(tw);
}

void tw_timer_handler(timer* t) { inet_twsk_kill(owner_of<&inet_timewait_sock::tw_timer>(t)); }

}  // namespace

inet_timewait_sock* inet_twsk_alloc(const struct sock* sk, inet_timewait_death_row* dr, int state)
{
    if (int(refcount_read(&dr->tw_refcount)) - 1 >= READ_ONCE(dr->sysctl_max_tw_buckets))
        return nullptr;
    proto* prot = sk->sk_prot_creator;
    auto* tw = static_cast<inet_timewait_sock*>(kmem_cache_alloc(prot->twsk_prot->twsk_slab, GFP_ATOMIC));
    if (!tw)
        return nullptr;
    // The memory may still be walked by a lookup that found its previous
    // life: the chain node is left alone and the count stays 0 until the
    // minisocket is linked.
    refcount_set(&tw->sk_refcnt, 0);
    tw->tw_dr = dr;
    tw->sk_daddr = sk->sk_daddr;
    tw->sk_rcv_saddr = sk->sk_rcv_saddr;
    tw->sk_bound_dev_if = sk->sk_bound_dev_if;
    tw->tw_tos = inet_sk(sk)->tos;
    tw->sk_num = sk->sk_num;
    tw->sk_state = TCP_TIME_WAIT;
    tw->tw_substate = u8(state);
    tw->sk_dport = sk->sk_dport;
    tw->sk_family = sk->sk_family;
    tw->sk_reuse = sk->sk_reuse;
    tw->sk_reuseport = sk->sk_reuseport;
    tw->sk_hash = sk->sk_hash;
    tw->sk_ipv6only = 0;
    tw->sk_net_refcnt = 0;
    tw->tw_transparent = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
    tw->sk_prot = prot;
    tw->sk_net = sock_net(sk);
    tw->sk_flags = 0;
    tw->tw_rcv_wscale = 0;
    tw->tw_flowlabel = 0;
    tw->tw_txhash = 0;
    tw->tw_mark = 0;
    tw->tw_priority = 0;
    tw->tw_tb = nullptr;
    tw->tw_tb2 = nullptr;
    INIT_HLIST_NODE(&tw->sk_bind_node);
    INIT_HLIST_NODE(&tw->tw_bind2_node);
    memcpy(tw->sk_v6_daddr, sk->sk_v6_daddr, sizeof(tw->sk_v6_daddr));
    memcpy(tw->sk_v6_rcv_saddr, sk->sk_v6_rcv_saddr, sizeof(tw->sk_v6_rcv_saddr));
    atomic64_set(&tw->sk_cookie, atomic64_read(&sk->sk_cookie));
    timer_setup(&tw->tw_timer, tw_timer_handler, TIMER_PINNED);
    __module_get(prot->owner);
    return tw;
}

void inet_twsk_hashdance(inet_timewait_sock* tw, struct sock* sk, inet_hashinfo* hashinfo)
{
    const inet_connection_sock* icsk = inet_csk(sk);
    int refs = 3;
    // The sock keeps its own bind links until it is done with.
    if (!WARN_ON(!icsk->bind_bucket || !icsk->bind2_bucket)) {
        tw->tw_tb = icsk->bind_bucket;
        hlist_add_head(&tw->sk_bind_node, &tw->tw_tb->owners);
        tw->tw_tb2 = icsk->bind2_bucket;
        hlist_add_head(&tw->tw_bind2_node, &tw->tw_tb2->deathrow);
    } else {
        refs = 2;
    }
    inet_ehash_bucket* ehead = &hashinfo->ehash[sk->sk_hash & hashinfo->ehash_mask];
    hlist_nulls_add_head_rcu(&tw_to_sk(tw)->sk_node, &ehead->chain);
    if (!sk_unhashed(sk)) {
        hlist_nulls_del_init_rcu(&sk->sk_node);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
    // Every field is in place: lookups may take references now.
    smp_wmb();
    refcount_set(&tw->sk_refcnt, refs);
}

void __inet_twsk_schedule(inet_timewait_sock* tw, int timeo, bool rearm)
{
    if (!rearm) {
        BUG_ON(mod_timer(&tw->tw_timer, jiffies + unsigned(timeo)));
        refcount_inc(&tw->tw_dr->tw_refcount);
    } else {
        mod_timer_pending(&tw->tw_timer, jiffies + unsigned(timeo));
    }
}

void inet_twsk_deschedule_put(inet_timewait_sock* tw)
{
    if (del_timer_sync(&tw->tw_timer))
        inet_twsk_kill(tw);
    inet_twsk_put(tw);
}

void inet_twsk_put(inet_timewait_sock* tw)
{
    if (refcount_dec_and_test(&tw->sk_refcnt))
        inet_twsk_free(tw);
}

void inet_twsk_free(inet_timewait_sock* tw)
{
    proto* prot = tw->sk_prot;
    module* owner = prot->owner;
    if (prot->twsk_prot->twsk_destructor)
        prot->twsk_prot->twsk_destructor(tw_to_sk(tw));
    kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
    module_put(owner);
}

void inet_twsk_bind_unhash(inet_timewait_sock* tw, inet_hashinfo* hashinfo)
{
    inet_bind_bucket* tb = tw->tw_tb;
    if (!tb)
        return;
    inet_bind2_bucket* tb2 = tw->tw_tb2;
    hlist_del_init(&tw->sk_bind_node);
    tw->tw_tb = nullptr;
    inet_bind_bucket_destroy(hashinfo->bind_bucket_cache, tb);
    hlist_del_init(&tw->tw_bind2_node);
    tw->tw_tb2 = nullptr;
    inet_bind2_bucket_destroy(hashinfo->bind2_bucket_cache, tb2);
    __sock_put(tw_to_sk(tw));
}

void inet_twsk_purge(inet_hashinfo* hashinfo)
{
    for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
        inet_ehash_bucket* head = &hashinfo->ehash[slot];
        if (hlist_nulls_empty(&head->chain))
            continue;
    restart_rcu:
        cond_resched();
        rcu_read_lock();
    restart:
        hlist_node* node;
        hlist_nulls_for_each(node, &head->chain)
        {
            struct sock* sk = sk_of_node(node);
            int state = inet_sk_state_load(sk);
            if (!((1u << state) & (TCPF_TIME_WAIT | TCPF_NEW_SYN_RECV)))
                continue;
            // Only the entries of namespaces already dead.
            if (refcount_read(&sock_net(sk)->ns.count))
                continue;
            if (unlikely(!refcount_inc_not_zero(&sk->sk_refcnt)))
                continue;
            if (refcount_read(&sock_net(sk)->ns.count)) {
                sock_gen_put(sk);
                goto restart;
            }
            rcu_read_unlock();
            local_bh_disable();
            if (state == TCP_TIME_WAIT) {
                inet_twsk_deschedule_put(inet_twsk(sk));
            } else {
                request_sock* req = inet_reqsk(sk);
                inet_csk_reqsk_queue_drop_and_put(req->rsk_listener, req);
            }
            local_bh_enable();
            goto restart_rcu;
        }
        if (get_nulls_value(node) != slot)
            goto restart;
        rcu_read_unlock();
    }
}

}  // namespace orvek
