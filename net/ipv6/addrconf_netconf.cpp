// Per-device IPv6 state over rtnetlink: the netconf messages (forwarding,
// proxy ND, ignoring routes with link down), the AF_INET6 part of link
// messages (device flags, timers, the configuration array, statistics,
// token and address generation mode), setting the token and the mode, and
// the family's link dump with its RTM_NEWLINK notifications.
//
// Netconf requests and the dumps read under RCU; link settings are checked
// and applied under RTNL; the token is written and the addresses walked
// under the device's lock with bottom halves disabled.
#include "addrconf_internal.h"

#include <orvek/addrconf.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/if_addr_abi.h>
#include <orvek/inet_sock.h>
#include <orvek/jiffies.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netconf.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// ---- Netconf ----

// The settings an IPv6 netconf message carries, in their order.
constexpr netconf_attr<ipv6_devconf> inet6_netconf_attrs[] = {
    {NETCONFA_FORWARDING, [](const ipv6_devconf* c) { return READ_ONCE(c->forwarding); }},
    {NETCONFA_PROXY_NEIGH, [](const ipv6_devconf* c) { return READ_ONCE(c->proxy_ndp); }},
    {NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
     [](const ipv6_devconf* c) { return READ_ONCE(c->ignore_routes_with_linkdown); }},
};

// The message carries a 1-byte header, the family.
constexpr int INET6_NETCONF_HDRLEN = 1;

// Gives the buffer size for a message of the given type. The size and the later fill must use the
// same type, or the attributes may not fit.
size_t inet6_netconf_msgsize_devconf(int type)
{
    return netconf_msgsize(INET6_NETCONF_HDRLEN, inet6_netconf_attrs, type);
}

// The table is indexed by attribute type, so the position of an entry matters: NETCONFA_IFINDEX is
// entry 1 and NETCONFA_PROXY_NEIGH entry 5. The empty entries hold the places of types this family
// does not describe.
constexpr nla_policy devconf_ipv6_policy[NETCONFA_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_unspec, 4),  // NETCONFA_IFINDEX
    nla_policy_entry(nla_kind_unspec, 4),  // NETCONFA_FORWARDING
    {},
    {},
    nla_policy_entry(nla_kind_unspec, 4),  // NETCONFA_PROXY_NEIGH
    nla_policy_entry(nla_kind_unspec, 4),  // NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN
    {},
    {},
};

// The checks of a strict request: nothing after the attributes and no type
// beyond the family's highest.
constexpr unsigned NC6_STRICT = nla_reject_trailing | nla_reject_unknown_type;

}  // namespace

// Notifications, single replies and both halves of the dump use this one filler, so a setting
// added to inet6_netconf_attrs shows up in each of them.
int inet6_netconf_fill_devconf(sk_buff* skb, int ifindex, ipv6_devconf* devconf, u32 portid, u32 seq, int event,
                               unsigned int flags, int type)
{
    return netconf_fill(skb, AF_INET6, INET6_NETCONF_HDRLEN, inet6_netconf_attrs, ifindex,
                        static_cast<const ipv6_devconf*>(devconf), portid, seq, event, flags, type);
}

void inet6_netconf_notify_devconf(struct net* net, int event, int type, int ifindex, ipv6_devconf* devconf)
{
    netconf_notify(net, event, type, ifindex, devconf, inet6_netconf_msgsize_devconf(type), RTNLGRP_IPV6_NETCONF,
                   inet6_netconf_fill_devconf);
}

// Answers a request for the settings of one device, of the namespace's "all" set or of its
// defaults. The interface index attribute picks which, and a request without it fails with
// -EINVAL.
int inet6_netconf_get_devconf(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    // The family byte alone is enough here: 16 bytes of netlink header plus 1 make 17. Strict
    // requests must also carry the padding up to the attributes, 20 bytes in total.
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(1))) {
        nl_set_err_msg(extack, "ipv6: Invalid header for netconf get request");
        return -EINVAL;
    }
    struct net* net = netlink_sender_net(in_skb);
    nlattr* tb[NETCONFA_MAX + 1];
    int err;
    if (netlink_strict_get_check(in_skb)) {
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(4))) {
            nl_set_err_msg(extack, "Invalid header length");
            return -EINVAL;
        }
        // Attributes start 4 bytes into the body, not 1, because the one-byte header is padded to
        // netlink's alignment.
        err = __nla_parse(tb, NETCONFA_MAX, nlmsg_attrdata(nlh, 4), nlmsg_attrlen(nlh, 4), devconf_ipv6_policy,
                          NC6_STRICT, extack);
        if (err)
            return err;
        err = netconf_only_ifindex(tb, extack, "ipv6: Unsupported attribute in netconf get request");
        if (err)
            return err;
    } else {
        // A request from a socket without strict checking is parsed liberally, and attributes
        // other than the interface index are not refused.
        err = __nla_parse(tb, NETCONFA_MAX, nlmsg_attrdata(nlh, 4), nlmsg_attrlen(nlh, 4), devconf_ipv6_policy,
                          nla_validate_liberal, extack);
        if (err)
            return err;
    }
    int ifindex;
    if (netconf_get_ifindex(tb, &ifindex))
        return -EINVAL;
    ipv6_devconf* devconf;
    net_device* dev = nullptr;
    inet6_dev* in6_dev = nullptr;
    switch (ifindex) {
    // The two special indexes name settings that belong to the namespace. dev and in6_dev stay
    // null for them, which is how the release code below knows that there is nothing to put.
    case NETCONFA_IFINDEX_ALL:
        devconf = net->ipv6.devconf_all;
        break;
    case NETCONFA_IFINDEX_DEFAULT:
        devconf = net->ipv6.devconf_dflt;
        break;
    default:
        dev = dev_get_by_index(net, ifindex);
        if (!dev)
            return -EINVAL;
        // From here two references are held, one on the device and one on its IPv6 state. A device
        // without IPv6 state gives its own reference back before the error return.
        in6_dev = in6_dev_get(dev);
        if (!in6_dev) {
            dev_put(dev);
            return -EINVAL;
        }
        devconf = &in6_dev->conf;
        break;
    }
    // The device and its state are held across the answer: this family's
    // requests run without RTNL.
    err = netconf_get_reply(in_skb, nlh, ifindex, devconf, inet6_netconf_msgsize_devconf(NETCONFA_ALL),
                            inet6_netconf_fill_devconf);
    if (in6_dev)
        in6_dev_put(in6_dev);
    if (dev)
        dev_put(dev);
    return err;
}

// Dumps the devices first and then the "all" and default sets. When the buffer fills during the
// device walk, the function returns what it has, and the defaults wait for a later call.
int inet6_netconf_dump_devconf(sk_buff* skb, netlink_callback* cb)
{
    if (netconf_valid_dump_req(cb, INET6_NETCONF_HDRLEN, "ipv6: Invalid header for netconf dump request",
                               "ipv6: Invalid data after header in netconf dump request"))
        return -EINVAL;
    struct net* net = sock_net(skb->sk);
    // This family's dumps run without RTNL: the devices are walked under
    // RCU, each bucket's walk under the namespace's sequence of the moment.
    auto conf_of = [](net_device* dev) -> ipv6_devconf* {
        inet6_dev* idev = __in6_dev_get(dev);
        return idev ? &idev->conf : nullptr;
    };
    rcu_read_lock();
    bool full =
        netconf_dump_devices(skb, cb, conf_of, inet6_netconf_fill_devconf, [&] { cb->seq = inet6_base_seq(net); });
    rcu_read_unlock();
    if (full)
        return int(skb->len);
    return netconf_dump_defaults(skb, cb, net->ipv6.devconf_all, net->ipv6.devconf_dflt, inet6_netconf_fill_devconf);
}

// ---- The AF_INET6 link attributes ----

namespace {

constexpr int INET6_STATS_N = __IPSTATS_MIB_MAX;  // 38 with the count
constexpr int INET6_ICMP6STATS_N = __ICMP6_MIB_MAX;  // 7 with the count

// The nest's size: flags, cache information, the configuration array, both
// statistics arrays, token, mode and RA MTU.
size_t inet6_ifla6_size()
{
    // Worked out with 59 configuration values, 38 and 7 statistics and 4 bytes of header per
    // attribute: 8 + 20 + 240 + 308 + 60 + 20 + 8 + 8 = 672 bytes. An attribute added to
    // inet6_fill_ifla6_attrs must be added here too, or inet6_ifinfo_notify can run out of room
    // and warn.
    return size_t(nla_total_size(4) + nla_total_size(sizeof(ifla_cacheinfo)) + nla_total_size(DEVCONF_MAX * 4) +
                  nla_total_size(INET6_STATS_N * 8) + nla_total_size(INET6_ICMP6STATS_N * 8) +
                  nla_total_size(sizeof(in6_addr)) + nla_total_size(1) + nla_total_size(4));
}

// RTM_NEWLINK of the family: header, body, name, address, MTU, link,
// operational state and the IFLA_PROTINFO nest.
size_t inet6_if_nlmsg_size()
{
    // The fixed parts add up to 16 + 20 + 36 + 8 + 8 + 8 + 4 = 100 bytes, so with the nest the
    // result is 772. Name and address are counted at 16 and 32 bytes, and the last term is the
    // bare header of the nest.
    return size_t(NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(16) + nla_total_size(32) + nla_total_size(4) +
                  nla_total_size(4) + nla_total_size(1) + nla_total_size(0)) +
           inet6_ifla6_size();
}

// The 59 values of IFLA_INET6_CONF, in the order the message gives them
// (times in milliseconds; retired slots 0).
void ipv6_store_devconf(const ipv6_devconf* cnf, s32* array)
{
    // The array lies in message memory that has just been reserved. Slots without an assignment
    // below, such as 19 to 21, 23 and 25, would otherwise send out whatever that memory held.
    memset(array, 0, DEVCONF_MAX * 4);
    // Intervals are kept in ticks, whose length depends on HZ. At HZ 250 a setting of 1000 ticks
    // is reported as 4000.
    auto ms = [](int j) { return s32(jiffies_to_msecs(static_cast<unsigned long>(j))); };
    array[0] = READ_ONCE(cnf->forwarding);
    array[1] = READ_ONCE(cnf->hop_limit);
    array[2] = READ_ONCE(cnf->mtu);
    array[3] = READ_ONCE(cnf->accept_ra);
    array[4] = READ_ONCE(cnf->accept_redirects);
    array[5] = READ_ONCE(cnf->autoconf);
    array[6] = READ_ONCE(cnf->dad_transmits);
    array[7] = READ_ONCE(cnf->router_solicitations);
    array[8] = ms(READ_ONCE(cnf->router_solicitation_interval));
    array[9] = ms(READ_ONCE(cnf->router_solicitation_delay));
    array[10] = READ_ONCE(cnf->use_tempaddr);
    // The temporary address lifetimes are already in seconds, as ipv6_create_tempaddr uses them,
    // so they are passed on without conversion.
    array[11] = READ_ONCE(cnf->temp_valid_lft);
    array[12] = READ_ONCE(cnf->temp_prefered_lft);
    array[13] = READ_ONCE(cnf->regen_max_retry);
    array[14] = READ_ONCE(cnf->max_desync_factor);
    array[15] = READ_ONCE(cnf->max_addresses);
    array[16] = READ_ONCE(cnf->force_mld_version);
    array[17] = READ_ONCE(cnf->accept_ra_defrtr);
    array[18] = READ_ONCE(cnf->accept_ra_pinfo);
    array[22] = READ_ONCE(cnf->proxy_ndp);
    array[24] = READ_ONCE(cnf->accept_source_route);
    array[26] = READ_ONCE(cnf->disable_ipv6);
    array[27] = READ_ONCE(cnf->accept_dad);
    array[28] = READ_ONCE(cnf->force_tllao);
    array[29] = READ_ONCE(cnf->ndisc_notify);
    array[30] = ms(READ_ONCE(cnf->mldv1_unsolicited_report_interval));
    array[31] = ms(READ_ONCE(cnf->mldv2_unsolicited_report_interval));
    array[32] = READ_ONCE(cnf->suppress_frag_ndisc);
    array[33] = READ_ONCE(cnf->accept_ra_from_local);
    array[35] = READ_ONCE(cnf->accept_ra_mtu);
    array[37] = READ_ONCE(cnf->use_oif_addrs_only);
    array[38] = READ_ONCE(cnf->accept_ra_min_hop_limit);
    array[39] = READ_ONCE(cnf->ignore_routes_with_linkdown);
    array[40] = READ_ONCE(cnf->drop_unicast_in_l2_multicast);
    array[41] = READ_ONCE(cnf->drop_unsolicited_na);
    array[42] = READ_ONCE(cnf->keep_addr_on_down);
    array[43] = ms(READ_ONCE(cnf->router_solicitation_max_interval));
    array[44] = READ_ONCE(cnf->seg6_enabled);
    array[46] = READ_ONCE(cnf->enhanced_dad);
    array[47] = READ_ONCE(cnf->addr_gen_mode);
    array[48] = READ_ONCE(cnf->disable_policy);
    array[50] = READ_ONCE(cnf->ndisc_tclass);
    array[51] = READ_ONCE(cnf->rpl_seg_enabled);
    // The array is signed, so an unsigned setting keeps its bits but may look negative: 0xFFFFFFFF
    // travels as -1.
    array[52] = s32(READ_ONCE(cnf->ra_defrtr_metric));
    array[53] = READ_ONCE(cnf->ioam6_enabled);
    array[54] = s32(READ_ONCE(cnf->ioam6_id));
    array[55] = s32(READ_ONCE(cnf->ioam6_id_wide));
    array[56] = READ_ONCE(cnf->ndisc_evict_nocarrier);
    array[57] = READ_ONCE(cnf->accept_untracked_na);
    array[58] = READ_ONCE(cnf->accept_ra_min_lft);
}

// Fills one statistics array. Any type other than IFLA_INET6_STATS takes the ICMPv6 branch, and
// bytes must cover the full array of the chosen branch, since the loops run to the fixed counts
// and do not look at it. Missing counters are reported as 0.
void __snmp6_fill_stats64(u64* stats, const inet6_dev* idev, int attrtype, int bytes)
{
    memset(stats, 0, size_t(bytes));
    if (attrtype == IFLA_INET6_STATS) {
        // Slot 0 holds the length of the array, itself included, so the counters start at index 1.
        stats[0] = INET6_STATS_N;
        // The IP counters are kept per CPU, and each value is the sum over the CPUs.
        for (int i = 1; i < INET6_STATS_N; i++)
            stats[i] = idev->ip_stats ? snmp_fold_field64(idev->ip_stats, i, offsetof(ipstats_mib, syncp)) : 0;
    } else {
        stats[0] = INET6_ICMP6STATS_N;
        // Widened with the sign of the native word.
        for (int i = 1; i < INET6_ICMP6STATS_N; i++)
            stats[i] = idev->icmp_stats ? u64(s64(long(atomic_read(&idev->icmp_stats->mibs[i])))) : 0;
    }
}

}  // namespace

// Writes the attributes shared by the AF_INET6 part of general link messages and by the family's
// own messages. On -EMSGSIZE the attributes already written stay in the buffer, so the caller has
// to cancel the message or nest it opened.
int inet6_fill_ifla6_attrs(sk_buff* skb, inet6_dev* idev, u32 ext_filter_mask)
{
    if (nla_put_u32(skb, IFLA_INET6_FLAGS, READ_ONCE(idev->flags)))
        return -EMSGSIZE;
    ifla_cacheinfo ci;
    ci.max_reasm_len = 0xFFFF;
    // The stamp goes out in hundredths of a second. An update 500 ticks after the counter's start
    // is sent as 200 at HZ 250.
    ci.tstamp = inet6_stamp(READ_ONCE(idev->updated));
    ci.reachable_time = idev->nd_params ? jiffies_to_msecs(static_cast<unsigned long>(idev->nd_params->reachable_jiffies)) : 0;
    ci.retrans_time =
        idev->nd_params ? jiffies_to_msecs(static_cast<unsigned long>(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME)))
                        : 0;
    if (nla_put(skb, IFLA_INET6_CACHEINFO, sizeof(ci), &ci))
        return -EMSGSIZE;
    nlattr* nla = nla_reserve(skb, IFLA_INET6_CONF, DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    ipv6_store_devconf(&idev->conf, static_cast<s32*>(nla_data(nla)));

    // Readers that do not want counters can leave them out, which saves 368 bytes per device with
    // the counts above. inet6_fill_ifinfo passes a mask of 0 and so includes them.
    if (!(ext_filter_mask & RTEXT_FILTER_SKIP_STATS)) {
        nla = nla_reserve(skb, IFLA_INET6_STATS, INET6_STATS_N * 8);
        if (!nla)
            return -EMSGSIZE;
        // The values are built in a local array and then copied, because attribute data is aligned
        // to 4 bytes only and may not be a fit place for direct 64-bit stores.
        u64 vals[INET6_STATS_N];
        __snmp6_fill_stats64(vals, idev, IFLA_INET6_STATS, sizeof(vals));
        memcpy(nla_data(nla), vals, sizeof(vals));
        nla = nla_reserve(skb, IFLA_INET6_ICMP6STATS, INET6_ICMP6STATS_N * 8);
        if (!nla)
            return -EMSGSIZE;
        u64 ivals[INET6_ICMP6STATS_N];
        __snmp6_fill_stats64(ivals, idev, IFLA_INET6_ICMP6STATS, sizeof(ivals));
        memcpy(nla_data(nla), ivals, sizeof(ivals));
    }

    nla = nla_reserve(skb, IFLA_INET6_TOKEN, sizeof(in6_addr));
    if (!nla)
        return -EMSGSIZE;
    // The token is 16 bytes and cannot be read in one access. inet6_set_iftoken writes it under
    // the same lock, so the copy cannot mix an old and a new token.
    read_lock_bh(&idev->lock);
    memcpy(nla_data(nla), &idev->token, sizeof(in6_addr));
    read_unlock_bh(&idev->lock);

    if (nla_put_u8(skb, IFLA_INET6_ADDR_GEN_MODE, u8(READ_ONCE(idev->conf.addr_gen_mode))))
        return -EMSGSIZE;
    u32 ra_mtu = READ_ONCE(idev->ra_mtu);
    // An RA MTU of 0, the value a new record starts with, means that none is known, and the
    // attribute is left out.
    if (ra_mtu && nla_put_u32(skb, IFLA_INET6_RA_MTU, ra_mtu))
        return -EMSGSIZE;
    return 0;
}

// The mask is not consulted, so the size includes the statistics even when the message will skip
// them. That makes it an upper bound, which is what a buffer size needs. A device without IPv6
// state needs no room.
size_t inet6_get_link_af_size(const net_device* dev, u32 ext_filter_mask)
{
    if (!__in6_dev_get(dev))
        return 0;
    return inet6_ifla6_size();
}

int inet6_fill_link_af(sk_buff* skb, const net_device* dev, u32 ext_filter_mask)
{
    inet6_dev* idev = __in6_dev_get(dev);
    // -ENODATA says that the device has nothing to report, while -EMSGSIZE says that the buffer is
    // full, so the two must stay distinct.
    if (!idev)
        return -ENODATA;
    if (inet6_fill_ifla6_attrs(skb, idev, ext_filter_mask) < 0)
        return -EMSGSIZE;
    return 0;
}

namespace {

constexpr nla_policy af6_reject(const char* msg)
{
    nla_policy p{};
    p.kind = nla_kind_reject;
    p.reject_message = msg;
    return p;
}

// Also indexed by type, with the token at 7, the mode at 8 and the RA MTU at 9. The RA MTU can be
// read but not set, so its entry refuses the attribute with a message.
constexpr nla_policy inet6_af_policy[IFLA_INET6_MAX + 1] = {
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    nla_policy_entry(nla_kind_unspec, sizeof(in6_addr)),  // IFLA_INET6_TOKEN
    nla_policy_entry(nla_kind_u8),                        // IFLA_INET6_ADDR_GEN_MODE
    af6_reject("IFLA_INET6_RA_MTU can not be set"),       // IFLA_INET6_RA_MTU
};

// A secret on the device or in the namespace's defaults is enough. The defaults pointer may be
// null and is tested before use.
bool stable_secret_set(const inet6_dev* idev)
{
    struct net* net = dev_net(idev->dev);
    return idev->conf.stable_secret.initialized ||
           (net->ipv6.devconf_dflt && net->ipv6.devconf_dflt->stable_secret.initialized);
}

// Stores the interface identifier that advertised prefixes are to be combined with, and retires
// addresses built from the previous one. The refusals come first, so a failed call changes
// nothing. They cover devices where no advertisement would be asked for or accepted, which would
// leave the token without effect.
int inet6_set_iftoken(inet6_dev* idev, const in6_addr* token, netlink_ext_ack* extack)
{
    net_device* dev = idev->dev;
    ASSERT_RTNL();
    if (dev->flags & IFF_LOOPBACK) {
        nl_set_err_msg(extack, "ipv6: Device is loopback");
        return -EINVAL;
    }
    if (dev->flags & IFF_NOARP) {
        nl_set_err_msg(extack, "ipv6: Device does not do neighbour discovery");
        return -EINVAL;
    }
    if (!ipv6_accept_ra(idev)) {
        nl_set_err_msg(extack, "ipv6: Router advertisement is disabled on device");
        return -EINVAL;
    }
    if (idev->conf.router_solicitations == 0) {
        nl_set_err_msg(extack, "Router solicitation is disabled on device");
        return -EINVAL;
    }

    write_lock_bh(&idev->lock);
    // Only the low 8 bytes are taken, the interface identifier. The upper half keeps the zeros it
    // was given when the record was created, whatever prefix the caller passes.
    memcpy(idev->token.s6_addr + 8, token->s6_addr + 8, 8);
    write_unlock_bh(&idev->lock);

    in6_addr ll_addr;
    // An all-zero token clears the setting and sends no solicitation. Otherwise the device must be
    // alive and ready and have a link-local address to send from; ipv6_get_lladdr returns 0 when
    // it has filled one in.
    bool update_rs = !ipv6_addr_any(token) && !idev->dead && (idev->flags & IDEV_READY) &&
                     !ipv6_get_lladdr(dev, &ll_addr, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC);
    // A new token is known to routers at once: one solicitation, then the
    // timer's usual course.
    if (update_rs) {
        // The solicitation is sent before the lock is taken. The state stored below then counts it
        // as the first one, so the timer continues from there and does not start over.
        ndisc_send_rs(dev, &ll_addr, &in6addr_linklocal_allrouters);
        write_lock_bh(&idev->lock);
        idev->flags |= IDEV_RS_SENT;
        // The first interval is the configured one times 0.9 to 1.1, so a base of 1000 ticks gives
        // about 900 to 1100.
        idev->rs_interval = rfc3315_s14_backoff_init(idev->conf.router_solicitation_interval);
        idev->rs_sent = 1;
        addrconf_mod_rs_timer(idev, unsigned(idev->rs_interval));
        write_unlock_bh(&idev->lock);
    }

    // Addresses made from the old token go at the next lifetime pass; the
    // next advertisement forms them anew.
    write_lock_bh(&idev->lock);
    inet6_ifaddr* ifp;
    list_for_each_entry(ifp, &idev->addresses, dev_node)
    {
        spin_guard g(&ifp->lock);
        // Both lifetimes drop to 0, which the lifetime pass sees as expired whatever the age.
        // Addresses not made from a token are left alone.
        if (ifp->from_token) {
            ifp->valid_lft = 0;
            ifp->prefered_lft = 0;
        }
    }
    write_unlock_bh(&idev->lock);

    // Sent after the token is stored, so listeners receive the new one.
    inet6_ifinfo_notify(RTM_NEWLINK, idev);
    // Runs the pass at once, so the addresses expired above are deleted before the call returns.
    // The device lock must be free by now, because the pass deletes addresses.
    addrconf_verify_rtnl(dev_net(dev));
    return 0;
}

}  // namespace

// Checks a change without applying any of it. dev may be null; the checks that need the device's
// state are then skipped, and the attributes are still parsed and the mode's range tested.
int inet6_validate_link_af(const net_device* dev, const nlattr* nla, netlink_ext_ack* extack)
{
    inet6_dev* idev = nullptr;
    if (dev) {
        idev = __in6_dev_get(dev);
        if (!idev)
            return -EAFNOSUPPORT;
    }
    nlattr* tb[IFLA_INET6_MAX + 1];
    int err = __nla_parse(tb, IFLA_INET6_MAX, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla),
                          inet6_af_policy, nla_validate_liberal, extack);
    if (err)
        return err;
    // A request with neither settable attribute is an error, not a silent success.
    if (!tb[IFLA_INET6_TOKEN] && !tb[IFLA_INET6_ADDR_GEN_MODE])
        return -EINVAL;
    if (tb[IFLA_INET6_ADDR_GEN_MODE]) {
        u8 mode = nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE]);
        if (mode > IN6_ADDR_GEN_MODE_RANDOM)
            return -EINVAL;
        // Stable privacy addresses are derived from a secret, so the mode is refused while neither
        // the device nor the defaults have one.
        if (mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY && idev && !stable_secret_set(idev))
            return -EINVAL;
    }
    return 0;
}

// Applies what inet6_validate_link_af has accepted. It parses without a policy, so attribute sizes
// and the mode's range are not tested again, and calling it on unchecked input would break that
// assumption.
int inet6_set_link_af(net_device* dev, const nlattr* nla, netlink_ext_ack* extack)
{
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev)
        return -EAFNOSUPPORT;
    nlattr* tb[IFLA_INET6_MAX + 1];
    if (__nla_parse(tb, IFLA_INET6_MAX, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla), nullptr,
                    nla_validate_liberal, extack) < 0)
        return -EINVAL;
    // The token goes first because it can still be refused. In that case the function returns
    // before touching the mode, so a failed request is not half applied.
    if (tb[IFLA_INET6_TOKEN]) {
        int err = inet6_set_iftoken(idev, static_cast<const in6_addr*>(nla_data(tb[IFLA_INET6_TOKEN])), extack);
        if (err)
            return err;
    }
    // Written with WRITE_ONCE because inet6_fill_ifla6_attrs may read the mode at the same time
    // without a lock.
    if (tb[IFLA_INET6_ADDR_GEN_MODE])
        WRITE_ONCE(idev->conf.addr_gen_mode, int(nla_get_u8(tb[IFLA_INET6_ADDR_GEN_MODE])));
    return 0;
}

rtnl_af_ops inet6_af_ops = {
    .list = {},
    .family = AF_INET6,
    .put_link_af = inet6_fill_link_af,
    .link_af_size = inet6_get_link_af_size,
    .check_link_af = inet6_validate_link_af,
    .apply_link_af = inet6_set_link_af,
};

// ---- The family's link messages ----

int inet6_fill_ifinfo(sk_buff* skb, inet6_dev* idev, u32 portid, u32 seq, int event, unsigned int flags)
{
    net_device* dev = idev->dev;
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifinfomsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* hdr = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    hdr->ifi_family = AF_INET6;
    hdr->__ifi_pad = 0;
    hdr->ifi_type = dev->type;
    hdr->ifi_index = dev->ifindex;
    hdr->ifi_flags = dev_get_flags(dev);
    hdr->ifi_change = 0;

    int iflink = dev_get_iflink(dev);
    nlattr* protoinfo;
    // The name is sent with its terminating zero, so "eth0" takes 5 bytes, and the cap of IFNAMSIZ
    // - 1 keeps it within the space counted for it. Address and link are optional: no address is
    // sent when its length is 0, and no link when the device is its own.
    if (nla_put(skb, IFLA_IFNAME, int(strnlen(dev->name, IFNAMSIZ - 1)) + 1, dev->name) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        nla_put_u32(skb, IFLA_MTU, dev->mtu) || (dev->ifindex != iflink && nla_put_u32(skb, IFLA_LINK, u32(iflink))) ||
        nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? READ_ONCE(dev->operstate) : IF_OPER_DOWN))
        goto error;
    // Plain type 12: readers of this message match the attribute without the nested bit.
    protoinfo = nla_nest_start_noflag(skb, IFLA_PROTINFO);
    if (!protoinfo)
        goto error;
    if (inet6_fill_ifla6_attrs(skb, idev, 0) < 0)
        goto error;
    nla_nest_end(skb, protoinfo);
    nlmsg_end(skb, nlh);
    return 0;
error:
    // Cuts the buffer back to where this message began, which also removes an open nest. A dump
    // can then send the devices before it and repeat this one in the next part.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Tells listeners of the family's link group about a change. The allocations do not sleep, so
// callers may be in atomic context. A failure is not returned but recorded on the listening
// sockets, which lets them learn that they missed a message.
void inet6_ifinfo_notify(int event, inet6_dev* idev)
{
    struct net* net = dev_net(idev->dev);
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(inet6_if_nlmsg_size(), GFP_ATOMIC);
    if (!skb)
        goto errout;
    err = inet6_fill_ifinfo(skb, idev, 0, 0, event, 0);
    if (err < 0) {
        // The buffer is sized for every attribute of the message.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_IPV6_IFINFO, nullptr, GFP_ATOMIC);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV6_IFINFO, err);
}

// Continues over several calls by position: args[0] is the hash bucket and args[1] the index
// within it. If device 2 of bucket 5 does not fit, 5 and 2 are stored, and the next call skips
// devices 0 and 1 of that bucket.
int inet6_dump_ifinfo(sk_buff* skb, netlink_callback* cb)
{
    const nlmsghdr* nlh = cb->nlh;
    struct net* net = sock_net(skb->sk);
    // A strict request may not carry filters: a non-zero header field among those tested, or any
    // attribute, is refused so that the sender does not take a full dump for a filtered one.
    if (cb->strict_check) {
        netlink_ext_ack* extack = cb->extack;
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifinfomsg)))) {
            nl_set_err_msg(extack, "ipv6: Invalid header for link dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, sizeof(ifinfomsg))) {
            nl_set_err_msg(extack, "ipv6: Invalid data after header");
            return -EINVAL;
        }
        const ifinfomsg* ifm = static_cast<const ifinfomsg*>(nlmsg_data(nlh));
        if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
            nl_set_err_msg(extack, "ipv6: Invalid values in header for dump request");
            return -EINVAL;
        }
    }
    long h = cb->args[0];
    long s_idx = cb->args[1];
    rcu_read_lock();
    // The saved index applies to the first bucket visited. The loop step clears it, otherwise
    // later buckets would lose their first devices.
    for (; h < long(NETDEV_HASHENTRIES); h++, s_idx = 0) {
        long idx = 0;
        net_device* dev;
        hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist)
        {
            if (idx < s_idx) {
                idx++;
                continue;
            }
            inet6_dev* idev = __in6_dev_get(dev);
            if (idev && inet6_fill_ifinfo(skb, idev, NETLINK_CB(cb->skb).portid, nlh->nlmsg_seq, RTM_NEWLINK,
                                          NLM_F_MULTI) < 0) {
                // Full: this device starts the next part.
                rcu_read_unlock();
                cb->args[0] = h;
                cb->args[1] = idx;
                return int(skb->len);
            }
            // Devices without IPv6 state are counted too, so the index means a position in the
            // bucket and matches the skip loop above.
            idx++;
        }
    }
    rcu_read_unlock();
    // h is now past the last bucket, so a further call skips the loop and adds nothing, which ends
    // the dump.
    cb->args[0] = h;
    cb->args[1] = 0;
    return int(skb->len);
}

}  // namespace orvek
