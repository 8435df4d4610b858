// The FIB lookup helpers of packet and XDP programs over IPv4 and IPv6:
// the route for the record's addresses from the forwarding tables, the
// egress device, the next hop, the path MTU when asked, and the MAC
// addresses of a resolved neighbour, so that a program can rewrite the
// Ethernet header and redirect the packet itself.
//
// Everything runs under the RCU read lock the program runners hold; no
// reference is taken and nothing is allocated, and a missing neighbour is
// only reported, never created.
#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/inetdevice.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip_fib.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/l3mdev.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/route_abi.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/uidgid.h>
#include <orvek/xdp.h>

#include "filter_sock.h"

namespace orvek {

namespace {

constexpr u32 FIB_FLAGS_ALL = BPF_FIB_LOOKUP_DIRECT | BPF_FIB_LOOKUP_OUTPUT | BPF_FIB_LOOKUP_SKIP_NEIGH |
                              BPF_FIB_LOOKUP_TBID | BPF_FIB_LOOKUP_SRC;
// The type-of-service bits a route lookup matches on.
constexpr u8 FIB_TOS_MASK = 0x1c;

// A neighbour whose entry can address frames now or after a probe.
bool neigh_entry_valid(const neighbour* n) { return n && (n->state & NUD_USABLE); }

// The MAC addresses of a resolved next hop: 0, or 7 with the record's
// MAC fields left as they were.
int fib_set_fwd_params(bpf_fib_lookup* params, const neighbour* neigh, const net_device* dev)
{
    if (!neigh_entry_valid(neigh))
        return BPF_FIB_LKUP_RET_NO_NEIGH;
    memcpy(params->dmac, neigh->ha, ETH_ALEN);
    memcpy(params->smac, dev->dev_addr, ETH_ALEN);
    return BPF_FIB_LKUP_RET_SUCCESS;
}

// The last step of both lookups: the VLAN fields, and the MTU when one was
// computed.
int fib_finish(bpf_fib_lookup* params, u32 mtu)
{
    params->h_vlan_proto = 0;
    params->h_vlan_TCI = 0;
    if (mtu)
        params->mtu_result = u16(mtu);
    return BPF_FIB_LKUP_RET_SUCCESS;
}

}  // namespace

int bpf_ipv4_fib_lookup(struct net* net, bpf_fib_lookup* params, u32 flags, bool check_mtu)
{
    net_device* dev = dev_get_by_index_rcu(net, int(params->ifindex));
    if (!dev)
        return -ENODEV;
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev || !IN_DEV_FORWARD(in_dev))
        return BPF_FIB_LKUP_RET_FWD_DISABLED;

    ipv4_flow fl4;
    memset(&fl4, 0, sizeof(fl4));
    if (flags & BPF_FIB_LOOKUP_OUTPUT) {
        fl4.flowi4_iif = LOOPBACK_IFINDEX;
        fl4.flowi4_oif = int(params->ifindex);
    } else {
        fl4.flowi4_iif = int(params->ifindex);
        fl4.flowi4_oif = 0;
    }
    fl4.flowi4_tos = params->tos & FIB_TOS_MASK;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.flowi4_proto = params->l4_protocol;
    fl4.daddr = be32(params->ipv4_dst);
    fl4.saddr = be32(params->ipv4_src);
    fl4.fl4_sport = be16(params->sport);
    fl4.fl4_dport = be16(params->dport);
    fl4.flowi4_multipath_hash = 0;
    fl4.flowi4_uid = make_kuid(net->user_ns, 0);
    fl4.flowi4_mark = 0;

    fib_result res;
    memset(&res, 0, sizeof(res));
    int err;
    if (flags & BPF_FIB_LOOKUP_DIRECT) {
        u32 tbid = l3mdev_fib_table_rcu(dev);
        if (!tbid)
            tbid = RT_TABLE_MAIN;
        if (flags & BPF_FIB_LOOKUP_TBID) {
            tbid = params->tbid;
            params->tbid = 0;
        }
        fib_table* tb = fib_get_table(net, tbid);
        if (!tb)
            return BPF_FIB_LKUP_RET_NOT_FWDED;
        err = fib_table_lookup(tb, &fl4, &res, LOOKUP_F_NOREF);
    } else {
        err = fib_lookup(net, &fl4, &res, LOOKUP_F_NOREF);
    }
    if (err) {
        // A reject route answers with its kind's error.
        if (err == -EINVAL)
            return BPF_FIB_LKUP_RET_BLACKHOLE;
        if (err == -EHOSTUNREACH)
            return BPF_FIB_LKUP_RET_UNREACHABLE;
        if (err == -EACCES)
            return BPF_FIB_LKUP_RET_PROHIBIT;
        return BPF_FIB_LKUP_RET_NOT_FWDED;
    }
    if (res.type != RTN_UNICAST)
        return BPF_FIB_LKUP_RET_NOT_FWDED;

    if (fib_info_num_path(res.fi) > 1)
        fib_select_path(net, &res, &fl4, nullptr);

    u32 mtu = 0;
    if (check_mtu) {
        mtu = ip_mtu_from_fib_result(&res, be32(params->ipv4_dst));
        if (params->tot_len > mtu) {
            params->mtu_result = u16(mtu);
            return BPF_FIB_LKUP_RET_FRAG_NEEDED;
        }
    }

    fib_nh_common* nhc = res.nhc;
    if (nhc->nhc_lwtstate)
        return BPF_FIB_LKUP_RET_UNSUPP_LWT;
    dev = nhc->nhc_dev;

    params->rt_metric = res.fi->fib_priority;
    params->ifindex = u32(dev->ifindex);
    if (flags & BPF_FIB_LOOKUP_SRC)
        params->ipv4_src = u32(fib_result_prefsrc(net, &res));

    // The next hop: the gateway, or the destination itself on a link.
    if (nhc->nhc_gw_family == AF_INET_) {
        params->ipv4_dst = u32(nhc->nhc_gw.ipv4);
    } else if (nhc->nhc_gw_family == AF_INET6_) {
        params->family = AF_INET6_;
        memcpy(params->ipv6_dst, &nhc->nhc_gw.ipv6, sizeof(params->ipv6_dst));
    }

    if (flags & BPF_FIB_LOOKUP_SKIP_NEIGH)
        return fib_finish(params, mtu);

    neighbour* neigh;
    if (params->family == AF_INET6_)
        neigh = __ipv6_neigh_lookup_noref(dev, params->ipv6_dst);
    else
        neigh = __ipv4_neigh_lookup_noref(dev, params->ipv4_dst);
    int rc = fib_set_fwd_params(params, neigh, dev);
    if (rc)
        return rc;
    return fib_finish(params, mtu);
}

int bpf_ipv6_fib_lookup(struct net* net, bpf_fib_lookup* params, u32 flags, bool check_mtu)
{
    in6_addr* src = reinterpret_cast<in6_addr*>(params->ipv6_src);
    in6_addr* dst = reinterpret_cast<in6_addr*>(params->ipv6_dst);
    constexpr unsigned not_forwarded = ADDR_TYPE_MULTICAST | ADDR_TYPE_LINKLOCAL | ADDR_TYPE_LOOPBACK;
    if ((ipv6_addr_type(dst) & not_forwarded) || (ipv6_addr_type(src) & not_forwarded))
        return BPF_FIB_LKUP_RET_NOT_FWDED;

    net_device* dev = dev_get_by_index_rcu(net, int(params->ifindex));
    if (!dev)
        return -ENODEV;
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev || !idev->conf.forwarding)
        return BPF_FIB_LKUP_RET_FWD_DISABLED;

    flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    int strict = 0;
    if (flags & BPF_FIB_LOOKUP_OUTPUT) {
        fl6.flowi6_iif = LOOPBACK_IFINDEX;
        fl6.flowi6_oif = int(params->ifindex);
    } else {
        fl6.flowi6_iif = int(params->ifindex);
        fl6.flowi6_oif = 0;
        strict = RT6_LOOKUP_F_HAS_SADDR;
    }
    fl6.flowlabel = be32(params->flowinfo);
    fl6.flowi6_proto = params->l4_protocol;
    fl6.daddr = *dst;
    fl6.saddr = *src;
    fl6.fl6_sport = be16(params->sport);
    fl6.fl6_dport = be16(params->dport);
    fl6.flowi6_uid = make_kuid(net->user_ns, 0);
    fl6.flowi6_mark = 0;

    int oif = int(params->ifindex);
    fib6_result res;
    memset(&res, 0, sizeof(res));
    int err;
    if (flags & BPF_FIB_LOOKUP_DIRECT) {
        u32 tbid = l3mdev_fib_table_rcu(dev);
        if (!tbid)
            tbid = RT_TABLE_MAIN;
        if (flags & BPF_FIB_LOOKUP_TBID) {
            tbid = params->tbid;
            params->tbid = 0;
        }
        fib6_table* tb = ipv6_stub->fib6_get_table(net, tbid);
        if (!tb)
            return BPF_FIB_LKUP_RET_NOT_FWDED;
        err = ipv6_stub->fib6_table_lookup(net, tb, oif, &fl6, &res, strict);
    } else {
        err = ipv6_stub->fib6_lookup(net, oif, &fl6, &res, strict);
    }
    if (err || !res.f6i || res.f6i == net->ipv6.fib6_null_entry)
        return BPF_FIB_LKUP_RET_NOT_FWDED;

    switch (res.fib6_type) {
    case RTN_UNICAST:
        break;
    case RTN_BLACKHOLE:
        return BPF_FIB_LKUP_RET_BLACKHOLE;
    case RTN_UNREACHABLE:
        return BPF_FIB_LKUP_RET_UNREACHABLE;
    case RTN_PROHIBIT:
        return BPF_FIB_LKUP_RET_PROHIBIT;
    default:
        return BPF_FIB_LKUP_RET_NOT_FWDED;
    }

    ipv6_stub->fib6_select_path(net, &res, &fl6, fl6.flowi6_oif, fl6.flowi6_oif != 0, nullptr, strict);

    u32 mtu = 0;
    if (check_mtu) {
        mtu = ipv6_stub->ip6_mtu_from_fib6(&res, &fl6.daddr, &fl6.saddr);
        if (params->tot_len > mtu) {
            params->mtu_result = u16(mtu);
            return BPF_FIB_LKUP_RET_FRAG_NEEDED;
        }
    }

    fib_nh_common* nhc = &res.nh->nh_common;
    if (nhc->nhc_lwtstate)
        return BPF_FIB_LKUP_RET_UNSUPP_LWT;
    if (nhc->nhc_gw_family)
        *dst = nhc->nhc_gw.ipv6;
    dev = nhc->nhc_dev;
    params->rt_metric = res.f6i->metric;
    params->ifindex = u32(dev->ifindex);

    if (flags & BPF_FIB_LOOKUP_SRC) {
        if (res.f6i->prefsrc.plen) {
            *src = res.f6i->prefsrc.addr;
        } else if (!ipv6_bpf_stub || ipv6_bpf_stub->ipv6_dev_get_saddr(net, dev, &fl6.daddr, 0, src)) {
            return BPF_FIB_LKUP_RET_NO_SRC_ADDR;
        }
    }

    if (flags & BPF_FIB_LOOKUP_SKIP_NEIGH)
        return fib_finish(params, mtu);

    neighbour* neigh = __ipv6_neigh_lookup_noref(dev, dst);
    int rc = fib_set_fwd_params(params, neigh, dev);
    if (rc)
        return rc;
    return fib_finish(params, mtu);
}

namespace {

int fib_lookup_entry(struct net* net, bpf_fib_lookup* params, u32 plen, u32 flags, bool check_mtu)
{
    if (plen < sizeof(*params))
        return -EINVAL;
    if (flags & ~FIB_FLAGS_ALL)
        return -EINVAL;
    switch (params->family) {
    case AF_INET_:
        return bpf_ipv4_fib_lookup(net, params, flags, check_mtu);
    case AF_INET6_:
        return bpf_ipv6_fib_lookup(net, params, flags, check_mtu);
    default:
        return -EAFNOSUPPORT;
    }
}

}  // namespace

// XDP always checks the path MTU in the lookup.
u64 bpf_xdp_fib_lookup(u64 ctx, u64 params, u64 plen, u64 flags, u64)
{
    auto* xdp = reinterpret_cast<xdp_buff*>(ctx);
    auto* p = reinterpret_cast<bpf_fib_lookup*>(params);
    return u64(s64(fib_lookup_entry(dev_net(xdp->rxq->dev), p, u32(plen), u32(flags), true)));
}

// Without a total length in the record, the packet itself is measured
// against the egress device after the lookup.
u64 bpf_skb_fib_lookup(u64 ctx, u64 params, u64 plen, u64 flags, u64)
{
    auto* skb = reinterpret_cast<sk_buff*>(ctx);
    auto* p = reinterpret_cast<bpf_fib_lookup*>(params);
    if (plen < sizeof(*p))
        return u64(s64(-EINVAL));
    struct net* net = dev_net(skb->dev);
    bool check_mtu = p->tot_len != 0;
    int rc = fib_lookup_entry(net, p, u32(plen), u32(flags), check_mtu);
    if (rc == BPF_FIB_LKUP_RET_SUCCESS && !check_mtu) {
        net_device* dev = dev_get_by_index_rcu(net, int(p->ifindex));
        if (dev) {
            if (!is_skb_forwardable(dev, skb))
                rc = BPF_FIB_LKUP_RET_FRAG_NEEDED;
            p->mtu_result = u16(dev->mtu);
        }
    }
    return u64(s64(rc));
}

const bpf_func_proto bpf_xdp_fib_lookup_proto = {
    .func = bpf_xdp_fib_lookup,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING},
};

const bpf_func_proto bpf_skb_fib_lookup_proto = {
    .func = bpf_skb_fib_lookup,
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_PTR_TO_CTX, ARG_PTR_TO_MEM, ARG_CONST_SIZE, ARG_ANYTHING},
};

}  // namespace orvek
