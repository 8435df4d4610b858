// Proxy entries (addresses this host answers for on behalf of others), the
// delayed proxy queue, and the netevent chain.
//
// Proxy chains change under the table lock as writer and are searched under
// it as reader; the proxy queue has its own lock.
#include <orvek/addrconf.h>
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inetdevice.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/random.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "neigh_internal.h"

namespace orvek {

namespace {

ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

u32 pneigh_hash(const void* pkey, unsigned int key_len)
{
    u32 hash_val;
    memcpy(&hash_val, static_cast<const u8*>(pkey) + key_len - 4, 4);
    hash_val = be32_to_cpu(be32(hash_val));
    hash_val ^= (hash_val >> 16);
    hash_val ^= hash_val >> 8;
    hash_val ^= hash_val >> 4;
    hash_val &= PNEIGH_HASHMASK;
    return hash_val;
}

pneigh_entry* __pneigh_lookup_1(pneigh_entry* n, struct net* net, const void* pkey, unsigned int key_len,
                                net_device* dev)
{
    for (; n; n = n->chain_next)
        if (!memcmp(n->key, pkey, key_len) && n->netns == net && (n->device == dev || !n->device))
            return n;
    return nullptr;
}

sk_buff* neigh_skb_peek_next(sk_buff* skb, const sk_buff_head* list)
{
    sk_buff* next = skb->next;
    return next == skb_queue_as_skb(list) ? nullptr : next;
}

neigh_proxy_cb* proxy_cb(sk_buff* skb) { return reinterpret_cast<neigh_proxy_cb*>(skb->cb); }

// The parameter set a device's protocol state queues proxy packets against.
neigh_parms* neigh_get_dev_parms_rcu(net_device* dev, int family)
{
    if (family == AF_INET) {
        in_device* in_dev = __in_dev_get_rcu(dev);
        return in_dev ? in_dev->arp_parms : nullptr;
    }
    if (family == AF_INET6) {
        inet6_dev* in6_dev = __in6_dev_get(dev);
        return in6_dev ? in6_dev->nd_params : nullptr;
    }
    return nullptr;
}

void proxy_queued_dec(sk_buff* skb, int family)
{
    rcu_read_guard g;
    neigh_parms* p = neigh_get_dev_parms_rcu(skb->dev, family);
    if (p)
        p->proxy_queued--;
}

}  // namespace

pneigh_entry* __pneigh_lookup(neigh_table* tbl, struct net* net, const void* pkey, net_device* dev)
{
    unsigned int key_len = tbl->key_length;
    return __pneigh_lookup_1(tbl->proxy_buckets[pneigh_hash(pkey, key_len)], net, pkey, key_len, dev);
}

pneigh_entry* pneigh_lookup(neigh_table* tbl, struct net* net, const void* pkey, net_device* dev, int creat)
{
    unsigned int key_len = tbl->key_length;
    u32 hash_val = pneigh_hash(pkey, key_len);
    read_lock_bh(&tbl->table_lock);
    pneigh_entry* n = __pneigh_lookup_1(tbl->proxy_buckets[hash_val], net, pkey, key_len, dev);
    read_unlock_bh(&tbl->table_lock);
    if (n || !creat)
        return n;
    ASSERT_RTNL();
    n = static_cast<pneigh_entry*>(kzalloc(sizeof(*n) + key_len, GFP_KERNEL));
    if (!n)
        return nullptr;
    n->netns = net;
    memcpy(n->key, pkey, key_len);
    n->device = dev;
    dev_hold(dev);
    if (tbl->proxy_ctor && tbl->proxy_ctor(n)) {
        dev_put(dev);
        kfree(n);
        return nullptr;
    }
    write_lock_bh(&tbl->table_lock);
    n->chain_next = tbl->proxy_buckets[hash_val];
    tbl->proxy_buckets[hash_val] = n;
    write_unlock_bh(&tbl->table_lock);
    return n;
}

int pneigh_delete(neigh_table* tbl, struct net* net, const void* pkey, net_device* dev)
{
    unsigned int key_len = tbl->key_length;
    u32 hash_val = pneigh_hash(pkey, key_len);
    write_lock_bh(&tbl->table_lock);
    for (pneigh_entry** np = &tbl->proxy_buckets[hash_val]; *np; np = &(*np)->chain_next) {
        pneigh_entry* n = *np;
        if (!memcmp(n->key, pkey, key_len) && n->device == dev && n->netns == net) {
            *np = n->chain_next;
            write_unlock_bh(&tbl->table_lock);
            if (tbl->proxy_dtor)
                tbl->proxy_dtor(n);
            dev_put(n->device);
            kfree(n);
            return 0;
        }
    }
    write_unlock_bh(&tbl->table_lock);
    return -ENOENT;
}

void pneigh_queue_purge(sk_buff_head* list, struct net* net, int family)
{
    // The packets taken off are chained through their next pointers and
    // freed once the queue's lock is dropped.
    sk_buff* purged = nullptr;
    {
        spin_irqsave_guard g(&list->lock);
        sk_buff* skb = skb_peek(list);
        while (skb) {
            sk_buff* skb_next = neigh_skb_peek_next(skb, list);
            if (!net || dev_net(skb->dev) == net) {
                proxy_queued_dec(skb, family);
                __skb_unlink(skb, list);
                skb->next = purged;
                purged = skb;
            }
            skb = skb_next;
        }
    }
    while (purged) {
        sk_buff* skb = purged;
        purged = skb->next;
        skb->next = nullptr;
        dev_put(skb->dev);
        kfree_skb(skb);
    }
}

void neigh_proxy_process(timer* t)
{
    neigh_table* tbl = owner_of<&neigh_table::proxy_clock>(t);
    long sched_next = 0;
    unsigned long now = jiffies;
    spin_guard g(&tbl->proxy_backlog.lock);
    sk_buff* skb = skb_peek(&tbl->proxy_backlog);
    while (skb) {
        sk_buff* n = neigh_skb_peek_next(skb, &tbl->proxy_backlog);
        long tdif = long(proxy_cb(skb)->sched_next - now);
        if (tdif <= 0) {
            net_device* dev = skb->dev;
            proxy_queued_dec(skb, tbl->family);
            __skb_unlink(skb, &tbl->proxy_backlog);
            if (tbl->proxy_resend && netif_running(dev)) {
                rcu_read_guard rcu;
                tbl->proxy_resend(skb);
            } else {
                kfree_skb(skb);
            }
            dev_put(dev);
        } else if (!sched_next || tdif < sched_next) {
            sched_next = tdif;
        }
        skb = n;
    }
    timer_delete(&tbl->proxy_clock);
    if (sched_next)
        mod_timer(&tbl->proxy_clock, jiffies + unsigned(sched_next));
}

void pneigh_enqueue(neigh_table* tbl, neigh_parms* p, sk_buff* skb)
{
    unsigned long sched_next = jiffies;
    int delay = neigh_var(p, NEIGH_VAR_PROXY_DELAY);
    if (delay > 0)
        sched_next += get_random_u32_below(u32(delay));
    if (p->proxy_queued > u32(neigh_var(p, NEIGH_VAR_PROXY_QLEN))) {
        kfree_skb(skb);
        return;
    }
    proxy_cb(skb)->sched_next = sched_next;
    proxy_cb(skb)->flags |= 1;  // locally queued
    spin_guard g(&tbl->proxy_backlog.lock);
    if (timer_delete(&tbl->proxy_clock)) {
        if (time_before(tbl->proxy_clock.expires, sched_next))
            sched_next = tbl->proxy_clock.expires;
    }
    skb_dst_drop(skb);
    dev_hold(skb->dev);
    __skb_queue_tail(&tbl->proxy_backlog, skb);
    p->proxy_queued++;
    mod_timer(&tbl->proxy_clock, sched_next);
}


// ---- Walkers ----

namespace {

neigh_seq_state* seq_state(seq_file* seq) { return static_cast<neigh_seq_state*>(seq->private_); }

bool neigh_seq_shows(const neigh_seq_state* state, const neighbour* n)
{
    if (dev_net(n->device) != state->net)
        return false;
    return !((state->flags & NEIGH_SEQ_SKIP_NOARP) && (n->state == NUD_NO_RESOLVE || n->state == NUD_UNSET));
}

neighbour* neigh_first_from(neigh_seq_state* state, unsigned bucket, neighbour* n)
{
    neigh_hash_set* nht = state->nht;
    for (;;) {
        for (; n; n = rcu_dereference(n->chain_next))
            if (neigh_seq_shows(state, n)) {
                state->bucket = bucket;
                return n;
            }
        if (++bucket >= (1u << nht->shift))
            return nullptr;
        n = rcu_dereference(nht->buckets[bucket]);
    }
}

pneigh_entry* pneigh_first_from(neigh_seq_state* state, unsigned bucket, pneigh_entry* pn)
{
    for (;;) {
        for (; pn; pn = pn->chain_next)
            if (pn->netns == state->net) {
                state->bucket = bucket;
                return pn;
            }
        if (++bucket > PNEIGH_HASHMASK)
            return nullptr;
        pn = state->tbl->proxy_buckets[bucket];
    }
}

// The entry after v (an entry or, with the proxy flag, a proxy entry).
void* neigh_seq_advance(neigh_seq_state* state, void* v)
{
    if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
        neighbour* n = v ? neigh_first_from(state, state->bucket, rcu_dereference(static_cast<neighbour*>(v)->chain_next))
                         : neigh_first_from(state, 0, rcu_dereference(state->nht->buckets[0]));
        if (n || (state->flags & NEIGH_SEQ_NEIGH_ONLY))
            return n;
        state->flags |= NEIGH_SEQ_IS_PNEIGH;
        return pneigh_first_from(state, 0, state->tbl->proxy_buckets[0]);
    }
    return pneigh_first_from(state, state->bucket, static_cast<pneigh_entry*>(v)->chain_next);
}

}  // namespace

void* neigh_seq_start(seq_file* seq, loff_t* pos, neigh_table* tbl, unsigned int neigh_seq_flags)
{
    neigh_seq_state* state = seq_state(seq);
    state->tbl = tbl;
    state->bucket = 0;
    state->flags = neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH;
    rcu_read_lock();
    state->nht = rcu_dereference(tbl->hash_set);
    read_lock_bh(&tbl->table_lock);
    if (*pos == 0)
        return SEQ_START_TOKEN;
    void* v = nullptr;
    for (loff_t i = 0; i < *pos; i++) {
        v = neigh_seq_advance(state, v);
        if (!v)
            return nullptr;
    }
    return v;
}

void* neigh_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    ++*pos;
    return neigh_seq_advance(seq_state(seq), v == SEQ_START_TOKEN ? nullptr : v);
}

void neigh_seq_stop(seq_file* seq, void*)
{
    read_unlock_bh(&seq_state(seq)->tbl->table_lock);
    rcu_read_unlock();
}

// ---- The netevent chain ----

int register_netevent_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long val, void* v)
{
    return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}

EXPORT_SYMBOL(call_netevent_notifiers);
EXPORT_SYMBOL(register_netevent_notifier);
EXPORT_SYMBOL(unregister_netevent_notifier);

}  // namespace orvek
