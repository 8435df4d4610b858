// The legacy bridge ioctls called as the socket layer calls them, from a
// task with user memory: the deviceless commands, bridges and ports by
// name, and the device-private records compared byte for byte.
#include <cstring>

#include "bridge_support.h"
#include "support/as_caller.h"

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability_abi.h>
#include <orvek/host/platform.h>
#include <orvek/if.h>
#include <orvek/net.h>
#include <orvek/page_layout.h>
#include <orvek/sched.h>
#include <orvek/socket_abi.h>
#include <orvek/uaccess.h>

namespace brtest {
namespace {

using test_support::as_caller;
using test_support::CAP;

constexpr unsigned long UMEM = 0x20000000;

class BridgeIoctl : public ::testing::Test {
protected:
    unsigned long saved_dir = 0;
    void SetUp() override
    {
        saved_dir = current->thread.page_dir;
        unsigned long pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        ASSERT_EQ(host_user_map(pgdir, UMEM, 4 * PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
    }
    void TearDown() override
    {
        current->thread.page_dir = saved_dir;
        local_flush_tlb_all();
    }
    template <typename T> static void __user* put(unsigned long at, const T& v)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof v), 0u);
        return reinterpret_cast<void __user*>(at);
    }
    static bytes get(unsigned long at, size_t n)
    {
        bytes b(n);
        EXPECT_EQ(copy_from_user(b.data(), reinterpret_cast<const void __user*>(at), n), 0u);
        return b;
    }
    static int deviceless(u32 cmd, u32 a1, u32 a2)
    {
        u32 args[3] = {cmd, a1, a2};
        return br_ioctl_call(&init_net, SIOCGIFBR, put(UMEM, args));
    }
    static int by_name(unsigned cmd, const char* name)
    {
        char buf[16] = {};
        std::strncpy(buf, name, 15);
        return br_ioctl_call(&init_net, cmd, put(UMEM, buf));
    }
    static int port_cmd(unsigned cmd, const char* brname, int ifindex)
    {
        ifreq r{};
        std::strncpy(r.ifr_name, brname, sizeof r.ifr_name - 1);
        r.ifr_ifindex = ifindex;
        return br_ioctl_call(&init_net, cmd, put(UMEM, r));
    }
    // A device-private command on dev, as the socket layer passes it: the
    // request names the device and points at the four command words.
    static int priv(net_device* dev, u32 cmd, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0)
    {
        u32 args[4] = {cmd, a1, a2, a3};
        void __user* data = put(UMEM + 64, args);
        ifreq r{};
        std::strncpy(r.ifr_name, dev->name, sizeof r.ifr_name - 1);
        r.ifr_data = data;
        return dev_ioctl(&init_net, SIOCDEVPRIVATE, &r, data, nullptr);
    }
};

TEST_F(BridgeIoctl, deviceless_commands)
{
    bridge b1, b2;
    EXPECT_EQ(deviceless(BRCTL_GET_VERSION, 0, 0), 1);
    EXPECT_EQ(deviceless(BRCTL_GET_BRIDGES, UMEM + 256, 2048), -ENOMEM);
    EXPECT_EQ(deviceless(BRCTL_GET_BRIDGES, UMEM + 256, 0), 0);
    ASSERT_EQ(deviceless(BRCTL_GET_BRIDGES, UMEM + 256, 8), 2);
    bytes got = get(UMEM + 256, 8);
    int idx[2];
    std::memcpy(idx, got.data(), 8);
    EXPECT_EQ(idx[0], b1.dev->ifindex);
    EXPECT_EQ(idx[1], b2.dev->ifindex);
    EXPECT_EQ(deviceless(99, 0, 0), -EOPNOTSUPP);
}

TEST_F(BridgeIoctl, bridges_and_ports_by_name)
{
    port_nic p(1);
    ASSERT_EQ(by_name(SIOCBRADDBR, "brt0"), 0);
    net_device* dev;
    {
        rtnl lock;
        dev = __dev_get_by_name(&init_net, "brt0");
    }
    ASSERT_NE(dev, nullptr);
    EXPECT_TRUE(netif_is_bridge_master(dev));
    EXPECT_EQ(by_name(SIOCBRDELBR, "tp1"), -EPERM) << "not a bridge";
    EXPECT_EQ(port_cmd(SIOCBRADDIF, "tp1", p.dev->ifindex), -EOPNOTSUPP);
    EXPECT_EQ(port_cmd(SIOCBRADDIF, "nosuch", p.dev->ifindex), -ENODEV);
    EXPECT_EQ(port_cmd(SIOCBRADDIF, "brt0:5", p.dev->ifindex), 0) << "the label is cut";
    EXPECT_TRUE(netif_is_bridge_port(p.dev));
    EXPECT_EQ(port_cmd(SIOCBRADDIF, "brt0", 9999), -EINVAL) << "unknown index";
    EXPECT_EQ(port_cmd(SIOCBRDELIF, "brt0", p.dev->ifindex), 0);
    EXPECT_FALSE(netif_is_bridge_port(p.dev));
    {
        rtnl lock;
        ASSERT_EQ(dev_open(dev, nullptr), 0);
    }
    EXPECT_EQ(by_name(SIOCBRDELBR, "brt0"), -EBUSY) << "up";
    {
        rtnl lock;
        dev_close(dev);
    }
    EXPECT_EQ(by_name(SIOCBRDELBR, "brt0"), 0);
    EXPECT_EQ(by_name(SIOCBRDELBR, "brt0"), -ENXIO);
}

TEST_F(BridgeIoctl, unprivileged_callers_read_but_change_nothing)
{
    bridge b;
    port_nic p(1);
    ASSERT_EQ(b.add(p), 0);
    as_caller who(orvek::kuid_t{65534}, orvek::kgid_t{65534}, 0);
    EXPECT_EQ(by_name(SIOCBRADDBR, "brt9"), -EPERM);
    EXPECT_EQ(port_cmd(SIOCBRDELIF, b.dev->name, p.dev->ifindex), -EPERM);
    EXPECT_EQ(priv(b.dev, BRCTL_GET_BRIDGE_INFO, UMEM + 512), 0);
    EXPECT_EQ(priv(b.dev, BRCTL_GET_PORT_INFO, UMEM + 512, 1), 0);
    EXPECT_EQ(priv(b.dev, BRCTL_GET_FDB_ENTRIES, UMEM + 512, 4, 0), 2) << "the port's local entries (no VID, VID 1)";
    const u32 changes[] = {BRCTL_DEL_IF, BRCTL_SET_BRIDGE_FORWARD_DELAY, BRCTL_SET_BRIDGE_HELLO_TIME,
                           BRCTL_SET_BRIDGE_MAX_AGE, BRCTL_SET_AGEING_TIME, BRCTL_SET_BRIDGE_STP_STATE,
                           BRCTL_SET_BRIDGE_PRIORITY, BRCTL_SET_PORT_PRIORITY, BRCTL_SET_PATH_COST};
    for (u32 c : changes)
        EXPECT_EQ(priv(b.dev, c, c == BRCTL_DEL_IF ? u32(p.dev->ifindex) : 1, 1), -EPERM) << c;
    EXPECT_TRUE(netif_is_bridge_port(p.dev));
    EXPECT_EQ(b.br->stp_enabled, BR_NO_STP);
}

TEST_F(BridgeIoctl, the_bridge_record_byte_for_byte)
{
    bridge b;
    port_nic p(1);
    ASSERT_EQ(b.add(p), 0);
    ASSERT_EQ(priv(b.dev, BRCTL_SET_BRIDGE_PRIORITY, 0x1234), 0);
    ASSERT_EQ(priv(b.dev, BRCTL_SET_AGEING_TIME, 12345), 0);
    sleep_ticks(2);  // the ageing work runs at once and re-arms itself
    ASSERT_EQ(priv(b.dev, BRCTL_GET_BRIDGE_INFO, UMEM + 512), 0);
    bytes r = get(UMEM + 512, 72);
    auto u32_at = [&](size_t off) {
        u32 v;
        std::memcpy(&v, r.data() + off, 4);
        return v;
    };
    const bytes id = {0x12, 0x34, 0x02, 0xaa, 0x00, 0x00, 0x00, 0x01};
    EXPECT_EQ(bytes(r.begin(), r.begin() + 8), id) << "designated root";
    EXPECT_EQ(bytes(r.begin() + 8, r.begin() + 16), id) << "bridge id";
    EXPECT_EQ(u32_at(16), 0u);
    EXPECT_EQ(u32_at(20), 2000u);
    EXPECT_EQ(u32_at(24), 200u);
    EXPECT_EQ(u32_at(28), 1500u);
    EXPECT_EQ(u32_at(32), 2000u);
    EXPECT_EQ(u32_at(36), 200u);
    EXPECT_EQ(u32_at(40), 1500u);
    EXPECT_EQ(r[44], 0);
    EXPECT_EQ(r[45], 0);
    EXPECT_EQ(r[46], 0) << "no root port";
    EXPECT_EQ(r[47], 0) << "STP off";
    EXPECT_EQ(u32_at(48), 12345u);
    EXPECT_EQ(u32_at(52), 0u) << "garbage-collection interval";
    EXPECT_EQ(u32_at(56), 0u) << "hello timer stopped with STP off";
    EXPECT_GT(u32_at(68), 12000u) << "the ageing work is due after the ageing time";
    EXPECT_LE(u32_at(68), 12345u);

    ASSERT_EQ(priv(b.dev, BRCTL_SET_BRIDGE_STP_STATE, 1), 0);
    ASSERT_EQ(priv(b.dev, BRCTL_GET_BRIDGE_INFO, UMEM + 512), 0);
    r = get(UMEM + 512, 72);
    EXPECT_EQ(r[47], 1);
    EXPECT_GT(u32_at(56), 0u) << "hello timer running";
    EXPECT_LE(u32_at(56), 200u);
}

TEST_F(BridgeIoctl, the_port_list_and_port_record)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    ASSERT_EQ(priv(b.dev, BRCTL_GET_PORT_LIST, UMEM + 1024, 0), 256);
    bytes l = get(UMEM + 1024, 256 * 4);
    std::vector<int> idx(256);
    std::memcpy(idx.data(), l.data(), l.size());
    for (int i = 0; i < 256; i++) {
        const int want = i == 1 ? p1.dev->ifindex : i == 2 ? p2.dev->ifindex : 0;
        EXPECT_EQ(idx[size_t(i)], want) << i;
    }
    EXPECT_EQ(priv(b.dev, BRCTL_GET_PORT_INFO, UMEM + 512, 7), -EINVAL);
    // A number past 16 bits is no port, not the port of its low half.
    EXPECT_EQ(priv(b.dev, BRCTL_GET_PORT_INFO, UMEM + 512, 0x10001), -EINVAL);
    EXPECT_EQ(priv(b.dev, BRCTL_SET_PATH_COST, 0x10002, 77), -EINVAL);
    ASSERT_EQ(priv(b.dev, BRCTL_SET_PATH_COST, 2, 77), 0);
    ASSERT_EQ(priv(b.dev, BRCTL_GET_PORT_INFO, UMEM + 512, 2), 0);
    bytes r = get(UMEM + 512, 48);
    auto u16_at = [&](size_t off) {
        u16 v;
        std::memcpy(&v, r.data() + off, 2);
        return v;
    };
    auto u32_at = [&](size_t off) {
        u32 v;
        std::memcpy(&v, r.data() + off, 4);
        return v;
    };
    net_bridge_port* np = b.port(p2);
    EXPECT_EQ(0, std::memcmp(r.data(), &np->designated_root, 8));
    EXPECT_EQ(0, std::memcmp(r.data() + 8, &np->designated_bridge, 8));
    EXPECT_EQ(u16_at(16), (32u << 10) | 2u);
    EXPECT_EQ(u16_at(18), np->designated_port);
    EXPECT_EQ(u32_at(20), 77u);
    EXPECT_EQ(u32_at(24), np->designated_cost);
    EXPECT_EQ(r[28], BR_STATE_FORWARDING);
    EXPECT_EQ(r[31], 0);
    EXPECT_EQ(u32_at(44), 0u);
    EXPECT_EQ(priv(b.dev, BRCTL_SET_PORT_PRIORITY, 2, 64), -ERANGE);
    EXPECT_EQ(priv(b.dev, BRCTL_SET_PORT_PRIORITY, 9, 1), -EINVAL) << "no such port";
    EXPECT_EQ(priv(b.dev, 12), -EOPNOTSUPP);
}

TEST_F(BridgeIoctl, fdb_records_are_capped_at_one_page)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    for (int i = 0; i < 300; i++) {
        bytes src = {0x02, 0x33, 0x00, 0x00, uint8_t(i >> 8), uint8_t(i)};
        p1.receive(eth_frame(broadcast_mac, src, 0x88b5, dptest::payload_of(46)));
    }
    EXPECT_EQ(priv(b.dev, BRCTL_GET_FDB_ENTRIES, UMEM + 4096, 1000, 0), 256);
    EXPECT_EQ(priv(b.dev, BRCTL_GET_FDB_ENTRIES, UMEM + 4096, 10, 295), 9)
        << "300 learned and 4 local records (no VID and VID 1 per port), 295 skipped";
}

}  // namespace
}  // namespace brtest
