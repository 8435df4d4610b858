// The bridge family's routing-netlink requests: forwarding-database (FDB)
// entries, multicast-database (MDB) entries and bridge-port settings. The
// handlers check the request, choose the device that implements it (the
// port's bridge master, the device itself, or the defaults here over the
// device's own address lists) and call it.
//
// Every handler runs with the RTNL held.
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/if_vlan.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

#include "rtnetlink_internal.h"

namespace orvek {

// These structures cross the netlink boundary as raw bytes, so their sizes are part of the
// protocol. The code relies on them: rtnl_validate_mdb_entry compares an attribute's length with
// 28, and valid_fdb_dump_legacy tells request forms apart by a payload of 12 bytes. Padding added
// by a new field would stop the build here.
static_assert(sizeof(neigh_msghdr) == 12);
static_assert(sizeof(br_mdb_entry) == 28);
static_assert(sizeof(br_port_msg) == 8);

namespace {

// The neighbour attributes of an FDB get request (strict).
constexpr nla_policy fdb_get_policy_entry(int type)
{
    switch (type) {
    case NDA_LLADDR:
        return nla_policy_entry(nla_kind_binary, MAX_ADDR_LEN);
    case NDA_VLAN:
        return nla_policy_entry(nla_kind_u16);
    case NDA_VNI:
    case NDA_IFINDEX:
    case NDA_MASTER:
        return nla_policy_entry(nla_kind_u32);
    case NDA_FLAGS_EXT:
        return nla_policy_entry(nla_kind_u32);
    case NDA_NDM_STATE_MASK:
        return nla_policy_entry(nla_kind_u16);
    case NDA_NDM_FLAGS_MASK:
        return nla_policy_entry(nla_kind_u8);
    default:
        return {};
    }
}
// Indexed by attribute type, with one slot for each type from 0 to NDA_MAX, to match the tb arrays
// of NDA_MAX + 1 pointers that the handlers pass to the parser with it. The struct wrapper lets a
// constexpr function return the array by value.
struct nda_table {
    nla_policy p[NDA_MAX + 1];
};
// Runs the switch above once per attribute type at compile time. A type the switch does not name
// gets an empty entry, so a newly supported attribute needs a case there and one in
// valid_fdb_get_strict, which refuses what it does not list.
constexpr nda_table make_nda_policy()
{
    nda_table t{};
    for (int i = 0; i <= NDA_MAX; i++)
        t.p[i] = fdb_get_policy_entry(i);
    return t;
}
constexpr nda_table nda_policy = make_nda_policy();

// The bulk deletion policy: VLAN, interface index (at least 1), state and
// flag masks.
constexpr nda_table make_bulk_policy()
{
    nda_table t{};
    t.p[NDA_VLAN] = nla_policy_entry(nla_kind_u16);
    // Signed with a minimum of 1, because valid interface indexes are positive: 0 and negative
    // values fail while parsing, before a device's bulk hook sees them.
    t.p[NDA_IFINDEX] = nla_policy{.kind = nla_kind_s32, .rule = nla_rule_min, .len = 0, .min = 1, .max = 0};
    t.p[NDA_NDM_STATE_MASK] = nla_policy_entry(nla_kind_u16);
    t.p[NDA_NDM_FLAGS_MASK] = nla_policy_entry(nla_kind_u8);
    return t;
}
constexpr nda_table fdb_del_bulk_policy = make_bulk_policy();

// Returns whatever master the device has, or null, without testing that it is a bridge. Callers
// therefore test netif_is_bridge_port as well, since a device can also have a master of another
// kind.
net_device* bridge_master(net_device* dev) { return netdev_master_upper_dev_get(dev); }

// Turns an optional VLAN attribute into an id, with 0 standing for no VLAN given. An explicit 0 is
// refused, so callers can take 0 to mean absent: no attribute gives 0, 1 to 4094 pass through,
// 4095 fails. On failure *p_vid is left unset, so callers must return before using it.
int fdb_vid_parse(nlattr* vlan_attr, u16* p_vid, netlink_ext_ack* extack)
{
    u16 vid = 0;
    if (vlan_attr) {
        // The add and delete parses run without a policy for single entries, so nothing before
        // this has checked the length; reading a u16 from a shorter payload would run past the
        // attribute.
        if (nla_len(vlan_attr) != sizeof(u16)) {
            nl_set_err_msg(extack, "invalid vlan attribute size");
            return -EINVAL;
        }
        vid = nla_get_u16(vlan_attr);
        // 0 and 4095 are reserved.
        if (!vid || vid >= VLAN_N_VID - 1) {
            nl_set_err_msg(extack, "invalid vlan id");
            return -EINVAL;
        }
    }
    *p_vid = vid;
    return 0;
}

// Appends one complete neighbour message to skb, or nothing. Two flag arguments are easy to swap:
// flags goes into the neighbour header (NTF_SELF), while nlflags goes into the netlink header
// (NLM_F_MULTI for a dump part, 0 for a notification). Used by both rtnl_fdb_notify and the
// default dump.
int nlmsg_populate_fdb_fill(sk_buff* skb, net_device* dev, const u8* addr, u16 vid, u32 portid, u32 seq, int type,
                            unsigned int flags, int nlflags, u16 ndm_state)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, type, int(sizeof(neigh_msghdr)), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<neigh_msghdr*>(nlmsg_data(nlh));
    ndm->ndm_family = AF_BRIDGE_FAMILY;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = u8(flags);
    ndm->ndm_type = 0;
    ndm->ndm_ifindex = dev->ifindex;
    ndm->ndm_state = ndm_state;
    // A vid of 0 leaves NDA_VLAN out altogether. The address length comes from the device, so addr
    // must hold dev->addr_len bytes.
    if (nla_put(skb, NDA_LLADDR, dev->addr_len, addr) || (vid && nla_put_u16(skb, NDA_VLAN, vid))) {
        // Trims the half-written message, so a dump buffer keeps the entries that fitted and can
        // still be sent.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Reserves room for the VLAN attribute even when it will not be written. For a 6-byte address that
// is 12 for the header, 12 for the address attribute (4 + 6, rounded up to 4) and 8 for the VLAN
// attribute (4 + 2, rounded up), 32 in total. An attribute added to nlmsg_populate_fdb_fill must
// be added here too.
size_t rtnl_fdb_nlmsg_size(const net_device* dev)
{
    return size_t(NLMSG_ALIGN(sizeof(neigh_msghdr))) + size_t(nla_total_size(dev->addr_len)) + size_t(nla_total_size(sizeof(u16)));
}

}  // namespace

// Tells the RTNLGRP_NEIGH listeners that an entry of the device itself came or went. It returns
// nothing: a failure does not undo the change, but is set as an error on the listening sockets, so
// that they know they missed an event and can dump again. GFP_ATOMIC keeps the allocations from
// sleeping.
void rtnl_fdb_notify(net_device* dev, const u8* addr, u16 vid, int type, u16 ndm_state)
{
    struct net* net = dev_net(dev);
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(rtnl_fdb_nlmsg_size(dev), GFP_ATOMIC);
    if (skb) {
        err = nlmsg_populate_fdb_fill(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0, ndm_state);
        if (err >= 0) {
            // rtnl_notify takes over the buffer, so this path must return without reaching the
            // kfree_skb below.
            rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

namespace {

// The link-local group range that goes on the unicast list.
bool is_link_local_ether_addr(const u8* a)
{
    static const u8 base[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    // Matches 01:80:c2:00:00:00 to 01:80:c2:00:00:0f. The mask ignores the low four bits of the
    // last byte: 0x0e & 0xf0 is 0 and matches, 0x10 & 0xf0 is 0x10 and does not.
    return !memcmp(a, base, 5) && (a[5] & 0xf0) == 0;
}

// The lowest bit of the first byte marks a group address: 0x01 and 0x33 are multicast, 0x02 is
// not. Broadcast, all 0xff, counts as multicast too.
bool is_multicast_addr(const u8* a) { return a[0] & 1; }

}  // namespace

// The fallback of rtnl_fdb_add for a device with no ndo_fdb_add of its own. It stores nothing but
// the address, on the device's unicast or multicast list, so it refuses requests carrying what
// those lists cannot hold: another state, extended flags or a VLAN. A state of 0 is accepted as
// well as NUD_PERMANENT.
int ndo_dflt_fdb_add(neigh_msghdr* ndm, nlattr* tb[], net_device* dev, const unsigned char* addr, u16 vid, u16 flags)
{
    // Only addresses the device itself owns can be listed here.
    if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
        netdev_info(dev, "default FDB implementation only supports local addresses\n");
        return -EINVAL;
    }
    if (tb[NDA_FLAGS_EXT]) {
        netdev_info(dev, "invalid flags given to default FDB implementation\n");
        return -EINVAL;
    }
    if (vid) {
        netdev_info(dev, "vlans aren't supported yet for dev_uc|mc_add()\n");
        return -EINVAL;
    }
    int err;
    if (!is_multicast_addr(addr) || is_link_local_ether_addr(addr))
        err = dev_uc_add_excl(dev, addr);
    else
        err = dev_mc_add_excl(dev, addr);
    // A repeat is fine unless the request was exclusive.
    if (err == -EEXIST && !(flags & NLM_F_EXCL))
        err = 0;
    return err;
}

// The counterpart of ndo_dflt_fdb_add. The state test is stricter: NUD_PERMANENT must be set, so a
// state of 0, which the add accepts, is refused here.
int ndo_dflt_fdb_del(neigh_msghdr* ndm, nlattr*[], net_device* dev, const unsigned char* addr, u16)
{
    if (!(ndm->ndm_state & NUD_PERMANENT)) {
        netdev_info(dev, "default FDB implementation only supports local addresses\n");
        return -EINVAL;
    }
    // Must choose the list by the same test as the add; otherwise an address such as
    // 01:80:c2:00:00:0e, put on the unicast list, would be looked for on the multicast list.
    if (!is_multicast_addr(addr) || is_link_local_ether_addr(addr))
        return dev_uc_del(dev, addr);
    return dev_mc_del(dev, addr);
}

namespace {

// Writes the entries of one address list, resuming where an earlier part stopped. *idx counts
// entries whether written or skipped, and an error returns before the increment, so it then names
// the entry that did not fit. If entries 0 to 2 fit and 3 does not, *idx stays 3; once the caller
// has saved that in cb->args[2], the next part skips 0 to 2 and starts with 3.
int nlmsg_populate_fdb(sk_buff* skb, netlink_callback* cb, net_device* dev, int* idx, netdev_hw_addr_list* list)
{
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = cb->nlh->nlmsg_seq;
    for (netdev_hw_addr& ha : list_entries<&netdev_hw_addr::list>(&list->list)) {
        if (*idx < int(cb->args[2]))
            goto skip;
        {
            int err = nlmsg_populate_fdb_fill(skb, dev, ha.addr, 0, portid, seq, RTM_NEWNEIGH, NTF_SELF, NLM_F_MULTI,
                                              NUD_PERMANENT);
            if (err < 0)
                return err;
        }
    skip:
        *idx += 1;
    }
    return 0;
}

}  // namespace

int ndo_dflt_fdb_dump(sk_buff* skb, netlink_callback* cb, net_device* dev, net_device*, int* idx)
{
    // rtnl_fdb_dump acts on -EMSGSIZE alone, so this error passes over a device of another type
    // without ending the whole dump.
    if (dev->type != ARPHRD_ETHER)
        return -EINVAL;
    // The unicast and multicast lists change with bottom halves off: keep
    // them off for the walk, so that no change lands in its middle.
    local_bh_disable();
    // Both lists share one running count: with two unicast entries, numbers 0 and 1, the first
    // multicast entry is number 2. The second list must not be walked after an error, as it would
    // move *idx past the entry that has to be retried.
    int err = nlmsg_populate_fdb(skb, cb, dev, idx, &dev->uc_list);
    if (!err)
        err = nlmsg_populate_fdb(skb, cb, dev, idx, &dev->mc_list);
    local_bh_enable();
    return err;
}

namespace {

// Checks shared by FDB add and delete, after the parse has checked the
// header's length; the device on success.
int fdb_common_checks(struct net* net, nlmsghdr* nlh, neigh_msghdr** ndmp, net_device** devp, netlink_ext_ack* extack)
{
    auto* ndm = static_cast<neigh_msghdr*>(nlmsg_data(nlh));
    if (ndm->ndm_ifindex == 0) {
        nl_set_err_msg(extack, "invalid ifindex");
        return -EINVAL;
    }
    // The lookup takes no reference on the device. The pointer stays good because the RTNL is
    // held, and must not be kept after the handler returns.
    net_device* dev = __dev_get_by_index(net, ndm->ndm_ifindex);
    if (!dev) {
        nl_set_err_msg(extack, "unknown ifindex");
        return -ENODEV;
    }
    *ndmp = ndm;
    *devp = dev;
    return 0;
}

// Adds an entry through the port's bridge, through the device itself, or both in that order. Each
// half that succeeds has its flag cleared in the request's own header, so if the bridge accepts
// and the device then refuses, NTF_MASTER is gone and NTF_SELF remains. The bridge half is not
// undone in that case.
int rtnl_fdb_add(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nlattr* tb[NDA_MAX + 1];
    // No policy is given, so the parser checks no payload sizes; the address and VLAN lengths are
    // checked by hand below before their data is read.
    int err = rtnl_nlmsg_parse(nlh, sizeof(neigh_msghdr), tb, NDA_MAX, nullptr, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    neigh_msghdr* ndm;
    net_device* dev;
    err = fdb_common_checks(net, nlh, &ndm, &dev, extack);
    if (err)
        return err;
    if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
        nl_set_err_msg(extack, "invalid address");
        return -EINVAL;
    }
    if (dev->type != ARPHRD_ETHER) {
        nl_set_err_msg(extack, "FDB add only supported for Ethernet devices");
        return -EINVAL;
    }
    const u8* addr = static_cast<const u8*>(nla_data(tb[NDA_LLADDR]));
    u16 vid;
    err = fdb_vid_parse(tb[NDA_VLAN], &vid, extack);
    if (err)
        return err;
    // The answer when no hook gets to run. It stands for a device that is no bridge port and was
    // not addressed with NTF_SELF, and also for a bridge without ndo_fdb_add, where the test after
    // the call returns it.
    err = -EOPNOTSUPP;
    // A request with no flags is meant for the bridge, the same as NTF_MASTER. On a device that is
    // no port the block is skipped, so NTF_MASTER | NTF_SELF there still reaches the device
    // itself.
    if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && netif_is_bridge_port(dev)) {
        net_device* br_dev = bridge_master(dev);
        const net_device_ops* ops = br_dev ? br_dev->netdev_ops : nullptr;
        if (ops && ops->ndo_fdb_add)
            err = ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags, extack);
        if (err)
            return err;
        ndm->ndm_flags &= u8(~NTF_MASTER);
    }
    if (ndm->ndm_flags & NTF_SELF) {
        if (dev->netdev_ops->ndo_fdb_add)
            err = dev->netdev_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags, extack);
        else
            err = ndo_dflt_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
        // Only the device's own entry is announced from here; nothing is sent by this handler for
        // the entry handed to the bridge above.
        if (!err) {
            rtnl_fdb_notify(dev, addr, vid, RTM_NEWNEIGH, ndm->ndm_state);
            ndm->ndm_flags &= u8(~NTF_SELF);
        }
    }
    return err;
}

// Deletes one entry, or with NLM_F_BULK every entry the device's bulk hook selects from the
// attributes. The choice between bridge and device, and the clearing of flags in the request,
// follow rtnl_fdb_add. A bulk request needs no address and uses the strict policy; a single one is
// parsed leniently and checked by hand.
int rtnl_fdb_del(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    bool del_bulk = nlh->nlmsg_flags & NLM_F_BULK;
    struct net* net = sock_net(skb->sk);
    nlattr* tb[NDA_MAX + 1];
    int err;
    if (del_bulk)
        err = rtnl_nlmsg_parse(nlh, sizeof(neigh_msghdr), tb, NDA_MAX, fdb_del_bulk_policy.p, nla_validate_strict, extack);
    else
        err = rtnl_nlmsg_parse(nlh, sizeof(neigh_msghdr), tb, NDA_MAX, nullptr, nla_validate_liberal, extack);
    if (err < 0)
        return err;
    neigh_msghdr* ndm;
    net_device* dev;
    err = fdb_common_checks(net, nlh, &ndm, &dev, extack);
    if (err)
        return err;
    // Stays null for a bulk deletion. The bulk hooks do not take an address, and the single-entry
    // calls and the notification below are reached only when it has been set.
    const u8* addr = nullptr;
    if (!del_bulk) {
        if (!tb[NDA_LLADDR] || nla_len(tb[NDA_LLADDR]) != ETH_ALEN) {
            nl_set_err_msg(extack, "invalid address");
            return -EINVAL;
        }
        addr = static_cast<const u8*>(nla_data(tb[NDA_LLADDR]));
    }
    if (dev->type != ARPHRD_ETHER) {
        nl_set_err_msg(extack, "FDB delete only supported for Ethernet devices");
        return -EINVAL;
    }
    u16 vid;
    err = fdb_vid_parse(tb[NDA_VLAN], &vid, extack);
    if (err)
        return err;
    // As in rtnl_fdb_add, this is what the caller gets if neither half applies or the bridge lacks
    // the hook for this kind of deletion.
    err = -EOPNOTSUPP;
    if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && netif_is_bridge_port(dev)) {
        net_device* br_dev = bridge_master(dev);
        const net_device_ops* ops = br_dev ? br_dev->netdev_ops : nullptr;
        if (ops) {
            if (!del_bulk) {
                if (ops->ndo_fdb_del)
                    err = ops->ndo_fdb_del(ndm, tb, dev, addr, vid, extack);
            } else if (ops->ndo_fdb_del_bulk) {
                err = ops->ndo_fdb_del_bulk(ndm, tb, dev, vid, extack);
            }
        }
        if (err)
            return err;
        ndm->ndm_flags &= u8(~NTF_MASTER);
    }
    if (ndm->ndm_flags & NTF_SELF) {
        const net_device_ops* ops = dev->netdev_ops;
        if (!del_bulk) {
            if (ops->ndo_fdb_del)
                err = ops->ndo_fdb_del(ndm, tb, dev, addr, vid, extack);
            else
                err = ndo_dflt_fdb_del(ndm, tb, dev, addr, vid);
        } else {
            // A bulk deletion is never announced entry by entry.
            err = ops->ndo_fdb_del_bulk ? ops->ndo_fdb_del_bulk(ndm, tb, dev, vid, extack) : -EOPNOTSUPP;
        }
        if (!err) {
            if (!del_bulk)
                rtnl_fdb_notify(dev, addr, vid, RTM_DELNEIGH, ndm->ndm_state);
            ndm->ndm_flags &= u8(~NTF_SELF);
        }
    }
    return err;
}

// Checks a get request and extracts its arguments. An output whose attribute is absent is not
// written, so the caller must set defaults first. *addr points into the request itself and is good
// only as long as that message. tb is filled for the caller, which hands it on to the device's
// hook.
int valid_fdb_get_strict(const nlmsghdr* nlh, nlattr** tb, u8* ndm_flags, int* br_idx, int* brport_idx,
                         u8** addr, u16* vid, netlink_ext_ack* extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(neigh_msghdr)))) {
        nl_set_err_msg(extack, "Invalid header for fdb get request");
        return -EINVAL;
    }
    const auto* ndm = static_cast<const neigh_msghdr*>(nlmsg_data(nlh));
    // Header fields that a lookup does not use have to be zero, so that a sender who sets one gets
    // an error rather than having it silently ignored.
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
        nl_set_err_msg(extack, "Invalid values in header for fdb get request");
        return -EINVAL;
    }
    if (ndm->ndm_flags & ~(NTF_MASTER | NTF_SELF)) {
        nl_set_err_msg(extack, "Invalid flags in header for fdb get request");
        return -EINVAL;
    }
    // The parse fills tb for attribute types 0 to NDA_MAX and applies nda_policy, but having a
    // policy entry is not enough to be accepted: NDA_IFINDEX has one and is still refused by the
    // switch below, since the port is taken from the header's ndm_ifindex.
    int err = rtnl_nlmsg_parse(nlh, sizeof(neigh_msghdr), tb, NDA_MAX, nda_policy.p, nla_validate_strict, extack);
    if (err < 0)
        return err;
    *ndm_flags = ndm->ndm_flags;
    *brport_idx = ndm->ndm_ifindex;
    for (int i = 0; i <= NDA_MAX; ++i) {
        if (!tb[i])
            continue;
        switch (i) {
        case NDA_MASTER:
            *br_idx = int(nla_get_u32(tb[i]));
            break;
        case NDA_LLADDR:
            // The policy entry is written with MAX_ADDR_LEN, for link addresses in general, so the
            // exact Ethernet length has to be checked here before six bytes are read.
            if (nla_len(tb[i]) != ETH_ALEN) {
                nl_set_err_msg(extack, "Invalid address in fdb get request");
                return -EINVAL;
            }
            *addr = static_cast<u8*>(nla_data(tb[i]));
            break;
        case NDA_VLAN:
            err = fdb_vid_parse(tb[i], vid, extack);
            if (err)
                return err;
            break;
        // Accepted but not extracted: the device's hook can read it from tb.
        case NDA_VNI:
            break;
        default:
            nl_set_err_msg(extack, "Unsupported attribute in fdb get request");
            return -EINVAL;
        }
    }
    return 0;
}

// Looks up one entry and sends the answer to the requester. The device asked depends on the
// request: NDA_MASTER names a bridge directly; a header ifindex with no flags or with NTF_MASTER
// means the bridge above that port; with NTF_SELF alone it means the device itself. If both flags
// are set the bridge is asked and the device is not.
int rtnl_fdb_get(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    net_device* dev = nullptr;
    net_device* br_dev = nullptr;
    const net_device_ops* ops = nullptr;
    struct net* net = sock_net(in_skb->sk);
    nlattr* tb[NDA_MAX + 1];
    // These defaults matter: valid_fdb_get_strict leaves an output alone when the request lacks
    // it, and 0 or null then means not given in the tests below.
    int brport_idx = 0;
    u8 ndm_flags = 0;
    int br_idx = 0;
    u8* addr = nullptr;
    u16 vid = 0;
    int err = valid_fdb_get_strict(nlh, tb, &ndm_flags, &br_idx, &brport_idx, &addr, &vid, extack);
    if (err < 0)
        return err;
    if (!addr) {
        nl_set_err_msg(extack, "Missing lookup address for fdb get request");
        return -EINVAL;
    }
    if (brport_idx) {
        dev = __dev_get_by_index(net, brport_idx);
        if (!dev) {
            nl_set_err_msg(extack, "Unknown device ifindex");
            return -ENODEV;
        }
    }
    if (br_idx) {
        // dev is set only from the header's ifindex, so this refuses a request that names both a
        // port and a bridge.
        if (dev) {
            nl_set_err_msg(extack, "Master and device are mutually exclusive");
            return -EINVAL;
        }
        br_dev = __dev_get_by_index(net, br_idx);
        if (!br_dev) {
            nl_set_err_msg(extack, "Invalid master ifindex");
            return -EINVAL;
        }
        ops = br_dev->netdev_ops;
    }
    if (dev) {
        if (!ndm_flags || (ndm_flags & NTF_MASTER)) {
            if (!netif_is_bridge_port(dev)) {
                nl_set_err_msg(extack, "Device is not a bridge port");
                return -EINVAL;
            }
            br_dev = bridge_master(dev);
            if (!br_dev) {
                nl_set_err_msg(extack, "Master of device not found");
                return -EINVAL;
            }
            ops = br_dev->netdev_ops;
        } else {
            if (!(ndm_flags & NTF_SELF)) {
                nl_set_err_msg(extack, "Missing NTF_SELF");
                return -EINVAL;
            }
            ops = dev->netdev_ops;
        }
    }
    if (!br_dev && !dev) {
        nl_set_err_msg(extack, "No device specified");
        return -ENODEV;
    }
    if (!ops || !ops->ndo_fdb_get) {
        nl_set_err_msg(extack, "Fdb get operation not supported by device");
        return -EOPNOTSUPP;
    }
    sk_buff* skb = nlmsg_new(3840, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // The hook must be called with the device that owns ops. When the bridge was chosen through
    // one of its ports, dev still points at the port and is replaced here.
    if (br_dev)
        dev = br_dev;
    err = ops->ndo_fdb_get(skb, tb, dev, addr, vid, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, extack);
    // The buffer is still owned here if the hook fails. After success rtnl_unicast takes it over,
    // and its result is the handler's.
    if (err) {
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// Checks a dump request from a socket that asked for strict checking. The outputs serve as
// filters, with 0 for no filter. The port can be given in the header or as NDA_IFINDEX, and the
// attribute wins if both are present.
int valid_fdb_dump_strict(const nlmsghdr* nlh, int* br_idx, int* brport_idx, netlink_ext_ack* extack)
{
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(neigh_msghdr)))) {
        nl_set_err_msg(extack, "Invalid header for fdb dump request");
        return -EINVAL;
    }
    const auto* ndm = static_cast<const neigh_msghdr*>(nlmsg_data(nlh));
    if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_flags || ndm->ndm_type) {
        nl_set_err_msg(extack, "Invalid values in header for fdb dump request");
        return -EINVAL;
    }
    *brport_idx = ndm->ndm_ifindex;
    nlattr* tb[NDA_MAX + 1];
    // Parsed without a policy, so the loop below checks each accepted attribute's length itself
    // before reading the u32.
    int err = rtnl_nlmsg_parse(nlh, sizeof(neigh_msghdr), tb, NDA_MAX, nullptr, nla_validate_strict, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= NDA_MAX; ++i) {
        if (!tb[i])
            continue;
        switch (i) {
        case NDA_IFINDEX:
            if (nla_len(tb[i]) != sizeof(u32)) {
                nl_set_err_msg(extack, "Invalid IFINDEX attribute in fdb dump request");
                return -EINVAL;
            }
            *brport_idx = int(nla_get_u32(tb[NDA_IFINDEX]));
            break;
        case NDA_MASTER:
            if (nla_len(tb[i]) != sizeof(u32)) {
                nl_set_err_msg(extack, "Invalid MASTER attribute in fdb dump request");
                return -EINVAL;
            }
            *br_idx = int(nla_get_u32(tb[NDA_MASTER]));
            break;
        default:
            nl_set_err_msg(extack, "Unsupported attribute in fdb dump request");
            return -EINVAL;
        }
    }
    return 0;
}

// Reads the filters of a request from a socket without strict checking, where two header types are
// in use. The length decides: a payload of 12 bytes, or 20 with one 4-byte attribute (12 + 8),
// leaves both filters as they are, so every device is dumped. Other lengths are read as an
// ifinfomsg, with the port in ifi_index and the bridge in IFLA_MASTER.
int valid_fdb_dump_legacy(const nlmsghdr* nlh, int* br_idx, int* brport_idx, netlink_ext_ack* extack)
{
    // A neighbour header alone, with or without one attribute, is the
    // current form; anything else is read as a link request.
    if (nlmsg_len(nlh) != int(sizeof(neigh_msghdr)) && nlmsg_len(nlh) != int(sizeof(neigh_msghdr)) + nla_total_size(4)) {
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifinfomsg)))) {
            nl_set_err_msg(extack, "Invalid header length");
            return -EINVAL;
        }
        nlattr* tb[IFLA_MAX + 1];
        if (rtnl_nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, rtnl_link_policy, nla_validate_liberal, extack) <
            0)
            return -EINVAL;
        if (tb[IFLA_MASTER])
            *br_idx = int(nla_get_u32(tb[IFLA_MASTER]));
        *brport_idx = static_cast<const ifinfomsg*>(nlmsg_data(nlh))->ifi_index;
    }
    return 0;
}

// Dumps entries device by device over as many calls as the reader needs. Three values in cb carry
// the position: args[0] the hash bucket, args[1] the device within the bucket, args[2] the entry
// within the device. The request is parsed again on each call, so the filters stay the same and
// the saved positions keep their meaning.
int rtnl_fdb_dump(sk_buff* skb, netlink_callback* cb)
{
    net_device* br_dev = nullptr;
    const net_device_ops* ops = nullptr;
    const net_device_ops* cops = nullptr;
    struct net* net = sock_net(skb->sk);
    int brport_idx = 0, br_idx = 0;
    int h, s_h = int(cb->args[0]);
    int idx = 0, s_idx = int(cb->args[1]);
    // The running entry counter of the device being dumped; its entries
    // below the saved position (cb->args[2]) went out in an earlier part.
    int fidx = 0;
    int err;
    if (cb->strict_check)
        err = valid_fdb_dump_strict(cb->nlh, &br_idx, &brport_idx, cb->extack);
    else
        err = valid_fdb_dump_legacy(cb->nlh, &br_idx, &brport_idx, cb->extack);
    if (err < 0)
        return err;
    if (br_idx) {
        br_dev = __dev_get_by_index(net, br_idx);
        if (!br_dev)
            return -ENODEV;
        ops = br_dev->netdev_ops;
    }
    // s_idx applies only to the bucket where the last part stopped. It is cleared on moving to the
    // next, or the first devices there would be skipped.
    for (h = s_h; h < int(NETDEV_HASHENTRIES); h++, s_idx = 0) {
        idx = 0;
        for (net_device& dev : hlist_entries<&net_device::index_hlist>(&net->dev_index_head[h])) {
            // Devices dropped by the filters do not advance idx, so args[1] counts matching
            // devices only.
            if (brport_idx && dev.ifindex != brport_idx)
                continue;
            if (!br_idx) {
                if (netif_is_bridge_port(&dev)) {
                    net_device* m = bridge_master(&dev);
                    cops = m ? m->netdev_ops : nullptr;
                }
            } else {
                // With a bridge given, the first test leaves the bridge itself and bridge ports;
                // the second then drops the ports of other bridges.
                if (&dev != br_dev && !netif_is_bridge_port(&dev))
                    continue;
                if (br_dev != bridge_master(&dev) && !netif_is_bridge_master(&dev))
                    continue;
                cops = ops;
            }
            if (idx < s_idx)
                goto cont;
            if (netif_is_bridge_port(&dev)) {
                if (cops && cops->ndo_fdb_dump) {
                    // The bridge's entries for this port come first, then the device's own, and
                    // both calls advance the same fidx. One number therefore tells the next part
                    // where to resume, whichever of the two ran out of room. Errors other than
                    // -EMSGSIZE do not stop the dump.
                    err = cops->ndo_fdb_dump(skb, cb, br_dev ? br_dev : bridge_master(&dev), &dev, &fidx);
                    if (err == -EMSGSIZE)
                        goto out;
                }
            }
            if (dev.netdev_ops->ndo_fdb_dump)
                err = dev.netdev_ops->ndo_fdb_dump(skb, cb, &dev, nullptr, &fidx);
            else
                err = ndo_dflt_fdb_dump(skb, cb, &dev, nullptr, &fidx);
            if (err == -EMSGSIZE)
                goto out;
            cops = nullptr;
            // The entry position belongs to one device only.
            cb->args[2] = 0;
            fidx = 0;
        cont:
            idx++;
        }
    }
out:
    // After a full buffer these name the bucket, device and entry to retry. After the last device
    // h equals NETDEV_HASHENTRIES, so the next call skips the loop and returns the length of an
    // empty buffer, 0, which ends the dump.
    cb->args[0] = h;
    cb->args[1] = idx;
    cb->args[2] = fidx;
    return int(skb->len);
}

// ---- The multicast database ----

int rtnl_validate_mdb_entry(const nlattr* attr, netlink_ext_ack* extack)
{
    // Has to come before the memcpy, which reads a whole br_mdb_entry whatever the attribute's
    // real length is.
    if (nla_len(attr) != int(sizeof(br_mdb_entry))) {
        nl_set_err_msg_attr(extack, attr, "Invalid attribute length");
        return -EINVAL;
    }
    br_mdb_entry entry;
    memcpy(&entry, nla_data(attr), sizeof(entry));
    if (entry.ifindex == 0) {
        nl_set_err_msg(extack, "Zero entry ifindex is not allowed");
        return -EINVAL;
    }
    u16 proto = be16_to_cpu(be16(entry.addr.proto));
    if (proto == ETH_P_IP) {
        u32 ip = be32_to_cpu(be32(entry.addr.u.ip4));
        if ((ip & 0xf0000000u) != 0xe0000000u && ip != 0) {
            nl_set_err_msg(extack, "IPv4 entry group address is not multicast or 0.0.0.0");
            return -EINVAL;
        }
        if ((ip & 0xffffff00u) == 0xe0000000u) {
            nl_set_err_msg(extack, "IPv4 entry group address is local multicast");
            return -EINVAL;
        }
    } else if (proto == ETH_P_IPV6) {
        // ff02::1 in network byte order, the order in which the entry carries it, so the bytes are
        // compared without conversion.
        static const u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (!memcmp(entry.addr.u.ip6, all_nodes, 16)) {
            nl_set_err_msg(extack, "IPv6 entry group address is link-local all nodes");
            return -EINVAL;
        }
    } else if (proto == 0) {
        if (!is_multicast_addr(entry.addr.u.mac_addr)) {
            nl_set_err_msg(extack, "L2 entry group is not multicast");
            return -EINVAL;
        }
    } else {
        nl_set_err_msg(extack, "Unknown entry protocol");
        return -EINVAL;
    }
    if (entry.state > 1) {
        nl_set_err_msg(extack, "Unknown entry state");
        return -EINVAL;
    }
    // 4094 is the highest id allowed. Unlike fdb_vid_parse this accepts 0, because the field is
    // part of a fixed structure and cannot be left out.
    if (entry.vid >= VLAN_N_VID - 1) {
        nl_set_err_msg(extack, "Invalid entry VLAN id");
        return -EINVAL;
    }
    return 0;
}

// Makes the parser call rtnl_validate_mdb_entry when the attribute is present. It cannot catch a
// missing attribute, which is why rtnl_mdb_request tests for that separately.
constexpr nla_policy make_mdba_entry()
{
    nla_policy p{};
    p.kind = nla_kind_binary;
    p.rule = nla_rule_function;
    p.validate = rtnl_validate_mdb_entry;
    return p;
}
constexpr nla_policy make_mdba_entry0()
{
    nla_policy p{};
    p.strict_start_type = 3;
    return p;
}
// The position in the array is the attribute type, so the order of these three must follow the
// MDBA_SET_ENTRY numbering.
const nla_policy mdba_policy[MDBA_SET_ENTRY_MAX + 1] = {
    make_mdba_entry0(),
    make_mdba_entry(),
    nla_policy_entry(nla_kind_nested),
};

// The shared body of add and delete: checks the header, finds the device and calls the hook chosen
// by add. Only add passes on the netlink flags, since the delete hook takes none. The device is
// called directly, with no detour through a master as in the FDB handlers.
int rtnl_mdb_request(bool add, sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    nlattr* tb[MDBA_SET_ENTRY_MAX + 1];
    struct net* net = sock_net(skb->sk);
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(br_port_msg)))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = rtnl_nlmsg_parse(nlh, sizeof(br_port_msg), tb, MDBA_SET_ENTRY_MAX, mdba_policy, nla_validate_liberal,
                               extack);
    if (err)
        return err;
    const auto* bpm = static_cast<const br_port_msg*>(nlmsg_data(nlh));
    if (!bpm->ifindex) {
        nl_set_err_msg(extack, "Invalid ifindex");
        return -EINVAL;
    }
    net_device* dev = __dev_get_by_index(net, int(bpm->ifindex));
    if (!dev) {
        nl_set_err_msg(extack, "Device doesn't exist");
        return -ENODEV;
    }
    // The parser validates only what is present. miss_type reports the absent attribute to the
    // sender in machine-readable form, beside the text.
    if (!tb[MDBA_SET_ENTRY]) {
        nl_set_err_msg(extack, "Missing MDBA_SET_ENTRY attribute");
        if (extack)
            extack->miss_type = MDBA_SET_ENTRY;
        return -EINVAL;
    }
    const net_device_ops* ops = dev->netdev_ops;
    if (add ? !ops->ndo_mdb_add : !ops->ndo_mdb_del) {
        nl_set_err_msg(extack, "Device does not support MDB operations");
        return -EOPNOTSUPP;
    }
    return add ? ops->ndo_mdb_add(dev, tb, nlh->nlmsg_flags, extack) : ops->ndo_mdb_del(dev, tb, extack);
}

int rtnl_mdb_add(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) { return rtnl_mdb_request(true, skb, nlh, extack); }
int rtnl_mdb_del(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack) { return rtnl_mdb_request(false, skb, nlh, extack); }

// Dumps the MDB of each device that has the hook. The position among devices is kept in
// cb->args[0], while the hook keeps its own place within a device in cb. On -EMSGSIZE that place
// is left untouched, so the same device is called again and carries on from it.
int rtnl_mdb_dump(sk_buff* skb, netlink_callback* cb)
{
    struct net* net = sock_net(skb->sk);
    int idx = 0, s_idx = int(cb->args[0]);
    if (cb->strict_check) {
        const nlmsghdr* nlh = cb->nlh;
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(br_port_msg)))) {
            nl_set_err_msg(cb->extack, "Invalid header for mdb dump request");
            return -EINVAL;
        }
        if (static_cast<const br_port_msg*>(nlmsg_data(nlh))->ifindex) {
            nl_set_err_msg(cb->extack, "Filtering by device index is not supported for mdb dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, sizeof(br_port_msg))) {
            nl_set_err_msg(cb->extack, "Invalid data after header in mdb dump request");
            return -EINVAL;
        }
    }
    for_each_netdev(net, dev) {
        // idx also counts devices without the hook, so it is simply a position in the device list
        // and s_idx can be compared with it directly.
        if (idx < s_idx || !dev->netdev_ops->ndo_mdb_dump)
            goto skip;
        {
            int err = dev->netdev_ops->ndo_mdb_dump(dev, skb, cb);
            if (err == -EMSGSIZE)
                goto out;
        }
        // Each device keeps its own markers.
        memset(cb->ctx, 0, sizeof(cb->ctx));
        // The sequence numbers belong to the device just finished. Carried over to the next, a
        // differing count could make the dump look as if the data had changed during it.
        cb->prev_seq = 0;
        cb->seq = 0;
    skip:
        idx++;
    }
out:
    // The position is read into s_idx before the loop and written back only after it, so clearing
    // cb->ctx between devices cannot lose it.
    cb->args[0] = idx;
    return int(skb->len);
}

// ---- Bridge ports ----

int valid_bridge_getlink_req(const nlmsghdr* nlh, bool strict_check, u32* filter_mask, netlink_ext_ack* extack)
{
    // Left uninitialized, as both parses below fill it before it is read; in the lenient branch
    // the && makes sure tb is looked at only after a successful parse.
    nlattr* tb[IFLA_MAX + 1];
    if (strict_check) {
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifinfomsg)))) {
            nl_set_err_msg(extack, "Invalid header for bridge link dump");
            return -EINVAL;
        }
        const auto* ifm = static_cast<const ifinfomsg*>(nlmsg_data(nlh));
        // Even ifi_index must be 0: this dump has no filter by device, and a strict request that
        // asks for one is told so instead of getting everything.
        if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
            nl_set_err_msg(extack, "Invalid values in header for bridge link dump request");
            return -EINVAL;
        }
        int err = rtnl_nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, rtnl_link_policy, nla_validate_strict,
                                   extack);
        if (err < 0)
            return err;
        for (int i = 0; i <= IFLA_MAX; ++i) {
            if (!tb[i])
                continue;
            if (i == IFLA_EXT_MASK) {
                *filter_mask = nla_get_u32(tb[i]);
            } else {
                nl_set_err_msg(extack, "Unsupported attribute in bridge link dump request");
                return -EINVAL;
            }
        }
        return 0;
    }
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(ifinfomsg)))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    // Leniently a bad request is dumped without a mask.
    if (rtnl_nlmsg_parse(nlh, sizeof(ifinfomsg), tb, IFLA_MAX, rtnl_link_policy, nla_validate_liberal, extack) >= 0 &&
        tb[IFLA_EXT_MASK])
        *filter_mask = nla_get_u32(tb[IFLA_EXT_MASK]);
    return 0;
}

// Dumps bridge-port settings. A device can yield two messages, one from its master's hook and one
// from its own, and idx counts these hook calls, not devices. If a port takes numbers 4 and 5 and
// the buffer fills up at 5, args[0] becomes 5 and the next part sends only the device's own
// message.
int rtnl_bridge_getlink(sk_buff* skb, netlink_callback* cb)
{
    const nlmsghdr* nlh = cb->nlh;
    struct net* net = sock_net(skb->sk);
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = nlh->nlmsg_seq;
    u32 filter_mask = 0;
    int idx = 0;
    int err = valid_bridge_getlink_req(nlh, cb->strict_check, &filter_mask, cb->extack);
    // Without strict checking an error from the request check is dropped, and the dump goes on
    // with filter_mask still 0.
    if (err < 0 && cb->strict_check)
        return err;
    for_each_netdev(net, dev) {
        const net_device_ops* ops = dev->netdev_ops;
        net_device* br_dev = netdev_master_upper_dev_get(dev);
        if (br_dev && br_dev->netdev_ops->ndo_bridge_getlink) {
            if (idx >= int(cb->args[0])) {
                err = br_dev->netdev_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
                // -EOPNOTSUPP means this device has nothing to tell, so it is counted as done. On
                // any other error idx is not advanced, so the call is retried in the next part.
                // What is already in the buffer is sent first; only with an empty buffer is the
                // error itself returned, since a length of 0 would look like the end of the dump.
                if (err < 0 && err != -EOPNOTSUPP) {
                    if (likely(skb->len))
                        break;
                    goto out_err;
                }
            }
            idx++;
        }
        if (ops->ndo_bridge_getlink) {
            if (idx >= int(cb->args[0])) {
                err = ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI);
                if (err < 0 && err != -EOPNOTSUPP) {
                    if (likely(skb->len))
                        break;
                    goto out_err;
                }
            }
            idx++;
        }
    }
    err = int(skb->len);
out_err:
    cb->args[0] = idx;
    return err;
}

// The payload size for the message built in rtnl_bridge_notify. A getlink hook whose message does
// not fit in the buffer returns -EMSGSIZE and sets off the WARN_ON there, so this must grow with
// what the hooks write for a filter mask of 0.
size_t bridge_nlmsg_size() { return 136; }

}  // namespace

// Announces a device's current bridge settings to the RTNLGRP_LINK listeners, using the device's
// own getlink hook to build the message. A device without the hook has nothing to announce and
// that counts as success. On failure the listeners get a socket error and the caller gets the
// code.
int rtnl_bridge_notify(net_device* dev)
{
    struct net* net = dev_net(dev);
    int err = -EOPNOTSUPP;
    if (!dev->netdev_ops->ndo_bridge_getlink)
        return 0;
    sk_buff* skb = nlmsg_new(bridge_nlmsg_size(), GFP_ATOMIC);
    if (!skb) {
        err = -ENOMEM;
        goto errout;
    }
    err = dev->netdev_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
    if (err < 0)
        goto errout_free;
    // A device that is no port puts nothing.
    if (!skb->len) {
        kfree_skb(skb);
        return 0;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_ATOMIC);
    return 0;
errout_free:
    // Running out of room means bridge_nlmsg_size is too small for this device, which is an error
    // in the code and not in the request, hence the warning.
    WARN_ON(err == -EMSGSIZE);
    kfree_skb(skb);
errout:
    rtnl_set_sk_err(net, RTNLGRP_LINK, err);
    return err;
}

namespace {

// The shared body of setlink and dellink. It finds the bridge flags in the request, calls the
// master's hook, then the device's own, and finally writes the remaining flags back into the
// request. The hooks get the raw message and parse the rest of it themselves.
int rtnl_bridge_request(bool set, sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    if (nlmsg_len(nlh) < int(sizeof(ifinfomsg)))
        return -EINVAL;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    if (ifm->ifi_family != AF_BRIDGE_FAMILY)
        return -EPFNOSUPPORT;
    net_device* dev = __dev_get_by_index(net, ifm->ifi_index);
    if (!dev) {
        nl_set_err_msg(extack, "unknown ifindex");
        return -ENODEV;
    }
    u16 flags = 0;
    nlattr* br_flags_attr = nullptr;
    // Searches the raw attributes instead of parsing them into a table, so no policy is applied
    // and the nested lengths are checked in the loop below.
    nlattr* br_spec = nla_find(nlmsg_attrdata(nlh, sizeof(ifinfomsg)), nlmsg_attrlen(nlh, sizeof(ifinfomsg)), IFLA_AF_SPEC);
    if (br_spec) {
        nlattr* attr;
        int rem;
        nla_for_each_nested(attr, br_spec, rem) {
            // The first flags attribute counts and later ones are ignored. A delete needs nothing
            // more and stops there; a set continues through the list, because the length of each
            // mode attribute must be checked before a hook reads it.
            if (nla_type(attr) == IFLA_BRIDGE_FLAGS && !br_flags_attr) {
                if (nla_len(attr) < int(sizeof(flags)))
                    return -EINVAL;
                br_flags_attr = attr;
                flags = nla_get_u16(attr);
                if (!set)
                    break;
            }
            if (set && nla_type(attr) == IFLA_BRIDGE_MODE && nla_len(attr) < int(sizeof(u16)))
                return -EINVAL;
        }
    }
    int err = -EOPNOTSUPP;
    // No flags, or no flags attribute, means the master, as in the FDB handlers. With MASTER and
    // SELF both set the master goes first, and its failure returns before the device is touched.
    if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
        net_device* br_dev = netdev_master_upper_dev_get(dev);
        if (!br_dev)
            return -EOPNOTSUPP;
        const net_device_ops* ops = br_dev->netdev_ops;
        if (set ? !ops->ndo_bridge_setlink : !ops->ndo_bridge_dellink)
            return -EOPNOTSUPP;
        err = set ? ops->ndo_bridge_setlink(dev, nlh, flags, extack) : ops->ndo_bridge_dellink(dev, nlh, flags);
        if (err)
            return err;
        // Reached only once the master has accepted. The earlier returns leave the request's flags
        // as they were sent, since nothing was done.
        flags &= u16(~BRIDGE_FLAGS_MASTER);
    }
    if (flags & BRIDGE_FLAGS_SELF) {
        const net_device_ops* ops = dev->netdev_ops;
        if (set ? !ops->ndo_bridge_setlink : !ops->ndo_bridge_dellink) {
            err = -EOPNOTSUPP;
        } else {
            err = set ? ops->ndo_bridge_setlink(dev, nlh, flags, extack) : ops->ndo_bridge_dellink(dev, nlh, flags);
            if (!err) {
                // Cleared before the notification, because the change is already made. If
                // rtnl_bridge_notify then fails, its error becomes the result of the request,
                // although the written-back flags show the device's part as done.
                flags &= u16(~BRIDGE_FLAGS_SELF);
                err = rtnl_bridge_notify(dev);
            }
        }
    }
    // The request learns which parts were done.
    if (br_flags_attr)
        memcpy(nla_data(br_flags_attr), &flags, sizeof(flags));
    return err;
}

int rtnl_bridge_setlink(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    return rtnl_bridge_request(true, skb, nlh, extack);
}
int rtnl_bridge_dellink(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack*)
{
    return rtnl_bridge_request(false, skb, nlh, nullptr);
}

// Reports a port flag only if mask says the device supports it, so a reader can tell off from
// unknown. With mask 0x1 and flags 0 the attribute is written with value 0; with mask 0 nothing is
// written and that counts as success.
int brport_nla_put_flag(sk_buff* skb, u32 flags, u32 mask, unsigned int attrnum, unsigned int flag)
{
    if (mask & flag)
        return nla_put_u8(skb, int(attrnum), !!(flags & flag));
    return 0;
}

}  // namespace

// Builds a complete port message for drivers whose ndo_bridge_getlink has little to add. flags
// holds the port flag values and mask those that are meaningful. vlan_fill may be null; otherwise
// it adds VLAN data inside IFLA_AF_SPEC, selected by filter_mask. On failure the whole message is
// removed from skb.
int ndo_dflt_bridge_getlink(sk_buff* skb, u32 pid, u32 seq, net_device* dev, u16 mode, u32 flags, u32 mask,
                            int nlflags, u32 filter_mask, int (*vlan_fill)(sk_buff*, net_device*, u32))
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, RTM_NEWLINK, int(sizeof(ifinfomsg)), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    // The stored operational state is reported only for a running device; one that is not running
    // is always shown as down.
    u8 operstate = netif_running(dev) ? dev->operstate : IF_OPER_DOWN;
    net_device* br_dev = netdev_master_upper_dev_get(dev);
    int err = 0;
    auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
    ifm->ifi_family = AF_BRIDGE_FAMILY;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = 0;
    // Master, address and lower link are written only where they exist: dev_get_iflink returns the
    // device's own index when there is no other device below it. The first attribute that does not
    // fit ends the chain.
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u8(skb, IFLA_OPERSTATE, operstate) || (br_dev && nla_put_u32(skb, IFLA_MASTER, u32(br_dev->ifindex))) ||
        (dev->addr_len && nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
        (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, IFLA_LINK, u32(dev_get_iflink(dev)))))
        goto nla_put_failure;
    {
        // The block keeps br_afspec, and the one below protinfo, out of scope at nla_put_failure.
        // Without the braces the gotos above would jump past their initialization, which C++ does
        // not allow.
        nlattr* br_afspec = nla_nest_start_noflag(skb, IFLA_AF_SPEC);
        if (!br_afspec)
            goto nla_put_failure;
        if (nla_put_u16(skb, IFLA_BRIDGE_FLAGS, BRIDGE_FLAGS_SELF)) {
            nla_nest_cancel(skb, br_afspec);
            goto nla_put_failure;
        }
        if (mode != BRIDGE_MODE_UNDEF && nla_put_u16(skb, IFLA_BRIDGE_MODE, mode)) {
            nla_nest_cancel(skb, br_afspec);
            goto nla_put_failure;
        }
        if (vlan_fill) {
            // Its error is kept in err so that the caller sees the real cause; the other failures
            // leave err at 0 and are reported as -EMSGSIZE.
            err = vlan_fill(skb, dev, filter_mask);
            if (err) {
                nla_nest_cancel(skb, br_afspec);
                goto nla_put_failure;
            }
        }
        nla_nest_end(skb, br_afspec);
    }
    {
        nlattr* protinfo = nla_nest_start(skb, IFLA_PROTINFO);
        if (!protinfo)
            goto nla_put_failure;
        // Pairs a port flag bit with its attribute number, listed in the order in which the
        // attributes are written to the message.
        static const struct {
            u32 flag;
            unsigned int attr;
        } order[] = {{0x1, 4}, {0x2, 5}, {0x8, 7}, {0x4, 6}, {0x20, 8}, {0x200, 11},
                     {0x40, 9}, {0x100, 10}, {0x800, 27}, {0x4000, 30}, {0x1000000, 45}};
        for (const auto& o : order) {
            if (brport_nla_put_flag(skb, flags, mask, o.attr, o.flag)) {
                nla_nest_cancel(skb, protinfo);
                goto nla_put_failure;
            }
        }
        nla_nest_end(skb, protinfo);
    }
    nlmsg_end(skb, nlh);
    return 0;
// Removes the message from its header onwards, so in a dump the messages already in skb stay
// intact and can be sent.
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return err ? err : -EMSGSIZE;
}

// The two handler arguments are the one for a single request and the one for a dump; null means
// that kind is not offered. Link settings can therefore only be dumped for this family, while FDB
// entries can be looked up singly as well. RTNL_HANDLER_BULK_DEL declares that rtnl_fdb_del
// understands NLM_F_BULK.
void rtnl_register_bridge_requests()
{
    rtnl_register(AF_BRIDGE_FAMILY, RTM_NEWNEIGH, rtnl_fdb_add, nullptr, 0);
    rtnl_register(AF_BRIDGE_FAMILY, RTM_DELNEIGH, rtnl_fdb_del, nullptr, RTNL_HANDLER_BULK_DEL);
    rtnl_register(AF_BRIDGE_FAMILY, RTM_GETNEIGH, rtnl_fdb_get, rtnl_fdb_dump, 0);
    rtnl_register(AF_BRIDGE_FAMILY, RTM_GETLINK, nullptr, rtnl_bridge_getlink, 0);
    rtnl_register(AF_BRIDGE_FAMILY, RTM_DELLINK, rtnl_bridge_dellink, nullptr, 0);
    rtnl_register(AF_BRIDGE_FAMILY, RTM_SETLINK, rtnl_bridge_setlink, nullptr, 0);
}

// Reading the MDB is offered as a dump only, with no handler for a single get.
void rtnl_register_mdb_requests()
{
    rtnl_register(AF_BRIDGE_FAMILY, RTM_GETMDB, nullptr, rtnl_mdb_dump, 0);
    rtnl_register(AF_BRIDGE_FAMILY, RTM_NEWMDB, rtnl_mdb_add, nullptr, 0);
    rtnl_register(AF_BRIDGE_FAMILY, RTM_DELMDB, rtnl_mdb_del, nullptr, 0);
}

EXPORT_SYMBOL(ndo_dflt_bridge_getlink);
EXPORT_SYMBOL(ndo_dflt_fdb_add);
EXPORT_SYMBOL(ndo_dflt_fdb_del);
EXPORT_SYMBOL(ndo_dflt_fdb_dump);
EXPORT_SYMBOL(rtnl_bridge_notify);
EXPORT_SYMBOL(rtnl_fdb_notify);

}  // namespace orvek
