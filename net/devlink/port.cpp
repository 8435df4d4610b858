// Devlink ports: their attributes, registration and type tracking with the
// one-hour warning, the network-device events that keep a port's interface
// reference, the physical port name and switch id the device core asks for,
// and the port commands (get, set, split, unsplit, new, delete).
#include <orvek/bitops.h>
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/devlink.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/etherdevice.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "devl_internal.h"

#include <array>

namespace orvek {

namespace {

// Stands in when a driver registers a port with no operations table. Its hooks are all null, so
// the rest of the code tests a hook such as port->ops->port_split without first testing port->ops.
constexpr devlink_port_ops devlink_port_dummy_ops = {};

// These numbers go into messages that user space parses, so a value in use must not change or be
// given to another attribute.
constexpr u16 DEVLINK_ATTR_PORT_DESIRED_TYPE = 5;
constexpr u16 DEVLINK_ATTR_PORT_NETDEV_IFINDEX = 6;
constexpr u16 DEVLINK_ATTR_PORT_NETDEV_NAME = 7;
constexpr u16 DEVLINK_ATTR_PORT_IBDEV_NAME = 8;
constexpr u16 DEVLINK_ATTR_PORT_SPLIT_GROUP = 10;
constexpr u16 DEVLINK_ATTR_PORT_NUMBER = 78;
constexpr u16 DEVLINK_ATTR_PORT_SPLIT_SUBPORT_NUMBER = 79;
constexpr u16 DEVLINK_ATTR_PORT_PCI_VF_NUMBER = 128;
constexpr u16 DEVLINK_ATTR_PORT_EXTERNAL = 149;
constexpr u16 DEVLINK_ATTR_PORT_LANES = 147;
constexpr u16 DEVLINK_ATTR_PORT_SPLITTABLE = 148;
constexpr u16 DEVLINK_ATTR_LINECARD_INDEX_OUT = DEVLINK_ATTR_LINECARD_INDEX;

// The port function nest.
constexpr u16 DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR = 1;
// The numbers in this group are local to the nest: they index the policy table and tb in
// devlink_port_function_set, not the attributes of the outer message.
constexpr u16 DEVLINK_PORT_FN_ATTR_STATE = 2;
constexpr u16 DEVLINK_PORT_FN_ATTR_OPSTATE = 3;
constexpr u16 DEVLINK_PORT_FN_ATTR_CAPS = 4;
// Sizes both the policy table and the tb array, so it has to rise together with the highest
// attribute number of the nest.
constexpr int DEVLINK_PORT_FUNCTION_ATTR_MAX = 4;
// Each capability is one bit, used alike in the selector and the value of the bitfield. A new one
// also needs a place in the policy's mask and in the tables of devlink_port_fn_caps_fill,
// devlink_port_function_validate and devlink_port_fn_caps_set.
constexpr u32 DEVLINK_PORT_FN_CAP_ROCE = 0x1;
constexpr u32 DEVLINK_PORT_FN_CAP_MIGRATABLE = 0x2;
constexpr u32 DEVLINK_PORT_FN_CAP_IPSEC_CRYPTO = 0x4;
constexpr u32 DEVLINK_PORT_FN_CAP_IPSEC_PACKET = 0x8;
// The highest state, which devlink_port_fn_state_fill uses as the upper bound for what a driver
// reports; the operational state below is bounded in the same way.
constexpr u8 DEVLINK_PORT_FN_STATE_ACTIVE = 1;
constexpr u8 DEVLINK_PORT_FN_OPSTATE_ATTACHED = 1;

// Built at compile time and indexed by attribute number; entries not named here stay zeroed.
constexpr auto devlink_function_nl_policy = [] {
    std::array<nla_policy, DEVLINK_PORT_FUNCTION_ATTR_MAX + 1> t{};
    t[DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR].kind = nla_kind_binary;
    t[DEVLINK_PORT_FN_ATTR_STATE].kind = nla_kind_u8;
    t[DEVLINK_PORT_FN_ATTR_STATE].rule = nla_rule_range;
    t[DEVLINK_PORT_FN_ATTR_STATE].min = 0;
    t[DEVLINK_PORT_FN_ATTR_STATE].max = 1;
    // The operational state is only reported, so a request that carries it is refused during
    // parsing.
    t[DEVLINK_PORT_FN_ATTR_OPSTATE].kind = nla_kind_reject;
    t[DEVLINK_PORT_FN_ATTR_CAPS].kind = nla_kind_bitfield32;
    // The four capability bits together: 0x1 + 0x2 + 0x4 + 0x8 = 0xF. A bit missing from this mask
    // cannot be requested.
    t[DEVLINK_PORT_FN_ATTR_CAPS].bitfield32_valid = 0xF;
    return t;
}();

// Schedule and cancel both ask this, so they must get the same answer for one port. They do
// because the attribute setters refuse a registered port, which keeps the flavour fixed while the
// work may be pending.
bool devlink_port_type_should_warn(const devlink_port* port)
{
    devlink_port_flavour f = port->attrs.flavour;
    return f != DEVLINK_PORT_FLAVOUR_CPU && f != DEVLINK_PORT_FLAVOUR_DSA && f != DEVLINK_PORT_FLAVOUR_UNUSED;
}

}  // namespace

void devlink_port_type_warn(work_struct* work)
{
    // The work is embedded in the port, so the port's memory has to outlive any pending or running
    // work; devl_port_unregister cancels it for that reason.
    devlink_port* port = container_of(to_delayed_work(work), devlink_port, type_warn_dw);
    dev_warn(devlink_to_dev(port->dl), "Type was not set for devlink port.");
}
EXPORT_SYMBOL(devlink_port_type_warn);

namespace {

void devlink_port_type_warn_schedule(devlink_port* port)
{
    if (!devlink_port_type_should_warn(port))
        return;
    // Re-armed from the start: the hour counts from the last change.
    cancel_delayed_work(&port->type_warn_dw);
    schedule_delayed_work(&port->type_warn_dw, DEVLINK_PORT_TYPE_WARN_TIMEOUT);
}

// Needs a context that may sleep, because it waits for a handler that is already running.
void devlink_port_type_warn_cancel(devlink_port* port)
{
    if (!devlink_port_type_should_warn(port))
        return;
    // The synchronous form matters on unregistration: once it returns, the handler no longer
    // touches the port. The handler only logs and takes no devlink lock, so waiting for it with
    // that lock held does not deadlock.
    cancel_delayed_work_sync(&port->type_warn_dw);
}

// Writes what the driver described before registration. Lanes, splittable and flavour are common
// to the flavours; the switch adds the numbers that identify the port within its flavour. A port
// without attributes adds nothing and still succeeds.
int devlink_nl_port_attrs_put(sk_buff* msg, devlink_port* port)
{
    const devlink_port_attrs* attrs = &port->attrs;
    if (!port->attrs_set)
        return 0;
    // Zero lanes means the count was not given, so the attribute is left out instead of being
    // reported as 0.
    if (attrs->lanes && nla_put_u32(msg, DEVLINK_ATTR_PORT_LANES, attrs->lanes))
        return -EMSGSIZE;
    if (nla_put_u8(msg, DEVLINK_ATTR_PORT_SPLITTABLE, attrs->splittable))
        return -EMSGSIZE;
    if (nla_put_u16(msg, DEVLINK_ATTR_PORT_FLAVOUR, attrs->flavour))
        return -EMSGSIZE;
    switch (attrs->flavour) {
    case DEVLINK_PORT_FLAVOUR_PCI_PF:
        if (nla_put_u32(msg, DEVLINK_ATTR_PORT_CONTROLLER_NUMBER, attrs->pci_pf.controller) ||
            nla_put_u16(msg, DEVLINK_ATTR_PORT_PCI_PF_NUMBER, attrs->pci_pf.pf) ||
            nla_put_u8(msg, DEVLINK_ATTR_PORT_EXTERNAL, attrs->pci_pf.external))
            return -EMSGSIZE;
        break;
    case DEVLINK_PORT_FLAVOUR_PCI_VF:
        if (nla_put_u32(msg, DEVLINK_ATTR_PORT_CONTROLLER_NUMBER, attrs->pci_vf.controller) ||
            nla_put_u16(msg, DEVLINK_ATTR_PORT_PCI_PF_NUMBER, attrs->pci_vf.pf) ||
            nla_put_u16(msg, DEVLINK_ATTR_PORT_PCI_VF_NUMBER, attrs->pci_vf.vf) ||
            nla_put_u8(msg, DEVLINK_ATTR_PORT_EXTERNAL, attrs->pci_vf.external))
            return -EMSGSIZE;
        break;
    case DEVLINK_PORT_FLAVOUR_PCI_SF:
        if (nla_put_u32(msg, DEVLINK_ATTR_PORT_CONTROLLER_NUMBER, attrs->pci_sf.controller) ||
            nla_put_u16(msg, DEVLINK_ATTR_PORT_PCI_PF_NUMBER, attrs->pci_sf.pf) ||
            nla_put_u32(msg, DEVLINK_ATTR_PORT_PCI_SF_NUMBER, attrs->pci_sf.sf))
            return -EMSGSIZE;
        break;
    case DEVLINK_PORT_FLAVOUR_PHYSICAL:
    case DEVLINK_PORT_FLAVOUR_CPU:
    case DEVLINK_PORT_FLAVOUR_DSA:
        if (nla_put_u32(msg, DEVLINK_ATTR_PORT_NUMBER, attrs->phys.port_number))
            return -EMSGSIZE;
        if (!attrs->split)
            return 0;
        // The group is the port number itself, which the parts of one split port share. With port
        // number 3 and subport numbers 0 and 1, both report group 3 and differ only in the
        // subport.
        if (nla_put_u32(msg, DEVLINK_ATTR_PORT_SPLIT_GROUP, attrs->phys.port_number) ||
            nla_put_u32(msg, DEVLINK_ATTR_PORT_SPLIT_SUBPORT_NUMBER, attrs->phys.split_subport_number))
            return -EMSGSIZE;
        break;
    // The remaining flavours have no numbers of their own and report just the common attributes.
    default:
        break;
    }
    return 0;
}

// The capabilities of the port function: RoCE for every port, the others
// for PCI VF ports only. A hook answering -EOPNOTSUPP leaves its bit out.
int devlink_port_fn_caps_fill(devlink_port* port, sk_buff* msg, netlink_ext_ack* extack, bool* msg_updated)
{
    // The selector tells which capabilities are known, the value which of those are on. For a PCI
    // VF port with RoCE on and migratable off, and no other hooks, the result is selector 0x3 and
    // value 0x1; a PCI PF port with the same hooks gives selector 0x1.
    nla_bitfield32 caps{0, 0};
    struct cap {
        u32 bit;
        int (*get)(devlink_port*, bool*, netlink_ext_ack*);
        bool vf_only;
    };
    // Built on each call because the hooks come from this port's own operations table.
    const cap table[] = {
        {DEVLINK_PORT_FN_CAP_ROCE, port->ops->port_fn_roce_get, false},
        {DEVLINK_PORT_FN_CAP_MIGRATABLE, port->ops->port_fn_migratable_get, true},
        {DEVLINK_PORT_FN_CAP_IPSEC_CRYPTO, port->ops->port_fn_ipsec_crypto_get, true},
        {DEVLINK_PORT_FN_CAP_IPSEC_PACKET, port->ops->port_fn_ipsec_packet_get, true},
    };
    for (const cap& c : table) {
        if (!c.get || (c.vf_only && port->attrs.flavour != DEVLINK_PORT_FLAVOUR_PCI_VF))
            continue;
        bool on = false;
        int err = c.get(port, &on, extack);
        if (err == -EOPNOTSUPP)
            continue;
        if (err)
            return err;
        caps.selector |= c.bit;
        if (on)
            caps.value |= c.bit;
    }
    // With no known capability the attribute is left out and msg_updated stays as it was, which
    // lets the caller drop an otherwise empty nest.
    if (!caps.selector)
        return 0;
    if (nla_put(msg, DEVLINK_PORT_FN_ATTR_CAPS, sizeof(caps), &caps))
        return -EMSGSIZE;
    *msg_updated = true;
    return 0;
}

// A missing hook and -EOPNOTSUPP both mean there is no address to report and count as success. Any
// other driver error fails the whole port message.
int devlink_port_fn_hw_addr_fill(devlink_port* port, sk_buff* msg, netlink_ext_ack* extack, bool* msg_updated)
{
    if (!port->ops->port_fn_hw_addr_get)
        return 0;
    // Not initialised, which is fine as long as the driver's length covers only bytes it wrote:
    // just that many are copied into the message.
    u8 hw_addr[MAX_ADDR_LEN];
    int hw_addr_len = 0;
    int err = port->ops->port_fn_hw_addr_get(port, hw_addr, &hw_addr_len, extack);
    if (err == -EOPNOTSUPP)
        return 0;
    if (err)
        return err;
    // A driver's length beyond the buffer would read past it.
    if (WARN_ON_ONCE(hw_addr_len < 0 || hw_addr_len > int(MAX_ADDR_LEN)))
        return -EINVAL;
    if (nla_put(msg, DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR, hw_addr_len, hw_addr))
        return -EMSGSIZE;
    *msg_updated = true;
    return 0;
}

// Reports the state and the operational state together or not at all. Both are checked first, so a
// value outside the known range is never passed on to user space.
int devlink_port_fn_state_fill(devlink_port* port, sk_buff* msg, netlink_ext_ack* extack, bool* msg_updated)
{
    if (!port->ops->port_fn_state_get)
        return 0;
    u8 state = 0, opstate = 0;
    int err = port->ops->port_fn_state_get(port, &state, &opstate, extack);
    if (err == -EOPNOTSUPP)
        return 0;
    if (err)
        return err;
    if (state > DEVLINK_PORT_FN_STATE_ACTIVE) {
        WARN_ON_ONCE(1);
        nl_set_err_msg(extack, "Invalid state read from driver");
        return -EINVAL;
    }
    if (opstate > DEVLINK_PORT_FN_OPSTATE_ATTACHED) {
        WARN_ON_ONCE(1);
        nl_set_err_msg(extack, "Invalid operational state read from driver");
        return -EINVAL;
    }
    if (nla_put_u8(msg, DEVLINK_PORT_FN_ATTR_STATE, state) || nla_put_u8(msg, DEVLINK_PORT_FN_ATTR_OPSTATE, opstate))
        return -EMSGSIZE;
    *msg_updated = true;
    return 0;
}

// The port function nest, kept only when some value was written.
int devlink_nl_port_function_attrs_put(sk_buff* msg, devlink_port* port, netlink_ext_ack* extack)
{
    // The nest is opened without the nested flag, whereas devlink_port_function_set insists on the
    // flag for incoming requests.
    nlattr* function_attr = nla_nest_start_noflag(msg, DEVLINK_ATTR_PORT_FUNCTION);
    if (!function_attr)
        return -EMSGSIZE;
    bool msg_updated = false;
    int err = devlink_port_fn_hw_addr_fill(port, msg, extack, &msg_updated);
    if (!err)
        err = devlink_port_fn_caps_fill(port, msg, extack, &msg_updated);
    if (!err)
        err = devlink_port_fn_state_fill(port, msg, extack, &msg_updated);
    // Cancelling trims the message back to where the nest began, so neither a half-written nor an
    // empty nest remains. On an error the caller goes on to cancel the whole message.
    if (err || !msg_updated)
        nla_nest_cancel(msg, function_attr);
    else
        nla_nest_end(msg, function_attr);
    return err;
}

// Builds one complete port message and serves replies, dumps and notifications alike. It either
// finishes the message or cancels it, so on failure the buffer holds nothing of this port and a
// dump can end cleanly with the ports before it. The buffer itself stays with the caller.
int devlink_nl_port_fill(sk_buff* msg, devlink_port* port, u8 cmd, u32 portid, u32 seq, int flags,
                         netlink_ext_ack* extack)
{
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_nl_port_handle_fill(msg, port))
        goto nla_put_failure;
    {
        local_bh_disable();
        bool bad = nla_put_u16(msg, DEVLINK_ATTR_PORT_TYPE, port->type) != 0;
        // The desired type appears only after a type was requested through the set command; until
        // then it is DEVLINK_PORT_TYPE_NOTSET and is omitted.
        if (!bad && port->desired_type != DEVLINK_PORT_TYPE_NOTSET)
            bad = nla_put_u16(msg, DEVLINK_ATTR_PORT_DESIRED_TYPE, port->desired_type) != 0;
        // The netdev pointer is only tested for null here. Index and name come from the copies
        // taken in __devlink_port_type_set, so the interface itself is not read and RTNL is not
        // needed.
        if (!bad && port->type == DEVLINK_PORT_TYPE_ETH && port->type_eth.netdev)
            bad = nla_put_u32(msg, DEVLINK_ATTR_PORT_NETDEV_IFINDEX, u32(port->type_eth.ifindex)) ||
                  nla_put_string(msg, DEVLINK_ATTR_PORT_NETDEV_NAME, port->type_eth.ifname);
        if (!bad && port->type == DEVLINK_PORT_TYPE_IB && port->type_ib.ibdev && port->type_ib.ibdev_name)
            bad = nla_put_string(msg, DEVLINK_ATTR_PORT_IBDEV_NAME, port->type_ib.ibdev_name) != 0;
        local_bh_enable();
        if (bad)
            goto nla_put_failure;
    }
    if (devlink_nl_port_attrs_put(msg, port))
        goto nla_put_failure;
    if (int err = devlink_nl_port_function_attrs_put(msg, port, extack)) {
        // A driver's bad value fails the message with its own error.
        genlmsg_cancel(msg, hdr);
        return err;
    }
    if (port->linecard && nla_put_u32(msg, DEVLINK_ATTR_LINECARD_INDEX_OUT, port->linecard->index))
        goto nla_put_failure;
    genlmsg_end(msg, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// Sets the port's type with its device (the network device for Ethernet,
// the IB device and its name for InfiniBand) and announces the change.
void __devlink_port_type_set(devlink_port* port, devlink_port_type type, net_device* netdev, void* ibdev = nullptr,
                             const char* ibdev_name = nullptr)
{
    // The warning work is initialised during registration, so a port that is not registered must
    // not get as far as the schedule and cancel calls below.
    if (WARN_ON(!port->registered))
        return;
    // A port that loses its type starts a new waiting period; one that gains a type, or keeps one
    // while its interface changes, has nothing left to warn about.
    if (type == DEVLINK_PORT_TYPE_NOTSET)
        devlink_port_type_warn_schedule(port);
    else
        devlink_port_type_warn_cancel(port);
    if (type == DEVLINK_PORT_TYPE_ETH && netdev) {
        const net_device_ops* ops = netdev->netdev_ops;
        if (ops && ops->ndo_get_phys_port_name) {
            char name[IFNAMSIZ];
            // For an interface tied to a devlink port, name and switch id come from the port's
            // attributes through the devlink_compat functions. The driver's own operation is
            // therefore expected to decline with -EOPNOTSUPP, and any other answer is reported.
            // The same holds for the parent id below.
            WARN_ON(ops->ndo_get_phys_port_name(netdev, name, sizeof(name)) != -EOPNOTSUPP);
        }
        if (ops && ops->ndo_get_port_parent_id) {
            netdev_phys_item_id ppid;
            WARN_ON(ops->ndo_get_port_parent_id(netdev, &ppid) != -EOPNOTSUPP);
        }
    }
    local_bh_disable();
    port->type = type;
    switch (type) {
    case DEVLINK_PORT_TYPE_ETH:
        port->type_eth.netdev = netdev;
        if (netdev) {
            ASSERT_RTNL();  // the device's index and name are stable under RTNL
            port->type_eth.ifindex = netdev->ifindex;
            // The copy takes the whole array including its terminator, so the two sizes have to
            // agree.
            static_assert(sizeof(port->type_eth.ifname) == sizeof(netdev->name));
            memcpy(port->type_eth.ifname, netdev->name, sizeof(netdev->name));
        }
        break;
    case DEVLINK_PORT_TYPE_IB:
        port->type_ib.ibdev = ibdev;
        port->type_ib.ibdev_name = ibdev_name;
        break;
    // Other types leave type_eth and type_ib as they were. A reader has to check the type before
    // it uses either, as devlink_nl_port_fill does.
    default:
        break;
    }
    local_bh_enable();
    devlink_port_notify(port, DEVLINK_CMD_PORT_NEW);
}

// Attributes are fixed once the port is registered: they have been announced by then, and the
// warning logic relies on the flavour.
bool devlink_port_attrs_check(devlink_port* port) { return !WARN_ON(port->registered); }

// Shared last step of the attribute setters. It reads the switch id already in port->attrs, so the
// id has to be stored before this call. Returns -EEXIST, with nothing changed, for a registered
// port.
int __devlink_port_attrs_set(devlink_port* port, devlink_port_flavour flavour)
{
    if (!devlink_port_attrs_check(port))
        return -EEXIST;
    port->attrs_set = true;
    port->attrs.flavour = flavour;
    // A non-empty switch id is what makes this a switch port, and devlink_compat_switch_id_get
    // answers only for those.
    if (port->attrs.switch_id.id_len) {
        port->switch_port = true;
        // The length is later used as a copy size, so it is cut to the maximum here, once, instead
        // of at each reader.
        if (WARN_ON(port->attrs.switch_id.id_len > DEVLINK_PORT_SWITCH_ID_MAX))
            port->attrs.switch_id.id_len = DEVLINK_PORT_SWITCH_ID_MAX;
    } else {
        port->switch_port = false;
    }
    return 0;
}

// Appends one formatted piece; false when it does not fit in the room left.
template <typename... A>
bool name_piece(char*& p, size_t& left, const char* fmt, A... a)
{
    int n = snprintf(p, left, fmt, a...);
    // snprintf returns the length it wanted without the terminator, so n equal to left already
    // means the last character was lost. On failure p and left do not move.
    if (n < 0 || size_t(n) >= left)
        return false;
    p += n;
    left -= size_t(n);
    return true;
}

// Composes the name piece by piece into the caller's buffer. Line card 2, port 5, subport 1 gives
// "l2p5s1", which needs 7 bytes: the room goes 7, 5, 3, 1. With 6 bytes it goes 6, 4, 2, the last
// piece does not fit, and the result is -EINVAL. The buffer may then hold part of a name, so
// callers must go by the return value.
int __devlink_port_phys_port_name_get(devlink_port* port, char* name, size_t len)
{
    const devlink_port_attrs* attrs = &port->attrs;
    if (!port->attrs_set)
        return -EOPNOTSUPP;
    if (len == 0)
        return -EINVAL;
    char* p = name;
    size_t left = len;
    bool ok = true;
    switch (attrs->flavour) {
    case DEVLINK_PORT_FLAVOUR_PHYSICAL:
        if (port->linecard)
            ok = name_piece(p, left, "l%u", port->linecard->index);
        ok = ok && name_piece(p, left, "p%u", attrs->phys.port_number);
        if (ok && attrs->split)
            ok = name_piece(p, left, "s%u", attrs->phys.split_subport_number);
        break;
    case DEVLINK_PORT_FLAVOUR_CPU:
    case DEVLINK_PORT_FLAVOUR_DSA:
    case DEVLINK_PORT_FLAVOUR_UNUSED:
        // These ports have no netdevice and so no name.
        WARN_ON(1);
        return -EINVAL;
    case DEVLINK_PORT_FLAVOUR_PCI_PF:
        // The controller prefix appears for external functions only: PF 0 on external controller 1
        // is "c1pf0", a local one just "pf0". The VF and SF cases follow the same pattern, as in
        // "c1pf0vf3".
        if (attrs->pci_pf.external)
            ok = name_piece(p, left, "c%u", attrs->pci_pf.controller);
        ok = ok && name_piece(p, left, "pf%u", unsigned(attrs->pci_pf.pf));
        break;
    case DEVLINK_PORT_FLAVOUR_PCI_VF:
        if (attrs->pci_vf.external)
            ok = name_piece(p, left, "c%u", attrs->pci_vf.controller);
        ok = ok && name_piece(p, left, "pf%uvf%u", unsigned(attrs->pci_vf.pf), unsigned(attrs->pci_vf.vf));
        break;
    case DEVLINK_PORT_FLAVOUR_PCI_SF:
        if (attrs->pci_sf.external)
            ok = name_piece(p, left, "c%u", attrs->pci_sf.controller);
        ok = ok && name_piece(p, left, "pf%usf%u", unsigned(attrs->pci_sf.pf), attrs->pci_sf.sf);
        break;
    case DEVLINK_PORT_FLAVOUR_VIRTUAL:
    default:
        return -EOPNOTSUPP;
    }
    return ok ? 0 : -EINVAL;
}

// Adds as many ports as fit and remembers where to resume. With ports 0, 4 and 7 and a message
// that fills up at port 4, idx becomes 4 and the next call starts with that port again. The failed
// fill removed its partial record, so port 4 is not reported twice.
int devlink_nl_port_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    unsigned long port_index = state->idx;
    for (;;) {
        // xa_find moves port_index to the entry it found, so gaps between indexes are skipped.
        auto* port = static_cast<devlink_port*>(xa_find(&dl->ports, &port_index, ~0ul, XA_PRESENT));
        if (!port)
            break;
        int err = devlink_nl_port_fill(msg, port, DEVLINK_CMD_PORT_NEW, NETLINK_CB(cb->skb).portid,
                                       cb->nlh->nlmsg_seq, flags, cb->extack);
        if (err) {
            state->idx = u32(port_index);
            return err;
        }
        // Steps past the port just written; without it the same entry would be found again.
        port_index++;
    }
    return 0;
}

}  // namespace

// ---- Driver interface -----------------------------------------------------------

void devlink_port_init(devlink* dl, devlink_port* port)
{
    // Makes a second call harmless. A driver may initialise a port early, and registration calls
    // this again; resetting the lists then would lose entries already linked. The port must start
    // out zeroed for the flag to be meaningful.
    if (port->initialized)
        return;
    port->dl = dl;
    INIT_LIST_HEAD(&port->region_list);
    INIT_LIST_HEAD(&port->reporter_list);
    port->initialized = true;
}
EXPORT_SYMBOL(devlink_port_init);

void devlink_port_linecard_set(devlink_port* port, devlink_linecard* linecard)
{
    // The line card is part of the physical port name and of the port message, so it is settled
    // before the port is announced.
    if (WARN_ON(port->registered))
        return;
    port->linecard = linecard;
}
EXPORT_SYMBOL(devlink_port_linecard_set);

// Regions of the port have to be destroyed before this call; a list that still has entries is
// reported.
void devlink_port_fini(devlink_port* port) { WARN_ON(!list_empty(&port->region_list)); }
EXPORT_SYMBOL(devlink_port_fini);

void devlink_port_attrs_set(devlink_port* port, const devlink_port_attrs* attrs)
{
    // Checked before the copy, because the structure assignment below would otherwise overwrite
    // the attributes of a live port before __devlink_port_attrs_set could refuse.
    if (!devlink_port_attrs_check(port))
        return;
    port->attrs = *attrs;
    if (__devlink_port_attrs_set(port, attrs->flavour))
        return;
    // A port is either still splittable or already the result of a split. The contradiction is
    // reported, but the attributes stay as given.
    WARN_ON(attrs->splittable && attrs->split);
}
EXPORT_SYMBOL(devlink_port_attrs_set);

void devlink_port_attrs_pci_pf_set(devlink_port* port, u32 controller, u16 pf, bool external)
{
    // The common step goes first, so a registered port is left with its numbers untouched. The VF
    // and SF setters below work the same way.
    if (__devlink_port_attrs_set(port, DEVLINK_PORT_FLAVOUR_PCI_PF))
        return;
    port->attrs.pci_pf.controller = controller;
    port->attrs.pci_pf.pf = pf;
    port->attrs.pci_pf.external = external;
}
EXPORT_SYMBOL(devlink_port_attrs_pci_pf_set);

void devlink_port_attrs_pci_vf_set(devlink_port* port, u32 controller, u16 pf, u16 vf, bool external)
{
    if (__devlink_port_attrs_set(port, DEVLINK_PORT_FLAVOUR_PCI_VF))
        return;
    port->attrs.pci_vf.controller = controller;
    port->attrs.pci_vf.pf = pf;
    port->attrs.pci_vf.vf = vf;
    port->attrs.pci_vf.external = external;
}
EXPORT_SYMBOL(devlink_port_attrs_pci_vf_set);

void devlink_port_attrs_pci_sf_set(devlink_port* port, u32 controller, u16 pf, u32 sf, bool external)
{
    if (__devlink_port_attrs_set(port, DEVLINK_PORT_FLAVOUR_PCI_SF))
        return;
    port->attrs.pci_sf.controller = controller;
    port->attrs.pci_sf.pf = pf;
    port->attrs.pci_sf.sf = sf;
    port->attrs.pci_sf.external = external;
}
EXPORT_SYMBOL(devlink_port_attrs_pci_sf_set);

// Does not take the devlink lock itself; devlink_port_register_with_ops is the variant that does.
// Attributes and line card have to be set beforehand, since their setters refuse a registered
// port.
int devl_port_register_with_ops(devlink* dl, devlink_port* port, unsigned port_index, const devlink_port_ops* ops)
{
    WARN_ON(port->registered);
    devlink_port_init(dl, port);
    port->registered = true;
    port->index = port_index;
    port->ops = ops ? ops : &devlink_port_dummy_ops;
    // Fails with -EBUSY when the index is already taken. The registered flag is then withdrawn, so
    // the attribute setters accept the port again and it can be registered under another index.
    int err = xa_insert(&dl->ports, port_index, port, GFP_KERNEL);
    if (err) {
        port->registered = false;
        return err;
    }
    INIT_DELAYED_WORK(&port->type_warn_dw, devlink_port_type_warn);
    // A new port has no type yet, so the waiting period starts at registration, after the work has
    // been initialised.
    devlink_port_type_warn_schedule(port);
    devlink_port_notify(port, DEVLINK_CMD_PORT_NEW);
    return 0;
}
EXPORT_SYMBOL(devl_port_register_with_ops);

int devlink_port_register_with_ops(devlink* dl, devlink_port* port, unsigned port_index, const devlink_port_ops* ops)
{
    devl_lock(dl);
    int err = devl_port_register_with_ops(dl, port, port_index, ops);
    devl_unlock(dl);
    return err;
}
EXPORT_SYMBOL(devlink_port_register_with_ops);

// Counterpart of devl_port_register_with_ops, likewise without taking the lock. The steps run in
// reverse: stop the warning, announce the removal, then give up the index.
void devl_port_unregister(devlink_port* port)
{
    // The type should have been cleared by now, for an interface by its NETDEV_PRE_UNINIT event.
    // Otherwise this is reported and the removal continues.
    WARN_ON(port->type != DEVLINK_PORT_TYPE_NOTSET);
    devlink_port_type_warn_cancel(port);
    // Sent while the port is still complete and listed, because the message is filled from the
    // same fields as any other port message.
    devlink_port_notify(port, DEVLINK_CMD_PORT_DEL);
    xa_erase(&port->dl->ports, port->index);
    WARN_ON(!list_empty(&port->reporter_list));
    port->registered = false;
}
EXPORT_SYMBOL(devl_port_unregister);

void devlink_port_unregister(devlink_port* port)
{
    // Read before the port is unregistered, so that the unlock does not depend on the port.
    devlink* dl = port->dl;
    devl_lock(dl);
    devl_port_unregister(port);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_port_unregister);

// For Ethernet ports without a network interface to refer to. Ports that have one get their type
// through devlink_port_netdevice_event instead, hence the warning in the log.
void devlink_port_type_eth_set(devlink_port* port)
{
    dev_warn(devlink_to_dev(port->dl),
             "devlink port type for port %d set to Ethernet without a software interface reference, device type not supported by the kernel?\n",
             int(port->index));
    __devlink_port_type_set(port, DEVLINK_PORT_TYPE_ETH, nullptr);
}
EXPORT_SYMBOL(devlink_port_type_eth_set);

void devlink_port_type_ib_set(devlink_port* port, void* ibdev, const char* ibdev_name)
{
    __devlink_port_type_set(port, DEVLINK_PORT_TYPE_IB, nullptr, ibdev, ibdev_name);
}
EXPORT_SYMBOL(devlink_port_type_ib_set);

void devlink_port_type_clear(devlink_port* port)
{
    if (port->type == DEVLINK_PORT_TYPE_ETH)
        dev_warn(devlink_to_dev(port->dl),
                 "devlink port type for port %d cleared without a software interface reference, device type not supported by the kernel?\n",
                 int(port->index));
    __devlink_port_type_set(port, DEVLINK_PORT_TYPE_NOTSET, nullptr);
}
EXPORT_SYMBOL(devlink_port_type_clear);

int devlink_nl_port_handle_fill(sk_buff* msg, devlink_port* port)
{
    if (devlink_nl_put_handle(msg, port->dl))
        return -EMSGSIZE;
    if (nla_put_u32(msg, DEVLINK_ATTR_PORT_INDEX, port->index))
        return -EMSGSIZE;
    return 0;
}

// Room needed for the bus name, the device name and the 32-bit port index. Each attribute takes a
// 4-byte header plus its data, rounded up to 4, and strings count their terminator. Bus "pci" and
// device "0000:03:00.0" give 8 + 20 + 8 = 36 bytes.
size_t devlink_nl_port_handle_size(devlink_port* port)
{
    device* dev = devlink_to_dev(port->dl);
    const char* bus = dev->bus ? dev->bus->name : "";
    return size_t(nla_total_size(int(strlen(bus) + 1))) + size_t(nla_total_size(int(strlen(dev_name(dev)) + 1))) +
           size_t(nla_total_size(4));
}

void devlink_port_notify(devlink_port* port, u8 cmd)
{
    devlink* dl = port->dl;
    WARN_ON(cmd != DEVLINK_CMD_PORT_NEW && cmd != DEVLINK_CMD_PORT_DEL);
    // Port id and sequence 0 mark the message as unsolicited, not as the answer to a request.
    // There is no requester either, so no extack is passed.
    devlink_nl_notify(dl, [&](sk_buff* msg) { return devlink_nl_port_fill(msg, port, cmd, 0, 0, 0, nullptr); });
}

// Announces each listed port on behalf of the whole instance; the function below does the same for
// removal. Neither changes the ports or their registration.
void devlink_ports_notify_register(devlink* dl)
{
    unsigned long index;
    void* entry;
    xa_for_each(&dl->ports, index, entry)
        devlink_port_notify(static_cast<devlink_port*>(entry), DEVLINK_CMD_PORT_NEW);
}

void devlink_ports_notify_unregister(devlink* dl)
{
    unsigned long index;
    void* entry;
    xa_for_each(&dl->ports, index, entry)
        devlink_port_notify(static_cast<devlink_port*>(entry), DEVLINK_CMD_PORT_DEL);
}

// ---- The device core's queries ----------------------------------------------

int devlink_port_netdevice_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* netdev = netdev_notifier_info_to_dev(ptr);
    auto* port = static_cast<devlink_port*>(netdev->devlink_port);
    if (!port)
        return NOTIFY_OK;
    devlink* dl = port->dl;
    switch (event) {
    case NETDEV_POST_INIT:
        // Set the type without the interface: it is not registered yet.
        __devlink_port_type_set(port, DEVLINK_PORT_TYPE_ETH, nullptr);
        break;
    case NETDEV_REGISTER:
    case NETDEV_CHANGENAME:
        // Index and name mean something only within one network namespace. When the interface
        // moves away, its unregister event drops the reference and its register event in the other
        // namespace is ignored, so the port keeps its type but reports no interface. A rename also
        // comes through here to refresh the stored name.
        if (devlink_net(dl) != dev_net(netdev))
            return NOTIFY_OK;
        __devlink_port_type_set(port, port->type, netdev);
        break;
    case NETDEV_UNREGISTER:
        if (devlink_net(dl) != dev_net(netdev))
            return NOTIFY_OK;
        __devlink_port_type_set(port, port->type, nullptr);
        break;
    case NETDEV_PRE_UNINIT:
        __devlink_port_type_set(port, DEVLINK_PORT_TYPE_NOTSET, nullptr);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

// Supplies the name for interfaces tied to a port. The caller must hold RTNL; -EOPNOTSUPP means
// there is no port, or the port's attributes do not provide a name.
int devlink_compat_phys_port_name_get(net_device* dev, char* name, size_t len)
{
    ASSERT_RTNL();
    auto* port = static_cast<devlink_port*>(dev->devlink_port);
    if (!port)
        return -EOPNOTSUPP;
    return __devlink_port_phys_port_name_get(port, name, len);
}

int devlink_compat_switch_id_get(net_device* dev, netdev_phys_item_id* ppid)
{
    auto* port = static_cast<devlink_port*>(dev->devlink_port);
    if (!port || !port->switch_port)
        return -EOPNOTSUPP;
    // id_len was limited when the attributes were set, which bounds this copy.
    memcpy(ppid->id, port->attrs.switch_id.id, port->attrs.switch_id.id_len);
    ppid->id_len = port->attrs.switch_id.id_len;
    return 0;
}

// Returns null for an interface without a port, so the result has to be checked. Otherwise the
// instance comes from devlink_try_get, and the caller has to release the reference it obtained.
devlink* netdev_to_devlink_get(net_device* dev)
{
    auto* port = static_cast<devlink_port*>(dev->devlink_port);
    if (!port)
        return nullptr;
    return devlink_try_get(port->dl);
}

// ---- Commands -----------------------------------------------------------------

int devlink_nl_port_get_doit(sk_buff*, genl_info* info)
{
    devlink_port* port = devlink_port_of(info);
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = devlink_nl_port_fill(msg, port, DEVLINK_CMD_PORT_NEW, info->snd_portid, info->snd_seq, 0,
                                   info->extack);
    if (err) {
        nlmsg_free(msg);
        return err;
    }
    // Sending takes over the message even when it fails, so it is not freed after this point.
    return genlmsg_reply(msg, info);
}

int devlink_nl_port_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_port_get_dump_one);
}

namespace {

// Every setting asked for is checked before any is applied.
int devlink_port_function_validate(devlink_port* port, nlattr** tb, netlink_ext_ack* extack)
{
    const devlink_port_ops* ops = port->ops;
    // These tests are what allows the apply step to call the set hooks without looking for null. A
    // new settable attribute needs its own test here.
    if (tb[DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR] && !ops->port_fn_hw_addr_set) {
        nl_set_err_msg_attr(extack, tb[DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR], "Port doesn't support function attributes");
        return -EOPNOTSUPP;
    }
    if (tb[DEVLINK_PORT_FN_ATTR_STATE] && !ops->port_fn_state_set) {
        nl_set_err_msg_attr(extack, tb[DEVLINK_PORT_FN_ATTR_STATE], "Function does not support state setting");
        return -EOPNOTSUPP;
    }
    if (nlattr* attr = tb[DEVLINK_PORT_FN_ATTR_CAPS]) {
        nla_bitfield32 caps;
        memcpy(&caps, nla_data(attr), sizeof(caps));
        if ((caps.selector & DEVLINK_PORT_FN_CAP_ROCE) && !ops->port_fn_roce_set) {
            nl_set_err_msg_attr(extack, attr, "Port doesn't support RoCE function attribute");
            return -EOPNOTSUPP;
        }
        struct vf_cap {
            u32 bit;
            bool has_hook;
            const char* no_hook;
            const char* not_vf;
        };
        const vf_cap vf_caps[] = {
            {DEVLINK_PORT_FN_CAP_MIGRATABLE, ops->port_fn_migratable_set != nullptr,
             "Port doesn't support migratable function attribute", "migratable function attribute supported for VFs only"},
            {DEVLINK_PORT_FN_CAP_IPSEC_CRYPTO, ops->port_fn_ipsec_crypto_set != nullptr,
             "Port doesn't support ipsec_crypto function attribute",
             "ipsec_crypto function attribute supported for VFs only"},
            {DEVLINK_PORT_FN_CAP_IPSEC_PACKET, ops->port_fn_ipsec_packet_set != nullptr,
             "Port doesn't support ipsec_packet function attribute",
             "ipsec_packet function attribute supported for VFs only"},
        };
        for (const vf_cap& c : vf_caps) {
            // Only selected bits count as requested. A bit present in the value but not in the
            // selector is neither checked nor applied.
            if (!(caps.selector & c.bit))
                continue;
            if (!c.has_hook) {
                nl_set_err_msg_attr(extack, attr, c.no_hook);
                return -EOPNOTSUPP;
            }
            if (port->attrs.flavour != DEVLINK_PORT_FLAVOUR_PCI_VF) {
                nl_set_err_msg_attr(extack, attr, c.not_vf);
                return -EOPNOTSUPP;
            }
        }
    }
    return 0;
}

int devlink_port_function_hw_addr_set(devlink_port* port, const nlattr* attr, netlink_ext_ack* extack)
{
    const u8* hw_addr = static_cast<const u8*>(nla_data(attr));
    int hw_addr_len = nla_len(attr);
    if (hw_addr_len > int(MAX_ADDR_LEN)) {
        nl_set_err_msg(extack, "Port function hardware address too long");
        return -EINVAL;
    }
    // Length and unicast rules apply to Ethernet ports; for other types any length up to
    // MAX_ADDR_LEN goes to the driver. An address starting with 01 is refused here, because the
    // lowest bit of the first byte marks it as multicast.
    if (port->type == DEVLINK_PORT_TYPE_ETH) {
        if (hw_addr_len != int(ETH_ALEN)) {
            nl_set_err_msg(extack, "Address must be 6 bytes for Ethernet device");
            return -EINVAL;
        }
        if (!is_unicast_ether_addr(hw_addr)) {
            nl_set_err_msg(extack, "Non-unicast hardware address unsupported");
            return -EINVAL;
        }
    }
    return port->ops->port_fn_hw_addr_set(port, hw_addr, hw_addr_len, extack);
}

int devlink_port_fn_caps_set(devlink_port* port, const nlattr* attr, netlink_ext_ack* extack)
{
    nla_bitfield32 caps;
    memcpy(&caps, nla_data(attr), sizeof(caps));
    // Drops values that were not selected. Selector 0x3 with value 0x2 turns RoCE off and
    // migratable on; selector 0x1 with value 0x3 only turns RoCE on.
    u32 value = caps.value & caps.selector;
    struct cap {
        u32 bit;
        int (*set)(devlink_port*, bool, netlink_ext_ack*);
    };
    const cap table[] = {
        {DEVLINK_PORT_FN_CAP_ROCE, port->ops->port_fn_roce_set},
        {DEVLINK_PORT_FN_CAP_MIGRATABLE, port->ops->port_fn_migratable_set},
        {DEVLINK_PORT_FN_CAP_IPSEC_CRYPTO, port->ops->port_fn_ipsec_crypto_set},
        {DEVLINK_PORT_FN_CAP_IPSEC_PACKET, port->ops->port_fn_ipsec_packet_set},
    };
    for (const cap& c : table) {
        if (!(caps.selector & c.bit))
            continue;
        // The hook is known to exist from the validation. An error ends the loop, and capabilities
        // set before it stay set.
        int err = c.set(port, value & c.bit, extack);
        if (err)
            return err;
    }
    return 0;
}

int devlink_port_function_set(devlink_port* port, const nlattr* attr, netlink_ext_ack* extack)
{
    nlattr* tb[DEVLINK_PORT_FUNCTION_ATTR_MAX + 1];
    // Preset for the case where the flag test fails and the parser never runs to give its own
    // error.
    int err = -EINVAL;
    if (nla_type(attr) == attr->nla_type ||  // no nested flag
        (err = nla_parse_nested(tb, DEVLINK_PORT_FUNCTION_ATTR_MAX, attr, devlink_function_nl_policy.data(),
                                extack)) < 0) {
        nl_set_err_msg(extack, "Fail to parse port function attributes");
        return err;
    }
    // Has to come before the first hook call, so that an unsupported setting is refused while the
    // function is still unchanged.
    err = devlink_port_function_validate(port, tb, extack);
    if (err)
        return err;
    if (tb[DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR]) {
        err = devlink_port_function_hw_addr_set(port, tb[DEVLINK_PORT_FUNCTION_ATTR_HW_ADDR], extack);
        if (err)
            return err;
    }
    if (tb[DEVLINK_PORT_FN_ATTR_CAPS]) {
        err = devlink_port_fn_caps_set(port, tb[DEVLINK_PORT_FN_ATTR_CAPS], extack);
        if (err)
            return err;
    }
    // The state goes last: the other settings are in place before the
    // function is activated.
    if (tb[DEVLINK_PORT_FN_ATTR_STATE])
        err = port->ops->port_fn_state_set(port, nla_get_u8(tb[DEVLINK_PORT_FN_ATTR_STATE]), extack);
    return err;
}

}  // namespace

int devlink_nl_cmd_port_set_doit(sk_buff*, genl_info* info)
{
    devlink_port* port = devlink_port_of(info);
    if (nlattr* a = info->attrs[DEVLINK_ATTR_PORT_TYPE]) {
        auto type = devlink_port_type(nla_get_u16(a));
        if (!port->ops->port_type_set)
            return -EOPNOTSUPP;
        // Asking for the current type succeeds without calling the driver and without a
        // notification.
        if (type != port->type) {
            int err = port->ops->port_type_set(port, type);
            if (err)
                return err;
            // Recorded only once the driver has accepted. port->type does not change here but
            // through __devlink_port_type_set, so until then the notification can show a desired
            // type that differs from the current one.
            port->desired_type = type;
            devlink_port_notify(port, DEVLINK_CMD_PORT_NEW);
        }
    }
    if (nlattr* a = info->attrs[DEVLINK_ATTR_PORT_FUNCTION]) {
        // Runs after the type part, so an error here leaves a type change already accepted by the
        // driver in place.
        int err = devlink_port_function_set(port, a, info->extack);
        if (err)
            return err;
        devlink_port_notify(port, DEVLINK_CMD_PORT_NEW);
    }
    return 0;
}

int devlink_nl_cmd_port_split_doit(sk_buff*, genl_info* info)
{
    devlink_port* port = devlink_port_of(info);
    devlink* dl = devlink_of(info);
    nlattr* a = info->attrs[DEVLINK_ATTR_PORT_SPLIT_COUNT];
    if (!a) {
        nl_set_err_attr_missing(info->extack, nullptr, DEVLINK_ATTR_PORT_SPLIT_COUNT);
        return -EINVAL;
    }
    if (!port->ops->port_split)
        return -EOPNOTSUPP;
    u32 count = nla_get_u32(a);
    if (!port->attrs.splittable) {
        // A split port cannot be split further.
        if (port->attrs.split)
            nl_set_err_msg(info->extack, "Port cannot be split further");
        else
            nl_set_err_msg(info->extack, "Port cannot be split");
        return -EINVAL;
    }
    // With 4 lanes, counts 2 and 4 pass; 1 is too small, 3 is not a power of two and 8 exceeds the
    // lanes. A port with 0 lanes accepts no count at all.
    if (count < 2 || !is_power_of_2(count) || count > port->attrs.lanes) {
        nl_set_err_msg(info->extack, "Invalid split count");
        return -EINVAL;
    }
    return port->ops->port_split(dl, port, count, info->extack);
}

int devlink_nl_cmd_port_unsplit_doit(sk_buff*, genl_info* info)
{
    devlink_port* port = devlink_port_of(info);
    if (!port->ops->port_unsplit)
        return -EOPNOTSUPP;
    return port->ops->port_unsplit(devlink_of(info), port, info->extack);
}

// Lets the driver create a port and answers with its full description. The port is kept only if
// that reply could be built and sent; otherwise it is deleted again where the driver has a delete
// hook.
int devlink_nl_cmd_port_new_doit(sk_buff*, genl_info* info)
{
    netlink_ext_ack* extack = info->extack;
    devlink* dl = devlink_of(info);
    if (!dl->ops->port_new)
        return -EOPNOTSUPP;
    if (!info->attrs[DEVLINK_ATTR_PORT_FLAVOUR] || !info->attrs[DEVLINK_ATTR_PORT_PCI_PF_NUMBER]) {
        nl_set_err_msg(extack, "Port flavour or PCI PF are not specified");
        return -EINVAL;
    }
    devlink_port_new_attrs new_attrs = {};
    new_attrs.flavour = devlink_port_flavour(nla_get_u16(info->attrs[DEVLINK_ATTR_PORT_FLAVOUR]));
    new_attrs.pfnum = nla_get_u16(info->attrs[DEVLINK_ATTR_PORT_PCI_PF_NUMBER]);
    // Index, controller and SF number are optional. The valid flags let the driver tell an
    // explicit 0 from a value that was not given.
    if (info->attrs[DEVLINK_ATTR_PORT_INDEX]) {
        new_attrs.port_index = nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_INDEX]);
        new_attrs.port_index_valid = true;
    }
    if (info->attrs[DEVLINK_ATTR_PORT_CONTROLLER_NUMBER]) {
        new_attrs.controller = nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_CONTROLLER_NUMBER]);
        new_attrs.controller_valid = true;
    }
    // An SF number sent with another flavour is ignored, not refused.
    if (new_attrs.flavour == DEVLINK_PORT_FLAVOUR_PCI_SF && info->attrs[DEVLINK_ATTR_PORT_PCI_SF_NUMBER]) {
        new_attrs.sfnum = nla_get_u32(info->attrs[DEVLINK_ATTR_PORT_PCI_SF_NUMBER]);
        new_attrs.sfnum_valid = true;
    }
    devlink_port* port = nullptr;
    int err = dl->ops->port_new(dl, &new_attrs, extack, &port);
    if (err)
        return err;
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg) {
        err = -ENOMEM;
        goto err_out_port_del;
    }
    err = devlink_nl_port_fill(msg, port, DEVLINK_CMD_PORT_NEW, info->snd_portid, info->snd_seq, 0, nullptr);
    // A single port is expected to fit into a fresh message of default size, so a failure here is
    // worth a warning.
    if (WARN_ON_ONCE(err))
        goto err_out_msg_free;
    err = genlmsg_reply(msg, info);
    // Skips the free, since genlmsg_reply has already consumed the message; only the port is left
    // to undo.
    if (err)
        goto err_out_port_del;
    return 0;
err_out_msg_free:
    nlmsg_free(msg);
err_out_port_del:
    // The result of the deletion is dropped, so the caller sees the error that caused the
    // rollback.
    if (port->ops->port_del)
        port->ops->port_del(dl, port, nullptr);
    return err;
}

int devlink_nl_cmd_port_del_doit(sk_buff*, genl_info* info)
{
    devlink_port* port = devlink_port_of(info);
    if (!port->ops->port_del)
        return -EOPNOTSUPP;
    return port->ops->port_del(devlink_of(info), port, info->extack);
}

}  // namespace orvek
