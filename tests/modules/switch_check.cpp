// The test module switch_check, for the switch boot test
// (tests/user/dsa_check.c): a switch driver over a small model of a
// three-port switch, registered from platform data. Port 0 is the CPU port
// on the module's own conduit swc0 (an Ethernet device whose transmit only
// counts, with a largest MTU of 1503), ports 1 and 2 are the user ports
// lan1 and lan2 with the QCA tag. Each user port has a PHY model on the
// switch's MII bus, with a gigabit partner that negotiated at once. The switch accepts bridge joins and
// VLANs and keeps an address table that its FDB dump reports, so that the
// bridge's static entries show up as the port's own. The table takes at
// most as many entries as the run-time devlink parameter "fdb_limit" of the
// switch's instance allows (1 to 32, 32 at load).
//
// With the parameter cable=1 a cable joins the two user ports: a frame the
// CPU sends out of port 1 enters port 2 and comes back to the CPU on the
// conduit tagged as from port 2, and the other way round. The frame is
// otherwise unchanged (inner VLAN tags included) and is received from a
// tasklet, as a real conduit's receive would be. The cable is off by
// default so that a bridge of lan1 and lan2 makes no loop.
#include <orvek/device.h>
#include <orvek/devlink.h>
#include <orvek/dsa.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/interrupt.h>
#include <orvek/mdio.h>
#include <orvek/module.h>
#include <orvek/moduleparam.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>

namespace orvek {

namespace {

constexpr int SWC_PORTS = 3;
constexpr int SWC_CPU_PORT = 0;

bool cable;
module_param(cable, bool, 0444);

// A gigabit PHY whose link is up: reset and restart bits clear at once,
// the partner offers everything.
struct swc_phy {
    u16 bmcr = BMCR_ANENABLE;
    u16 adv = 0x01e1;
    u16 ctrl1000 = 0x0300;
};
swc_phy phys[SWC_PORTS];

int swc_phy_read(dsa_switch*, int port, int reg)
{
    if (port <= SWC_CPU_PORT || port >= SWC_PORTS)
        return 0xffff;
    const swc_phy& p = phys[port];
    switch (reg) {
    case MII_BMCR:
        return p.bmcr;
    case MII_BMSR:
        return BMSR_100FULL | BMSR_100HALF | BMSR_10FULL | BMSR_10HALF | BMSR_ESTATEN | BMSR_ANEGCOMPLETE |
               BMSR_ANEGCAPABLE | BMSR_LSTATUS | 0x0001;  // extended registers
    case MII_PHYSID1:
        return 0x0123;
    case MII_PHYSID2:
        return 0x4560;
    case MII_ADVERTISE:
        return p.adv;
    case MII_LPA:
        return 0x45e1;  // acknowledged, pause, 10/100 both duplexes
    case MII_CTRL1000:
        return p.ctrl1000;
    case MII_STAT1000:
        return 0x3c00;  // receivers fine, partner 1000 both duplexes
    case MII_ESTATUS:
        return ESTATUS_1000_TFULL | ESTATUS_1000_THALF;
    default:
        return 0;
    }
}

int swc_phy_write(dsa_switch*, int port, int reg, u16 val)
{
    if (port <= SWC_CPU_PORT || port >= SWC_PORTS)
        return 0;
    swc_phy& p = phys[port];
    switch (reg) {
    case MII_BMCR:
        p.bmcr = u16(val & ~(BMCR_RESET | BMCR_ANRESTART));
        break;
    case MII_ADVERTISE:
        p.adv = val;
        break;
    case MII_CTRL1000:
        p.ctrl1000 = val;
        break;
    default:
        break;
    }
    return 0;
}

bool same_addr(const u8* a, const u8* b)
{
    for (int i = 0; i < 6; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

// The switch's address table and the number of entries it may hold.
struct swc_fdb_entry {
    bool used;
    int port;
    u8 addr[6];
    u16 vid;
};
constexpr u32 SWC_FDB_SIZE = 32;
swc_fdb_entry fdb[SWC_FDB_SIZE];
u32 fdb_limit = SWC_FDB_SIZE;

int swc_fdb_add(dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db)
{
    swc_fdb_entry* free_slot = nullptr;
    u32 used = 0;
    for (swc_fdb_entry& e : fdb) {
        if (e.used && e.port == port && e.vid == vid && same_addr(e.addr, addr))
            return 0;
        used += e.used;
        if (!e.used && !free_slot)
            free_slot = &e;
    }
    if (!free_slot || used >= fdb_limit)
        return -ENOSPC;
    free_slot->used = true;
    free_slot->port = port;
    for (int i = 0; i < 6; i++)
        free_slot->addr[i] = addr[i];
    free_slot->vid = vid;
    return 0;
}

int swc_fdb_del(dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db)
{
    for (swc_fdb_entry& e : fdb) {
        if (e.used && e.port == port && e.vid == vid && same_addr(e.addr, addr)) {
            e.used = false;
            return 0;
        }
    }
    return -ENOENT;
}

int swc_fdb_dump(dsa_switch*, int port, dsa_fdb_dump_cb_t cb, void* data)
{
    for (const swc_fdb_entry& e : fdb) {
        if (!e.used || e.port != port)
            continue;
        if (int err = cb(e.addr, e.vid, true, data))
            return err;
    }
    return 0;
}

// The devlink parameter "fdb_limit", registered through the DSA core on the
// switch's instance and read and set through the switch's hooks.
constexpr u32 SWC_FDB_LIMIT_PARAM = DEVLINK_PARAM_GENERIC_ID_MAX + 1;

int swc_fdb_limit_validate(devlink*, u32, devlink_param_value val, netlink_ext_ack* extack)
{
    if (val.vu32 >= 1 && val.vu32 <= SWC_FDB_SIZE)
        return 0;
    nl_set_err_msg(extack, "fdb_limit takes 1 to 32 entries");
    return -EINVAL;
}

const devlink_param swc_params[] = {
    {SWC_FDB_LIMIT_PARAM, "fdb_limit", false, DEVLINK_PARAM_TYPE_U32, 1ul << DEVLINK_PARAM_CMODE_RUNTIME,
     dsa_devlink_param_get, dsa_devlink_param_set, swc_fdb_limit_validate},
};

int swc_param_get(dsa_switch*, u32 id, devlink_param_gset_ctx* ctx)
{
    if (id != SWC_FDB_LIMIT_PARAM)
        return -EOPNOTSUPP;
    ctx->val.vu32 = fdb_limit;
    return 0;
}

int swc_param_set(dsa_switch*, u32 id, devlink_param_gset_ctx* ctx)
{
    if (id != SWC_FDB_LIMIT_PARAM)
        return -EOPNOTSUPP;
    fdb_limit = ctx->val.vu32;
    return 0;
}

constexpr dsa_switch_ops make_switch_ops()
{
    dsa_switch_ops o{};
    o.get_tag_protocol = [](dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; };
    o.setup = [](dsa_switch* ds) { return dsa_devlink_params_register(ds, swc_params, 1); };
    o.teardown = [](dsa_switch* ds) { dsa_devlink_params_unregister(ds, swc_params, 1); };
    o.devlink_param_get = swc_param_get;
    o.devlink_param_set = swc_param_set;
    o.phy_read = swc_phy_read;
    o.phy_write = swc_phy_write;
    o.port_max_mtu = [](dsa_switch*, int) { return 1600; };
    o.port_change_mtu = [](dsa_switch*, int, int) { return 0; };
    o.port_bridge_join = [](dsa_switch*, int, dsa_bridge, bool*, netlink_ext_ack*) { return 0; };
    o.port_bridge_leave = [](dsa_switch*, int, dsa_bridge) {};
    o.port_stp_state_set = [](dsa_switch*, int, u8) {};
    o.port_vlan_filtering = [](dsa_switch*, int, bool, netlink_ext_ack*) { return 0; };
    o.port_vlan_add = [](dsa_switch*, int, const switchdev_obj_port_vlan*, netlink_ext_ack*) { return 0; };
    o.port_vlan_del = [](dsa_switch*, int, const switchdev_obj_port_vlan*) { return 0; };
    o.port_fdb_add = swc_fdb_add;
    o.port_fdb_del = swc_fdb_del;
    o.port_fdb_dump = swc_fdb_dump;
    return o;
}
const dsa_switch_ops swc_switch_ops = make_switch_ops();

// The conduit: what it is given to send is counted; with the cable, a
// user frame for port 1 or 2 comes back from the other port, otherwise it
// is dropped.
unsigned long conduit_tx;
unsigned long cable_frames;
net_device* conduit;

// Frames on the cable, waiting to be received on the conduit.
constexpr u32 CABLE_QUEUE_MAX = 64;
sk_buff_head cable_queue;
tasklet cable_tasklet;

void swc_cable_rx(tasklet*)
{
    while (sk_buff* skb = skb_dequeue(&cable_queue)) {
        if (!netif_running(conduit)) {
            kfree_skb(skb);
            continue;
        }
        skb->protocol = eth_type_trans(skb, conduit);
        netif_rx(skb);
    }
}

// The port a user frame from the CPU leaves by: its QCA tag must be a
// version-2 user frame from the CPU for exactly one of the user ports;
// 0 for anything else.
int swc_egress_port(u16 tag)
{
    if ((tag >> 14) != 2 || !(tag & 0x80) || (tag & 0x0700))
        return 0;
    switch (tag & 0x7f) {
    case 1u << 1:
        return 1;
    case 1u << 2:
        return 2;
    default:
        return 0;
    }
}

// Carries a frame that leaves port out across the cable to the other user
// port, which hands it to the CPU port tagged with its own number.
void swc_cable_carry(const sk_buff* skb, int out)
{
    if (skb_queue_len(&cable_queue) >= CABLE_QUEUE_MAX)
        return;
    sk_buff* rx = netdev_alloc_skb(conduit, skb->len);
    if (!rx)
        return;
    u8* data = static_cast<u8*>(skb_put(rx, skb->len));
    if (skb_copy_bits(skb, 0, data, int(skb->len))) {
        kfree_skb(rx);
        return;
    }
    const int in = out == 1 ? 2 : 1;
    data[12] = 0x80;  // version 2, priority 0, normal frame
    data[13] = u8(in);
    skb_queue_tail(&cable_queue, rx);
    cable_frames++;
    tasklet_schedule(&cable_tasklet);
}

int swc_conduit_xmit(sk_buff* skb, net_device*)
{
    conduit_tx++;
    u8 tag[2];
    if (cable && skb->len >= ETH_HLEN + 2 && !skb_copy_bits(skb, 12, tag, 2)) {
        if (int out = swc_egress_port(u16(tag[0] << 8 | tag[1])))
            swc_cable_carry(skb, out);
    }
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

constexpr net_device_ops make_conduit_ops()
{
    net_device_ops o{};
    o.ndo_start_xmit = swc_conduit_xmit;
    return o;
}
const net_device_ops swc_conduit_ops = make_conduit_ops();

device swc_dev;
dsa_chip_data swc_pdata;
dsa_switch swc_ds;

int swc_init()
{
    skb_queue_head_init(&cable_queue);
    tasklet_setup(&cable_tasklet, swc_cable_rx);
    conduit = alloc_netdev_mqs(0, "swc%d", NET_NAME_ENUM, ether_setup, 1, 1);
    if (!conduit)
        return -ENOMEM;
    conduit->netdev_ops = &swc_conduit_ops;
    conduit->max_mtu = 1503;
    static const u8 mac[6] = {0x02, 0x5c, 0, 0, 0, 1};
    dev_addr_mod(conduit, 0, mac, 6);
    int err = register_netdev(conduit);
    if (err) {
        free_netdev(conduit);
        return err;
    }
    device_initialize(&swc_dev);
    dev_set_name(&swc_dev, "switch_check");
    err = device_add(&swc_dev);
    if (err)
        goto out_conduit;
    swc_pdata.netdev[SWC_CPU_PORT] = &conduit->dev;
    swc_pdata.port_names[SWC_CPU_PORT] = "cpu";
    swc_pdata.port_names[1] = "lan1";
    swc_pdata.port_names[2] = "lan2";
    swc_dev.platform_data = &swc_pdata;
    swc_ds.dev = &swc_dev;
    swc_ds.ops = &swc_switch_ops;
    swc_ds.num_ports = SWC_PORTS;
    err = dsa_register_switch(&swc_ds);
    if (err)
        goto out_dev;
    pr_info("switch_check: lan1 and lan2 on conduit %s%s\n", conduit->name, cable ? ", cable from lan1 to lan2" : "");
    return 0;

out_dev:
    device_del(&swc_dev);
out_conduit:
    unregister_netdev(conduit);
    free_netdev(conduit);
    return err;
}

void swc_exit()
{
    dsa_unregister_switch(&swc_ds);
    device_del(&swc_dev);
    tasklet_kill(&cable_tasklet);
    skb_queue_purge(&cable_queue);
    unregister_netdev(conduit);
    free_netdev(conduit);
    pr_info("switch_check: %lu frames reached the conduit, %lu crossed the cable\n", conduit_tx, cable_frames);
}

}  // namespace

module_init(swc_init)
module_exit(swc_exit)

}  // namespace orvek
