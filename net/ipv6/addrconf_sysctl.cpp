// Per-device configuration: the built-in "all" and "default" records, the
// "net/ipv6/conf/%s" sysctl directories with their special write handlers,
// and the per-namespace set-up and tear-down of address configuration.
#include <orvek/addrconf.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/if_addr_abi.h>
#include <orvek/inet.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>

#include "addrconf_internal.h"

namespace orvek {

namespace {

// The function is constexpr, so both templates below are computed at compile time. Times written
// with HZ are kept in jiffies: 4 * HZ is four seconds, and the table's jiffies handlers convert
// them for readers. The temp_* lifetimes are plain seconds instead, 7 * 24 * 3600 = 604800. A new
// interval field has to pick the unit that its handler expects.
constexpr ipv6_devconf make_devconf(bool all)
{
    ipv6_devconf c{};
    c.forwarding = 0;
    c.hop_limit = 64;
    c.mtu = 1280;
    c.accept_ra = 1;
    c.accept_redirects = 1;
    c.autoconf = 1;
    c.dad_transmits = 1;
    c.router_solicitations = -1;
    c.router_solicitation_interval = 4 * HZ;
    c.router_solicitation_max_interval = 3600 * HZ;
    c.router_solicitation_delay = HZ;
    c.force_mld_version = 0;
    c.mldv1_unsolicited_report_interval = 10 * HZ;
    c.mldv2_unsolicited_report_interval = HZ;
    c.use_tempaddr = 0;
    c.temp_valid_lft = 7 * 24 * 3600;
    c.temp_prefered_lft = 24 * 3600;
    c.regen_max_retry = 3;
    c.max_desync_factor = 600;
    c.max_addresses = 16;
    c.accept_ra_defrtr = 1;
    c.ra_defrtr_metric = 1024;
    c.accept_ra_min_hop_limit = 1;
    c.accept_ra_min_lft = 0;
    c.accept_ra_pinfo = 1;
    c.ignore_routes_with_linkdown = 0;
    c.proxy_ndp = 0;
    c.accept_source_route = 0;
    c.accept_ra_from_local = 0;
    c.disable_ipv6 = 0;
    c.drop_unicast_in_l2_multicast = 0;
    // The only value that differs between the two templates: 0 in "all", 1 in "default".
    c.accept_dad = all ? 0 : 1;
    c.force_tllao = 0;
    c.ndisc_notify = 0;
    c.suppress_frag_ndisc = 1;
    c.accept_ra_mtu = 1;
    c.drop_unsolicited_na = 0;
    c.accept_untracked_na = 0;
    c.stable_secret.initialized = false;
    c.use_oif_addrs_only = 0;
    c.keep_addr_on_down = 0;
    c.seg6_enabled = 0;
    c.enhanced_dad = 1;
    c.addr_gen_mode = IN6_ADDR_GEN_MODE_EUI64;
    c.disable_policy = 0;
    c.ndisc_tclass = 0;
    c.rpl_seg_enabled = 0;
    c.ioam6_id = 0xffff;
    c.ioam6_id_wide = 0xffffffffu;
    c.ioam6_enabled = 0;
    c.ndisc_evict_nocarrier = 1;
    // Null means that no sysctl table belongs to the record yet; __addrconf_sysctl_register fills
    // it in.
    c.sysctl_header = nullptr;
    return c;
}

// Templates only. Each namespace works on its own kmemdup copies, so sysctl writes do not reach
// these.
constinit const ipv6_devconf ipv6_devconf_all_init = make_devconf(true);
constinit const ipv6_devconf ipv6_devconf_dflt_init = make_devconf(false);

// The bounds are objects rather than literals because the table stores pointers to them. Their
// types follow the handler that reads them: int for proc_dointvec_minmax, u32 for
// proc_douintvec_minmax.
const int hop_limit_max = 255;
const int ndisc_tclass_max = 0xff;
const u32 ioam6_id_max = 0xffff;
const u32 ra_defrtr_metric_min = 1;

// Valid only for rows without bounds, where registration stores the device in extra1 and the
// namespace in extra2. In a bounded row the same two fields point to the minimum and maximum. The
// device is null for "all" and "default".
struct net* ctl_net(const ctl_table* ctl) { return static_cast<struct net*>(ctl->extra2); }
inet6_dev* ctl_idev(const ctl_table* ctl) { return static_cast<inet6_dev*>(ctl->extra1); }

// Restarts the write when the RTNL is busy rather than wait for it.
int trylock_or_restart(ctl_table*, loff_t* ppos, loff_t pos)
{
    // Returning 0 means the RTNL is now held and the caller must release it. With any other result
    // it is not held, and the caller only passes the value on.
    if (rtnl_trylock())
        return 0;
    *ppos = pos;
    // The restarted call parses the user's buffer again, so the file position has to be back where
    // it was before the first parse.
    return restart_syscall();
}

// ---- forwarding ----

void dev_forward_change(inet6_dev* idev)
{
    // Expects the RTNL held and conf.forwarding already set to the new value, since each step
    // below reads the direction from it.
    net_device* dev = idev->dev;
    // Packets merged by LRO cannot be forwarded faithfully, so it goes off with forwarding on.
    // Switching forwarding off does not bring it back here.
    if (idev->conf.forwarding)
        dev_disable_lro(dev);
    // Joins and leaves have to pair up, so callers come here only when forwarding really flipped
    // between off and on, not on every write.
    if (dev->flags & IFF_MULTICAST) {
        const in6_addr* groups[] = {&in6addr_linklocal_allrouters, &in6addr_interfacelocal_allrouters,
                                    &in6addr_sitelocal_allrouters};
        for (const in6_addr* g : groups) {
            if (idev->conf.forwarding)
                ipv6_dev_mc_inc(dev, g);
            else
                ipv6_dev_mc_dec(dev, g);
        }
    }
    inet6_ifaddr* ifa;
    read_lock_bh(&idev->lock);
    list_for_each_entry(ifa, &idev->addresses, dev_node)
    {
        if (ifa->flags & IFA_F_TENTATIVE)
            continue;
        in6_ifa_hold(ifa);
        read_unlock_bh(&idev->lock);
        if (idev->conf.forwarding)
            addrconf_join_anycast(ifa);
        else
            addrconf_leave_anycast(ifa);
        read_lock_bh(&idev->lock);
        __in6_ifa_put(ifa);
    }
    read_unlock_bh(&idev->lock);
    inet6_netconf_notify_devconf(dev_net(dev), RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &idev->conf);
}

// Stores the value in every device that has IPv6 state, but runs the costly change only where
// on/off flipped. Going from 1 to 2 gives !1 ^ !2 = 0 and is no change; going from 0 to 2 gives 1
// ^ 0 = 1 and is one.
void addrconf_forward_change(struct net* net, int newf)
{
    for_each_netdev(net, dev)
    {
        inet6_dev* idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        bool changed = (!idev->conf.forwarding) ^ (!newf);
        // Must precede dev_forward_change, which takes the new state from this field.
        idev->conf.forwarding = newf;
        if (changed)
            dev_forward_change(idev);
    }
}

// Fixup behind int_special for "forwarding". The address p tells which record was written:
// "default" changes just itself, "all" spreads to "default" and every device, and anything else is
// a single device found through the table's context.
int addrconf_fixup_forwarding(ctl_table* table, int* p, int newf, loff_t* ppos, loff_t pos)
{
    struct net* net = ctl_net(table);
    int err = trylock_or_restart(table, ppos, pos);
    if (err)
        return err;
    // Read under the RTNL and before the store, because the tests below need the previous value.
    int old = *p;
    WRITE_ONCE(*p, newf);

    if (p == &net->ipv6.devconf_dflt->forwarding) {
        if ((!newf) ^ (!old))
            inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                                         net->ipv6.devconf_dflt);
        // This early return also skips the router purge at the end, as no existing device changed.
        rtnl_unlock();
        return 0;
    }
    if (p == &net->ipv6.devconf_all->forwarding) {
        // "default" may have differed from "all", so its own old value decides whether its
        // listeners are told.
        int old_dflt = net->ipv6.devconf_dflt->forwarding;
        WRITE_ONCE(net->ipv6.devconf_dflt->forwarding, newf);
        if ((!newf) ^ (!old_dflt))
            inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                                         net->ipv6.devconf_dflt);
        addrconf_forward_change(net, newf);
        if ((!newf) ^ (!old))
            inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
                                         net->ipv6.devconf_all);
    } else if ((!newf) ^ (!old)) {
        // The new value is already in the device's record, because p points into it.
        dev_forward_change(ctl_idev(table));
    }
    rtnl_unlock();
    // Done after the RTNL is released, and for any non-zero value, even when forwarding was
    // already on.
    if (newf)
        rt6_purge_dflt_routers(net);
    return 0;
}

// Parses a write into a private copy of the value; the real one changes
// only through the fixup.
template <int (*Fixup)(ctl_table*, int*, int, loff_t*, loff_t)>
int int_special(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // The live value's address goes on to the fixup, which compares it with the fields of "all"
    // and "default" to learn which record is meant.
    int* valp = static_cast<int*>(ctl->data);
    int val = READ_ONCE(*valp);
    // proc_dointvec advances *ppos, so the start is kept for rewinding after a failure or a
    // restart.
    loff_t pos = *ppos;
    // Only the copy's data pointer is redirected. The fixup still gets the original row, whose
    // extra1 and extra2 hold the device and namespace.
    ctl_table lctl = *ctl;
    lctl.data = &val;
    int ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
    // Reads and failed parses stop here, leaving the live value untouched.
    if (write && ret == 0)
        ret = Fixup(ctl, valp, val, ppos, pos);
    if (ret)
        *ppos = pos;
    return ret;
}

// ---- disable_ipv6 ----

void dev_disable_change(inet6_dev* idev)
{
    // Reached with conf.disable_ipv6 already updated; the flag alone selects shutdown or start.
    if (!idev || !idev->dev)
        return;
    if (idev->conf.disable_ipv6) {
        addrconf_ifdown(idev->dev, false);
    } else {
        // Enabling replays a NETDEV_UP event, so the device goes through the ordinary bring-up
        // path instead of a second copy of it.
        netdev_notifier_info info = {.dev = idev->dev, .extack = nullptr};
        addrconf_notify(nullptr, NETDEV_UP, &info);
    }
}

// Same pattern as addrconf_forward_change: every device takes the value, and only those whose
// on/off state flipped are shut down or started. The store comes first because dev_disable_change
// reads it.
void addrconf_disable_change(struct net* net, int newf)
{
    for_each_netdev(net, dev)
    {
        inet6_dev* idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        bool changed = (!idev->conf.disable_ipv6) ^ (!newf);
        WRITE_ONCE(idev->conf.disable_ipv6, newf);
        if (changed)
            dev_disable_change(idev);
    }
}

int addrconf_disable_ipv6(ctl_table* table, int* p, int newf, loff_t* ppos, loff_t pos)
{
    struct net* net = ctl_net(table);
    // Writing "default" touches no existing device, so it needs neither the RTNL nor a restart.
    if (p == &net->ipv6.devconf_dflt->disable_ipv6) {
        WRITE_ONCE(*p, newf);
        return 0;
    }
    int err = trylock_or_restart(table, ppos, pos);
    if (err)
        return err;
    int old = *p;
    WRITE_ONCE(*p, newf);
    if (p == &net->ipv6.devconf_all->disable_ipv6) {
        // "all" also overwrites "default", so devices that appear later follow the same setting.
        WRITE_ONCE(net->ipv6.devconf_dflt->disable_ipv6, newf);
        addrconf_disable_change(net, newf);
    } else if ((!newf) ^ (!old)) {
        dev_disable_change(ctl_idev(table));
    }
    rtnl_unlock();
    return 0;
}

// ---- ignore_routes_with_linkdown ----

int addrconf_fixup_linkdown(ctl_table* table, int* p, int newf, loff_t* ppos, loff_t pos)
{
    struct net* net = ctl_net(table);
    int err = trylock_or_restart(table, ppos, pos);
    if (err)
        return err;
    // Taken before the store so that notifications go out only when the setting flips between zero
    // and non-zero.
    int old = *p;
    WRITE_ONCE(*p, newf);
    if (p == &net->ipv6.devconf_dflt->ignore_routes_with_linkdown) {
        if ((!newf) ^ (!old))
            inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
                                         NETCONFA_IFINDEX_DEFAULT, net->ipv6.devconf_dflt);
        rtnl_unlock();
        return 0;
    }
    if (p == &net->ipv6.devconf_all->ignore_routes_with_linkdown) {
        // Devices and "default" both take the value written to "all"; a device is announced only
        // if its own setting flipped.
        WRITE_ONCE(net->ipv6.devconf_dflt->ignore_routes_with_linkdown, newf);
        for_each_netdev(net, dev)
        {
            inet6_dev* idev = __in6_dev_get(dev);
            if (!idev)
                continue;
            bool changed = (!idev->conf.ignore_routes_with_linkdown) ^ (!newf);
            idev->conf.ignore_routes_with_linkdown = newf;
            if (changed)
                inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
                                             dev->ifindex, &idev->conf);
        }
        if ((!newf) ^ (!old))
            inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
                                         NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all);
    }
    rtnl_unlock();
    // The whole write is taken, as with every other entry.
    return 0;
}

// ---- mtu, proxy_ndp ----

int addrconf_sysctl_mtu(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    inet6_dev* idev = ctl_idev(ctl);
    int min_mtu = int(IPV6_MIN_MTU);
    // A device accepts 1280 up to its link MTU, so 1280 to 1500 on a 1500-byte link. "all" and
    // "default" have no device and are limited only by INT_MAX.
    int max_mtu = idev ? int(READ_ONCE(idev->dev->mtu)) : INT_MAX;
    // The row's extra fields hold the device and namespace, which proc_dointvec_minmax would take
    // for bounds. The copy gives it real ones, while data still points to the live value, so an
    // accepted write lands there directly.
    ctl_table lctl = *ctl;
    lctl.extra1 = &min_mtu;
    lctl.extra2 = &max_mtu;
    return proc_dointvec_minmax(&lctl, write, buffer, lenp, ppos);
}

int addrconf_sysctl_proxy_ndp(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int* valp = static_cast<int*>(ctl->data);
    // proc_dointvec writes straight into the record here, so a change can be noticed only by
    // comparing before and after.
    int old = *valp;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (!write || *valp == old)
        return ret;
    struct net* net = ctl_net(ctl);
    int ifindex;
    if (valp == &net->ipv6.devconf_dflt->proxy_ndp)
        ifindex = NETCONFA_IFINDEX_DEFAULT;
    else if (valp == &net->ipv6.devconf_all->proxy_ndp)
        ifindex = NETCONFA_IFINDEX_ALL;
    else
        ifindex = ctl_idev(ctl)->dev->ifindex;
    // The notification needs the whole record, which is found from the address of its field. This
    // works alike for "all", "default" and a device.
    ipv6_devconf* conf = owner_of<&ipv6_devconf::proxy_ndp>(valp);
    inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, ifindex, conf);
    return ret;
}

// ---- stable_secret, addr_gen_mode ----

int addrconf_sysctl_stable_secret(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = ctl_net(ctl);
    auto* secret = static_cast<ipv6_stable_secret*>(ctl->data);
    // The "all" record's secret means nothing.
    if (&net->ipv6.devconf_all->stable_secret == secret)
        return -EIO;
    // A secret that was never set reads as an error rather than as an all-zero address. Writing is
    // still allowed, since that is how it gets set.
    if (!write && !secret->initialized)
        return -EIO;

    char str[48];  // an IPv6 address's text, with room to spare
    ctl_table lctl = *ctl;
    // Leaves room for the terminator: 47 characters at most. The full form printed by %pI6 takes
    // 39, eight groups of four digits and seven colons.
    lctl.maxlen = int(sizeof(str) - 1);
    lctl.data = str;
    snprintf(str, sizeof(str), "%pI6", &secret->secret);
    loff_t pos = *ppos;
    int err = proc_dostring(&lctl, write, buffer, lenp, ppos);
    if (err || !write)
        return err;

    in6_addr addr;
    const char* end = nullptr;
    // The text must be one complete IPv6 address: in6_pton returns 1 on success, and *end must be
    // the terminator, so trailing characters are refused. Until this passes, the stored secret is
    // not touched.
    if (in6_pton(str, -1, addr.s6_addr, -1, &end) != 1 || *end) {
        *ppos = pos;
        return -EIO;
    }
    err = trylock_or_restart(ctl, ppos, pos);
    if (err)
        return err;
    secret->initialized = true;
    secret->secret = addr;
    // A secret for "default" switches every present device to stable-privacy addresses; a device's
    // secret switches that device only.
    if (&net->ipv6.devconf_dflt->stable_secret == secret) {
        for_each_netdev(net, dev)
        {
            inet6_dev* idev = __in6_dev_get(dev);
            if (idev)
                WRITE_ONCE(idev->conf.addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
        }
    } else {
        // "all" was refused at the top and "default" is handled above, so this secret lies inside
        // a device's conf. Two steps lead outwards: from the secret to its ipv6_devconf, then to
        // the inet6_dev embedding it.
        inet6_dev* idev = owner_of<&inet6_dev::conf>(owner_of<&ipv6_devconf::stable_secret>(secret));
        WRITE_ONCE(idev->conf.addr_gen_mode, IN6_ADDR_GEN_MODE_STABLE_PRIVACY);
    }
    rtnl_unlock();
    return 0;
}

int addrconf_sysctl_addr_gen_mode(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // The lock is taken for reads too. Nothing has been parsed yet, so *ppos needs no rewinding
    // before the restart.
    if (!rtnl_trylock())
        return restart_syscall();
    auto* valp = static_cast<int*>(ctl->data);
    // Parsing goes into this copy, so a rejected mode never reaches the record.
    u32 val = u32(*valp);
    ctl_table lctl = *ctl;
    lctl.data = &val;
    lctl.maxlen = sizeof(u32);
    int ret = proc_douintvec(&lctl, write, buffer, lenp, ppos);
    if (ret || !write)
        goto out;
    if (val > IN6_ADDR_GEN_MODE_RANDOM) {
        ret = -EINVAL;
        goto out;
    }
    {
        struct net* net = ctl_net(ctl);
        inet6_dev* idev = ctl_idev(ctl);
        const int new_mode = int(val);
        if (idev) {
            // Stable-privacy mode needs a secret to derive addresses from: the device's own or,
            // failing that, the one in "default".
            if (new_mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY && !idev->conf.stable_secret.initialized &&
                !net->ipv6.devconf_dflt->stable_secret.initialized) {
                ret = -EINVAL;
                goto out;
            }
            // Writing the current mode again does not start another round of address generation.
            if (idev->conf.addr_gen_mode != new_mode) {
                // Stored before addrconf_init_auto_addrs, so that the addresses are generated in
                // the new mode.
                WRITE_ONCE(idev->conf.addr_gen_mode, new_mode);
                addrconf_init_auto_addrs(idev->dev);
            }
        } else if (valp == &net->ipv6.devconf_all->addr_gen_mode) {
            // "all" replaces the mode in "default" and in each device, regenerating only where it
            // differs. A write to "default" matches neither branch and just reaches the store
            // below.
            WRITE_ONCE(net->ipv6.devconf_dflt->addr_gen_mode, new_mode);
            for_each_netdev(net, dev)
            {
                inet6_dev* d = __in6_dev_get(dev);
                if (d && d->conf.addr_gen_mode != new_mode) {
                    WRITE_ONCE(d->conf.addr_gen_mode, new_mode);
                    addrconf_init_auto_addrs(d->dev);
                }
            }
        }
        // For "all" and "default" this is the store into the written record itself; for a device
        // it repeats the value already set.
        WRITE_ONCE(*valp, new_mode);
    }
// Every path after the trylock leaves through here, so the RTNL is released exactly once.
out:
    rtnl_unlock();
    return ret;
}

// ---- disable_policy ----

void addrconf_set_nopolicy(fib6_info* rt, int action)
{
    // An address may have no host route, and then there is nothing to mark.
    if (!rt)
        return;
    // Any non-zero setting becomes 1.
    rt->dst_nopolicy = action ? 1 : 0;
    if (rt->nh || !rt->fib6_nh[0].pcpu_routes)
        return;
    rt6_info* pcpu = READ_ONCE(rt->fib6_nh[0].pcpu_routes[0]);
    if (!pcpu)
        return;
    // A route entry that was already created carries its own flag, so changing the fib6_info alone
    // would not affect it.
    if (action)
        pcpu->dst.dst_flags |= DST_FLAG_NOPOLICY;
    else
        pcpu->dst.dst_flags &= u16(~DST_FLAG_NOPOLICY);
}

void addrconf_disable_policy_idev(inet6_dev* idev, int val)
{
    inet6_ifaddr* ifa;
    // Lock order is idev->lock outside, ifa->lock inside. The inner lock covers the use of
    // ifa->host_route and is dropped at the end of each pass.
    read_lock_bh(&idev->lock);
    list_for_each_entry(ifa, &idev->addresses, dev_node)
    {
        spin_guard g(&ifa->lock);
        addrconf_set_nopolicy(ifa->host_route, val);
    }
    read_unlock_bh(&idev->lock);
}

int addrconf_disable_policy(ctl_table* ctl, int* valp, int val, loff_t* ppos, loff_t pos)
{
    struct net* net = ctl_net(ctl);
    int err = trylock_or_restart(ctl, ppos, pos);
    if (err)
        return err;
    WRITE_ONCE(*valp, val);
    // Unlike forwarding and disable_ipv6, a write to "all" is not copied into the other records;
    // it only re-marks the host routes of the devices' present addresses. A write to "default"
    // stops at the store above.
    if (valp == &net->ipv6.devconf_all->disable_policy) {
        for_each_netdev(net, dev)
        {
            inet6_dev* idev = __in6_dev_get(dev);
            if (idev)
                addrconf_disable_policy_idev(idev, val);
        }
    } else if (valp != &net->ipv6.devconf_dflt->disable_policy) {
        addrconf_disable_policy_idev(ctl_idev(ctl), val);
    }
    rtnl_unlock();
    return 0;
}

// ---- The table ----

struct conf_entry {
    const char* name;
    // Offset within ipv6_devconf; added to a record's address at registration, it lets one table
    // describe every record.
    size_t offset;
    int maxlen;
    umode_t mode;
    proc_handler_fn* handler;
    const void* min;  // bounds; entries without them get the record's context
    const void* max;
};

// The sysctl file is named after the field, so renaming a field renames its file as well.
#define E(field, handler) {#field, offsetof(ipv6_devconf, field), int(sizeof(ipv6_devconf::field)), 0644, handler, nullptr, nullptr}
// Either bound may be null for "no limit on this side", but not both, or the row would be given
// the device and namespace instead.
#define EB(field, handler, lo, hi) {#field, offsetof(ipv6_devconf, field), int(sizeof(ipv6_devconf::field)), 0644, handler, lo, hi}

// Handlers that use ctl_net or ctl_idev must sit in rows without bounds. stable_secret is written
// out in full because its mode is 0600 and its length is that of address text, not of the field.
const conf_entry conf_entries[] = {
    E(forwarding, int_special<addrconf_fixup_forwarding>),
    EB(hop_limit, proc_dointvec_minmax, SYSCTL_ONE, &hop_limit_max),
    E(mtu, addrconf_sysctl_mtu),
    E(accept_ra, proc_dointvec),
    E(accept_redirects, proc_dointvec),
    E(autoconf, proc_dointvec),
    E(dad_transmits, proc_dointvec),
    EB(router_solicitations, proc_dointvec_minmax, SYSCTL_NEG_ONE, nullptr),
    E(router_solicitation_interval, proc_dointvec_jiffies),
    E(router_solicitation_max_interval, proc_dointvec_jiffies),
    E(router_solicitation_delay, proc_dointvec_jiffies),
    E(force_mld_version, proc_dointvec),
    E(mldv1_unsolicited_report_interval, proc_dointvec_ms_jiffies),
    E(mldv2_unsolicited_report_interval, proc_dointvec_ms_jiffies),
    E(use_tempaddr, proc_dointvec),
    E(temp_valid_lft, proc_dointvec),
    E(temp_prefered_lft, proc_dointvec),
    E(regen_max_retry, proc_dointvec),
    E(max_desync_factor, proc_dointvec),
    E(max_addresses, proc_dointvec),
    E(accept_ra_defrtr, proc_dointvec),
    EB(ra_defrtr_metric, proc_douintvec_minmax, &ra_defrtr_metric_min, nullptr),
    E(accept_ra_min_hop_limit, proc_dointvec),
    E(accept_ra_min_lft, proc_dointvec),
    E(accept_ra_pinfo, proc_dointvec),
    E(proxy_ndp, addrconf_sysctl_proxy_ndp),
    E(accept_source_route, proc_dointvec),
    E(disable_ipv6, int_special<addrconf_disable_ipv6>),
    E(accept_dad, proc_dointvec),
    E(force_tllao, proc_dointvec),
    E(ndisc_notify, proc_dointvec),
    E(suppress_frag_ndisc, proc_dointvec),
    E(accept_ra_from_local, proc_dointvec),
    E(accept_ra_mtu, proc_dointvec),
    {"stable_secret", offsetof(ipv6_devconf, stable_secret), 46, 0600, addrconf_sysctl_stable_secret, nullptr,
     nullptr},
    E(use_oif_addrs_only, proc_dointvec),
    E(ignore_routes_with_linkdown, int_special<addrconf_fixup_linkdown>),
    E(drop_unicast_in_l2_multicast, proc_dointvec),
    E(drop_unsolicited_na, proc_dointvec),
    E(keep_addr_on_down, proc_dointvec),
    E(seg6_enabled, proc_dointvec),
    E(enhanced_dad, proc_dointvec),
    E(addr_gen_mode, addrconf_sysctl_addr_gen_mode),
    E(disable_policy, int_special<addrconf_disable_policy>),
    EB(ndisc_tclass, proc_dointvec_minmax, SYSCTL_ZERO, &ndisc_tclass_max),
    EB(rpl_seg_enabled, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    EB(ioam6_enabled, proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    EB(ioam6_id, proc_douintvec_minmax, SYSCTL_ZERO, &ioam6_id_max),
    E(ioam6_id_wide, proc_douintvec),
    EB(ndisc_evict_nocarrier, proc_dou8vec_minmax, SYSCTL_ZERO, SYSCTL_ONE),
    EB(accept_untracked_na, proc_dointvec_minmax, SYSCTL_ZERO, SYSCTL_TWO),
};

#undef E
#undef EB

constexpr unsigned ADDR_HASH_BUCKETS = 256;
constexpr size_t CONF_ENTRIES = sizeof(conf_entries) / sizeof(conf_entries[0]);
// Adding or removing a row breaks the build until this count is updated too.
static_assert(CONF_ENTRIES == 51);

int conf_ifindex(const inet6_dev* idev, const char* dev_name)
{
    if (idev)
        return idev->dev->ifindex;
    // Without a device, any name but "all" counts as "default".
    return strcmp(dev_name, "all") == 0 ? NETCONFA_IFINDEX_ALL : NETCONFA_IFINDEX_DEFAULT;
}

void __addrconf_sysctl_unregister(struct net* net, ipv6_devconf* p, int ifindex)
{
    if (ctl_table_header* hdr = p->sysctl_header) {
        // Fetched before unregistering, while the header is still valid. The table itself is freed
        // only afterwards, when sysctl no longer refers to it.
        const ctl_table* table = hdr->ctl_table_arg;
        // Cleared so that a second call does not free the table again.
        p->sysctl_header = nullptr;
        unregister_net_sysctl_table(hdr);
        kfree(table);
    }
    inet6_netconf_notify_devconf(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}

// ---- Namespaces ----

void pick_start_records(struct net* net, ipv6_devconf* all, ipv6_devconf* dflt)
{
    if (net_eq(net, &init_net))
        return;
    // Mode 1 copies the initial namespace's records and mode 3 those of the creating task's
    // namespace. Other modes keep the built-in values.
    int mode = READ_ONCE(sysctl_devconf_inherit_init_net);
    struct net* from = nullptr;
    if (mode == 1)
        from = &init_net;
    else if (mode == 3)
        from = current->nsproxy->net_ns;
    if (!from || !from->ipv6.devconf_all || !from->ipv6.devconf_dflt)
        return;
    *all = *from->ipv6.devconf_all;
    *dflt = *from->ipv6.devconf_dflt;
    // The copied header belongs to the source namespace. Left in place, a later unregister here
    // could tear down that namespace's table.
    all->sysctl_header = nullptr;
    dflt->sysctl_header = nullptr;
}

int addrconf_init_net_impl(struct net* net)
{
    INIT_DELAYED_WORK(&net->ipv6.addr_chk_work, addrconf_verify_work);
    spin_lock_init(&net->ipv6.addrconf_hash_lock);
    net->ipv6.inet6_addr_lst = static_cast<hlist_head*>(kcalloc(ADDR_HASH_BUCKETS, sizeof(hlist_head), GFP_KERNEL));
    if (!net->ipv6.inet6_addr_lst)
        return -ENOMEM;

    auto* all = static_cast<ipv6_devconf*>(kmemdup(&ipv6_devconf_all_init, sizeof(ipv6_devconf), GFP_KERNEL));
    auto* dflt = static_cast<ipv6_devconf*>(kmemdup(&ipv6_devconf_dflt_init, sizeof(ipv6_devconf), GFP_KERNEL));
    int err = -ENOMEM;
    // Either allocation may have failed; kfree accepts null, so one label serves both cases.
    if (!all || !dflt)
        goto err_alloc;
    pick_start_records(net, all, dflt);
    // Set after pick_start_records, so these parameters win over inherited values.
    dflt->autoconf = ipv6_param_autoconf();
    dflt->disable_ipv6 = ipv6_param_disable_ipv6();
    // A secret is not inherited: each namespace has to be given its own.
    all->stable_secret.initialized = false;
    dflt->stable_secret.initialized = false;
    // Published before registration, because the handlers compare against these pointers as soon
    // as the files exist.
    net->ipv6.devconf_all = all;
    net->ipv6.devconf_dflt = dflt;

    err = __addrconf_sysctl_register(net, "all", nullptr, all);
    if (err < 0)
        goto err_reg_all;
    err = __addrconf_sysctl_register(net, "default", nullptr, dflt);
    if (err < 0)
        goto err_reg_dflt;
    return 0;

// The labels fall through and undo the steps in reverse. The "all" table must go before the
// records are freed, since its rows point into them.
err_reg_dflt:
    __addrconf_sysctl_unregister(net, all, NETCONFA_IFINDEX_ALL);
err_reg_all:
    net->ipv6.devconf_all = nullptr;
    net->ipv6.devconf_dflt = nullptr;
err_alloc:
    kfree(dflt);
    kfree(all);
    kfree(net->ipv6.inet6_addr_lst);
    net->ipv6.inet6_addr_lst = nullptr;
    return err;
}

}  // namespace

int addrconf_init_net(struct net* net) { return addrconf_init_net_impl(net); }

void addrconf_exit_net(struct net* net)
{
    // Both tables are unregistered before the records are freed, because their data pointers lead
    // into those records.
    __addrconf_sysctl_unregister(net, net->ipv6.devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
    __addrconf_sysctl_unregister(net, net->ipv6.devconf_all, NETCONFA_IFINDEX_ALL);
    kfree(net->ipv6.devconf_dflt);
    kfree(net->ipv6.devconf_all);
    net->ipv6.devconf_dflt = nullptr;
    net->ipv6.devconf_all = nullptr;
    // Also waits for a running instance to finish, so the work is over before the hash table is
    // freed.
    cancel_delayed_work_sync(&net->ipv6.addr_chk_work);
    // All addresses should be gone by now; a bucket still in use is reported.
    for (unsigned i = 0; i < ADDR_HASH_BUCKETS; i++)
        WARN_ON_ONCE(!hlist_empty(&net->ipv6.inet6_addr_lst[i]));
    kfree(net->ipv6.inet6_addr_lst);
    net->ipv6.inet6_addr_lst = nullptr;
}

// Builds a private table for one record from conf_entries and registers it under the given name.
// On success the table lives until __addrconf_sysctl_unregister frees it through the header; on
// failure it is freed here and the record stays unchanged.
int __addrconf_sysctl_register(struct net* net, const char* dev_name, inet6_dev* idev, ipv6_devconf* p)
{
    // The extra row stays zeroed as an end marker and is not counted in the size passed on
    // registration.
    auto* t = static_cast<ctl_table*>(kcalloc(CONF_ENTRIES + 1, sizeof(ctl_table), GFP_KERNEL));
    if (!t)
        return -ENOBUFS;
    for (size_t i = 0; i < CONF_ENTRIES; i++) {
        const conf_entry& e = conf_entries[i];
        t[i].procname = e.name;
        t[i].data = reinterpret_cast<u8*>(p) + e.offset;
        t[i].maxlen = e.maxlen;
        t[i].mode = e.mode;
        t[i].proc_handler = e.handler;
        // One bound is enough to make a row bounded: ra_defrtr_metric gets its minimum in extra1
        // and null in extra2, while forwarding gets the device and the namespace.
        if (e.min || e.max) {
            t[i].extra1 = const_cast<void*>(e.min);
            t[i].extra2 = const_cast<void*>(e.max);
        } else {
            t[i].extra1 = idev;
            t[i].extra2 = net;
        }
    }
    char path[32];
    // The prefix takes 14 characters, leaving 17 for the name and one for the terminator. A longer
    // name is refused rather than registered under a shortened path.
    if (snprintf(path, sizeof(path), "net/ipv6/conf/%s", dev_name) >= int(sizeof(path))) {
        kfree(t);
        return -ENOBUFS;
    }
    ctl_table_header* hdr = register_net_sysctl_sz(net, path, t, CONF_ENTRIES);
    if (!hdr) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl_header = hdr;
    inet6_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_ALL, conf_ifindex(idev, dev_name), p);
    return 0;
}

int addrconf_sysctl_register(inet6_dev* idev)
{
    net_device* dev = idev->dev;
    // These names would collide with the directories of the two built-in records.
    if (!strcmp(dev->name, "all") || !strcmp(dev->name, "default"))
        return -EINVAL;
    int err = neigh_sysctl_register(dev, idev->nd_params, ndisc_ifinfo_sysctl_change);
    if (err)
        return err;
    err = __addrconf_sysctl_register(dev_net(dev), dev->name, idev, &idev->conf);
    // Undoes the neighbour registration, so that a failure leaves neither table behind.
    if (err)
        neigh_sysctl_unregister(idev->nd_params);
    return err;
}

void addrconf_sysctl_unregister(inet6_dev* idev)
{
    // Reverse of the order in addrconf_sysctl_register.
    __addrconf_sysctl_unregister(dev_net(idev->dev), &idev->conf, idev->dev->ifindex);
    neigh_sysctl_unregister(idev->nd_params);
}

}  // namespace orvek
