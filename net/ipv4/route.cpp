// IPv4 route entries: allocation and cloning, the family operations, the
// cache slots of next hops, the uncached list and the generation counters
// that retire every cached entry of a namespace at once.
//
// Locking: lookups read slots under RCU; next-hop slots change by
// compare-and-exchange, exception slots under fnhe_lock. The uncached list
// has its own lock, taken with bottom halves disabled. Generations are
// atomics.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/in6.h>
#include <orvek/inetdevice.h>
#include <orvek/jiffies.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/percpu.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/route.h>
#include <orvek/slab.h>

#include "route_internal.h"

namespace orvek {

uncached_list uncached_routes;

namespace {

net* rt_net(const rtable* rt) { return dev_net(rt->dst.device); }

int rt_genid_ipv4(const struct net* net) { return atomic_read(&net_route(net)->rt_genid); }

bool rt_is_expired(const rtable* rt) { return rt->rt_genid != rt_genid_ipv4(rt_net(rt)); }

dst_entry* ipv4_dst_check(dst_entry* dst, u32)
{
    rtable* rt = dst_rtable(dst);
    // Entries are made with validity -1; -2 (a new exception) and 2 (dead)
    // send their holders back to the lookup.
    if (READ_ONCE(dst->validity) != DST_OBSOLETE_FORCE_CHK || rt_is_expired(rt))
        return nullptr;
    return dst;
}

unsigned int ipv4_mtu(const dst_entry* dst) { return ip_dst_mtu_of(dst_rtable(dst)); }

unsigned int ipv4_default_advmss(const dst_entry* dst)
{
    net* net = dev_net(dst->device);
    unsigned int header_size = 40;  // IPv4 and TCP headers without options
    unsigned int advmss = ipv4_mtu(dst) - header_size;
    unsigned int min_advmss = unsigned(READ_ONCE(net_route(net)->ip_rt_min_advmss));
    if (advmss < min_advmss)
        advmss = min_advmss;
    return advmss < 65535 - header_size ? advmss : 65535 - header_size;
}

u32* ipv4_cow_metrics(dst_entry*, unsigned long)
{
    // IPv4 entries share their route's metrics read-only.
    WARN_ON(1);
    return nullptr;
}

void ipv4_dst_destroy(dst_entry* dst)
{
    u32* p = dst_metrics_ptr(dst);
    if (p != default_metrics.metrics) {
        auto* m = reinterpret_cast<metrics_block*>(p);
        if (refcount_dec_and_test(&m->refcnt))
            kfree(m);
    }
    rt_del_uncached_list(dst_rtable(dst));
}

}  // namespace

// The MTU an entry gives its packets (the route layer's MTU rule, shared
// with the blackhole entries and the FIB-result MTU).
unsigned int ip_dst_mtu_of(const rtable* rt)
{
    const dst_entry* dst = &rt->dst;
    unsigned int mtu = rt->rt_pmtu;
    if (!mtu || time_after_eq(jiffies, dst->expiry))
        mtu = dst_metric_raw(dst, RTAX_MTU);
    if (!mtu) {
        mtu = READ_ONCE(dst->device->mtu);
        bool locked = rt->rt_mtu_locked || (dst_metric_raw(dst, RTAX_LOCK) & (1u << RTAX_MTU));
        if (locked && rt->rt_uses_gateway && mtu > 576)
            mtu = 576;
    }
    if (mtu > 65535)
        mtu = 65535;
    return mtu - lwtunnel_headroom(dst->lwt_state, mtu);
}

dst_ops ipv4_route_dst_ops = {
    .family = AF_INET,
    .gc_thresh = 0,
    .check = ipv4_dst_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = ipv4_mtu,
    .cow_metrics = ipv4_cow_metrics,
    .destroy = ipv4_dst_destroy,
    .negative_advice = ipv4_negative_advice,
    .link_failure = ipv4_link_failure,
    .update_pmtu = ip_rt_update_pmtu,
    .redirect = ip_do_redirect,
    // set by rt_set_output_fn's owner at start-up
    .neigh_lookup = ipv4_neigh_lookup,
    .confirm_neigh = ipv4_confirm_neigh,
    .counter = 0,
};

dst_ops ipv4_route_blackhole_ops = {
    .family = AF_INET,
    .gc_thresh = 0,
    .check = dst_blackhole_check,
    .default_advmss = ipv4_default_advmss,
    .mtu = dst_blackhole_mtu,
    .cow_metrics = dst_blackhole_cow_metrics,
    .update_pmtu = dst_blackhole_update_pmtu,
    .redirect = dst_blackhole_redirect,
    .neigh_lookup = ipv4_neigh_lookup,
    .counter = 0,
};

bool rt_cache_valid(const rtable* rt)
{
    return rt && READ_ONCE(rt->dst.validity) == DST_OBSOLETE_FORCE_CHK && !rt_is_expired(rt);
}

rtable* rt_dst_alloc(net_device* dev, unsigned int flags, u16 type, bool noxfrm)
{
    auto* rt = static_cast<rtable*>(
        dst_alloc(&ipv4_route_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, noxfrm ? DST_FLAG_NOXFRM : 0));
    if (!rt)
        return nullptr;
    rt->rt_genid = rt_genid_ipv4(dev_net(dev));
    rt->rt_flags = flags;
    rt->rt_type = type;
    rt->rt_is_input = 0;
    rt->rt_iif = 0;
    rt->rt_pmtu = 0;
    rt->rt_mtu_locked = 0;
    rt->rt_uses_gateway = 0;
    rt->rt_gw_family = 0;
    rt->rt_gw6 = in6_addr{};
    rt_set_output_fn(rt);
    if (flags & ROUTE_LOCAL)
        rt_set_local_input_fn(rt);
    return rt;
}

rtable* rt_dst_clone(net_device* dev, rtable* rt)
{
    auto* n = static_cast<rtable*>(
        dst_alloc(&ipv4_route_dst_ops, dev, 1, DST_OBSOLETE_FORCE_CHK, rt->dst.dst_flags));
    if (!n)
        return nullptr;
    n->rt_genid = rt_genid_ipv4(dev_net(dev));
    n->rt_flags = rt->rt_flags;
    n->rt_type = rt->rt_type;
    n->rt_is_input = rt->rt_is_input;
    n->rt_iif = rt->rt_iif;
    n->rt_pmtu = rt->rt_pmtu;
    n->rt_mtu_locked = rt->rt_mtu_locked;
    n->rt_uses_gateway = 0;
    n->rt_gw_family = rt->rt_gw_family;
    n->rt_gw6 = in6_addr{};
    if (rt->rt_gw_family == 2)
        n->rt_gw4 = rt->rt_gw4;
    else if (rt->rt_gw_family == 10)
        n->rt_gw6 = rt->rt_gw6;
    n->dst.input_fn = rt->dst.input_fn;
    n->dst.output_fn = rt->dst.output_fn;
    n->dst.route_error = rt->dst.route_error;
    n->dst.last_use = jiffies;
    n->dst.lwt_state = lwtstate_get(rt->dst.lwt_state);
    return n;
}

void rt_cache_flush(struct net* net) { atomic_inc(&net_route(net)->rt_genid); }

void ip_rt_multicast_event(in_device* in_dev) { rt_cache_flush(dev_net(in_dev->dev)); }

void rt_add_uncached_list(rtable* rt)
{
    uncached_list* ul = &uncached_routes;
    rt->dst.uncached_owner = &ul->head;
    route_bh_guard guard(&ul->lock);
    list_add_tail(&rt->dst.uncached_node, &ul->head);
}

void rt_del_uncached_list(rtable* rt)
{
    if (!rt->dst.uncached_owner)
        return;
    route_bh_guard guard(&uncached_routes.lock);
    list_del_init(&rt->dst.uncached_node);
}

void rt_flush_dev(net_device* dev)
{
    uncached_list* ul = &uncached_routes;
    if (list_empty(&ul->head))
        return;
    route_bh_guard guard(&ul->lock);
    list_head* pos = ul->head.next;
    while (pos != &ul->head) {
        list_head* next = pos->next;
        rtable* rt = dst_rtable(container_of(pos, dst_entry, uncached_node));
        if (rt->dst.device == dev) {
            dev_hold(blackhole_netdev);
            WRITE_ONCE(rt->dst.device, blackhole_netdev);
            dev_put(dev);
            list_del(pos);
            list_add(pos, &ul->quarantine);
        }
        pos = next;
    }
}

bool rt_cache_route(fib_nh_common* nhc, rtable* rt)
{
    rtable** slot = rt_is_input_route(rt) ? &nhc->nhc_rth_input : this_cpu_ptr(nhc->nhc_pcpu_rth_output);
    rtable* orig = READ_ONCE(*slot);
    // The slot's own reference.
    WARN_ON(!dst_hold_safe(&rt->dst));
    if (try_cmpxchg(slot, &orig, rt)) {
        if (orig) {
            rt_add_uncached_list(orig);
            dst_release(&orig->dst);
        }
        return true;
    }
    dst_release(&rt->dst);
    return false;
}

namespace {

// Binds rt to the exception of its destination (exception lock taken here).
bool rt_bind_exception(rtable* rt, fib_nh_exception* fnhe, be32 daddr, bool do_cache)
{
    bool stored = false;
    route_bh_guard guard(&fnhe_lock);
    if (fnhe->fnhe_daddr != daddr)
        return false;
    net* net = rt_net(rt);
    int genid = atomic_read(&net_route(net)->fnhe_genid);
    if (fnhe->fnhe_genid != genid) {
        fnhe->fnhe_genid = genid;
        fnhe->fnhe_gw = be32{};
        fnhe->fnhe_pmtu = 0;
        fnhe->fnhe_expires = 0;
        fnhe->fnhe_mtu_locked = false;
        fnhe_flush_routes(fnhe);
    }
    rtable** slot = rt_is_input_route(rt) ? &fnhe->fnhe_rth_input : &fnhe->fnhe_rth_output;
    fill_route_from_fnhe(rt, fnhe);
    if (rt->rt_gw4 == be32{}) {
        rt->rt_gw_family = 2;
        rt->rt_gw4 = daddr;
    }
    if (do_cache) {
        dst_hold(&rt->dst);
        rtable* orig = *slot;
        rcu_assign_pointer(*slot, rt);
        if (orig) {
            dst_dev_put(&orig->dst);
            dst_release(&orig->dst);
        }
        stored = true;
    }
    fnhe->fnhe_stamp = jiffies;
    return stored;
}

}  // namespace

void rt_set_nexthop(rtable* rt, be32 daddr, const fib_result* res, fib_nh_exception* fnhe, fib_info* fi,
                    u16 type, u32 itag, bool do_cache)
{
    (void)type;
    bool cached = false;
    if (fi) {
        fib_nh_common* nhc = res->nhc ? res->nhc : fib_info_nhc(fi, res->nh_sel);
        if (nhc->nhc_gw_family && nhc->nhc_scope == RT_SCOPE_LINK) {
            rt->rt_uses_gateway = 1;
            rt->rt_gw_family = nhc->nhc_gw_family;
            if (nhc->nhc_gw_family == 2)
                rt->rt_gw4 = nhc->nhc_gw.ipv4;
            else
                rt->rt_gw6 = nhc->nhc_gw.ipv6;
        }
        dst_share_metrics(&rt->dst, fi->fib_metrics);
        if (nhc->nhc_family == 2)
            rt->dst.class_id = container_of(nhc, fib_nh, nh_common)->nh_tclassid;
        rt->dst.lwt_state = lwtstate_get(nhc->nhc_lwtstate);
        if (fnhe)
            cached = rt_bind_exception(rt, fnhe, daddr, do_cache);
        else if (do_cache)
            cached = rt_cache_route(nhc, rt);
        if (!cached) {
            // An entry in no slot may be used for this destination only:
            // its gateway is the destination itself when none was set.
            if (rt->rt_gw4 == be32{}) {
                rt->rt_gw_family = 2;
                rt->rt_gw4 = daddr;
            }
            rt_add_uncached_list(rt);
        }
    } else {
        rt_add_uncached_list(rt);
    }
    auto set_realms = [rt](u32 tag) {
        if (!(rt->dst.class_id & 0xFFFF))
            rt->dst.class_id |= tag & 0xFFFF;
        if (!(rt->dst.class_id & 0xFFFF0000))
            rt->dst.class_id |= tag & 0xFFFF0000;
    };
    set_realms(res->tclassid);
    set_realms(itag);
}

void rt_set_lwt_redirects(rtable* rt) { lwtunnel_set_redirect(&rt->dst); }

namespace {

void rt_release_slot(rtable** slot)
{
    rtable* rt = READ_ONCE(*slot);
    if (!rt)
        return;
    WRITE_ONCE(*slot, nullptr);
    dst_dev_put(&rt->dst);
    dst_release(&rt->dst);
}

}  // namespace

void fib_nhc_release_routes(fib_nh_common* nhc)
{
    fnhe_hash_bucket* hash = nhc->nhc_exceptions;
    if (hash) {
        for (unsigned i = 0; i < FNHE_HASH_SIZE; i++) {
            fib_nh_exception* fnhe = hash[i].chain;
            while (fnhe) {
                fib_nh_exception* next = fnhe->fnhe_next;
                rt_release_slot(&fnhe->fnhe_rth_input);
                rt_release_slot(&fnhe->fnhe_rth_output);
                kfree(fnhe);
                fnhe = next;
            }
        }
        kfree(hash);
        nhc->nhc_exceptions = nullptr;
    }
    rt_release_slot(&nhc->nhc_rth_input);
    if (nhc->nhc_pcpu_rth_output)
        rt_release_slot(this_cpu_ptr(nhc->nhc_pcpu_rth_output));
}

}  // namespace orvek
