// The address messages (RTM_NEWADDR, RTM_DELADDR, RTM_GETADDR and the
// multicast and anycast dumps) and the address ioctls of AF_INET6 sockets.
//
// Requests are checked here and turned into an address configuration
// record; the address objects, DAD, prefix routes and temporary addresses
// are the address code's. Changes run under RTNL; the get request and the
// dumps read under RCU, each device's lists under its lock with bottom
// halves disabled and each address's lifetimes under its own lock.
#include "addrconf_internal.h"

#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/if_addr_abi.h>
#include <orvek/ifaddr_dump.h>
#include <orvek/in_abi.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip_tunnels.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nexthop.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

constexpr nla_policy ifa_ipv6_policy[IFA_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_unspec, sizeof(in6_addr)),       // IFA_ADDRESS
    nla_policy_entry(nla_kind_unspec, sizeof(in6_addr)),       // IFA_LOCAL
    {},                                                        // IFA_LABEL
    {},                                                        // IFA_BROADCAST
    {},                                                        // IFA_ANYCAST
    nla_policy_entry(nla_kind_unspec, sizeof(ifa_cacheinfo)),  // IFA_CACHEINFO
    {},                                                        // IFA_MULTICAST
    nla_policy_entry(nla_kind_u32),                            // IFA_FLAGS
    nla_policy_entry(nla_kind_u32),                            // IFA_RT_PRIORITY
    nla_policy_entry(nla_kind_s32),                            // IFA_TARGET_NETNSID
    nla_policy_entry(nla_kind_u8),                             // IFA_PROTO
};

// The checks of a strict request: nothing after the attributes and no type
// beyond the family's highest.
constexpr unsigned IFA6_STRICT = nla_reject_trailing | nla_reject_unknown_type;

// The flags a new-address request may set.
constexpr u32 IFA6_REQUEST_FLAGS = IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR | IFA_F_NOPREFIXROUTE |
                                   IFA_F_MCAUTOJOIN | IFA_F_OPTIMISTIC;

int ifa6_parse(const nlmsghdr* nlh, nlattr** tb, unsigned validate, netlink_ext_ack* extack)
{
    return __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrmsg)), nlmsg_attrlen(nlh, sizeof(ifaddrmsg)),
                       ifa_ipv6_policy, validate, extack);
}

bool ifa6_header_short(const nlmsghdr* nlh) { return nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifaddrmsg))); }

// The header check and the liberal parse of an add or delete request.
int ifa6_change_parse(const nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack)
{
    if (ifa6_header_short(nlh)) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    return ifa6_parse(nlh, tb, nla_validate_liberal, extack);
}

// The address of a request: IFA_LOCAL when given, else IFA_ADDRESS; a
// differing IFA_ADDRESS beside IFA_LOCAL is the peer. Null without either.
const in6_addr* extract_addr(nlattr* addr, nlattr* local, const in6_addr** peer)
{
    const in6_addr* pfx = nullptr;
    *peer = nullptr;
    if (addr)
        pfx = static_cast<const in6_addr*>(nla_data(addr));
    if (local) {
        const in6_addr* l = static_cast<const in6_addr*>(nla_data(local));
        if (pfx && memcmp(l, pfx, sizeof(*pfx)) != 0)
            *peer = pfx;
        pfx = l;
    }
    return pfx;
}

// The message scope of an address's type scope bits.
u8 rt_scope(unsigned ifa_scope)
{
    if (ifa_scope & ADDR_TYPE_LOOPBACK)
        return RT_SCOPE_HOST;
    if (ifa_scope & ADDR_TYPE_LINKLOCAL)
        return RT_SCOPE_LINK;
    if (ifa_scope & ADDR_TYPE_SITELOCAL)
        return RT_SCOPE_SITE;
    return 0;
}

void put_ifaddrmsg(nlmsghdr* nlh, u8 prefixlen, u8 flags, u8 scope, int ifindex)
{
    auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
    ifm->ifa_family = AF_INET6;
    ifm->ifa_prefixlen = prefixlen;
    ifm->ifa_flags = flags;
    ifm->ifa_scope = scope;
    ifm->ifa_index = unsigned(ifindex);
}

// The request's lifetimes, capped, with the flags they imply: infinite
// valid makes the address permanent, preferred 0 deprecates it. The prefix
// route's expiry in ticks (0: none) and its flags go to *expires/*rt_flags.
void apply_lifetimes(ifa6_config* cfg, unsigned long* expires, u32* rt_flags)
{
    unsigned long timeout = addrconf_timeout_fixup(cfg->valid_lft, HZ);
    if (addrconf_finite_timeout(timeout)) {
        *expires = timeout * HZ;
        cfg->valid_lft = u32(timeout);
        *rt_flags = RTF_EXPIRES;
    } else {
        *expires = 0;
        *rt_flags = 0;
        cfg->ifa_flags |= IFA_F_PERMANENT;
    }
    timeout = addrconf_timeout_fixup(cfg->preferred_lft, HZ);
    if (addrconf_finite_timeout(timeout)) {
        if (timeout == 0)
            cfg->ifa_flags |= IFA_F_DEPRECATED;
        cfg->preferred_lft = u32(timeout);
    }
}

int ifa6_mc_autojoin(struct net* net, bool join, const in6_addr* addr, int ifindex)
{
    return ipv6_mc_config(net->ipv6.mc_autojoin_sk, join, addr, ifindex);
}

}  // namespace

// ---- Adding, changing and deleting ----

int inet6_addr_add(struct net* net, int ifindex, ifa6_config* cfg, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    if (cfg->plen > 128) {
        nl_set_err_msg(extack, "ipv6: Invalid prefix length");
        return -EINVAL;
    }
    if (!cfg->valid_lft || cfg->preferred_lft > cfg->valid_lft) {
        nl_set_err_msg(extack, "ipv6: address lifetime invalid");
        return -EINVAL;
    }
    if ((cfg->ifa_flags & IFA_F_MANAGETEMPADDR) && cfg->plen != 64) {
        nl_set_err_msg(extack, "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64");
        return -EINVAL;
    }
    net_device* dev = __dev_get_by_index(net, ifindex);
    if (!dev)
        return -ENODEV;
    inet6_dev* idev = addrconf_add_dev(dev);
    if (IS_ERR(idev)) {
        nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
        return int(PTR_ERR(idev));
    }
    if (cfg->ifa_flags & IFA_F_MCAUTOJOIN) {
        int ret = ifa6_mc_autojoin(net, true, cfg->pfx, ifindex);
        if (ret < 0) {
            nl_set_err_msg(extack, "ipv6: Multicast auto join failed");
            return ret;
        }
    }
    cfg->scope = u16(ipv6_addr_scope(cfg->pfx));

    unsigned long expires;
    u32 rt_flags;
    apply_lifetimes(cfg, &expires, &rt_flags);

    inet6_ifaddr* ifp = ipv6_add_addr(idev, cfg, true, extack);
    if (IS_ERR(ifp)) {
        if (cfg->ifa_flags & IFA_F_MCAUTOJOIN)
            ifa6_mc_autojoin(net, false, cfg->pfx, ifindex);
        return int(PTR_ERR(ifp));
    }
    if (!(cfg->ifa_flags & IFA_F_NOPREFIXROUTE))
        addrconf_prefix_route(&ifp->addr, int(ifp->prefix_len), ifp->rt_priority, dev, jiffies_to_clock_t(expires),
                              rt_flags, GFP_KERNEL);
    // Without DAD to wait for, the address is announced now; otherwise
    // when DAD completes.
    if (!(ifp->flags & (IFA_F_OPTIMISTIC | IFA_F_NODAD)))
        ifaddr_notify_live(0, ifp);
    addrconf_dad_start(ifp);
    if (cfg->ifa_flags & IFA_F_MANAGETEMPADDR)
        manage_tempaddrs(idev, ifp, cfg->valid_lft, cfg->preferred_lft, true, jiffies);
    in6_ifa_put(ifp);
    addrconf_verify_rtnl(net);
    return 0;
}

namespace {

int inet6_addr_modify(struct net* net, inet6_ifaddr* ifp, ifa6_config* cfg)
{
    ASSERT_RTNL();
    if (!cfg->valid_lft || cfg->preferred_lft > cfg->valid_lft)
        return -EINVAL;
    if ((cfg->ifa_flags & IFA_F_MANAGETEMPADDR) && ((ifp->flags & IFA_F_TEMPORARY) || ifp->prefix_len != 64))
        return -EINVAL;
    if (!(ifp->flags & IFA_F_TENTATIVE) || (ifp->flags & IFA_F_DADFAILED))
        cfg->ifa_flags &= ~IFA_F_OPTIMISTIC;

    unsigned long expires;
    u32 rt_flags;
    apply_lifetimes(cfg, &expires, &rt_flags);

    inet6_dev* idev = ifp->idev;
    net_device* dev = idev->dev;
    bool new_peer = false;
    if (cfg->peer_pfx && !ipv6_addr_equal(&ifp->peer_addr, cfg->peer_pfx)) {
        if (!ipv6_addr_any(&ifp->peer_addr)) {
            fib6_info* rt = addrconf_get_prefix_route(&ifp->peer_addr, 128, dev, 0, RTF_DEFAULT, true);
            if (rt)
                ip6_del_rt(net, rt, false);
        }
        new_peer = true;
    }

    bool was_managetempaddr;
    bool had_prefixroute;
    {
        spin_bh_guard g(&ifp->lock);
        was_managetempaddr = ifp->flags & IFA_F_MANAGETEMPADDR;
        had_prefixroute = (ifp->flags & IFA_F_PERMANENT) && !(ifp->flags & IFA_F_NOPREFIXROUTE);
        ifp->flags &= ~(IFA_F_DEPRECATED | IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_HOMEADDRESS | IFA_F_MANAGETEMPADDR |
                        IFA_F_NOPREFIXROUTE);
        ifp->flags |= cfg->ifa_flags;
        ifp->updated = jiffies;
        ifp->valid_lft = cfg->valid_lft;
        ifp->prefered_lft = cfg->preferred_lft;
        ifp->ifa_proto = cfg->ifa_proto;
        if (cfg->rt_priority && cfg->rt_priority != ifp->rt_priority)
            ifp->rt_priority = cfg->rt_priority;
        if (new_peer)
            ifp->peer_addr = *cfg->peer_pfx;
    }

    if (!(ifp->flags & IFA_F_TENTATIVE))
        ifaddr_notify_live(0, ifp);

    if (!(cfg->ifa_flags & IFA_F_NOPREFIXROUTE)) {
        int rc = -ENOENT;
        if (had_prefixroute)
            rc = modify_prefix_route(net, ifp, expires, rt_flags, false);
        if (rc == -ENOENT)
            addrconf_prefix_route(&ifp->addr, int(ifp->prefix_len), ifp->rt_priority, dev,
                                  jiffies_to_clock_t(expires), rt_flags, GFP_KERNEL);
        if (!ipv6_addr_any(&ifp->peer_addr)) {
            rc = -ENOENT;
            if (had_prefixroute)
                rc = modify_prefix_route(net, ifp, expires, rt_flags, true);
            if (rc == -ENOENT)
                addrconf_prefix_route(&ifp->peer_addr, int(ifp->prefix_len), ifp->rt_priority, dev,
                                      jiffies_to_clock_t(expires), rt_flags, GFP_KERNEL);
        }
    } else if (had_prefixroute) {
        unsigned long rt_expires;
        write_lock_bh(&idev->lock);
        cleanup_prefix_rt_t action = check_cleanup_prefix_route(ifp, &rt_expires);
        write_unlock_bh(&idev->lock);
        if (action != CLEANUP_PREFIX_RT_NOP)
            cleanup_prefix_route(ifp, rt_expires, action == CLEANUP_PREFIX_RT_DEL, false);
    }

    if (was_managetempaddr || (ifp->flags & IFA_F_MANAGETEMPADDR)) {
        if (was_managetempaddr && !(ifp->flags & IFA_F_MANAGETEMPADDR))
            delete_tempaddrs(idev, ifp);
        else
            manage_tempaddrs(idev, ifp, cfg->valid_lft, cfg->preferred_lft, !was_managetempaddr, jiffies);
    }
    addrconf_verify_rtnl(net);
    return 0;
}

}  // namespace

int inet6_addr_del(struct net* net, int ifindex, u32 ifa_flags, const in6_addr* pfx, unsigned int plen,
                   netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    if (plen > 128) {
        nl_set_err_msg(extack, "ipv6: Invalid prefix length");
        return -EINVAL;
    }
    net_device* dev = __dev_get_by_index(net, ifindex);
    if (!dev) {
        nl_set_err_msg(extack, "ipv6: Unable to find the interface");
        return -ENODEV;
    }
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev) {
        nl_set_err_msg(extack, "ipv6: IPv6 is disabled on this device");
        return -ENXIO;
    }
    read_lock_bh(&idev->lock);
    inet6_ifaddr* ifp;
    list_for_each_entry(ifp, &idev->addresses, dev_node)
    {
        if (ifp->prefix_len != plen || !ipv6_addr_equal(pfx, &ifp->addr))
            continue;
        in6_ifa_hold(ifp);
        read_unlock_bh(&idev->lock);
        if (!(ifp->flags & IFA_F_TEMPORARY) && (ifp->flags & IFA_F_MANAGETEMPADDR))
            delete_tempaddrs(idev, ifp);
        ipv6_del_addr(ifp);
        addrconf_verify_rtnl(net);
        if (ipv6_addr_is_multicast(pfx))
            ifa6_mc_autojoin(net, false, pfx, dev->ifindex);
        return 0;
    }
    read_unlock_bh(&idev->lock);
    nl_set_err_msg(extack, "ipv6: address not found");
    return -EADDRNOTAVAIL;
}

int inet6_rtm_newaddr(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    nlattr* tb[IFA_MAX + 1];
    int err = ifa6_change_parse(nlh, tb, extack);
    if (err < 0)
        return err;
    struct net* net = netlink_sender_net(skb);
    const ifaddrmsg* ifm = static_cast<const ifaddrmsg*>(nlmsg_data(nlh));

    ifa6_config cfg = {};
    cfg.pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &cfg.peer_pfx);
    if (!cfg.pfx)
        return -EINVAL;
    cfg.plen = ifm->ifa_prefixlen;
    if (tb[IFA_RT_PRIORITY])
        cfg.rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
    if (tb[IFA_PROTO])
        cfg.ifa_proto = nla_get_u8(tb[IFA_PROTO]);
    cfg.valid_lft = INFINITY_LIFE_TIME;
    cfg.preferred_lft = INFINITY_LIFE_TIME;
    if (tb[IFA_CACHEINFO]) {
        ifa_cacheinfo ci;
        memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
        cfg.valid_lft = ci.ifa_valid;
        cfg.preferred_lft = ci.ifa_prefered;
    }

    net_device* dev = __dev_get_by_index(net, int(ifm->ifa_index));
    if (!dev) {
        nl_set_err_msg(extack, "ipv6: Unable to find the interface");
        return -ENODEV;
    }
    cfg.ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    cfg.ifa_flags &= IFA6_REQUEST_FLAGS;

    inet6_dev* idev = ipv6_find_idev(dev);
    if (IS_ERR(idev))
        return int(PTR_ERR(idev));
    // Optimistic DAD is not available: such requests get plain DAD.
    cfg.ifa_flags &= ~IFA_F_OPTIMISTIC;

    inet6_ifaddr* ifa = ipv6_get_ifaddr(net, cfg.pfx, dev, 1);
    if (!ifa)
        return inet6_addr_add(net, int(ifm->ifa_index), &cfg, extack);
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) {
        nl_set_err_msg(extack, "ipv6: address already assigned");
        err = -EEXIST;
    } else {
        err = inet6_addr_modify(net, ifa, &cfg);
    }
    in6_ifa_put(ifa);
    return err;
}

int inet6_rtm_deladdr(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    nlattr* tb[IFA_MAX + 1];
    int err = ifa6_change_parse(nlh, tb, extack);
    if (err < 0)
        return err;
    struct net* net = netlink_sender_net(skb);
    const ifaddrmsg* ifm = static_cast<const ifaddrmsg*>(nlmsg_data(nlh));
    const in6_addr* peer;
    const in6_addr* pfx = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
    if (!pfx)
        return -EINVAL;
    u32 ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    return inet6_addr_del(net, int(ifm->ifa_index), ifa_flags, pfx, ifm->ifa_prefixlen, extack);
}

// ---- The message writer ----

int inet6_fill_ifaddr(sk_buff* skb, const inet6_ifaddr* ifa, inet6_fill_args* args)
{
    nlmsghdr* nlh = nlmsg_put(skb, args->portid, args->seq, args->event, sizeof(ifaddrmsg), int(args->flags));
    if (!nlh)
        return -EMSGSIZE;
    put_ifaddrmsg(nlh, u8(ifa->prefix_len), u8(ifa->flags), rt_scope(ifa->scope), ifa->idev->dev->ifindex);
    if (args->netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, args->netnsid))
        goto error;

    u32 preferred, valid;
    unsigned long updated;
    {
        spin_bh_guard g(const_cast<spinlock_t*>(&ifa->lock));
        preferred = ifa->prefered_lft;
        valid = ifa->valid_lft;
        updated = ifa->updated;
        if ((ifa->flags & IFA_F_PERMANENT) && preferred == INFINITY_LIFE_TIME) {
            valid = INFINITY_LIFE_TIME;
        } else if (preferred != INFINITY_LIFE_TIME) {
            u32 tval = u32((jiffies - updated) / HZ);
            preferred = preferred > tval ? preferred - tval : 0;
            if (valid != INFINITY_LIFE_TIME)
                valid = valid > tval ? valid - tval : 0;
        }
    }

    if (!ipv6_addr_any(&ifa->peer_addr)) {
        if (nla_put(skb, IFA_LOCAL, sizeof(in6_addr), &ifa->addr) ||
            nla_put(skb, IFA_ADDRESS, sizeof(in6_addr), &ifa->peer_addr))
            goto error;
    } else if (nla_put(skb, IFA_ADDRESS, sizeof(in6_addr), &ifa->addr)) {
        goto error;
    }
    if (ifa->rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->rt_priority))
        goto error;
    if (ifa_put_cacheinfo(skb, ifa->created, updated, preferred, valid))
        goto error;
    if (nla_put_u32(skb, IFA_FLAGS, ifa->flags))
        goto error;
    if (ifa->ifa_proto && nla_put_u8(skb, IFA_PROTO, ifa->ifa_proto))
        goto error;
    nlmsg_end(skb, nlh);
    return 0;
error:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

namespace {

int fill_group(sk_buff* skb, inet6_dev* idev, const in6_addr* addr, int attr, int ifindex, unsigned long created,
               unsigned long updated, const inet6_fill_args* args)
{
    nlmsghdr* nlh = nlmsg_put(skb, args->portid, args->seq, args->event, sizeof(ifaddrmsg), int(args->flags));
    if (!nlh)
        return -EMSGSIZE;
    u8 scope = (ipv6_addr_scope(addr) & ADDR_TYPE_SITELOCAL) ? RT_SCOPE_SITE : 0;
    put_ifaddrmsg(nlh, 128, IFA_F_PERMANENT, scope, ifindex);
    if ((args->netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, args->netnsid)) ||
        nla_put(skb, attr, sizeof(in6_addr), addr) ||
        ifa_put_cacheinfo(skb, created, updated, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// The device of a route's first nexthop (a nexthop object's, when the
// route uses one), or null.
const net_device* route_device(fib6_info* f6i)
{
    if (f6i->nh) {
        const fib_nh_common* nhc = nexthop_fib_nhc(f6i->nh, 0);
        return nhc ? nhc->nhc_dev : nullptr;
    }
    return f6i->fib6_nh[0].nh_common.nhc_dev;
}

// The addresses of one device of the kind asked for, from position
// *s_ip_idx on; the position reached is left there.
int in6_dump_addrs(inet6_dev* idev, sk_buff* skb, netlink_callback* cb, int s_ip_idx, inet6_fill_args* fillargs)
{
    int ip_idx = 0;
    int err = 1;
    switch (fillargs->type) {
    case 0: {
        fillargs->event = RTM_NEWADDR;
        read_lock_bh(&idev->lock);
        inet6_ifaddr* ifa;
        list_for_each_entry(ifa, &idev->addresses, dev_node)
        {
            if (ip_idx < s_ip_idx) {
                ip_idx++;
                continue;
            }
            err = inet6_fill_ifaddr(skb, ifa, fillargs);
            if (err < 0)
                break;
            nl_dump_check_consistent(cb, nlmsg_hdr(skb));
            ip_idx++;
        }
        read_unlock_bh(&idev->lock);
        break;
    }
    case 1: {
        fillargs->event = RTM_GETMULTICAST;
        for (ipv6_mc_group* mc = rcu_dereference(idev->mc_list); mc; mc = rcu_dereference(mc->next), ip_idx++) {
            if (ip_idx < s_ip_idx)
                continue;
            err = fill_group(skb, idev, &mc->addr, IFA_MULTICAST, idev->dev->ifindex, mc->created, mc->updated,
                             fillargs);
            if (err < 0)
                break;
        }
        break;
    }
    case 2: {
        fillargs->event = RTM_GETANYCAST;
        read_lock_bh(&idev->lock);
        for (anycast_entry* ac = idev->anycast_list; ac; ac = ac->ac_next, ip_idx++) {
            if (ip_idx < s_ip_idx)
                continue;
            const net_device* nh_dev = ac->ac_route ? route_device(ac->ac_route) : nullptr;
            int ifindex = nh_dev ? nh_dev->ifindex : 1;
            err = fill_group(skb, idev, &ac->ac_addr, IFA_ANYCAST, ifindex, ac->ac_created, ac->ac_updated,
                             fillargs);
            if (err < 0)
                break;
        }
        read_unlock_bh(&idev->lock);
        break;
    }
    default:
        break;
    }
    cb->args[2] = ip_idx;
    return err < 0 ? err : 0;
}

int inet6_valid_dump_ifaddr_req(const nlmsghdr* nlh, inet6_fill_args* fillargs, struct net** tgt_net, struct sock* sk,
                                netlink_callback* cb)
{
    static constexpr ifaddr_dump_msgs msgs = {
        .bad_header = "ipv6: Invalid header for address dump request",
        .bad_values = "ipv6: Invalid values in header for address dump request",
        .bad_netns = "ipv6: Invalid target network namespace id",
        .bad_attr = "ipv6: Unsupported attribute in dump request",
    };
    netlink_ext_ack* extack = cb->extack;
    auto parse = [&](nlattr** tb) { return ifa6_parse(nlh, tb, IFA6_STRICT, extack); };
    return ifaddr_valid_dump_req(nlh, ifa6_header_short(nlh), fillargs, tgt_net, sk, cb, parse, msgs);
}

}  // namespace

int inet6_dump_addr(sk_buff* skb, netlink_callback* cb, int type)
{
    const nlmsghdr* nlh = cb->nlh;
    inet6_fill_args fillargs = {
        .portid = NETLINK_CB(cb->skb).portid,
        .seq = nlh->nlmsg_seq,
        .event = RTM_NEWADDR,
        .flags = NLM_F_MULTI,
        .netnsid = -1,
        .ifindex = 0,
        .type = type,
    };
    struct net* net = sock_net(skb->sk);
    struct net* tgt_net = net;
    int s_ip_idx = int(cb->args[2]);
    int err = 0;

    rcu_read_lock();
    if (cb->strict_check) {
        err = inet6_valid_dump_ifaddr_req(nlh, &fillargs, &tgt_net, skb->sk, cb);
        if (err < 0)
            goto done;
        if (fillargs.ifindex) {
            // A device's part of the dump tells of changes as the whole does.
            cb->seq = inet6_base_seq(tgt_net);
            net_device* dev = dev_get_by_index_rcu(tgt_net, fillargs.ifindex);
            if (!dev) {
                err = -ENODEV;
                goto done;
            }
            inet6_dev* idev = __in6_dev_get(dev);
            if (idev)
                err = in6_dump_addrs(idev, skb, cb, s_ip_idx, &fillargs);
            goto done;
        }
    }

    cb->seq = inet6_base_seq(tgt_net);
    err = ifaddr_dump_devices(tgt_net, cb, [&](net_device* dev, bool restart) {
        if (restart)
            s_ip_idx = 0;
        inet6_dev* idev = __in6_dev_get(dev);
        return idev ? in6_dump_addrs(idev, skb, cb, s_ip_idx, &fillargs) : 0;
    });
done:
    rcu_read_unlock();
    // A target id holds a reference, also when it names this namespace.
    if (fillargs.netnsid >= 0)
        put_net(tgt_net);
    return skb->len ? int(skb->len) : err;
}

int inet6_dump_ifaddr(sk_buff* skb, netlink_callback* cb) { return inet6_dump_addr(skb, cb, 0); }

int inet6_dump_ifmcaddr(sk_buff* skb, netlink_callback* cb) { return inet6_dump_addr(skb, cb, 1); }

int inet6_dump_ifacaddr(sk_buff* skb, netlink_callback* cb) { return inet6_dump_addr(skb, cb, 2); }

// ---- The get request ----

namespace {

int inet6_rtm_valid_getaddr_req(sk_buff* skb, const nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack)
{
    if (!netlink_strict_get_check(skb))
        return ifa6_parse(nlh, tb, nla_validate_liberal, extack);
    const ifaddrmsg* ifm = static_cast<const ifaddrmsg*>(nlmsg_data(nlh));
    if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
        nl_set_err_msg(extack, "ipv6: Invalid values in header for get address request");
        return -EINVAL;
    }
    int err = ifa6_parse(nlh, tb, IFA6_STRICT, extack);
    if (err)
        return err;
    for (int i = 0; i <= IFA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case IFA_ADDRESS:
        case IFA_LOCAL:
        case IFA_TARGET_NETNSID:
            break;
        default:
            nl_set_err_msg(extack, "ipv6: Unsupported attribute in get address request");
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace

int inet6_rtm_getaddr(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    if (ifa6_header_short(nlh)) {
        nl_set_err_msg(extack, "ipv6: Invalid header for get address request");
        return -EINVAL;
    }
    struct net* net = netlink_sender_net(in_skb);
    struct net* tgt_net = net;
    inet6_fill_args fillargs = {
        .portid = NETLINK_CB(in_skb).portid,
        .seq = nlh->nlmsg_seq,
        .event = RTM_NEWADDR,
        .flags = 0,
        .netnsid = -1,
        .ifindex = 0,
        .type = 0,
    };
    nlattr* tb[IFA_MAX + 1];
    int err = inet6_rtm_valid_getaddr_req(in_skb, nlh, tb, extack);
    if (err < 0)
        return err;
    if (tb[IFA_TARGET_NETNSID]) {
        fillargs.netnsid = nla_get_s32(tb[IFA_TARGET_NETNSID]);
        tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(in_skb).sk, fillargs.netnsid);
        if (IS_ERR(tgt_net))
            return int(PTR_ERR(tgt_net));
    }
    const in6_addr* peer;
    const in6_addr* addr = extract_addr(tb[IFA_ADDRESS], tb[IFA_LOCAL], &peer);
    net_device* dev = nullptr;
    inet6_ifaddr* ifa = nullptr;
    sk_buff* skb;
    if (!addr) {
        err = -EINVAL;
        goto out;
    }
    {
        const ifaddrmsg* ifm = static_cast<const ifaddrmsg*>(nlmsg_data(nlh));
        if (ifm->ifa_index)
            dev = dev_get_by_index(tgt_net, int(ifm->ifa_index));
    }
    ifa = ipv6_get_ifaddr(tgt_net, addr, dev, 1);
    if (!ifa) {
        err = -EADDRNOTAVAIL;
        goto out;
    }
    skb = nlmsg_new(INET6_IFADDR_MSG_SIZE, GFP_KERNEL);
    if (!skb) {
        err = -ENOBUFS;
        goto out;
    }
    err = inet6_fill_ifaddr(skb, ifa, &fillargs);
    if (err < 0) {
        // The reply is sized for every attribute an address has.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto out;
    }
    err = rtnl_unicast(skb, tgt_net, NETLINK_CB(in_skb).portid);
out:
    if (ifa)
        in6_ifa_put(ifa);
    if (dev)
        dev_put(dev);
    if (fillargs.netnsid >= 0)
        put_net(tgt_net);
    return err;
}

// ---- The address ioctls ----

namespace {

int copy_ifreq(in6_ifreq* ireq, in6_addr* addr, void __user* arg)
{
    if (copy_from_user(ireq, arg, sizeof(*ireq)))
        return -EFAULT;
    memcpy(addr, ireq->ifr6_addr, sizeof(*addr));
    return 0;
}

}  // namespace

int addrconf_add_ifaddr(struct net* net, void __user* arg)
{
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    in6_ifreq ireq;
    in6_addr addr;
    if (copy_ifreq(&ireq, &addr, arg))
        return -EFAULT;
    ifa6_config cfg = {};
    cfg.pfx = &addr;
    cfg.plen = ireq.ifr6_prefixlen;
    cfg.ifa_flags = IFA_F_PERMANENT;
    cfg.preferred_lft = INFINITY_LIFE_TIME;
    cfg.valid_lft = INFINITY_LIFE_TIME;
    rtnl_lock();
    int err = inet6_addr_add(net, ireq.ifr6_ifindex, &cfg, nullptr);
    rtnl_unlock();
    return err;
}

int addrconf_del_ifaddr(struct net* net, void __user* arg)
{
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    in6_ifreq ireq;
    in6_addr addr;
    if (copy_ifreq(&ireq, &addr, arg))
        return -EFAULT;
    rtnl_lock();
    int err = inet6_addr_del(net, ireq.ifr6_ifindex, 0, &addr, ireq.ifr6_prefixlen, nullptr);
    rtnl_unlock();
    return err;
}

int addrconf_set_dstaddr(struct net* net, void __user* arg)
{
    // It makes and opens a tunnel device: an administrator's change, as
    // adding and deleting addresses are.
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    in6_ifreq ireq;
    in6_addr addr;
    if (copy_ifreq(&ireq, &addr, arg))
        return -EFAULT;
    rtnl_lock();
    int err = -ENODEV;
    net_device* dev = __dev_get_by_index(net, ireq.ifr6_ifindex);
    if (!dev || dev->type != ARPHRD_SIT)
        goto out;
    err = -EADDRNOTAVAIL;
    if (!(ipv6_addr_type(&addr) & ADDR_TYPE_COMPATv4))
        goto out;
    {
        ip_tunnel_parm p = {};
        p.iph.daddr = addr.s6_addr32[3];
        p.iph.version_ihl = 0x45;  // version 4, five words
        p.iph.protocol = IPPROTO_IPV6;
        p.iph.ttl = 64;
        err = -EOPNOTSUPP;
        if (!dev->netdev_ops->ndo_tunnel_ctl)
            goto out;
        err = dev->netdev_ops->ndo_tunnel_ctl(dev, &p, SIOCADDTUNNEL);
        if (err)
            goto out;
        err = -ENOBUFS;
        p.name[sizeof(p.name) - 1] = 0;
        dev = __dev_get_by_name(net, p.name);
        if (!dev)
            goto out;
        err = dev_open(dev, nullptr);
    }
out:
    rtnl_unlock();
    return err;
}

}  // namespace orvek
