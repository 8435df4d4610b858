// The trees' shared services on a two-switch tree joined by a DSA link:
// routing, switch look-up, tree references, bridge numbers, the LAG table,
// address databases and the user-device look-up.
#include <gtest/gtest.h>

#include "dsa_rig.h"
#include "two_switch_tree.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/switchdev.h>

using namespace orvek;
using namespace dsatest;

namespace {

// Distinct device identities for bridges and LAGs: only compared.
net_device* fake_dev(int n)
{
    // Static storage gives the same n the same address on each call. n must stay within 0 to 7,
    // and the result must not be dereferenced, since only a char lies behind it.
    static char ids[8];
    return reinterpret_cast<net_device*>(&ids[n]);
}

}  // namespace

TEST(DsaTree, RoutingFollowsTheLinksTowardsEachSwitchAndTheCpuPort)
{
    two_switch_tree t;
    dsa_switch* s0 = &t.ds[0];
    dsa_switch* s1 = &t.ds[1];
    EXPECT_EQ(dsa_routing_port(s0, 1), 3u);
    EXPECT_EQ(dsa_routing_port(s1, 0), 0u);
    EXPECT_EQ(dsa_routing_port(s0, 5), PORTS);  // no link: an invalid port
    // A target that is the asking switch itself gives back the port passed in, 2; for another
    // switch the answer is the link port leading there, 0.
    EXPECT_EQ(dsa_towards_port(s1, 1, 2), 2u);
    EXPECT_EQ(dsa_towards_port(s1, 0, 2), 0u);
    // Both answers are 0 for different reasons: switch 1 goes out by its link port 0, while port 1
    // of switch 0 has the CPU port on its own switch.
    EXPECT_EQ(dsa_upstream_port(s1, 2), 0u);
    EXPECT_EQ(dsa_upstream_port(s0, 1), 0u);
    // The CPU port has no CPU port of its own: it is its own upstream.
    EXPECT_EQ(dsa_upstream_port(s0, 0), 0u);
}

TEST(DsaTree, SwitchFindAndTreeReferences)
{
    two_switch_tree t(5);
    EXPECT_EQ(dsa_switch_find(5, 1), &t.ds[1]);
    EXPECT_EQ(dsa_switch_find(5, 0), &t.ds[0]);
    EXPECT_EQ(dsa_switch_find(5, 2), nullptr);
    EXPECT_EQ(dsa_switch_find(6, 0), nullptr);

    // Declared after t so that it is released first: the fixture's constructor and destructor each
    // take an rtnl_held of their own, and the holds must not nest.
    rtnl_held r;
    dsa_switch_tree* again = dsa_tree_touch(5);
    EXPECT_EQ(again, t.dst);
    EXPECT_EQ(refcount_read(&t.dst->refcount), 2u);
    dsa_tree_put(again);
    // Index 9 is new, so the touch creates a tree and appends it to the global list. The put below
    // drops its sole reference, which takes it off the list again.
    dsa_switch_tree* other = dsa_tree_touch(9);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(dsa_tree_find(9), other);
    EXPECT_EQ(list_last_entry(&dsa_tree_list, dsa_switch_tree, list), other);
    dsa_tree_put(other);
    EXPECT_EQ(dsa_tree_find(9), nullptr);
}

TEST(DsaTree, BridgeNumbersAreSharedPerBridgeAndBoundedByTheSwitch)
{
    two_switch_tree t;
    rtnl_held r;
    EXPECT_EQ(dsa_bridge_num_get(fake_dev(0), 0), 0u);
    dsa_bridge b1{fake_dev(1), 0, false, {}}, b2{fake_dev(2), 0, false, {}};
    b1.num = dsa_bridge_num_get(b1.dev, 2);
    b2.num = dsa_bridge_num_get(b2.dev, 2);
    EXPECT_EQ(b1.num, 1u);
    EXPECT_EQ(b2.num, 2u);
    t.ports[0][1].bridge = &b1;
    t.ports[1][2].bridge = &b2;
    EXPECT_EQ(dsa_tree_bridge_find(t.dst, b2.dev), &b2);
    EXPECT_EQ(dsa_tree_bridge_find(t.dst, fake_dev(3)), nullptr);
    // A bridge some port has already keeps its number.
    EXPECT_EQ(dsa_bridge_num_get(b1.dev, 2), 1u);
    // Numbers start at 1, and 0 means none was given: with 1 and 2 in use and a limit of 2, a
    // third bridge goes without until 1 is put back.
    EXPECT_EQ(dsa_bridge_num_get(fake_dev(3), 2), 0u);
    dsa_bridge_num_put(b1.dev, 1);
    t.ports[0][1].bridge = nullptr;
    EXPECT_EQ(dsa_bridge_num_get(fake_dev(3), 2), 1u);
    // The numbers are handed out without naming a tree, so they do not end with the fixture and
    // have to be returned here.
    dsa_bridge_num_put(fake_dev(3), 1);
    dsa_bridge_num_put(b2.dev, 2);
    t.ports[1][2].bridge = nullptr;
}

TEST(DsaTree, LagIdsAreTheLowestFreeAndZeroWhenNoneIs)
{
    two_switch_tree t;
    dsa_lag a{}, b{}, c{};
    a.dev = fake_dev(4);
    b.dev = fake_dev(5);
    c.dev = fake_dev(6);
    dsa_lag_map(t.dst, &a);
    EXPECT_EQ(a.id, 0u);  // no switch offloads LAGs

    dsa_lag* table[2] = {};
    t.dst->lags = table;
    t.dst->lags_len = 2;
    // An id is the table slot plus one: a takes slot 0, b takes slot 1, and c finds both slots
    // used.
    dsa_lag_map(t.dst, &a);
    dsa_lag_map(t.dst, &b);
    dsa_lag_map(t.dst, &c);
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    EXPECT_EQ(c.id, 0u);
    dsa_lag_unmap(t.dst, &a);
    EXPECT_EQ(a.id, 0u);
    EXPECT_EQ(table[0], nullptr);
    dsa_lag_map(t.dst, &c);
    EXPECT_EQ(c.id, 1u);
    t.ports[1][3].lag = &b;
    EXPECT_EQ(dsa_tree_lag_find(t.dst, b.dev), &b);
    EXPECT_EQ(dsa_tree_lag_find(t.dst, a.dev), nullptr);
    // The table is a local array, so the tree lets go of it before the fixture drops its
    // reference.
    t.dst->lags = nullptr;
    t.dst->lags_len = 0;
}

TEST(DsaTree, DatabasesAndAddressesInOtherDatabases)
{
    two_switch_tree t;
    dsa_db port1{}, port2{}, lag_a{}, lag_a2{}, br1{}, br1b{}, br2{};
    port1.type = port2.type = DSA_DB_PORT;
    port1.dp = &t.ports[0][1];
    port2.dp = &t.ports[0][2];
    lag_a.type = lag_a2.type = DSA_DB_LAG;
    // LAG databases compare by device alone: id 7 against id 0 is still equal.
    lag_a.lag.dev = lag_a2.lag.dev = fake_dev(1);
    lag_a2.lag.id = 7;
    br1.type = br1b.type = br2.type = DSA_DB_BRIDGE;
    // Bridge databases compare by number: br1 has no device and br1b has one, yet both are number
    // 1.
    br1.bridge.num = br1b.bridge.num = 1;
    br1b.bridge.dev = fake_dev(2);
    br2.bridge.num = 2;
    struct {
        const dsa_db* a;
        const dsa_db* b;
        bool equal;
    } const cases[] = {
        {&port1, &port1, true}, {&port1, &port2, false}, {&lag_a, &lag_a2, true},
        {&br1, &br1b, true},    {&br1, &br2, false},     {&port1, &br1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dsa_db_equal(c.a, c.b), c.equal);

    // The CPU port holds 02:..:01 vid 5 for bridge 1.
    dsa_port& cpu = t.ports[0][0];
    dsa_mac_addr entry{};
    const u8 addr[6] = {2, 0, 0, 0, 0, 1};
    std::memcpy(entry.addr, addr, 6);
    entry.vid = 5;
    entry.db = br1;
    list_add_tail(&entry.list, &cpu.fdbs);
    const u8 other_addr[6] = {2, 0, 0, 0, 0, 2};
    EXPECT_TRUE(dsa_fdb_present_in_other_db(&t.ds[0], 0, addr, 5, br2));
    EXPECT_FALSE(dsa_fdb_present_in_other_db(&t.ds[0], 0, addr, 5, br1b));  // the same database
    EXPECT_FALSE(dsa_fdb_present_in_other_db(&t.ds[0], 0, addr, 6, br2));
    EXPECT_FALSE(dsa_fdb_present_in_other_db(&t.ds[0], 0, other_addr, 5, br2));
    EXPECT_FALSE(dsa_fdb_present_in_other_db(&t.ds[0], 0, addr, 5, port1));  // another type
    switchdev_obj_port_mdb mdb{};
    std::memcpy(mdb.addr, addr, 6);
    mdb.vid = 5;
    // The entry is still on fdbs, which the multicast look-up does not consult. Its single list
    // node must leave one list before it joins the other, and leave that too before the entry goes
    // out of scope.
    EXPECT_FALSE(dsa_mdb_present_in_other_db(&t.ds[0], 0, &mdb, br2));
    list_del(&entry.list);
    list_add_tail(&entry.list, &cpu.mdbs);
    EXPECT_TRUE(dsa_mdb_present_in_other_db(&t.ds[0], 0, &mdb, br2));
    list_del(&entry.list);
}

TEST(DsaTree, PortFromNetdevKnowsOnlyUserDevices)
{
    rig r;
    // Failure comes back as an encoded error pointer, not as null, so callers have to test for it
    // with IS_ERR.
    EXPECT_EQ(PTR_ERR(dsa_port_from_netdev(nullptr)), -ENODEV);
    EXPECT_EQ(PTR_ERR(dsa_port_from_netdev(r.conduit)), -ENODEV);
    EXPECT_EQ(dsa_port_from_netdev(r.user[2]), &r.ports[2]);
}
