// The "vlan" link kind: creating, changing, describing and deleting VLAN
// devices through routing netlink.
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan_abi.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>

#include "vlan.h"

namespace orvek {

namespace {

// The flags record and a mapping are payloads of exactly 8 bytes.
static_assert(sizeof(ifla_vlan_flags) == 8 && sizeof(ifla_vlan_qos_mapping) == 8);

// By attribute type: VID, flags, egress map, ingress map, protocol.
constexpr nla_policy vlan_policy[IFLA_VLAN_MAX + 1] = {
    {},
    {.kind = nla_kind_u16, .rule = 0, .len = 0, .strict_start_type = 0},
    {.kind = nla_kind_binary, .rule = nla_rule_range, .len = 0, .min = 8, .max = 8},
    {.kind = nla_kind_nested, .rule = 0, .len = 0, .strict_start_type = 0},
    {.kind = nla_kind_nested, .rule = 0, .len = 0, .strict_start_type = 0},
    {.kind = nla_kind_be16, .rule = 0, .len = 0, .strict_start_type = 0},
};

// The one attribute of a map list: a mapping.
constexpr nla_policy vlan_map_policy[IFLA_VLAN_QOS_MAX + 1] = {
    {},
    {.kind = nla_kind_binary, .rule = nla_rule_range, .len = 0, .min = 8, .max = 8},
};

int vlan_validate_qos_map(const nlattr* attr, netlink_ext_ack* extack)
{
    if (!attr)
        return 0;
    return __nla_validate(static_cast<const nlattr*>(nla_data(attr)), nla_len(attr), IFLA_VLAN_QOS_MAX,
                          vlan_map_policy, nla_validate_liberal, extack);
}

be16 nla_get_be16_of(const nlattr* nla) { return be16(nla_get_u16(nla)); }

}  // namespace

ORVEK_C_BEGIN

int vlan_validate(nlattr* tb[], nlattr* data[], netlink_ext_ack* extack)
{
    if (tb[IFLA_ADDRESS]) {
        if (nla_len(tb[IFLA_ADDRESS]) != int(ETH_ALEN)) {
            nl_set_err_msg(extack, "8021q: Invalid link address");
            return -EINVAL;
        }
        if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(tb[IFLA_ADDRESS])))) {
            nl_set_err_msg(extack, "8021q: Invalid link address");
            return -EADDRNOTAVAIL;
        }
    }
    if (!data) {
        nl_set_err_msg(extack, "8021q: VLAN properties not specified");
        return -EINVAL;
    }
    if (data[IFLA_VLAN_PROTOCOL]) {
        be16 proto = nla_get_be16_of(data[IFLA_VLAN_PROTOCOL]);
        if (proto != cpu_to_be16(ETH_P_8021Q) && proto != cpu_to_be16(ETH_P_8021AD)) {
            nl_set_err_msg(extack, "8021q: Invalid VLAN protocol");
            return -EPROTONOSUPPORT;
        }
    }
    if (data[IFLA_VLAN_ID] && nla_get_u16(data[IFLA_VLAN_ID]) >= VLAN_VID_MASK) {
        nl_set_err_msg(extack, "8021q: Invalid VLAN id");
        return -ERANGE;
    }
    if (data[IFLA_VLAN_FLAGS]) {
        const auto* flags = static_cast<const ifla_vlan_flags*>(nla_data(data[IFLA_VLAN_FLAGS]));
        if ((flags->flags & flags->mask) & ~VLAN_FLAGS_ALL) {
            nl_set_err_msg(extack, "8021q: Invalid VLAN flags");
            return -EINVAL;
        }
    }
    if (int err = vlan_validate_qos_map(data[IFLA_VLAN_INGRESS_QOS], extack)) {
        nl_set_err_msg(extack, "8021q: Invalid ingress QOS map");
        return err;
    }
    if (int err = vlan_validate_qos_map(data[IFLA_VLAN_EGRESS_QOS], extack)) {
        nl_set_err_msg(extack, "8021q: Invalid egress QOS map");
        return err;
    }
    return 0;
}

int vlan_changelink(net_device* dev, nlattr* tb[], nlattr* data[], netlink_ext_ack* extack)
{
    if (!data)
        return 0;
    if (data[IFLA_VLAN_FLAGS]) {
        const auto* flags = static_cast<const ifla_vlan_flags*>(nla_data(data[IFLA_VLAN_FLAGS]));
        if (int err = vlan_dev_change_flags(dev, flags->flags, flags->mask))
            return err;
    }
    const nlattr* attr;
    int rem;
    if (data[IFLA_VLAN_INGRESS_QOS]) {
        nla_for_each_nested(attr, data[IFLA_VLAN_INGRESS_QOS], rem) {
            if (nla_type(attr) != IFLA_VLAN_QOS_MAPPING)
                continue;
            const auto* m = static_cast<const ifla_vlan_qos_mapping*>(nla_data(attr));
            vlan_dev_set_ingress_priority(dev, m->to, u16(m->from));
        }
    }
    if (data[IFLA_VLAN_EGRESS_QOS]) {
        nla_for_each_nested(attr, data[IFLA_VLAN_EGRESS_QOS], rem) {
            if (nla_type(attr) != IFLA_VLAN_QOS_MAPPING)
                continue;
            const auto* m = static_cast<const ifla_vlan_qos_mapping*>(nla_data(attr));
            if (int err = vlan_dev_set_egress_priority(dev, m->from, u16(m->to)))
                return err;
        }
    }
    return 0;
}

int vlan_newlink(struct net* src_net, net_device* dev, nlattr* tb[], nlattr* data[], netlink_ext_ack* extack)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    if (!data || !data[IFLA_VLAN_ID]) {
        nl_set_err_msg(extack, "8021q: VLAN id not specified");
        return -EINVAL;
    }
    if (!tb[IFLA_LINK]) {
        nl_set_err_msg(extack, "8021q: link not specified");
        return -EINVAL;
    }
    net_device* real_dev = __dev_get_by_index(src_net, int(nla_get_u32(tb[IFLA_LINK])));
    if (!real_dev) {
        nl_set_err_msg(extack, "8021q: link does not exist");
        return -ENODEV;
    }
    be16 proto = data[IFLA_VLAN_PROTOCOL] ? nla_get_be16_of(data[IFLA_VLAN_PROTOCOL]) : cpu_to_be16(ETH_P_8021Q);
    vlan->vlan_proto = proto;
    vlan->vlan_id = nla_get_u16(data[IFLA_VLAN_ID]);
    vlan->real_dev = real_dev;
    dev->priv_flags |= real_dev->priv_flags & IFF_XMIT_DST_RELEASE;
    vlan->flags = VLAN_FLAG_REORDER_HDR;

    int err = vlan_check_real_dev(real_dev, vlan->vlan_proto, vlan->vlan_id, extack);
    if (err < 0)
        return err;

    unsigned int max_mtu = vlan_real_dev_max_mtu(real_dev);
    if (!tb[IFLA_MTU])
        dev->mtu = max_mtu;
    else if (dev->mtu > max_mtu)
        return -EINVAL;

    err = vlan_changelink(dev, tb, data, extack);
    if (!err)
        err = register_vlan_dev(dev, extack);
    if (err)
        vlan_dev_free_egress_priority(dev);
    return err;
}

size_t vlan_get_size(const net_device* dev)
{
    const vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    auto qos_size = [](unsigned n) {
        return n ? size_t(nla_total_size(sizeof(nlattr))) + n * size_t(nla_total_size(sizeof(ifla_vlan_qos_mapping))) : 0;
    };
    return size_t(nla_total_size(2)) +                        // IFLA_VLAN_PROTOCOL
           size_t(nla_total_size(2)) +                        // IFLA_VLAN_ID
           size_t(nla_total_size(sizeof(ifla_vlan_flags))) +  // IFLA_VLAN_FLAGS
           qos_size(vlan->nr_ingress_mappings) + qos_size(vlan->nr_egress_mappings);
}

int vlan_fill_info(sk_buff* skb, const net_device* dev)
{
    const vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    if (nla_put_u16(skb, IFLA_VLAN_PROTOCOL, u16(vlan->vlan_proto)) || nla_put_u16(skb, IFLA_VLAN_ID, vlan->vlan_id))
        return -EMSGSIZE;
    if (vlan->flags) {
        ifla_vlan_flags f = {.flags = vlan->flags, .mask = ~0u};
        if (nla_put(skb, IFLA_VLAN_FLAGS, sizeof f, &f))
            return -EMSGSIZE;
    }
    if (vlan->nr_ingress_mappings) {
        nlattr* nest = nla_nest_start_noflag(skb, IFLA_VLAN_INGRESS_QOS);
        if (!nest)
            return -EMSGSIZE;
        for (unsigned i = 0; i < 8; i++) {
            if (!vlan->ingress_priority_map[i])
                continue;
            ifla_vlan_qos_mapping m = {.from = i, .to = vlan->ingress_priority_map[i]};
            if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof m, &m))
                return -EMSGSIZE;
        }
        nla_nest_end(skb, nest);
    }
    if (vlan->nr_egress_mappings) {
        nlattr* nest = nla_nest_start_noflag(skb, IFLA_VLAN_EGRESS_QOS);
        if (!nest)
            return -EMSGSIZE;
        for (const vlan_egress_map_entry* pm : vlan->egress_priority_map) {
            for (; pm; pm = pm->next) {
                if (!pm->vlan_qos)
                    continue;
                ifla_vlan_qos_mapping m = {.from = pm->priority, .to = unsigned(pm->vlan_qos >> VLAN_PRIO_SHIFT) & 7};
                if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof m, &m))
                    return -EMSGSIZE;
            }
        }
        nla_nest_end(skb, nest);
    }
    return 0;
}

struct net* vlan_get_link_net(const net_device* dev) { return dev_net(vlan_dev_priv_of(dev)->real_dev); }

void vlan_dellink(net_device* dev, list_head* head) { unregister_vlan_dev(dev, head); }

ORVEK_C_END

constinit rtnl_link_ops vlan_link_ops = {
    .list = {},
    .kind_name = "vlan",
    .private_size = sizeof(vlan_dev_priv),
    .setup_link_dev = vlan_setup,
    .refund_on_exit = false,
    .max_attr = IFLA_VLAN_MAX,
    .attr_policy = vlan_policy,
    .check_attrs = vlan_validate,
    .create_link_dev = vlan_newlink,
    .change_link_dev = vlan_changelink,
    .delete_link_dev = vlan_dellink,
    .link_info_size = vlan_get_size,
    .put_link_info = vlan_fill_info,
    .slave_max_attr = 0,
    .lower_link_net = vlan_get_link_net,
};

ORVEK_C_BEGIN

int vlan_netlink_init() { return rtnl_link_register(&vlan_link_ops); }

void vlan_netlink_fini() { rtnl_link_unregister(&vlan_link_ops); }

ORVEK_C_END

}  // namespace orvek
