// Routing netlink's pieces shared between its files in net/core.
#pragma once

#include <orvek/compiler.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>

namespace orvek {

struct net;
struct net_device;

// The policy of the link-info nest: 1 kind, 2 kind data, 3 kind
// statistics (no rule), 4 slave kind, 5 slave data.
inline constexpr nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
    {},
    nla_policy_entry(nla_kind_string),
    nla_policy_entry(nla_kind_nested),
    {},
    nla_policy_entry(nla_kind_string),
    nla_policy_entry(nla_kind_nested),
};

// The link attribute policy (IFLA_MAX + 1 entries).
extern const nla_policy* const rtnl_link_policy;
// The device a request names by IFLA_IFNAME or IFLA_ALT_IFNAME, or null.
net_device* rtnl_dev_get(struct net* net, nlattr* tb[]);

// Parses the attributes behind a family header of hdrlen bytes: "Invalid
// header length" and -EINVAL when the message is shorter than the header.
inline int rtnl_nlmsg_parse(const nlmsghdr* nlh, int hdrlen, nlattr** tb, int maxtype, const nla_policy* policy,
                            unsigned validate, netlink_ext_ack* extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(hdrlen))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    return __nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy, validate,
                       extack);
}

// Sends a namespace-id event (RTM_NEWNSID or RTM_DELNSID) to net's group;
// a failure is reported to the group's listeners.
void rtnl_net_notifyid(struct net* net, int cmd, int id, u32 portid, const nlmsghdr* nlh, gfp_t gfp);
// Registers the namespace-id requests (start-up).
void rtnl_net_register_handlers();
// Registers set, new and delete link (in that order), and the
// alternative-name requests.
void rtnl_register_link_requests();
void rtnl_register_linkprop_requests();
// Registers the bridge family's database and port requests: the FDB and
// port ones, and (after the statistics) the MDB ones.
void rtnl_register_bridge_requests();
void rtnl_register_mdb_requests();
// Registers the statistics get (with its dump) and set requests.
void rtnl_register_stats_requests();
// The registered address families, in registration order.
list_head* rtnl_af_ops_list();

// Virtual functions (rtnetlink_vf.cpp). A set-link request's
// IFLA_VFINFO_LIST, IFLA_VF_PORTS and IFLA_PORT_SELF, applied through the
// driver's operations: 0, or the first error (what came before it stays).
int rtnl_set_vfinfo(net_device* dev, const nlattr* list, netlink_ext_ack* extack);
int rtnl_set_vf_ports(net_device* dev, const nlattr* list, netlink_ext_ack* extack);
int rtnl_set_port_self(net_device* dev, const nlattr* attr, netlink_ext_ack* extack);
// A link message's IFLA_NUM_VF and IFLA_VFINFO_LIST, and its
// IFLA_PORT_SELF and IFLA_VF_PORTS: 0 or -EMSGSIZE; their size bounds.
int rtnl_put_vfinfo(sk_buff* skb, net_device* dev, u32 ext_filter_mask);
int rtnl_put_vf_ports(sk_buff* skb, net_device* dev, u32 ext_filter_mask);
size_t rtnl_vfinfo_size(const net_device* dev, u32 ext_filter_mask);
size_t rtnl_port_size(const net_device* dev, u32 ext_filter_mask);

}  // namespace orvek
