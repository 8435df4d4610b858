// Inet peer storage: a red-black tree per base ordered by a keyed hash of
// the address, looked up without the lock under the base's sequence count
// and, on a miss, again under its write lock, where a missing peer is
// created and the idle unreferenced peers met on the way are collected.
#include <orvek/errno.h>
#include <orvek/inetpeer.h>
#include <orvek/jiffies.h>
#include <orvek/mmzone.h>
#include <orvek/random.h>
#include <orvek/siphash.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

kmem_cache* peer_cachep;
sip_key128 peer_key;
bool peer_key_set;

// The most peers one locked lookup examines for collection.
constexpr int PEER_MAX_GC = 32;
// A bucket holds at most this many messages' worth of tokens.
constexpr u32 XRLIM_BURST_FACTOR = 6;

u64 inetpeer_hash(const inetpeer_addr* a)
{
    if (!READ_ONCE(peer_key_set)) {
        get_random_bytes(&peer_key, sizeof(peer_key));
        WRITE_ONCE(peer_key_set, true);
    }
    if (a->family == 2)
        return siphash(a->key, 2 * sizeof(u32), &peer_key);
    return siphash(a->key, 4 * sizeof(u32), &peer_key);
}

int inetpeer_compare(u64 hash, const inetpeer_addr* a, const inet_peer* p)
{
    if (hash != p->hash)
        return hash < p->hash ? -1 : 1;
    if (a->family != p->daddr.family)
        return a->family < p->daddr.family ? -1 : 1;
    int words = a->family == 2 ? 2 : 4;
    for (int i = 0; i < words; i++) {
        if (a->key[i] == p->daddr.key[i])
            continue;
        return a->key[i] < p->daddr.key[i] ? -1 : 1;
    }
    return 0;
}

// One descent. With a stack (the locked pass) the peers passed are kept for
// collection; without, the walk gives up once a writer has changed the tree.
inet_peer* lookup(const inetpeer_addr* daddr, u64 hash, inet_peer_base* base, unsigned int seq,
                  inet_peer** gc_stack, int* gc_cnt, rb_node** parent_p, rb_node*** pp_p)
{
    rb_node** pp = &base->rb_root.rb_node;
    rb_node* parent = nullptr;
    for (;;) {
        rb_node* next = READ_ONCE(*pp);
        if (!next)
            break;
        parent = next;
        inet_peer* p = owner_of<&inet_peer::rb_node>(next);
        int cmp = inetpeer_compare(hash, daddr, p);
        if (cmp == 0) {
            u32 now = u32(jiffies);
            if (READ_ONCE(p->last_used) != now)
                WRITE_ONCE(p->last_used, now);
            return p;
        }
        if (gc_stack) {
            if (*gc_cnt < PEER_MAX_GC)
                gc_stack[(*gc_cnt)++] = p;
        } else if (read_seqretry(&base->lock, seq)) {
            break;
        }
        pp = cmp < 0 ? &next->left : &next->right;
    }
    *parent_p = parent;
    *pp_p = pp;
    return nullptr;
}

void inetpeer_free_rcu(rcu_callback* head)
{
    kmem_cache_free(peer_cachep, owner_of<&inet_peer::rcu>(head));
}

// Collects the stacked peers that are idle for the time the tree's fill
// allows and that nobody but the tree holds.
void inet_peer_gc(inet_peer_base* base, inet_peer** gc_stack, int gc_cnt)
{
    int peer_threshold = READ_ONCE(inet_peer_threshold);
    int peer_maxttl = READ_ONCE(inet_peer_maxttl);
    int peer_minttl = READ_ONCE(inet_peer_minttl);
    int ttl = 0;
    if (base->peer_count < peer_threshold)
        ttl = peer_maxttl - (peer_maxttl - peer_minttl) / int(HZ) * base->peer_count / peer_threshold * int(HZ);
    for (int i = 0; i < gc_cnt; i++) {
        inet_peer* p = gc_stack[i];
        u32 delta = u32(jiffies) - READ_ONCE(p->last_used);
        if (delta < u32(ttl) || !refcount_dec_if_one(&p->refcnt))
            gc_stack[i] = nullptr;
    }
    for (int i = 0; i < gc_cnt; i++) {
        inet_peer* p = gc_stack[i];
        if (!p)
            continue;
        rb_erase(&p->rb_node, &base->rb_root);
        base->peer_count--;
        call_rcu(&p->rcu, inetpeer_free_rcu);
    }
}

}  // namespace

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = INETPEER_MINTTL_DEFAULT;
int inet_peer_maxttl = INETPEER_MAXTTL_DEFAULT;

void inet_peer_base_init(inet_peer_base* base)
{
    base->rb_root = {};
    seqlock_init(&base->lock);
    base->peer_count = 0;
}

void inet_initpeers()
{
    u64 bytes = u64(totalram_pages()) * 4096;
    u64 threshold = bytes / 16000;
    if (threshold < 4096)
        threshold = 4096;
    if (threshold > 65536 + 128)
        threshold = 65536 + 128;
    inet_peer_threshold = int(threshold);
    peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                    nullptr);
}

inet_peer* inet_getpeer(inet_peer_base* base, const inetpeer_addr* daddr)
{
    u64 hash = inetpeer_hash(daddr);
    rb_node* parent;
    rb_node** pp;
    int gc_cnt = 0;
    unsigned int seq = read_seqbegin(&base->lock);
    inet_peer* p = lookup(daddr, hash, base, seq, nullptr, &gc_cnt, &parent, &pp);
    if (p)
        return p;

    inet_peer* gc_stack[PEER_MAX_GC];
    local_bh_disable();
    write_seqlock(&base->lock);
    gc_cnt = 0;
    p = lookup(daddr, hash, base, 0, gc_stack, &gc_cnt, &parent, &pp);
    if (!p) {
        p = static_cast<inet_peer*>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC));
        if (p) {
            p->daddr = *daddr;
            p->hash = hash;
            p->last_used = u32(jiffies);
            refcount_set(&p->refcnt, 1);
            atomic_set(&p->frag_seq, 0);
            for (u32& m : p->metrics)
                m = 0;
            p->metrics[0] = ~0u;  // the lock entry
            p->tokens = 0;
            p->redirects_sent = 0;
            // A full bucket on the first check.
            p->tokens_stamp = jiffies - 60 * HZ;
            rb_link_node(&p->rb_node, parent, pp);
            rb_insert_color(&p->rb_node, &base->rb_root);
            base->peer_count++;
        }
    }
    if (gc_cnt)
        inet_peer_gc(base, gc_stack, gc_cnt);
    write_sequnlock(&base->lock);
    local_bh_enable();
    return p;
}

void inet_putpeer(inet_peer* p)
{
    if (refcount_dec_and_test(&p->refcnt))
        call_rcu(&p->rcu, inetpeer_free_rcu);
}

bool inet_peer_xrlim_allow(inet_peer* peer, int timeout)
{
    if (!peer)
        return true;
    unsigned long now = jiffies;
    unsigned long token = peer->tokens + (now - peer->tokens_stamp);
    peer->tokens_stamp = now;
    if (token > XRLIM_BURST_FACTOR * unsigned(timeout))
        token = XRLIM_BURST_FACTOR * unsigned(timeout);
    bool rc = false;
    if (token >= unsigned(timeout)) {
        token -= unsigned(timeout);
        rc = true;
    }
    peer->tokens = u32(token);
    return rc;
}

void inetpeer_invalidate_tree(inet_peer_base* base)
{
    rb_node* p = rb_first(&base->rb_root);
    while (p) {
        inet_peer* peer = owner_of<&inet_peer::rb_node>(p);
        p = rb_next(p);
        rb_erase(&peer->rb_node, &base->rb_root);
        inet_putpeer(peer);
        cond_resched();
    }
    base->peer_count = 0;
}

}  // namespace orvek
