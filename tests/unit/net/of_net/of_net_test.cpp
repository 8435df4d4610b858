// The device-tree network helpers on nodes compiled by dtc: PHY modes by
// name in any case, the MAC address properties in their order with their
// checks, and the address written back into the node.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_net.h>

namespace {

using namespace orvek;

device_node* tree()
{
    static std::vector<char> blob;
    static device_node* root = nullptr;
    if (!root) {
        std::ifstream in(ORVEK_OF_NET_DTB, std::ios::binary);
        blob.assign(std::istreambuf_iterator<char>(in), {});
        EXPECT_FALSE(blob.empty());
        of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(blob.data()), nullptr, &root);
    }
    return root;
}

device_node* node(const char* name)
{
    device_node* np = of_get_child_by_name(tree(), name);
    EXPECT_NE(np, nullptr) << name;
    return np;
}

TEST(OfNet, PhyModeByNameInAnyCase)
{
    struct {
        const char* node;
        int result;
        int mode;
    } cases[] = {
        {"mode-caps", 0, 10},       {"mode-unknown", -ENODEV, 0}, {"mode-fallback", 0, 4},
        {"mode-empty", 0, 0},       {"mode-none", -EINVAL, 0},
    };
    for (const auto& c : cases) {
        int mode = 99;
        EXPECT_EQ(of_get_phy_mode(node(c.node), &mode), c.result) << c.node;
        EXPECT_EQ(mode, c.mode) << c.node;
    }
}

std::vector<u8> mac_property(device_node* np)
{
    int len = 0;
    const void* v = of_get_property(np, "mac-address", &len);
    if (!v)
        return {};
    auto* b = static_cast<const u8*>(v);
    return std::vector<u8>(b, b + len);
}

TEST(OfNet, MacAddressFromTheFirstValidPropertyWrittenBack)
{
    struct {
        const char* node;
        int result;
        std::vector<u8> addr;
    } cases[] = {
        {"mac-zero-then-local", 0, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"mac-multicast-then-address", 0, {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}},
        {"mac-first", 0, {0x02, 0x01, 0x02, 0x03, 0x04, 0x05}},
        // A 5-byte property is ignored; no memory cell holds one either.
        {"mac-short", -ENOENT, {}},
    };
    for (const auto& c : cases) {
        device_node* np = node(c.node);
        u8 addr[6] = {};
        EXPECT_EQ(of_get_mac_address(np, addr), c.result) << c.node;
        if (c.result)
            continue;
        EXPECT_EQ(std::vector<u8>(addr, addr + 6), c.addr) << c.node;
        EXPECT_EQ(mac_property(np), c.addr) << c.node;
        // A second read finds the written-back address first.
        u8 again[6] = {};
        EXPECT_EQ(of_get_mac_address(np, again), 0);
        EXPECT_EQ(std::vector<u8>(again, again + 6), c.addr) << c.node;
    }
    EXPECT_EQ(mac_property(node("mac-short")).size(), 5u);
    u8 addr[6];
    EXPECT_EQ(of_get_mac_address(nullptr, addr), -ENODEV);
}

}  // namespace

#include <orvek/etherdevice.h>
#include <orvek/rtnetlink.h>

#include "test_nic.h"

namespace {

using namespace orvek;

// A platform device's address is its tree node's; a node without one, or
// no node, is -ENODEV whatever the tree look-up said.
TEST(OfNet, PlatformAddressOfTheDevicesNode)
{
    static device pdev;
    pdev = device{};
    device_initialize(&pdev);
    pdev.release = [](device*) {};  // static: nothing to free
    struct {
        const char* node;
        int result;
        std::vector<u8> addr;
    } cases[] = {
        {"mac-first", 0, {0x02, 0x01, 0x02, 0x03, 0x04, 0x05}},
        {"mac-short", -ENODEV, {}},
        {nullptr, -ENODEV, {}},
    };
    net_device* nic = test_nic::alloc(test_nic::options{});
    ASSERT_NE(nic, nullptr);
    for (const auto& c : cases) {
        pdev.of_node = c.node ? node(c.node) : nullptr;
        u8 addr[6] = {};
        EXPECT_EQ(eth_platform_get_mac_address(&pdev, addr), c.result) << (c.node ? c.node : "none");
        u8 before[6];
        std::memcpy(before, nic->dev_addr, 6);
        rtnl_lock();
        EXPECT_EQ(platform_get_ethdev_address(&pdev, nic), c.result);
        rtnl_unlock();
        if (c.result == 0) {
            EXPECT_EQ(std::vector<u8>(addr, addr + 6), c.addr);
            EXPECT_EQ(std::vector<u8>(nic->dev_addr, nic->dev_addr + 6), c.addr);
        } else {
            EXPECT_EQ(std::memcmp(nic->dev_addr, before, 6), 0);
        }
    }
    pdev.of_node = nullptr;
    free_netdev(nic);
    put_device(&pdev);
}

}  // namespace

// ---- Managed allocation and registration ----

#include <orvek/device.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/platform_device.h>
#include <orvek/rtnetlink.h>

#include "test_nic.h"

namespace {

using namespace orvek;

struct event_log {
    notifier_block nb{};
    static inline std::vector<std::string> events;
    static int call(notifier_block*, unsigned long ev, void* ptr)
    {
        net_device* dev = netdev_notifier_info_to_dev(ptr);
        if (ev == NETDEV_REGISTER || ev == NETDEV_UNREGISTER)
            events.push_back(std::string(netdev_cmd_to_name(ev)) + " " + dev->name);
        return 0;
    }
    event_log()
    {
        nb.notifier_call = call;
        EXPECT_EQ(register_netdevice_notifier(&nb), 0);
        // The registration replays the devices that exist already (lo).
        events.clear();
    }
    ~event_log() { unregister_netdevice_notifier(&nb); }
};

// A driver that fills no operation.
const net_device_ops no_ops = {};

// Releasing the driver's managed records (as unbinding does) unregisters
// the device first and frees it after; a free first would leave the
// unregistration working on freed memory.
TEST(Devres, ReleaseUnregistersThenFrees)
{
    platform_device* pdev = platform_device_register_simple("devres-net", -1, nullptr, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
    net_device* ndev = devm_alloc_etherdev_mqs(&pdev->dev, 0, 2, 1);
    ASSERT_NE(ndev, nullptr);
    EXPECT_EQ(ndev->num_tx_queues, 2u);
    ndev->dev.parent = &pdev->dev;
    ndev->netdev_ops = &no_ops;
    {
        event_log log;
        ASSERT_EQ(devm_register_netdev(&pdev->dev, ndev), 0);
        std::string name = ndev->name;
        EXPECT_EQ(ndev->reg_state, NETREG_REGISTERED);
        devres_release_all(&pdev->dev);
        rtnl_lock();
        EXPECT_EQ(__dev_get_by_name(&init_net, name.c_str()), nullptr);
        rtnl_unlock();
        EXPECT_EQ(log.events, (std::vector<std::string>{"NETDEV_REGISTER " + name, "NETDEV_UNREGISTER " + name}));
    }
    platform_device_unregister(pdev);
}

TEST(Devres, OnlyManagedDevicesOfTheSameDevice)
{
    platform_device* a = platform_device_register_simple("devres-net", 1, nullptr, 0);
    platform_device* b = platform_device_register_simple("devres-net", 2, nullptr, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(a));
    ASSERT_FALSE(IS_ERR_OR_NULL(b));
    net_device* plain = test_nic::alloc();
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(devm_register_netdev(&a->dev, plain), -EINVAL);
    EXPECT_EQ(plain->reg_state, NETREG_UNINITIALIZED);
    free_netdev(plain);
    net_device* of_a = devm_alloc_etherdev_mqs(&a->dev, 0, 1, 1);
    ASSERT_NE(of_a, nullptr);
    EXPECT_EQ(devm_register_netdev(&b->dev, of_a), -EINVAL);
    EXPECT_EQ(of_a->reg_state, NETREG_UNINITIALIZED);
    platform_device_unregister(b);
    platform_device_unregister(a);  // frees of_a
}

}  // namespace
