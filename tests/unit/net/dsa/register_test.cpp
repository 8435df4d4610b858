// Registration of a switch from platform data with a test driver that
// records its hooks: the tree comes up with its conduit hooked and user
// devices that receive their ports' frames, goes down again without a
// trace, refuses what it must, and a failure at a driver step leaves
// nothing behind.
#include <unistd.h>

#include <gtest/gtest.h>

#include "dsa_rig.h"
#include "support/console_capture.h"
#include "support/own_process.h"

#include <orvek/devlink.h>
#include <orvek/dsa_8021q.h>
#include <orvek/if_vlan.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/if_dsa_abi.h>
#include <orvek/net_namespace.h>
#include <orvek/nlattr.h>
#include <orvek/slab.h>

using namespace orvek;
using namespace dsatest;

namespace {

// Log of driver callbacks in call order, each a hook name with its arguments after spaces, such as
// "port_enable 0". It is global because the operations are captureless lambdas stored as plain
// function pointers. The pdata_switch constructor empties it.
std::vector<std::string> hooks;
// Errors to inject, keyed by the hook's bare name. An entry for "port_enable" therefore fails that
// hook on whichever port it is called for, and a hook without an entry succeeds.
std::map<std::string, int> hook_err;

// Logs the call first and looks up its error second, so a hook that is made to fail still appears
// in the log. The refusal cases depend on this to tell "called and failed" from "not called".
int hook(const std::string& what)
{
    hooks.push_back(what);
    // The key is the text before the first space: "port_enable 0" looks up "port_enable". For
    // "setup" find gives npos, and substr then keeps the whole string.
    auto it = hook_err.find(what.substr(0, what.find(' ')));
    return it == hook_err.end() ? 0 : it->second;
}

// Base table for the tests here. Those needing more slots copy it and fill them in, and slots not
// set stay null. The teardown and disable hooks return void, so an error injected for them would
// be dropped.
const dsa_switch_ops reg_ops = [] {
    dsa_switch_ops o{};
    o.get_tag_protocol = [](dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; };
    o.setup = [](dsa_switch*) { return hook("setup"); };
    o.phy_read = test_phy_read;
    o.phy_write = test_phy_write;
    o.teardown = [](dsa_switch*) { hook("teardown"); };
    o.connect_tag_protocol = [](dsa_switch*, dsa_tag_protocol p) {
        // The protocol is logged as its number, which is why the test looks for
        // "connect_tag_protocol 10" and not for a name.
        return hook("connect_tag_protocol " + std::to_string(p));
    };
    o.port_enable = [](dsa_switch*, int port, phy_device*) { return hook("port_enable " + std::to_string(port)); };
    o.port_disable = [](dsa_switch*, int port) { hook("port_disable " + std::to_string(port)); };
    o.port_setup = [](dsa_switch*, int port) { return hook("port_setup " + std::to_string(port)); };
    o.port_teardown = [](dsa_switch*, int port) { hook("port_teardown " + std::to_string(port)); };
    return o;
}();

// A switch device with platform data: port 0 the CPU port on the conduit,
// 1-3 user ports lan1-lan3, 4 unused.
struct pdata_switch {
    // Owned by this struct: allocated in the constructor, unregistered and freed in the
    // destructor.
    net_device* conduit;
    // The device, the platform data and the switch point at one another once constructed, so the
    // struct has to stay where it was built and must not be copied.
    device swdev{};
    dsa_chip_data cd{};
    dsa_switch ds{};

    pdata_switch()
    {
        conduit = test_nic::alloc(test_nic::options{.name = "eth%d", .data = true});
        const u8 mac[6] = {0x02, 0xc0, 0, 0, 0, 1};
        eth_hw_addr_set(conduit, mac);
        conduit->header_ops = &eth_header_ops;
        EXPECT_EQ(register_netdev(conduit), 0);
        test_nic::set_carrier(conduit, true);
        {
            // Opening the device needs the RTNL, which is held for this scope only; the
            // registrations before and after it run without the lock.
            rtnl_held r;
            EXPECT_EQ(dev_open(conduit, nullptr), 0);
        }
        device_initialize(&swdev);
        dev_set_name(&swdev, "testsw");
        // Registered, as a probed switch is: its user MII bus hangs below it.
        EXPECT_EQ(device_add(&swdev), 0);
        // The switch has no device tree node, so registration has to find its ports through this
        // pointer. Setting it to null is one of the refusal cases.
        swdev.platform_data = &cd;
        // Only slot 0 names a conduit, matching the port called "cpu". The user ports reach it
        // through that CPU port.
        cd.netdev[0] = &conduit->dev;
        cd.port_names[0] = "cpu";
        cd.port_names[1] = "lan1";
        cd.port_names[2] = "lan2";
        cd.port_names[3] = "lan3";
        ds.dev = &swdev;
        ds.ops = &reg_ops;
        // Five ports but only four names: port_names[4] stays null, and that is what makes port 4
        // unused.
        ds.num_ports = 5;
        // Both globals outlive a fixture, so each new one starts them clean. Errors must be
        // injected after construction, or they are lost here.
        hooks.clear();
        hook_err.clear();
    }
    ~pdata_switch()
    {
        // Nothing here unregisters the switch itself. A test that registered it has to call
        // dsa_unregister_switch before the fixture goes out of scope, while the device and conduit
        // still exist.
        device_del(&swdev);
        unregister_netdev(conduit);
        free_netdev(conduit);
    }
};

// Matches the whole entry, arguments included: "port_setup" alone does not find "port_setup 1".
bool has(const std::string& h) { return std::find(hooks.begin(), hooks.end(), h) != hooks.end(); }

}  // namespace

TEST(DsaRegister, APlatformDataSwitchComesUpAndGoesDownWithoutATrace)
{
    pdata_switch sw;
    // Baselines are read before registration, so the same values can be demanded again after
    // unregistration.
    int conduit_refs = netdev_refcnt_read(sw.conduit);
    unsigned promisc = sw.conduit->promiscuity;
    test_support::console_capture con;
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    EXPECT_TRUE(con.has("DSA: tree 0 setup"));
    EXPECT_TRUE(sw.ds.setup);
    ASSERT_NE(sw.ds.dst, nullptr);
    EXPECT_EQ(refcount_read(&sw.ds.dst->refcount), 1u);
    EXPECT_NE(sw.ds.devlink, nullptr);
    // 0xe is binary 01110: bits 1, 2 and 3 for the user ports, with the CPU port 0 and the unused
    // port 4 left out.
    EXPECT_EQ(sw.ds.phys_mii_mask, 0xeu);
    EXPECT_TRUE(sw.ds.configure_vlan_while_not_filtering);
    // The usual 1500 plus the two bytes of the qca tag, so that a full-sized user frame still fits
    // once tagged.
    EXPECT_EQ(sw.conduit->mtu, 1502u);
    EXPECT_EQ(sw.conduit->promiscuity, promisc + 1);
    EXPECT_TRUE(netdev_uses_dsa(sw.conduit));
    // The CPU port's reference, and one per user device linked above it.
    EXPECT_EQ(netdev_refcnt_read(sw.conduit), conduit_refs + 1 + 3);
    EXPECT_NE(sw.ds.tagger_data, nullptr);  // "qca" connected
    EXPECT_TRUE(has("setup"));
    EXPECT_TRUE(has("connect_tag_protocol 10"));
    EXPECT_TRUE(has("port_enable 0"));
    EXPECT_TRUE(has("port_disable 4"));
    // Port set-up reaches all five ports, the unused one included; only the enable or disable that
    // goes with it depends on the port's type.
    for (int p = 0; p < 5; p++)
        EXPECT_TRUE(has("port_setup " + std::to_string(p))) << p;

    net_device* lan2 = __dev_get_by_name(&init_net, "lan2");
    ASSERT_NE(lan2, nullptr);
    EXPECT_EQ(dsa_port_from_netdev(lan2)->index, 2u);
    EXPECT_EQ(std::memcmp(lan2->dev_addr, sw.conduit->dev_addr, 6), 0);
    // The devlink ports are flavoured by type.
    dsa_port* cpu = dsa_to_port(&sw.ds, 0);
    EXPECT_EQ(cpu->devlink_port.attrs.flavour, DEVLINK_PORT_FLAVOUR_CPU);
    EXPECT_EQ(dsa_to_port(&sw.ds, 2)->devlink_port.attrs.flavour, DEVLINK_PORT_FLAVOUR_PHYSICAL);
    EXPECT_EQ(dsa_to_port(&sw.ds, 4)->devlink_port.attrs.flavour, DEVLINK_PORT_FLAVOUR_UNUSED);
    EXPECT_EQ(dsa_to_port(&sw.ds, 4)->devlink_port.attrs.switch_id.id_len, 4);

    // A frame from port 2 reaches lan2.
    packet_type tap{};
    // The tap takes every protocol but is bound to lan2, so a logged frame shows both that the tag
    // was understood and that the right user device was chosen.
    tap.type = cpu_to_be16(ETH_P_ALL);
    tap.dev = lan2;
    tap.func = tap_rcv;
    dev_add_pack(&tap);
    {
        rtnl_held r;
        ASSERT_EQ(dev_open(lan2, nullptr), 0);
    }
    rx_log.clear();
    // Bytes 0 to 11 are the two MAC addresses, so 12 and 13 hold the EtherType, 0x88b5 in network
    // order.
    bytes untagged(60, 0x32);
    untagged[12] = 0x88;
    untagged[13] = 0xb5;
    EXPECT_TRUE(test_nic::receive(sw.conduit, 0, tagged(untagged, rx_header(2, 0, 2))));
    test_nic::run_pending();
    EXPECT_EQ(rx_log.size(), 1u);
    // The guard keeps rx_log[0] from being read when nothing arrived, and the test still goes on
    // to remove the tap. The frame must equal the one from before tagging, so the tag has to be
    // gone by then.
    if (!rx_log.empty()) {
        EXPECT_EQ(rx_log[0].frame, untagged);
    }
    // The tap is a local object that points at lan2, so it comes off the list before
    // unregistration removes that device.
    dev_remove_pack(&tap);

    // An entry left on a shared port is named and freed at unregistration.
    auto* leftover = static_cast<dsa_mac_addr*>(kzalloc(sizeof(dsa_mac_addr), GFP_KERNEL));
    const u8 addr[6] = {0x02, 0, 0, 0, 0, 0x42};
    std::memcpy(leftover->addr, addr, 6);
    leftover->vid = 7;
    refcount_set(&leftover->refcount, 1);
    // From here the port's list owns the entry, and unregistration frees it. It must therefore
    // come from kzalloc and must not be freed by the test.
    list_add_tail(&leftover->list, &cpu->fdbs);

    // Drops the calls made during set-up, so the "teardown" found below belongs to this
    // unregistration.
    hooks.clear();
    dsa_unregister_switch(&sw.ds);
    EXPECT_TRUE(con.has("Cleaning up unicast address 02:00:00:00:00:42 vid 7 from port 0"));
    EXPECT_TRUE(con.has("DSA: tree 0 torn down"));
    EXPECT_EQ(__dev_get_by_name(&init_net, "lan2"), nullptr);
    EXPECT_EQ(sw.conduit->mtu, 1500u);
    EXPECT_EQ(sw.conduit->promiscuity, promisc);
    EXPECT_FALSE(netdev_uses_dsa(sw.conduit));
    EXPECT_EQ(netdev_refcnt_read(sw.conduit), conduit_refs);
    EXPECT_EQ(sw.ds.devlink, nullptr);
    EXPECT_FALSE(sw.ds.setup);
    EXPECT_EQ(sw.ds.tagger_data, nullptr);
    EXPECT_TRUE(has("teardown"));
    EXPECT_EQ(dsa_tree_find(0), nullptr);

    // And once more: a switch registers again after its unregistration.
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    EXPECT_NE(__dev_get_by_name(&init_net, "lan2"), nullptr);
    dsa_unregister_switch(&sw.ds);
    EXPECT_EQ(dsa_tree_find(0), nullptr);
}

TEST(DsaRegister, RefusedRegistrationsLeaveNothing)
{
    struct {
        const char* name;
        // Breaks one thing in a fully valid fixture, so the error can be put down to that change
        // alone. No captures are possible, as this is a plain function pointer.
        void (*change)(pdata_switch& sw);
        int err;
        // Console text to look for, or null where only the return code is checked.
        const char* message;
    } const cases[] = {
        {"no device", [](pdata_switch& sw) { sw.ds.dev = nullptr; }, -ENODEV, nullptr},
        {"no ports", [](pdata_switch& sw) { sw.ds.num_ports = 0; }, -EINVAL, nullptr},
        {"no platform data", [](pdata_switch& sw) { sw.swdev.platform_data = nullptr; }, -ENODEV, nullptr},
        {"no names", [](pdata_switch& sw) { sw.cd = {}; }, -EINVAL, nullptr},
        {"conduit absent", [](pdata_switch& sw) { sw.cd.netdev[0] = &sw.swdev; }, -EPROBE_DEFER, nullptr},
        {"no CPU port", [](pdata_switch& sw) { sw.cd.port_names[0] = "lan0"; }, -EINVAL,
         "DSA: tree 0 has no CPU port"},
        {"phylink slots with MAC operations",
         [](pdata_switch& sw) {
             // Static because the switch keeps the pointer after this lambda has returned.
             static dsa_switch_ops ops = reg_ops;
             ops.phylink_mac_config = [](dsa_switch*, int, unsigned int, const phylink_link_state*) {};
             // The table is empty: setting phylink_mac_ops next to a filled phylink slot in the
             // switch operations is enough for the refusal.
             static const phylink_mac_operations mac_ops{};
             sw.ds.ops = &ops;
             sw.ds.phylink_mac_ops = &mac_ops;
         },
         -EINVAL, nullptr},
        {"driver set-up fails", [](pdata_switch&) { hook_err["setup"] = -EIO; }, -EIO, nullptr},
        {"driver refuses the tagger",
         [](pdata_switch&) { hook_err["connect_tag_protocol"] = -EPROTO; },
         -EPROTO, "Unable to connect to tag protocol \"qca\""},
        {"CPU port set-up fails", [](pdata_switch&) { hook_err["port_enable"] = -EBUSY; }, -EBUSY, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pdata_switch sw;
        // Has to follow the constructor, which clears hook_err, and to precede the registration
        // that it is meant to break.
        c.change(sw);
        int conduit_refs = netdev_refcnt_read(sw.conduit);
        test_support::console_capture con;
        EXPECT_EQ(dsa_register_switch(&sw.ds), c.err);
        if (c.message) {
            EXPECT_TRUE(con.has(c.message));
        }
        EXPECT_EQ(dsa_tree_find(0), nullptr);
        EXPECT_EQ(sw.ds.devlink, nullptr);
        EXPECT_FALSE(sw.ds.setup);
        EXPECT_FALSE(netdev_uses_dsa(sw.conduit));
        EXPECT_EQ(sw.conduit->mtu, 1500u);
        EXPECT_EQ(netdev_refcnt_read(sw.conduit), conduit_refs);
        EXPECT_EQ(__dev_get_by_name(&init_net, "lan1"), nullptr);
        // Every port the driver was told about was told goodbye.
        int setups = 0, teardowns = 0;
        for (auto& h : hooks) {
            // rfind with position 0 is a "starts with" test, and its result adds 0 or 1. Refusals
            // that come before any port is set up compare 0 with 0.
            setups += h.rfind("port_setup", 0) == 0;
            teardowns += h.rfind("port_teardown", 0) == 0;
        }
        EXPECT_EQ(setups, teardowns);
        // Teardown is owed exactly when setup ran and succeeded. With "port_enable" failing, both
        // sides are true; with "setup" itself failing, it was logged but has an injected error, so
        // teardown must be absent.
        EXPECT_EQ(has("setup") && hook_err.count("setup") == 0, has("teardown"));
    }
}

TEST(DsaRegister, AUserPortWhoseDeviceCannotBeMadeBecomesUnused)
{
    pdata_switch sw;
    // lan3's name is taken: its device cannot be registered.
    sw.cd.port_names[3] = sw.conduit->name;
    // One user port failing does not fail the switch: registration returns 0 and the other ports
    // keep their devices.
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    EXPECT_EQ(dsa_to_port(&sw.ds, 3)->type, DSA_PORT_TYPE_UNUSED);
    EXPECT_TRUE(has("port_disable 3"));
    EXPECT_NE(__dev_get_by_name(&init_net, "lan2"), nullptr);
    dsa_unregister_switch(&sw.ds);
}

TEST(DsaRegister, ShutdownOfASwitchNeverSetUpDoesNothing)
{
    pdata_switch sw;
    // The switch was never registered and the log starts empty, so a single entry would show that
    // shutdown had called the driver.
    dsa_switch_shutdown(&sw.ds);
    EXPECT_TRUE(hooks.empty());
}

TEST(DsaLinkKind, UserDevicesShowTheirConduitAndTakeOnlyAKnownOne)
{
    pdata_switch sw;
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    net_device* lan1 = __dev_get_by_name(&init_net, "lan1");
    ASSERT_NE(lan1, nullptr);
    const rtnl_link_ops* ops = lan1->rtnl_link_ops;
    ASSERT_NE(ops, nullptr);
    EXPECT_STREQ(ops->kind_name, "dsa");
    EXPECT_TRUE(ops->refund_on_exit);
    EXPECT_EQ(ops->create_link_dev, nullptr);
    // A four-byte attribute header plus the conduit's interface index as a four-byte value.
    EXPECT_EQ(ops->link_info_size(lan1), 8u);

    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_EQ(ops->put_link_info(skb, lan1), 0);
    ASSERT_EQ(skb->len, 8u);
    auto* nla = reinterpret_cast<nlattr*>(skb->data);
    EXPECT_EQ(nla->nla_type, IFLA_DSA_CONDUIT);
    EXPECT_EQ(nla_get_u32(nla), u32(sw.conduit->ifindex));
    kfree_skb(skb);
    // No room for the attribute.
    skb = alloc_skb(64, GFP_KERNEL);
    // Fills the buffer up to its last 4 bytes. The attribute needs 8, so the header alone would
    // fit but the value would not.
    skb_put(skb, skb_tailroom(skb) - 4);
    EXPECT_EQ(ops->put_link_info(skb, lan1), -EMSGSIZE);
    kfree_skb(skb);

    {
        rtnl_held r;
        // Neither a missing attribute table nor one without the conduit entry asks for a change,
        // so both succeed.
        EXPECT_EQ(ops->change_link_dev(lan1, nullptr, nullptr, nullptr), 0);
        nlattr* data[IFLA_DSA_MAX + 1] = {};
        EXPECT_EQ(ops->change_link_dev(lan1, nullptr, data, nullptr), 0);
        // A hand-built attribute: the length 8 covers the header and the index right behind it. No
        // device has index 999999, hence -EINVAL.
        struct {
            nlattr hdr;
            u32 ifindex;
        } attr = {{8, IFLA_DSA_CONDUIT}, 999999};
        data[IFLA_DSA_CONDUIT] = &attr.hdr;
        EXPECT_EQ(ops->change_link_dev(lan1, nullptr, data, nullptr), -EINVAL);
    }
    dsa_unregister_switch(&sw.ds);
}

// tag_8021q on a set-up switch: a standalone VID per user port, as PVID on
// the port and counted on the CPU port, and on the conduit's VLAN filter.
TEST(DsaTag8021qRegister, StandaloneVidsOnEveryUserPortAndTheirRemoval)
{
    pdata_switch sw;
    static dsa_switch_ops ops = reg_ops;
    ops.tag_8021q_vlan_add = [](dsa_switch*, int port, u16 vid, u16 flags) {
        return hook("vlan_add " + std::to_string(port) + " " + std::to_string(vid) + " " + std::to_string(flags));
    };
    ops.tag_8021q_vlan_del = [](dsa_switch*, int port, u16 vid) {
        return hook("vlan_del " + std::to_string(port) + " " + std::to_string(vid));
    };
    sw.ds.ops = &ops;
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    // Forgets the calls from switch registration, so the count of six below covers the VLAN hooks
    // alone.
    hooks.clear();
    {
        rtnl_held r;
        ASSERT_EQ(dsa_tag_8021q_register(&sw.ds, cpu_to_be16(ETH_P_8021Q)), 0);
    }
    for (int p = 1; p <= 3; p++) {
        // 0xC00 is 3072, so ports 1, 2 and 3 get VIDs 3073, 3074 and 3075.
        std::string vid = std::to_string(0xC00 | p);
        EXPECT_TRUE(has("vlan_add " + std::to_string(p) + " " + vid + " 6")) << p;
        EXPECT_TRUE(has("vlan_add 0 " + vid + " 0")) << p;
    }
    // Three user ports with two additions each, one on the port itself and one on CPU port 0. The
    // unused port 4 gets none.
    EXPECT_EQ(hooks.size(), 6u);
    hooks.clear();
    {
        rtnl_held r;
        dsa_tag_8021q_unregister(&sw.ds);
    }
    EXPECT_EQ(sw.ds.tag_8021q_ctx, nullptr);
    for (int p = 1; p <= 3; p++)
        EXPECT_TRUE(has("vlan_del 0 " + std::to_string(0xC00 | p))) << p;

    // A refused standalone VID undoes the registration; the counted VIDs
    // of the ports before it go with the context.
    static int adds;
    // Reset by assignment, since the static initialisation happens just once per program.
    adds = 0;
    ops.tag_8021q_vlan_add = [](dsa_switch*, int port, u16 vid, u16 flags) {
        // Port 1 uses up two additions, so the fourth call is the second one for port 2. It fails,
        // and the message names VID 0xC00 | 2 = 3074. The switch already points at this table, so
        // the replaced hook takes effect at once.
        return ++adds > 3 ? -EIO : 0;
    };
    test_support::console_capture con;
    {
        rtnl_held r;
        EXPECT_EQ(dsa_tag_8021q_register(&sw.ds, cpu_to_be16(ETH_P_8021Q)), -EIO);
    }
    EXPECT_TRUE(con.has("Failed to apply standalone VID 3074 to port 2"));
    EXPECT_TRUE(con.has("Failed to setup VLAN tagging for port 2"));
    EXPECT_EQ(sw.ds.tag_8021q_ctx, nullptr);
    hook_err.clear();
    dsa_unregister_switch(&sw.ds);
}

// Shutdown leaves the switch registered (nothing is freed), so the case
// runs in a process of its own.
TEST(DsaRegister, ShutdownDetachesTheUserDevicesAndUnhooksTheConduit)
{
    // Where this returns true there is nothing left to do. Otherwise the body runs on and ends the
    // process itself at the bottom.
    if (test_support::ran_in_own_process())
        return;
    pdata_switch sw;
    int conduit_refs = netdev_refcnt_read(sw.conduit);
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    net_device* lan1 = __dev_get_by_name(&init_net, "lan1");
    ASSERT_NE(lan1, nullptr);
    {
        rtnl_held r;
        // Brought up first so that the cleared IFF_UP after shutdown shows a real change.
        ASSERT_EQ(dev_open(lan1, nullptr), 0);
    }
    dsa_switch_shutdown(&sw.ds);
    EXPECT_FALSE(lan1->flags & IFF_UP);
    EXPECT_FALSE(netif_device_present(lan1));
    EXPECT_FALSE(netdev_uses_dsa(sw.conduit));
    // The conduit is back at its old count although the switch is still registered, so shutdown
    // gives up the references held on it.
    EXPECT_EQ(netdev_refcnt_read(sw.conduit), conduit_refs);
    // Frames on the conduit take the plain path now.
    rx_log.clear();
    bytes untagged(60, 0x32);
    untagged[12] = 0x88;
    untagged[13] = 0xb5;
    EXPECT_TRUE(test_nic::receive(sw.conduit, 0, tagged(untagged, rx_header(2, 0, 1))));
    test_nic::run_pending();
    EXPECT_TRUE(rx_log.empty());
    // Leaves without running the fixture's destructor, which would remove the device and conduit
    // under a switch that is still registered. The exit status carries the test result out of the
    // process.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The switch's devlink instance forwards to the driver: per port with the
// devlink port's index; an empty slot answers -EOPNOTSUPP.
TEST(DsaDevlink, RequestsReachTheDriverOrAreUnsupported)
{
    pdata_switch sw;
    static dsa_switch_ops ops = reg_ops;
    ops.devlink_sb_port_pool_get = [](dsa_switch*, int port, unsigned sb, u16 pool, u32* threshold) {
        *threshold = u32(port * 100 + sb * 10 + pool);
        return 0;
    };
    // Parameter 7 is the only one this driver knows. The set slot stays empty, so setting the same
    // parameter gives -EOPNOTSUPP.
    ops.devlink_param_get = [](dsa_switch*, u32 id, devlink_param_gset_ctx*) { return int(id) == 7 ? 0 : -EINVAL; };
    sw.ds.ops = &ops;
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    devlink* dl = sw.ds.devlink;
    u32 threshold = 0;
    EXPECT_EQ(dl->ops->sb_port_pool_get(&dsa_to_port(&sw.ds, 2)->devlink_port, 1, 3, &threshold), 0);
    // Port 2, pool index 3 and buffer 1 give 2 * 100 + 1 * 10 + 3. Each argument has its own
    // digit, so a swapped or lost one would show.
    EXPECT_EQ(threshold, 213u);
    EXPECT_EQ(dl->ops->info_get(dl, nullptr, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(dl->ops->sb_occ_snapshot(dl, 0), -EOPNOTSUPP);
    EXPECT_EQ(dsa_devlink_param_get(dl, 7, nullptr), 0);
    EXPECT_EQ(dsa_devlink_param_set(dl, 7, nullptr), -EOPNOTSUPP);
    const devlink_resource_size_params size = {.size_min = 1, .size_max = 64, .size_granularity = 1,
                                               .unit = DEVLINK_RESOURCE_UNIT_ENTRY};
    EXPECT_EQ(dsa_devlink_resource_register(&sw.ds, "fdb", 64, 1, DEVLINK_RESOURCE_ID_PARENT_TOP, &size), 0);
    EXPECT_FALSE(list_empty(&dl->resource_list));
    dsa_devlink_resources_unregister(&sw.ds);
    EXPECT_TRUE(list_empty(&dl->resource_list));
    dsa_unregister_switch(&sw.ds);
}

// A switch driver's parameters and regions go onto the switch's instance,
// a port region onto the devlink port of that port; a port the switch
// lacks is refused.
TEST(DsaDevlink, ParametersAndRegionsOfASwitchDriver)
{
    pdata_switch sw;
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    devlink* dl = sw.ds.devlink;
    // A driver-specific parameter takes an ID above the generic range and is marked as not
    // generic. The instance files it under that ID, which is how xa_load finds it below.
    static const devlink_param params[] = {
        {.id = DEVLINK_PARAM_GENERIC_ID_MAX + 1, .name = "sw_depth", .generic = false,
         .type = DEVLINK_PARAM_TYPE_U32, .supported_cmodes = 1ul << DEVLINK_PARAM_CMODE_RUNTIME,
         .get = dsa_devlink_param_get, .set = dsa_devlink_param_set, .validate = nullptr},
    };
    ASSERT_EQ(dsa_devlink_params_register(&sw.ds, params, 1), 0);
    EXPECT_NE(xa_load(&dl->params, DEVLINK_PARAM_GENERIC_ID_MAX + 1), nullptr);

    static const devlink_region_ops sw_region = {"sw_table", [](const void*) {}, nullptr, nullptr, nullptr};
    static const devlink_port_region_ops port_region = {"port_table", [](const void*) {}, nullptr, nullptr, nullptr};
    devlink_region* r = dsa_devlink_region_create(&sw.ds, &sw_region, 2, 64);
    ASSERT_FALSE(IS_ERR(r));
    EXPECT_FALSE(list_empty(&dl->region_list));
    devlink_region* pr = dsa_devlink_port_region_create(&sw.ds, 2, &port_region, 2, 32);
    ASSERT_FALSE(IS_ERR(pr));
    EXPECT_FALSE(list_empty(&dsa_to_port(&sw.ds, 2)->devlink_port.region_list));
    // Port 3 must stay empty, which shows that the region went to the one port asked for.
    EXPECT_TRUE(list_empty(&dsa_to_port(&sw.ds, 3)->devlink_port.region_list));
    // Valid ports are 0 to 4, so these lie on either side. The refusal is an error pointer and not
    // null, so callers have to test with IS_ERR.
    for (int port : {-1, 99})
        EXPECT_EQ(dsa_devlink_port_region_create(&sw.ds, port, &port_region, 2, 32), ERR_PTR(-EINVAL)) << port;

    // The same function destroys both kinds of region. Regions and parameters are all removed
    // before the switch, and with it the devlink instance, is unregistered.
    dsa_devlink_region_destroy(pr);
    EXPECT_TRUE(list_empty(&dsa_to_port(&sw.ds, 2)->devlink_port.region_list));
    dsa_devlink_region_destroy(r);
    EXPECT_TRUE(list_empty(&dl->region_list));
    dsa_devlink_params_unregister(&sw.ds, params, 1);
    EXPECT_EQ(xa_load(&dl->params, DEVLINK_PARAM_GENERIC_ID_MAX + 1), nullptr);
    dsa_unregister_switch(&sw.ds);
}
