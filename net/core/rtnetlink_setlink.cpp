// Link requests: creating devices of a kind, changing devices (one, or a
// whole group), deleting them, and adding or removing alternative names;
// with the checks made before anything changes and the ordered application
// of each changeable attribute.
//
// Every handler runs with the RTNL held.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/if.h>
#include <orvek/kmod.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/sock.h>
#include <orvek/string.h>

#include "rtnetlink_internal.h"

namespace orvek {

namespace {

// Bits gathered in do_setlink's status. LINK_CHANGED says something was changed;
// LINK_CHANGED_NOTIFY contains that bit plus a second one asking for a netdev_state_change() at
// the end. Since 1 | 3 is 3, a quiet change and a notifying one combine into one notification,
// while 1 alone sends none from there.
constexpr int LINK_CHANGED = 1;
constexpr int LINK_CHANGED_NOTIFY = 3;

// Link states of a device.
constexpr unsigned short RTNL_LINK_INITIALIZED = 0;
// Set by rtnl_create_link() and cleared by rtnl_configure_link(), which uses it to tell a device's
// first configuration from a later one.
constexpr unsigned short RTNL_LINK_INITIALIZING = 1;

// Upper bound that validate_linkmsg() puts on both GRO sizes: 8 * 65535 = 524280 bytes.
constexpr unsigned GRO_MAX_SIZE = 8 * 65535;

// Inside IFLA_PROTO_DOWN_REASON: 1 mask, 2 value.
constexpr nla_policy ifla_proto_down_reason_policy[3] = {
    {},
    nla_policy_entry(nla_kind_u32),
    nla_policy_entry(nla_kind_u32),
};

// Inside IFLA_XDP: 1 descriptor, 2 attached mode, 3 flags, 4 program id,
// 8 expected descriptor; strict from type 8 on.
constexpr nla_policy make_xdp_entry0()
{
    // Entry 0 matches no real attribute, so its policy slot carries the type from which strict
    // validation starts, even when the parse itself is liberal.
    nla_policy p{};
    p.strict_start_type = 8;
    return p;
}
// Indexed by attribute type, so the order matters and the empty entries keep 8 in its place. The
// size has to agree with the table of nine and the maximum type of 8 in do_setxdp().
constexpr nla_policy ifla_xdp_policy[9] = {
    make_xdp_entry0(),
    nla_policy_entry(nla_kind_s32),
    nla_policy_entry(nla_kind_u8),
    nla_policy_entry(nla_kind_u32),
    nla_policy_entry(nla_kind_u32),
    {},
    {},
    {},
    nla_policy_entry(nla_kind_s32),
};

// The three parse tables of one request.
struct rtnl_newlink_tbs {
    // Each table is indexed by attribute type starting at 0, hence the + 1 on the highest type.
    // __rtnl_newlink() checks a kind's own maximum against these bounds before it parses into attr
    // or slave_attr.
    nlattr* tb[IFLA_MAX + 1];
    nlattr* attr[RTNL_MAX_TYPE + 1];
    nlattr* slave_attr[RTNL_SLAVE_MAX_TYPE + 1];
};

// Has to pass before anything reads the ifinfomsg, because the handlers cast the payload to it
// without looking at the length again.
int check_header(const nlmsghdr* nlh, netlink_ext_ack* extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifinfomsg)))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    return 0;
}

// On success each slot of tb is either null or points into the request, so the table is usable
// only as long as the message is. The caller picks liberal or strict validation.
int parse_link(const nlmsghdr* nlh, nlattr** tb, unsigned validate, netlink_ext_ack* extack)
{
    int err = check_header(nlh, extack);
    if (err)
        return err;
    return rtnl_nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, rtnl_link_policy, validate, extack);
}

// With netns_id_only, the pid and descriptor forms are refused as unsupported and only
// IFLA_TARGET_NETNSID remains. Otherwise at most one of the three may be present: a pid together
// with a descriptor gives n = 2 and -EINVAL, while none at all is accepted.
int rtnl_ensure_unique_netns(nlattr* tb[], netlink_ext_ack* extack, bool netns_id_only)
{
    if (netns_id_only) {
        if (!tb[IFLA_NET_NS_PID] && !tb[IFLA_NET_NS_FD])
            return 0;
        nl_set_err_msg(extack, "specified netns attribute not supported");
        return -EOPNOTSUPP;
    }
    int n = (tb[IFLA_NET_NS_PID] ? 1 : 0) + (tb[IFLA_NET_NS_FD] ? 1 : 0) + (tb[IFLA_TARGET_NETNSID] ? 1 : 0);
    if (n > 1) {
        nl_set_err_msg(extack, "multiple netns identifying attributes specified");
        return -EINVAL;
    }
    return 0;
}

}  // namespace

// The result carries a reference that the caller drops with put_net(), also when it is just
// src_net, so callers need not tell the cases apart. The pid wins over the descriptor if both are
// present; rtnl_ensure_unique_netns() rules that out for the handlers here.
struct net* rtnl_link_get_net(struct net* src_net, nlattr* tb[])
{
    if (tb[IFLA_NET_NS_PID])
        return get_net_ns_by_pid(int(nla_get_u32(tb[IFLA_NET_NS_PID])));
    if (tb[IFLA_NET_NS_FD])
        return get_net_ns_by_fd(int(nla_get_u32(tb[IFLA_NET_NS_FD])));
    return get_net(src_net);
}

namespace {

// Extends rtnl_link_get_net() with the namespace id, which is looked up relative to src_net. The
// result is a referenced namespace or an error pointer.
struct net* rtnl_link_get_net_by_nlattr(struct net* src_net, nlattr* tb[])
{
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD])
        return rtnl_link_get_net(src_net, tb);
    if (!tb[IFLA_TARGET_NETNSID])
        return get_net(src_net);
    struct net* net = get_net_ns_by_id(src_net, nla_get_s32(tb[IFLA_TARGET_NETNSID]));
    // The id lookup reports failure as null, so it is turned into an error pointer here; callers
    // test with IS_ERR() alone, which null would pass.
    if (!net)
        return ERR_PTR<struct net>(-EINVAL);
    return net;
}

// The sender needs cap in the user namespace that owns the target, not merely in its own. On
// refusal the reference just taken is dropped, so an error return leaves the caller nothing to
// release.
struct net* rtnl_link_get_net_capable(const sk_buff* skb, struct net* src_net, nlattr* tb[], int cap)
{
    struct net* net = rtnl_link_get_net_by_nlattr(src_net, tb);
    if (IS_ERR(net))
        return net;
    if (!netlink_ns_capable(skb, net->user_ns, cap)) {
        put_net(net);
        return ERR_PTR<struct net>(-EPERM);
    }
    return net;
}

// Requested flags within the change mask, the device's outside it (the
// promiscuous and all-multicast bits as the user asked for them).
unsigned int rtnl_dev_combine_flags(const net_device* dev, const ifinfomsg* ifm)
{
    unsigned int flags = ifm->ifi_flags;
    // A zero mask means the flags word is taken whole. Otherwise, with flags 0x1, mask 0x1 and a
    // device at 0x1002, the result is (0x1 & 0x1) | (0x1002 & ~0x1) = 0x1003: only the masked bit
    // moves.
    if (ifm->ifi_change) {
        // The two bits come from gflags because dev->flags can also have them set on behalf of
        // kernel users; copying those back would turn them into a user request.
        unsigned int cur = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI)) | (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
        flags = (flags & ifm->ifi_change) | (cur & ~ifm->ifi_change);
    }
    return flags;
}

// Treats the requested state as a transition that may not apply: one that doesn't fit the present
// state is ignored without an error. Up is reached only from dormant, testing or unknown, and only
// if the device is neither dormant nor testing; the other two are reached only from an operational
// device.
void set_operstate(net_device* dev, unsigned char transition)
{
    unsigned char operstate = dev->operstate;
    switch (transition) {
    case IF_OPER_UP:
        if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_TESTING || operstate == IF_OPER_UNKNOWN) &&
            !netif_dormant(dev) && !netif_testing(dev))
            operstate = IF_OPER_UP;
        break;
    case IF_OPER_TESTING:
        if (netif_oper_up(dev))
            operstate = IF_OPER_TESTING;
        break;
    case IF_OPER_DORMANT:
        if (netif_oper_up(dev))
            operstate = IF_OPER_DORMANT;
        break;
    default:
        break;
    }
    // Listeners are told only on a real change, so repeating a request stays quiet. The
    // notification goes out from here, which is why do_setlink() doesn't record this step in its
    // status.
    if (dev->operstate != operstate) {
        WRITE_ONCE(dev->operstate, operstate);
        netdev_state_change(dev);
    }
}

// Checks what can be refused without touching the device. The paths to do_setlink() run it first,
// and rtnl_create_link() runs it on the fresh device; later code relies on the lengths and address
// family handlers checked here.
int validate_linkmsg(net_device* dev, nlattr* tb[], netlink_ext_ack* extack)
{
    // Later steps copy addr_len bytes out of the attribute, so a shorter one would be read past
    // its end. A longer one is accepted.
    if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
        return -EINVAL;
    if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
        return -EINVAL;
    // The GSO limits are bounded by what the device itself can take, the GRO ones below by a fixed
    // constant.
    if (tb[IFLA_GSO_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_MAX_SIZE]) > dev->tso_max_size) {
        nl_set_err_msg_attr(extack, tb[IFLA_GSO_MAX_SIZE], "too big gso_max_size");
        return -EINVAL;
    }
    if (tb[IFLA_GSO_MAX_SEGS] && (nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > GSO_MAX_SEGS ||
                                  nla_get_u32(tb[IFLA_GSO_MAX_SEGS]) > dev->tso_max_segs)) {
        nl_set_err_msg_attr(extack, tb[IFLA_GSO_MAX_SEGS], "too big gso_max_segs");
        return -EINVAL;
    }
    if (tb[IFLA_GRO_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_MAX_SIZE]) > GRO_MAX_SIZE) {
        nl_set_err_msg_attr(extack, tb[IFLA_GRO_MAX_SIZE], "too big gro_max_size");
        return -EINVAL;
    }
    if (tb[IFLA_GSO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]) > dev->tso_max_size) {
        nl_set_err_msg_attr(extack, tb[IFLA_GSO_IPV4_MAX_SIZE], "too big gso_ipv4_max_size");
        return -EINVAL;
    }
    if (tb[IFLA_GRO_IPV4_MAX_SIZE] && nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]) > GRO_MAX_SIZE) {
        nl_set_err_msg_attr(extack, tb[IFLA_GRO_IPV4_MAX_SIZE], "too big gro_ipv4_max_size");
        return -EINVAL;
    }
    if (tb[IFLA_AF_SPEC]) {
        nlattr* af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            // The mask strips the nested and byte-order flag bits from the type, leaving the
            // address family. do_setlink() has to use the same mask to find the same handler.
            const rtnl_af_ops* af_ops = rtnl_af_lookup(nla_type(af) & 0x3fff);
            if (!af_ops)
                return -EAFNOSUPPORT;
            // do_setlink() calls apply_link_af without testing it, so a family lacking it must be
            // turned away here. check_link_af is optional.
            if (!af_ops->apply_link_af)
                return -EOPNOTSUPP;
            if (af_ops->check_link_af) {
                int err = af_ops->check_link_af(dev, af, extack);
                if (err < 0)
                    return err;
            }
        }
    }
    return 0;
}

// Detaches the device from its present master, then attaches it to the one with the given index.
// Index 0 only detaches, and naming the present master does nothing. If the detach succeeds and
// the new master is missing or refuses, the device is left without one.
int do_set_master(net_device* dev, int ifindex, netlink_ext_ack* extack)
{
    net_device* upper_dev = netdev_master_upper_dev_get(dev);
    if (upper_dev) {
        if (upper_dev->ifindex == ifindex)
            return 0;
        const net_device_ops* ops = upper_dev->netdev_ops;
        if (!ops->ndo_del_slave)
            return -EOPNOTSUPP;
        int err = ops->ndo_del_slave(upper_dev, dev);
        if (err)
            return err;
    }
    if (!ifindex)
        return 0;
    // Looked up in the device's own namespace. Since do_setlink() moves a device between
    // namespaces before it gets here, the index then refers to the new namespace.
    upper_dev = __dev_get_by_index(dev_net(dev), ifindex);
    if (!upper_dev)
        return -EINVAL;
    const net_device_ops* ops = upper_dev->netdev_ops;
    if (!ops->ndo_add_slave)
        return -EOPNOTSUPP;
    return ops->ndo_add_slave(upper_dev, dev, extack);
}

// A size within the legacy limit is copied to the IPv4 limit too; a larger one leaves the IPv4
// limit alone. Callers therefore apply an explicit IPv4 size after this, or it would be
// overwritten.
void set_gso_max_size(net_device* dev, unsigned int size)
{
    WRITE_ONCE(dev->gso_max_size, size);
    if (size <= GRO_LEGACY_MAX_SIZE)
        WRITE_ONCE(dev->gso_ipv4_max_size, size);
}

// Follows the same rule for receive: the IPv4 size is carried along only up to
// GRO_LEGACY_MAX_SIZE.
void set_gro_max_size(net_device* dev, unsigned int size)
{
    WRITE_ONCE(dev->gro_max_size, size);
    if (size <= GRO_LEGACY_MAX_SIZE)
        WRITE_ONCE(dev->gro_ipv4_max_size, size);
}

// Stores a size or segment limit the request changes through set;
// whether it changed.
template <typename Set>
bool change_limit(const nlattr* attr, u32 current, Set set)
{
    // A missing attribute and one equal to the current value both count as no change, so neither
    // calls set nor marks the request as having changed something.
    if (!attr)
        return false;
    u32 value = nla_get_u32(attr);
    if (value == current)
        return false;
    set(value);
    return true;
}

// The reasons are updated before the state, so one request can drop the last reason and clear
// protodown together. In the other order the clearing would still meet the old reason and get
// -EBUSY.
int do_set_proto_down(net_device* dev, nlattr* nl_proto_down, nlattr* nl_proto_down_reason,
                      netlink_ext_ack* extack)
{
    if (!(dev->priv_flags & IFF_CHANGE_PROTO_DOWN)) {
        nl_set_err_msg(extack, "Protodown not supported by device");
        return -EOPNOTSUPP;
    }
    if (nl_proto_down_reason) {
        nlattr* pdreason[3];
        int err = __nla_parse(pdreason, 2, static_cast<nlattr*>(nla_data(nl_proto_down_reason)),
                              nla_len(nl_proto_down_reason), ifla_proto_down_reason_policy, nla_validate_liberal,
                              nullptr);
        if (err < 0)
            return err;
        // The value is required while the mask is optional; without a mask, 0 is handed on.
        if (!pdreason[2]) {
            nl_set_err_msg(extack, "Invalid protodown reason value");
            return -EINVAL;
        }
        u32 value = nla_get_u32(pdreason[2]);
        unsigned long mask = pdreason[1] ? nla_get_u32(pdreason[1]) : 0;
        dev_change_proto_down_reason(dev, mask, value);
    }
    if (nl_proto_down) {
        bool proto_down = nla_get_u8(nl_proto_down) != 0;
        // Clearing it is refused while a reason keeps it.
        if (!proto_down && dev->proto_down_reason) {
            nl_set_err_msg(extack, "Cannot clear protodown, active reasons");
            return -EBUSY;
        }
        int err = dev_change_proto_down(dev, proto_down);
        if (err)
            return err;
    }
    return 0;
}

// Changes the device's program when the attribute names a descriptor;
// *changed says whether it did.
int do_setxdp(net_device* dev, const nlattr* attr, bool* changed, netlink_ext_ack* extack)
{
    nlattr* xdp[9];
    int err = __nla_parse(xdp, 8, static_cast<nlattr*>(nla_data(attr)), nla_len(attr), ifla_xdp_policy,
                          nla_validate_liberal, extack);
    if (err < 0)
        return err;
    // These two types are for reporting what is attached, so a request that carries either is
    // refused.
    if (xdp[IFLA_XDP_ATTACHED] || xdp[IFLA_XDP_PROG_ID])
        return -EINVAL;
    u32 xdp_flags = 0;
    if (xdp[3]) {
        xdp_flags = nla_get_u32(xdp[3]);
        if (xdp_flags & ~XDP_FLAGS_MASK)
            return -EINVAL;
        u32 modes = xdp_flags & XDP_FLAGS_MODES;
        // Nonzero when more than one mode bit is set: 0b0110 & 0b0101 leaves 0b0100 and is
        // refused, while 0b0100 & 0b0011 is 0 and passes. No mode at all passes too.
        if (modes & (modes - 1))
            return -EINVAL;
    }
    if (xdp[1]) {
        // Replacing needs the descriptor of the program expected to be attached. Without the
        // replace flag, expected_fd stays -1 and an attribute of type 8 is not looked at.
        if ((xdp_flags & XDP_FLAGS_REPLACE) && !xdp[8])
            return -EINVAL;
        int expected_fd = -1;
        if (xdp_flags & XDP_FLAGS_REPLACE)
            expected_fd = int(nla_get_u32(xdp[8]));
        *changed = true;
        return dev_change_xdp_fd(dev, extack, int(nla_get_u32(xdp[1])), expected_fd, xdp_flags);
    }
    return 0;
}

// Applies every present attribute in its fixed order. The status on entry
// says what a kind or slave change already did.
int do_setlink(const sk_buff* skb, net_device* dev, ifinfomsg* ifm, netlink_ext_ack* extack, nlattr** tb,
               int status)
{
    const net_device_ops* ops = dev->netdev_ops;
    char ifname[IFNAMSIZ];
    int err = 0;

    // An absent name becomes an empty string, so the later steps test ifname[0] alone; an empty
    // name in the request is treated the same way.
    if (tb[IFLA_IFNAME])
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    else
        ifname[0] = '\0';

    // The namespace move comes first, so the remaining attributes are applied to the device in its
    // new namespace. If the move fails, none of them has been applied.
    if (tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD] || tb[IFLA_TARGET_NETNSID]) {
        int new_ifindex = tb[IFLA_NEW_IFINDEX] ? nla_get_s32(tb[IFLA_NEW_IFINDEX]) : 0;
        struct net* net = rtnl_link_get_net_capable(skb, dev_net(dev), tb, CAP_NET_ADMIN);
        if (IS_ERR(net)) {
            err = int(PTR_ERR(net));
            goto errout;
        }
        // The requested name goes along with the move; null when none was given. An index of 0
        // means the request asked for no particular one.
        err = __dev_change_net_namespace(dev, net, ifname[0] ? ifname : nullptr, new_ifindex);
        put_net(net);
        if (err)
            goto errout;
        status |= LINK_CHANGED;
    }

    if (tb[IFLA_MAP]) {
        if (!ops->ndo_set_config) {
            err = -EOPNOTSUPP;
            goto errout;
        }
        if (!netif_device_present(dev)) {
            err = -ENODEV;
            goto errout;
        }
        // Copied to a local first because netlink aligns attributes to 4 bytes only, which is too
        // little for 64-bit fields.
        rtnl_link_ifmap u_map;
        memcpy(&u_map, nla_data(tb[IFLA_MAP]), sizeof(u_map));
        ifmap k_map{};
        k_map.mem_start = (unsigned long)u_map.mem_start;
        k_map.mem_end = (unsigned long)u_map.mem_end;
        // The casts cut values down to the width of the ifmap fields: an irq of 300 reaches the
        // driver as 44.
        k_map.base_addr = (unsigned short)u_map.base_addr;
        k_map.irq = (unsigned char)u_map.irq;
        k_map.dma = u_map.dma;
        k_map.port = u_map.port;
        err = ops->ndo_set_config(dev, &k_map);
        if (err < 0)
            goto errout;
        status |= LINK_CHANGED_NOTIFY;
    }

    if (tb[IFLA_ADDRESS]) {
        // Room for the family plus at least 16 bytes of address. An addr_len of 6 gives 2 + 14 =
        // 16, raised to 18; an addr_len of 32 gives 34. The copy below takes addr_len bytes, which
        // validate_linkmsg() has checked the attribute to hold.
        size_t len = sizeof(u16) + (dev->addr_len > 14 ? dev->addr_len : 14);
        if (len < 2 + 16)
            len = 2 + 16;
        auto* sa = static_cast<sockaddr*>(kmalloc(len, GFP_KERNEL));
        if (!sa) {
            err = -ENOMEM;
            goto errout;
        }
        sa->sa_family = dev->type;
        memcpy(sa->sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address_user(dev, sa, extack);
        kfree(sa);
        if (err)
            goto errout;
        status |= LINK_CHANGED;
    }

    if (tb[IFLA_MTU]) {
        err = dev_set_mtu_ext(dev, int(nla_get_u32(tb[IFLA_MTU])), extack);
        if (err < 0)
            goto errout;
        status |= LINK_CHANGED;
    }

    if (tb[IFLA_GROUP]) {
        dev_set_group(dev, int(nla_get_u32(tb[IFLA_GROUP])));
        status |= LINK_CHANGED_NOTIFY;
    }

    // A device selected by name keeps it.
    if (ifm->ifi_index > 0 && ifname[0]) {
        err = dev_change_name(dev, ifname);
        if (err < 0)
            goto errout;
        status |= LINK_CHANGED;
    }

    if (tb[IFLA_IFALIAS]) {
        err = dev_set_alias(dev, static_cast<const char*>(nla_data(tb[IFLA_IFALIAS])), size_t(nla_len(tb[IFLA_IFALIAS])));
        if (err < 0)
            goto errout;
        status |= LINK_CHANGED_NOTIFY;
    }

    // Announced through the notifier chain directly, without touching status.
    if (tb[IFLA_BROADCAST]) {
        nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    }

    // Both fields zero means the request says nothing about flags. Without this test, a request
    // that only sets an MTU, say, would be read as one to clear every flag.
    if (ifm->ifi_flags || ifm->ifi_change) {
        err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), extack);
        if (err < 0)
            goto errout;
    }

    if (tb[IFLA_MASTER]) {
        err = do_set_master(dev, int(nla_get_u32(tb[IFLA_MASTER])), extack);
        if (err)
            goto errout;
        status |= LINK_CHANGED;
    }

    if (tb[IFLA_CARRIER]) {
        err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]) != 0);
        if (err)
            goto errout;
        status |= LINK_CHANGED;
    }

    if (tb[IFLA_TXQLEN]) {
        err = dev_change_tx_queue_len(dev, nla_get_u32(tb[IFLA_TXQLEN]));
        if (err)
            goto errout;
        status |= LINK_CHANGED;
    }

    // The general size has to come before the IPv4 one. If 60000 is within the legacy limit, a
    // request for 60000 and an IPv4 size of 40000 first sets both to 60000, then the IPv4 limit to
    // 40000; the other way round both would end at 60000.
    if (change_limit(tb[IFLA_GSO_MAX_SIZE], dev->gso_max_size, [dev](u32 v) { set_gso_max_size(dev, v); }))
        status |= LINK_CHANGED;
    if (change_limit(tb[IFLA_GSO_MAX_SEGS], dev->gso_max_segs, [dev](u32 v) { WRITE_ONCE(dev->gso_max_segs, u16(v)); }))
        status |= LINK_CHANGED;
    if (change_limit(tb[IFLA_GRO_MAX_SIZE], dev->gro_max_size, [dev](u32 v) { set_gro_max_size(dev, v); }))
        status |= LINK_CHANGED;
    if (change_limit(tb[IFLA_GSO_IPV4_MAX_SIZE], dev->gso_ipv4_max_size,
                     [dev](u32 v) { WRITE_ONCE(dev->gso_ipv4_max_size, v); }))
        status |= LINK_CHANGED;
    if (change_limit(tb[IFLA_GRO_IPV4_MAX_SIZE], dev->gro_ipv4_max_size,
                     [dev](u32 v) { WRITE_ONCE(dev->gro_ipv4_max_size, v); }))
        status |= LINK_CHANGED;

    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));

    if (tb[IFLA_LINKMODE]) {
        unsigned char value = nla_get_u8(tb[IFLA_LINKMODE]);
        // The value is stored either way, but only a real difference asks for a notification.
        if (dev->link_mode ^ value)
            status |= LINK_CHANGED_NOTIFY;
        WRITE_ONCE(dev->link_mode, value);
    }

    if (tb[IFLA_VFINFO_LIST]) {
        err = rtnl_set_vfinfo(dev, tb[IFLA_VFINFO_LIST], extack);
        if (err < 0)
            goto errout;
        status |= LINK_CHANGED_NOTIFY;
    }

    if (tb[IFLA_VF_PORTS]) {
        err = rtnl_set_vf_ports(dev, tb[IFLA_VF_PORTS], extack);
        if (err < 0)
            goto errout;
        status |= LINK_CHANGED_NOTIFY;
    }

    if (tb[IFLA_PORT_SELF]) {
        err = rtnl_set_port_self(dev, tb[IFLA_PORT_SELF], extack);
        if (err < 0)
            goto errout;
        status |= LINK_CHANGED_NOTIFY;
    }

    if (tb[IFLA_AF_SPEC]) {
        nlattr* af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            const rtnl_af_ops* af_ops = rtnl_af_lookup(nla_type(af) & 0x3fff);
            // validate_linkmsg() has already found a handler for each family in this list, so a
            // miss here means a caller skipped that check.
            BUG_ON(!af_ops);
            err = af_ops->apply_link_af(dev, af, extack);
            if (err < 0)
                goto errout;
            status |= LINK_CHANGED_NOTIFY;
        }
    }
    // A handler counts as failed only when its result is negative, so a positive one may be left
    // in err. Callers expect 0 for success.
    err = 0;

    if (tb[IFLA_PROTO_DOWN] || tb[IFLA_PROTO_DOWN_REASON]) {
        err = do_set_proto_down(dev, tb[IFLA_PROTO_DOWN], tb[IFLA_PROTO_DOWN_REASON], extack);
        if (err)
            goto errout;
        status |= LINK_CHANGED_NOTIFY;
    }

    if (tb[IFLA_XDP]) {
        bool changed = false;
        err = do_setxdp(dev, tb[IFLA_XDP], &changed, extack);
        if (err)
            goto errout;
        if (changed)
            status |= LINK_CHANGED_NOTIFY;
    }

errout:
    // Reached on success and failure alike. Nothing is rolled back, so listeners are told even if
    // a later step failed, and the warning appears only when an error follows an earlier recorded
    // change. A status passed in by the caller counts as such a change.
    if (status & LINK_CHANGED) {
        if ((status & LINK_CHANGED_NOTIFY) == LINK_CHANGED_NOTIFY)
            netdev_state_change(dev);
        if (err)
            pr_warn_ratelimited("A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
                                dev->name);
    }
    return err;
}

}  // namespace

// Allocates a device of the kind and fills it from the request, without registering it. The caller
// owns the result and has to register or free it; failures come back as error pointers, not null.
// As the device isn't visible yet, fields are written directly instead of through the change
// functions do_setlink() uses.
net_device* rtnl_create_link(struct net* net, const char* ifname, unsigned char name_assign_type,
                             const rtnl_link_ops* ops, nlattr* tb[], netlink_ext_ack* extack)
{
    unsigned int num_tx_queues = 1, num_rx_queues = 1;
    // An explicit count wins over the kind's default, and 1 is used when there is neither. The
    // range test below covers both sources, so an explicit 0 is refused rather than replaced by a
    // default.
    if (tb[IFLA_NUM_TX_QUEUES])
        num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
    else if (ops->default_tx_queues)
        num_tx_queues = ops->default_tx_queues();
    if (tb[IFLA_NUM_RX_QUEUES])
        num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
    else if (ops->default_rx_queues)
        num_rx_queues = ops->default_rx_queues();
    if (num_tx_queues < 1 || num_tx_queues > 4096) {
        nl_set_err_msg(extack, "Invalid number of transmit queues");
        return ERR_PTR<net_device>(-EINVAL);
    }
    if (num_rx_queues < 1 || num_rx_queues > 4096) {
        nl_set_err_msg(extack, "Invalid number of receive queues");
        return ERR_PTR<net_device>(-EINVAL);
    }
    net_device* dev;
    if (ops->alloc_link_dev) {
        dev = ops->alloc_link_dev(tb, ifname, name_assign_type, num_tx_queues, num_rx_queues);
        // An allocation callback may report failure as an error pointer or as null; the first is
        // passed on as it is, the second becomes -ENOMEM below.
        if (IS_ERR(dev))
            return dev;
    } else {
        dev = alloc_netdev_mqs(int(ops->private_size), ifname, name_assign_type, ops->setup_link_dev, num_tx_queues,
                               num_rx_queues);
    }
    if (!dev)
        return ERR_PTR<net_device>(-ENOMEM);

    // This has to wait for the allocation, because the address length and segmentation limits it
    // compares against belong to the device.
    int err = validate_linkmsg(dev, tb, extack);
    if (err < 0) {
        free_netdev(dev);
        return ERR_PTR<net_device>(err);
    }
    dev_net_set(dev, net);
    dev->rtnl_link_ops = ops;
    // Marks the device as not yet announced until rtnl_configure_link() has run.
    dev->rtnl_link_state = RTNL_LINK_INITIALIZING;

    if (tb[IFLA_MTU]) {
        u32 mtu = nla_get_u32(tb[IFLA_MTU]);
        err = dev_validate_mtu(dev, int(mtu), extack);
        if (err) {
            free_netdev(dev);
            return ERR_PTR<net_device>(err);
        }
        dev->mtu = mtu;
    }
    if (tb[IFLA_ADDRESS]) {
        dev_addr_mod(dev, 0, nla_data(tb[IFLA_ADDRESS]), size_t(nla_len(tb[IFLA_ADDRESS])));
        dev->addr_assign_type = NET_ADDR_SET;
    }
    if (tb[IFLA_BROADCAST])
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), size_t(nla_len(tb[IFLA_BROADCAST])));
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE])
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP])
        dev_set_group(dev, int(nla_get_u32(tb[IFLA_GROUP])));
    if (tb[IFLA_GSO_MAX_SIZE])
        set_gso_max_size(dev, nla_get_u32(tb[IFLA_GSO_MAX_SIZE]));
    if (tb[IFLA_GSO_MAX_SEGS])
        dev->gso_max_segs = u16(nla_get_u32(tb[IFLA_GSO_MAX_SEGS]));
    if (tb[IFLA_GRO_MAX_SIZE])
        set_gro_max_size(dev, nla_get_u32(tb[IFLA_GRO_MAX_SIZE]));
    // After the general sizes, so that an explicit IPv4 limit replaces the one set_gso_max_size()
    // may have copied.
    if (tb[IFLA_GSO_IPV4_MAX_SIZE])
        dev->gso_ipv4_max_size = nla_get_u32(tb[IFLA_GSO_IPV4_MAX_SIZE]);
    if (tb[IFLA_GRO_IPV4_MAX_SIZE])
        dev->gro_ipv4_max_size = nla_get_u32(tb[IFLA_GRO_IPV4_MAX_SIZE]);
    return dev;
}

// Applies the header's flags and announces the result. Meant for a device that is already
// registered; ifm may be null, in which case the flags stay as they are.
int rtnl_configure_link(net_device* dev, const ifinfomsg* ifm, u32 portid, const nlmsghdr* nlh)
{
    // Saved before the change, since the notification below needs the old flags to work out which
    // bits differ.
    unsigned int old_flags = dev->flags;
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), nullptr);
        if (err < 0)
            return err;
    }
    if (dev->rtnl_link_state == RTNL_LINK_INITIALIZED) {
        __dev_notify_flags(dev, old_flags, (old_flags ^ dev->flags), portid, nlh);
    } else {
        dev->rtnl_link_state = RTNL_LINK_INITIALIZED;
        // On the first configuration every bit is reported as changed, so the new link is
        // announced even if no flag moved. Later calls report only the difference: 0x1002 to
        // 0x1003 gives 0x1.
        __dev_notify_flags(dev, old_flags, ~0u, portid, nlh);
    }
    return 0;
}

// Works only for devices whose kind can delete them; others, such as those without link
// operations, get -EOPNOTSUPP. The kind puts what has to go on a list, which is then unregistered
// in one batch.
int rtnl_delete_link(net_device* dev, u32 portid, const nlmsghdr* nlh)
{
    const rtnl_link_ops* ops = dev->rtnl_link_ops;
    if (!ops || !ops->delete_link_dev)
        return -EOPNOTSUPP;
    LIST_HEAD(list_kill);
    ops->delete_link_dev(dev, &list_kill);
    unregister_netdevice_many_notify(&list_kill, portid, nlh);
    return 0;
}

namespace {

// Changes an existing device and creates none. A positive index takes precedence over a name, and
// then IFLA_IFNAME is the new name; without an index the name is what selects the device.
int rtnl_setlink(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tb[IFLA_MAX + 1];
    int err = parse_link(nlh, tb, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, false);
    if (err < 0)
        return err;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    net_device* dev;
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(net, ifm->ifi_index);
    else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
        dev = rtnl_dev_get(net, tb);
    else
        return -EINVAL;
    if (!dev)
        return -ENODEV;
    err = validate_linkmsg(dev, tb, extack);
    if (err < 0)
        return err;
    return do_setlink(skb, dev, ifm, extack, tb, 0);
}

// Deletes the whole group or nothing. The first pass makes sure that each member can be deleted,
// so the second can call the operation unchecked, and one undeletable member leaves the rest in
// place. Group 0 is refused, and a group without members gives -ENODEV.
int rtnl_group_dellink(const struct net* net, int group)
{
    bool found = false;
    if (!group)
        return -EPERM;
    for_each_netdev(const_cast<struct net*>(net), dev) {
        if (dev->group == group) {
            const rtnl_link_ops* ops = dev->rtnl_link_ops;
            found = true;
            if (!ops || !ops->delete_link_dev)
                return -EOPNOTSUPP;
        }
    }
    if (!found)
        return -ENODEV;
    LIST_HEAD(list_kill);
    for_each_netdev(const_cast<struct net*>(net), dev) {
        if (dev->group == group)
            dev->rtnl_link_ops->delete_link_dev(dev, &list_kill);
    }
    unregister_netdevice_many(&list_kill);
    return 0;
}

// Selects by index, then name, then group. Another namespace can be named by id only, which is why
// the uniqueness check is called with true.
int rtnl_dellink(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(skb).portid;
    struct net* tgt_net = net;
    nlattr* tb[IFLA_MAX + 1];
    int netnsid = -1;
    int err = parse_link(nlh, tb, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, true);
    if (err < 0)
        return err;
    if (tb[IFLA_TARGET_NETNSID]) {
        netnsid = nla_get_s32(tb[IFLA_TARGET_NETNSID]);
        // Returns a referenced namespace, unlike sock_net() above. From here on the function has
        // to leave through out, where netnsid tells whether there is a reference to drop.
        tgt_net = rtnl_get_net_ns_capable(NETLINK_CB(skb).sk, netnsid);
        if (IS_ERR(tgt_net))
            return int(PTR_ERR(tgt_net));
    }
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    net_device* dev = nullptr;
    err = -EINVAL;
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(tgt_net, ifm->ifi_index);
    else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
        dev = rtnl_dev_get(tgt_net, tb);
    else if (tb[IFLA_GROUP]) {
        err = rtnl_group_dellink(tgt_net, int(nla_get_u32(tb[IFLA_GROUP])));
        goto out;
    } else
        goto out;
    if (!dev) {
        err = -ENODEV;
        goto out;
    }
    err = rtnl_delete_link(dev, portid, nlh);
out:
    if (netnsid >= 0)
        put_net(tgt_net);
    return err;
}

// Checks and changes one member at a time and stops at the first error, so members handled earlier
// keep their changes. Finding no member is not an error here, unlike in rtnl_group_dellink().
int rtnl_group_changelink(const sk_buff* skb, struct net* net, int group, ifinfomsg* ifm,
                          netlink_ext_ack* extack, nlattr** tb)
{
    for_each_netdev(net, dev) {
        if (dev->group == group) {
            int err = validate_linkmsg(dev, tb, extack);
            if (err < 0)
                return err;
            err = do_setlink(skb, dev, ifm, extack, tb, 0);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

// Creates, registers and configures a device, then moves and attaches it if asked. Up to two
// namespaces are involved: dest_net, where the device ends up, and link_net, which is set only if
// IFLA_LINK_NETNSID is given and is where the device is first created.
int rtnl_newlink_create(sk_buff* skb, ifinfomsg* ifm, const rtnl_link_ops* ops, nlattr** tb, nlattr** data,
                        netlink_ext_ack* extack)
{
    unsigned char name_assign_type = NET_NAME_USER;
    struct net* net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(skb).portid;
    struct net* dest_net;
    struct net* link_net = nullptr;
    char ifname[IFNAMSIZ];
    net_device* dev;
    int err;

    if (tb[IFLA_IFNAME]) {
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
    } else {
        // The doubled percent sign leaves a literal %d in the name: a kind called foo gives foo%d,
        // and the number is filled in later, as in foo0.
        snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind_name);
        name_assign_type = NET_NAME_ENUM;
    }

    dest_net = rtnl_link_get_net_capable(skb, net, tb, CAP_NET_ADMIN);
    if (IS_ERR(dest_net))
        return int(PTR_ERR(dest_net));

    if (tb[IFLA_LINK_NETNSID]) {
        int id = nla_get_s32(tb[IFLA_LINK_NETNSID]);
        // The id is resolved relative to dest_net, not the sender's namespace, and the sender
        // needs the capability over this namespace as well.
        link_net = get_net_ns_by_id(dest_net, id);
        if (!link_net) {
            nl_set_err_msg(extack, "Unknown network namespace id");
            err = -EINVAL;
            goto out;
        }
        err = -EPERM;
        if (!netlink_ns_capable(skb, link_net->user_ns, CAP_NET_ADMIN))
            goto out;
    }

    dev = rtnl_create_link(link_net ? link_net : dest_net, ifname, name_assign_type, ops, tb, extack);
    if (IS_ERR(dev)) {
        err = int(PTR_ERR(dev));
        goto out;
    }
    // The index asked for in the header, or 0 to have one assigned at registration.
    dev->ifindex = ifm->ifi_index;

    // A kind's create operation has to register the device itself, as it takes the place of
    // register_netdevice(); the steps below count on a registered device.
    if (ops->create_link_dev)
        err = ops->create_link_dev(link_net ? link_net : net, dev, tb, data, extack);
    else
        err = register_netdevice(dev);
    // Here the device is still unregistered and can be freed directly. Any later failure has to go
    // through out_unregister instead.
    if (err < 0) {
        free_netdev(dev);
        goto out;
    }

    err = rtnl_configure_link(dev, ifm, portid, skb ? nlmsg_hdr(skb) : nullptr);
    if (err < 0)
        goto out_unregister;
    if (link_net) {
        // Only after registration and configuration in link_net does the device go to its final
        // namespace. Attaching to a master has to follow, since do_set_master() looks the index up
        // in the device's current namespace.
        err = __dev_change_net_namespace(dev, dest_net, ifname, 0);
        if (err < 0)
            goto out_unregister;
    }
    if (tb[IFLA_MASTER]) {
        err = do_set_master(dev, int(nla_get_u32(tb[IFLA_MASTER])), extack);
        if (err)
            goto out_unregister;
    }
// The normal path falls through to here with err from the last step; both namespace references are
// dropped whatever the outcome.
out:
    if (link_net)
        put_net(link_net);
    put_net(dest_net);
    return err;
out_unregister:
    // Undoes creation the way it was done: a device made by the kind's own operation is taken down
    // by the kind's delete operation, a plainly registered one is just unregistered.
    if (ops->create_link_dev) {
        LIST_HEAD(list_kill);
        ops->delete_link_dev(dev, &list_kill);
        unregister_netdevice_many(&list_kill);
    } else {
        unregister_netdevice_queue(dev, nullptr);
    }
    goto out;
}

// Handles a new-link request, which changes the device if it exists, changes a group if creation
// wasn't asked for, and otherwise creates. The header and nests are parsed and checked before the
// choice is made, with the kind's operations for its data and the present master's for slave data.
int __rtnl_newlink(sk_buff* skb, nlmsghdr* nlh, rtnl_newlink_tbs* tbs, netlink_ext_ack* extack)
{
    nlattr** const tb = tbs->tb;
    const rtnl_link_ops* m_ops = nullptr;
    net_device* master_dev = nullptr;
    struct net* net = sock_net(skb->sk);
    const rtnl_link_ops* ops;
    nlattr* linkinfo[IFLA_INFO_MAX + 1];
    char kind[60];
    net_device* dev;
    ifinfomsg* ifm;
    nlattr** data;
    bool link_specified;
    int err;

// Entered again after a module was loaded. The lock was released meanwhile, so the device, master
// and operations found before may be stale and are looked up afresh; the kind's data can also be
// parsed now that its policy is known.
replay:
    err = parse_link(nlh, tb, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, false);
    if (err < 0)
        return err;

    ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    if (ifm->ifi_index > 0) {
        link_specified = true;
        dev = __dev_get_by_index(net, ifm->ifi_index);
    } else if (ifm->ifi_index < 0) {
        nl_set_err_msg(extack, "ifindex can't be negative");
        return -EINVAL;
    } else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME]) {
        link_specified = true;
        dev = rtnl_dev_get(net, tb);
    } else {
        link_specified = false;
        dev = nullptr;
    }

    master_dev = nullptr;
    m_ops = nullptr;
    if (dev) {
        master_dev = netdev_master_upper_dev_get(dev);
        if (master_dev)
            m_ops = master_dev->rtnl_link_ops;
    }

    // A new-link request is parsed liberally throughout, its nests too:
    // the link information and the kind's and master's data.
    if (tb[IFLA_LINKINFO]) {
        err = nla_parse_nested_liberal(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy, nullptr);
        if (err < 0)
            return err;
    } else {
        // Later tests read linkinfo whether or not the nest was sent, so its slots must be null
        // rather than leftover stack contents.
        memset(linkinfo, 0, sizeof(linkinfo));
    }

    if (linkinfo[IFLA_INFO_KIND]) {
        // Names longer than 59 characters are cut to fit the buffer with its terminator. An
        // unknown kind leaves ops null but kind filled, which is what leads to the module request
        // further down.
        nla_strscpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
        ops = rtnl_link_kind_find(kind);
    } else {
        kind[0] = '\0';
        ops = nullptr;
    }

    // Stays null if the kind takes no attributes or the request brought none, so check_attrs and
    // the create and change operations are handed null then.
    data = nullptr;
    if (ops) {
        // The parse below clears and fills max_attr + 1 slots, so a kind with more attributes than
        // the table holds has to be stopped first.
        if (ops->max_attr > RTNL_MAX_TYPE)
            return -EINVAL;
        if (ops->max_attr && linkinfo[IFLA_INFO_DATA]) {
            err = nla_parse_nested_liberal(tbs->attr, int(ops->max_attr), linkinfo[IFLA_INFO_DATA], ops->attr_policy,
                                       extack);
            if (err < 0)
                return err;
            data = tbs->attr;
        }
        if (ops->check_attrs) {
            err = ops->check_attrs(tb, data, extack);
            if (err < 0)
                return err;
        }
    }

    nlattr** slave_data = nullptr;
    if (m_ops) {
        if (m_ops->slave_max_attr > RTNL_SLAVE_MAX_TYPE)
            return -EINVAL;
        if (m_ops->slave_max_attr && linkinfo[IFLA_INFO_SLAVE_DATA]) {
            err = nla_parse_nested_liberal(tbs->slave_attr, int(m_ops->slave_max_attr), linkinfo[IFLA_INFO_SLAVE_DATA],
                                       m_ops->slave_attr_policy, extack);
            if (err < 0)
                return err;
            slave_data = tbs->slave_attr;
        }
    }

    if (dev) {
        int status = 0;
        // The device exists, so a request that insists on a new one fails, and replacing an
        // existing device isn't supported.
        if (nlh->nlmsg_flags & NLM_F_EXCL)
            return -EEXIST;
        if (nlh->nlmsg_flags & NLM_F_REPLACE)
            return -EOPNOTSUPP;
        // Before the kind's and master's changes, so that a bad address length or size limit is
        // refused while the device is still untouched.
        err = validate_linkmsg(dev, tb, extack);
        if (err < 0)
            return err;
        if (linkinfo[IFLA_INFO_DATA]) {
            // Data is accepted only if the request names a kind and it is the device's own;
            // otherwise the attributes would be interpreted by the wrong operations.
            if (!ops || ops != dev->rtnl_link_ops || !ops->change_link_dev)
                return -EOPNOTSUPP;
            err = ops->change_link_dev(dev, tb, data, extack);
            if (err < 0)
                return err;
            status |= LINK_CHANGED_NOTIFY;
        }
        if (linkinfo[IFLA_INFO_SLAVE_DATA]) {
            if (!m_ops || !m_ops->change_slave)
                return -EOPNOTSUPP;
            err = m_ops->change_slave(master_dev, dev, tb, slave_data, extack);
            if (err < 0)
                return err;
            status |= LINK_CHANGED_NOTIFY;
        }
        // The status tells do_setlink() what was done above, so a notification is sent and a later
        // failure is reported as partial even if no other attribute was applied.
        return do_setlink(skb, dev, ifm, extack, tb, status);
    }

    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
        // Without a device named, a group may be changed as a whole.
        if (link_specified || !tb[IFLA_GROUP])
            return -ENODEV;
        return rtnl_group_changelink(skb, net, int(nla_get_u32(tb[IFLA_GROUP])), ifm, extack, tb);
    }

    // These can be applied to existing devices only and are refused before anything is created.
    if (tb[IFLA_MAP] || tb[IFLA_PROTINFO])
        return -EOPNOTSUPP;

    if (!ops) {
        if (kind[0]) {
            // Loading a module can itself need this lock, since link kinds are registered under
            // it, so holding it across the request could deadlock.
            __rtnl_unlock();
            request_module("rtnl-link-%s", kind);
            rtnl_lock();
            ops = rtnl_link_kind_find(kind);
            // Only a kind that can now be found causes another round; if the load didn't help, the
            // request ends with the error below instead of looping.
            if (ops)
                goto replay;
        }
        nl_set_err_msg(extack, "Unknown device type");
        return -EOPNOTSUPP;
    }
    // rtnl_create_link() needs one of the two: its own allocation, or a setup function for the
    // generic one.
    if (!ops->alloc_link_dev && !ops->setup_link_dev)
        return -EOPNOTSUPP;
    return rtnl_newlink_create(skb, ifm, ops, tb, data, extack);
}

int rtnl_newlink(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    // The three tables hold a pointer for each attribute type and are kept off the small kernel
    // stack. They live for one request only and are freed whatever the result.
    auto* tbs = static_cast<rtnl_newlink_tbs*>(kmalloc(sizeof(rtnl_newlink_tbs), GFP_KERNEL));
    if (!tbs)
        return -ENOMEM;
    int ret = __rtnl_newlink(skb, nlh, tbs, extack);
    kfree(tbs);
    return ret;
}

// Room the device's alternative names need as a nested property list, counting each at the maximum
// length rather than its real one. With no names there is no nest and the result is 0; otherwise
// the nest's own header is added once.
size_t rtnl_prop_list_size_of(const net_device* dev)
{
    size_t size = 0;
    for (netdev_name_node& n : list_entries<&netdev_name_node::list>(&dev->name_node->list)) {
        (void)n;
        size += size_t(nla_total_size(ALTIFNAMSIZ));
    }
    return size ? size + size_t(nla_total_size(0)) : 0;
}

int rtnl_alt_ifname(int cmd, net_device* dev, nlattr* attr, bool* changed, netlink_ext_ack* extack)
{
    // Treats this one attribute as a stream of its own length, so the policy checks it before the
    // string is copied out.
    int err = __nla_validate(attr, attr->nla_len, IFLA_MAX, rtnl_link_policy, nla_validate_strict, extack);
    if (err)
        return err;
    // An attribute's length field has 16 bits, so the list with the new name added must stay below
    // 65535 or it could no longer be reported as one nest. Removing a name can't make it grow.
    if (cmd == RTM_NEWLINKPROP) {
        size_t size = rtnl_prop_list_size_of(dev);
        // Counts the new name itself, which isn't on the device yet.
        size += size_t(nla_total_size(ALTIFNAMSIZ));
        if (size >= 65535) {
            nl_set_err_msg(extack, "effective property list too long");
            return -EINVAL;
        }
    }
    char* alt_ifname = nla_strdup(attr, GFP_KERNEL);
    if (!alt_ifname)
        return -ENOMEM;
    if (cmd == RTM_NEWLINKPROP) {
        err = netdev_name_node_alt_create(dev, alt_ifname);
        if (!err)
            alt_ifname = nullptr;  // the device keeps it
    } else if (cmd == RTM_DELLINKPROP) {
        err = netdev_name_node_alt_destroy(dev, alt_ifname);
    } else {
        WARN_ON_ONCE(1);
        err = -EINVAL;
    }
    // Frees the copy after a removal or a failure. After a successful addition the pointer is null
    // and this does nothing.
    kfree(alt_ifname);
    if (!err)
        *changed = true;
    return err;
}

// Shared by adding and removing. Names are handled in the order sent, and an error stops there
// without undoing those already done. A request without a property list succeeds and changes
// nothing, but only after the device has been found.
int rtnl_linkprop(int cmd, sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tb[IFLA_MAX + 1];
    int err = parse_link(nlh, tb, nla_validate_strict, extack);
    if (err < 0)
        return err;
    err = rtnl_ensure_unique_netns(tb, extack, true);
    if (err)
        return err;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    net_device* dev;
    if (ifm->ifi_index > 0)
        dev = __dev_get_by_index(net, ifm->ifi_index);
    else if (tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME])
        dev = rtnl_dev_get(net, tb);
    else
        return -EINVAL;
    if (!dev)
        return -ENODEV;
    if (!tb[IFLA_PROP_LIST])
        return 0;
    bool changed = false;
    nlattr* attr;
    int rem;
    nla_for_each_nested(attr, tb[IFLA_PROP_LIST], rem) {
        // Other types in the list are skipped without an error.
        if (nla_type(attr) != IFLA_ALT_IFNAME)
            continue;
        err = rtnl_alt_ifname(cmd, dev, attr, &changed, extack);
        if (err)
            return err;
    }
    // One notification covers the whole list, however many names it had.
    if (changed)
        netdev_state_change(dev);
    return 0;
}

int rtnl_newlinkprop(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    return rtnl_linkprop(RTM_NEWLINKPROP, skb, nlh, extack);
}

int rtnl_dellinkprop(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    return rtnl_linkprop(RTM_DELLINKPROP, skb, nlh, extack);
}

}  // namespace

void rtnl_register_link_requests()
{
    // The null stands for the dump handler: these entries register handling of single requests
    // only.
    rtnl_register(AF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr, 0);
}

void rtnl_register_linkprop_requests()
{
    rtnl_register(AF_UNSPEC, RTM_NEWLINKPROP, rtnl_newlinkprop, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_DELLINKPROP, rtnl_dellinkprop, nullptr, 0);
}

EXPORT_SYMBOL(rtnl_configure_link);
EXPORT_SYMBOL(rtnl_create_link);
EXPORT_SYMBOL(rtnl_delete_link);
EXPORT_SYMBOL(rtnl_link_get_net);

}  // namespace orvek
