// The netconf messages (RTM_NEWNETCONF) both inet families send: the
// notification of a changed setting, the answer to a get request, the
// check of a strict get request's attributes, and a dump's walk of the
// devices followed by the namespace's "all" and "default" sets.
//
// A family describes its message by its header's length and the settings
// it carries (netconf_attr), and passes its fill step, fill(skb, ifindex,
// conf, portid, seq, event, flags, type) (0 or -EMSGSIZE), with its
// message sizes and group.
// Locking stays the family's: the caller of the dump's walk holds what
// keeps the device lists (IPv4 RTNL, IPv6 the RCU read lock) and says
// where a bucket's sequence is taken.
#pragma once

#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/if_addr_abi.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/types.h>

namespace orvek {

// One setting a family's netconf message carries: its attribute and its
// value in a configuration.
template <typename Conf> struct netconf_attr {
    int type;
    int (*value)(const Conf* conf);
};

// The size of a message (its header hdrlen bytes) with the interface and
// one setting (type), all of them (NETCONFA_ALL) or none.
template <typename Conf, size_t N> size_t netconf_msgsize(int hdrlen, const netconf_attr<Conf> (&attrs)[N], int type)
{
    int size = NLMSG_ALIGN(hdrlen) + nla_total_size(4);  // NETCONFA_IFINDEX
    for (const netconf_attr<Conf>& attr : attrs) {
        if (type == NETCONFA_ALL || type == attr.type)
            size += nla_total_size(4);
    }
    return size_t(size);
}

// Puts a message of the family: the interface, then type's setting (or all
// of them) from devconf; no setting without a devconf. 0 or -EMSGSIZE.
template <typename Conf, size_t N>
int netconf_fill(sk_buff* skb, u8 family, int hdrlen, const netconf_attr<Conf> (&attrs)[N], int ifindex,
                 const Conf* devconf, u32 portid, u32 seq, int event, unsigned int flags, int type)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, event, hdrlen, int(flags));
    if (!nlh)
        return -EMSGSIZE;
    u8* body = static_cast<u8*>(nlmsg_data(nlh));
    memset(body, 0, NLMSG_ALIGN(hdrlen));
    body[0] = family;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) < 0)
        goto failure;
    for (const netconf_attr<Conf>& attr : attrs) {
        if (devconf && (type == NETCONFA_ALL || type == attr.type) &&
            nla_put_s32(skb, attr.type, attr.value(devconf)) < 0)
            goto failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// Sends type's setting of devconf (that of ifindex) as event to the
// family's netconf group; a failure is the group's error.
template <typename Conf, typename Fill>
void netconf_notify(struct net* net, int event, int type, int ifindex, Conf* devconf, size_t size, u32 group, Fill fill)
{
    rtnl_notify_fill(net, size, GFP_KERNEL, 0, group, nullptr,
                     [&](sk_buff* skb) { return fill(skb, ifindex, devconf, 0, 0, event, 0, type); });
}

// Answers a get request (nlh, from in_skb) with all of devconf's settings.
// 0 or an error.
template <typename Conf, typename Fill>
int netconf_get_reply(sk_buff* in_skb, const nlmsghdr* nlh, int ifindex, Conf* devconf, size_t size, Fill fill)
{
    sk_buff* skb = nlmsg_new(size, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    int err = fill(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWNETCONF, 0, NETCONFA_ALL);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, netlink_sender_net(in_skb), NETLINK_CB(in_skb).portid);
}

// A strict get request names the interface and nothing else: 0, or
// -EINVAL with msg.
inline int netconf_only_ifindex(nlattr* const* tb, netlink_ext_ack* extack, const char* msg)
{
    for (int i = 0; i <= NETCONFA_MAX; i++) {
        if (tb[i] && i != NETCONFA_IFINDEX) {
            nl_set_err_msg(extack, msg);
            return -EINVAL;
        }
    }
    return 0;
}

// The interface a get request names: 0 with *ifindex set, or -EINVAL.
inline int netconf_get_ifindex(nlattr* const* tb, int* ifindex)
{
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    *ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    return 0;
}

// The check of a dump request when cb asks for strict checks: a header of
// at least hdrlen bytes (else bad_header), and no more than the 4 bytes of
// a whole one (else bad_data). 0 or -EINVAL.
inline int netconf_valid_dump_req(const netlink_callback* cb, int hdrlen, const char* bad_header, const char* bad_data)
{
    if (!cb->strict_check)
        return 0;
    const nlmsghdr* nlh = cb->nlh;
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(hdrlen))) {
        nl_set_err_msg(cb->extack, bad_header);
        return -EINVAL;
    }
    if (nlh->nlmsg_len != u32(nlmsg_msg_size(4))) {
        nl_set_err_msg(cb->extack, bad_data);
        return -EINVAL;
    }
    return 0;
}

// A dump's walk of the devices from cb's position (args[0] the bucket,
// args[1] the device in it): each device's settings, conf_of(dev) (null
// for a device without the family's state), through fill.
// bucket_start() runs before each bucket. True when the buffer filled,
// the position saved; false with the walk done.
template <typename ConfOf, typename Fill, typename BucketStart>
bool netconf_dump_devices(sk_buff* skb, netlink_callback* cb, ConfOf conf_of, Fill fill, BucketStart bucket_start)
{
    struct net* net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(cb->skb).portid;
    long h = cb->args[0];
    long s_idx = cb->args[1];
    for (; h < long(NETDEV_HASHENTRIES); h++, s_idx = 0) {
        long idx = 0;
        bucket_start();
        net_device* dev;
        hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx) {
                idx++;
                continue;
            }
            auto* conf = conf_of(dev);
            if (conf) {
                if (fill(skb, dev->ifindex, conf, portid, cb->nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
                         NETCONFA_ALL) < 0) {
                    cb->args[0] = h;
                    cb->args[1] = idx;
                    return true;
                }
                nl_dump_check_consistent(cb, nlmsg_hdr(skb));
            }
            idx++;
        }
    }
    cb->args[0] = h;
    cb->args[1] = 0;
    return false;
}

// A dump's end after the devices: the namespace's "all" and "default"
// sets, each once (args[0] counts past the buckets). The dump's length.
template <typename Conf, typename Fill>
int netconf_dump_defaults(sk_buff* skb, netlink_callback* cb, Conf* all, Conf* dflt, Fill fill)
{
    const nlmsghdr* nlh = cb->nlh;
    u32 portid = NETLINK_CB(cb->skb).portid;
    long h = cb->args[0];
    if (h == long(NETDEV_HASHENTRIES)) {
        if (fill(skb, NETCONFA_IFINDEX_ALL, all, portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI, NETCONFA_ALL) < 0)
            goto done;
        h++;
    }
    if (h == long(NETDEV_HASHENTRIES) + 1) {
        if (fill(skb, NETCONFA_IFINDEX_DEFAULT, dflt, portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
                 NETCONFA_ALL) < 0)
            goto done;
        h++;
    }
done:
    cb->args[0] = h;
    cb->args[1] = 0;
    return int(skb->len);
}

}  // namespace orvek
