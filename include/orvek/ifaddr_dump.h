// What both inet families' address messages share: the strict check of an
// address dump request (RTM_GETADDR with NLM_F_DUMP), the dump's walk of
// the devices and an address's cache information. The check wants a whole
// ifaddrmsg header with only the interface index set (which filters the
// dump), and no attribute but the target namespace id; each family passes
// its parse and its messages, which name it.
#pragma once

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/if_addr_abi.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/types.h>

namespace orvek {

// The messages of a refused request, one set per family.
struct ifaddr_dump_msgs {
    const char* bad_header;
    const char* bad_values;
    const char* bad_netns;
    const char* bad_attr;
};

// Checks the request (header_short: its header is cut short) and fills
// fillargs' interface index, dump flags and target namespace id, *tgt_net
// the namespace it names. parse(tb) parses the attributes strictly (0 or an
// error). 0 or -EINVAL (or the namespace lookup's error).
template <typename FillArgs, typename Parse>
int ifaddr_valid_dump_req(const nlmsghdr* nlh, bool header_short, FillArgs* fillargs, struct net** tgt_net,
                          struct sock* sk, netlink_callback* cb, Parse parse, const ifaddr_dump_msgs& msgs)
{
    netlink_ext_ack* extack = cb->extack;
    if (header_short) {
        nl_set_err_msg(extack, msgs.bad_header);
        return -EINVAL;
    }
    const ifaddrmsg* ifm = static_cast<const ifaddrmsg*>(nlmsg_data(nlh));
    if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
        nl_set_err_msg(extack, msgs.bad_values);
        return -EINVAL;
    }
    fillargs->ifindex = int(ifm->ifa_index);
    if (fillargs->ifindex) {
        cb->answer_flags |= NLM_F_DUMP_FILTERED;
        fillargs->flags |= NLM_F_DUMP_FILTERED;
    }
    nlattr* tb[IFA_MAX + 1];
    int err = parse(tb);
    if (err < 0)
        return err;
    for (int i = 0; i <= IFA_MAX; ++i) {
        if (!tb[i])
            continue;
        if (i == IFA_TARGET_NETNSID) {
            fillargs->netnsid = nla_get_s32(tb[i]);
            struct net* net = rtnl_get_net_ns_capable(sk, fillargs->netnsid);
            if (IS_ERR(net)) {
                fillargs->netnsid = -1;
                nl_set_err_msg(extack, msgs.bad_netns);
                return int(PTR_ERR(net));
            }
            *tgt_net = net;
        } else {
            nl_set_err_msg(extack, msgs.bad_attr);
            return -EINVAL;
        }
    }
    return 0;
}

// An address dump's walk of the namespace's devices from cb's position
// (args[0] the bucket, args[1] the device): dump(dev, restart) puts a
// device's addresses, restart set for every device past the one the dump
// stopped in (its address index begins again); an error (a full buffer)
// stops the walk with the position saved. The caller holds what keeps the
// device lists (RTNL or the RCU read lock). 0 with the position past the
// buckets, or the error.
template <typename Dump> int ifaddr_dump_devices(struct net* net, netlink_callback* cb, Dump dump)
{
    long s_h = cb->args[0];
    long s_idx = cb->args[1];
    for (long h = s_h; h < long(NETDEV_HASHENTRIES); h++, s_idx = 0) {
        long idx = 0;
        net_device* dev;
        hlist_for_each_entry_rcu(dev, &net->dev_index_head[h], index_hlist) {
            if (idx < s_idx) {
                idx++;
                continue;
            }
            int err = dump(dev, h > s_h || idx > s_idx);
            if (err < 0) {
                cb->args[0] = h;
                cb->args[1] = idx;
                return err;
            }
            idx++;
        }
    }
    cb->args[0] = long(NETDEV_HASHENTRIES);
    cb->args[1] = 0;
    cb->args[2] = 0;
    return 0;
}

// Hundredths of a second since the tick origin: an address's creation and
// update stamps as its messages carry them.
inline u32 ifa_stamp(unsigned long stamp)
{
    unsigned long ticks = stamp - static_cast<unsigned long>(INITIAL_JIFFIES);
    return u32(u64(ticks) * 100 / HZ);
}

// An address's IFA_CACHEINFO: its stamps and lifetimes. 0 or -EMSGSIZE.
inline int ifa_put_cacheinfo(sk_buff* skb, unsigned long cstamp, unsigned long tstamp, u32 preferred, u32 valid)
{
    ifa_cacheinfo ci;
    ci.cstamp = ifa_stamp(cstamp);
    ci.tstamp = ifa_stamp(tstamp);
    ci.ifa_prefered = preferred;
    ci.ifa_valid = valid;
    return nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci);
}

}  // namespace orvek
