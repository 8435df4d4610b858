// The user-visible ways to list and change IPv4 addresses: the address
// messages (new 20, delete 21, get 22) and their notifications, the
// interface address ioctls, the AF_INET part of the interface list, and
// the AF_INET block of link messages (the per-device configuration values).
// Every handler runs under RTNL and changes addresses through the insertion
// and removal rules of the address code.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/ifaddr_dump.h>
#include <orvek/igmp.h>
#include <orvek/if_addr_abi.h>
#include <orvek/in6.h>
#include <orvek/in_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/neighbour.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/ip_fib.h>
#include <orvek/uaccess.h>

#include "devinet_internal.h"

namespace orvek {

namespace {

// Turns address requests from netlink and the interface ioctls into changes of a device's address
// list, and reports that list back. A new-address message is parsed into a fresh record, which is
// inserted, or freed when an equal address exists that may be updated instead; a delete walks the
// list for the first match. The ioctls find a record by label and, to change it, take it out, edit
// it and insert it again. One fill function writes the messages for notifications and dumps, and a
// dump keeps its place in the callback's args between calls.
constexpr nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_u32),                            // IFA_ADDRESS
    nla_policy_entry(nla_kind_u32),                            // IFA_LOCAL
    nla_policy_entry(nla_kind_string, IFNAMSIZ - 1),           // IFA_LABEL
    nla_policy_entry(nla_kind_u32),                            // IFA_BROADCAST
    {},                                                        // IFA_ANYCAST
    nla_policy_entry(nla_kind_unspec, sizeof(ifa_cacheinfo)),  // IFA_CACHEINFO
    {},                                                        // IFA_MULTICAST
    nla_policy_entry(nla_kind_u32),                            // IFA_FLAGS
    nla_policy_entry(nla_kind_u32),                            // IFA_RT_PRIORITY
    nla_policy_entry(nla_kind_s32),                            // IFA_TARGET_NETNSID
    nla_policy_entry(nla_kind_u8),                             // IFA_PROTO
};

// Callers must see to it that the header fits, since the attributes are taken from after the
// ifaddrmsg. New and delete parse liberally, the dump strictly.
int ifa_nlmsg_parse(const nlmsghdr* nlh, nlattr** tb, unsigned validate, netlink_ext_ack* extack)
{
    return __nla_parse(tb, IFA_MAX, nlmsg_attrdata(nlh, sizeof(ifaddrmsg)), nlmsg_attrlen(nlh, sizeof(ifaddrmsg)),
                       ifa_ipv4_policy, validate, extack);
}

// Reads 4 bytes without a length check; the u32 entries of ifa_ipv4_policy are what guarantees
// them.
be32 nla_get_in_addr(const nlattr* nla)
{
    be32 v;
    memcpy(&v, nla_data(nla), 4);
    return v;
}

int nla_put_in_addr(sk_buff* skb, int type, be32 addr) { return nla_put(skb, type, 4, &addr); }

// An upper bound for inet_fill_ifaddr: an attribute added there needs its term here, or
// notifications can run out of buffer. With a 4-byte header and padding, even the one-byte
// IFA_PROTO takes 8.
size_t inet_nlmsg_size()
{
    return NLMSG_ALIGN(sizeof(ifaddrmsg)) + nla_total_size(4)  // IFA_ADDRESS
           + nla_total_size(4)                                  // IFA_LOCAL
           + nla_total_size(4)                                  // IFA_BROADCAST
           + nla_total_size(IFNAMSIZ)                           // IFA_LABEL
           + nla_total_size(4)                                  // IFA_FLAGS
           + nla_total_size(1)                                  // IFA_PROTO
           + nla_total_size(4)                                  // IFA_RT_PRIORITY
           + nla_total_size(4)                                  // IFA_TARGET_NETNSID
           + nla_total_size(sizeof(ifa_cacheinfo));             // IFA_CACHEINFO
}

struct inet_fill_args {
    u32 portid;
    u32 seq;
    int event;
    unsigned int flags;
    // -1 when the request named no target namespace; from 0 up the id is written into each
    // message.
    int netnsid;
    // 0 means no filter by device.
    int ifindex;
};

// Writes one whole address message or nothing: when space runs out the begun message is cancelled
// and -EMSGSIZE tells a dump to go on in a new buffer.
int inet_fill_ifaddr(sk_buff* skb, const in_ifaddr* ifa, const inet_fill_args* args)
{
    nlmsghdr* nlh = nlmsg_put(skb, args->portid, args->seq, args->event, sizeof(ifaddrmsg), int(args->flags));
    if (!nlh)
        return -EMSGSIZE;
    ifaddrmsg* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
    ifm->ifa_family = AF_INET;
    ifm->ifa_prefixlen = ifa->ifa_prefixlen;
    // The header has room for the low 8 flag bits; IFA_FLAGS below carries the full 32.
    ifm->ifa_flags = u8(ifa->ifa_flags);
    ifm->ifa_scope = ifa->ifa_scope;
    ifm->ifa_index = unsigned(ifa->ifa_dev->dev->ifindex);

    u32 preferred, valid;
    if (args->netnsid >= 0 && nla_put_s32(skb, IFA_TARGET_NETNSID, args->netnsid))
        goto nla_put_failure;
    // Stored lifetimes count from ifa_tstamp, so the age in seconds is subtracted and the result
    // stops at 0: with 100 preferred, 200 valid and an age of 130, the message says 0 and 70.
    // Infinite values pass unchanged.
    if (!(ifa->ifa_flags & IFA_F_PERMANENT)) {
        preferred = ifa->ifa_preferred_lft;
        valid = ifa->ifa_valid_lft;
        if (preferred != INFINITY_LIFE_TIME) {
            long tval = long((jiffies - ifa->ifa_tstamp) / HZ);
            preferred = preferred > u32(tval) ? preferred - u32(tval) : 0;
            if (valid != INFINITY_LIFE_TIME)
                valid = valid > u32(tval) ? valid - u32(tval) : 0;
        } else if (valid != INFINITY_LIFE_TIME) {
            long tval = long((jiffies - ifa->ifa_tstamp) / HZ);
            valid = valid > u32(tval) ? valid - u32(tval) : 0;
        }
    } else {
        preferred = INFINITY_LIFE_TIME;
        valid = INFINITY_LIFE_TIME;
    }
    // Zero fields are left out instead of being sent as 0, except the flags and the cache info,
    // which go into every message. The chain stops at the first attribute that does not fit.
    if ((u32(ifa->ifa_address) && nla_put_in_addr(skb, IFA_ADDRESS, ifa->ifa_address)) ||
        (u32(ifa->ifa_local) && nla_put_in_addr(skb, IFA_LOCAL, ifa->ifa_local)) ||
        (u32(ifa->ifa_broadcast) && nla_put_in_addr(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
        (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
        (ifa->ifa_proto && nla_put_u8(skb, IFA_PROTO, ifa->ifa_proto)) || nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) ||
        (ifa->ifa_rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->ifa_rt_priority)) ||
        ifa_put_cacheinfo(skb, ifa->ifa_cstamp, ifa->ifa_tstamp, preferred, valid))
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

}  // namespace

// nlh is the request that caused the change, or null when none did; the sequence number is then 0.
void rtmsg_ifa(int event, in_ifaddr* ifa, nlmsghdr* nlh, u32 portid)
{
    inet_fill_args fillargs = {
        .portid = portid,
        .seq = nlh ? nlh->nlmsg_seq : 0,
        .event = event,
        .flags = 0,
        .netnsid = -1,
        .ifindex = 0,
    };
    rtnl_notify_fill(dev_net(ifa->ifa_dev->dev), inet_nlmsg_size(), GFP_KERNEL, portid, RTNLGRP_IPV4_IFADDR, nlh,
                     [&](sk_buff* skb) { return inet_fill_ifaddr(skb, ifa, &fillargs); });
}

namespace {

// ---- Multicast auto-join ----

int ip_mc_autojoin_config(struct net* net, bool join, const in_ifaddr* ifa)
{
    // The membership belongs to the namespace's mc_autojoin_sock and is tied to the address's
    // device. Both group calls run with that socket owned.
    mc_request mreq = {
        .imr_multiaddr = ifa->ifa_address,
        .imr_address = be32{},
        .imr_ifindex = ifa->ifa_dev->dev->ifindex,
    };
    struct sock* sk = net->ipv4.mc_autojoin_sock;
    sock_owner_guard g(sk);
    int ret = join ? ip_mc_join_group(sk, &mreq) : ip_mc_leave_group(sk, &mreq);
    return ret;
}

// ---- New address ----

void ipv4_arp_parms_setall(in_device* in_dev)
{
    if (in_dev->arp_parms)
        in_dev->arp_parms->values_set = ~0ul;
}

// The record a new-address request describes, or an error pointer.
in_ifaddr* inet_rtm_to_ifa(struct net* net, nlmsghdr* nlh, nlattr** tb, u32* pvalid_lft, u32* pprefered_lft,
                           netlink_ext_ack* extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifaddrmsg)))) {
        nl_set_err_msg(extack, "Invalid header length");
        return static_cast<in_ifaddr*>(ERR_PTR(-EINVAL));
    }
    int err = ifa_nlmsg_parse(nlh, tb, nla_validate_liberal, extack);
    if (err < 0)
        return static_cast<in_ifaddr*>(ERR_PTR(err));
    ifaddrmsg* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
    if (ifm->ifa_prefixlen > 32) {
        nl_set_err_msg(extack, "ipv4: Invalid prefix length");
        return static_cast<in_ifaddr*>(ERR_PTR(-EINVAL));
    }
    if (!tb[IFA_LOCAL]) {
        nl_set_err_msg(extack, "ipv4: Local address is not supplied");
        return static_cast<in_ifaddr*>(ERR_PTR(-EINVAL));
    }
    net_device* dev = __dev_get_by_index(net, int(ifm->ifa_index));
    if (!dev) {
        nl_set_err_msg(extack, "ipv4: Device not found");
        return static_cast<in_ifaddr*>(ERR_PTR(-ENODEV));
    }
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return static_cast<in_ifaddr*>(ERR_PTR(-ENOBUFS));
    in_ifaddr* ifa = inet_alloc_ifa();
    if (!ifa)
        return static_cast<in_ifaddr*>(ERR_PTR(-ENOBUFS));
    // From now on "default" no longer changes this device's values.
    ipv4_devconf_setall(in_dev);
    ipv4_arp_parms_setall(in_dev);
    in_dev_hold(in_dev);
    ifa->ifa_dev = in_dev;

    // Without a peer address the local one also serves as the prefix address. The caller's tb is
    // changed too.
    if (!tb[IFA_ADDRESS])
        tb[IFA_ADDRESS] = tb[IFA_LOCAL];
    ifa->ifa_prefixlen = ifm->ifa_prefixlen;
    ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
    // The 32-bit attribute wins over the 8-bit header field, which cannot hold flags above bit 7.
    ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    ifa->ifa_scope = ifm->ifa_scope;
    ifa->ifa_local = nla_get_in_addr(tb[IFA_LOCAL]);
    ifa->ifa_address = nla_get_in_addr(tb[IFA_ADDRESS]);
    if (tb[IFA_BROADCAST])
        ifa->ifa_broadcast = nla_get_in_addr(tb[IFA_BROADCAST]);
    // An unlabelled address gets the device name, which is what an ioctl without a suffix searches
    // for.
    if (tb[IFA_LABEL])
        nla_strscpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
    else
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    if (tb[IFA_RT_PRIORITY])
        ifa->ifa_rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
    if (tb[IFA_PROTO])
        ifa->ifa_proto = nla_get_u8(tb[IFA_PROTO]);

    // Without this attribute the caller's infinite lifetimes stay. A valid time of 0, or a
    // preferred time above it such as 300 over 200, is refused and the half-built record freed.
    if (tb[IFA_CACHEINFO]) {
        ifa_cacheinfo ci;
        memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof(ci));
        if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
            nl_set_err_msg(extack, "ipv4: address lifetime invalid");
            inet_free_ifa(ifa);
            return static_cast<in_ifaddr*>(ERR_PTR(-EINVAL));
        }
        *pvalid_lft = ci.ifa_valid;
        *pprefered_lft = ci.ifa_prefered;
    }
    return ifa;
}

// Two records are the same address when mask, prefix and local address agree, so one local address
// may exist under /24 and /16 at once. A record with no local address matches nothing.
in_ifaddr* find_matching_ifa(const in_ifaddr* ifa)
{
    in_ifaddr* ifa1;
    if (!u32(ifa->ifa_local))
        return nullptr;
    in_dev_for_each_ifa_rtnl(ifa1, ifa->ifa_dev)
    {
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
            ifa1->ifa_local == ifa->ifa_local)
            return ifa1;
    }
    return nullptr;
}

// The freshly built record serves as the search key. It is handed to __inet_insert_ifa when
// nothing matches; otherwise it is freed, and the existing one changes just with NLM_F_REPLACE and
// without NLM_F_EXCL.
int inet_rtm_newaddr(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    struct net* net = netlink_sender_net(skb);
    nlattr* tb[IFA_MAX + 1];
    u32 valid_lft = INFINITY_LIFE_TIME;
    u32 prefered_lft = INFINITY_LIFE_TIME;
    in_ifaddr* ifa = inet_rtm_to_ifa(net, nlh, tb, &valid_lft, &prefered_lft, extack);
    if (IS_ERR(ifa))
        return int(PTR_ERR(ifa));

    in_ifaddr* ifa_existing = find_matching_ifa(ifa);
    if (!ifa_existing) {
        set_ifa_lifetime(ifa, valid_lft, prefered_lft);
        // Joined before insertion, so a failed join ends the request with no address added.
        if (ifa->ifa_flags & IFA_F_MCAUTOJOIN) {
            int ret = ip_mc_autojoin_config(net, true, ifa);
            if (ret < 0) {
                nl_set_err_msg(extack, "ipv4: Multicast auto join failed");
                inet_free_ifa(ifa);
                return ret;
            }
        }
        return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).portid, extack);
    }

    // Saved first, because the record that holds them is freed next.
    u32 new_metric = ifa->ifa_rt_priority;
    u8 new_proto = ifa->ifa_proto;
    inet_free_ifa(ifa);
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE)) {
        nl_set_err_msg(extack, "ipv4: Address already assigned");
        return -EEXIST;
    }
    ifa = ifa_existing;
    // An update changes metric, protocol and lifetimes; the request's label, scope and broadcast
    // went with the freed record. The routes are changed while the record still holds the old
    // metric.
    if (ifa->ifa_rt_priority != new_metric) {
        fib_modify_prefix_metric(ifa, new_metric);
        ifa->ifa_rt_priority = new_metric;
    }
    ifa->ifa_proto = new_proto;
    set_ifa_lifetime(ifa, valid_lft, prefered_lft);
    inet_lifetime_kick();
    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, NETLINK_CB(skb).portid);
    return 0;
}

// ---- Delete address ----

int inet_rtm_deladdr(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    struct net* net = netlink_sender_net(skb);
    nlattr* tb[IFA_MAX + 1];
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifaddrmsg)))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = ifa_nlmsg_parse(nlh, tb, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    ifaddrmsg* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
    in_device* in_dev = inetdev_by_index(net, int(ifm->ifa_index));
    if (!in_dev) {
        nl_set_err_msg(extack, "ipv4: Device not found");
        return -ENODEV;
    }
    // Walks by the address of the link pointing at each record, which __inet_del_ifa needs to
    // unlink it.
    for (in_ifaddr** ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
        in_ifaddr* ifa = *ifap;
        if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_in_addr(tb[IFA_LOCAL]))
            continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
            continue;
        // The prefix length counts just when IFA_ADDRESS is present: /24 in the request does not
        // match the same prefix stored as /16.
        if (tb[IFA_ADDRESS] &&
            (ifm->ifa_prefixlen != ifa->ifa_prefixlen || !inet_ifa_match(nla_get_in_addr(tb[IFA_ADDRESS]), ifa)))
            continue;
        // Left before the deletion, since the record may be gone after it. A failure to leave does
        // not stop the deletion.
        if (ipv4_is_multicast(ifa->ifa_address))
            ip_mc_autojoin_config(net, false, ifa);
        __inet_del_ifa(in_dev, ifap, 1, nlh, NETLINK_CB(skb).portid);
        return 0;
    }
    nl_set_err_msg(extack, "ipv4: Address not found");
    return -EADDRNOTAVAIL;
}

// ---- Dump ----

int inet_valid_dump_ifaddr_req(const nlmsghdr* nlh, inet_fill_args* fillargs, struct net** tgt_net, sock* sk,
                               netlink_callback* cb)
{
    static constexpr ifaddr_dump_msgs msgs = {
        .bad_header = "ipv4: Invalid header for address dump request",
        .bad_values = "ipv4: Invalid values in header for address dump request",
        .bad_netns = "ipv4: Invalid target network namespace id",
        .bad_attr = "ipv4: Unsupported attribute in dump request",
    };
    netlink_ext_ack* extack = cb->extack;
    auto parse = [&](nlattr** tb) { return ifa_nlmsg_parse(nlh, tb, nla_validate_strict, extack); };
    bool header_short = nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifaddrmsg)));
    return ifaddr_valid_dump_req(nlh, header_short, fillargs, tgt_net, sk, cb, parse, msgs);
}

// Resumes at *s_ip_idx. If 3 of 5 addresses fit, it stores 3 and returns the error, and the next
// call skips positions 0 to 2; after a full pass the position goes back to 0 for the next device.
int in_dev_dump_addr(in_device* in_dev, sk_buff* skb, netlink_callback* cb, long* s_ip_idx,
                     const inet_fill_args* fillargs)
{
    long ip_idx = 0;
    in_ifaddr* ifa;
    in_dev_for_each_ifa_rtnl(ifa, in_dev)
    {
        if (ip_idx < *s_ip_idx) {
            ip_idx++;
            continue;
        }
        int err = inet_fill_ifaddr(skb, ifa, fillargs);
        if (err < 0) {
            *s_ip_idx = ip_idx;
            return err;
        }
        nl_dump_check_consistent(cb, nlmsg_hdr(skb));
        ip_idx++;
    }
    *s_ip_idx = 0;
    return 0;
}

// Called again until it writes nothing. args[2] keeps the position inside a device between calls;
// the position among the devices is left to ifaddr_dump_devices.
int inet_dump_ifaddr(sk_buff* skb, netlink_callback* cb)
{
    const nlmsghdr* nlh = cb->nlh;
    inet_fill_args fillargs = {
        .portid = NETLINK_CB(cb->skb).portid,
        .seq = nlh->nlmsg_seq,
        .event = RTM_NEWADDR,
        .flags = NLM_F_MULTI,
        .netnsid = -1,
        .ifindex = 0,
    };
    struct net* net = sock_net(skb->sk);
    struct net* tgt_net = net;
    long s_ip_idx = cb->args[2];
    int err = 0;
    if (cb->strict_check) {
        err = inet_valid_dump_ifaddr_req(nlh, &fillargs, &tgt_net, skb->sk, cb);
        if (err < 0)
            goto put_tgt_net;
        err = 0;
        if (fillargs.ifindex) {
            // A device's part of the dump tells of changes as the whole does.
            cb->seq = inet_base_seq(tgt_net);
            net_device* dev = __dev_get_by_index(tgt_net, fillargs.ifindex);
            if (!dev) {
                err = -ENODEV;
                goto put_tgt_net;
            }
            in_device* in_dev = __in_dev_get_rtnl(dev);
            // args[0] marks a filtered dump that has said everything.
            if (in_dev && !cb->args[0]) {
                // When the device is finished args[0] becomes 1, so the following call adds
                // nothing and returns 0, which ends the dump.
                err = in_dev_dump_addr(in_dev, skb, cb, &s_ip_idx, &fillargs);
                cb->args[2] = s_ip_idx;
                if (!err)
                    cb->args[0] = 1;
            }
            goto put_tgt_net;
        }
    }
    cb->seq = inet_base_seq(tgt_net);
    // The devices are walked under RTNL, which the netlink core holds
    // across a dump of this family.
    err = ifaddr_dump_devices(tgt_net, cb, [&](net_device* dev, bool restart) {
        // The saved position belongs to the device where the last call stopped; on a restart it
        // must begin at 0.
        if (restart)
            s_ip_idx = 0;
        in_device* in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev)
            return 0;
        int e = in_dev_dump_addr(in_dev, skb, cb, &s_ip_idx, &fillargs);
        if (e < 0)
            cb->args[2] = s_ip_idx;
        return e;
    });
put_tgt_net:
    // A target id holds a reference, also when it names this namespace.
    if (fillargs.netnsid >= 0)
        put_net(tgt_net);
    // A full buffer ends this part; the dump goes on from the position kept.
    if (err == -EMSGSIZE)
        err = 0;
    return err < 0 ? err : int(skb->len);
}

// ---- The AF_INET link block ----

size_t inet_get_link_af_size(const net_device* dev, u32)
{
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return 0;
    return size_t(nla_total_size(IPV4_DEVCONF_MAX * 4));
}

// Sends the values as a flat array in which position i holds value i + 1, unlike a set request,
// which nests one attribute per value.
int inet_fill_link_af(sk_buff* skb, const net_device* dev, u32)
{
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return -ENODATA;
    nlattr* nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    u32* vals = static_cast<u32*>(nla_data(nla));
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
        vals[i] = u32(READ_ONCE(in_dev->cnf.data[i]));
    return 0;
}

constexpr nla_policy inet_af_policy[IFLA_INET_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_nested),  // IFLA_INET_CONF
};

// Checks a whole set request without applying it. Inside IFLA_INET_CONF the attribute type is the
// value's number, 1 to 33, with at least 4 bytes of payload. A null dev skips the device test.
int inet_validate_link_af(const net_device* dev, const nlattr* nla, netlink_ext_ack* extack)
{
    if (dev && !__in_dev_get_rtnl(dev))
        return -EAFNOSUPPORT;
    nlattr* tb[IFLA_INET_MAX + 1];
    int err = nla_parse_nested(tb, IFLA_INET_MAX, nla, inet_af_policy, extack);
    if (err < 0)
        return err;
    if (tb[IFLA_INET_CONF]) {
        nlattr* a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem)
        {
            int cfgid = nla_type(a);
            if (nla_len(a) < 4)
                return -EINVAL;
            if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
                return -EINVAL;
        }
    }
    return 0;
}

// Relies on inet_validate_link_af for the range and length of each attribute, which are not tested
// again here.
int inet_set_link_af(net_device* dev, const nlattr* nla, netlink_ext_ack* extack)
{
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -EAFNOSUPPORT;
    nlattr* tb[IFLA_INET_MAX + 1];
    if (nla_parse_nested(tb, IFLA_INET_MAX, nla, nullptr, extack) < 0)
        return -EINVAL;
    if (tb[IFLA_INET_CONF]) {
        nlattr* a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem)
        {
            ipv4_devconf_set(&in_dev->cnf, nla_type(a), int(nla_get_u32(a)));
        }
    }
    return 0;
}

rtnl_af_ops inet_af_ops = {
    .list = {},
    .family = AF_INET,
    .put_link_af = inet_fill_link_af,
    .link_af_size = inet_get_link_af_size,
    .check_link_af = inet_validate_link_af,
    .apply_link_af = inet_set_link_af,
};

}  // namespace

// ---- Interface ioctls ----

namespace {

// The class prefix length of an address set by ioctl, or -1 for class D.
int inet_abc_len(be32 addr)
{
    // The tests look at the leading bits in host order: first byte 10 gives 8, 172 gives 16, 192
    // gives 24 and 240 gives 32, while 224 (leading bits 1110) falls through to -1.
    u32 haddr = be32_to_cpu(addr);
    if (haddr == 0 || haddr == 0xFFFFFFFFu)
        return 0;
    if ((haddr & 0x80000000u) == 0)
        return 8;
    if ((haddr & 0xC0000000u) == 0x80000000u)
        return 16;
    if ((haddr & 0xE0000000u) == 0xC0000000u)
        return 24;
    if ((haddr & 0xF0000000u) == 0xF0000000u)
        return 32;
    return -1;
}

be32 sin_addr_of(const ifreq* ifr)
{
    sockaddr_in sin;
    memcpy(&sin, &ifr->ifr_addr, sizeof(sin));
    return sin.sin_addr.s_addr;
}

u16 sin_family_of(const ifreq* ifr)
{
    sockaddr_in sin;
    memcpy(&sin, &ifr->ifr_addr, sizeof(sin));
    return sin.sin_family;
}

void set_sin(ifreq* ifr, be32 addr)
{
    // Zeroed first, so the padding of the socket address goes back to the user as 0.
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    memcpy(&ifr->ifr_addr, &sin, sizeof(sin));
}

// With ifa null a record is made; otherwise the found one, linked at ifap, is taken out, refilled
// and inserted again. The class of addr is tested first, so a refused address leaves the old one
// in place.
int devinet_set_address(net_device* dev, in_device* in_dev, in_ifaddr* ifa, in_ifaddr** ifap, const char* label,
                        bool colon, be32 addr)
{
    int len = inet_abc_len(addr);
    if (len < 0)
        return -EINVAL;
    if (!ifa) {
        if (!in_dev)
            return -ENOBUFS;
        ifa = inet_alloc_ifa();
        if (!ifa)
            return -ENOBUFS;
        if (colon)
            memcpy(ifa->ifa_label, label, IFNAMSIZ);
        else
            memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    } else {
        // Setting the same address again succeeds and leaves mask and broadcast alone.
        if (ifa->ifa_local == addr)
            return 0;
        // The third argument is 0 because the record is used again below. Broadcast and scope went
        // with the old address and are cleared.
        __inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
        ifa->ifa_broadcast = be32{};
        ifa->ifa_scope = 0;
    }
    ifa->ifa_address = ifa->ifa_local = addr;
    // The mask comes from the address class until SIOCSIFNETMASK changes it. First byte 10 gives
    // length 8 and, on a broadcast device, a broadcast with the other three bytes all ones;
    // lengths 31 and 32 get none.
    if (!(dev->flags & IFF_POINTOPOINT)) {
        ifa->ifa_prefixlen = u8(len);
        ifa->ifa_mask = inet_make_mask(len);
        if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
            ifa->ifa_broadcast = be32(u32(ifa->ifa_address) | ~u32(ifa->ifa_mask));
    } else {
        ifa->ifa_prefixlen = 32;
        ifa->ifa_mask = inet_make_mask(32);
    }
    set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
    ipv4_devconf_setall(in_dev);
    ipv4_arp_parms_setall(in_dev);
    if (ifa->ifa_dev) {
        WARN_ON(ifa->ifa_dev != in_dev);
    } else {
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
    }
    if (ipv4_is_loopback(ifa->ifa_local))
        ifa->ifa_scope = RT_SCOPE_HOST;
    return inet_insert_ifa(ifa);
}

// Runs under RTNL. ifr carries the name and takes the reply, while given is the untouched request,
// because ifr's address has been cleared for get commands.
int devinet_ioctl_locked(struct net* net, unsigned int cmd, ifreq* ifr, const ifreq* given, bool tryaddrmatch,
                         char* colon)
{
    net_device* dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    // The suffix was cut for the device lookup; labels include it, so it is put back before they
    // are compared.
    if (colon)
        *colon = ':';

    in_device* in_dev = __in_dev_get_rtnl(dev);
    in_ifaddr* ifa = nullptr;
    in_ifaddr** ifap = nullptr;
    if (in_dev) {
        be32 want = sin_addr_of(given);
        // Several addresses can share a label, so a get that names an address tries label and
        // address together first. Without a hit the first record with the label is taken.
        if (tryaddrmatch) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
                if (!strcmp(ifr->ifr_name, ifa->ifa_label) && want == ifa->ifa_local)
                    break;
            }
        }
        if (!ifa) {
            for (ifap = &in_dev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
                if (!strcmp(ifr->ifr_name, ifa->ifa_label))
                    break;
            }
        }
    }
    // After this the other commands can use ifa, and with it in_dev and ifap, without a null test.
    if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
        return -EADDRNOTAVAIL;

    be32 addr = sin_addr_of(given);
    switch (cmd) {
    case SIOCGIFADDR:
        set_sin(ifr, ifa->ifa_local);
        return 0;
    case SIOCGIFBRDADDR:
        set_sin(ifr, ifa->ifa_broadcast);
        return 0;
    case SIOCGIFDSTADDR:
        set_sin(ifr, ifa->ifa_address);
        return 0;
    case SIOCGIFNETMASK:
        set_sin(ifr, ifa->ifa_mask);
        return 0;
    case SIOCSIFFLAGS:
        // With a suffix the flags act on that one address: clearing IFF_UP removes it, and setting
        // IFF_UP changes nothing. Without a suffix they apply to the device.
        if (colon) {
            if (!ifa)
                return -EADDRNOTAVAIL;
            if (!(u16(ifr->ifr_flags) & IFF_UP))
                __inet_del_ifa(in_dev, ifap, 1, nullptr, 0);
            return 0;
        }
        return dev_change_flags(dev, unsigned(u16(ifr->ifr_flags)), nullptr);
    case SIOCSIFADDR:
        return devinet_set_address(dev, in_dev, ifa, ifap, ifr->ifr_name, colon != nullptr, addr);
    case SIOCSIFBRDADDR:
        // This and the next two commands take the record out, change it and insert it again, so
        // that insertion works with the new values; an unchanged value skips this.
        if (ifa->ifa_broadcast != addr) {
            __inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
            ifa->ifa_broadcast = addr;
            inet_insert_ifa(ifa);
        }
        return 0;
    case SIOCSIFDSTADDR:
        if (ifa->ifa_address == addr)
            return 0;
        if (inet_abc_len(addr) < 0)
            return -EINVAL;
        __inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
        ifa->ifa_address = addr;
        inet_insert_ifa(ifa);
        return 0;
    case SIOCSIFNETMASK:
        if (bad_mask(addr))
            return -EINVAL;
        if (ifa->ifa_mask != addr) {
            // Kept because the record's mask is overwritten before the broadcast is compared.
            // Going from /24 to /16, a broadcast with the last byte all ones gets the last two all
            // ones; one set by hand to something else stays.
            be32 old_mask = ifa->ifa_mask;
            __inet_del_ifa(in_dev, ifap, 0, nullptr, 0);
            ifa->ifa_mask = addr;
            ifa->ifa_prefixlen = u8(inet_mask_len(addr));
            // A broadcast that followed the old mask follows the new one.
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
                ifa->ifa_broadcast == be32(u32(ifa->ifa_local) | ~u32(old_mask)))
                ifa->ifa_broadcast = be32(u32(ifa->ifa_local) | ~u32(addr));
            inet_insert_ifa(ifa);
        }
        return 0;
    default:
        return -EINVAL;
    }
}

}  // namespace

int devinet_ioctl(struct net* net, unsigned int cmd, ifreq* ifr)
{
    // The name comes from the user and need not be terminated.
    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    // Copied before the suffix is cut and the address cleared, so the request stays available as
    // it was given.
    ifreq given = *ifr;
    bool tryaddrmatch = false;

    char* colon = strchr(ifr->ifr_name, ':');
    if (colon)
        *colon = 0;
    dev_load(net, ifr->ifr_name);

    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
        // A get request may name the address it wants.
        tryaddrmatch = sin_family_of(&given) == AF_INET;
        // A get that finds nothing leaves a zero address, not the one passed in.
        set_sin(ifr, be32{});
        break;
    case SIOCSIFFLAGS:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        break;
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
        if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (sin_family_of(&given) != AF_INET)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }

    rtnl_lock();
    int ret = devinet_ioctl_locked(net, cmd, ifr, &given, tryaddrmatch, colon);
    rtnl_unlock();
    return ret;
}

// With no buffer it counts the space needed: three addresses at size 40 give 120. With one it
// writes whole records and stops when the next would not fit, so 100 bytes take two and 80 is
// returned.
int inet_gifconf(net_device* dev, char __user* buf, int len, int size)
{
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (WARN_ON(size > int(sizeof(ifreq))))
        return 0;
    if (!in_dev)
        return 0;
    int done = 0;
    in_ifaddr* ifa;
    in_dev_for_each_ifa_rtnl(ifa, in_dev)
    {
        if (!buf) {
            done += size;
            continue;
        }
        if (len < size)
            break;
        // Zeroed so that no stale stack bytes are copied to the user.
        ifreq ifr{};
        strscpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
        set_sin(&ifr, ifa->ifa_local);
        if (copy_to_user(buf + done, &ifr, unsigned(size)))
            return -EFAULT;
        len -= size;
        done += size;
    }
    return done;
}

// Addresses are listed by dump alone: RTM_GETADDR is registered without a handler for a single
// address.
void devinet_msg_init()
{
    rtnl_af_register(&inet_af_ops);
    rtnl_register(AF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, 0);
    rtnl_register(AF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, 0);
    rtnl_register(AF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, 0);
}

}  // namespace orvek
