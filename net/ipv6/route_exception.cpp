// Route exceptions: host clones of a route that differ from it (a learned path MTU, a redirected
// first hop), kept per nexthop in a 1024-bucket hash table, found before the per-CPU clone,
// aged by the garbage collector and flushed with their route.
#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/l3mdev.h>
#include <orvek/lwtunnel.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/nexthop.h>
#include <orvek/once.h>
#include <orvek/random.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/siphash.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/transp_v6.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

namespace orvek {

// Keeps per-destination overrides of a route without touching the route itself. A path MTU report
// enters through ip6_update_pmtu or ip6_sk_update_pmtu, which find the entry in use.
// __ip6_rt_update_pmtu then either rewrites a clone in place or allocates a new one and passes it
// to rt6_insert_exception. One spinlock serialises changes to the tables, while rt6_find_cached_rt
// reads them under RCU and takes no reference. Records leave through rt6_remove_exception, whether
// replaced, evicted, aged, flushed or deleted, so that the counters and references stay balanced.
struct rt6_exception_bucket {
    hlist_head chain;
    // Number of records on the chain, changed under the exception lock; insertion compares it with
    // a limit to decide on evictions.
    int depth;
};

struct rt6_exception {
    hlist_node hlist;
    // The table's reference to the clone, dropped by rt6_remove_exception.
    rt6_info* rt6i;
    // Time in jiffies of insertion or of the last path MTU update; the smallest stamp in a chain
    // is evicted first. Ageing goes by the clone's last_use and expiry instead.
    unsigned long stamp;
    rcu_head rcu;
};

namespace {

constexpr unsigned FIB6_EXCEPTION_BUCKET_SIZE_SHIFT = 10;
constexpr unsigned FIB6_EXCEPTION_BUCKET_SIZE = 1u << FIB6_EXCEPTION_BUCKET_SIZE_SHIFT;
constexpr unsigned FIB6_MAX_DEPTH = 5;
// Tag kept in the lowest bit of a nexthop's table pointer, which allocation alignment leaves zero.
// A pointer read from exception_bucket must pass through bucket_ptr before it is dereferenced.
constexpr unsigned long FIB6_EXCEPTION_BUCKET_FLUSHED = 0x1;

// One lock for every exception table (bottom halves disabled); readers use RCU.
spinlock_t rt6_exception_lock;

// Filled once, by the first hash. It must not change afterwards, or records already filed would be
// sought in the wrong buckets.
sip_key128 rt6_exception_key;

}  // namespace

// A missing source hashes as the all-zero address, so insertion and lookup must agree on whether a
// source key is used. The top 10 bits of the mixed 32-bit value (a shift by 22) give an index from
// 0 to 1023.
u32 rt6_exception_hash(const in6_addr* dst, const in6_addr* src)
{
    DO_ONCE(get_random_bytes, &rt6_exception_key, sizeof(rt6_exception_key));
    struct {
        in6_addr dst;
        in6_addr src;
    } combined = {*dst, src ? *src : in6_addr{}};
    u64 val = siphash(&combined, sizeof(combined), &rt6_exception_key);
    constexpr u32 G = 0x61c88647u;
    u32 hi = u32(val >> 32), lo = u32(val);
    return ((lo ^ (hi * G)) * G) >> (32 - FIB6_EXCEPTION_BUCKET_SIZE_SHIFT);
}

namespace {

rt6_exception_bucket* bucket_ptr(rt6_exception_bucket* b)
{
    return reinterpret_cast<rt6_exception_bucket*>(reinterpret_cast<unsigned long>(b) & ~FIB6_EXCEPTION_BUCKET_FLUSHED);
}

bool bucket_flushed(const rt6_exception_bucket* b)
{
    return reinterpret_cast<unsigned long>(b) & FIB6_EXCEPTION_BUCKET_FLUSHED;
}

// The nexthop's table (exception lock held or RCU), without the flushed mark.
rt6_exception_bucket* fib6_nh_get_excptn_bucket(const fib6_nh* nh)
{
    return bucket_ptr(rcu_dereference_raw(nh->exception_bucket));
}

// A null source leaves the source uncompared; callers pass one only when the route has a source
// prefix.
bool rt6_exception_matches(const rt6_exception* rt6_ex, const in6_addr* daddr, const in6_addr* saddr)
{
    const rt6_info* rt6 = rt6_ex->rt6i;
    return ipv6_addr_equal(daddr, &rt6->dst_key.addr) && (!saddr || ipv6_addr_equal(saddr, &rt6->src_key.addr));
}

// The record of a destination (and source key) in the bucket array slot,
// advanced to the bucket used; the exception lock held.
rt6_exception* __rt6_find_exception_spinlock(rt6_exception_bucket** bucket, const in6_addr* daddr,
                                             const in6_addr* saddr)
{
    if (!*bucket || !daddr)
        return nullptr;
    *bucket += rt6_exception_hash(daddr, saddr);
    rt6_exception* rt6_ex;
    hlist_for_each_entry(rt6_ex, &(*bucket)->chain, hlist) {
        if (rt6_exception_matches(rt6_ex, daddr, saddr))
            return rt6_ex;
    }
    // The caller's pointer stays on the hashed bucket even without a match, and
    // rt6_insert_exception relies on that to add its record there.
    return nullptr;
}

// The same lookup for readers under RCU.
rt6_exception* __rt6_find_exception_rcu(rt6_exception_bucket** bucket, const in6_addr* daddr, const in6_addr* saddr)
{
    // On this return the caller's pointer has not been advanced.
    if (!*bucket || !daddr)
        return nullptr;
    *bucket += rt6_exception_hash(daddr, saddr);
    rt6_exception* rt6_ex;
    hlist_for_each_entry_rcu(rt6_ex, &(*bucket)->chain, hlist) {
        if (rt6_exception_matches(rt6_ex, daddr, saddr))
            return rt6_ex;
    }
    return nullptr;
}

void rt6_exception_free_rcu(rcu_head* head) { kfree(container_of(head, rt6_exception, rcu)); }

// Exception lock held.
void rt6_remove_exception(rt6_exception_bucket* bucket, rt6_exception* rt6_ex)
{
    // The bucket must be the one holding the record, not the start of the array, because its depth
    // is lowered here.
    rt6_info* rt = rt6_ex->rt6i;
    struct net* net = dev_net(rt->dst.device);
    if (net->ipv6.rt6_stats)
        net->ipv6.rt6_stats->fib_rt_cache--;
    // Users still holding the clone must not keep the device.
    dst_dev_put(&rt->dst);
    hlist_del_rcu(&rt6_ex->hlist);
    dst_release(&rt->dst);
    // Readers may still be standing on the unlinked record, so its memory is kept until a grace
    // period has passed.
    call_rcu(&rt6_ex->rcu, rt6_exception_free_rcu);
    WARN_ON_ONCE(!bucket->depth);
    bucket->depth--;
}

// Drops the oldest record of the chain (ages compared with wrap-around).
void rt6_exception_remove_oldest(rt6_exception_bucket* bucket)
{
    rt6_exception *oldest = nullptr, *rt6_ex;
    hlist_for_each_entry(rt6_ex, &bucket->chain, hlist) {
        if (!oldest || time_before(rt6_ex->stamp, oldest->stamp))
            oldest = rt6_ex;
    }
    if (oldest)
        rt6_remove_exception(bucket, oldest);
}

// Draws the chain limit for one insertion. The byte is 1 to 255, so the result is 5 to 9: 51 gives
// 5 + 255/256 = 5, 52 gives 5 + 260/256 = 6, and 255 gives 5 + 1275/256 = 9.
unsigned fib6_max_depth()
{
    u8 b;
    do {
        b = get_random_u8();
    } while (!b);
    return FIB6_MAX_DEPTH + (5u * b) / 256u;
}

// The route's own MTU metric wins, then the device's IPv6 MTU, then IPV6_MIN_MTU when the device
// has no IPv6 state. The cap is applied before the tunnel headroom is subtracted, so a metric of
// 1500 with 40 bytes of headroom yields 1460.
u32 fib6_mtu(const fib6_result* res)
{
    const fib6_info* f6i = res->f6i;
    u32 mtu = f6i->metrics->metrics[RTAX_MTU - 1];
    if (!mtu) {
        const net_device* dev = res->nh->nh_common.nhc_dev;
        rcu_read_guard rcu;
        const inet6_dev* idev = dev ? __in6_dev_get(dev) : nullptr;
        mtu = idev ? u32(READ_ONCE(idev->conf.mtu)) : IPV6_MIN_MTU;
    }
    if (mtu > IP6_MAX_MTU)
        mtu = IP6_MAX_MTU;
    return mtu - lwtunnel_headroom(res->nh->nh_common.nhc_lwtstate, mtu);
}

const in6_addr* rt6_gateway_or_none(const rt6_info* rt)
{
    return (rt->flags & RTF_GATEWAY) ? &rt->gateway : nullptr;
}

}  // namespace

// Finds which nexthop of the route an entry was made from, so that the right table is searched. A
// route without a nexthop object has its own fib6_nh returned with neither device nor gateway
// compared.
fib6_nh* fib6_nh_find_match(fib6_info* f6i, const net_device* dev, const in6_addr* gw)
{
    if (!f6i->nh)
        return f6i->fib6_nh;
    return nexthop_find_fib6_nh(f6i->nh, [&](fib6_nh* nh) {
        if (nh->nh_common.nhc_dev != dev)
            return false;
        // An entry without a gateway matches only a nexthop that has none either.
        if (!gw)
            return !nh->nh_common.nhc_gw_family;
        return nh->nh_common.nhc_gw_family && ipv6_addr_equal(gw, &nh->nh_common.nhc_gw.ipv6);
    });
}

// On success the table takes over the caller's reference to the clone. On any error the reference
// stays with the caller, who must release it.
int rt6_insert_exception(rt6_info* nrt, const fib6_result* res)
{
    fib6_info* f6i = res->f6i;
    fib6_nh* nh = res->nh;
    struct net* net = dev_net(nrt->dst.device);
    int err = 0;
    {
        spin_bh_guard g(&rt6_exception_lock);
        rt6_exception_bucket* raw = nh->exception_bucket;
        // The table is made on the first exception, so nexthops without exceptions carry none. The
        // allocation cannot sleep because the spinlock is held.
        if (!raw) {
            raw = static_cast<rt6_exception_bucket*>(
                kcalloc(FIB6_EXCEPTION_BUCKET_SIZE, sizeof(rt6_exception_bucket), GFP_ATOMIC));
            if (!raw)
                return -ENOMEM;
            rcu_assign_pointer(nh->exception_bucket, raw);
        } else if (bucket_flushed(raw)) {
            // The nexthop was flushed for good; a clone added now would escape that sweep.
            return -EINVAL;
        }
        const in6_addr* src_key = f6i->src.plen ? &nrt->src_key.addr : nullptr;
        // A clone is useful only below the route's own MTU; the route's MTU may have been lowered
        // since the clone was made.
        if (dst_metric_raw(&nrt->dst, RTAX_MTU) >= fib6_mtu(res))
            return -EINVAL;
        // The lookup advances this copy from the start of the array to the destination's bucket.
        rt6_exception_bucket* bucket = raw;
        rt6_exception* rt6_ex = __rt6_find_exception_spinlock(&bucket, &nrt->dst_key.addr, src_key);
        // A destination has at most one record per table, so a new clone replaces the old one.
        if (rt6_ex)
            rt6_remove_exception(bucket, rt6_ex);
        rt6_ex = static_cast<rt6_exception*>(kzalloc(sizeof(*rt6_ex), GFP_ATOMIC));
        if (!rt6_ex)
            return -ENOMEM;
        // The record is filled in before it is linked, since RCU readers can reach it at once.
        rt6_ex->rt6i = nrt;
        rt6_ex->stamp = jiffies;
        hlist_add_head_rcu(&rt6_ex->hlist, &bucket->chain);
        bucket->depth++;
        if (net->ipv6.rt6_stats)
            net->ipv6.rt6_stats->fib_rt_cache++;
        unsigned max_depth = fib6_max_depth();
        // The limit is drawn anew each time, so several records may go at once: a chain of 9 grown
        // to 10 loses 5 when the draw is 5.
        while (unsigned(bucket->depth) > max_depth)
            rt6_exception_remove_oldest(bucket);
    }
    // Cached users of the route revalidate and find the clone.
    if (f6i->table) {
        // The exception lock was released at the end of the block above, so the two locks are not
        // nested here.
        spin_bh_guard guard(&f6i->table->lock);
        fib6_update_sernum(net, f6i);
        fib6_add_gc_list(f6i);
    }
    fib6_force_start_gc(net);
    return err;
}

// The caller must be inside an RCU read section and must take its own reference to keep the clone
// beyond it.
rt6_info* rt6_find_cached_rt(const fib6_result* res, const in6_addr* daddr, const in6_addr* saddr)
{
    const in6_addr* src_key = res->f6i->src.plen ? saddr : nullptr;
    for (;;) {
        // Fetched again on each pass, because the lookup moves the pointer.
        rt6_exception_bucket* bucket = fib6_nh_get_excptn_bucket(res->nh);
        rt6_exception* rt6_ex = __rt6_find_exception_rcu(&bucket, daddr, src_key);
        // An expired clone counts as absent even though it stays linked until it is aged or
        // replaced.
        if (rt6_ex && !rt6_check_expired(rt6_ex->rt6i))
            return rt6_ex->rt6i;
        // A clone keyed by the route's own source prefix serves every source inside it.
        if (src_key && !ipv6_addr_equal(src_key, &res->f6i->src.addr)) {
            // The loop runs at most twice: after this assignment the comparison above finds the
            // addresses equal.
            src_key = &res->f6i->src.addr;
            continue;
        }
        return nullptr;
    }
}

int fib6_nh_remove_exception(const fib6_nh* nh, int plen, const rt6_info* rt)
{
    // Spares the lock when the nexthop never had an exception; the pointer is read again once the
    // lock is held.
    if (!READ_ONCE(nh->exception_bucket))
        return -ENOENT;
    spin_bh_guard g(&rt6_exception_lock);
    rt6_exception_bucket* bucket = fib6_nh_get_excptn_bucket(nh);
    const in6_addr* src_key = plen ? &rt->src_key.addr : nullptr;
    rt6_exception* rt6_ex = __rt6_find_exception_spinlock(&bucket, &rt->dst_key.addr, src_key);
    // Only the record of this clone goes: another nexthop of the route may
    // hold its own record for the same destination.
    if (!rt6_ex || rt6_ex->rt6i != rt)
        return -ENOENT;
    rt6_remove_exception(bucket, rt6_ex);
    return 0;
}

int rt6_remove_exception_rt(rt6_info* rt)
{
    rcu_read_guard r;
    fib6_info* from = rcu_dereference(rt->from);
    if (!from || !(rt->flags & RTF_CACHE))
        return -EINVAL;
    if (from->nh) {
        int err = -ENOENT;
        nexthop_for_each_fib6_nh(from->nh, [&](fib6_nh* nh) {
            // Once one nexthop has given up the record, err is 0 and the remaining ones are
            // skipped.
            if (err && !fib6_nh_remove_exception(nh, from->src.plen, rt))
                err = 0;
        });
        return err;
    }
    return fib6_nh_remove_exception(from->fib6_nh, from->src.plen, rt);
}

// With a route given, only that route's clones go, since a nexthop object may serve several
// routes. With a null route every clone goes and the table is marked, so later insertions fail
// with -EINVAL. The bucket array itself is not freed here.
void fib6_nh_flush_exceptions(fib6_nh* nh, fib6_info* from)
{
    spin_bh_guard g(&rt6_exception_lock);
    rt6_exception_bucket* raw = nh->exception_bucket;
    if (!raw)
        return;
    rt6_exception_bucket* bucket = bucket_ptr(raw);
    if (!from)
        rcu_assign_pointer(nh->exception_bucket, reinterpret_cast<rt6_exception_bucket*>(
                                                     reinterpret_cast<unsigned long>(bucket) | FIB6_EXCEPTION_BUCKET_FLUSHED));
    for (unsigned i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++, bucket++) {
        rt6_exception* rt6_ex;
        hlist_node* tmp;
        hlist_for_each_entry_safe(rt6_ex, tmp, &bucket->chain, hlist) {
            if (!from || READ_ONCE(rt6_ex->rt6i->from) == from)
                rt6_remove_exception(bucket, rt6_ex);
        }
        WARN_ON_ONCE(!from && bucket->depth);
    }
}

// Stops at the first non-zero result of the callback and returns it; a nexthop without a table
// gives 0. The caller must hold the RCU read lock or the exception lock, as neither is taken here.
int fib6_nh_for_each_exception(const fib6_nh* nh, int (*fn)(rt6_info* entry, void* data), void* data)
{
    rt6_exception_bucket* bucket = bucket_ptr(rcu_dereference_raw(nh->exception_bucket));
    if (!bucket)
        return 0;
    for (unsigned i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++, bucket++) {
        rt6_exception* rt6_ex;
        hlist_for_each_entry_rcu(rt6_ex, &bucket->chain, hlist) {
            int err = fn(rt6_ex->rt6i, data);
            if (err)
                return err;
        }
    }
    return 0;
}

void rt6_flush_exceptions(fib6_info* f6i)
{
    if (f6i->nh) {
        nexthop_for_each_fib6_nh(f6i->nh, [&](fib6_nh* nh) { fib6_nh_flush_exceptions(nh, f6i); });
        return;
    }
    fib6_nh_flush_exceptions(f6i->fib6_nh, f6i);
}

namespace {

// Exception lock held.
void rt6_age_examine_exception(rt6_exception_bucket* bucket, rt6_exception* rt6_ex, fib6_gc_args* gc_args,
                               unsigned long now)
{
    rt6_info* rt = rt6_ex->rt6i;
    // Expired path MTUs go whether or not they are used.
    if (!(rt->flags & RTF_EXPIRES)) {
        // An idle clone without an expiry goes as soon as the timeout is reached: last used at
        // 1000 with a timeout of 500, it is removed at 1500. A clone expiring at 1500 is still
        // kept at 1500 and goes at 1501.
        if (time_after_eq(now, rt->dst.last_use + unsigned(gc_args->timeout))) {
            rt6_remove_exception(bucket, rt6_ex);
            return;
        }
    } else if (time_after(now, rt->dst.expiry)) {
        rt6_remove_exception(bucket, rt6_ex);
        return;
    }
    if (rt->flags & RTF_GATEWAY) {
        // A redirect stands only while its first hop is still a router.
        bool router = false;
        // Without a neighbour table, or without an entry for the gateway, the first hop does not
        // count as a router and the clone is removed.
        if (rcu_dereference_raw(nd_tbl.hash_set)) {
            neighbour* n = neigh_lookup(&nd_tbl, &rt->gateway, rt->dst.device);
            if (n) {
                router = n->ntf_flags & NTF_IS_ROUTER;
                neigh_release(n);
            }
        }
        if (!router) {
            rt6_remove_exception(bucket, rt6_ex);
            return;
        }
    }
    // Counts the clones kept, telling the collector that there is still something to age.
    gc_args->more++;
}

}  // namespace

void fib6_nh_age_exceptions(const fib6_nh* nh, fib6_gc_args* gc_args, unsigned long now)
{
    if (!READ_ONCE(nh->exception_bucket))
        return;
    rcu_read_guard r;
    spin_bh_guard g(&rt6_exception_lock);
    rt6_exception_bucket* bucket = fib6_nh_get_excptn_bucket(nh);
    if (!bucket)
        return;
    for (unsigned i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++, bucket++) {
        rt6_exception* rt6_ex;
        hlist_node* tmp;
        // The safe iterator is needed because the examination may unlink the current record.
        hlist_for_each_entry_safe(rt6_ex, tmp, &bucket->chain, hlist)
            rt6_age_examine_exception(bucket, rt6_ex, gc_args, now);
    }
}

void rt6_age_exceptions(fib6_info* f6i, fib6_gc_args* gc_args, unsigned long now)
{
    if (f6i->nh) {
        nexthop_for_each_fib6_nh(f6i->nh, [&](fib6_nh* nh) { fib6_nh_age_exceptions(nh, gc_args, now); });
        return;
    }
    fib6_nh_age_exceptions(f6i->fib6_nh, gc_args, now);
}

// Lets other code hold the file-local lock across several steps. The holder must not call the
// functions here that take it themselves, such as insertion, flushing or ageing, or it would
// deadlock.
void rt6_exception_lock_bh() { spin_lock_bh(&rt6_exception_lock); }

void rt6_exception_unlock_bh() { spin_unlock_bh(&rt6_exception_lock); }

// Must run while idev->conf.mtu still holds the old device MTU, because the test below recognises
// by it the clones that were at the device's limit.
void rt6_exceptions_update_pmtu(const inet6_dev* idev, fib6_nh* nh, u32 mtu)
{
    spin_bh_guard g(&rt6_exception_lock);
    rt6_exception_bucket* bucket = fib6_nh_get_excptn_bucket(nh);
    if (!bucket)
        return;
    for (unsigned i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++, bucket++) {
        rt6_exception* rt6_ex;
        hlist_for_each_entry(rt6_ex, &bucket->chain, hlist) {
            rt6_info* entry = rt6_ex->rt6i;
            // Only entries that learned an MTU of their own follow the device.
            if (!dst_metric_raw(&entry->dst, RTAX_MTU))
                continue;
            u32 cur = dst_mtu(&entry->dst);
            // Going from 1500 to 1400, a clone at 1450 drops to 1400 and one at 1300 stays. Going
            // from 1500 to 9000, a clone at 1500 rises with the device and one at 1400 keeps its
            // learned value.
            if (cur >= mtu || cur == u32(idev->conf.mtu)) {
                u32* m = dst_metrics_write_ptr(&entry->dst);
                if (m)
                    m[RTAX_MTU - 1] = mtu;
            }
        }
    }
}

void fib6_nh_exceptions_clean_tohost(fib6_nh* nh, const in6_addr* gateway)
{
    spin_bh_guard g(&rt6_exception_lock);
    rt6_exception_bucket* bucket = fib6_nh_get_excptn_bucket(nh);
    if (!bucket)
        return;
    for (unsigned i = 0; i < FIB6_EXCEPTION_BUCKET_SIZE; i++, bucket++) {
        rt6_exception* rt6_ex;
        hlist_node* tmp;
        hlist_for_each_entry_safe(rt6_ex, tmp, &bucket->chain, hlist) {
            rt6_info* entry = rt6_ex->rt6i;
            // Both flags are required, so clones that reach their destination directly are left
            // alone, whatever their gateway field holds.
            if ((entry->flags & (RTF_GATEWAY | RTF_CACHE)) == (RTF_GATEWAY | RTF_CACHE) &&
                ipv6_addr_equal(gateway, &entry->gateway))
                rt6_remove_exception(bucket, rt6_ex);
        }
    }
}

// Needs an RCU read section around the call, as the clone found is used without a reference. An
// interface index of 0, or a request without RTF_GATEWAY, leaves that property unchecked.
int ip6_del_cached_rt(fib6_config* cfg, fib6_info* rt, fib6_nh* nh)
{
    fib6_result res = {};
    res.f6i = rt;
    res.nh = nh;
    rt6_info* rt_cache = rt6_find_cached_rt(&res, &cfg->fc_dst, cfg->fc_src_len ? &cfg->fc_src : nullptr);
    // No entry for the request is no match, as a named device or gateway
    // that differs is: the deletion looks on, and fails with -ESRCH when
    // nothing else matches.
    if (!rt_cache)
        return -ESRCH;
    if (cfg->fc_ifindex && rt_cache->dst.device->ifindex != cfg->fc_ifindex)
        return -ESRCH;
    if ((cfg->fc_flags & RTF_GATEWAY) && !ipv6_addr_equal(&cfg->fc_gateway, &rt_cache->gateway))
        return -ESRCH;
    return rt6_remove_exception_rt(rt_cache);
}

// ---- Path MTU ----

namespace {

// Writes the learned MTU and makes the entry expire. The caller must hold the RCU read lock for
// the access to the originating route.
void rt6_do_update_pmtu(rt6_info* rt, u32 mtu)
{
    u32* m = dst_metrics_write_ptr(&rt->dst);
    if (m)
        m[RTAX_MTU - 1] = mtu;
    rt->flags |= RTF_MODIFIED;
    struct net* net = dev_net(rt->dst.device);
    // An entry that does not expire yet starts from its route's expiry, so the clone cannot
    // outlast the route.
    if (!(rt->flags & RTF_EXPIRES)) {
        fib6_info* from = rcu_dereference(rt->from);
        if (from)
            rt->dst.expiry = from->expires;
    }
    unsigned long t = jiffies + unsigned(net->ipv6.ip6_rt_mtu_expires);
    // Zero stands for no expiry in the test below, so a sum that wraps to exactly 0 is moved to 1.
    if (!t)
        t = 1;
    // The expiry only ever moves earlier: with 5000 set, a new time of 8000 changes nothing, while
    // 3000 replaces it.
    if (!rt->dst.expiry || time_before(t, rt->dst.expiry))
        rt->dst.expiry = t;
    rt->flags |= RTF_EXPIRES;
}

// True when a new clone is needed because the entry is shared by many destinations and writing to
// it would affect them all. An entry that is already a clone is updated in place.
bool rt6_cache_allowed_for_pmtu(const rt6_info* rt)
{
    return !(rt->flags & RTF_CACHE) && ((rt->flags & RTF_PCPU) || READ_ONCE(rt->from));
}

// Renews the record's stamp after an update, so that a destination with recent reports is not the
// first to be evicted from a full chain.
void rt6_update_exception_stamp_rt(rt6_info* rt)
{
    fib6_info* from = rcu_dereference(rt->from);
    if (!from || !(rt->flags & RTF_CACHE))
        return;
    fib6_nh* nh = fib6_nh_find_match(from, rt->dst.device, rt6_gateway_or_none(rt));
    if (!nh)
        return;
    spin_bh_guard g(&rt6_exception_lock);
    rt6_exception_bucket* bucket = fib6_nh_get_excptn_bucket(nh);
    const in6_addr* src_key = from->src.plen ? &rt->src_key.addr : nullptr;
    rt6_exception* rt6_ex = __rt6_find_exception_spinlock(&bucket, &rt->dst_key.addr, src_key);
    if (rt6_ex)
        rt6_ex->stamp = jiffies;
}

}  // namespace

// The packet header supplies the addresses when present, otherwise the socket does. With neither,
// an existing clone can still be updated, but no new one can be keyed.
void __ip6_rt_update_pmtu(dst_entry* dst, const sock* sk, const ipv6hdr* iph, u32 mtu, bool confirm_neigh)
{
    const in6_addr *daddr = nullptr, *saddr = nullptr;
    rt6_info* rt6 = dst_rt6_info(dst);
    if (iph) {
        daddr = &iph->daddr;
        saddr = &iph->saddr;
    } else if (sk) {
        daddr = reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr);
        ipv6_sock_info* np = inet6_sk(sk);
        saddr = np ? &np->src_addr : nullptr;
    }
    // Done before the MTU checks, so the neighbour is confirmed even when the reported MTU is then
    // ignored.
    if (confirm_neigh && daddr)
        dst_confirm_neigh(dst, daddr);
    if (mtu < IPV6_MIN_MTU)
        return;
    // Reports can only lower the MTU: against a current 1500, a report of 1500 is dropped and 1400
    // is accepted.
    if (mtu >= dst_mtu(dst))
        return;
    rcu_read_guard r;
    if (!rt6_cache_allowed_for_pmtu(rt6)) {
        rt6_do_update_pmtu(rt6, mtu);
        rt6_update_exception_stamp_rt(rt6);
        return;
    }
    if (!daddr)
        return;
    fib6_info* from = rcu_dereference(rt6->from);
    if (!from)
        return;
    fib6_result res = {};
    res.f6i = from;
    res.nh = fib6_nh_find_match(from, dst->device, rt6_gateway_or_none(rt6));
    if (!res.nh)
        return;
    res.fib6_flags = from->flags;
    res.fib6_type = from->type;
    rt6_info* nrt6 = ip6_rt_cache_alloc(&res, daddr, saddr);
    if (!nrt6)
        return;
    rt6_do_update_pmtu(nrt6, mtu);
    // When insertion fails the clone was never published, so its only reference is released here.
    if (rt6_insert_exception(nrt6, &res))
        dst_release_immediate(&nrt6->dst);
}

// Expects skb->data at the IPv6 header of the packet that was too big, so that the lookup repeats
// the route that packet took. The MTU arrives in network byte order.
void ip6_update_pmtu(sk_buff* skb, struct net* net, be32 mtu, int oif, u32 mark, kuid_t uid)
{
    const ipv6hdr* iph = reinterpret_cast<const ipv6hdr*>(skb->data);
    flowi6 fl6 = {};
    fl6.flowi6_oif = oif;
    // An explicit mark wins; otherwise the packet's mark is used if the namespace reflects marks,
    // and 0 if not.
    fl6.flowi6_mark = mark ? mark : (READ_ONCE(net->ipv6.sysctl_fwmark_reflect) ? skb->mark : 0);
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = ip6_flowinfo(iph);
    fl6.flowi6_uid = uid;
    dst_entry* dst = ip6_route_output(net, nullptr, &fl6);
    if (!dst)
        return;
    if (!dst->route_error)
        __ip6_rt_update_pmtu(dst, nullptr, iph, be32_to_cpu(mtu), true);
    dst_release(dst);
}

void ip6_sk_update_pmtu(sk_buff* skb, struct sock* sk, be32 mtu)
{
    int oif = sk->sk_bound_dev_if;
    // For an unbound socket, the L3 master of the receiving device, if there is one, confines the
    // lookup to its domain.
    if (!oif && skb->dev) {
        rcu_read_guard r;
        oif = l3mdev_master_ifindex_rcu(skb->dev);
    }
    ip6_update_pmtu(skb, sock_net(sk), mtu, oif, READ_ONCE(sk->sk_mark), sk->sk_uid);
    dst_entry* dst = __sk_dst_get(sk);
    ipv6_sock_info* np = inet6_sk(sk);
    // Nothing more to do if the socket caches no route or its cached route still passes the check.
    // Otherwise the new clone has made it stale and it is looked up again below.
    if (!dst || !dst->validity || dst->family_ops->check(dst, np ? np->route_cookie : 0))
        return;
    bh_lock_sock(sk);
    // The refresh is skipped while a process owns the socket, since its state may be in use, and
    // for IPv4-mapped peers, which IPv6 routes do not serve.
    if (!sock_owned_by_user(sk) && !ipv6_addr_v4mapped(reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr)))
        ip6_datagram_dst_update(sk, false);
    bh_unlock_sock(sk);
}

EXPORT_SYMBOL(ip6_sk_update_pmtu);
EXPORT_SYMBOL(ip6_update_pmtu);

}  // namespace orvek
