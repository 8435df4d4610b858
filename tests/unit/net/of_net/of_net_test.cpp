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
