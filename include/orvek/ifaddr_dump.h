// The strict check of an address dump request (RTM_GETADDR with NLM_F_DUMP)
// both inet families make: a whole ifaddrmsg header with only the interface
// index set (which filters the dump), and no attribute but the target
// namespace id. Each family passes its parse and its messages, which name it.
#pragma once

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/if_addr_abi.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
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

}  // namespace orvek
