// Nexthops and route creation: the IPv6 nexthop's set-up and release, the checks of a route
// request (flags, type, prefix lengths, nexthop object, gateway, device, preferred source), the
// insertion of one route and of a multipath route with its rollback, and the upper bounds the
// multipath selector compares the flow hash against.
//
// Callers hold the RTNL, except routes learned from router advertisements (softirq context).
// Insertions disable bottom halves around fib6_add; gateway lookups run under RCU.
#include <orvek/addrconf.h>
#include <orvek/addrconf_abi.h>
#include <orvek/bottom_half.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_fib.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nexthop.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

namespace orvek {

// ---- The nexthop ----

namespace {

// Looks the gateway up in one table: 0 with res filled, or -EINVAL without the table.
int ip6_nh_lookup_table(struct net* net, const fib6_config* cfg, const in6_addr* gw_addr, u32 tbid, int flags,
                        fib6_result* res)
{
    flowi6 fl6 = {};
    fl6.flowi6_oif = cfg->fc_ifindex;
    fl6.daddr = *gw_addr;
    fl6.saddr = cfg->fc_prefsrc;
    fib6_table* table = fib6_get_table(net, tbid);
    if (!table)
        return -EINVAL;
    if (!ipv6_addr_any(&cfg->fc_prefsrc))
        flags |= RT6_LOOKUP_F_HAS_SADDR;
    // A gateway behind a link that is down may still be configured. fib6_nh_init handles the
    // carrier separately, by marking the nexthop with RTNH_F_LINKDOWN.
    flags |= RT6_LOOKUP_F_IGNORE_LINKSTATE;
    int err = fib6_table_lookup(net, table, cfg->fc_ifindex, &fl6, res, flags);
    // The match can be a multipath route, so one of its paths is selected before callers look at
    // res->nh. If the request named a device, the selection is bound to it.
    if (!err && res->f6i != net->ipv6.fib6_null_entry)
        fib6_select_path(net, res, &fl6, cfg->fc_ifindex, cfg->fc_ifindex != 0, nullptr, cfg->fc_ifindex != 0);
    return err;
}

bool fib6_result_is_reject(const fib6_result* res) { return res->fib6_flags & RTF_REJECT; }

// An onlink gateway must not be reached through another device (or another gateway).
int ip6_route_check_nh_onlink(struct net* net, const fib6_config* cfg, const net_device* dev,
                              netlink_ext_ack* extack)
{
    // A device in an L3 domain has a table of its own. An id of 0 means it is in none, and the
    // main table is searched.
    u32 tbid = l3mdev_fib_table_rcu(dev);
    if (!tbid)
        tbid = RT_TABLE_MAIN;
    fib6_result res = {};
    rcu_read_guard rcu;
    int err = ip6_nh_lookup_table(net, cfg, &cfg->fc_gateway, tbid, 0, &res);
    // Only a real contradiction is refused. A reject route or a default route, whose destination
    // is all zero, says nothing about the link the gateway is on, so such a match is accepted. A
    // more specific match must be a unicast route out of dev.
    if (!err && !fib6_result_is_reject(&res) && !ipv6_addr_any(&res.f6i->dst.addr) &&
        (res.fib6_type != RTN_UNICAST || !res.nh || dev != res.nh->nh_common.nhc_dev)) {
        nl_set_err_msg(extack, "Nexthop has invalid gateway or device mismatch");
        err = -EINVAL;
    }
    return err;
}

// Takes dev with a counted reference and its IPv6 state into *_dev and *idev.
void take_dev(net_device* dev, net_device** _dev, inet6_dev** idev)
{
    // Callers found dev under RCU and use it after the read section ends, so the references have
    // to be taken now. The IPv6 state may come back null, which fib6_nh_init checks.
    dev_hold(dev);
    *_dev = dev;
    *idev = in6_dev_get(dev);
}

// The gateway must be directly reachable: through the named table, else through a full lookup.
int ip6_route_check_nh(struct net* net, const fib6_config* cfg, net_device** _dev, inet6_dev** idev)
{
    // On entry *_dev is the requested device or null. A requested device must be the one the
    // lookup finds. With null, the device found is handed back with references that the caller
    // must release or pass on.
    const in6_addr* gw_addr = &cfg->fc_gateway;
    net_device* dev = *_dev;
    fib6_result res = {};
    int err = -EHOSTUNREACH;
    rcu_read_lock();
    if (cfg->fc_table) {
        err = ip6_nh_lookup_table(net, cfg, gw_addr, cfg->fc_table, RT6_LOOKUP_F_IFACE, &res);
        // Not a usable answer (a reject route, a route through another gateway or another
        // device): the full lookup decides.
        if (!err && !fib6_result_is_reject(&res) && res.nh && !res.nh->nh_common.nhc_gw_family &&
            res.f6i != net->ipv6.fib6_null_entry) {
            net_device* rdev = res.nh->nh_common.nhc_dev;
            if (!dev) {
                if (rdev) {
                    take_dev(rdev, _dev, idev);
                    rcu_read_unlock();
                    return 0;
                }
            } else if (dev == rdev) {
                rcu_read_unlock();
                return 0;
            }
        }
        err = -EHOSTUNREACH;
    }
    flowi6 fl6 = {};
    fl6.flowi6_oif = cfg->fc_ifindex;
    fl6.daddr = *gw_addr;
    // The table lookup may have left values in res. They are cleared because the tests below read
    // f6i and nh.
    res = {};
    if (fib6_lookup(net, cfg->fc_ifindex, &fl6, &res, RT6_LOOKUP_F_IFACE) || !res.f6i ||
        res.f6i == net->ipv6.fib6_null_entry || fib6_result_is_reject(&res) || !res.nh ||
        res.nh->nh_common.nhc_gw_family) {
        rcu_read_unlock();
        return -EHOSTUNREACH;
    }
    fib6_select_path(net, &res, &fl6, cfg->fc_ifindex, cfg->fc_ifindex != 0, nullptr, cfg->fc_ifindex ? 1 : 0);
    // The device is read only after the path selection, since that may have moved res.nh to
    // another member of a multipath route.
    net_device* rdev = res.nh->nh_common.nhc_dev;
    err = 0;
    if (dev) {
        if (dev != rdev)
            err = -EHOSTUNREACH;
    } else if (rdev) {
        take_dev(rdev, _dev, idev);
    } else {
        err = -EHOSTUNREACH;
    }
    rcu_read_unlock();
    return err;
}

// On success *_dev is set, is not a loopback device, and the gateway is not an address of this
// host. That last check needs a device, so it runs before the lookup if the request named one and
// after it if the lookup had to find one.
int ip6_validate_gw(struct net* net, fib6_config* cfg, net_device** _dev, inet6_dev** idev,
                    netlink_ext_ack* extack)
{
    const in6_addr* gw_addr = &cfg->fc_gateway;
    unsigned int gwa_type = __ipv6_addr_type(gw_addr) & 0xffff;
    // A link-local address has meaning on its own link only, so it is compared with the addresses
    // of dev. Other addresses are compared with those of the whole host.
    bool skip_dev = !(gwa_type & ADDR_TYPE_LINKLOCAL);
    const net_device* dev = *_dev;
    bool need_addr_check = !dev;
    // A gateway that is an address of this host would send the packets back to it.
    if (dev && ipv6_chk_addr_and_flags(net, gw_addr, dev, skip_dev, 0, 0)) {
        nl_set_err_msg(extack, "Gateway can not be a local address");
        return -EINVAL;
    }
    // A link-local unicast gateway is on the link by definition and needs no route lookup. Nothing
    // here can find its device then, so the request must name one.
    if (gwa_type != (ADDR_TYPE_LINKLOCAL | ADDR_TYPE_UNICAST)) {
        // Only unicast (or IPv4-mapped) addresses can be gateways.
        if (!(gwa_type & (ADDR_TYPE_UNICAST | ADDR_TYPE_MAPPED))) {
            nl_set_err_msg(extack, "Invalid gateway address");
            return -EINVAL;
        }
        int err;
        // Onlink means the gateway is taken to be on the link of dev without a route that proves
        // it. dev is set in this case, because fib6_nh_init demands a device for onlink before it
        // calls this.
        if (cfg->fc_flags & RTNH_F_ONLINK) {
            rcu_read_guard rcu;
            err = ip6_route_check_nh_onlink(net, cfg, dev, extack);
        } else {
            err = ip6_route_check_nh(net, cfg, _dev, idev);
        }
        if (err)
            return err;
    }
    // ip6_route_check_nh may have stored a device in *_dev, so the local copy is read again.
    dev = *_dev;
    if (!dev) {
        nl_set_err_msg(extack, "Egress device not specified");
        return -EINVAL;
    }
    if (dev->flags & IFF_LOOPBACK) {
        nl_set_err_msg(extack, "Egress device can not be loopback device for this route");
        return -EINVAL;
    }
    if (need_addr_check && ipv6_chk_addr_and_flags(net, gw_addr, dev, skip_dev, 0, 0)) {
        nl_set_err_msg(extack, "Gateway can not be a local address");
        return -EINVAL;
    }
    return 0;
}

// Empties the nexthop's cached route clone.
void fib6_nh_drop_dsts(fib6_nh* fib6_nh)
{
    // The slot is null before it is allocated and after fib6_nh_release, so a call in either state
    // does nothing.
    if (!fib6_nh->pcpu_routes)
        return;
    // The exchange takes the clone out in one step, so two callers can never both release it.
    rt6_info* pcpu_rt = xchg(&fib6_nh->pcpu_routes[0], static_cast<rt6_info*>(nullptr));
    if (pcpu_rt) {
        // Others may still hold the clone after the nexthop is gone. Its device is let go first,
        // so that a remaining user does not keep the device pinned.
        dst_dev_put(&pcpu_rt->dst);
        dst_release(&pcpu_rt->dst);
    }
}

}  // namespace

// Sets a nexthop up from cfg. On success it owns the reference to its device, and fib6_nh_release
// gives it back; on failure it keeps nothing. The reference to the IPv6 state serves the checks
// only and is dropped either way. Reject routes jump past the gateway and device checks.
int fib6_nh_init(struct net* net, fib6_nh* fib6_nh, fib6_config* cfg, gfp_t gfp_flags, netlink_ext_ack* extack)
{
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    int err;

    fib6_nh->nh_common.nhc_family = AF_INET6;
    // A nexthop for a forwarding database is just a gateway address. No device is looked up, and
    // no weight or clone slot is set.
    if (cfg->fc_is_fdb) {
        fib6_nh->nh_common.nhc_gw.ipv6 = cfg->fc_gateway;
        fib6_nh->nh_common.nhc_gw_family = AF_INET6;
        return 0;
    }
    // Preset for the jumps to out below that set no error of their own.
    err = -ENODEV;
    if (cfg->fc_ifindex) {
        dev = netdev_get_by_index(net, cfg->fc_ifindex, nullptr, gfp_flags);
        if (!dev)
            goto out;
        idev = in6_dev_get(dev);
        if (!idev)
            goto out;
    }
    // The onlink promise concerns one particular link, so the device must be named and up, even if
    // fc_ignore_dev_down is set.
    if (cfg->fc_flags & RTNH_F_ONLINK) {
        if (!dev) {
            nl_set_err_msg(extack, "Nexthop device required for onlink");
            goto out;
        }
        if (!(dev->flags & IFF_UP)) {
            nl_set_err_msg(extack, "Nexthop device is not up");
            err = -ENETDOWN;
            goto out;
        }
        fib6_nh->nh_common.nhc_flags |= RTNH_F_ONLINK;
    }
    fib6_nh->nh_common.nhc_weight = 1;

    // A reject route leaves through the loopback device, whatever the request named.
    if (cfg->fc_flags & RTF_REJECT) {
        // Both references to the named device are given back before the variables are reused for
        // the loopback device; otherwise they would leak.
        if (dev) {
            dev_put(dev);
            if (idev)
                in6_dev_put(idev);
        }
        dev = net->loopback_dev;
        dev_hold(dev);
        idev = in6_dev_get(dev);
        if (!idev) {
            err = -ENODEV;
            goto out;
        }
        goto pcpu_alloc;
    }

    if (cfg->fc_flags & RTF_GATEWAY) {
        err = ip6_validate_gw(net, cfg, &dev, &idev, extack);
        if (err)
            goto out;
        fib6_nh->nh_common.nhc_gw.ipv6 = cfg->fc_gateway;
        fib6_nh->nh_common.nhc_gw_family = AF_INET6;
    }
    // A successful gateway check left err at 0, so it is set again for the next jump.
    err = -ENODEV;
    if (!dev)
        goto out;
    if (!idev || idev->conf.disable_ipv6) {
        nl_set_err_msg(extack, "IPv6 is disabled on nexthop device");
        err = -EACCES;
        goto out;
    }
    // addrconf_f6i_alloc sets fc_ignore_dev_down, so that the route of an address can be made
    // while its device is still down.
    if (!(dev->flags & IFF_UP) && !cfg->fc_ignore_dev_down) {
        nl_set_err_msg(extack, "Nexthop device is not up");
        err = -ENETDOWN;
        goto out;
    }
    // Local and anycast routes deliver to this host and need no carrier. For the others a missing
    // carrier is no error: the mark is kept, and rt6_is_dead later decides what it means.
    if (!(cfg->fc_flags & (RTF_LOCAL | RTF_ANYCAST)) && !netif_carrier_ok(dev))
        fib6_nh->nh_common.nhc_flags |= RTNH_F_LINKDOWN;
    err = fib_nh_common_init(net, &fib6_nh->nh_common, cfg->fc_encap, cfg->fc_encap_type, cfg, gfp_flags, extack);
    if (err)
        goto out;

pcpu_alloc:
    // An array with a single slot for the cached clone, zeroed so that fib6_nh_drop_dsts finds
    // null until a clone is stored.
    fib6_nh->pcpu_routes = static_cast<rt6_info**>(kzalloc(sizeof(rt6_info*), gfp_flags));
    if (!fib6_nh->pcpu_routes) {
        err = -ENOMEM;
        goto out;
    }
    // From here the nexthop owns the device reference. Nothing after this line can fail, so the
    // error block never drops a reference that has already moved.
    fib6_nh->nh_common.nhc_dev = dev;
    fib6_nh->nh_common.nhc_oif = dev->ifindex;
    err = 0;
out:
    if (idev)
        in6_dev_put(idev);
    if (err) {
        // The device reference has not moved into the nexthop: release what the common part holds
        // and drop the device.
        fib6_nh->nh_common.nhc_dev = nullptr;
        fib_nh_common_release(&fib6_nh->nh_common);
        // Clearing the released pointers lets a later release of the same nexthop pass over them
        // without freeing them twice.
        fib6_nh->nh_common.nhc_pcpu_rth_output = nullptr;
        fib6_nh->nh_common.nhc_lwtstate = nullptr;
        if (dev)
            dev_put(dev);
    }
    return err;
}

void fib6_nh_release(fib6_nh* fib6_nh)
{
    {
        rcu_read_guard rcu;
        fib6_nh_flush_exceptions(fib6_nh, nullptr);
        // The lowest bit of the bucket pointer is a mark and not part of the address. The values 0
        // and 1 therefore mean that no memory is attached, and the bit is masked off before
        // freeing: 0x1001 frees 0x1000.
        unsigned long bucket = reinterpret_cast<unsigned long>(fib6_nh->exception_bucket);
        if (bucket > 1) {
            fib6_nh->exception_bucket = nullptr;
            kfree(reinterpret_cast<void*>(bucket & ~1ul));
        }
    }
    // The clone has to be taken out before its slot array is freed, and the common part goes last.
    fib6_nh_drop_dsts(fib6_nh);
    kfree(fib6_nh->pcpu_routes);
    fib6_nh->pcpu_routes = nullptr;
    fib_nh_common_release(&fib6_nh->nh_common);
}

void fib6_nh_release_dsts(fib6_nh* fib6_nh) { fib6_nh_drop_dsts(fib6_nh); }

// ---- Route creation ----

fib6_info* ip6_route_info_create(fib6_config* cfg, gfp_t gfp_flags, netlink_ext_ack* extack)
{
    // Returns a route that is not yet in any table, with one reference for the caller, or an
    // ERR_PTR but never null. Once rt exists there are two ways out: out_free for a route without
    // a nexthop yet, and out for a full release.
    struct net* net = cfg->fc_nlinfo.nl_net;
    fib6_table* table = nullptr;
    nexthop* nh = nullptr;
    struct fib6_nh* fib6_nh;
    fib6_info* rt;
    int err = -EINVAL;

    if (cfg->fc_flags & RTF_PCPU) {
        nl_set_err_msg(extack, "Userspace can not set RTF_PCPU");
        return static_cast<fib6_info*>(ERR_PTR(err));
    }
    if (cfg->fc_flags & RTF_CACHE) {
        nl_set_err_msg(extack, "Userspace can not set RTF_CACHE");
        return static_cast<fib6_info*>(ERR_PTR(err));
    }
    if (cfg->fc_type > RTN_MAX) {
        nl_set_err_msg(extack, "Invalid route type");
        return static_cast<fib6_info*>(ERR_PTR(err));
    }
    // The lengths are tested here as well because cfg does not always come from a netlink message;
    // addrconf_f6i_alloc, for one, builds its own.
    if (cfg->fc_dst_len > 128) {
        nl_set_err_msg(extack, "Invalid prefix length");
        return static_cast<fib6_info*>(ERR_PTR(err));
    }
    if (cfg->fc_src_len > 128) {
        nl_set_err_msg(extack, "Invalid source address length");
        return static_cast<fib6_info*>(ERR_PTR(err));
    }
    if (cfg->fc_nh_id) {
        // No reference is held yet. nexthop_get takes it further down and fails if the object is
        // being deleted.
        nh = nexthop_find_by_id(net, cfg->fc_nh_id);
        if (!nh) {
            nl_set_err_msg(extack, "Nexthop id does not exist");
            return static_cast<fib6_info*>(ERR_PTR(err));
        }
        err = fib6_check_nexthop(nh, cfg, extack);
        if (err)
            return static_cast<fib6_info*>(ERR_PTR(err));
    }

    err = -ENOBUFS;
    // A request without NLM_F_CREATE is expected to find its table. If the table is missing it is
    // still created, but with a warning. Callers inside the kernel pass no nlh and create it
    // silently.
    if (cfg->fc_nlinfo.nlh && !(cfg->fc_nlinfo.nlh->nlmsg_flags & NLM_F_CREATE)) {
        table = fib6_get_table(net, cfg->fc_table);
        if (!table) {
            pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
            table = fib6_new_table(net, cfg->fc_table);
        }
    } else {
        table = fib6_new_table(net, cfg->fc_table);
    }
    if (!table)
        return static_cast<fib6_info*>(ERR_PTR(err));

    err = -ENOMEM;
    // With a nexthop object no fib6_nh is allocated in the route, so code must look at rt->nh
    // before it reads rt->fib6_nh.
    rt = fib6_info_alloc(gfp_flags, !nh);
    if (!rt)
        return static_cast<fib6_info*>(ERR_PTR(err));

    {
        metrics_block* m = ip_fib_metrics_init(cfg->fc_mx, cfg->fc_mx_len, extack);
        if (IS_ERR(m)) {
            err = int(PTR_ERR(m));
            // The route must not be left with an error value as its metrics pointer. Nothing else
            // is attached yet, so a plain kfree is enough.
            rt->metrics = &default_metrics;
            kfree(rt);
            return static_cast<fib6_info*>(ERR_PTR(err));
        }
        rt->metrics = m;
    }

    if (cfg->fc_flags & RTF_ADDRCONF)
        rt->dst_nocount = true;
    // rt->expires is an absolute time: a lifetime worth 500 jiffies set at jiffies 10000 gives
    // 10500.
    if (cfg->fc_flags & RTF_EXPIRES)
        rt->expires = jiffies + clock_t_to_jiffies(cfg->fc_expires);
    else
        rt->expires = 0;

    if (cfg->fc_protocol == RTPROT_UNSPEC)
        cfg->fc_protocol = RTPROT_BOOT;
    rt->protocol = u8(cfg->fc_protocol);
    rt->table = table;
    rt->metric = cfg->fc_metric;
    rt->type = cfg->fc_type ? u8(cfg->fc_type) : u8(RTN_UNICAST);
    // RTF_GATEWAY is a flag of the request only. For a stored route, the nexthop's nhc_gw_family
    // tells whether there is a gateway.
    rt->flags = cfg->fc_flags & ~RTF_GATEWAY;
    if (!(cfg->fc_flags & RTF_EXPIRES))
        rt->flags &= ~RTF_EXPIRES;

    // Bits beyond the prefix are cleared, so that requests for the same prefix store the same key.
    // With a length of 64 the last 8 bytes become zero.
    ipv6_addr_prefix(&rt->dst.addr, &cfg->fc_dst, cfg->fc_dst_len);
    rt->dst.plen = cfg->fc_dst_len;
    ipv6_addr_prefix(&rt->src.addr, &cfg->fc_src, cfg->fc_src_len);
    rt->src.plen = cfg->fc_src_len;

    if (nh) {
        if (rt->src.plen) {
            nl_set_err_msg(extack, "Nexthops can not be used with source routing");
            err = -EINVAL;
            goto out_free;
        }
        // rt->nh is still null here, so out_free can drop the route without putting a reference
        // that was never taken.
        if (!nexthop_get(nh)) {
            nl_set_err_msg(extack, "Nexthop has been deleted");
            err = -ENOENT;
            goto out_free;
        }
        rt->nh = nh;
        // Any nexthop of the object will do, since it only supplies the device for the preferred
        // source check below. It may be null.
        fib6_nh = nexthop_find_fib6_nh(nh, [](struct fib6_nh*) { return true; });
    } else {
        err = fib6_nh_init(net, rt->fib6_nh, cfg, gfp_flags, extack);
        if (err)
            goto out;
        fib6_nh = rt->fib6_nh;
        // A route out of the loopback device to somewhere else is a reject route, unless it is
        // a local or anycast one.
        net_device* dev = fib6_nh->nh_common.nhc_dev;
        if ((cfg->fc_flags & RTF_REJECT) ||
            (dev && (dev->flags & IFF_LOOPBACK) && !ipv6_addr_loopback(&cfg->fc_dst) &&
             !(cfg->fc_flags & (RTF_LOCAL | RTF_ANYCAST)))) {
            // The flags are assigned and not added, so the others from the request are gone,
            // RTF_EXPIRES among them.
            rt->flags = RTF_REJECT | RTF_NONEXTHOP;
        }
    }

    if (!ipv6_addr_any(&cfg->fc_prefsrc)) {
        net_device* dev = fib6_nh ? fib6_nh->nh_common.nhc_dev : nullptr;
        // The preferred source must be an address of this host. Without a device the check covers
        // all of them.
        if (!ipv6_chk_addr(net, &cfg->fc_prefsrc, dev, 0)) {
            nl_set_err_msg(extack, "Invalid source address");
            err = -EINVAL;
            goto out;
        }
        rt->prefsrc.addr = cfg->fc_prefsrc;
        // The length also serves as the sign that a preferred source is set, which rt6_fill_node
        // tests.
        rt->prefsrc.plen = 128;
    } else {
        rt->prefsrc.plen = 0;
    }
    return rt;

out:
    fib6_info_release(rt);
    return static_cast<fib6_info*>(ERR_PTR(err));
out_free:
    ip_fib_metrics_put(rt->metrics);
    rt->metrics = &default_metrics;
    kfree(rt);
    return static_cast<fib6_info*>(ERR_PTR(err));
}

namespace {

// Inserts a made route into its table with bottom halves disabled.
int fib6_add_bh(fib6_info* rt, nl_info* info, netlink_ext_ack* extack)
{
    // The table was chosen at creation, and its lock guards the tree. Routes are also inserted
    // from softirq, which could spin forever on a lock held by the code it interrupted on the same
    // CPU, hence the disabled bottom halves.
    fib6_table* table = rt->table;
    spin_bh_guard g(&table->lock);
    int err = fib6_add(&table->root, rt, info, extack);
    return err;
}

}  // namespace

int ip6_route_add(fib6_config* cfg, gfp_t gfp_flags, netlink_ext_ack* extack)
{
    fib6_info* rt = ip6_route_info_create(cfg, gfp_flags, extack);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    int err = fib6_add_bh(rt, &cfg->fc_nlinfo, extack);
    // The tree holds its own reference to an inserted route. The one from creation is dropped in
    // both cases, and after a failed insert this frees the route.
    fib6_info_release(rt);
    return err;
}

// Unlike ip6_route_add, this leaves the caller's reference alone. The nl_info has no request
// header, so the insert runs without netlink flags.
int ip6_ins_rt(struct net* net, fib6_info* rt)
{
    nl_info info = {};
    info.nl_net = net;
    return fib6_add_bh(rt, &info, nullptr);
}

// Makes the route for one address of this host, with the full length of 128, but does not insert
// it; ip6_ins_rt can do that. A failure is passed on as an ERR_PTR, so the result must be tested
// with IS_ERR.
fib6_info* addrconf_f6i_alloc(struct net* net, inet6_dev* idev, const in6_addr* addr, bool anycast,
                              gfp_t gfp_flags, netlink_ext_ack* extack)
{
    u32 tb_id;
    {
        rcu_read_guard rcu;
        tb_id = l3mdev_fib_table_rcu(idev->dev);
    }
    fib6_config cfg = {};
    cfg.fc_table = tb_id ? tb_id : u32(RT_TABLE_LOCAL);
    cfg.fc_ifindex = idev->dev->ifindex;
    cfg.fc_flags = RTF_UP | RTF_NONEXTHOP;
    cfg.fc_dst = *addr;
    cfg.fc_dst_len = 128;
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_nlinfo.nl_net = net;
    cfg.fc_ignore_dev_down = true;
    if (anycast) {
        cfg.fc_type = RTN_ANYCAST;
        cfg.fc_flags |= RTF_ANYCAST;
    } else {
        cfg.fc_type = RTN_LOCAL;
        cfg.fc_flags |= RTF_LOCAL;
    }
    fib6_info* f6i = ip6_route_info_create(&cfg, gfp_flags, extack);
    if (!IS_ERR(f6i)) {
        f6i->dst_nocount = true;
        const ipv6_devconf* all = net->ipv6.devconf_all;
        // Policy checks can be switched off for all devices or for this one. Anycast routes are
        // not given this exemption.
        if (!anycast && ((all && all->disable_policy) || idev->conf.disable_policy))
            f6i->dst_nopolicy = true;
    }
    return f6i;
}

// Attributes inside a multipath block have not been through the message policy, so the length is
// checked here before the copy.
int fib6_gw_from_attr(in6_addr* gw, nlattr* nla, netlink_ext_ack* extack)
{
    if (nla_len(nla) < int(sizeof(*gw))) {
        nl_set_err_msg_attr(extack, nla, "Invalid IPv6 address in RTA_GATEWAY");
        return -EINVAL;
    }
    memcpy(gw, nla_data(nla), sizeof(*gw));
    return 0;
}

// ---- Multipath routes ----

namespace {

// One member collected by ip6_route_multipath_add. It owns a reference to f6i, and r_cfg keeps the
// request the route was made from, so that a rollback can delete exactly this member.
struct rt6_nh {
    fib6_info* f6i;
    fib6_config r_cfg;
    list_head next;
};

// Compares device, gateway and encapsulation but not the weight, so the same nexthop listed twice
// with different weights is a duplicate.
bool rt6_nh_equal(fib6_info* a, fib6_info* b)
{
    const fib_nh_common& x = a->fib6_nh[0].nh_common;
    const fib_nh_common& y = b->fib6_nh[0].nh_common;
    return x.nhc_dev == y.nhc_dev && ipv6_addr_equal(&x.nhc_gw.ipv6, &y.nhc_gw.ipv6) &&
           !lwtunnel_cmp_encap(x.nhc_lwtstate, y.nhc_lwtstate);
}

// On success the list takes over the caller's reference to rt. On -EEXIST or -ENOMEM the reference
// stays with the caller, who must release it.
int ip6_route_info_append(list_head* rt6_nh_list, fib6_info* rt, const fib6_config* r_cfg)
{
    rt6_nh* nh;
    list_for_each_entry(nh, rt6_nh_list, next) {
        if (rt6_nh_equal(nh->f6i, rt))
            return -EEXIST;
    }
    nh = static_cast<rt6_nh*>(kzalloc(sizeof(*nh), GFP_KERNEL));
    if (!nh)
        return -ENOMEM;
    nh->f6i = rt;
    nh->r_cfg = *r_cfg;
    list_add_tail(&nh->next, rt6_nh_list);
    return 0;
}

void ip6_route_mpath_notify(fib6_info* rt, fib6_info* rt_last, nl_info* info, unsigned int nlflags)
{
    // With append the first route of the group is reported, whichever member was added last.
    if ((nlflags & NLM_F_APPEND) && rt_last && rt_last->sibling_count)
        rt = list_first_entry(&rt_last->siblings, fib6_info, siblings);
    if (rt)
        inet6_rt_notify(RTM_NEWROUTE, rt, info, nlflags);
}

// Whether the in-kernel listeners hear of a new multipath route: it heads its node, or joins the
// multipath group that does.
bool ip6_route_mpath_should_notify(const fib6_info* rt)
{
    fib6_node* fn = rcu_dereference_raw(rt->node);
    if (!fn)
        return false;
    fib6_info* leaf = rcu_dereference_raw(fn->leaf);
    if (!leaf)
        return false;
    if (leaf == rt)
        return true;
    return rt6_qualify_for_ecmp(rt) && rt->metric == leaf->metric && rt6_qualify_for_ecmp(leaf);
}

}  // namespace

// Works in three steps: make a route for each member, insert them one by one, then notify once.
// The local list holds a reference per member, and once it has one, each way out, success
// included, runs through cleanup. If an insert or a listener fails, the members already inserted
// are deleted again.
int ip6_route_multipath_add(fib6_config* cfg, netlink_ext_ack* extack)
{
    fib6_info* rt_notif = nullptr;
    fib6_info* rt_last = nullptr;
    nl_info* info = &cfg->fc_nlinfo;
    fib6_config r_cfg;
    const rtnexthop* rtnh;
    fib6_info* rt;
    rt6_nh *err_nh = nullptr, *nh, *nh_safe;
    u16 nlflags = NLM_F_CREATE;
    int remaining, attrlen, err = 1, nhn = 0;
    // Read at the start, because the insert loop clears NLM_F_REPLACE in this same header.
    bool replace = info->nlh && (info->nlh->nlmsg_flags & NLM_F_REPLACE);
    // The request header is changed while the members are inserted; the caller's copy is kept.
    nlmsghdr* nlh_w = const_cast<nlmsghdr*>(info->nlh);
    list_head rt6_nh_list;
    INIT_LIST_HEAD(&rt6_nh_list);

    if (replace)
        nlflags = NLM_F_REPLACE;
    if (info->nlh && (info->nlh->nlmsg_flags & NLM_F_APPEND))
        nlflags |= NLM_F_APPEND;

    remaining = cfg->fc_mp_len;
    rtnh = reinterpret_cast<const rtnexthop*>(cfg->fc_mp);
    // Collect every member first: a route per nexthop, refused before anything is inserted.
    while (rtnh_ok(rtnh, remaining)) {
        // Each member starts from the common request, so prefix, table and metric are shared and
        // only its own values are replaced. Copying afresh keeps one member's gateway out of the
        // next.
        memcpy(&r_cfg, cfg, sizeof(*cfg));
        if (rtnh->rtnh_ifindex)
            r_cfg.fc_ifindex = rtnh->rtnh_ifindex;
        // A member with nothing behind its fixed part gives 0 and keeps the gateway and
        // encapsulation of the common request.
        attrlen = int(rtnh->rtnh_len) - RTNH_LENGTH;
        if (attrlen > 0) {
            const nlattr* attrs = rtnh_attrs(rtnh);
            nlattr* nla = nla_find(attrs, attrlen, RTA_GATEWAY);
            if (nla) {
                err = fib6_gw_from_attr(&r_cfg.fc_gateway, nla, extack);
                if (err)
                    goto cleanup;
                r_cfg.fc_flags |= RTF_GATEWAY;
            }
            // Assigned even when nothing is found, so a member that has attributes but no
            // encapsulation does not inherit fc_encap from the request.
            r_cfg.fc_encap = nla_find(attrs, attrlen, RTA_ENCAP);
            nla = nla_find(attrs, attrlen, RTA_ENCAP_TYPE);
            if (nla)
                r_cfg.fc_encap_type = nla_get_u16(nla);
        }
        r_cfg.fc_flags |= (rtnh->rtnh_flags & RTNH_F_ONLINK);
        rt = ip6_route_info_create(&r_cfg, GFP_KERNEL, extack);
        if (IS_ERR(rt)) {
            err = int(PTR_ERR(rt));
            goto cleanup;
        }
        if (!rt6_qualify_for_ecmp(rt)) {
            err = -EINVAL;
            nl_set_err_msg(extack, "Device only routes can not be added for IPv6 using the multipath API.");
            // The route is not on the list yet, so cleanup would not release it.
            fib6_info_release(rt);
            goto cleanup;
        }
        // rtnh_hops holds the weight less one: 0 means weight 1 and 4 means weight 5. This
        // replaces the default set by fib6_nh_init.
        rt->fib6_nh[0].nh_common.nhc_weight = rtnh->rtnh_hops + 1;
        err = ip6_route_info_append(&rt6_nh_list, rt, &r_cfg);
        if (err) {
            fib6_info_release(rt);
            goto cleanup;
        }
        rtnh = rtnh_next(rtnh, &remaining);
    }

    if (list_empty(&rt6_nh_list)) {
        nl_set_err_msg(extack, "Invalid nexthop configuration - no valid nexthops");
        return -EINVAL;
    }

    // One notification for the whole group, sent after the inserts.
    info->skip_notify = 1;
    // Both marks are set after the copies in r_cfg were made. The deletes of a rollback use those
    // copies and so still carry the caller's own notification settings.
    info->skip_notify_kernel = 1;

    err_nh = nullptr;
    list_for_each_entry(nh, &rt6_nh_list, next) {
        // The table lock is taken anew for each member, so readers can see the group while it is
        // still growing.
        err = fib6_add_bh(nh->f6i, info, extack);
        if (err) {
            if (replace && nhn)
                nl_set_err_msg(extack, "ipv6: multipath route replace failed (check consistency of installed routes)");
            err_nh = nh;
            goto add_errout;
        }
        if (!rt_notif)
            rt_notif = nh->f6i;
        rt_last = nh->f6i;
        // Later members join the first: no exclusive or replacing insert after it.
        if (nlh_w) {
            // Left in place, NLM_F_EXCL would make the second member collide with the first, and
            // NLM_F_REPLACE would make it push the first out.
            nlh_w->nlmsg_flags &= ~(NLM_F_EXCL | NLM_F_REPLACE);
            nlh_w->nlmsg_flags |= NLM_F_CREATE;
        }
        nhn++;
    }

    if (ip6_route_mpath_should_notify(rt_notif)) {
        // Tells a new group from an extended one. Three members inserted on their own give a
        // sibling_count of 2, equal to nhn - 1, and so a replace event. The same three joining a
        // group of two give 4, and so an append event.
        fib_event_type fib_event = rt_notif->sibling_count == unsigned(nhn - 1) ? FIB_EVENT_ENTRY_REPLACE
                                                                                : FIB_EVENT_ENTRY_APPEND;
        err = call_fib6_multipath_entry_notifiers(info->nl_net, fib_event, rt_notif, unsigned(nhn - 1), extack);
        if (err) {
            // The listeners refused the group: take every member out again.
            err_nh = nullptr;
            goto add_errout;
        }
    }
    ip6_route_mpath_notify(rt_notif, rt_last, info, nlflags);
    goto cleanup;

add_errout:
    // What was inserted is announced, then deleted member by member.
    if (rt_notif)
        ip6_route_mpath_notify(rt_notif, rt_last, info, nlflags);
    list_for_each_entry(nh, &rt6_nh_list, next) {
        // err_nh is the member whose insert failed, so the deletes stop before it. After a refusal
        // by the listeners it is null, and the walk covers the whole list.
        if (err_nh == nh)
            break;
        ip6_route_del(&nh->r_cfg, extack);
    }

cleanup:
    // Drops the references from creation; routes that were inserted live on by the tree's
    // reference. The safe form of the walk is needed because nh is freed inside the loop.
    list_for_each_entry_safe(nh, nh_safe, &rt6_nh_list, next) {
        fib6_info_release(nh->f6i);
        list_del(&nh->next);
        kfree(nh);
    }
    return err;
}

// ---- Upper bounds of a multipath group ----

namespace {

// A dead member gets no share of the traffic. A lost carrier counts only if the device is set to
// ignore such routes, or if it has no IPv6 state to ask.
bool rt6_is_dead(const fib6_info* rt)
{
    const fib_nh_common& nhc = rt->fib6_nh[0].nh_common;
    if (nhc.nhc_flags & RTNH_F_DEAD)
        return true;
    if (nhc.nhc_flags & RTNH_F_LINKDOWN) {
        const inet6_dev* idev = nhc.nhc_dev ? __in6_dev_get(nhc.nhc_dev) : nullptr;
        if (!idev || idev->conf.ignore_routes_with_linkdown)
            return true;
    }
    return false;
}

// The result is 0 when all members are dead. rt6_upper_bound_set tests for that before it divides.
int rt6_multipath_total_weight(fib6_info* rt)
{
    int total = 0;
    if (!rt6_is_dead(rt))
        total += rt->fib6_nh[0].nh_common.nhc_weight;
    fib6_info* iter;
    list_for_each_entry(iter, &rt->siblings, siblings) {
        if (!rt6_is_dead(iter))
            total += iter->fib6_nh[0].nh_common.nhc_weight;
    }
    return total;
}

// Gives a member the top of its slice of a 31-bit hash range. *weight is the running sum of the
// live members so far, and total / 2 rounds to the nearest value. Weights 1 and 3 with total 4
// give 536870911 and 2147483647, so the first gets a quarter of the range. A dead member gets -1,
// below any hash in the range, and leaves *weight unchanged.
void rt6_upper_bound_set(fib6_info* rt, int* weight, int total)
{
    int upper_bound = -1;
    if (!rt6_is_dead(rt) && total > 0) {
        *weight += rt->fib6_nh[0].nh_common.nhc_weight;
        upper_bound = int(s64(((u64(u32(*weight)) << 31) + u64(total / 2)) / u64(total)) - 1);
    }
    atomic_set(&rt->fib6_nh[0].nh_common.nhc_upper_bound, upper_bound);
}

// The first route of the node's list with the group's metric that can be in a group.
fib6_info* rt6_multipath_first_sibling(fib6_info* rt)
{
    // A member being inserted is not linked to its node yet: its group's others are.
    fib6_node* fn = rcu_dereference_raw(rt->node);
    fib6_info* sibling;
    list_for_each_entry(sibling, &rt->siblings, siblings) {
        // The test comes before the step, so a node found in rt itself or in an earlier sibling
        // ends the walk.
        if (fn)
            break;
        fn = rcu_dereference_raw(sibling->node);
    }
    if (!fn)
        return nullptr;
    for (fib6_info* iter = rcu_dereference_raw(fn->leaf); iter; iter = rcu_dereference_raw(iter->next)) {
        if (iter->metric != rt->metric)
            continue;
        if (rt6_qualify_for_ecmp(iter))
            return iter;
    }
    return nullptr;
}

}  // namespace

// Recomputes the bounds of the whole group, whichever member is passed in. They are cumulative, so
// the work has to start at the group's first route and follow its sibling order.
void rt6_multipath_rebalance(fib6_info* rt)
{
    // Nothing to balance, or the whole group is about to go.
    if (!rt->sibling_count || rt->should_flush)
        return;
    fib6_info* first = rt6_multipath_first_sibling(rt);
    if (WARN_ON_ONCE(!first))
        return;
    // The total must be complete before the first bound is set, since each bound is a share of it.
    // weight then carries the running sum from one call to the next.
    int total = rt6_multipath_total_weight(first);
    int weight = 0;
    rt6_upper_bound_set(first, &weight, total);
    fib6_info* iter;
    list_for_each_entry(iter, &first->siblings, siblings)
        rt6_upper_bound_set(iter, &weight, total);
}

}  // namespace orvek
