// The security association database: the state record's life, the four
// tables and their growth, deletion and flushes, and the collector that
// frees dead states after a grace period.
//
// Locking: `state_lock` (bottom halves disabled) guards the list of all
// states, the tables, the mask and the count; a state's own lock is taken
// before it. Lock-free lookups walk the chains under RCU and sample
// `state_hash_generation`, which is odd while a resize moves states.
#include "xfrm_policy_internal.h"

#include <initializer_list>

#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/in_abi.h>
#include <orvek/jhash.h>
#include <orvek/mm.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/rculist.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>
#include <orvek/timekeeping.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

// Keeps each namespace's states on one list and in four hash tables, and carries a record from
// allocation to release. xfrm_state_alloc gives a record one reference, which becomes the
// database's when __xfrm_state_insert links the record and starts its timer. __xfrm_state_delete
// marks the state dead, unlinks it and drops that reference. Dead records with no references left
// gather on one collector list shared by the namespaces, and its worker releases what they hold
// after a grace period. Insertion may also queue a resize, which doubles the four tables together
// because they share one mask.
constexpr unsigned int XFRM_STATE_INITIAL_BUCKETS = 8;

constinit kmem_cache* xfrm_state_cache;
// Dead states whose last reference went, linked through dst_node.
constinit hlist_head xfrm_state_gc_list{};
constinit spinlock_t xfrm_state_gc_lock = {};
DEFINE_MUTEX(xfrm_state_gc_mutex);

void xfrm_state_gc_task(work_struct*);
DECLARE_WORK(xfrm_state_gc_work, xfrm_state_gc_task);

// J(address): the lookup3 word hash of the four address words.
u32 xfrm_addr6_hash(const xfrm_address_t* a)
{
    u32 w[4] = {be32_to_cpu(a->a6[0]), be32_to_cpu(a->a6[1]), be32_to_cpu(a->a6[2]), be32_to_cpu(a->a6[3])};
    return jhash2(w, 4, 0);
}

u32 xfrm_pair_hash(const xfrm_address_t* daddr, const xfrm_address_t* saddr, u16 family)
{
    switch (family) {
    case AF_INET:
        return be32_to_cpu(daddr->a4) + be32_to_cpu(saddr->a4);
    case AF_INET6:
        return xfrm_addr6_hash(daddr) ^ xfrm_addr6_hash(saddr);
    default:
        return 0;
    }
}

u32 xfrm_single_hash(const xfrm_address_t* addr, u16 family)
{
    switch (family) {
    case AF_INET:
        return be32_to_cpu(addr->a4);
    case AF_INET6:
        return xfrm_addr6_hash(addr);
    default:
        return 0;
    }
}

// The mask keeps only low bits, so the high half is mixed in first: with mask 7, 0x00050002 goes
// to bucket 2 ^ 5 = 7. The mask has to be a power of two less one.
unsigned int xfrm_fold16(u32 h, unsigned int hmask) { return (h ^ (h >> 16)) & hmask; }
unsigned int xfrm_fold10(u32 h, unsigned int hmask) { return (h ^ (h >> 10) ^ (h >> 20)) & hmask; }

// Has to agree with __xfrm_dst_hash for the same fields, or a lookup would search another chain
// than the one holding the state.
unsigned int dst_bucket(const xfrm_state* x, unsigned int hmask)
{
    u32 h = x->props.family ^ x->props.reqid ^ xfrm_pair_hash(&x->id.daddr, &x->props.saddr, x->props.family);
    return xfrm_fold16(h, hmask);
}

unsigned int src_bucket(const xfrm_state* x, unsigned int hmask)
{
    return xfrm_fold16(x->props.family ^ xfrm_pair_hash(&x->id.daddr, &x->props.saddr, x->props.family), hmask);
}

void xfrm_state_link_tables(xfrm_state* x, hlist_head* ndst, hlist_head* nsrc, hlist_head* nspi, hlist_head* nseq,
                            unsigned int hmask)
{
    xfrm_state_chain_insert(ndst + dst_bucket(x, hmask), &x->dst_node, x, &xfrm_state::dst_node);
    xfrm_state_chain_insert(nsrc + src_bucket(x, hmask), &x->src_node, x, &xfrm_state::src_node);
    // A state without an SPI stays out of this table, as one without an acquire number stays out
    // of the next.
    if (x->id.spi != be32{})
        xfrm_state_chain_insert(nspi + __xfrm_spi_hash(&x->id.daddr, x->id.spi, x->id.proto, x->props.family, hmask),
                                &x->spi_node, x, &xfrm_state::spi_node);
    if (x->walk.seq)
        xfrm_state_chain_insert(nseq + xfrm_fold10(x->walk.seq, hmask), &x->seq_node, x, &xfrm_state::seq_node);
}

size_t xfrm_state_table_size(unsigned int buckets) { return size_t(buckets) * sizeof(hlist_head); }

}  // namespace

// The state tables' resize, apart from the policy tables' one.
namespace xfrm_sad {

void xfrm_hash_resize(work_struct* work)
{
    struct net* net = container_of(work, struct net, xfrm.state_hash_work);
    netns_xfrm* x = &net->xfrm;
    unsigned int osize = x->state_hmask + 1, nsize = osize * 2, nmask = nsize - 1;
    size_t nbytes = xfrm_state_table_size(nsize);
    hlist_head* tables[4];
    for (int i = 0; i < 4; i++) {
        tables[i] = xfrm_hash_alloc(nbytes);
        // It is all four tables or none: on a failure those already allocated are freed and the
        // old set stays in use until a later insertion queues the work again.
        if (!tables[i]) {
            while (--i >= 0)
                xfrm_hash_free(tables[i], nbytes);
            return;
        }
    }
    hlist_head* old[4];
    {
        spin_bh_guard guard(&x->state_lock);
        write_seqcount_begin(&x->state_hash_generation);
        // Walking the destination table alone reaches each hashed state, since the other tables
        // may lack it. The safe iterator reads the next node before relinking overwrites dst_node.
        for (int i = int(x->state_hmask); i >= 0; i--) {
            xfrm_state* st;
            hlist_node* tmp;
            hlist_for_each_entry_safe(st, tmp, x->state_by_dst + i, dst_node)
            {
                // The old chains are dropped whole below; readers still on
                // them finish under RCU.
                xfrm_state_link_tables(st, tables[0], tables[1], tables[2], tables[3], nmask);
            }
        }
        old[0] = x->state_by_dst;
        old[1] = x->state_by_src;
        old[2] = x->state_by_spi;
        old[3] = x->state_by_seq;
        // The pointers and the mask are separate stores, so a lock-free reader may pair an old one
        // with a new one; the generation tells it to look again. Each table is published only
        // after its chains are filled.
        rcu_assign_pointer(x->state_by_dst, tables[0]);
        rcu_assign_pointer(x->state_by_src, tables[1]);
        rcu_assign_pointer(x->state_by_spi, tables[2]);
        rcu_assign_pointer(x->state_by_seq, tables[3]);
        x->state_hmask = nmask;
        write_seqcount_end(&x->state_hash_generation);
    }
    // Readers may still be inside the old bucket arrays. The wait sleeps, so it comes after the
    // lock is released.
    synchronize_rcu();
    for (hlist_head* t : old)
        xfrm_hash_free(t, xfrm_state_table_size(osize));
}

}  // namespace xfrm_sad

namespace {

void xfrm_state_gc_destroy(xfrm_state* x)
{
    // The timers are stopped first because their handlers use the record. Stopping waits for a
    // running handler, so it cannot be done where the last reference is dropped:
    // xfrm_timer_handler drops one itself and would wait for its own end.
    hrtimer_cancel(&x->expiry_timer);
    timer_delete_sync(&x->replay_timer);
    kfree(x->aead_alg_data);
    kfree(x->auth_alg_data);
    kfree(x->enc_alg_data);
    kfree(x->comp_alg_data);
    kfree(x->encap);
    kfree(x->care_of_addr);
    kfree(x->replay_esn);
    kfree(x->replay_esn_notified);
    if (x->type_offload)
        module_put(x->type_offload->owner);
    // __xfrm_state_delete clears this link for states that go through it. It can still be set on
    // one that was only marked dead, as xfrm_state_update does with a state merged into an
    // existing one.
    if (x->tunnel) {
        xfrm_state* t = x->tunnel;
        // The companion's last user gone: only the system's own count is
        // left, so it goes too.
        if (atomic_dec_return(&t->tunnel_users) == 1)
            xfrm_state_delete(t);
        xfrm_state_put(t);
        x->tunnel = nullptr;
    }
    // The destructor belongs to the type's module, so the module reference is dropped after it has
    // run.
    if (x->type) {
        if (x->type->destructor)
            x->type->destructor(x);
        module_put(x->type->owner);
    }
    if (x->frag_cache.page)
        put_page(x->frag_cache.page);
    kmem_cache_free(xfrm_state_cache, x);
}

void xfrm_state_gc_task(work_struct*)
{
    hlist_head gc_list;
    {
        spin_bh_guard guard(&xfrm_state_gc_lock);
        // Taking the whole list lets one grace period serve the batch. States that die later go on
        // the emptied list and queue the work again.
        hlist_move_list(&xfrm_state_gc_list, &gc_list);
    }
    synchronize_rcu();
    mutex_guard guard(&xfrm_state_gc_mutex);
    xfrm_state* x;
    hlist_node* tmp;
    hlist_for_each_entry_safe(x, tmp, &gc_list, dst_node) xfrm_state_gc_destroy(x);
}

}  // namespace

// A packet-offloaded state goes first; any other goes in front of the
// first entry that is not packet-offloaded (the head when there is none).
void xfrm_state_chain_insert(hlist_head* chain, hlist_node* n, const xfrm_state* x,
                             hlist_node xfrm_state::*member)
{
    if (xfrm_state_offload_type(&x->offload) != XFRM_DEV_OFFLOAD_PACKET) {
        for (hlist_node* pos = chain->first; pos; pos = pos->next) {
            auto* y = reinterpret_cast<const xfrm_state*>(reinterpret_cast<const char*>(pos) -
                                                         member_offset(member));
            if (xfrm_state_offload_type(&y->offload) != XFRM_DEV_OFFLOAD_PACKET) {
                // With a packet-offloaded P and a plain A in the chain, a new plain B gives P, B,
                // A.
                hlist_add_before_rcu(n, pos);
                return;
            }
        }
    }
    hlist_add_head_rcu(n, chain);
}

unsigned int __xfrm_dst_hash(const xfrm_address_t* daddr, const xfrm_address_t* saddr, u32 reqid, u16 family,
                             unsigned int hmask)
{
    return xfrm_fold16(family ^ reqid ^ xfrm_pair_hash(daddr, saddr, family), hmask);
}

// The result goes stale when the tables grow, so use it under `state_lock` or check the generation
// afterwards.
unsigned int xfrm_dst_hash(const struct net* net, const xfrm_address_t* daddr, const xfrm_address_t* saddr,
                           u32 reqid, u16 family)
{
    return __xfrm_dst_hash(daddr, saddr, reqid, family, net->xfrm.state_hmask);
}

unsigned int xfrm_src_hash(const struct net* net, const xfrm_address_t* daddr, const xfrm_address_t* saddr,
                           u16 family)
{
    return xfrm_fold16(family ^ xfrm_pair_hash(daddr, saddr, family), net->xfrm.state_hmask);
}

unsigned int __xfrm_spi_hash(const xfrm_address_t* daddr, be32 spi, u8 proto, u16 family, unsigned int hmask)
{
    return xfrm_fold10(be32_to_cpu(spi) ^ proto ^ xfrm_single_hash(daddr, family), hmask);
}

unsigned int xfrm_seq_hash(const struct net* net, u32 seq) { return xfrm_fold10(seq, net->xfrm.state_hmask); }

xfrm_state* xfrm_state_alloc(struct net* net)
{
    auto* x = static_cast<xfrm_state*>(kmem_cache_zalloc(xfrm_state_cache, GFP_ATOMIC));
    if (!x)
        return nullptr;
    x->net = net;
    refcount_set(&x->refcount, 1);
    atomic_set(&x->tunnel_users, 0);
    INIT_LIST_HEAD(&x->walk.all);
    // Initialised nodes let __xfrm_state_delete unlink all four without asking which tables the
    // state was in.
    INIT_HLIST_NODE(&x->dst_node);
    INIT_HLIST_NODE(&x->src_node);
    INIT_HLIST_NODE(&x->spi_node);
    INIT_HLIST_NODE(&x->seq_node);
    spin_lock_init(&x->lock);
    hrtimer_init(&x->expiry_timer, CLOCK_BOOTTIME, HRTIMER_MODE_REL_SOFT);
    x->expiry_timer.callback = xfrm_timer_handler;
    timer_setup(&x->replay_timer, xfrm_replay_timer_handler, 0);
    x->usage.add_time = u64(xfrm_real_seconds());
    // All ones stands for no limit. A limit left at zero would make xfrm_state_check_expire expire
    // the state at once, as it tests usage >= limit.
    x->limits.soft_byte_limit = x->limits.hard_byte_limit = ~0ull;
    x->limits.soft_packet_limit = x->limits.hard_packet_limit = ~0ull;
    return x;
}
EXPORT_SYMBOL(xfrm_state_alloc);

// Gives back the bare record only. Keys, timers, the tunnel link and module references are not
// released here, so it suits a record that has none of them to release.
void xfrm_state_free(xfrm_state* x) { kmem_cache_free(xfrm_state_cache, x); }

void __xfrm_state_destroy(xfrm_state* x)
{
    WARN_ON(x->walk.state != XFRM_STATE_DEAD);
    {
        spin_bh_guard guard(&xfrm_state_gc_lock);
        hlist_add_head(&x->dst_node, &xfrm_state_gc_list);
    }
    schedule_work(&xfrm_state_gc_work);
}
EXPORT_SYMBOL(__xfrm_state_destroy);

// Sleeps until the collector is done. The worker takes xfrm_state_gc_mutex, so a caller holding
// that mutex would deadlock.
void xfrm_flush_gc() { flush_work(&xfrm_state_gc_work); }

void xfrm_sad_getinfo(struct net* net, xfrm_sad_info* si)
{
    spin_bh_guard guard(&net->xfrm.state_lock);
    si->bucket_count = net->xfrm.state_hmask + 1;
    si->bucket_max = xfrm_state_hashmax;
    si->state_count = net->xfrm.state_num;
}

void __xfrm_state_insert(xfrm_state* x)
{
    netns_xfrm* n = &x->net->xfrm;
    list_add(&x->walk.all, &n->state_all);
    // Bits outside the mask are cleared, so value 0x1234 with mask 0xff is stored as 0x34.
    x->mark.value &= x->mark.mask;
    xfrm_state_link_tables(x, n->state_by_dst, n->state_by_src, n->state_by_spi, n->state_by_seq, n->state_hmask);
    // One second is only the first check; xfrm_timer_handler then works out the real deadlines
    // from the limits.
    hrtimer_start(&x->expiry_timer, ktime_set(1, 0), HRTIMER_MODE_REL_SOFT);
    if (x->replay_maxage)
        mod_timer(&x->replay_timer, jiffies + x->replay_maxage);
    // Counted before the test below: with 8 buckets the mask is 7, so the eighth state is the
    // first that can queue a resize, and only if another entry follows it in its destination
    // chain. The growth is left to a work item because it sleeps and takes the lock held here.
    n->state_num++;
    // Grow only when chains start to collide and the table is fuller than
    // one state per chain.
    if (x->dst_node.next && n->state_hmask + 1 < xfrm_state_hashmax && n->state_num > n->state_hmask)
        schedule_work(&n->state_hash_work);
}

int __xfrm_state_delete(xfrm_state* x)
{
    // The caller holds the state's own lock, so when the timer and a flush both try to delete, one
    // drops the database's reference and the other gets -ESRCH.
    if (x->walk.state == XFRM_STATE_DEAD)
        return -ESRCH;
    netns_xfrm* n = &x->net->xfrm;
    {
        spin_bh_guard guard(&n->state_lock);
        x->walk.state = XFRM_STATE_DEAD;
        list_del_init(&x->walk.all);
        hlist_del_init_rcu(&x->dst_node);
        hlist_del_init_rcu(&x->src_node);
        hlist_del_init_rcu(&x->seq_node);
        hlist_del_init_rcu(&x->spi_node);
        n->state_num--;
    }
    // Done after the block above because deleting the companion takes `state_lock` again.
    if (x->tunnel) {
        xfrm_state* t = x->tunnel;
        // With two users the companion's count is 3: the first deletion leaves 2, the second
        // leaves 1 and deletes it.
        if (atomic_dec_return(&t->tunnel_users) == 1)
            xfrm_state_delete(t);
        xfrm_state_put(t);
        x->tunnel = nullptr;
    }
    xfrm_state_put(x);
    return 0;
}

int xfrm_state_delete(xfrm_state* x)
{
    // Callers keep a reference of their own, since the deletion drops the database's while this
    // lock, which lives in the record, is still to be released.
    spin_bh_guard guard(&x->lock);
    return __xfrm_state_delete(x);
}
EXPORT_SYMBOL(xfrm_state_delete);

namespace {

// Deletes the qualifying states one at a time, outside `state_lock`,
// restarting the bucket after each.
template <typename Pick>
int xfrm_state_flush_matching(struct net* net, Pick pick)
{
    netns_xfrm* n = &net->xfrm;
    int err = -ESRCH, count = 0;
    spin_lock_bh(&n->state_lock);
    // The mask is read again on each pass because a resize can run while the lock is dropped.
    // Growing from 8 to 16 buckets moves a state from bucket 6 to 6 or 14, so none slips behind
    // the walk.
    for (unsigned int i = 0; i <= n->state_hmask; i++) {
    restart:
        for (xfrm_state& x : hlist_entries<&xfrm_state::dst_node>(n->state_by_dst + i)) {
            // A companion still in use is passed over; it goes with its last user.
            if (atomic_read(&x.tunnel_users) || !pick(&x))
                continue;
            // The reference keeps the state alive while `state_lock` is dropped, which the lock
            // order demands before its own lock is taken.
            xfrm_state_hold(&x);
            spin_unlock_bh(&n->state_lock);
            err = xfrm_state_delete(&x);
            xfrm_state_put(&x);
            if (!err)
                count++;
            spin_lock_bh(&n->state_lock);
            // The chain may have changed while unlocked, so the old position cannot be trusted.
            // The walk still ends, as a deleted state has left the chain.
            goto restart;
        }
    }
    spin_unlock_bh(&n->state_lock);
    // One deletion is enough for success; when nothing matched, the initial -ESRCH is returned.
    return count ? 0 : err;
}

}  // namespace

int xfrm_state_flush(struct net* net, u8 proto, bool)
{
    return xfrm_state_flush_matching(net, [proto](const xfrm_state* x) { return xfrm_id_proto_match(x->id.proto, proto); });
}

int xfrm_dev_state_flush(struct net* net, net_device* dev, bool)
{
    int err = xfrm_state_flush_matching(net, [dev](const xfrm_state* x) { return x->offload.dev == dev; });
    {
        // Waits for a batch being destroyed now, and lets go before the flush because the worker
        // needs the mutex.
        mutex_guard guard(&xfrm_state_gc_mutex);
    }
    xfrm_flush_gc();
    return err;
}

int xfrm_state_init(struct net* net)
{
    if (!xfrm_state_cache)
        xfrm_state_cache = kmem_cache_create("xfrm_state", sizeof(xfrm_state), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                             nullptr);
    netns_xfrm* n = &net->xfrm;
    INIT_LIST_HEAD(&n->state_all);
    size_t size = xfrm_state_table_size(XFRM_STATE_INITIAL_BUCKETS);
    hlist_head** tables[4] = {&n->state_by_dst, &n->state_by_src, &n->state_by_spi, &n->state_by_seq};
    for (int i = 0; i < 4; i++) {
        *tables[i] = xfrm_hash_alloc(size);
        if (!*tables[i]) {
            while (--i >= 0)
                xfrm_hash_free(*tables[i], size);
            return -ENOMEM;
        }
    }
    n->state_hmask = XFRM_STATE_INITIAL_BUCKETS - 1;
    n->state_num = 0;
    INIT_WORK(&n->state_hash_work, xfrm_sad::xfrm_hash_resize);
    spin_lock_init(&n->state_lock);
    n->state_hash_generation = {};
    return 0;
}

void xfrm_state_fini(struct net* net)
{
    netns_xfrm* n = &net->xfrm;
    // A pending resize would replace the tables and the mask, so it has to finish before they are
    // measured and freed.
    flush_work(&n->state_hash_work);
    xfrm_state_flush(net, 0, false);
    xfrm_flush_gc();
    WARN_ON(!list_empty(&n->state_all));
    size_t size = xfrm_state_table_size(n->state_hmask + 1);
    for (hlist_head** t : {&n->state_by_seq, &n->state_by_spi, &n->state_by_src, &n->state_by_dst}) {
        WARN_ON(!hlist_empty(*t));
        xfrm_hash_free(*t, size);
        *t = nullptr;
    }
}

EXPORT_SYMBOL(xfrm_dev_state_flush);
EXPORT_SYMBOL(xfrm_flush_gc);
EXPORT_SYMBOL(xfrm_sad_getinfo);
EXPORT_SYMBOL(__xfrm_state_delete);
EXPORT_SYMBOL(xfrm_state_flush);
EXPORT_SYMBOL(xfrm_state_free);

}  // namespace orvek
