// The legacy route ioctls: SIOCADDRT and SIOCDELRT with a route record
// already copied from the caller, turned into a fib_config and applied to
// a table under the RTNL.
#include <orvek/byteorder.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/in_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink_abi.h>
#include <orvek/nlattr.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "fib_lookup.h"

namespace orvek {

namespace {

// The number of leading ones of a contiguous mask, or -1.
int bad_mask_len(u32 mask)
{
    u32 inv = ~mask;
    if (inv & (inv + 1))
        return -1;
    return mask ? 32 - __builtin_ctz(mask) : 0;
}

void put_metric(u8* buf, int* len, u16 type, u32 value)
{
    u16 alen = 8;
    memcpy(buf + *len, &alen, 2);
    memcpy(buf + *len + 2, &type, 2);
    memcpy(buf + *len + 4, &value, 4);
    *len += 8;
}

int rtentry_to_fib_config(struct net* net, int cmd, const rtentry* rt, fib_config* cfg, u8* metrics_buf)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->fc_nlinfo.nl_net = net;
    if (rt->rt_dst.family != AF_INET)
        return -EAFNOSUPPORT;
    u32 addr = be32_to_cpu(be32(rt->rt_dst.addr));
    int plen = 32;
    if (!(rt->rt_flags & RTF_HOST)) {
        u32 mask = be32_to_cpu(be32(rt->rt_genmask.addr));
        if (rt->rt_genmask.family != AF_INET) {
            if (mask || rt->rt_genmask.family)
                return -EAFNOSUPPORT;
        }
        plen = bad_mask_len(mask);
        if (plen < 0 || (addr & ~mask))
            return -EINVAL;
    }
    cfg->fc_dst_len = u8(plen);
    cfg->fc_dst = cpu_to_be32(addr);
    if (cmd != SIOCDELRT) {
        cfg->fc_nlflags = NLM_F_CREATE;
        cfg->fc_protocol = RTPROT_BOOT;
    }
    if (rt->rt_metric)
        cfg->fc_priority = u32(rt->rt_metric - 1);
    if (rt->rt_flags & RTF_REJECT) {
        cfg->fc_scope = RT_SCOPE_HOST;
        cfg->fc_type = RTN_UNREACHABLE;
        return 0;
    }
    cfg->fc_scope = RT_SCOPE_NOWHERE;
    cfg->fc_type = RTN_UNICAST;
    if (rt->rt_dev) {
        char devname[IFNAMSIZ];
        if (copy_from_user(devname, reinterpret_cast<const void __user*>(uintptr_t(rt->rt_dev)), IFNAMSIZ - 1))
            return -EFAULT;
        devname[IFNAMSIZ - 1] = 0;
        char* colon = strchr(devname, ':');
        if (colon)
            *colon = 0;
        net_device* dev = __dev_get_by_name(net, devname);
        if (!dev)
            return -ENODEV;
        cfg->fc_oif = dev->ifindex;
        cfg->fc_table = l3mdev_fib_table_by_index(net, dev->ifindex);
        if (colon) {
            in_device* in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev)
                return -ENODEV;
            *colon = ':';
            in_ifaddr* ifa;
            in_dev_for_each_ifa_rtnl(ifa, in_dev) {
                if (strcmp(ifa->ifa_label, devname) == 0)
                    break;
            }
            if (!ifa)
                return -ENODEV;
            cfg->fc_prefsrc = ifa->ifa_local;
        }
    }
    u32 gw = be32_to_cpu(be32(rt->rt_gateway.addr));
    if (rt->rt_gateway.family == AF_INET && gw) {
        cfg->fc_gw_family = 2;
        cfg->fc_gw4 = cpu_to_be32(gw);
        if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type_table(net, cfg->fc_gw4, cfg->fc_table) == RTN_UNICAST)
            cfg->fc_scope = RT_SCOPE_UNIVERSE;
    }
    if (!cfg->fc_table)
        cfg->fc_table = RT_TABLE_MAIN;
    if (cmd == SIOCDELRT)
        return 0;
    if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw_family)
        return -EINVAL;
    if (cfg->fc_scope == RT_SCOPE_NOWHERE)
        cfg->fc_scope = RT_SCOPE_LINK;
    if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
        int len = 0;
        if (rt->rt_flags & RTF_MTU)
            put_metric(metrics_buf, &len, RTAX_ADVMSS, rt->rt_mtu - 40);
        if (rt->rt_flags & RTF_WINDOW)
            put_metric(metrics_buf, &len, RTAX_WINDOW, rt->rt_window);
        if (rt->rt_flags & RTF_IRTT)
            put_metric(metrics_buf, &len, RTAX_RTT, u32(rt->rt_irtt) << 3);
        cfg->fc_mx = reinterpret_cast<const nlattr*>(metrics_buf);
        cfg->fc_mx_len = len;
    }
    return 0;
}

}  // namespace

int ip_rt_ioctl(struct net* net, unsigned int cmd, const rtentry* rt)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    rtnl_lock();
    fib_config cfg;
    alignas(4) u8 metrics[24];
    int err = rtentry_to_fib_config(net, int(cmd), rt, &cfg, metrics);
    if (!err) {
        if (cmd == SIOCDELRT) {
            fib_table* tb = fib_get_table(net, cfg.fc_table);
            err = tb ? fib_table_delete(net, tb, &cfg, nullptr) : -ESRCH;
        } else {
            fib_table* tb = fib_new_table(net, cfg.fc_table);
            err = tb ? fib_table_insert(net, tb, &cfg, nullptr) : -ENOBUFS;
        }
    }
    rtnl_unlock();
    return err;
}

}  // namespace orvek
