// The SFP bus: the two sides joining in either order with a test socket and
// a test upstream recording every call, a started upstream meeting a late
// socket, connect-PHY failures, lookups, events before registration, and
// phylink as the upstream: optical and copper modules, the interface
// preference, rejected modules and the module link holding the resolve off.
#include <cstring>

#include "phylink_support.h"

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/phy.h>
#include <orvek/sfp.h>

#include "internal.h"  // ethtool's module operations
#include "sfp_eeprom_records.h"
#include "sfp_internal.h"

using namespace orvek;
using namespace pltest;
using namespace phy_test;

namespace {

std::vector<std::string> calls;
std::string take()
{
    std::string s;
    for (const std::string& c : calls)
        s += c + "\n";
    calls.clear();
    return s;
}

int sock_token, up_token;
int connect_result;

void s_attach(void*) { calls.push_back("sock attach"); }
void s_detach(void*) { calls.push_back("sock detach"); }
void s_start(void*) { calls.push_back("sock start"); }
void s_stop(void*) { calls.push_back("sock stop"); }
void s_rate(void*, unsigned int r) { calls.push_back("sock rate " + std::to_string(r)); }
int s_info(void*, ethtool_modinfo*) { return 42; }
const sfp_socket_ops sock_ops = {s_attach, s_detach, s_start, s_stop, s_rate, s_info, nullptr, nullptr};

void u_attach(void* u, sfp_bus*) { calls.push_back(u == &up_token ? "up attach" : "up attach ?"); }
void u_detach(void*, sfp_bus*) { calls.push_back("up detach"); }
int u_insert(void*, const sfp_eeprom_id* id) { return calls.push_back("up insert"), int(id->base[0]); }
void u_remove(void*) { calls.push_back("up remove"); }
int u_start(void*) { return calls.push_back("up start"), 7; }
void u_stop(void*) { calls.push_back("up stop"); }
void u_down(void*) { calls.push_back("up link_down"); }
void u_up(void*) { calls.push_back("up link_up"); }
int u_connect(void*, phy_device*) { return calls.push_back("up connect_phy"), connect_result; }
void u_disconnect(void*) { calls.push_back("up disconnect_phy"); }
const sfp_upstream_ops up_ops = {u_attach, u_detach, u_insert, u_remove, u_start,
                                 u_stop,   u_down,   u_up,     u_connect, u_disconnect};

const sfp_eeprom_id* record(const char* name)
{
    for (const sfp_test_record& r : sfp_test_records)
        if (!std::strcmp(r.name, name))
            return reinterpret_cast<const sfp_eeprom_id*>(r.data);
    return nullptr;
}

struct SfpBus : ::testing::Test {
    device sockdev{};
    phy_device* fake_phy = reinterpret_cast<phy_device*>(&sock_token);  // never dereferenced by the bus
    void SetUp() override
    {
        sockdev.of_node = of_find_node_by_path("/sfp-cage0");
        ASSERT_NE(sockdev.of_node, nullptr);
        calls.clear();
        connect_result = 0;
    }
    sfp_bus* join_upstream()
    {
        sfp_bus* bus = sfp_bus_find_fwnode(fw("/pl-sfp"));
        EXPECT_FALSE(IS_ERR_OR_NULL(bus));
        int ret = sfp_bus_add_upstream(bus, &up_token, &up_ops);
        sfp_bus_put(bus);
        EXPECT_EQ(ret, 0);
        return bus;
    }
};

TEST_F(SfpBus, UpstreamFirstThenSocket)
{
    tracking t;
    sfp_bus* bus = join_upstream();
    EXPECT_EQ(refcount_read(&bus->kref), 1u);
    EXPECT_EQ(take(), "");
    // Events before the socket exists reach nobody.
    sfp_upstream_start(bus);
    EXPECT_TRUE(bus->started);
    EXPECT_EQ(take(), "");

    sfp_bus* sb = sfp_register_socket(&sockdev, &sock_token, &sock_ops);
    ASSERT_EQ(sb, bus);
    EXPECT_TRUE(bus->registered);
    // The started upstream gets a started socket at once.
    EXPECT_EQ(take(), "up link_down\nsock attach\nsock start\nup attach\n");
    EXPECT_EQ(refcount_read(&bus->kref), 2u);

    rtnl_lock();
    EXPECT_EQ(sfp_module_insert(bus, record("sx_1000"), nullptr), 3);  // the identifier byte
    EXPECT_EQ(sfp_module_start(bus), 7);
    sfp_link_up(bus);
    sfp_link_down(bus);
    sfp_module_stop(bus);
    sfp_module_remove(bus);
    EXPECT_EQ(sfp_add_phy(bus, fake_phy), 0);
    EXPECT_EQ(bus->phydev, fake_phy);
    sfp_remove_phy(bus);
    EXPECT_EQ(bus->phydev, nullptr);
    rtnl_unlock();
    EXPECT_EQ(take(),
              "up insert\nup start\nup link_up\nup link_down\nup stop\nup remove\nup connect_phy\n"
              "up disconnect_phy\n");
    sfp_upstream_set_signal_rate(bus, 1250);
    EXPECT_EQ(take(), "sock rate 1250\n");
    EXPECT_EQ(sfp_get_module_info(bus, nullptr), 42);

    // The socket leaves first: the upstream is detached before the socket
    // is stopped and detached.
    sfp_unregister_socket(bus);
    EXPECT_EQ(take(), "up detach\nsock stop\nsock detach\n");
    EXPECT_FALSE(bus->registered);
    sfp_bus_del_upstream(bus);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(t.live(), 0u);
}

TEST_F(SfpBus, SocketFirstThenUpstream)
{
    tracking t;
    sfp_bus* bus = sfp_register_socket(&sockdev, &sock_token, &sock_ops);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(take(), "");
    // Not registered: events do nothing but keep the quirk and the PHY.
    sfp_quirk q{};
    rtnl_lock();
    EXPECT_EQ(sfp_module_insert(bus, record("sx_1000"), &q), 0);
    EXPECT_EQ(bus->sfp_quirk, &q);
    EXPECT_EQ(sfp_module_start(bus), 0);
    EXPECT_EQ(sfp_add_phy(bus, fake_phy), 0);
    rtnl_unlock();
    EXPECT_EQ(take(), "");

    // The upstream joins: link down first, then the stored PHY.
    EXPECT_EQ(join_upstream(), bus);
    EXPECT_EQ(take(), "up link_down\nup connect_phy\nsock attach\nup attach\n");
    sfp_upstream_start(bus);
    sfp_upstream_stop(bus);
    EXPECT_EQ(take(), "sock start\nsock stop\n");

    // The upstream leaves first: detach, then the stored PHY is disconnected.
    sfp_bus_del_upstream(bus);
    EXPECT_EQ(take(), "up detach\nsock detach\nup disconnect_phy\n");
    rtnl_lock();
    sfp_module_remove(bus);
    rtnl_unlock();
    EXPECT_EQ(bus->sfp_quirk, nullptr);
    sfp_unregister_socket(bus);
    EXPECT_EQ(take(), "");
    EXPECT_EQ(t.live(), 0u);
}

TEST_F(SfpBus, ConnectPhyFailureLeavesTheBusUnregistered)
{
    tracking t;
    sfp_bus* bus = sfp_register_socket(&sockdev, &sock_token, &sock_ops);
    ASSERT_NE(bus, nullptr);
    rtnl_lock();
    sfp_add_phy(bus, fake_phy);
    rtnl_unlock();
    connect_result = -EIO;
    sfp_bus* found = sfp_bus_find_fwnode(fw("/pl-sfp"));
    ASSERT_EQ(found, bus);
    EXPECT_EQ(refcount_read(&bus->kref), 2u);
    EXPECT_EQ(sfp_bus_add_upstream(found, &up_token, &up_ops), -EIO);
    EXPECT_EQ(take(), "up link_down\nup connect_phy\n");
    EXPECT_FALSE(bus->registered);
    EXPECT_EQ(bus->upstream_ops, nullptr);
    EXPECT_EQ(bus->upstream, nullptr);
    EXPECT_EQ(refcount_read(&bus->kref), 2u);  // the lookup's and the socket's
    sfp_bus_put(found);

    // The other order: the socket's registration fails the same way and
    // returns none.
    connect_result = 0;
    sfp_unregister_socket(bus);
    EXPECT_EQ(t.live(), 0u);
    bus = join_upstream();
    take();
    rtnl_lock();
    bus->phydev = fake_phy;
    rtnl_unlock();
    connect_result = -ENODEV;
    EXPECT_EQ(sfp_register_socket(&sockdev, &sock_token, &sock_ops), nullptr);
    EXPECT_EQ(take(), "up link_down\nup connect_phy\n");
    EXPECT_EQ(bus->sfp, nullptr);
    EXPECT_EQ(bus->socket_ops, nullptr);
    EXPECT_EQ(refcount_read(&bus->kref), 1u);
    // A PHY added while registered that the upstream refuses is not kept.
    bus->phydev = nullptr;
    sfp_bus_del_upstream(bus);
    EXPECT_EQ(t.live(), 0u);
}

TEST_F(SfpBus, LookupsShareOneBus)
{
    tracking t;
    EXPECT_EQ(sfp_bus_find_fwnode(fw("/pl-none")), nullptr);
    EXPECT_EQ(sfp_bus_find_fwnode(fw("/pl-sfp-off")), nullptr);
    sfp_bus* a = sfp_bus_find_fwnode(fw("/pl-sfp"));
    sfp_bus* b = sfp_bus_find_fwnode(fw("/pl-sfp"));
    ASSERT_FALSE(IS_ERR_OR_NULL(a));
    EXPECT_EQ(a, b);
    EXPECT_EQ(refcount_read(&a->kref), 2u);
    sfp_bus_put(a);
    sfp_bus_put(b);
    EXPECT_EQ(t.live(), 0u);
    sfp_bus_put(nullptr);
    EXPECT_EQ(sfp_bus_add_upstream(nullptr, &up_token, &up_ops), 0);
    sfp_bus_del_upstream(nullptr);
}

// ---- A PHY as the upstream ----

// A PHY driver's upstream table: the library's attach and detach, the rest
// recorded.
const sfp_upstream_ops phy_up_ops = {phy_sfp_attach, phy_sfp_detach, u_insert, u_remove, u_start,
                                     u_stop,         u_down,         u_up,     u_connect, u_disconnect};

// A driver for the test bus's PHYs that looks for a cage behind the PHY
// when it binds.
constexpr u32 CAGE_PHY_ID = 0x01410cc2;
int cage_probe_result;
int cage_probe(phy_device* phydev) { return cage_probe_result = phy_sfp_probe(phydev, &phy_up_ops); }
phy_driver cage_driver = {
    .mdiodrv = {},
    .phy_id = CAGE_PHY_ID,
    .name = "test cage PHY",
    .phy_id_mask = 0xffffffff,
    .probe = cage_probe,
};

// A PHY whose node names a cage joins that cage's bus when its driver
// binds; the bus, once the socket is there, is handed to the PHY's network
// device; starting and stopping the PHY starts and stops the cage; the
// socket leaving takes the bus from the device again, and the driver
// leaving releases the bus. A PHY whose node names none has no bus.
TEST_F(SfpBus, APhyCarriesTheCageItsNodeNames)
{
    test_bus tb;
    tb.create(1u << 1 | 1u << 2, CAGE_PHY_ID);
    phy_device* phy = mdiobus_get_phy(tb.bus, 1);
    phy_device* plain = mdiobus_get_phy(tb.bus, 2);
    ASSERT_NE(phy, nullptr);
    ASSERT_NE(plain, nullptr);
    phy->mdio.dev.fwnode = const_cast<fwnode_handle*>(fw("/pl-sfp"));
    plain->mdio.dev.fwnode = const_cast<fwnode_handle*>(fw("/pl-none"));
    cage_probe_result = -1;
    ASSERT_EQ(phy_driver_register(&cage_driver, nullptr), 0);
    EXPECT_EQ(cage_probe_result, 0);
    EXPECT_EQ(plain->sfp_bus, nullptr);
    sfp_bus* bus = phy->sfp_bus;
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(refcount_read(&bus->kref), 1u);
    EXPECT_FALSE(phy->sfp_bus_attached);

    net_device* ndev = alloc_etherdev_mqs(0, 1, 1);
    ASSERT_NE(ndev, nullptr);
    rtnl_lock();
    ASSERT_EQ(phy_attach_direct(ndev, phy, 0, PHY_INTERFACE_MODE_GMII), 0);
    rtnl_unlock();
    EXPECT_EQ(ndev->sfp_bus, nullptr);
    ASSERT_EQ(sfp_register_socket(&sockdev, &sock_token, &sock_ops), bus);
    EXPECT_TRUE(phy->sfp_bus_attached);
    EXPECT_EQ(ndev->sfp_bus, bus);
    take();

    phy_start(phy);
    EXPECT_EQ(take(), "sock start\n");
    phy_stop(phy);
    EXPECT_EQ(take(), "sock stop\n");

    sfp_unregister_socket(bus);
    EXPECT_FALSE(phy->sfp_bus_attached);
    EXPECT_EQ(ndev->sfp_bus, nullptr);
    rtnl_lock();
    phy_detach(phy);
    rtnl_unlock();
    free_netdev(ndev);
    phy_driver_unregister(&cage_driver);
    EXPECT_EQ(phy->sfp_bus, nullptr);
    // The bus went with the driver: a lookup makes a new one.
    sfp_bus* again = sfp_bus_find_fwnode(fw("/pl-sfp"));
    ASSERT_FALSE(IS_ERR_OR_NULL(again));
    EXPECT_EQ(refcount_read(&again->kref), 1u);
    sfp_bus_put(again);
    phy->mdio.dev.fwnode = nullptr;
    plain->mdio.dev.fwnode = nullptr;
}

// ---- phylink as the upstream ----

constexpr unsigned long CAPS = MAC_CAP_SYM_PAUSE | MAC_CAP_ASYM_PAUSE | MAC_CAP_10HD | MAC_CAP_10FD |
                               MAC_CAP_100HD | MAC_CAP_100FD | MAC_CAP_1000HD | MAC_CAP_1000FD | MAC_CAP_2500FD;

struct SfpPhylink : SfpBus, mac_fixture {
    sfp_bus* bus = nullptr;
    void make(phy_interface_t iface)
    {
        setup(CAPS, {PHY_INTERFACE_MODE_SGMII, PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_2500BASEX});
        mac.pl = phylink_create(&mac.cfg, fw("/pl-sfp"), iface, &mac_ops);
        ASSERT_FALSE(IS_ERR_OR_NULL(mac.pl));
        bus = sfp_register_socket(&sockdev, &sock_token, &sock_ops);
        ASSERT_EQ(bus, mac.pl->sfp_bus);
        EXPECT_EQ(mac.ndev->sfp_bus, bus);
        take();
    }
    void TearDown() override
    {
        if (bus)
            sfp_unregister_socket(bus);
        if (mac.ndev) {
            EXPECT_EQ(mac.ndev->sfp_bus, nullptr);
        }
        teardown();
    }
};

TEST_F(SfpPhylink, OpticalModuleSwitchesInterface)
{
    make(PHY_INTERFACE_MODE_SGMII);
    // The bus reported the module link down when it registered.
    EXPECT_TRUE(test_bit(PHYLINK_DISABLE_LINK, &mac.pl->phylink_disable_state));
    console_capture cap;
    rtnl_lock();
    EXPECT_EQ(sfp_module_insert(bus, record("sx_1000"), nullptr), 0);
    rtnl_unlock();
    EXPECT_TRUE(cap.has("switched to inband/1000base-x link mode")) << log_text;
    EXPECT_EQ(mac.pl->cur_link_an_mode, MLO_AN_INBAND);
    EXPECT_EQ(mac.pl->link_config.interface, PHY_INTERFACE_MODE_1000BASEX);
    EXPECT_EQ(mac.pl->link_port, 3);  // fibre
    EXPECT_TRUE(lm_test(ETHTOOL_LINK_MODE_1000baseX_Full_BIT, mac.pl->supported));
    EXPECT_FALSE(lm_test(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, mac.pl->supported));
    // Stopped: no MAC calls yet.
    EXPECT_EQ(mac.take(), "");

    // Started, the module link still holds the resolve off.
    rtnl_lock();
    phylink_start(mac.pl);
    rtnl_unlock();
    settle();
    EXPECT_EQ(mac.take(), "prepare inband 1000base-x\nconfig inband 1000base-x speed=-1 duplex=255 link=0\n"
                          "finish inband 1000base-x\n");
    EXPECT_EQ(take(), "sock rate 1250\nsock start\n");
    rtnl_lock();
    sfp_link_up(bus);
    rtnl_unlock();
    EXPECT_FALSE(test_bit(PHYLINK_DISABLE_LINK, &mac.pl->phylink_disable_state));
    settle();
    // No PCS: the in-band link stays down.
    EXPECT_EQ(mac.take(), "");
    rtnl_lock();
    sfp_link_down(bus);
    phylink_stop(mac.pl);
    rtnl_unlock();
    EXPECT_TRUE(test_bit(PHYLINK_DISABLE_LINK, &mac.pl->phylink_disable_state));
}

int s_eeprom(void*, ethtool_eeprom* ee, u8* buf)
{
    for (u32 i = 0; i < ee->len; i++)
        buf[i] = u8(ee->offset + i);
    return 0;
}

TEST_F(SfpPhylink, EthtoolModuleOperationsReachTheSocket)
{
    make(PHY_INTERFACE_MODE_SGMII);
    static const sfp_socket_ops ops = {s_attach, s_detach, s_start, s_stop, s_rate, s_info, s_eeprom, nullptr};
    bus->socket_ops = &ops;
    ethtool_modinfo mi{};
    EXPECT_EQ(ethtool_get_module_info_call(mac.ndev, &mi), 42);
    ethtool_eeprom ee{};
    ee.offset = 10;
    ee.len = 4;
    u8 data[4] = {};
    EXPECT_EQ(ethtool_get_module_eeprom_call(mac.ndev, &ee, data), 0);
    EXPECT_EQ(data[0], 10);
    EXPECT_EQ(data[3], 13);
    bus->socket_ops = &sock_ops;
    // Without the bus the driver's slots answer (none here).
    sfp_unregister_socket(bus);
    bus = nullptr;
    EXPECT_EQ(mac.ndev->sfp_bus, nullptr);
    EXPECT_EQ(ethtool_get_module_info_call(mac.ndev, &mi), -EOPNOTSUPP);
}

TEST_F(SfpPhylink, PreferenceOrderPicks2500BaseX)
{
    make(PHY_INTERFACE_MODE_SGMII);
    console_capture cap;
    rtnl_lock();
    EXPECT_EQ(sfp_module_insert(bus, record("fc_400"), nullptr), 0);
    rtnl_unlock();
    EXPECT_TRUE(cap.has("switched to inband/2500base-x link mode")) << log_text;
    EXPECT_EQ(mac.pl->link_config.interface, PHY_INTERFACE_MODE_2500BASEX);
}

TEST_F(SfpPhylink, ModuleWithoutCommonInterfaceIsRejected)
{
    make(PHY_INTERFACE_MODE_SGMII);
    console_capture cap;
    rtnl_lock();
    EXPECT_EQ(sfp_module_insert(bus, record("lr_10g"), nullptr), -EINVAL);
    rtnl_unlock();
    EXPECT_TRUE(cap.has("unsupported SFP module: no common interface modes")) << log_text;
    EXPECT_EQ(mac.pl->link_config.interface, PHY_INTERFACE_MODE_SGMII);
    EXPECT_FALSE(cap.has("switched"));
}

TEST_F(SfpPhylink, CopperModuleWaitsForItsPhy)
{
    make(PHY_INTERFACE_MODE_1000BASEX);
    console_capture cap;
    rtnl_lock();
    EXPECT_EQ(sfp_module_insert(bus, record("copper_1000t"), nullptr), 0);
    rtnl_unlock();
    // A PHY may follow: nothing configured yet.
    EXPECT_FALSE(cap.has("switched")) << log_text;
    EXPECT_TRUE(mac.pl->sfp_may_have_phy);
    EXPECT_EQ(mac.pl->link_config.interface, PHY_INTERFACE_MODE_1000BASEX);
    EXPECT_EQ(mac.pl->link_port, 2);  // still MII
    // No PHY came by module start: the optical configuration runs now and
    // prefers sgmii.
    rtnl_lock();
    EXPECT_EQ(sfp_module_start(bus), 0);
    rtnl_unlock();
    EXPECT_TRUE(cap.has("switched to inband/sgmii link mode")) << log_text;
    EXPECT_EQ(mac.pl->link_port, 0);  // twisted pair
    EXPECT_TRUE(lm_test(ETHTOOL_LINK_MODE_1000baseT_Full_BIT, mac.pl->supported));
}

TEST_F(SfpPhylink, OpticalModuleStartDoesNothingMore)
{
    make(PHY_INTERFACE_MODE_SGMII);
    rtnl_lock();
    EXPECT_EQ(sfp_module_insert(bus, record("sx_1000"), nullptr), 0);
    console_capture cap;
    EXPECT_EQ(sfp_module_start(bus), 0);
    sfp_module_stop(bus);
    sfp_module_remove(bus);
    rtnl_unlock();
    EXPECT_FALSE(cap.has("switched")) << log_text;
    // Nothing is undone at removal.
    EXPECT_EQ(mac.pl->link_config.interface, PHY_INTERFACE_MODE_1000BASEX);
}

struct module_phy_row {
    const char* what;
    bool c45;
    u32 pma_id;
    const char* switched;
    u8 mode;
    bool attaches;  // this PHY library binds no Clause-45 driver to the model
};

TEST_F(SfpPhylink, ModulePhyConnectsInTheModeItsIdentifierGives)
{
    const module_phy_row rows[] = {
        {"clause 22", false, 0, "switched to inband/sgmii link mode", MLO_AN_INBAND, true},
        {"clause 45, other low nibble", true, 0xae02515c, "switched to phy/sgmii link mode", MLO_AN_PHY, false},
        {"clause 45, other identifier", true, 0xae025160, "switched to inband/sgmii link mode", MLO_AN_INBAND,
         false},
    };
    for (const module_phy_row& row : rows) {
        SCOPED_TRACE(row.what);
        make(PHY_INTERFACE_MODE_1000BASEX);
        test_bus tb;
        tb.create(1u << 1);
        phy_device* phy = mdiobus_get_phy(tb.bus, 1);
        ASSERT_NE(phy, nullptr);
        phy->is_c45 = row.c45;
        phy->c45_ids.device_ids[1] = row.pma_id;
        // What a PHY driver's probe would have filled in: 10/100/1000 BASE-T.
        lm_zero(phy->supported);
        for (unsigned b : {ETHTOOL_LINK_MODE_10baseT_Half_BIT, ETHTOOL_LINK_MODE_10baseT_Full_BIT,
                           ETHTOOL_LINK_MODE_100baseT_Half_BIT, ETHTOOL_LINK_MODE_100baseT_Full_BIT,
                           ETHTOOL_LINK_MODE_1000baseT_Full_BIT, ETHTOOL_LINK_MODE_Autoneg_BIT,
                           ETHTOOL_LINK_MODE_TP_BIT, ETHTOOL_LINK_MODE_MII_BIT})
            lm_set(b, phy->supported);
        lm_copy(phy->advertising, phy->supported);
        console_capture cap;
        rtnl_lock();
        EXPECT_EQ(sfp_module_insert(bus, record("copper_1000t"), nullptr), 0);
        int ret = sfp_add_phy(bus, phy);
        rtnl_unlock();
        // The mode and interface are chosen before the PHY is attached.
        EXPECT_TRUE(cap.has(row.switched)) << log_text;
        EXPECT_EQ(mac.pl->cur_link_an_mode, row.mode);
        EXPECT_EQ(mac.pl->link_config.interface, PHY_INTERFACE_MODE_SGMII);
        if (!row.attaches) {
            // A refused PHY is not kept by the bus.
            EXPECT_LT(ret, 0);
            EXPECT_EQ(mac.pl->phydev, nullptr);
            EXPECT_EQ(bus->phydev, nullptr);
            phy->is_c45 = false;
            sfp_unregister_socket(bus);
            bus = nullptr;
            teardown();
            tb.destroy();
            continue;
        }
        EXPECT_EQ(ret, 0);
        EXPECT_TRUE(cap.has("PHY [")) << log_text;
        EXPECT_EQ(mac.pl->phydev, phy);
        EXPECT_EQ(bus->phydev, phy);
        // The PHY's host interfaces: the SFP set the MAC supports.
        EXPECT_TRUE(phy_interface_test(phy->host_interfaces, PHY_INTERFACE_MODE_SGMII));
        EXPECT_TRUE(phy_interface_test(phy->host_interfaces, PHY_INTERFACE_MODE_2500BASEX));
        EXPECT_FALSE(phy_interface_test(phy->host_interfaces, PHY_INTERFACE_MODE_10GBASER));
        // With its PHY the module start starts it instead of configuring.
        rtnl_lock();
        EXPECT_EQ(sfp_module_start(bus), 0);
        sfp_module_stop(bus);
        sfp_remove_phy(bus);
        rtnl_unlock();
        EXPECT_EQ(mac.pl->phydev, nullptr);
        EXPECT_EQ(bus->phydev, nullptr);
        phy->is_c45 = false;
        sfp_unregister_socket(bus);
        bus = nullptr;
        teardown();
        tb.destroy();
    }
}

}  // namespace
