// IPv4 per-device configuration: the 33 values of every device, the
// namespace's "all" and "default" blocks, their sysctl directories under
// net/ipv4/conf, net/ipv4/ip_forward, the side effects of writing them, and
// the per-device configuration messages (types 80 to 82).
//
// Locking: the forwarding handler needs RTNL and takes it without waiting
// (restarting the system call when it is held elsewhere), because sysctl
// tables are unregistered under RTNL. The other handlers store single
// words without RTNL; readers load single words.
#include <orvek/bitmap.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/if_addr_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/neighbour.h>
#include <orvek/net_sysctl.h>
#include <orvek/netconf.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/nsproxy.h>
#include <orvek/printk.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

#include "devinet_internal.h"

namespace orvek {

namespace {

// Keeps the IPv4 settings of a network namespace in blocks of 33 numbered values: two blocks for
// the namespace and one embedded in the settings of each device that has IPv4. A sysctl entry
// points straight at one value and carries its block and namespace, so a handler stores the number
// first and then works out the side effects. A new namespace's blocks are filled and published
// before their directories appear, because handlers tell blocks apart by pointer. Netlink replies
// and notifications read the same blocks through one attribute table.
constexpr ipv4_devconf make_devconf(bool all)
{
    // Value initialisation clears the rest: other numbers 0, no state bits, no sysctl pointer.
    // Indexes count from 1 and the array from 0, hence the - 1.
    ipv4_devconf c{};
    c.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
    c.data[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000;
    c.data[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;
    c.data[IPV4_DEVCONF_ARP_EVICT_NOCARRIER - 1] = 1;
    // The one value in which the two blocks differ: make_devconf(true) leaves it 0,
    // make_devconf(false) sets it to 1.
    if (!all)
        c.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = 1;
    return c;
}

// The compiled "all" and "default" blocks every namespace starts from.
constexpr ipv4_devconf ipv4_devconf_all_init = make_devconf(true);
constexpr ipv4_devconf ipv4_devconf_dflt_init = make_devconf(false);

// A block that is neither of the namespace's two is the cnf member of an in_device. The
// comparisons must come first, since owner_of on a separately allocated block would give a pointer
// to no real in_device.
int devinet_conf_ifindex(struct net* net, const ipv4_devconf* cnf)
{
    if (cnf == net->ipv4.devconf_dflt)
        return NETCONFA_IFINDEX_DEFAULT;
    if (cnf == net->ipv4.devconf_all)
        return NETCONFA_IFINDEX_ALL;
    const in_device* idev = owner_of<&in_device::cnf>(const_cast<ipv4_devconf*>(cnf));
    return idev->dev->ifindex;
}

// The value's index (1 to 33) from the entry's storage.
int devinet_conf_index(const ctl_table* ctl)
{
    // data points at one value inside the block extra1, so an entry for data[2] gives 2 + 1 = 3.
    const ipv4_devconf* cnf = static_cast<const ipv4_devconf*>(ctl->extra1);
    return int(static_cast<const int*>(ctl->data) - cnf->data) + 1;
}

// Copying does not set the state bit, so a device that took the default keeps following later
// writes to it, while a device with the bit set keeps its own number.
void devinet_copy_dflt_conf(struct net* net, int i)
{
    rcu_read_guard rcu;
    for_each_netdev(net, dev)
    {
        in_device* in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !test_bit(unsigned(i - 1), in_dev->cnf.state))
            in_dev->cnf.data[i - 1] = net->ipv4.devconf_dflt->data[i - 1];
    }
}

// The parser stores the number before anything else happens. Marking it set and copying from
// default follow every successful write; flushes and notifications depend on how the number
// changed.
int devinet_conf_proc(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int old_value = *static_cast<int*>(ctl->data);
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    int new_value = *static_cast<int*>(ctl->data);
    // A write the parser refused changed nothing and marks nothing set.
    if (!write || ret)
        return ret;
    ipv4_devconf* cnf = static_cast<ipv4_devconf*>(ctl->extra1);
    struct net* net = static_cast<struct net*>(ctl->extra2);
    int i = devinet_conf_index(ctl);
    // Writing the number a device already has still marks it set: a device with 1 that gets 1
    // written stops following default for this value.
    __set_bit(unsigned(i - 1), cnf->state);
    if (cnf == net->ipv4.devconf_dflt)
        devinet_copy_dflt_conf(net, i);
    // Only a change from non-zero to 0 flushes here: 1 to 0 does, while 0 to 1 and 2 to 1 do not.
    // bc_forwarding below flushes on any change.
    if (i == IPV4_DEVCONF_ACCEPT_LOCAL) {
        if ((new_value == 0) && (old_value != 0))
            rt_cache_flush(net);
    }
    if (i == IPV4_DEVCONF_BC_FORWARDING && new_value != old_value)
        rt_cache_flush(net);
    int ifindex = devinet_conf_ifindex(net, cnf);
    if (i == IPV4_DEVCONF_RP_FILTER && new_value != old_value)
        inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_RP_FILTER, ifindex, cnf);
    if (i == IPV4_DEVCONF_PROXY_ARP && new_value != old_value)
        inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, ifindex, cnf);
    if (i == IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN && new_value != old_value)
        inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, ifindex, cnf);
    return ret;
}

// Forwarding of "all" (and ip_forward): every block of the namespace
// follows, and accept_redirects of "all" becomes its negation.
void inet_forward_change(struct net* net)
{
    // The parser has already stored the new number in all. It can be any int: 2 is spread as 2,
    // and !on makes accept_redirects 0.
    int on = IPV4_DEVCONF_ALL(net, FORWARDING);
    IPV4_DEVCONF_ALL(net, ACCEPT_REDIRECTS) = !on;
    IPV4_DEVCONF_DFLT(net, FORWARDING) = on;
    inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
                                net->ipv4.devconf_all);
    inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                                net->ipv4.devconf_dflt);
    for_each_netdev(net, dev)
    {
        // Packets merged by large receive offload must not be forwarded, so it goes off even on a
        // device without IPv4 settings. Nothing here turns it back on.
        if (on)
            dev_disable_lro(dev);
        in_device* in_dev = __in_dev_get_rtnl(dev);
        if (in_dev) {
            IN_DEV_CONF_SET(in_dev, FORWARDING, on);
            inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
        }
    }
}

// ip_forward and conf/all/forwarding point at the same int, so the address in valp alone selects
// the default, all or single-device case.
int devinet_sysctl_forward(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int* valp = static_cast<int*>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    struct net* net = static_cast<struct net*>(ctl->extra2);
    // Checked ahead of the parser, which would otherwise already have stored the number.
    if (write && !ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (!write || *valp == val)
        return ret;
    // A change to default touches no device here: it tells listeners and returns without RTNL or a
    // cache flush.
    if (valp == &IPV4_DEVCONF_DFLT(net, FORWARDING)) {
        inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                                    net->ipv4.devconf_dflt);
        return ret;
    }
    // Waiting here could deadlock: the RTNL holder may be removing this very table and waiting for
    // the handler to finish. The old number must go back because the repeated call compares again;
    // after 0 to 1 it would otherwise find 1 already stored and skip the side effects.
    if (!rtnl_trylock()) {
        // Put the old value back and have the call made again.
        *valp = val;
        *ppos = pos;
        return restart_syscall();
    }
    if (valp == &IPV4_DEVCONF_ALL(net, FORWARDING)) {
        inet_forward_change(net);
    } else {
        // Neither namespace block, so extra1 is the cnf embedded in an in_device and owner_of can
        // step back to its device.
        ipv4_devconf* cnf = static_cast<ipv4_devconf*>(ctl->extra1);
        in_device* idev = owner_of<&in_device::cnf>(cnf);
        if (*valp)
            dev_disable_lro(idev->dev);
        inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, idev->dev->ifindex, cnf);
    }
    rtnl_unlock();
    rt_cache_flush(net);
    return ret;
}

// Any change of the number flushes the namespace's route cache; a write of the same number does
// not.
int ipv4_doint_and_flush(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int* valp = static_cast<int*>(ctl->data);
    int val = *valp;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *valp != val)
        rt_cache_flush(static_cast<struct net*>(ctl->extra2));
    return ret;
}

struct devconf_entry {
    const char* name;
    // Counts from 1; the value lives at data[index - 1].
    int index;
    umode_t mode;
    proc_handler_fn* handler;
};

// The directory's entries in listing order.
constexpr devconf_entry devinet_entries[IPV4_DEVCONF_MAX] = {
    {"forwarding", IPV4_DEVCONF_FORWARDING, 0644, devinet_sysctl_forward},
    {"mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, 0444, devinet_conf_proc},
    {"bc_forwarding", IPV4_DEVCONF_BC_FORWARDING, 0644, devinet_conf_proc},
    {"accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS, 0644, devinet_conf_proc},
    {"secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS, 0644, devinet_conf_proc},
    {"shared_media", IPV4_DEVCONF_SHARED_MEDIA, 0644, devinet_conf_proc},
    {"rp_filter", IPV4_DEVCONF_RP_FILTER, 0644, devinet_conf_proc},
    {"send_redirects", IPV4_DEVCONF_SEND_REDIRECTS, 0644, devinet_conf_proc},
    {"accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, 0644, devinet_conf_proc},
    {"accept_local", IPV4_DEVCONF_ACCEPT_LOCAL, 0644, devinet_conf_proc},
    {"src_valid_mark", IPV4_DEVCONF_SRC_VMARK, 0644, devinet_conf_proc},
    {"proxy_arp", IPV4_DEVCONF_PROXY_ARP, 0644, devinet_conf_proc},
    {"medium_id", IPV4_DEVCONF_MEDIUM_ID, 0644, devinet_conf_proc},
    {"bootp_relay", IPV4_DEVCONF_BOOTP_RELAY, 0644, devinet_conf_proc},
    {"log_martians", IPV4_DEVCONF_LOG_MARTIANS, 0644, devinet_conf_proc},
    {"tag", IPV4_DEVCONF_TAG, 0644, devinet_conf_proc},
    {"arp_filter", IPV4_DEVCONF_ARPFILTER, 0644, devinet_conf_proc},
    {"arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE, 0644, devinet_conf_proc},
    {"arp_ignore", IPV4_DEVCONF_ARP_IGNORE, 0644, devinet_conf_proc},
    {"arp_accept", IPV4_DEVCONF_ARP_ACCEPT, 0644, devinet_conf_proc},
    {"arp_notify", IPV4_DEVCONF_ARP_NOTIFY, 0644, devinet_conf_proc},
    {"arp_evict_nocarrier", IPV4_DEVCONF_ARP_EVICT_NOCARRIER, 0644, devinet_conf_proc},
    {"proxy_arp_pvlan", IPV4_DEVCONF_PROXY_ARP_PVLAN, 0644, devinet_conf_proc},
    {"force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION, 0644, devinet_conf_proc},
    {"igmpv2_unsolicited_report_interval", IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 0644,
     devinet_conf_proc},
    {"igmpv3_unsolicited_report_interval", IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, 0644,
     devinet_conf_proc},
    {"ignore_routes_with_linkdown", IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN, 0644, devinet_conf_proc},
    {"drop_gratuitous_arp", IPV4_DEVCONF_DROP_GRATUITOUS_ARP, 0644, devinet_conf_proc},
    {"disable_xfrm", IPV4_DEVCONF_NOXFRM, 0644, ipv4_doint_and_flush},
    {"disable_policy", IPV4_DEVCONF_NOPOLICY, 0644, ipv4_doint_and_flush},
    {"promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES, 0644, ipv4_doint_and_flush},
    {"route_localnet", IPV4_DEVCONF_ROUTE_LOCALNET, 0644, ipv4_doint_and_flush},
    {"drop_unicast_in_l2_multicast", IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST, 0644, ipv4_doint_and_flush},
};

// On success the block owns the table through p->sysctl until __devinet_sysctl_unregister frees
// it. On failure nothing stays allocated and p->sysctl is untouched.
int __devinet_sysctl_register(struct net* net, const char* dev_name, int ifindex, ipv4_devconf* p)
{
    // kcalloc zeroes the extra last element; the registration below counts just the
    // IPV4_DEVCONF_MAX real ones.
    ctl_table* t = static_cast<ctl_table*>(kcalloc(IPV4_DEVCONF_MAX + 1, sizeof(ctl_table), GFP_KERNEL));
    if (!t)
        return -ENOMEM;
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
        const devconf_entry& e = devinet_entries[i];
        t[i].procname = e.name;
        // devinet_conf_index recovers the entry's number from data and extra1, so both must refer
        // to the same block.
        t[i].data = &p->data[e.index - 1];
        t[i].maxlen = sizeof(int);
        t[i].mode = e.mode;
        t[i].proc_handler = e.handler;
        t[i].extra1 = p;
        t[i].extra2 = net;
    }
    // sizeof of the literal counts its terminating null, so the 14 characters of the prefix and a
    // name of up to IFNAMSIZ - 1 fit with room to spare.
    char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
    snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
    ctl_table_header* hdr = register_net_sysctl_sz(net, path, t, IPV4_DEVCONF_MAX);
    if (!hdr) {
        kfree(t);
        return -ENOMEM;
    }
    p->sysctl = hdr;
    inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, p);
    return 0;
}

// A block without a directory skips the table part, yet its deletion is still announced.
void __devinet_sysctl_unregister(struct net* net, ipv4_devconf* cnf, int ifindex)
{
    if (ctl_table_header* hdr = cnf->sysctl) {
        // Fetched while the header is still registered; the table is freed last because a handler
        // may be using it until unregistering is done.
        const ctl_table* table = hdr->ctl_table_arg;
        cnf->sysctl = nullptr;
        unregister_net_sysctl_table(hdr);
        kfree(table);
    }
    inet_netconf_notify_devconf(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}

}  // namespace

// After this devinet_copy_dflt_conf skips the device for every value, so a device that was given
// an address keeps the numbers it has.
void ipv4_devconf_setall(in_device* in_dev)
{
    bitmap_fill(in_dev->cnf.state, IPV4_DEVCONF_MAX);
}

// Registers the neighbour directory first and the IPv4 one second; if the second fails the first
// is taken back, so a caller gets both or neither.
int devinet_sysctl_register(in_device* idev)
{
    net_device* dev = idev->dev;
    // These names belong to the namespace blocks' directories.
    if (!strcmp(dev->name, "default") || !strcmp(dev->name, "all"))
        return -EINVAL;
    int err = neigh_sysctl_register(dev, idev->arp_parms, nullptr);
    if (err)
        return err;
    err = __devinet_sysctl_register(dev_net(dev), dev->name, dev->ifindex, &idev->cnf);
    if (err)
        neigh_sysctl_unregister(idev->arp_parms);
    return err;
}

void devinet_sysctl_unregister(in_device* idev)
{
    __devinet_sysctl_unregister(dev_net(idev->dev), &idev->cnf, idev->dev->ifindex);
    neigh_sysctl_unregister(idev->arp_parms);
}

// ---- Per-namespace blocks ----

namespace {

ctl_table ctl_forward_entry_template[] = {
    {.procname = "ip_forward",
     .maxlen = sizeof(int),
     .mode = 0644,
     .type = 0,
     .proc_handler = devinet_sysctl_forward,
     .extra2 = nullptr},
};

// Which blocks a new namespace starts from.
void devinet_pick_start_blocks(struct net* net, ipv4_devconf* all, ipv4_devconf* dflt)
{
    if (net_eq(net, &init_net))
        return;
    // Read once so that the tests below see one mode. 0 and 1 copy the initial namespace, 3 copies
    // the current task's namespace, and another number, such as 2, keeps the compiled values.
    int mode = READ_ONCE(sysctl_devconf_inherit_init_net);
    struct net* from = nullptr;
    if (mode == 0 || mode == 1)
        from = &init_net;
    else if (mode == 3)
        from = current->nsproxy->net_ns;
    if (!from || !from->ipv4.devconf_all)
        return;
    // Numbers and state bits are copied, but not the sysctl pointer: it belongs to the source's
    // directory, and copying it would make teardown here unregister and free that table.
    memcpy(all->data, from->ipv4.devconf_all->data, sizeof(all->data));
    memcpy(all->state, from->ipv4.devconf_all->state, sizeof(all->state));
    memcpy(dflt->data, from->ipv4.devconf_dflt->data, sizeof(dflt->data));
    memcpy(dflt->state, from->ipv4.devconf_dflt->state, sizeof(dflt->state));
}

int devinet_init_net(struct net* net)
{
    ipv4_devconf* all = static_cast<ipv4_devconf*>(kmemdup(&ipv4_devconf_all_init, sizeof(ipv4_devconf), GFP_KERNEL));
    ipv4_devconf* dflt =
        static_cast<ipv4_devconf*>(kmemdup(&ipv4_devconf_dflt_init, sizeof(ipv4_devconf), GFP_KERNEL));
    ctl_table* tbl = static_cast<ctl_table*>(kmemdup(ctl_forward_entry_template, sizeof(ctl_forward_entry_template),
                                                     GFP_KERNEL));
    if (!all || !dflt || !tbl)
        goto err_alloc;
    devinet_pick_start_blocks(net, all, dflt);
    // ip_forward uses the same int as conf/all/forwarding, so a write to either is seen in both
    // and takes the same path in the handler.
    tbl[0].data = &all->data[IPV4_DEVCONF_FORWARDING - 1];
    tbl[0].extra1 = all;
    tbl[0].extra2 = net;
    // Set before the first registration: from then on a write can reach a handler, which compares
    // against these pointers.
    net->ipv4.devconf_all = all;
    net->ipv4.devconf_dflt = dflt;
    if (__devinet_sysctl_register(net, "all", NETCONFA_IFINDEX_ALL, all))
        goto err_reg_all;
    if (__devinet_sysctl_register(net, "default", NETCONFA_IFINDEX_DEFAULT, dflt))
        goto err_reg_dflt;
    net->ipv4.forw_hdr = register_net_sysctl_sz(net, "net/ipv4", tbl, 1);
    if (!net->ipv4.forw_hdr)
        goto err_reg_ctl;
    return 0;

// The labels undo in reverse whatever had succeeded, and each failure is reported as -ENOMEM.
err_reg_ctl:
    __devinet_sysctl_unregister(net, dflt, NETCONFA_IFINDEX_DEFAULT);
err_reg_dflt:
    __devinet_sysctl_unregister(net, all, NETCONFA_IFINDEX_ALL);
err_reg_all:
    net->ipv4.devconf_all = nullptr;
    net->ipv4.devconf_dflt = nullptr;
err_alloc:
    kfree(tbl);
    kfree(dflt);
    kfree(all);
    return -ENOMEM;
}

// The files go before the memory they point into, and the ip_forward table pointer is read before
// its header is unregistered.
void devinet_exit_net(struct net* net)
{
    const ctl_table* tbl = net->ipv4.forw_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.forw_hdr);
    __devinet_sysctl_unregister(net, net->ipv4.devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
    __devinet_sysctl_unregister(net, net->ipv4.devconf_all, NETCONFA_IFINDEX_ALL);
    kfree(tbl);
    kfree(net->ipv4.devconf_dflt);
    kfree(net->ipv4.devconf_all);
    net->ipv4.devconf_dflt = nullptr;
    net->ipv4.devconf_all = nullptr;
}

pernet_operations devinet_ops = {
    .list = {},
    .init = devinet_init_net,
    .exit = devinet_exit_net,
    .size = 0,
};

}  // namespace

int devinet_conf_pernet_init() { return register_pernet_subsys(&devinet_ops); }

// ---- Configuration messages ----

namespace {

// The settings an IPv4 netconf message carries, in their order.
constexpr netconf_attr<ipv4_devconf> inet_netconf_attrs[] = {
    {NETCONFA_FORWARDING, [](const ipv4_devconf* c) { return ipv4_devconf_get(c, IPV4_DEVCONF_FORWARDING); }},
    {NETCONFA_RP_FILTER, [](const ipv4_devconf* c) { return ipv4_devconf_get(c, IPV4_DEVCONF_RP_FILTER); }},
    {NETCONFA_MC_FORWARDING, [](const ipv4_devconf* c) { return ipv4_devconf_get(c, IPV4_DEVCONF_MC_FORWARDING); }},
    {NETCONFA_BC_FORWARDING, [](const ipv4_devconf* c) { return ipv4_devconf_get(c, IPV4_DEVCONF_BC_FORWARDING); }},
    {NETCONFA_PROXY_NEIGH, [](const ipv4_devconf* c) { return ipv4_devconf_get(c, IPV4_DEVCONF_PROXY_ARP); }},
    {NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
     [](const ipv4_devconf* c) { return ipv4_devconf_get(c, IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN); }},
};

// The message carries a 4-byte header, its first byte the family.
constexpr int INET_NETCONF_HDRLEN = 4;

size_t inet_netconf_msgsize_devconf(int type) { return netconf_msgsize(INET_NETCONF_HDRLEN, inet_netconf_attrs, type); }

int inet_netconf_fill_devconf(sk_buff* skb, int ifindex, const ipv4_devconf* devconf, u32 portid, u32 seq,
                              int event, unsigned int flags, int type)
{
    return netconf_fill(skb, AF_INET, INET_NETCONF_HDRLEN, inet_netconf_attrs, ifindex, devconf, portid, seq, event,
                        flags, type);
}

}  // namespace

// devconf may be null, as when a directory goes away with RTM_DELNETCONF. The buffer size is
// computed from the same type that is passed on.
void inet_netconf_notify_devconf(struct net* net, int event, int type, int ifindex, ipv4_devconf* devconf)
{
    netconf_notify(net, event, type, ifindex, devconf, inet_netconf_msgsize_devconf(type), RTNLGRP_IPV4_NETCONF,
                   inet_netconf_fill_devconf);
}

namespace {

// Indexed by attribute number, so the empty slots must stay to keep the later entries at their
// places.
constexpr nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_unspec, 4),  // NETCONFA_IFINDEX
    nla_policy_entry(nla_kind_unspec, 4),  // NETCONFA_FORWARDING
    nla_policy_entry(nla_kind_unspec, 4),  // NETCONFA_RP_FILTER
    {},
    nla_policy_entry(nla_kind_unspec, 4),  // NETCONFA_PROXY_NEIGH
    nla_policy_entry(nla_kind_unspec, 4),  // NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN
    {},
    {},
};

// The header length is checked first, as the attributes start right after its 4 bytes. Without
// strict checking a successful parse is enough; a strict request may carry just the interface
// index.
int inet_netconf_valid_get_req(sk_buff* skb, const nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(4))) {
        nl_set_err_msg(extack, "ipv4: Invalid header for netconf get request");
        return -EINVAL;
    }
    bool strict = netlink_strict_get_check(skb);
    int err = __nla_parse(tb, NETCONFA_MAX, nlmsg_attrdata(nlh, 4), nlmsg_attrlen(nlh, 4), devconf_ipv4_policy,
                          strict ? nla_validate_strict : nla_validate_liberal, extack);
    if (err || !strict)
        return err;
    return netconf_only_ifindex(tb, extack, "ipv4: Unsupported attribute in netconf get request");
}

// The two special indexes pick the namespace blocks; another index must name a device with IPv4
// settings, or the result is -EINVAL. The device lookups used here need RTNL.
int inet_netconf_get_devconf(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = netlink_sender_net(in_skb);
    nlattr* tb[NETCONFA_MAX + 1];
    int err = inet_netconf_valid_get_req(in_skb, nlh, tb, extack);
    if (err)
        return err;
    int ifindex;
    if (netconf_get_ifindex(tb, &ifindex))
        return -EINVAL;
    ipv4_devconf* devconf;
    if (ifindex == NETCONFA_IFINDEX_ALL) {
        devconf = net->ipv4.devconf_all;
    } else if (ifindex == NETCONFA_IFINDEX_DEFAULT) {
        devconf = net->ipv4.devconf_dflt;
    } else {
        net_device* dev = __dev_get_by_index(net, ifindex);
        in_device* in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
        if (!in_dev)
            return -EINVAL;
        devconf = &in_dev->cnf;
    }
    return netconf_get_reply(in_skb, nlh, ifindex, devconf, inet_netconf_msgsize_devconf(NETCONFA_ALL),
                             inet_netconf_fill_devconf);
}

int inet_netconf_dump_devconf(sk_buff* skb, netlink_callback* cb)
{
    if (netconf_valid_dump_req(cb, INET_NETCONF_HDRLEN, "ipv4: Invalid header for netconf dump request",
                               "ipv4: Invalid data after header in netconf dump request"))
        return -EINVAL;
    struct net* net = sock_net(skb->sk);
    // The devices are walked under RTNL, which the netlink core holds
    // across a dump of this family; the sequence is the namespace's once.
    cb->seq = inet_base_seq(net);
    auto conf_of = [](net_device* dev) -> ipv4_devconf* {
        in_device* in_dev = __in_dev_get_rtnl(dev);
        return in_dev ? &in_dev->cnf : nullptr;
    };
    // A non-zero result means the device walk has to go on, so the namespace blocks wait for a
    // later call.
    if (netconf_dump_devices(skb, cb, conf_of, inet_netconf_fill_devconf, [] {}))
        return int(skb->len);
    return netconf_dump_defaults(skb, cb, net->ipv4.devconf_all, net->ipv4.devconf_dflt, inet_netconf_fill_devconf);
}

}  // namespace

// One registration serves both forms of the request: the get handler for a single block and the
// dump handler for the whole namespace.
void devinet_conf_msg_init()
{
    rtnl_register(2, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf, 0);
}

}  // namespace orvek
