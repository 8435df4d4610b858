// Multiple spanning trees: with mst_enabled each bridge VLAN belongs to an
// MSTI and a port's state is kept per MSTI, in the port's VLAN entries of
// that MSTI, where the VLAN rules read it. Runs under RTNL (MSTI 0 state
// changes also come from the STP code under the bridge lock).
#include <orvek/bitmap.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/switchdev.h>

#include "br_private.h"

namespace orvek {

namespace {

// Bridges with mst_enabled in the whole system: while none has it, the
// receive path never looks at per-VLAN states for the port state.
int br_mst_users;

// Gives drivers the chance to veto a change before the callers touch any software state. Having no
// driver that implements the attribute counts as success, so MST also works on ports without
// offload; any other error goes back to the caller.
int br_mst_attr_set(net_device* dev, switchdev_attr& attr, netlink_ext_ack* extack)
{
    attr.orig_dev = dev;
    int err = switchdev_port_attr_set(dev, &attr, extack);
    return err == -EOPNOTSUPP ? 0 : err;
}

void br_mst_vlan_set_state(net_bridge_vlan_group* vg, net_bridge_vlan* v, u8 state)
{
    // An unchanged state ends here, so the multicast context isn't updated again for nothing.
    if (v->state == state)
        return;
    // The PVID's copy first: readers of the PVID never see another VID's.
    if (vg->pvid == v->vid)
        WRITE_ONCE(vg->pvid_state, state);
    WRITE_ONCE(v->state, state);
    br_multicast_update_vlan_mcast_ctx(v, state);
}

// The MSTI is stored once, in the bridge's own entry for the VID; a port's entry reaches it
// through brvlan. Changing the bridge entry thus moves the VLAN on its ports as well.
u16 br_vlan_msti(const net_bridge_vlan* v) { return br_vlan_is_master(v) ? v->msti : v->brvlan->msti; }

}  // namespace

bool br_mst_is_used() { return READ_ONCE(br_mst_users) > 0; }

bool br_mst_enabled(const net_device* dev)
{
    // The device type is tested first because the private area of a device is a net_bridge just
    // for bridge masters.
    return netif_is_bridge_master(dev) && br_opt_get(static_cast<const net_bridge*>(netdev_priv(dev)), BROPT_MST_ENABLED);
}

int br_mst_set_enabled(net_bridge* br, bool on, netlink_ext_ack* extack)
{
    net_bridge_port* p;
    // This check comes before the comparison with the current mode, so even a request that changes
    // nothing gets -EBUSY while a port has VLANs. VLANs on the bridge itself don't count.
    br_for_each_port(p, br) {
        net_bridge_vlan_group* vg = nbp_vlan_group(p);
        if (vg && vg->num_vlans) {
            nl_set_err_msg(extack, "MST mode can't be changed while VLANs exist");
            return -EBUSY;
        }
    }
    if (br_opt_get(br, BROPT_MST_ENABLED) == on)
        return 0;
    switchdev_attr attr{};
    attr.id = SWITCHDEV_ATTR_ID_BRIDGE_MST;
    attr.flags = SWITCHDEV_F_SKIP_EOPNOTSUPP;
    attr.u.mst = on;
    int err = br_mst_attr_set(br->dev, attr, extack);
    if (err)
        return err;
    // Reached after a real change of mode that the drivers accepted, so each bridge adds at most
    // one to the count.
    WRITE_ONCE(br_mst_users, br_mst_users + (on ? 1 : -1));
    br_opt_toggle(br, BROPT_MST_ENABLED, on);
    return 0;
}

// Gives back this bridge's share of br_mst_users without asking the drivers. Clearing the option
// along with it keeps a second call from lowering the count twice.
void br_mst_uninit(net_bridge* br)
{
    if (br_opt_get(br, BROPT_MST_ENABLED)) {
        WRITE_ONCE(br_mst_users, br_mst_users - 1);
        br_opt_toggle(br, BROPT_MST_ENABLED, false);
    }
}

void br_mst_vlan_init_state(net_bridge_vlan* v)
{
    // The field has meaning in bridge entries; for a port's entry the MSTI is read through brvlan.
    v->msti = 0;
    v->state = br_vlan_is_master(v) ? u8(BR_STATE_FORWARDING) : v->port->state;
}

// Moves a bridge VLAN to another MSTI and gives each port's entry for that VID the port's state
// there. Example: a port forwards VLAN 10 in MSTI 1. Moving VLAN 20 to MSTI 1 makes it forwarding
// on that port too; moving it to MSTI 2, where the port has no other VLAN, leaves it disabled
// until a state is set.
int br_mst_vlan_set_msti(net_bridge_vlan* mv, u16 msti)
{
    if (mv->msti == msti)
        return 0;
    net_bridge* br = mv->br;
    switchdev_attr attr{};
    attr.id = SWITCHDEV_ATTR_ID_VLAN_MSTI;
    attr.u.vlan_msti.vid = mv->vid;
    attr.u.vlan_msti.msti = msti;
    int err = br_mst_attr_set(br->dev, attr, nullptr);
    if (err)
        return err;
    // Must follow the driver call, so that a refusal leaves the VLAN in its old MSTI.
    mv->msti = msti;
    net_bridge_port* p;
    br_for_each_port(p, br) {
        net_bridge_vlan_group* vg = nbp_vlan_group(p);
        net_bridge_vlan* pv = br_vlan_find(vg, mv->vid);
        if (!pv)
            continue;
        // The port's state in the new MSTI, from its other VLANs there.
        u8 state = BR_STATE_DISABLED;
        net_bridge_vlan* v;
        list_for_each_entry(v, &vg->vlan_list, vlist) {
            // pv has to be skipped: its brvlan is mv, which already carries the new MSTI, so pv
            // would match and hand back its state from the old one.
            if (v != pv && v->brvlan->msti == msti) {
                state = v->state;
                break;
            }
        }
        br_mst_vlan_set_state(vg, pv, state);
    }
    return 0;
}

int br_mst_set_state(net_bridge_port* p, u16 msti, u8 state, netlink_ext_ack* extack)
{
    // MSTI 0 skips both the RTNL assertion and the driver call, since its changes can arrive from
    // the STP code with just the bridge lock held. For the others the driver goes first, and its
    // error leaves the VLAN entries as they were.
    if (msti) {
        ASSERT_RTNL();
        switchdev_attr attr{};
        attr.id = SWITCHDEV_ATTR_ID_PORT_MST_STATE;
        attr.u.mst_state.msti = msti;
        attr.u.mst_state.state = state;
        int err = br_mst_attr_set(p->dev, attr, extack);
        if (err)
            return err;
    }
    net_bridge_vlan_group* vg = nbp_vlan_group(p);
    if (!vg)
        return 0;
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
        if (v->brvlan->msti == msti)
            br_mst_vlan_set_state(vg, v, state);
    }
    return 0;
}

// Sets a bit in vids for each bridge VLAN in the MSTI. Bits are never cleared, so the caller
// passes a zeroed bitmap with room for every VID. An MSTI without VLANs is no error and sets
// nothing.
int br_mst_get_info(const net_device* dev, u16 msti, unsigned long* vids)
{
    ASSERT_RTNL();
    if (!netif_is_bridge_master(dev))
        return -EINVAL;
    const net_bridge* br = static_cast<const net_bridge*>(netdev_priv(dev));
    if (!br_opt_get(br, BROPT_MST_ENABLED))
        return -EINVAL;
    net_bridge_vlan* v;
    list_for_each_entry(v, &br_vlan_group(br)->vlan_list, vlist) {
        if (v->msti == msti)
            __set_bit(v->vid, vids);
    }
    return 0;
}

// Takes the state from the first of the port's VLANs in this MSTI. -EINVAL means the device isn't
// a bridge port or MST is off; -ENOENT means the port has no VLAN in the MSTI, and then *state
// isn't written.
int br_mst_get_state(const net_device* dev, u16 msti, u8* state)
{
    ASSERT_RTNL();
    const net_bridge_port* p = br_port_get_rtnl(dev);
    if (!p || !br_opt_get(p->br, BROPT_MST_ENABLED))
        return -EINVAL;
    net_bridge_vlan_group* vg = nbp_vlan_group(p);
    if (!vg)
        return -ENOENT;
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
        if (v->brvlan->msti == msti) {
            *state = v->state;
            return 0;
        }
    }
    return -ENOENT;
}

// Both run inside the RCU read sections of the link-message code, where
// nothing may sleep: the set of MSTIs already seen lives on the stack.
size_t br_mst_info_size(const net_bridge_vlan_group* vg)
{
    DECLARE_BITMAP(seen, VLAN_N_VID_BR) = {};
    // Header of the nest that encloses the entries; br_mst_fill_info doesn't open that nest
    // itself.
    size_t sz = nla_total_size(0);
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
        const u16 msti = br_vlan_msti(v);
        if (test_bit(msti, seen))
            continue;
        __set_bit(msti, seen);
        // One entry is a nest header of 4 bytes plus two attributes padded to 8 each, 20 in all.
        // VLANs 10 and 20 in MSTI 1 and VLAN 30 in MSTI 2 make two entries: 4 + 2 * 20 = 44 bytes.
        sz += size_t(nla_total_size(0) + nla_total_size(sizeof(u16)) + nla_total_size(sizeof(u8)));
    }
    return sz;
}

// Writes one entry per MSTI, with the state of the first VLAN found in it. Its filter has to match
// that of br_mst_info_size, or the reserved room won't fit what is written.
int br_mst_fill_info(sk_buff* skb, const net_bridge_vlan_group* vg)
{
    DECLARE_BITMAP(seen, VLAN_N_VID_BR) = {};
    int err = 0;
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
        const u16 msti = br_vlan_msti(v);
        if (test_bit(msti, seen))
            continue;
        nlattr* nest = nla_nest_start_noflag(skb, IFLA_BRIDGE_MST_ENTRY);
        if (!nest || nla_put_u16(skb, IFLA_BRIDGE_MST_ENTRY_MSTI, msti) ||
            nla_put_u8(skb, IFLA_BRIDGE_MST_ENTRY_STATE, v->state)) {
            err = -EMSGSIZE;
            break;
        }
        nla_nest_end(skb, nest);
        __set_bit(msti, seen);
    }
    return err;
}

int br_mst_process(net_bridge_port* p, const nlattr* mst_attr, netlink_ext_ack* extack)
{
    // Indexed by attribute type, with the unused type 0 first. The minimum of 1 keeps MSTI 0 from
    // being set through this path.
    static const nla_policy policy[IFLA_BRIDGE_MST_ENTRY_MAX + 1] = {
        {},
        {.kind = nla_kind_u16, .rule = nla_rule_range, .len = 0, .min = 1, .max = 4095},
        {.kind = nla_kind_u8, .rule = nla_rule_range, .len = 0, .min = 0, .max = BR_STATE_BLOCKING},
    };
    if (!br_opt_get(p->br, BROPT_MST_ENABLED)) {
        nl_set_err_msg(extack, "bridge: Can't modify MST state when MST is disabled");
        return -EBUSY;
    }
    bool found = false;
    const nlattr* attr;
    int rem;
    // Entries take effect one by one: when a later one fails, the states set by earlier ones stay.
    nla_for_each_nested(attr, mst_attr, rem) {
        if (nla_type(attr) != IFLA_BRIDGE_MST_ENTRY)
            continue;
        // nla_type() masks the flag bits out, so the nested flag has to be tested on the raw
        // field.
        if (!(attr->nla_type & NLA_F_NESTED)) {
            nl_set_err_msg(extack, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        nlattr* tb[IFLA_BRIDGE_MST_ENTRY_MAX + 1];
        int err = nla_parse_nested(tb, IFLA_BRIDGE_MST_ENTRY_MAX, attr, policy, extack);
        if (err)
            return err;
        if (!tb[IFLA_BRIDGE_MST_ENTRY_MSTI]) {
            nl_set_err_msg(extack, "bridge: MSTI not specified");
            return -EINVAL;
        }
        if (!tb[IFLA_BRIDGE_MST_ENTRY_STATE]) {
            nl_set_err_msg(extack, "bridge: State not specified");
            return -EINVAL;
        }
        found = true;
        err = br_mst_set_state(p, nla_get_u16(tb[IFLA_BRIDGE_MST_ENTRY_MSTI]),
                               nla_get_u8(tb[IFLA_BRIDGE_MST_ENTRY_STATE]), extack);
        if (err)
            return err;
    }
    // Attributes of other types are skipped above, so a request made up of nothing else, or an
    // empty one, ends here as an error.
    if (!found) {
        nl_set_err_msg(extack, "bridge: Found no MST entries to process");
        return -EINVAL;
    }
    return 0;
}

EXPORT_SYMBOL(br_mst_enabled);
EXPORT_SYMBOL(br_mst_get_info);
EXPORT_SYMBOL(br_mst_get_state);

}  // namespace orvek
