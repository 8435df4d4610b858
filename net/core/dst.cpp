// Destination entries: allocation, the reference rules, deferred
// destruction, detaching from a departing device, copy-on-write metrics,
// the blackhole operations and the metadata entries.
//
// The family counter is a plain 64-bit word changed with local interrupts
// off (one CPU); metrics_word changes only by compare-and-swap.
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/dst_cache.h>
#include <orvek/dst_metadata.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/lwtunnel.h>
#include <orvek/netdevice.h>
#include <orvek/list.h>
#include <orvek/percpu_alloc.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

// The block dst_init gives a new entry. Its count starts at 1 and dst_share_metrics leaves it
// uncounted, so no path here can drop it to zero and pass this static object to kfree.
constinit metrics_block default_metrics = {.metrics = {}, .refcnt = REFCOUNT_INIT(1)};

// No cache is set: dst_destroy sends entries flagged DST_FLAG_METADATA to metadata_dst_free, and
// metadata_dst_init passes DST_FLAG_NOCOUNT, so the counter stays at 0.
constinit dst_ops dst_metadata_table = {
    .family = 0,
    .gc_thresh = 0,
    .check = dst_blackhole_check,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = dst_blackhole_cow_metrics,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .neigh_lookup = dst_blackhole_neigh_lookup,
    .counter = 0,
};

namespace {

// The flag sits in address bits that alignment leaves free, so the word must be masked with
// DST_METRICS_FLAGS before it is used as a pointer.
unsigned long default_metrics_word()
{
    return reinterpret_cast<unsigned long>(&default_metrics) | metrics_read_only;
}

void dst_counter_add(dst_ops* ops, int delta)
{
    irq_save_guard irq;
    ops->counter += delta;
}

void dst_destroy_rcu(rcu_callback* head) { dst_destroy(owner_of<&dst_entry::rcu_link>(head)); }

}  // namespace

int dst_discard(sk_buff* skb)
{
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

int dst_discard_out(struct net*, sock*, sk_buff* skb) { return dst_discard(skb); }

// dst_alloc does not ask for zeroed memory and metadata_dst_init clears only what follows the
// dst_entry, so a field added to dst_entry needs its starting value here.
void dst_init(dst_entry* dst, dst_ops* ops, net_device* dev, int initial_ref, int initial_obsolete,
              unsigned short flags)
{
    dst->device = dev;
    dev_hold(dev);
    dst->family_ops = ops;
    dst->metrics_word = default_metrics_word();
    dst->expiry = 0;
    dst->bundle_state = nullptr;
    dst->input_fn = dst_discard;
    dst->output_fn = dst_discard_out;
    dst->route_error = 0;
    dst->validity = s16(initial_obsolete);
    dst->head_room = 0;
    dst->tail_room = 0;
    dst->class_id = 0;
    dst->lwt_state = nullptr;
    rcuref_init(&dst->refs, unsigned(initial_ref));
    dst->use_count = 0;
    dst->last_use = jiffies;
    dst->dst_flags = flags;
    INIT_LIST_HEAD(&dst->uncached_node);
    dst->uncached_owner = nullptr;
    // The release paths test the same flag before subtracting; changing it during the entry's life
    // would make the family counter drift.
    if (!(flags & DST_FLAG_NOCOUNT))
        dst_counter_add(ops, 1);
}

// Above the threshold the family's gc runs first: with gc_thresh 1024 a counter of 1024 does not
// start it and 1025 does. Returns null when memory is short.
void* dst_alloc(dst_ops* ops, net_device* dev, int initial_ref, int initial_obsolete, unsigned short flags)
{
    // The collection never prevents the allocation; its result is not read.
    if (ops->gc && !(flags & DST_FLAG_NOCOUNT) && u32(ops->counter) > ops->gc_thresh)
        ops->gc(ops);
    auto* dst = static_cast<dst_entry*>(kmem_cache_alloc(ops->cache, GFP_ATOMIC));
    if (!dst)
        return nullptr;
    dst_init(dst, ops, dev, initial_ref, initial_obsolete, flags);
    return dst;
}

dst_entry* dst_destroy(dst_entry* dst)
{
    dst_entry* child = nullptr;
    // The child is looked up while the entry is intact and released last. If the child is a bundle
    // level itself, that release can re-enter dst_destroy one level down.
    if (dst->bundle_state)
        child = xfrm_dst_child(dst);  // an IPsec bundle level: the route below it
    if (dst->family_ops->destroy)
        dst->family_ops->destroy(dst);
    dev_put(dst->device);
    lwtstate_put(dst->lwt_state);
    // A metadata entry came from kmalloc with option bytes behind it, so it must not go to the
    // family's slab cache.
    if (dst->dst_flags & DST_FLAG_METADATA)
        metadata_dst_free(reinterpret_cast<metadata_dst*>(dst));
    else
        kmem_cache_free(dst->family_ops->cache, dst);
    if (child)
        dst_release_immediate(child);
    return nullptr;
}

void dst_hold(dst_entry* dst)
{
    // A get on a dying entry is a caller's bug; the rcuref warns and the
    // entry must not be used.
    WARN_ON(!rcuref_get(&dst->refs));
}

// The last put takes the entry out of the count and leaves the free to RCU, because readers may
// still follow a pointer they took without a reference. Null is accepted.
void dst_release(dst_entry* dst)
{
    if (!dst || !rcuref_put(&dst->refs))
        return;
    if (dst->dst_flags & DST_FLAG_METADATA) {
        auto* md = reinterpret_cast<metadata_dst*>(dst);
        // The routes cached inside lose their references without waiting.
        if (md->md_type == METADATA_IP_TUNNEL)
            dst_cache_reset_now(&md->u.tun_info.cache);
    }
    if (!(dst->dst_flags & DST_FLAG_NOCOUNT))
        dst_counter_add(dst->family_ops, -1);
    call_rcu_hurry(&dst->rcu_link, dst_destroy_rcu);
}

// Destroys without a grace period, so the caller must know that no RCU reader can still reach the
// entry.
void dst_release_immediate(dst_entry* dst)
{
    if (!dst || !rcuref_put(&dst->refs))
        return;
    if (!(dst->dst_flags & DST_FLAG_NOCOUNT))
        dst_counter_add(dst->family_ops, -1);
    dst_destroy(dst);
}

// Lets a device go while holders keep the entry: the reference count is untouched, and packets
// sent through the entry afterwards are dropped.
void dst_dev_put(dst_entry* dst)
{
    net_device* dev = dst->device;
    WRITE_ONCE(dst->validity, DST_OBSOLETE_DEAD);
    if (dst->family_ops->ifdown)
        dst->family_ops->ifdown(dst, dev);
    WRITE_ONCE(dst->input_fn, dst_discard);
    WRITE_ONCE(dst->output_fn, dst_discard_out);
    // The replacement is held before it is published and the old device is put last, so
    // dst->device refers to a held device throughout. dst_destroy later gives back this reference.
    dev_hold(blackhole_netdev);
    WRITE_ONCE(dst->device, blackhole_netdev);
    dev_put(dev);
}

// Returns a writable private copy, or the one a competing writer installed first. Null means no
// memory, or that the word now names a different read-only block.
u32* dst_cow_metrics_generic(dst_entry* dst, unsigned long old)
{
    auto* p = static_cast<metrics_block*>(kmalloc(sizeof(metrics_block), GFP_ATOMIC));
    if (!p)
        return nullptr;
    auto* old_p = reinterpret_cast<metrics_block*>(old & ~DST_METRICS_FLAGS);
    refcount_set(&p->refcnt, 1);
    memcpy(p->metrics, old_p->metrics, sizeof(p->metrics));
    unsigned long newv = reinterpret_cast<unsigned long>(p);
    // Succeeds only if the word is still the one the copy was made from. The bare pointer carries
    // no flag bits, so it reads as writable and not counted.
    unsigned long prev = cmpxchg(&dst->metrics_word, old, newv);
    if (prev != old) {
        kfree(p);
        if (prev & metrics_read_only)
            return nullptr;
        return reinterpret_cast<u32*>(prev & ~DST_METRICS_FLAGS);
    }
    // The entry no longer points at the shared block, so its reference goes too. default_metrics
    // lacks the flag and is left alone.
    if ((prev & metrics_refcounted) && refcount_dec_and_test(&old_p->refcnt))
        kfree(old_p);
    return p->metrics;
}

// Whoever wins the exchange frees the block; a caller with an outdated word frees nothing, which
// prevents a double free.
void __dst_destroy_metrics_generic(dst_entry* dst, unsigned long old)
{
    if (cmpxchg(&dst->metrics_word, old, default_metrics_word()) == old)
        kfree(reinterpret_cast<void*>(old & ~DST_METRICS_FLAGS));
}

void dst_destroy_metrics_generic(dst_entry* dst)
{
    unsigned long old = READ_ONCE(dst->metrics_word);
    if (!(old & metrics_read_only))
        __dst_destroy_metrics_generic(dst, old);
}

// Overwrites the word without looking at the old one, so the entry must not own a private or
// counted block at this point.
void dst_share_metrics(dst_entry* dst, metrics_block* m)
{
    unsigned long word = reinterpret_cast<unsigned long>(m) | metrics_read_only;
    if (m != &default_metrics) {
        word |= metrics_refcounted;
        refcount_inc(&m->refcnt);
    }
    dst->metrics_word = word;
}

dst_entry* dst_blackhole_check(dst_entry*, u32) { return nullptr; }
u32* dst_blackhole_cow_metrics(dst_entry*, unsigned long) { return nullptr; }
neighbour* dst_blackhole_neigh_lookup(const dst_entry*, sk_buff*, const void*) { return nullptr; }
void dst_blackhole_update_pmtu(dst_entry*, sock*, sk_buff*, u32, bool) {}
void dst_blackhole_redirect(dst_entry*, sock*, sk_buff*) {}

// A metric of 1400 wins over a device MTU of 1500; a metric of 0 means unset and gives 1500.
unsigned int dst_blackhole_mtu(const dst_entry* dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : READ_ONCE(dst->device->mtu);
}

// ---- The packet's route slot ----

bool skb_dst_force(sk_buff* skb)
{
    if (skb_dst_is_noref(skb)) {
        dst_entry* dst = skb_dst(skb);
        // The count may already be zero. The slot is then cleared and the function returns false,
        // so the caller must check before using the route.
        if (!dst_hold_safe(dst))
            dst = nullptr;
        skb->dst_ref = reinterpret_cast<unsigned long>(dst);
    }
    return skb->dst_ref != 0;
}

// A borrowed entry stays borrowed in the copy; a counted one gains a reference. The old slot of
// nskb is overwritten, not released.
void skb_dst_copy(sk_buff* nskb, const sk_buff* oskb)
{
    nskb->dst_ref = oskb->dst_ref;
    if (nskb->dst_ref && !(nskb->dst_ref & SKB_DST_NOREF))
        dst_hold(skb_dst(nskb));
}

// ---- Metadata entries ----

namespace {

void metadata_dst_init(metadata_dst* md, metadata_type type, u8 optslen)
{
    dst_init(&md->dst, &dst_metadata_table, nullptr, 1, DST_VALID, DST_FLAG_METADATA | DST_FLAG_NOCOUNT);
    // Covers the payload and the option bytes. The zeroes leave the cache slots and dst_orig null,
    // so an entry can be freed before they are filled in.
    memset(reinterpret_cast<char*>(md) + sizeof(dst_entry), 0, sizeof(*md) - sizeof(dst_entry) + optslen);
    md->md_type = type;
}

void metadata_dst_release_parts(metadata_dst* md)
{
    if (md->md_type == METADATA_IP_TUNNEL)
        dst_cache_destroy(&md->u.tun_info.cache);
    else if (md->md_type == METADATA_XFRM)
        dst_release(md->u.xfrm_info.dst_orig);
}

}  // namespace

metadata_dst* metadata_dst_alloc(u8 optslen, metadata_type type, gfp_t flags)
{
    auto* md = static_cast<metadata_dst*>(kmalloc(sizeof(metadata_dst) + optslen, flags));
    if (!md)
        return nullptr;
    metadata_dst_init(md, type, optslen);
    return md;
}

void metadata_dst_free(metadata_dst* md)
{
    metadata_dst_release_parts(md);
    kfree(md);
}

// Gives the packet a tunnel entry of its own to modify. On failure the packet keeps the old one.
metadata_dst* tun_dst_unclone(sk_buff* skb)
{
    metadata_dst* md = skb_metadata_dst(skb);
    if (!md || md->md_type != METADATA_IP_TUNNEL)
        return ERR_PTR<metadata_dst>(-EINVAL);
    u8 optslen = md->u.tun_info.options_len;
    metadata_dst* copy = metadata_dst_alloc(optslen, METADATA_IP_TUNNEL, GFP_ATOMIC);
    if (!copy)
        return ERR_PTR<metadata_dst>(-ENOMEM);
    memcpy(&copy->u.tun_info, &md->u.tun_info, sizeof(ip_tunnel_info) + optslen);
    // The cache slots stay the original's; the copy gets slots of its own.
    if (copy->u.tun_info.cache.percpu_slots) {
        // A failed init has already replaced the copied slot pointer with null, so
        // metadata_dst_free cannot release the original's slots.
        int err = dst_cache_init(&copy->u.tun_info.cache, GFP_ATOMIC);
        if (err) {
            metadata_dst_free(copy);
            return ERR_PTR<metadata_dst>(err);
        }
    }
    // Must follow the copying, since this may drop the last reference to md. The copy's initial
    // reference then passes to the packet.
    skb_dst_drop(skb);
    skb_dst_set(skb, &copy->dst);
    return copy;
}

// Pair with metadata_dst_free_percpu: the dst_release path ends in kfree, which does not fit
// per-CPU memory.
metadata_dst* metadata_dst_alloc_percpu(u8 optslen, metadata_type type, gfp_t flags)
{
    auto* md = static_cast<metadata_dst*>(__alloc_percpu_gfp(sizeof(metadata_dst) + optslen, 8, flags));
    if (!md)
        return nullptr;
    // One CPU: the area is the only instance.
    metadata_dst_init(md, type, optslen);
    return md;
}

void metadata_dst_free_percpu(metadata_dst* md_dst)
{
    if (!md_dst)
        return;
    metadata_dst_release_parts(md_dst);
    free_percpu(md_dst);
}

}  // namespace orvek
