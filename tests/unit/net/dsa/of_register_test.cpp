// Registration from the device tree, over fixture trees compiled by dtc and
// grafted below the live tree's root: a tree of two switches joined by a
// DSA link comes up when its second switch registers (in either order),
// goes down with the first unregistration and up again with the next
// registration; index clashes, port indexes out of range, a missing ports
// node and an absent conduit are refused with nothing left behind.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "dsa_rig.h"
#include "support/console_capture.h"

#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>

using namespace orvek;
using namespace dsatest;

namespace {

void dsa_of_attach(device_node* np)
{
    clear_bit(OF_NODE_DETACHED, &np->flags);
    for (device_node* c = np->child; c; c = c->sibling)
        dsa_of_attach(c);
}

// The fixture's top-level nodes, below the live root, or the fixture as
// the live tree when there is none (once per program:
// the phandle cache keeps what it found).
void graft_fixture()
{
    static bool done = [] {
        static std::vector<char> blob;
        std::ifstream in(ORVEK_DSA_DTB, std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        EXPECT_FALSE(blob.empty());
        device_node* root = nullptr;
        of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(blob.data()), nullptr, &root);
        EXPECT_NE(root, nullptr);
        dsa_of_attach(root);
        // A program without a board tree gets the fixture as its tree.
        if (!of_root) {
            of_root = root;
            return true;
        }
        device_node** tail = &of_root->child;
        while (*tail)
            tail = &(*tail)->sibling;
        *tail = root->child;
        for (device_node* c = root->child; c; c = c->sibling)
            c->parent = of_root;
        return true;
    }();
    (void)done;
}

device_node* fixture_node(const char* name)
{
    graft_fixture();
    device_node* np = of_get_child_by_name(of_root, name);
    EXPECT_NE(np, nullptr) << name;
    return np;
}

const dsa_switch_ops of_ops = [] {
    dsa_switch_ops o{};
    o.get_tag_protocol = [](dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; };
    o.setup = [](dsa_switch*) { return 0; };
    o.phy_read = test_phy_read;
    o.phy_write = test_phy_write;
    return o;
}();

struct of_switch {
    device dev{};
    dsa_switch ds{};
    explicit of_switch(const char* node, unsigned ports = 3)
    {
        device_initialize(&dev);
        dev_set_name(&dev, "%s", node);
        dev.of_node = fixture_node(node);
        // Registered, as a probed switch is: its user MII bus hangs below it.
        EXPECT_EQ(device_add(&dev), 0);
        ds.dev = &dev;
        ds.ops = &of_ops;
        ds.num_ports = ports;
    }
    ~of_switch() { device_del(&dev); }
};

// The conduit named by the fixture's "ethernet" phandles.
struct of_conduit {
    net_device* dev;
    explicit of_conduit(bool registered = true)
    {
        dev = test_nic::alloc(test_nic::options{.name = "eth%d", .data = true});
        const u8 mac[6] = {0x02, 0xc0, 0, 0, 0, 7};
        eth_hw_addr_set(dev, mac);
        dev->dev.of_node = fixture_node("dsa-conduit");
        if (registered) {
            EXPECT_EQ(register_netdev(dev), 0);
        }
    }
    ~of_conduit()
    {
        if (dev->reg_state == NETREG_REGISTERED)
            unregister_netdev(dev);
        free_netdev(dev);
    }
};

bool user_device(const char* name) { return __dev_get_by_name(&init_net, name) != nullptr; }

}  // namespace

TEST(DsaRegisterOf, TwoSwitchTreeComesUpWithItsSecondSwitchInEitherOrder)
{
    of_conduit conduit;
    for (bool sw1_first : {false, true}) {
        SCOPED_TRACE(sw1_first ? "switch 1 first" : "switch 0 first");
        of_switch sw0("dsa-sw0"), sw1("dsa-sw1");
        of_switch* first = sw1_first ? &sw1 : &sw0;
        of_switch* second = sw1_first ? &sw0 : &sw1;
        test_support::console_capture con;
        ASSERT_EQ(dsa_register_switch(&first->ds), 0);
        EXPECT_FALSE(con.has("DSA: tree 1 setup"));
        EXPECT_FALSE(first->ds.setup);
        ASSERT_EQ(dsa_register_switch(&second->ds), 0);
        EXPECT_TRUE(con.has("DSA: tree 1 setup"));
        EXPECT_TRUE(sw0.ds.setup);
        EXPECT_TRUE(sw1.ds.setup);
        EXPECT_EQ(sw0.ds.dst, sw1.ds.dst);
        EXPECT_EQ(sw1.ds.index, 1u);
        EXPECT_EQ(refcount_read(&sw0.ds.dst->refcount), 2u);
        EXPECT_EQ(dsa_routing_port(&sw0.ds, 1), 2u);
        EXPECT_EQ(dsa_routing_port(&sw1.ds, 0), 0u);
        EXPECT_TRUE(user_device("t1p1"));
        EXPECT_TRUE(user_device("t1s1p1"));
        EXPECT_FALSE(user_device("t1s1p2"));  // its node is disabled
        EXPECT_EQ(dsa_to_port(&sw1.ds, 2)->type, DSA_PORT_TYPE_UNUSED);
        EXPECT_EQ(dsa_to_port(&sw1.ds, 1)->cpu_dp, dsa_to_port(&sw0.ds, 0));
        EXPECT_EQ(dsa_to_port(&sw1.ds, 0)->type, DSA_PORT_TYPE_DSA);
        EXPECT_TRUE(netdev_uses_dsa(conduit.dev));
        unsigned int objrefs = refcount_read(&conduit.dev->dev.kobj.kref);
        net_device* first_master = dsa_tree_find_first_master(sw0.ds.dst);
        EXPECT_EQ(first_master, conduit.dev);
        dev_put(first_master);
        EXPECT_EQ(refcount_read(&conduit.dev->dev.kobj.kref), objrefs);

        // The first unregistration takes the tree down; the other switch
        // stays registered and the tree comes up again with the next.
        dsa_unregister_switch(&sw1.ds);
        EXPECT_TRUE(con.has("DSA: tree 1 torn down"));
        EXPECT_FALSE(sw0.ds.setup);
        EXPECT_FALSE(user_device("t1p1"));
        EXPECT_FALSE(netdev_uses_dsa(conduit.dev));
        ASSERT_NE(dsa_tree_find(1), nullptr);
        ASSERT_EQ(dsa_register_switch(&sw1.ds), 0);
        EXPECT_TRUE(sw0.ds.setup);
        EXPECT_TRUE(user_device("t1p1"));
        dsa_unregister_switch(&sw0.ds);
        dsa_unregister_switch(&sw1.ds);
        EXPECT_EQ(dsa_tree_find(1), nullptr);
        EXPECT_FALSE(user_device("t1s1p1"));
    }
}

TEST(DsaRegisterOf, RefusedDeviceTreesLeaveNothing)
{
    of_conduit conduit;
    int refs = netdev_refcnt_read(conduit.dev);
    unsigned int objrefs = refcount_read(&conduit.dev->dev.kobj.kref);
    {
        of_switch sw0("dsa-sw0"), clash("dsa-clash");
        ASSERT_EQ(dsa_register_switch(&sw0.ds), 0);
        test_support::console_capture con;
        EXPECT_EQ(dsa_register_switch(&clash.ds), -EEXIST);
        EXPECT_TRUE(con.has("A DSA switch with index 0 already exists in tree 1"));
        EXPECT_EQ(refcount_read(&sw0.ds.dst->refcount), 1u);
        dsa_unregister_switch(&sw0.ds);
        EXPECT_EQ(dsa_tree_find(1), nullptr);
    }
    {
        of_switch sw("dsa-toolarge");
        test_support::console_capture con;
        EXPECT_EQ(dsa_register_switch(&sw.ds), -EINVAL);
        EXPECT_TRUE(con.has("index 3 exceeds num_ports (3)"));
        EXPECT_EQ(dsa_tree_find(2), nullptr);
    }
    {
        of_switch sw("dsa-noports");
        test_support::console_capture con;
        EXPECT_EQ(dsa_register_switch(&sw.ds), -EINVAL);
        EXPECT_TRUE(con.has("no ports child node found"));
        EXPECT_EQ(dsa_tree_find(3), nullptr);
    }
    EXPECT_EQ(netdev_refcnt_read(conduit.dev), refs);
    // The look-up's object reference does not outlive the port.
    EXPECT_EQ(refcount_read(&conduit.dev->dev.kobj.kref), objrefs);
}

TEST(DsaRegisterOf, AConduitNotRegisteredYetDefersTheProbe)
{
    of_conduit conduit(false);
    of_switch sw0("dsa-sw0");
    EXPECT_EQ(dsa_register_switch(&sw0.ds), -EPROBE_DEFER);
    EXPECT_EQ(dsa_tree_find(1), nullptr);
    EXPECT_EQ(sw0.ds.dst, nullptr);
}

TEST(DsaRegisterOf, ANamedTagProtocolNeedsADriverThatCanChangeIt)
{
    of_conduit conduit;
    {
        of_switch sw("dsa-tagproto", 2);
        test_support::console_capture con;
        EXPECT_EQ(dsa_register_switch(&sw.ds), -EINVAL);
        EXPECT_TRUE(con.has("Tag protocol cannot be modified"));
        EXPECT_EQ(dsa_tree_find(4), nullptr);
    }
    static dsa_switch_ops changing = of_ops;
    changing.change_tag_protocol = [](dsa_switch*, dsa_tag_protocol) { return 0; };
    of_switch sw("dsa-tagproto", 2);
    sw.ds.ops = &changing;
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    EXPECT_STREQ(sw.ds.dst->tag_ops->name, "qca");
    EXPECT_TRUE(user_device("t4p1"));
    dsa_unregister_switch(&sw.ds);
}

// The tree's tagger differs from the drivers' default: every switch is
// asked to change, and one whose driver cannot fails the set-up with the
// message instead of calling a hook it does not have.
TEST(DsaRegisterOf, ASwitchThatCannotChangeTheTreesTagProtocolFailsItsSetUp)
{
    of_conduit conduit;
    static dsa_switch_ops other_default = of_ops;
    other_default.get_tag_protocol = [](dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_NONE; };
    static dsa_switch_ops changing = other_default;
    static int changes;
    changing.change_tag_protocol = [](dsa_switch*, dsa_tag_protocol proto) {
        EXPECT_EQ(proto, DSA_TAG_PROTO_QCA);
        changes++;
        return 0;
    };
    of_switch sw0("dsa-tp-sw0", 2), sw1("dsa-tp-sw1", 2);
    sw0.ds.ops = &changing;
    sw1.ds.ops = &other_default;
    test_support::console_capture con;
    ASSERT_EQ(dsa_register_switch(&sw0.ds), 0);
    EXPECT_EQ(dsa_register_switch(&sw1.ds), -EOPNOTSUPP);
    EXPECT_TRUE(con.has("Unable to use tag protocol \"qca\": -EOPNOTSUPP")) << test_support::console_text;
    EXPECT_FALSE(user_device("t8s1p1"));
    EXPECT_FALSE(sw0.ds.setup);

    // With a driver that can, both switches take the tree's tagger.
    sw1.ds.ops = &changing;
    changes = 0;
    ASSERT_EQ(dsa_register_switch(&sw1.ds), 0);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(user_device("t8s1p1"));
    dsa_unregister_switch(&sw1.ds);
    dsa_unregister_switch(&sw0.ds);
}

TEST(DsaRegisterOf, SharedPortLinks)
{
    of_conduit conduit;
    // Neither "phy-mode" nor a link: refused, unless the switch is on the
    // list of old device trees, where the port only goes without phylink.
    {
        of_switch sw("dsa-nolink", 2);
        test_support::console_capture con;
        EXPECT_EQ(dsa_register_switch(&sw.ds), -EINVAL);
        EXPECT_TRUE(con.has("OF node /dsa-nolink/ports/port@0 of CPU port 0 lacks the required \"phy-mode\" property"));
        EXPECT_TRUE(con.has("OF node /dsa-nolink/ports/port@0 of CPU port 0 lacks the required \"phy-handle\", "
                            "\"fixed-link\" or \"managed\" properties"));
        EXPECT_EQ(dsa_tree_find(5), nullptr);
        EXPECT_FALSE(user_device("t5p1"));
    }
    {
        of_switch sw("dsa-nolink-listed", 2);
        test_support::console_capture con;
        ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
        EXPECT_TRUE(con.has("Skipping phylink registration for CPU port 0"));
        EXPECT_EQ(dsa_to_port(&sw.ds, 0)->pl, nullptr);
        EXPECT_TRUE(user_device("t6p1"));
        dsa_unregister_switch(&sw.ds);
    }
    // A fixed link: the port's link is forced down (mode fixed, no
    // interface) before its phylink exists; connecting finds no PHY, which
    // a fixed link does not need.
    static std::vector<std::string> downs;
    static dsa_switch_ops ops = of_ops;
    ops.change_tag_protocol = [](dsa_switch*, dsa_tag_protocol) { return 0; };
    ops.phylink_mac_link_down = [](dsa_switch* ds, int port, unsigned int mode, phy_interface_t iface) {
        downs.push_back(std::to_string(port) + " " + std::to_string(mode) + " " + std::to_string(int(iface)) + " " +
                        (dsa_to_port(ds, unsigned(port))->pl ? "pl" : "nopl"));
    };
    downs.clear();
    of_switch sw("dsa-tagproto", 2);
    sw.ds.ops = &ops;
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    ASSERT_FALSE(downs.empty());
    EXPECT_EQ(downs[0], "0 1 0 nopl");
    dsa_port* cpu = dsa_to_port(&sw.ds, 0);
    EXPECT_NE(cpu->pl, nullptr);
    EXPECT_EQ(cpu->pl_config.type, PHYLINK_DEV);
    EXPECT_EQ(cpu->pl_config.dev, &sw.dev);
    EXPECT_TRUE(phy_interface_test(cpu->pl_config.supported_interfaces, PHY_INTERFACE_MODE_RGMII));
    EXPECT_FALSE(phy_interface_test(cpu->pl_config.supported_interfaces, PHY_INTERFACE_MODE_GMII));
    dsa_unregister_switch(&sw.ds);
}

TEST(DsaRegisterOf, ALegacyDriverGetsTheFixedPhyOfItsCpuPort)
{
    of_conduit conduit;
    static std::vector<std::string> adjusted;
    static dsa_switch_ops ops = of_ops;
    ops.change_tag_protocol = [](dsa_switch*, dsa_tag_protocol) { return 0; };
    ops.adjust_link = [](dsa_switch*, int port, phy_device* phy) {
        adjusted.push_back(std::to_string(port) + " " + std::to_string(phy->speed) + " " +
                           std::to_string(phy->duplex) + " " + std::to_string(int(phy->interface)));
    };
    adjusted.clear();
    of_switch sw("dsa-tagproto", 2);
    sw.ds.ops = &ops;
    test_support::console_capture con;
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    EXPECT_TRUE(con.has("Using legacy PHYLIB callbacks. Please migrate to PHYLINK!"));
    // The fixed link's 1000 Mb/s full duplex, with the node's "rgmii".
    ASSERT_FALSE(adjusted.empty());
    EXPECT_EQ(adjusted[0], "0 1000 1 " + std::to_string(int(PHY_INTERFACE_MODE_RGMII)));
    EXPECT_EQ(dsa_to_port(&sw.ds, 0)->pl, nullptr);
    dsa_unregister_switch(&sw.ds);
}

TEST(DsaRegisterOf, AUserPortWithoutALabelIsEnumerated)
{
    of_conduit conduit;
    of_switch sw("dsa-unlabelled", 2);
    ASSERT_EQ(dsa_register_switch(&sw.ds), 0);
    net_device* dev = dsa_to_port(&sw.ds, 1)->netdev;
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(std::string(dev->name).rfind("eth", 0), 0u) << dev->name;
    EXPECT_NE(dev->name[3], '%');
    EXPECT_EQ(dev->name_assign_type, NET_NAME_ENUM);
    EXPECT_NE(std::string(dev->name), std::string(conduit.dev->name));
    dsa_unregister_switch(&sw.ds);
}
