// The ARP table as user programs see it: the SIOCSARP, SIOCDARP and
// SIOCGARP ioctls, /proc/net/arp, and ARP's start-up.
//
// All ioctl work, the proxy-ARP switches included, runs under RTNL; each
// entry is read under its own lock.
#include <orvek/arp.h>

#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/flow.h>
#include <orvek/in_abi.h>
#include <orvek/in6.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/init.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/notifier.h>
#include <orvek/proc_fs.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

#include "arp_internal.h"

namespace orvek {

namespace {

be32 arpreq_ip(const arp_sockaddr& sa)
{
    be32 a;
    memcpy(&a, sa.sa_data + 2, 4);
    return a;
}

void arpreq_set_ip(arp_sockaddr& sa, be32 a) { memcpy(sa.sa_data + 2, &a, 4); }

constexpr u32 ALL_ONES = 0xFFFFFFFFu;

// Turns the proxy-ARP switch of dev (or of the namespace's "all" block)
// on or off.
int arp_req_set_proxy(struct net* net, net_device* dev, int on)
{
    if (!dev) {
        IPV4_DEVCONF_ALL(net, PROXY_ARP) = on;
        return 0;
    }
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -ENXIO;
    IN_DEV_CONF_SET(in_dev, PROXY_ARP, on);
    return 0;
}

int arp_req_set_public(struct net* net, arpreq* r, net_device* dev)
{
    be32 ip = arpreq_ip(r->arp_pa);
    be32 mask = arpreq_ip(r->arp_netmask);
    if (u32(mask) && u32(mask) != ALL_ONES)
        return -EINVAL;
    if (!dev && (r->arp_flags & ATF_COM)) {
        dev = dev_getbyhwaddr(net, r->arp_ha.sa_family, r->arp_ha.sa_data);
        if (!dev)
            return -ENODEV;
    }
    if (u32(mask)) {
        if (!pneigh_lookup(&arp_tbl, net, &ip, dev, 1))
            return -ENOBUFS;
        return 0;
    }
    return arp_req_set_proxy(net, dev, 1);
}

// The device of the route to ip, when the request names none: only a
// route on a link (no gateway) gives one.
int arp_req_dev_by_route(struct net* net, be32 ip, net_device** devp)
{
    ipv4_flow fl4{};
    fl4.daddr = ip;
    fl4.flowi4_tos = RTO_ONLINK;
    fl4.flowi4_iif = LOOPBACK_IFINDEX;
    rtable* rt = ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    net_device* dev = rt->dst.device;
    ip_rt_put(rt);
    if (!dev)
        return -EINVAL;
    *devp = dev;
    return 0;
}

int arp_req_set(struct net* net, arpreq* r, net_device* dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_set_public(net, r, dev);
    be32 ip = arpreq_ip(r->arp_pa);
    if (r->arp_flags & ATF_PERM)
        r->arp_flags |= ATF_COM;
    if (!dev) {
        int err = arp_req_dev_by_route(net, ip, &dev);
        if (err)
            return err;
    }
    if (r->arp_ha.sa_family != dev->type)
        return -EINVAL;
    neighbour* neigh = __neigh_create(&arp_tbl, &ip, dev, true);
    if (IS_ERR(neigh))
        return int(PTR_ERR(neigh));
    u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_AGED;
    const u8* lladdr = (r->arp_flags & ATF_COM) ? reinterpret_cast<const u8*>(r->arp_ha.sa_data) : nullptr;
    int err = neigh_update(neigh, lladdr, state, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    neigh_release(neigh);
    return err;
}

unsigned arp_state_to_flags(const neighbour* neigh)
{
    if (neigh->state & NUD_PERMANENT)
        return ATF_PERM | ATF_COM;
    if (neigh->state & NUD_USABLE)
        return ATF_COM;
    return 0;
}

int arp_req_get(arpreq* r, net_device* dev)
{
    be32 ip = arpreq_ip(r->arp_pa);
    neighbour* neigh = neigh_lookup(&arp_tbl, &ip, dev);
    if (!neigh)
        return -ENXIO;
    if (neigh->state == NUD_NO_RESOLVE) {
        neigh_release(neigh);
        return -ENXIO;
    }
    read_lock_bh(&neigh->entry_lock);
    unsigned len = dev->addr_len < sizeof(r->arp_ha.sa_data) ? dev->addr_len : sizeof(r->arp_ha.sa_data);
    memcpy(r->arp_ha.sa_data, neigh->ha, len);
    r->arp_flags = int(arp_state_to_flags(neigh));
    read_unlock_bh(&neigh->entry_lock);
    r->arp_ha.sa_family = dev->type;
    strscpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
    neigh_release(neigh);
    return 0;
}

int arp_req_delete_public(struct net* net, arpreq* r, net_device* dev)
{
    be32 ip = arpreq_ip(r->arp_pa);
    be32 mask = arpreq_ip(r->arp_netmask);
    if (u32(mask) == ALL_ONES)
        return pneigh_delete(&arp_tbl, net, &ip, dev);
    if (u32(mask))
        return -EINVAL;
    return arp_req_set_proxy(net, dev, 0);
}

int arp_req_delete(struct net* net, arpreq* r, net_device* dev)
{
    if (r->arp_flags & ATF_PUBL)
        return arp_req_delete_public(net, r, dev);
    be32 ip = arpreq_ip(r->arp_pa);
    if (!dev) {
        int err = arp_req_dev_by_route(net, ip, &dev);
        if (err)
            return err;
    }
    return arp_invalidate(dev, ip, true);
}

}  // namespace

int arp_ioctl(struct net* net, unsigned int cmd, void __user* arg)
{
    switch (cmd) {
    case SIOCDARP:
    case SIOCSARP:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        break;
    case SIOCGARP:
        break;
    default:
        return -EINVAL;
    }
    arpreq r;
    if (copy_from_user(&r, arg, sizeof(r)))
        return -EFAULT;
    r.arp_dev[15] = 0;
    if (r.arp_pa.sa_family != AF_INET)
        return -EPFNOSUPPORT;
    if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
        return -EINVAL;
    if (!(r.arp_flags & ATF_NETMASK))
        arpreq_set_ip(r.arp_netmask, cpu_to_be32(ALL_ONES));

    int err;
    rtnl_lock();
    net_device* dev = nullptr;
    if (r.arp_dev[0]) {
        dev = __dev_get_by_name(net, r.arp_dev);
        err = -ENODEV;
        if (!dev)
            goto out;
        if (!r.arp_ha.sa_family)
            r.arp_ha.sa_family = dev->type;
        err = -EINVAL;
        if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
            goto out;
    } else if (cmd == SIOCGARP) {
        err = -ENODEV;
        goto out;
    }
    switch (cmd) {
    case SIOCDARP:
        err = arp_req_delete(net, &r, dev);
        break;
    case SIOCSARP:
        err = arp_req_set(net, &r, dev);
        break;
    default:
        err = arp_req_get(&r, dev);
        break;
    }
out:
    rtnl_unlock();
    if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
        err = -EFAULT;
    return err;
}

// ---- /proc/net/arp ----

namespace {

// The hardware address as text: hex bytes, or an AX.25/NET/ROM callsign.
void arp_format_hw(char* out, size_t size, const u8* ha, unsigned len, unsigned short type)
{
    if (type == ARPHRD_AX25 || type == ARPHRD_NETROM) {
        size_t n = 0;
        for (unsigned i = 0; i < 6 && n + 1 < size; i++) {
            char c = char(ha[i] >> 1);
            if (c != ' ')
                out[n++] = c;
        }
        n += size_t(snprintf(out + n, size - n, "-%d", (ha[6] >> 1) & 0x0f));
        if (n == 0 || out[0] == '-' || out[0] == 0)
            strscpy(out, "*", size);
        return;
    }
    size_t n = 0;
    out[0] = 0;
    for (unsigned i = 0; i < len && i < 9; i++)
        n += size_t(snprintf(out + n, size - n, i ? ":%02x" : "%02x", ha[i]));
}

void arp_format_neigh_entry(seq_file* seq, neighbour* n)
{
    net_device* dev = n->device;
    char hbuffer[64];
    char tbuf[16];
    read_lock(&n->entry_lock);
    arp_format_hw(hbuffer, sizeof(hbuffer), n->ha, dev->addr_len, dev->type);
    be32 ip;
    memcpy(&ip, n->key, 4);
    snprintf(tbuf, sizeof(tbuf), "%pI4", &ip);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%-17s     *        %s\n", tbuf, unsigned(dev->type),
               arp_state_to_flags(n), hbuffer, dev->name);
    read_unlock(&n->entry_lock);
}

void arp_format_pneigh_entry(seq_file* seq, pneigh_entry* n)
{
    net_device* dev = n->device;
    char tbuf[16];
    snprintf(tbuf, sizeof(tbuf), "%pI4", n->key);
    seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, dev ? unsigned(dev->type) : 0u, 0xcu,
               "00:00:00:00:00:00", dev ? dev->name : "*");
}

void* arp_seq_start(seq_file* seq, loff_t* pos)
{
    return neigh_seq_start(seq, pos, &arp_tbl, NEIGH_SEQ_SKIP_NOARP);
}

int arp_seq_show(seq_file* seq, void* v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
        return 0;
    }
    auto* state = static_cast<neigh_seq_state*>(seq->private_);
    if (state->flags & NEIGH_SEQ_IS_PNEIGH)
        arp_format_pneigh_entry(seq, static_cast<pneigh_entry*>(v));
    else
        arp_format_neigh_entry(seq, static_cast<neighbour*>(v));
    return 0;
}

const seq_operations arp_seq_ops = {
    .start = arp_seq_start,
    .stop = neigh_seq_stop,
    .next = neigh_seq_next,
    .show = arp_seq_show,
};

int arp_net_init(struct net* net)
{
    if (!proc_create_net_data("arp", 0444, net->proc_net, &arp_seq_ops, sizeof(neigh_seq_state), nullptr))
        return -ENOMEM;
    return 0;
}

void arp_net_exit(struct net* net) { remove_proc_entry("arp", net->proc_net); }

pernet_operations arp_net_ops = {
    .list = {},
    .init = arp_net_init,
    .exit = arp_net_exit,
    .size = 0,
};

packet_type arp_packet_type = {
    .type = cpu_to_be16(ETH_P_ARP),
    .ignore_outgoing = false,
    .func = arp_rcv,
    .list = {},
};

notifier_block arp_netdev_notifier = {
    .notifier_call = arp_netdev_event,
};

}  // namespace

void arp_init()
{
    neigh_table_init(NEIGH_TBL_ARP, &arp_tbl);
    dev_add_pack(&arp_packet_type);
    if (register_pernet_subsys(&arp_net_ops))
        pr_err("arp: cannot register the per-namespace operations\n");
    if (neigh_sysctl_register(nullptr, &arp_tbl.defaults, nullptr))
        pr_err("arp: cannot register the default neighbour sysctls\n");
    register_netdevice_notifier(&arp_netdev_notifier);
}

}  // namespace orvek
