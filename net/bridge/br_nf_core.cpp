// The bridge's fake route: one route record inside each bridge, pointing at
// the bridge device and reporting its MTU, for code that expects a bridged
// IPv4 frame to carry a route. Every route callback of its table answers
// with a harmless constant; no routing lookup is ever made for it.
#include <orvek/dst.h>
#include <orvek/netdevice.h>
#include <orvek/rcuref.h>
#include <orvek/socket_abi.h>

#include "br_private.h"

namespace orvek {

namespace {

unsigned int fake_mtu(const dst_entry* dst) { return dst->device->mtu; }

u32* fake_cow_metrics(dst_entry*, unsigned long) { return nullptr; }

void fake_update_pmtu(dst_entry*, sock*, sk_buff*, u32, bool) {}

void fake_redirect(dst_entry*, sock*, sk_buff*) {}

neighbour* fake_neigh_lookup(const dst_entry*, sk_buff*, const void*) { return nullptr; }

dst_ops fake_dst_ops = [] {
    dst_ops o{};
    o.family = AF_INET;
    o.gc_thresh = 0;
    o.mtu = fake_mtu;
    o.cow_metrics = fake_cow_metrics;
    o.update_pmtu = fake_update_pmtu;
    o.redirect = fake_redirect;
    o.neigh_lookup = fake_neigh_lookup;
    return o;
}();

}  // namespace

void br_netfilter_rtable_init(net_bridge* br)
{
    rtable* rt = &br->fake_rtable;
    // The bridge holds no reference on its own device through it.
    rcuref_init(&rt->dst.refs, 1);
    rt->dst.device = br->dev;
    rt->dst.metrics_word = reinterpret_cast<unsigned long>(br->metrics);
    br->metrics[RTAX_MTU - 1] = br->dev->mtu;
    rt->dst.dst_flags = DST_FLAG_NOXFRM | DST_FLAG_FAKE_RTABLE;
    rt->dst.family_ops = &fake_dst_ops;
}

int br_nf_core_init()
{
    fake_dst_ops.counter = 0;
    return 0;
}

// The counter needs no teardown on this single-CPU system.
void br_nf_core_fini() {}

}  // namespace orvek
