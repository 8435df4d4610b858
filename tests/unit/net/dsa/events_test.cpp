// What user devices do with the events of the rest of the stack: VLAN
// devices, bridges and LAGs linked above them or above their conduit (with
// the refusals), bridge VLANs and attributes through a real bridge, FDB
// changes queued in order and announced back as offloaded, the conduit
// going down, and a conduit change that fails at each of its steps.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "br_private.h"
#include "dsa_rig.h"
#include "support/console_capture.h"
#include "vlan.h"

#include <orvek/errno.h>
#include <orvek/if_bridge.h>
#include <orvek/if_vlan.h>
#include <orvek/net_namespace.h>
#include <orvek/rcupdate.h>

namespace events_test {

using namespace orvek;
using namespace dsatest;

namespace {

// What the driver was asked, in order, and how it answers.
struct event_driver {
    // Each hook appends one line, its name, then the port or LAG id, then the arguments, and logs
    // before it decides on an error, so refused requests show up too. Tests clear it just before
    // the step they look at.
    std::vector<std::string> calls;
    // This models what the hardware holds, where calls is only history. An entry goes in on a
    // successful add and out on a successful delete, and clearing calls leaves it alone, so it
    // still reflects VLANs set up earlier in the test.
    std::set<std::pair<int, u16>> vlans;  // (port, VID) programmed
    int vlan_del_err = 0;                  // the next delete of VID 100 (a VLAN device's) on a port
    int vlan_add_err_second = 0;           // port VLAN adds while on the second conduit
    int assign_err = 0;                    // moving to the second conduit
    int rejoin_err = 0;                    // bridge joins while on the second conduit
    int fdb_err = 0;
} ev;

// Six two-digit bytes and five colons make 17 characters, and the terminator fills the 18th.
// Expected strings are built with the same function, so the log and the expectation cannot differ
// in format.
std::string mac_str(const unsigned char* a)
{
    char b[18];
    snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return b;
}

// Asks which CPU port the user port is assigned to at the moment of the call. During a conduit
// change the answer flips from port 0 to port 4 midway, which lets a hook fail on the way out and
// still succeed once the port has been put back.
bool on_second(dsa_switch* ds, int port) { return dsa_to_port(ds, unsigned(port))->cpu_dp->index == 4; }

// The hooks capture nothing, as they must to become plain function pointers, so all their state
// lives in ev. The table is const and shared by the tests; one that needs another hook copies it
// and points ds.ops at the copy.
const dsa_switch_ops event_ops = [] {
    dsa_switch_ops o{};
    o.get_tag_protocol = [](dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; };
    o.setup = [](dsa_switch*) { return 0; };
    o.phy_read = test_phy_read;
    o.phy_write = test_phy_write;
    o.port_stp_state_set = [](dsa_switch*, int port, u8 state) {
        ev.calls.push_back("stp " + std::to_string(port) + " " + std::to_string(state));
    };
    o.port_bridge_flags = [](dsa_switch*, int, switchdev_brport_flags, netlink_ext_ack*) { return 0; };
    o.port_pre_bridge_flags = [](dsa_switch*, int, switchdev_brport_flags, netlink_ext_ack*) { return 0; };
    o.port_vlan_filtering = [](dsa_switch*, int port, bool on, netlink_ext_ack*) {
        ev.calls.push_back("filtering " + std::to_string(port) + " " + std::to_string(on));
        return 0;
    };
    o.port_vlan_add = [](dsa_switch* ds, int port, const switchdev_obj_port_vlan* vlan, netlink_ext_ack*) {
        ev.calls.push_back("vlan_add " + std::to_string(port) + " " + std::to_string(vlan->vid) + " " +
                           std::to_string(vlan->flags));
        // Only a user port's add can fail here, and only while it is on the second conduit. Adds
        // on CPU port 0 go through, and so do the adds that restore the VLANs after a rewind to
        // the first conduit. A refused VID never enters ev.vlans.
        if (port != 0 && ev.vlan_add_err_second && on_second(ds, port))
            return ev.vlan_add_err_second;
        ev.vlans.insert({port, vlan->vid});
        return 0;
    };
    o.port_vlan_del = [](dsa_switch*, int port, const switchdev_obj_port_vlan* vlan) {
        ev.calls.push_back("vlan_del " + std::to_string(port) + " " + std::to_string(vlan->vid));
        // The error is handed out once and cleared by the exchange, so a repeated delete of VID
        // 100 succeeds. The early return skips the erase: a VLAN whose delete failed is still
        // programmed.
        if (port != 0 && ev.vlan_del_err && vlan->vid == 100)
            return std::exchange(ev.vlan_del_err, 0);
        ev.vlans.erase({port, vlan->vid});
        return 0;
    };
    o.port_fdb_add = [](dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db) {
        ev.calls.push_back("fdb_add " + std::to_string(port) + " " + mac_str(addr) + " " + std::to_string(vid));
        // The add is logged even when it is refused, so a test has to look at the offload
        // announcement, not at this log, to tell whether it worked.
        return ev.fdb_err;
    };
    o.port_fdb_del = [](dsa_switch*, int port, const unsigned char* addr, u16 vid, dsa_db) {
        ev.calls.push_back("fdb_del " + std::to_string(port) + " " + mac_str(addr) + " " + std::to_string(vid));
        return 0;
    };
    o.lag_fdb_add = [](dsa_switch*, dsa_lag lag, const unsigned char* addr, u16 vid, dsa_db) {
        ev.calls.push_back("lag_fdb_add " + std::to_string(lag.id) + " " + mac_str(addr) + " " +
                           std::to_string(vid));
        return 0;
    };
    o.lag_fdb_del = [](dsa_switch*, dsa_lag lag, const unsigned char* addr, u16 vid, dsa_db) {
        ev.calls.push_back("lag_fdb_del " + std::to_string(lag.id) + " " + mac_str(addr) + " " +
                           std::to_string(vid));
        return 0;
    };
    o.port_bridge_join = [](dsa_switch* ds, int port, dsa_bridge bridge, bool*, netlink_ext_ack*) {
        ev.calls.push_back("join " + std::to_string(port));
        // Joins on the first conduit succeed whatever rejoin_err says. This lets the port join
        // during set-up and again when a failed change is rewound.
        return on_second(ds, port) ? ev.rejoin_err : 0;
    };
    o.port_bridge_leave = [](dsa_switch*, int port, dsa_bridge) { ev.calls.push_back("leave " + std::to_string(port)); };
    o.port_lag_join = [](dsa_switch*, int port, dsa_lag lag, netdev_lag_upper_info*, netlink_ext_ack*) {
        ev.calls.push_back("lag_join " + std::to_string(port) + " " + std::to_string(lag.id));
        return 0;
    };
    o.port_lag_leave = [](dsa_switch*, int port, dsa_lag lag) {
        ev.calls.push_back("lag_leave " + std::to_string(port) + " " + std::to_string(lag.id));
        return 0;
    };
    o.port_change_master = [](dsa_switch*, int port, net_device* master, netlink_ext_ack*) {
        // The target is recognised by the CPU port behind its dsa_ptr, so the device passed in
        // must already be a conduit or a LAG of conduits; a null dsa_ptr would be dereferenced
        // here. A move back to the first conduit is never refused.
        bool to_second = static_cast<dsa_port*>(master->dsa_ptr)->index == 4;
        ev.calls.push_back("change_master " + std::to_string(port) + (to_second ? " second" : " first"));
        return to_second ? ev.assign_err : 0;
    };
    return o;
}();

// A switch from platform data: port 0 the CPU port on eth, 1-3 user ports
// lan1-lan3, 4 a second CPU port on a second conduit.
struct ev_rig {
    net_device* conduit;
    net_device* conduit2;
    device swdev{};
    dsa_chip_data cd{};
    dsa_switch ds{};

    // The switch is registered through the ordinary platform-data path, so the user devices are
    // made by the DSA core and not by the test. The two flags must be set before registration and
    // choose the standalone VLAN filtering and the assisted learning that some tests depend on.
    explicit ev_rig(bool standalone_filtering = false, bool assisted = false)
    {
        // ev outlives each test, so a new rig starts by wiping the log, the VLAN set and the
        // planned errors. A test must therefore set its errors after it has built the rig, or they
        // are lost here.
        ev = {};
        conduit = nic(1);
        conduit2 = nic(2);
        device_initialize(&swdev);
        dev_set_name(&swdev, "evsw");
        EXPECT_EQ(device_add(&swdev), 0);
        swdev.platform_data = &cd;
        cd.netdev[0] = &conduit->dev;
        cd.port_names[0] = "cpu";
        cd.port_names[1] = "lan1";
        cd.port_names[2] = "lan2";
        cd.port_names[3] = "lan3";
        // The second CPU port is there only to be moved to. User ports start out on port 0's
        // conduit, which is why the tests expect conduit, not conduit2, after a rewind.
        cd.netdev[4] = &conduit2->dev;
        cd.port_names[4] = "cpu";
        ds.dev = &swdev;
        ds.ops = &event_ops;
        ds.num_ports = 5;
        ds.num_lag_ids = 2;
        ds.fdb_isolation = true;
        ds.needs_standalone_vlan_filtering = standalone_filtering;
        ds.assisted_learning_on_cpu_port = assisted;
        EXPECT_EQ(dsa_register_switch(&ds), 0);
        // Drops the calls made while registering. VLANs programmed in that phase stay in ev.vlans.
        ev.calls.clear();
    }
    // Also used by tests for a plain, non-switch device, with 9 as n to keep its address apart
    // from the conduits' 1 and 2. The caller owns the result and must unregister and free it. RTNL
    // must not be held, since register_netdev takes it.
    static net_device* nic(u8 n)
    {
        net_device* dev = test_nic::alloc(test_nic::options{.name = "eth%d", .data = true});
        const u8 mac[6] = {0x02, 0xc0, 0, 0, 0, n};
        eth_hw_addr_set(dev, mac);
        dev->header_ops = &eth_header_ops;
        EXPECT_EQ(register_netdev(dev), 0);
        test_nic::set_carrier(dev, true);
        return dev;
    }
    dsa_port* port(unsigned i) { return dsa_to_port(&ds, i); }
    net_device* lan(unsigned i) { return port(i)->netdev; }
    ~ev_rig()
    {
        // Teardown runs from the top down. Queued FDB work still refers to the switch and its user
        // devices, so it is drained first; then the switch goes, and the conduits go last because
        // the switch's ports sit on them until it is unregistered.
        dsa_flush_workqueue();
        if (ds.dst)
            dsa_unregister_switch(&ds);
        device_del(&swdev);
        for (net_device* dev : {conduit, conduit2}) {
            unregister_netdev(dev);
            free_netdev(dev);
        }
    }
};

// A real software bridge for the lifetime of the object. The constructor, add, del and the
// destructor must be called without RTNL, which they take themselves or through the bridge code;
// the lock is not recursive. Work through br() on VLANs or MST needs the caller to hold it.
struct bridge {
    net_device* dev = nullptr;
    std::string name;
    explicit bridge(const char* n, bool filtering = false) : name(n)
    {
        EXPECT_EQ(br_add_bridge(&init_net, n), 0);
        dev = __dev_get_by_name(&init_net, n);
        EXPECT_NE(dev, nullptr);
        if (filtering) {
            rtnl_held r;
            // Filtering is switched on while the bridge has no ports, so no port can veto it here
            // and ports that join later meet a VLAN-aware bridge from the start.
            EXPECT_EQ(br_vlan_filter_toggle(br(), 1, nullptr), 0);
        }
    }
    net_bridge* br() { return static_cast<net_bridge*>(netdev_priv(dev)); }
    int add(net_device* port, netlink_ext_ack* extack = nullptr)
    {
        rtnl_held r;
        // The return value is the bridge's own or the veto of a notifier such as the DSA core,
        // which is how the refusal tests read their error and message.
        return br_add_if(br(), port, extack);
    }
    void del(net_device* port)
    {
        rtnl_held r;
        br_del_if(br(), port);
    }
    // Several tests leave ports in the bridge when it goes out of scope. The bridge must be
    // declared after the rig, so that it is destroyed before the user devices it may still hold.
    ~bridge() { br_del_bridge(&init_net, name.c_str()); }
};

// A LAG upper as a bonding master (or a team device) looks, without a
// driver behind it.
struct lag_dev {
    net_device* dev;
    explicit lag_dev(const char* name, bool team = false)
    {
        static const net_device_ops no_ops{};
        dev = alloc_netdev(0, name, NET_NAME_ENUM, ether_setup);
        dev->netdev_ops = &no_ops;
        // These flags are all that marks the device as a LAG for the code under test. A team
        // device is known by its private flag alone, a bonding master by IFF_MASTER together with
        // IFF_BONDING.
        if (team) {
            dev->priv_flags |= IFF_TEAM;
        } else {
            dev->flags |= IFF_MASTER;
            dev->priv_flags |= IFF_BONDING;
        }
        // The last byte is the last character of the name, so evbond0 gets 0x30 and evbond1 gets
        // 0x31. The name must not be empty.
        const u8 mac[6] = {0x02, 0xb0, 0, 0, 0, u8(name[std::strlen(name) - 1])};
        eth_hw_addr_set(dev, mac);
        EXPECT_EQ(register_netdev(dev), 0);
    }
    int enslave(net_device* lower, netlink_ext_ack* extack = nullptr)
    {
        rtnl_held r;
        // Linking is what sends the upper-change events that DSA reacts to or vetoes. On a veto
        // the error comes back and the link is not kept, so a refused device needs no release.
        return netdev_master_upper_dev_link(lower, dev, nullptr, nullptr, extack);
    }
    void release(net_device* lower)
    {
        rtnl_held r;
        netdev_upper_dev_unlink(lower, dev);
    }
    // Each lower device that was linked has to be released before this runs, as the tests do.
    // unregister_netdev takes RTNL, so the lock must be free by then.
    ~lag_dev()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

// A VLAN device on real (RTNL held); null with *err set when refused.
net_device* add_vlan(net_device* real, u16 vid, netlink_ext_ack* extack, int* err)
{
    // The name joins the lower device and the VID, as in lan1.100 or evbr0.1. It has to fit in a
    // device name, 15 characters and a terminator.
    std::string n = std::string(real->name) + "." + std::to_string(vid);
    net_device* dev = alloc_netdev_mqs(int(sizeof(vlan_dev_priv)), n.c_str(), NET_NAME_USER, vlan_setup, 1, 1);
    dev_net_set(dev, dev_net(real));
    dev->mtu = real->mtu;
    // The private fields must be complete before registration, because the notifiers that run from
    // there read the VID and the lower device to decide whether to refuse.
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    vlan->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    vlan->vlan_id = vid;
    vlan->real_dev = real;
    vlan->flags = VLAN_FLAG_REORDER_HDR;
    dev->rtnl_link_ops = &vlan_link_ops;
    *err = register_vlan_dev(dev, extack);
    if (*err) {
        // A device that failed to register is still the caller's, so it is freed here. After
        // success the device belongs to the stack and is removed with del_vlan.
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

// RTNL must be held. With no list to queue on, the device is unregistered at once and must not be
// used afterwards.
void del_vlan(net_device* dev) { unregister_vlan_dev(dev, nullptr); }

// Matches at the start of the line only, so "fdb_" leaves out "lag_fdb_add" and "join" leaves out
// "lag_join". It is a plain prefix: one that ends in "10" would also match VID 100.
std::vector<std::string> calls_of(const std::string& prefix)
{
    std::vector<std::string> out;
    for (const auto& c : ev.calls)
        if (c.rfind(prefix, 0) == 0)
            out.push_back(c);
    return out;
}

// FDB events towards devices, as the bridge sends them.
void fdb_event(unsigned long event, net_device* dev, const u8* addr, u16 vid, bool by_user, bool local = false)
{
    switchdev_notifier_fdb_info info{};
    info.addr = addr;
    info.vid = vid;
    info.added_by_user = by_user;
    info.is_local = local;
    // The notifier is called under RCU, where the receiver may not sleep. The driver hooks
    // therefore run later from a work queue, and a test has to call dsa_flush_workqueue before it
    // looks at ev.calls.
    rcu_read_lock();
    call_switchdev_notifiers(event, dev, &info.info, nullptr);
    rcu_read_unlock();
}

// The devices the switch told the bridge it offloads entries for.
std::vector<std::string> offloaded;
// An output the bridge's VLAN functions insist on. The tests never read it.
bool changed;
// Keeps one line per announcement: device, address, VID and the offloaded flag, for example "lan1
// 02:aa:00:00:00:01 1 1". NOTIFY_DONE lets the other listeners on the chain see the event as well.
int offloaded_listener(notifier_block*, unsigned long event, void* ptr)
{
    if (event != SWITCHDEV_FDB_OFFLOADED)
        return NOTIFY_DONE;
    auto* info = static_cast<switchdev_notifier_fdb_info*>(ptr);
    offloaded.push_back(std::string(info->info.dev->name) + " " + mac_str(info->addr) + " " +
                        std::to_string(info->vid) + " " + std::to_string(info->offloaded));
    return NOTIFY_DONE;
}

// The 02:aa prefix keeps these apart from the NICs' 02:c0 and the LAGs' 02:b0, so an entry for one
// of them can only come from the test's own events.
const u8 MAC_A[6] = {0x02, 0xaa, 0, 0, 0, 1};
const u8 MAC_B[6] = {0x02, 0xaa, 0, 0, 0, 2};
const u8 MAC_C[6] = {0x02, 0xaa, 0, 0, 0, 3};

}  // namespace

// The bridge port owns VID 100 before the VLAN device asks for it. Only a bridge that filters
// really uses the VID in hardware, so only there do the two collide; without filtering the same
// request must succeed.
TEST(DsaEvents, VlanUpperWhoseVidTheBridgeHas)
{
    for (bool filtering : {true, false}) {
        SCOPED_TRACE(filtering ? "VLAN-aware bridge" : "bridge without VLAN filtering");
        ev_rig sw;
        bridge br("evbr0", filtering);
        ASSERT_EQ(br.add(sw.lan(1)), 0);
        ASSERT_NE(sw.port(1)->bridge, nullptr);
        // Declared after the bridge and the rig, so it is destroyed first: RTNL is released before
        // their destructors, which need to take it. The other tests that hold it to the end rely
        // on the same order.
        rtnl_held r;
        ASSERT_EQ(nbp_vlan_add(br_port_get_rtnl(sw.lan(1)), 100, 0, &changed, nullptr), 0);
        netlink_ext_ack extack{};
        int err;
        net_device* vdev = add_vlan(sw.lan(1), 100, &extack, &err);
        if (filtering) {
            EXPECT_EQ(vdev, nullptr);
            EXPECT_EQ(err, -EBUSY);
            EXPECT_STREQ(extack._msg, "dsa_core: This VLAN is already configured by the bridge");
        } else {
            ASSERT_NE(vdev, nullptr);
            EXPECT_EQ(err, 0);
            del_vlan(vdev);
        }
    }
}

// The reverse order of the previous conflict: here the VLAN device has VID 100 first and the
// bridge is the one turned away. The second half checks what a VLAN on the bridge device itself
// does to the CPU port.
TEST(DsaEvents, BridgeVlanEqualToAVlanUpperAndHostVlans)
{
    ev_rig sw;
    bridge br("evbr0", true);
    int err;
    net_device* vdev;
    {
        rtnl_held r;
        vdev = add_vlan(sw.lan(1), 100, nullptr, &err);
        ASSERT_NE(vdev, nullptr);
    }
    ASSERT_EQ(br.add(sw.lan(1)), 0);
    rtnl_held r;
    netlink_ext_ack extack{};
    EXPECT_EQ(nbp_vlan_add(br_port_get_rtnl(sw.lan(1)), 100, 0, &changed, &extack), -EBUSY);
    EXPECT_STREQ(extack._msg, "dsa_core: Port already has a VLAN upper with this VID");
    // On the bridge device a VLAN is the host's: the CPU port carries it,
    // without the PVID flag (VID 100 is there already for the VLAN device,
    // counted once more without a driver call).
    ev.calls.clear();
    ASSERT_EQ(br_vlan_add(br.br(), 100, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_BRENTRY, &changed, nullptr), 0);
    EXPECT_TRUE(calls_of("vlan_add").empty());
    ASSERT_EQ(br_vlan_add(br.br(), 200,
                          BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY, &changed,
                          nullptr),
              0);
    // The request had PVID, UNTAGGED and BRENTRY set; the driver must see the last two only. VID
    // 200 is new to the CPU port, so unlike VID 100 it does cause a driver call.
    EXPECT_EQ(calls_of("vlan_add"),
              std::vector<std::string>{"vlan_add 0 200 " +
                                       std::to_string(BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY)});
    EXPECT_TRUE(ev.vlans.count({0, 200}));
    // A VLAN added to the bridge device alone is not a member VLAN of lan1, so the user port must
    // stay without it.
    EXPECT_FALSE(ev.vlans.count({1, 200}));
    del_vlan(vdev);
}

// Without filtering, lan1.1 and the bridge's VID 1 can coexist. Turning filtering on would make
// both claim VID 1 on the port, so the toggle is refused as a whole and the bridge stays as it
// was. Once the VLAN device is gone the same toggle works and reaches the port.
TEST(DsaEvents, FilteringRefusedWhileAVlanUpperSharesABridgeVid)
{
    ev_rig sw;
    bridge br("evbr0");
    ASSERT_EQ(br.add(sw.lan(1)), 0);
    rtnl_held r;
    int err;
    net_device* vdev = add_vlan(sw.lan(1), 1, nullptr, &err);  // the bridge's default PVID
    ASSERT_NE(vdev, nullptr);
    netlink_ext_ack extack{};
    EXPECT_EQ(br_vlan_filter_toggle(br.br(), 1, &extack), -EINVAL);
    EXPECT_STREQ(extack._msg, "dsa_core: Must first remove VLAN uppers having VIDs also present in bridge");
    EXPECT_FALSE(br_vlan_enabled(br.dev));
    del_vlan(vdev);
    EXPECT_EQ(br_vlan_filter_toggle(br.br(), 1, nullptr), 0);
    EXPECT_TRUE(sw.port(1)->vlan_filtering);
}

TEST(DsaEvents, RefusedUpperChanges)
{
    ev_rig sw;
    // A VLAN device of a port in a VLAN-aware bridge into a bridge.
    {
        bridge aware("evbr0", true), other("evbr1");
        ASSERT_EQ(aware.add(sw.lan(1)), 0);
        int err;
        net_device* vdev;
        {
            rtnl_held r;
            vdev = add_vlan(sw.lan(1), 200, nullptr, &err);
            ASSERT_NE(vdev, nullptr);
        }
        netlink_ext_ack extack{};
        EXPECT_EQ(other.add(vdev, &extack), -EINVAL);
        EXPECT_STREQ(extack._msg, "dsa_core: Cannot enslave VLAN device into VLAN aware bridge");
        // Taken only after other.add, which locks for itself, and released at the end of the block
        // before the two bridges are deleted.
        rtnl_held r;
        del_vlan(vdev);
    }
    // A conduit bridged in software with a plain device.
    {
        // One plain device serves all the cases below. Each keeps its bridge or LAG in an inner
        // scope, so the device is free of uppers when it is unregistered at the end.
        net_device* plain = ev_rig::nic(9);
        {
            bridge br("evbr2");
            ASSERT_EQ(br.add(plain), 0);
            netlink_ext_ack extack{};
            EXPECT_EQ(br.add(sw.conduit, &extack), -EINVAL);
            EXPECT_STREQ(extack._msg, "Cannot do software bridging with a DSA master");
        }
        // A conduit below an upper that is neither a bridge nor a LAG.
        {
            rtnl_held r;
            netlink_ext_ack extack{};
            // The plain device serves as an ordinary upper here. It carries no bridge or LAG
            // flags, which is what makes it unknown to DSA.
            EXPECT_EQ(netdev_upper_dev_link(sw.conduit, plain, &extack), -EBUSY);
            EXPECT_STREQ(extack._msg, "dsa_core: DSA master cannot join unknown upper interfaces");
        }
        // A LAG holding a plain device takes no conduit; a conduit LAG
        // takes no plain device.
        {
            lag_dev bond("evbond0");
            ASSERT_EQ(bond.enslave(plain), 0);
            netlink_ext_ack extack{};
            EXPECT_EQ(bond.enslave(sw.conduit, &extack), -EINVAL);
            EXPECT_STREQ(extack._msg, "dsa_core: All LAG ports must be eligible as DSA masters");
            bond.release(plain);
        }
        {
            lag_dev bond("evbond1");
            ASSERT_EQ(bond.enslave(sw.conduit), 0);
            // Once its first member is a conduit, the LAG is itself a conduit, and that is why the
            // plain device is refused next. When the last conduit leaves, the LAG must lose that
            // role again.
            EXPECT_TRUE(netdev_uses_dsa(bond.dev));
            netlink_ext_ack extack{};
            EXPECT_EQ(bond.enslave(plain, &extack), -EINVAL);
            EXPECT_STREQ(extack._msg, "Only DSA masters can join a LAG DSA master");
            bond.release(sw.conduit);
            EXPECT_FALSE(netdev_uses_dsa(bond.dev));
        }
        unregister_netdev(plain);
        free_netdev(plain);
    }
}

// Both ports enter the LAG before it enters the bridge, so a single link to the bridge must be
// passed on to each member as a join. Undoing the links in reverse must clear the bridge and then
// the LAG on the ports.
TEST(DsaEvents, BridgeAndLagOffloadFollowTheUpperLinks)
{
    ev_rig sw;
    bridge br("evbr0");
    lag_dev bond("evbond0");
    ASSERT_EQ(bond.enslave(sw.lan(1)), 0);
    ASSERT_EQ(bond.enslave(sw.lan(2)), 0);
    ASSERT_NE(sw.port(1)->lag, nullptr);
    EXPECT_EQ(sw.port(1)->lag, sw.port(2)->lag);
    // The LAG into the bridge: its members are bridged ports whose bridge
    // port is the LAG.
    ASSERT_EQ(br.add(bond.dev), 0);
    ASSERT_NE(sw.port(1)->bridge, nullptr);
    EXPECT_EQ(dsa_port_to_bridge_port(sw.port(1)), bond.dev);
    EXPECT_EQ(calls_of("join"), (std::vector<std::string>{"join 1", "join 2"}));
    br.del(bond.dev);
    EXPECT_EQ(sw.port(1)->bridge, nullptr);
    EXPECT_EQ(sw.port(2)->bridge, nullptr);
    bond.release(sw.lan(1));
    bond.release(sw.lan(2));
    EXPECT_EQ(sw.port(1)->lag, nullptr);
    EXPECT_EQ(calls_of("lag_leave").size(), 2u);
}

TEST(DsaEvents, StpAttributeOfAnotherBridgePortIsNotTheirs)
{
    ev_rig sw;
    bridge br("evbr0");
    ASSERT_EQ(br.add(sw.lan(1)), 0);
    ASSERT_EQ(br.add(sw.lan(2)), 0);
    rtnl_held r;
    // The event goes to lan1 both times and only orig_dev differs. The foreign one is tried first:
    // it must stay unhandled and cause no driver call, though lan2 is a port of the same switch
    // and the same bridge.
    for (net_device* orig : {sw.lan(2), sw.lan(1)}) {
        switchdev_attr attr{};
        attr.orig_dev = orig;
        attr.id = SWITCHDEV_ATTR_ID_PORT_STP_STATE;
        attr.u.stp_state = 4;
        switchdev_notifier_port_attr_info info{};
        info.attr = &attr;
        ev.calls.clear();
        call_switchdev_blocking_notifiers(SWITCHDEV_PORT_ATTR_SET, sw.lan(1), &info.info, nullptr);
        bool own = orig == sw.lan(1);
        EXPECT_EQ(info.handled, own);
        EXPECT_EQ(calls_of("stp"), own ? std::vector<std::string>{"stp 1 4"} : std::vector<std::string>{});
    }
}

// Four adds are sent. MAC_A with VID 1 must never reach the driver, MAC_B does so only with
// assisted learning, and the last two always do. That makes two driver calls in the first round
// and three in the second, in event order.
TEST(DsaEvents, FdbEntriesByKind)
{
    for (bool assisted : {false, true}) {
        SCOPED_TRACE(assisted ? "assisted learning" : "no assisted learning");
        ev_rig sw(false, assisted);
        bridge br("evbr0");
        net_device* plain = ev_rig::nic(9);
        ASSERT_EQ(br.add(sw.lan(1)), 0);
        ASSERT_EQ(br.add(plain), 0);
        // The bridge's own local entries reached the switch with the join.
        dsa_flush_workqueue();
        ev.calls.clear();
        // Learned on the port itself: the switch learned it too.
        fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw.lan(1), MAC_A, 1, false);
        // Learned on the foreign port: towards the CPU port, when the
        // switch needs it.
        fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, plain, MAC_B, 1, false);
        // Static on the port; local on the port (the host's).
        fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw.lan(1), MAC_C, 0, true);
        // Although the event names lan1, a local entry is the host's address, so it belongs on CPU
        // port 0.
        fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw.lan(1), MAC_A, 0, false, true);
        dsa_flush_workqueue();
        std::vector<std::string> want;
        if (assisted)
            want.push_back("fdb_add 0 " + mac_str(MAC_B) + " 1");
        want.push_back("fdb_add 1 " + mac_str(MAC_C) + " 0");
        want.push_back("fdb_add 0 " + mac_str(MAC_A) + " 0");
        EXPECT_EQ(calls_of("fdb_"), want);
        // The plain device must leave the bridge before it is unregistered and freed, and the
        // bridge itself lives until the end of the round.
        br.del(plain);
        br.del(sw.lan(1));
        unregister_netdev(plain);
        free_netdev(plain);
    }
}

TEST(DsaEvents, FdbOfALagMemberGoesThroughTheLagHooks)
{
    ev_rig sw;
    bridge br("evbr0");
    lag_dev bond("evbond0");
    ASSERT_EQ(bond.enslave(sw.lan(1)), 0);
    ASSERT_EQ(br.add(bond.dev), 0);
    dsa_flush_workqueue();
    ev.calls.clear();
    // Read from the port and not assumed, since the core hands out the id.
    unsigned id = sw.port(1)->lag->id;
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, bond.dev, MAC_A, 5, true);
    // A local entry goes to CPU port 0 even when the bridge port is a LAG, so it must show up
    // under fdb_add and not under the LAG hook. It is sent between the other two to show that it
    // does not disturb them.
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, bond.dev, MAC_B, 5, true, true);
    fdb_event(SWITCHDEV_FDB_DEL_TO_DEVICE, bond.dev, MAC_A, 5, true);
    dsa_flush_workqueue();
    EXPECT_EQ(calls_of("lag_fdb_"), (std::vector<std::string>{"lag_fdb_add " + std::to_string(id) + " " +
                                                                   mac_str(MAC_A) + " 5",
                                                               "lag_fdb_del " + std::to_string(id) + " " +
                                                                   mac_str(MAC_A) + " 5"}));
    EXPECT_EQ(calls_of("fdb_"), std::vector<std::string>{"fdb_add 0 " + mac_str(MAC_B) + " 5"});
    br.del(bond.dev);
    bond.release(sw.lan(1));
}

TEST(DsaEvents, FdbWorkRunsInEventOrderAndAnnouncesOffload)
{
    // Static because the notifier chain keeps a pointer to it until it is unregistered at the end
    // of the test.
    static notifier_block nb = {.notifier_call = offloaded_listener, .next = nullptr, .priority = 0};
    ASSERT_EQ(register_switchdev_notifier(&nb), 0);
    ev_rig sw;
    bridge br("evbr0");
    ASSERT_EQ(br.add(sw.lan(1)), 0);
    ASSERT_EQ(br.add(sw.lan(2)), 0);
    dsa_flush_workqueue();
    ev.calls.clear();
    offloaded.clear();
    // MAC_A is added, deleted and added again on lan1 with events for lan2 in between, so work
    // that ran out of order or was merged would change the log. The six steps give six driver
    // calls but four announcements, as only adds are announced.
    struct step {
        unsigned long event;
        unsigned lan;
        const u8* mac;
        u16 vid;
    } const steps[] = {
        {SWITCHDEV_FDB_ADD_TO_DEVICE, 1, MAC_A, 1}, {SWITCHDEV_FDB_ADD_TO_DEVICE, 2, MAC_B, 1},
        {SWITCHDEV_FDB_DEL_TO_DEVICE, 1, MAC_A, 1}, {SWITCHDEV_FDB_ADD_TO_DEVICE, 1, MAC_A, 2},
        {SWITCHDEV_FDB_DEL_TO_DEVICE, 2, MAC_B, 1}, {SWITCHDEV_FDB_ADD_TO_DEVICE, 2, MAC_C, 3},
    };
    std::vector<std::string> want, want_offloaded;
    for (const auto& s : steps) {
        fdb_event(s.event, sw.lan(s.lan), s.mac, s.vid, true);
        bool add = s.event == SWITCHDEV_FDB_ADD_TO_DEVICE;
        want.push_back(std::string(add ? "fdb_add " : "fdb_del ") + std::to_string(s.lan) + " " + mac_str(s.mac) +
                       " " + std::to_string(s.vid));
        if (add)
            want_offloaded.push_back("lan" + std::to_string(s.lan) + " " + mac_str(s.mac) + " " +
                                     std::to_string(s.vid) + " 1");
    }
    dsa_flush_workqueue();
    EXPECT_EQ(calls_of("fdb_"), want);
    EXPECT_EQ(offloaded, want_offloaded);
    // A failed add is only logged.
    offloaded.clear();
    // Set after the successful part has been flushed, so it hits just the one add below. ENOSPC is
    // 28, hence the -28 in the expected message.
    ev.fdb_err = -ENOSPC;
    test_support::console_capture con;
    fdb_event(SWITCHDEV_FDB_ADD_TO_DEVICE, sw.lan(1), MAC_C, 7, true);
    dsa_flush_workqueue();
    EXPECT_TRUE(offloaded.empty());
    EXPECT_TRUE(con.has("port 1 failed to add " + mac_str(MAC_C) + " vid 7 to fdb: -28"));
    unregister_switchdev_notifier(&nb);
}

// The user devices' close events, in order ("G" going down, "D" down).
std::string closes;
int close_listener(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    // Only user devices count, so the conduit's own events stay out of the string. name[3] is the
    // digit of lan1 to lan3, and each event adds two characters, such as G1.
    if (dsa_slave_dev_check(dev) && (event == NETDEV_GOING_DOWN || event == NETDEV_DOWN))
        closes += std::string(event == NETDEV_GOING_DOWN ? "G" : "D") + dev->name[3];
    return NOTIFY_DONE;
}

TEST(DsaEvents, ConduitGoingDownClosesItsUserDevicesAndUpReopensNone)
{
    ev_rig sw;
    static notifier_block nb = {.notifier_call = close_listener, .next = nullptr, .priority = 0};
    ASSERT_EQ(register_netdevice_notifier(&nb), 0);
    {
        rtnl_held r;
        // The conduit is not opened by the test. Opening a user device has to bring it up,
        // otherwise dev_close below would find nothing to close and no event would be recorded.
        for (unsigned i = 1; i <= 3; i++)
            ASSERT_EQ(dev_open(sw.lan(i), nullptr), 0);
        closes.clear();
        dev_close(sw.conduit);
    }
    // Called after the block has released RTNL, because it takes the lock itself. The lock is then
    // taken again for dev_open further down.
    unregister_netdevice_notifier(&nb);
    rtnl_held r;
    // One batch: every device is going down before any is down.
    ASSERT_EQ(closes.size(), 12u);
    // Three devices with two events of two characters each give the 12. The first six characters
    // must hold the three G and the last six the three D; the order of the devices within a half
    // is left open.
    EXPECT_EQ(std::count(closes.begin(), closes.begin() + 6, 'G'), 3) << closes;
    EXPECT_EQ(std::count(closes.begin() + 6, closes.end(), 'D'), 3) << closes;
    for (unsigned i = 1; i <= 3; i++)
        EXPECT_FALSE(sw.lan(i)->flags & IFF_UP) << i;
    EXPECT_FALSE(sw.port(0)->conduit_admin_up);
    // Only the conduit comes back up. The user devices stay down until someone opens them, as the
    // loop checks.
    ASSERT_EQ(dev_open(sw.conduit, nullptr), 0);
    EXPECT_TRUE(sw.port(0)->conduit_admin_up);
    for (unsigned i = 1; i <= 3; i++)
        EXPECT_FALSE(sw.lan(i)->flags & IFF_UP) << i;
}

// A bonding master and a team device alike are LAG conduits.
TEST(DsaEvents, ConduitLagTakesTheUserPortsAndGivesThemBack)
{
    for (bool team : {false, true}) {
        SCOPED_TRACE(team ? "team device" : "bonding master");
        ev_rig sw;
        lag_dev bond("evbond0", team);
        ASSERT_EQ(bond.enslave(sw.conduit), 0);
        for (unsigned i = 1; i <= 3; i++) {
            // Each user port must follow on both counts: its conduit is now the LAG, and the upper
            // link of its device has moved there too. After the release below, both must point at
            // the NIC again.
            EXPECT_EQ(dsa_port_to_master(sw.port(i)), bond.dev) << i;
            rtnl_held r;
            EXPECT_TRUE(netdev_has_upper_dev(bond.dev, sw.lan(i))) << i;
        }
        // One CPU port joined, port 0, and it got LAG id 1. The user ports are not members of this
        // LAG, so no other join may appear.
        EXPECT_EQ(calls_of("lag_join"), std::vector<std::string>{"lag_join 0 1"});
        bond.release(sw.conduit);
        for (unsigned i = 1; i <= 3; i++) {
            EXPECT_EQ(dsa_port_to_master(sw.port(i)), sw.conduit) << i;
            rtnl_held r;
            EXPECT_TRUE(netdev_has_upper_dev(sw.conduit, sw.lan(i))) << i;
        }
        EXPECT_FALSE(netdev_uses_dsa(bond.dev));
        EXPECT_EQ(sw.port(0)->lag, nullptr);
    }
}

TEST(DsaEvents, ConduitLagRewindsWhenAPortCannotMove)
{
    ev_rig sw;
    lag_dev bond("evbond0");
    // lan2 cannot move: the driver refuses it.
    static dsa_switch_ops ops = event_ops;
    // Refuses only lan2, and only towards the bonding master. The way back to the NIC stays open
    // for every port, so the rewind itself cannot fail here.
    ops.port_change_master = [](dsa_switch*, int port, net_device* master, netlink_ext_ack*) {
        ev.calls.push_back("change_master " + std::to_string(port));
        return port == 2 && master->priv_flags & IFF_BONDING ? -EIO : 0;
    };
    sw.ds.ops = &ops;
    netlink_ext_ack extack{};
    EXPECT_EQ(bond.enslave(sw.conduit, &extack), -EIO);
    for (unsigned i = 1; i <= 3; i++)
        EXPECT_EQ(dsa_port_to_master(sw.port(i)), sw.conduit) << i;
    // lan1 moves, lan2 is refused, lan1 is moved back. lan3 is never asked, since the first
    // failure stops the loop over the ports.
    EXPECT_EQ(calls_of("change_master"),
              (std::vector<std::string>{"change_master 1", "change_master 2", "change_master 1"}));
    EXPECT_FALSE(netdev_uses_dsa(bond.dev));
    EXPECT_EQ(sw.port(0)->lag, nullptr);
    sw.ds.ops = &event_ops;
}

// A conduit change of a bridged port on a switch whose standalone ports
// filter VLANs, with a VLAN device on the port, failing at each step (the
// port leaves the bridge, its standalone VLANs go, the driver moves it,
// the VLANs come back, it rejoins the bridge):
// afterwards the port is where it was, with its link, address, VLAN and
// bridge offload.
TEST(DsaEvents, ConduitChangeFailingAtEachStepRewinds)
{
    // Each failing row sets exactly one error, so the change gets as far as that step and no
    // further. A null message means the text is not checked, as for a refusal by the driver that
    // brings none.
    struct {
        const char* name;
        int vlan_del_err, assign_err, vlan_add_err, rejoin_err;
        int result;
        const char* message;
    } const cases[] = {
        {"standalone VLANs not removed", -EIO, 0, 0, 0, -EIO, "dsa_core: Failed to remove standalone VLANs"},
        {"assignment refused", 0, -EBUSY, 0, 0, -EBUSY, nullptr},
        {"standalone VLANs not restored", 0, 0, -ENOSPC, 0, -ENOSPC, "dsa_core: Failed to restore standalone VLANs"},
        {"bridge left to software", 0, 0, 0, -EOPNOTSUPP, -EOPNOTSUPP, "dsa_core: Failed to reoffload bridge"},
        {"bridge rejoin fails", 0, 0, 0, -EIO, -EIO, "dsa_core: Failed to reoffload bridge"},
        {"success", 0, 0, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Building the rig anew for each case resets ev, so the set-up below runs without errors
        // left by the previous case.
        ev_rig sw(true);
        bridge br("evbr0");
        net_device* lan1 = sw.lan(1);
        dsa_port* dp = sw.port(1);
        int err;
        net_device* vdev;
        {
            rtnl_held r;
            vdev = add_vlan(lan1, 100, nullptr, &err);
            ASSERT_NE(vdev, nullptr);
        }
        EXPECT_TRUE(ev.vlans.count({1, 100}));
        // Once out of a bridge the port filters as a standalone port; in a
        // bridge without VLAN filtering the upper's VID is not programmed.
        ASSERT_EQ(br.add(lan1), 0);
        // The join, leave and second join walk the port through both states first. They show that
        // VID 100 follows standalone filtering before the conduit change is made to depend on it.
        br.del(lan1);
        EXPECT_TRUE(dp->vlan_filtering);
        ASSERT_EQ(br.add(lan1), 0);
        ASSERT_NE(dp->bridge, nullptr);
        EXPECT_FALSE(dp->vlan_filtering);
        EXPECT_FALSE(ev.vlans.count({1, 100}));
        u8 mac[6];
        std::memcpy(mac, lan1->dev_addr, 6);
        {
        rtnl_held r;
        // Planted only now, after the set-up, so that the conduit change is the first thing to
        // meet them.
        ev.vlan_del_err = c.vlan_del_err;
        ev.assign_err = c.assign_err;
        ev.vlan_add_err_second = c.vlan_add_err;
        ev.rejoin_err = c.rejoin_err;
        netlink_ext_ack extack{};
        // The software-only case matters here: -EOPNOTSUPP from the driver's join is treated as a
        // failure of the change and rewound, so the port does not end up on the new conduit
        // without its bridge offload.
        EXPECT_EQ(dsa_slave_change_master(lan1, sw.conduit2, &extack), c.result);
        if (c.message) {
            EXPECT_STREQ(extack._msg, c.message);
        }
        // This error does not depend on the conduit, so it is cleared in case it was not used up;
        // a later delete of VID 100 would meet it. The others act only on the second conduit,
        // which a rewound port has left.
        ev.vlan_del_err = 0;
        net_device* now = c.result ? sw.conduit : sw.conduit2;
        EXPECT_EQ(dsa_port_to_master(dp), now);
        EXPECT_TRUE(netdev_has_upper_dev(now, lan1));
        // The old link must be gone and not merely joined by a new one, so the conduit that should
        // not have the port is checked as well.
        EXPECT_FALSE(netdev_has_upper_dev(now == sw.conduit ? sw.conduit2 : sw.conduit, lan1));
        if (c.result) {
            EXPECT_EQ(std::memcmp(lan1->dev_addr, mac, 6), 0);
        }
        ASSERT_NE(dp->bridge, nullptr);
        EXPECT_EQ(dp->bridge->dev, br.dev);
        EXPECT_FALSE(dp->vlan_filtering);
        }
        // Back standalone, the VLAN device's VID is programmed again.
        br.del(lan1);
        // Leaving the bridge turns standalone filtering on again and brings VID 100 back from the
        // VLAN device. This must hold on either conduit, and would fail if a rewind had lost the
        // record of that VLAN.
        EXPECT_TRUE(dp->vlan_filtering);
        EXPECT_TRUE(ev.vlans.count({1, 100}));
        rtnl_held r;
        del_vlan(vdev);
    }
}

namespace {

// Kept outside ev, so a new rig does not reset it. The test that sets it has to put it back to 0.
int vlan_fast_age_err;
// Starts as a copy of event_ops, which is defined earlier in the file and therefore already
// initialised. The ordinary hooks keep logging to the same ev.calls.
const dsa_switch_ops mst_ops = [] {
    dsa_switch_ops o = event_ops;
    o.vlan_msti_set = [](dsa_switch*, dsa_bridge, const switchdev_vlan_msti* msti) {
        ev.calls.push_back("msti " + std::to_string(msti->vid) + " " + std::to_string(msti->msti));
        return 0;
    };
    o.port_mst_state_set = [](dsa_switch*, int port, const switchdev_mst_state* state) {
        ev.calls.push_back("mst " + std::to_string(port) + " " + std::to_string(state->msti) + " " +
                           std::to_string(state->state));
        return 0;
    };
    o.port_vlan_fast_age = [](dsa_switch*, int port, u16 vid) {
        ev.calls.push_back("vlan_fast_age " + std::to_string(port) + " " + std::to_string(vid));
        return vlan_fast_age_err;
    };
    return o;
}();

}  // namespace

// A port that stops forwarding in an MST instance forgets what it learned
// in the instance's VLANs, in VID order; a flush that fails leaves the new
// state in place with a message.
TEST(DsaEvents, MstStateFlushesTheInstancesVlans)
{
    ev_rig sw;
    sw.ds.ops = &mst_ops;
    bridge br("evbr0");
    {
        rtnl_held r;
        // MST is switched on while the bridge has no ports, before any port VLAN exists.
        ASSERT_EQ(br_mst_set_enabled(br.br(), true, nullptr), 0);
    }
    ASSERT_EQ(br.add(sw.lan(1)), 0);
    ASSERT_NE(sw.port(1)->bridge, nullptr);
    EXPECT_TRUE(sw.port(1)->learning);
    rtnl_held r;
    net_bridge_port* p = br_port_get_rtnl(sw.lan(1));
    // The VIDs are added as 30, 10, 20, and 20 is mapped to instance 5 before 10, so a flush in
    // the order 10, 20 can only come from going by VID. VID 30 is left out of the instance and
    // must never be flushed.
    for (u16 vid : {30, 10, 20}) {
        ASSERT_EQ(br_vlan_add(br.br(), vid, BRIDGE_VLAN_INFO_BRENTRY, &changed, nullptr), 0);
        ASSERT_EQ(nbp_vlan_add(p, vid, 0, &changed, nullptr), 0);
    }
    for (u16 vid : {20, 10})
        ASSERT_EQ(br_mst_vlan_set_msti(br_vlan_find(br_vlan_group(br.br()), vid), 5), 0);
    ev.calls.clear();
    ASSERT_EQ(br_mst_set_state(p, 5, 3, nullptr), 0);
    EXPECT_EQ(ev.calls, std::vector<std::string>{"mst 1 5 3"});
    ev.calls.clear();
    // From forwarding (3) to blocking (4) the port stops learning, so the new state is set first
    // and the flush follows. The step to forwarding before it had nothing to flush.
    ASSERT_EQ(br_mst_set_state(p, 5, 4, nullptr), 0);
    EXPECT_EQ(ev.calls, (std::vector<std::string>{"mst 1 5 4", "vlan_fast_age 1 10", "vlan_fast_age 1 20"}));
    // Listening to blocking: nothing was learned.
    ev.calls.clear();
    ASSERT_EQ(br_mst_set_state(p, 5, 1, nullptr), 0);
    ASSERT_EQ(br_mst_set_state(p, 5, 4, nullptr), 0);
    EXPECT_EQ(calls_of("vlan_fast_age"), std::vector<std::string>{});
    // A failed flush.
    ASSERT_EQ(br_mst_set_state(p, 5, 2, nullptr), 0);
    vlan_fast_age_err = -EIO;
    ev.calls.clear();
    netlink_ext_ack extack{};
    // Instance 5 was put in learning (2) just before, so going to disabled (0) calls for a flush.
    // The state change still returns 0, and the failure on VID 10 ends the flush before VID 20 is
    // tried.
    EXPECT_EQ(br_mst_set_state(p, 5, 0, &extack), 0);
    EXPECT_STREQ(extack._msg, "dsa_core: Unable to flush associated VLANs");
    EXPECT_EQ(calls_of("vlan_fast_age"), std::vector<std::string>{"vlan_fast_age 1 10"});
    vlan_fast_age_err = 0;
    sw.ds.ops = &event_ops;
}

// The bridge replays its VLANs and FDB to a port that starts being
// offloaded and takes them back when it stops: the bridge's own VLAN and
// the foreign port's VLAN are host VLANs on the CPU port while lan1 is in
// the bridge, and the CPU port keeps nothing of them once lan1 has left.
TEST(DsaEvents, LeavingTheBridgeWithdrawsItsVlansAndFdbFromTheCpuPort)
{
    ev_rig sw;
    bridge br("evbr0", true);
    net_device* plain = ev_rig::nic(9);
    ASSERT_EQ(br.add(plain), 0);
    {
        rtnl_held r;
        bool changed;
        // VID 10 is put on the bridge device and VID 20 only on the foreign port. Both arise
        // before any switch port is in the bridge, so the switch can learn of them only through
        // the replay when lan1 joins.
        ASSERT_EQ(br_vlan_add(br.br(), 10, BRIDGE_VLAN_INFO_BRENTRY, &changed, nullptr), 0);
        ASSERT_EQ(nbp_vlan_add(br_port_get_rtnl(plain), 20, 0, &changed, nullptr), 0);
    }
    // Entries the bridge has before lan1 joins reach the switch with the
    // join.
    const u8 mac[6] = {0x02, 0xaa, 0, 0, 0, 0x42};
    {
        rtnl_held r;
        // The null port makes this an entry of the bridge itself, so its place in the switch is
        // CPU port 0.
        ASSERT_EQ(br_fdb_external_learn_add(br.br(), nullptr, mac, 10, false, true), 0);
    }
    // Empties the queue and the log, so the single add counted below is known to come from the
    // join.
    dsa_flush_workqueue();
    ev.calls.clear();
    ASSERT_EQ(br.add(sw.lan(1)), 0);
    dsa_flush_workqueue();
    dsa_port* cpu = sw.port(0);
    EXPECT_TRUE(ev.vlans.count({0, 10}));
    EXPECT_TRUE(ev.vlans.count({0, 20}));
    EXPECT_TRUE(ev.vlans.count({1, 1}));
    EXPECT_FALSE(list_empty(&cpu->vlans));
    auto fdb_adds = calls_of("fdb_add 0 " + mac_str(mac) + " 10");
    // Exactly one: the replay must not hand the same entry to the driver twice.
    EXPECT_EQ(fdb_adds.size(), 1u);

    br.del(sw.lan(1));
    // FDB deletes are queued like adds, so the CPU port's lists can be judged only after this
    // flush.
    dsa_flush_workqueue();
    EXPECT_FALSE(ev.vlans.count({0, 10}));
    EXPECT_FALSE(ev.vlans.count({0, 20}));
    EXPECT_TRUE(list_empty(&cpu->vlans));
    EXPECT_TRUE(list_empty(&cpu->fdbs));
    EXPECT_EQ(calls_of("fdb_del 0 " + mac_str(mac) + " 10").size(), 1u);
    br.del(plain);
    unregister_netdev(plain);
    free_netdev(plain);
}

// A switch that keeps the bridge PVID tag on frames for a VLAN-unaware
// bridge: the receive hook takes the tag off, unless a VLAN device of the
// bridge wants that VID; other VIDs keep their tag.
struct tag_seen {
    bool present;
    u16 vid;
};
std::vector<tag_seen> pvid_tap_log;
int pvid_tap(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    // The VID is the low 12 bits of the tag field, without priority bits. It means something only
    // when present is true. The tap owns the buffer it is given and has to free it.
    pvid_tap_log.push_back({skb_vlan_tag_present(skb), u16(skb->vlan_tci & VLAN_VID_MASK)});
    kfree_skb(skb);
    return 0;
}

TEST(DsaEvents, TheBridgePvidTagGoesOnAVlanUnawareBridge)
{
    ev_rig sw;
    // Set before the port joins the bridge, so the whole test runs with it.
    sw.ds.untag_bridge_pvid = true;
    bridge br("evbr0");
    ASSERT_EQ(br.add(sw.lan(1)), 0);
    {
        rtnl_held r;
        ASSERT_EQ(dev_open(sw.conduit, nullptr), 0);
        ASSERT_EQ(dev_open(sw.lan(1), nullptr), 0);
    }
    packet_type tap{};
    tap.type = cpu_to_be16(ETH_P_ALL);
    tap.dev = sw.lan(1);
    tap.func = pvid_tap;
    dev_add_pack(&tap);
    // Builds an 80-byte frame for lan1 with a VLAN tag at byte 12, then tagged() puts the two
    // header bytes in front of that tag. rx_header(2, 0, 1) is 2 << 14 | 1 = 0x8001, which names
    // port 1, so the frame must come out on lan1's tap.
    auto send = [&](u16 vid) {
        bytes f(80, 0x33);
        std::memcpy(f.data(), sw.lan(1)->dev_addr, 6);
        const u8 head[] = {0x81, 0x00, u8(vid >> 8), u8(vid), 0x08, 0x00};
        std::memcpy(f.data() + 12, head, sizeof head);
        pvid_tap_log.clear();
        EXPECT_TRUE(test_nic::receive(sw.conduit, 0, tagged(f, rx_header(2, 0, 1))));
        test_nic::run_pending();
        EXPECT_EQ(pvid_tap_log.size(), 1u);
        // The check above does not stop the lambda, so an empty log must not be indexed; the
        // caller then gets a zeroed result.
        return pvid_tap_log.empty() ? tag_seen{} : pvid_tap_log[0];
    };
    // VID 1 is the bridge's default PVID, the only tag that is to be removed. VID 5 below shows
    // that the hook compares the VID and does not strip every tag.
    EXPECT_FALSE(send(1).present);
    tag_seen other = send(5);
    EXPECT_TRUE(other.present);
    EXPECT_EQ(other.vid, 5);

    int err;
    net_device* vlan;
    {
        rtnl_held r;
        // The device is evbr0.1, on top of the bridge and not of lan1. Without the tag it could
        // not tell its frames apart, so the same frame as in the first send must now keep it.
        vlan = add_vlan(br.dev, 1, nullptr, &err);
    }
    ASSERT_NE(vlan, nullptr);
    tag_seen kept = send(1);
    EXPECT_TRUE(kept.present);
    EXPECT_EQ(kept.vid, 1);
    {
        rtnl_held r;
        del_vlan(vlan);
    }
    // The tap is a local variable that the stack points to, so it has to come off before the test
    // returns and before lan1 goes away with the rig.
    dev_remove_pack(&tap);
    br.del(sw.lan(1));
}

}  // namespace events_test
