// Bytes as a sequence of configuration changes on a tree of two switches
// joined by a DSA link (from a device-tree fixture: switch 0 with its CPU
// port and user port t1p1, switch 1 with user port t1s1p1): the user
// devices enter and leave two bridges and a LAG, get VLAN devices, bridge
// VLANs and filtering, FDB and MDB entries, MTU changes, and their conduit
// joins and leaves a LAG of conduits (which moves every user port). After
// each change the entries of the shared ports (the CPU port and both link
// ports) must be exactly what the driver holds, counted once; after the
// input everything is undone (the bridges withdraw their VLANs and FDB
// entries from the ports leaving them) and the tree unregistered without
// any shared-port entry left over ("Cleaning up").
//
// Input: records of an operation byte (low 3 bits: the kind) and an
// argument byte.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/dsa.h>
#include <orvek/etherdevice.h>
#include <orvek/host/phy_model.h>
#include <orvek/if_bridge.h>
#include <orvek/if_vlan.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/switchdev.h>

#include "br_private.h"
#include "fuzz_boot.h"
#include "vlan.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
    bool take(u8* out)
    {
        if (!n)
            return false;
        *out = *p++;
        n--;
        return true;
    }
};

// What the driver holds on each port: (switch, port, kind, address, VID,
// database) with kind 0 FDB, 1 MDB, 2 VLAN.
using entry = std::tuple<unsigned, int, int, std::string, u16, std::string>;
std::set<entry> hw;

std::string db_str(const dsa_db& db)
{
    switch (db.type) {
    case DSA_DB_PORT:
        return "p" + std::to_string(db.dp->ds->index) + "/" + std::to_string(db.dp->index);
    case DSA_DB_LAG:
        return "l" + std::to_string(reinterpret_cast<uintptr_t>(db.lag.dev));
    case DSA_DB_BRIDGE:
        return "b" + std::to_string(db.bridge.num);
    }
    return "?";
}

std::string mac_str(const u8* a) { return std::string(reinterpret_cast<const char*>(a), 6); }

bool is_shared(dsa_switch* ds, int port)
{
    dsa_port* dp = dsa_to_port(ds, unsigned(port));
    return dsa_port_is_cpu(dp) || dsa_port_is_dsa(dp);
}

// A shared port's entry is programmed once and removed once: a second add
// or a delete of something absent is a counting fault.
int hw_add(dsa_switch* ds, int port, int kind, const u8* addr, u16 vid, const std::string& db)
{
    entry e{ds->index, port, kind, addr ? mac_str(addr) : std::string(), vid, db};
    bool fresh = hw.insert(e).second;
    if (!fresh && is_shared(ds, port))
        std::abort();
    return 0;
}

int hw_del(dsa_switch* ds, int port, int kind, const u8* addr, u16 vid, const std::string& db)
{
    entry e{ds->index, port, kind, addr ? mac_str(addr) : std::string(), vid, db};
    if (!hw.erase(e) && is_shared(ds, port) && kind != 2)
        std::abort();
    return 0;
}

host_phy phys[2][3];
int fuzz_phy_read(dsa_switch* ds, int port, int reg) { return host_phy_read(&phys[ds->index & 1][port % 3], reg); }
int fuzz_phy_write(dsa_switch* ds, int port, int reg, u16 val)
{
    return host_phy_write(&phys[ds->index & 1][port % 3], reg, val);
}

const dsa_switch_ops switch_ops = [] {
    dsa_switch_ops o{};
    o.get_tag_protocol = [](dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; };
    o.setup = [](dsa_switch*) { return 0; };
    o.phy_read = fuzz_phy_read;
    o.phy_write = fuzz_phy_write;
    o.port_stp_state_set = [](dsa_switch*, int, u8) {};
    o.port_bridge_flags = [](dsa_switch*, int, switchdev_brport_flags, netlink_ext_ack*) { return 0; };
    o.port_pre_bridge_flags = [](dsa_switch*, int, switchdev_brport_flags, netlink_ext_ack*) { return 0; };
    o.port_vlan_filtering = [](dsa_switch*, int, bool, netlink_ext_ack*) { return 0; };
    o.port_bridge_join = [](dsa_switch*, int, dsa_bridge, bool*, netlink_ext_ack*) { return 0; };
    o.port_bridge_leave = [](dsa_switch*, int, dsa_bridge) {};
    o.port_lag_join = [](dsa_switch*, int, dsa_lag, netdev_lag_upper_info*, netlink_ext_ack*) { return 0; };
    o.port_lag_leave = [](dsa_switch*, int, dsa_lag) { return 0; };
    o.port_change_master = [](dsa_switch*, int, net_device*, netlink_ext_ack*) { return 0; };
    o.port_change_mtu = [](dsa_switch*, int, int) { return 0; };
    o.port_max_mtu = [](dsa_switch*, int) { return 1600; };
    o.port_fdb_add = [](dsa_switch* ds, int port, const unsigned char* addr, u16 vid, dsa_db db) {
        return hw_add(ds, port, 0, addr, vid, db_str(db));
    };
    o.port_fdb_del = [](dsa_switch* ds, int port, const unsigned char* addr, u16 vid, dsa_db db) {
        return hw_del(ds, port, 0, addr, vid, db_str(db));
    };
    o.lag_fdb_add = [](dsa_switch*, dsa_lag, const unsigned char*, u16, dsa_db) { return 0; };
    o.lag_fdb_del = [](dsa_switch*, dsa_lag, const unsigned char*, u16, dsa_db) { return 0; };
    o.port_mdb_add = [](dsa_switch* ds, int port, const switchdev_obj_port_mdb* mdb, dsa_db db) {
        return hw_add(ds, port, 1, mdb->addr, mdb->vid, db_str(db));
    };
    o.port_mdb_del = [](dsa_switch* ds, int port, const switchdev_obj_port_mdb* mdb, dsa_db db) {
        return hw_del(ds, port, 1, mdb->addr, mdb->vid, db_str(db));
    };
    o.port_vlan_add = [](dsa_switch* ds, int port, const switchdev_obj_port_vlan* vlan, netlink_ext_ack*) {
        // A VLAN's flags may change while it is programmed.
        entry e{ds->index, port, 2, std::string(), vlan->vid, std::string()};
        hw.insert(e);
        return 0;
    };
    o.port_vlan_del = [](dsa_switch* ds, int port, const switchdev_obj_port_vlan* vlan) {
        return hw_del(ds, port, 2, nullptr, vlan->vid, std::string());
    };
    return o;
}();

// The shared ports' lists against the driver's table: every listed entry
// is held, every held entry listed.
void check_shared(dsa_switch_tree* dst)
{
    size_t listed = 0;
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports)) {
        if (!dsa_port_is_cpu(&dp) && !dsa_port_is_dsa(&dp))
            continue;
        unsigned s = dp.ds->index;
        int p = int(dp.index);
        for (auto& a : list_entries<&dsa_mac_addr::list>(&dp.fdbs)) {
            if (!refcount_read(&a.refcount) || !hw.count({s, p, 0, mac_str(a.addr), a.vid, db_str(a.db)}))
                std::abort();
            listed++;
        }
        for (auto& a : list_entries<&dsa_mac_addr::list>(&dp.mdbs)) {
            if (!refcount_read(&a.refcount) || !hw.count({s, p, 1, mac_str(a.addr), a.vid, db_str(a.db)}))
                std::abort();
            listed++;
        }
        for (auto& v : list_entries<&dsa_vlan::list>(&dp.vlans)) {
            if (!refcount_read(&v.refcount) || !hw.count({s, p, 2, std::string(), v.vid, std::string()}))
                std::abort();
            listed++;
        }
    }
    size_t held = 0;
    for (const auto& e : hw) {
        dsa_switch* ds = dsa_switch_find(int(dst->index), int(std::get<0>(e)));
        if (ds && is_shared(ds, std::get<1>(e)))
            held++;
    }
    if (held != listed)
        std::abort();
}

// ---- The tree and its neighbours ---------------------------------------------------------------

void attach(device_node* np)
{
    clear_bit(OF_NODE_DETACHED, &np->flags);
    for (device_node* c = np->child; c; c = c->sibling)
        attach(c);
}

std::vector<char> dtb;
device_node* conduit_node;
device_node* sw_node[2];

void graft_fixture()
{
    FILE* f = std::fopen(ORVEK_DSA_OPS_DTB, "rb");
    if (!f)
        std::abort();
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        dtb.insert(dtb.end(), buf, buf + n);
    std::fclose(f);
    device_node* root = nullptr;
    of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(dtb.data()), nullptr, &root);
    if (!root)
        std::abort();
    attach(root);
    // Below the board tree's root, or as the tree when there is none.
    if (of_root) {
        device_node** tail = &of_root->child;
        while (*tail)
            tail = &(*tail)->sibling;
        *tail = root->child;
        for (device_node* c = root->child; c; c = c->sibling)
            c->parent = of_root;
    } else {
        of_root = root;
    }
    conduit_node = of_get_child_by_name(of_root, "dsa-conduit");
    sw_node[0] = of_get_child_by_name(of_root, "dsa-sw0");
    sw_node[1] = of_get_child_by_name(of_root, "dsa-sw1");
    if (!conduit_node || !sw_node[0] || !sw_node[1])
        std::abort();
}

int conduit_open(net_device*) { return 0; }
int conduit_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops conduit_ops = {.ndo_open = conduit_open, .ndo_start_xmit = conduit_xmit};
const net_device_ops lag_ops = {.ndo_open = conduit_open, .ndo_start_xmit = conduit_xmit};

net_device* conduit;
net_device* bridges[2];
net_device* lags[2];  // 0: of user ports, 1: of the conduit
device swdev[2];
dsa_switch ds[2];
net_device* user[2];
net_device* vlans[2][3];
const u16 vids[3] = {1, 100, 200};

// Cleaning-up messages seen at unregistration.
bool cleaned;
void console_write(console*, const char* text, unsigned len)
{
    if (std::string(text, len).find("Cleaning up") != std::string::npos)
        cleaned = true;
}
console capture = {"dsaops", console_write, CON_ENABLED, 0, nullptr};

net_device* new_lag(const char* name, u8 id)
{
    net_device* dev = alloc_netdev_mqs(0, name, NET_NAME_ENUM, ether_setup, 1, 1);
    dev->netdev_ops = &lag_ops;
    dev->flags |= IFF_MASTER;
    dev->priv_flags |= IFF_BONDING | IFF_NO_QUEUE;
    dev->max_mtu = 9000;
    const u8 mac[6] = {0x02, 0xb0, 0, 0, 0, id};
    eth_hw_addr_set(dev, mac);
    if (register_netdevice(dev))
        std::abort();
    return dev;
}

void setup(void*)
{
    graft_fixture();
    for (auto& sw : phys)
        for (auto& phy : sw)
            host_phy_init(&phy, 0x004dd0b1);
    conduit = alloc_netdev_mqs(0, "ocond%d", NET_NAME_ENUM, ether_setup, 1, 1);
    conduit->netdev_ops = &conduit_ops;
    conduit->priv_flags |= IFF_NO_QUEUE;
    conduit->max_mtu = 9000;
    conduit->dev.of_node = conduit_node;
    const u8 mac[6] = {0x02, 0xcc, 0, 0, 0, 9};
    eth_hw_addr_set(conduit, mac);
    rtnl_lock();
    if (register_netdevice(conduit) || dev_change_flags(conduit, conduit->flags | IFF_UP, nullptr))
        std::abort();
    lags[0] = new_lag("obond0", 1);
    lags[1] = new_lag("obond1", 2);
    rtnl_unlock();
    for (unsigned i = 0; i < 2; i++) {
        if (br_add_bridge(&init_net, i ? "obr1" : "obr0"))
            std::abort();
        bridges[i] = __dev_get_by_name(&init_net, i ? "obr1" : "obr0");
        device_initialize(&swdev[i]);
        dev_set_name(&swdev[i], "%s", i ? "dsa-sw1" : "dsa-sw0");
        swdev[i].of_node = sw_node[i];
        if (device_add(&swdev[i]))
            std::abort();
    }
    register_console(&capture);
}

void tree_up()
{
    for (unsigned i = 0; i < 2; i++) {
        ds[i] = {};
        ds[i].dev = &swdev[i];
        ds[i].ops = &switch_ops;
        ds[i].num_ports = 3;
        ds[i].num_lag_ids = 2;
        ds[i].fdb_isolation = true;
        ds[i].assisted_learning_on_cpu_port = true;
        if (dsa_register_switch(&ds[i]))
            std::abort();
    }
    user[0] = dsa_to_port(&ds[0], 1)->netdev;
    user[1] = dsa_to_port(&ds[1], 1)->netdev;
    if (!user[0] || !user[1])
        std::abort();
}

net_bridge* br_of(net_device* dev) { return static_cast<net_bridge*>(netdev_priv(dev)); }

net_device* new_vlan(net_device* real, u16 vid)
{
    std::string n = std::string(real->name) + "." + std::to_string(vid);
    net_device* dev = alloc_netdev_mqs(int(sizeof(vlan_dev_priv)), n.c_str(), NET_NAME_USER, vlan_setup, 1, 1);
    dev_net_set(dev, dev_net(real));
    dev->mtu = real->mtu;
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    vlan->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    vlan->vlan_id = vid;
    vlan->real_dev = real;
    vlan->flags = VLAN_FLAG_REORDER_HDR;
    dev->rtnl_link_ops = &vlan_link_ops;
    if (register_vlan_dev(dev, nullptr)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

// The FDB entries of the input live in the bridges' FDBs, which tell the
// switch and take them back from a port whose offload is withdrawn. An
// entry is added as the switch would learn it on a port (or, local, for
// the bridge itself).
const u8 fdb_macs = 4;
void fuzz_mac(u8 n, u8* addr)
{
    const u8 a[6] = {0x02, 0xaa, 0, 0, 0, n};
    std::memcpy(addr, a, 6);
}

void fdb_toggle(net_device* target, u8 mac, u16 vid, bool local)
{
    net_bridge_port* p = br_port_get_rtnl(target);
    net_bridge* br = p ? p->br : (netif_is_bridge_master(target) ? br_of(target) : nullptr);
    if (!br)
        return;
    if (local)
        p = nullptr;
    u8 addr[6];
    fuzz_mac(mac, addr);
    bool have;
    {
        rcu_read_guard g;
        have = br_fdb_find_rcu(br, addr, vid) != nullptr;
    }
    if (have)
        (void)br_fdb_external_learn_del(br, p, addr, vid, true);
    else
        (void)br_fdb_external_learn_add(br, p, addr, vid, false, true);
    dsa_flush_workqueue();
}

// Multicast entries: (device the object names, group, host entry).
std::set<std::tuple<net_device*, u8, bool>> mdbs;

void mdb_obj(bool add, net_device* dev, u8 group, bool host)
{
    switchdev_obj_port_mdb mdb{};
    mdb.obj.orig_dev = dev;
    mdb.obj.id = host ? SWITCHDEV_OBJ_ID_HOST_MDB : SWITCHDEV_OBJ_ID_PORT_MDB;
    const u8 addr[6] = {0x01, 0x00, 0x5e, 0, 0, group};
    std::memcpy(mdb.addr, addr, 6);
    mdb.vid = 0;
    (void)(add ? switchdev_port_obj_add(dev, &mdb.obj, nullptr) : switchdev_port_obj_del(dev, &mdb.obj));
}

// The bridge port a user device is seen through: its LAG when it is in
// one.
net_device* brport_of(net_device* dev)
{
    net_device* m = netdev_master_upper_dev_get(dev);
    return m && netif_is_bridge_master(m) ? dev : (m ? m : dev);
}

// The multicast objects are sent to the switch as the bridge would send
// them, without entries in the bridge's MDB, so the bridge cannot take
// them back when a port's offload is withdrawn: the input takes them back
// itself before it changes the bridges' ports or the conduit.
void flush_mdbs()
{
    for (const auto& [dev, group, host] : mdbs)
        mdb_obj(false, dev, group, host);
    mdbs.clear();
}

void apply(u8 op, u8 arg)
{
    unsigned u = arg & 1;
    net_device* dev = user[u];
    if ((op & 7) == 0 || (op & 7) == 1 || (op & 7) == 7)
        flush_mdbs();
    switch (op & 7) {
    case 0: {  // a user device or the LAG into or out of a bridge
        net_device* port = (arg & 4) ? lags[0] : dev;
        net_device* br = bridges[(arg >> 1) & 1];
        net_device* m = netdev_master_upper_dev_get(port);
        if (m && netif_is_bridge_master(m))
            br_del_if(br_of(m), port);
        else if (!m)
            (void)br_add_if(br_of(br), port, nullptr);
        break;
    }
    case 1: {  // a user device into or out of the LAG
        net_device* m = netdev_master_upper_dev_get(dev);
        if (m == lags[0])
            netdev_upper_dev_unlink(dev, lags[0]);
        else if (!m)
            (void)netdev_master_upper_dev_link(dev, lags[0], nullptr, nullptr, nullptr);
        break;
    }
    case 2: {  // a VLAN device added or removed
        unsigned v = (arg >> 1) % 3;
        if (vlans[u][v]) {
            unregister_vlan_dev(vlans[u][v], nullptr);
            vlans[u][v] = nullptr;
        } else {
            vlans[u][v] = new_vlan(dev, vids[v]);
        }
        break;
    }
    case 3: {  // a bridge's VLANs and filtering
        net_bridge* br = br_of(bridges[(arg >> 1) & 1]);
        u16 vid = vids[(arg >> 2) % 3];
        bool changed;
        switch ((arg >> 4) & 3) {
        case 0:
            (void)br_vlan_filter_toggle(br, (arg >> 6) & 1, nullptr);
            break;
        case 1:
            if (net_bridge_port* p = br_port_get_rtnl(brport_of(dev)); p && p->br == br)
                (void)((arg & 64) ? nbp_vlan_delete(p, vid) : nbp_vlan_add(p, vid, 0, &changed, nullptr));
            break;
        default:
            (void)((arg & 64) ? br_vlan_delete(br, vid)
                              : br_vlan_add(br, vid, BRIDGE_VLAN_INFO_BRENTRY, &changed, nullptr));
            break;
        }
        break;
    }
    case 4: {  // an FDB entry on a port, its bridge or LAG, or taken back
        net_device* target = (arg & 2) ? brport_of(dev) : dev;
        if ((arg & 0x80) && netdev_master_upper_dev_get(brport_of(dev)))
            target = netdev_master_upper_dev_get(brport_of(dev));
        fdb_toggle(target, u8((arg >> 2) & 3), u16((arg >> 4) & 1), bool(arg & 0x40));
        break;
    }
    case 5: {  // an MDB entry of a bridge port or of the bridge (host)
        bool host = arg & 2;
        net_device* target = brport_of(dev);
        if (host) {
            net_device* m = netdev_master_upper_dev_get(target);
            if (!m || !netif_is_bridge_master(m))
                break;
            target = m;
        }
        auto key = std::make_tuple(target, u8((arg >> 2) & 3), host);
        bool had = mdbs.erase(key);
        if (!had)
            mdbs.insert(key);
        mdb_obj(!had, target, std::get<1>(key), host);
        break;
    }
    case 6:  // an MTU change
        (void)dev_set_mtu(dev, 1400 + 50 * ((arg >> 1) & 7));
        break;
    case 7: {  // the conduit into or out of a LAG of conduits
        if (netdev_master_upper_dev_get(conduit) == lags[1])
            netdev_upper_dev_unlink(conduit, lags[1]);
        else
            (void)netdev_master_upper_dev_link(conduit, lags[1], nullptr, nullptr, nullptr);
        break;
    }
    }
}

// Everything the input set up goes again, entries before the links that
// carry them.
void undo()
{
    flush_mdbs();
    for (auto& per : vlans)
        for (auto& v : per)
            if (v) {
                unregister_vlan_dev(v, nullptr);
                v = nullptr;
            }
    for (net_device* port : {lags[0], user[0], user[1]})
        if (net_device* m = netdev_master_upper_dev_get(port); m && netif_is_bridge_master(m))
            br_del_if(br_of(m), port);
    for (net_device* dev : user)
        if (netdev_master_upper_dev_get(dev) == lags[0])
            netdev_upper_dev_unlink(dev, lags[0]);
    if (netdev_master_upper_dev_get(conduit) == lags[1])
        netdev_upper_dev_unlink(conduit, lags[1]);
    // The bridges start the next input as they started this one: without
    // the input's VLANs and FDB entries (only the host's are left once the
    // ports are gone).
    for (net_device* br : bridges) {
        for (u16 vid : vids)
            (void)br_vlan_delete(br_of(br), vid);
        for (u8 m = 0; m < fdb_macs; m++)
            for (u16 vid = 0; vid < 2; vid++) {
                u8 addr[6];
                fuzz_mac(m, addr);
                (void)br_fdb_external_learn_del(br_of(br), nullptr, addr, vid, true);
            }
        (void)br_vlan_filter_toggle(br_of(br), 0, nullptr);
    }
}

bool shared_lists_empty(dsa_switch_tree* dst)
{
    for (auto& dp : list_entries<&dsa_port::list>(&dst->ports))
        if ((dsa_port_is_cpu(&dp) || dsa_port_is_dsa(&dp)) &&
            (!list_empty(&dp.fdbs) || !list_empty(&dp.mdbs) || !list_empty(&dp.vlans)))
            return false;
    return true;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    hw.clear();
    tree_up();
    dsa_switch_tree* dst = ds[0].dst;
    rtnl_lock();
    for (;;) {
        u8 op, a;
        if (!in->take(&op) || !in->take(&a))
            break;
        apply(op, a);
        check_shared(dst);
    }
    undo();
    check_shared(dst);
    rtnl_unlock();
    if (!shared_lists_empty(dst)) {
        // Named for the one who reads the crash.
        for (auto& dp : list_entries<&dsa_port::list>(&dst->ports)) {
            for (auto& a : list_entries<&dsa_mac_addr::list>(&dp.fdbs))
                std::fprintf(stderr, "left: fdb on %u/%u, ..:%02x vid %u\n", dp.ds->index, dp.index, a.addr[5], a.vid);
            for (auto& a : list_entries<&dsa_mac_addr::list>(&dp.mdbs))
                std::fprintf(stderr, "left: mdb on %u/%u, ..:%02x vid %u\n", dp.ds->index, dp.index, a.addr[5], a.vid);
            for (auto& v : list_entries<&dsa_vlan::list>(&dp.vlans))
                std::fprintf(stderr, "left: vid %u on %u/%u\n", v.vid, dp.ds->index, dp.index);
        }
        std::abort();
    }
    // The unregistration's messages reach the capture.
    cleaned = false;
    int saved_level = console_loglevel;
    console_loglevel = 8;
    dsa_unregister_switch(&ds[1]);
    dsa_unregister_switch(&ds[0]);
    console_loglevel = saved_level;
    if (cleaned)
        std::abort();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
