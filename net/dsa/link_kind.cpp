// The "dsa" link kind: user devices show their conduit's interface index
// in link dumps and take a new conduit through a link change. DSA alone
// creates user devices, so the kind has no creation hook.
#include <orvek/dsa.h>
#include <orvek/errno.h>
#include <orvek/if_dsa_abi.h>
#include <orvek/netdevice.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>

#include "dsa_priv.h"

namespace orvek {

namespace {

constexpr nla_policy dsa_policy[IFLA_DSA_MAX + 1] = {
    {},
    {.kind = nla_kind_u32, .rule = 0, .len = 0, .strict_start_type = 0},
};

int dsa_changelink(net_device* dev, nlattr* tb[], nlattr* data[], netlink_ext_ack* extack)
{
    if (!data || !data[IFLA_DSA_CONDUIT])
        return 0;
    u32 ifindex = nla_get_u32(data[IFLA_DSA_CONDUIT]);
    net_device* master = __dev_get_by_index(dev_net(dev), int(ifindex));
    if (!master)
        return -EINVAL;
    return dsa_slave_change_master(dev, master, extack);
}

size_t dsa_get_size(const net_device*) { return size_t(nla_total_size(sizeof(u32))); }

int dsa_fill_info(sk_buff* skb, const net_device* dev)
{
    net_device* master = dsa_port_to_master(dsa_slave_to_port(dev));
    if (nla_put_u32(skb, IFLA_DSA_CONDUIT, u32(master->ifindex)))
        return -EMSGSIZE;
    return 0;
}

}  // namespace

constinit rtnl_link_ops dsa_link_ops = {
    .list = {},
    .kind_name = "dsa",
    .private_size = sizeof(dsa_port),
    .refund_on_exit = true,
    .max_attr = IFLA_DSA_MAX,
    .attr_policy = dsa_policy,
    .change_link_dev = dsa_changelink,
    .link_info_size = dsa_get_size,
    .put_link_info = dsa_fill_info,
    .slave_max_attr = 0,
};

}  // namespace orvek
