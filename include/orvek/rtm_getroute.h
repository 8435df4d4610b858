// The strict check of a route get request (RTM_GETROUTE without a dump)
// both inet families make: a whole rtmsg header whose prefix lengths are
// 0 or the family's full length, with no table, protocol, scope or type
// and only the flags the family takes; then the attributes parsed
// strictly, an address only with its length, and no attribute beyond the
// interfaces, addresses, ports, protocol, mark and user. A request that
// asks for no strict check is only parsed. Each family passes its policy,
// its rules and its messages, which name it.
#pragma once

#include <orvek/errno.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/route_abi.h>
#include <orvek/types.h>

namespace orvek {

struct rtm_getroute_rules {
    const nla_policy* policy;
    u8 addr_bits;     // the full prefix length of an address
    u32 flags_ok;     // the rtm_flags the family takes
    unsigned strict;  // the strict parse's checks
    const char* bad_header;
    const char* bad_values;
    const char* bad_flags;
    const char* bad_len;  // an address without its prefix length
    const char* bad_attr;
};

// Parses the request's attributes into tb (RTA_MAX + 1 slots): 0 or an
// error (-EINVAL with the rule's message).
inline int rtm_valid_getroute_req(sk_buff* skb, const nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack,
                                  const rtm_getroute_rules& r)
{
    if (int(nlh->nlmsg_len) < NLMSG_HDRLEN + int(sizeof(rtmsg))) {
        nl_set_err_msg(extack, r.bad_header);
        return -EINVAL;
    }
    if (!netlink_strict_get_check(skb))
        return __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)), r.policy,
                           nla_validate_liberal, extack);
    const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(nlh));
    if ((rtm->rtm_src_len && rtm->rtm_src_len != r.addr_bits) ||
        (rtm->rtm_dst_len && rtm->rtm_dst_len != r.addr_bits) || rtm->rtm_table || rtm->rtm_protocol ||
        rtm->rtm_scope || rtm->rtm_type) {
        nl_set_err_msg(extack, r.bad_values);
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~r.flags_ok) {
        nl_set_err_msg(extack, r.bad_flags);
        return -EINVAL;
    }
    int err = __nla_parse(tb, RTA_MAX, nlmsg_attrdata(nlh, sizeof(rtmsg)), nlmsg_attrlen(nlh, sizeof(rtmsg)), r.policy,
                          r.strict, extack);
    if (err)
        return err;
    if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
        nl_set_err_msg(extack, r.bad_len);
        return -EINVAL;
    }
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_IIF:
        case RTA_OIF:
        case RTA_SRC:
        case RTA_DST:
        case RTA_IP_PROTO:
        case RTA_SPORT:
        case RTA_DPORT:
        case RTA_MARK:
        case RTA_UID: break;
        default: nl_set_err_msg(extack, r.bad_attr); return -EINVAL;
        }
    }
    return 0;
}

}  // namespace orvek
