// The generic self-tests on a test NIC whose wire a kernel thread loops back
// into its receive ring: the names, the result table with and without
// carrier and without the offline flag, and the test frames as the
// protocol analyser reads them.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_in_task.h"
#include "support/tshark.h"
#include "test_nic.h"

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/kthread.h>
#include <orvek/mmzone.h>
#include <orvek/net_selftests.h>
#include <orvek/mutex.h>
#include <orvek/netdevice.h>
#include <orvek/phy.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>

namespace {

using namespace orvek;

struct looped_nic {
    net_device* dev;
    std::atomic<bool> loop{true};
    task_struct* looper = nullptr;
    size_t looped = 0;
    looped_nic()
    {
        test_nic::options o;
        o.name = "st%d";
        o.data = true;
        dev = test_nic::alloc(o);
        EXPECT_NE(dev, nullptr);
        const u8 addr[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
        eth_hw_addr_set(dev, addr);
        EXPECT_EQ(register_netdev(dev), 0);
        rtnl_lock();
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        test_nic::set_carrier(dev, true);
        // The wire: every frame sent comes back in, and is completed.
        looper = test_support::spawn_kthread(
            [this] {
                while (!kthread_should_stop()) {
                    test_nic::data_path& d = test_nic::data(dev);
                    while (loop && looped < d.wire.size())
                        test_nic::receive(dev, 0, d.wire[looped++]);
                    test_nic::complete_tx(dev, 0);
                    msleep(1);
                }
            },
            "wire_loop", false);
        EXPECT_NE(looper, nullptr);
    }
    ~looped_nic()
    {
        kthread_stop(looper);
        rtnl_lock();
        dev_close(dev);
        rtnl_unlock();
        unregister_netdev(dev);
        free_netdev(dev);
    }
    std::vector<long long> run(u32 flags, u32* out_flags)
    {
        alignas(8) unsigned char req[sizeof(ethtool_test) + 7 * sizeof(u64)] = {};
        auto* t = reinterpret_cast<ethtool_test*>(req);
        t->flags = flags;
        t->len = 7;
        for (unsigned i = 0; i < 7; i++)
            t->data[i] = 0x5a5a;
        rtnl_lock();
        net_selftest(dev, t, t->data);
        rtnl_unlock();
        *out_flags = t->flags;
        std::vector<long long> r;
        for (unsigned i = 0; i < 7; i++)
            r.push_back(static_cast<long long>(t->data[i]));
        return r;
    }
};

TEST(NetSelftests, Names)
{
    EXPECT_EQ(net_selftest_get_count(), 7);
    u8 buf[7 * ETH_GSTRING_LEN];
    std::memset(buf, 0x7f, sizeof buf);
    net_selftest_get_strings(buf);
    const char* names[] = {" 1. Carrier                       ", " 2. PHY dev is present            ",
                           " 3. PHY internal loopback, enable ", " 4. PHY internal loopback, UDP    ",
                           " 5. PHY internal loopback, MTU    ", " 6. PHY internal loopback, TCP    ",
                           " 7. PHY internal loopback, disable"};
    // "%2d. " and 30 characters are 34: each slot holds the first 31 of them
    // and the terminator.
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + i * ETH_GSTRING_LEN)), std::string(names[i], 31)) << i;
        EXPECT_EQ(buf[i * ETH_GSTRING_LEN + 31], 0) << i;
    }
}

TEST(NetSelftests, TheResultTable)
{
    looped_nic n;
    u32 flags;
    // Without PHY the PHY tests answer "not supported" and fail nothing; the
    // frames come back through the wire loop.
    EXPECT_EQ(n.run(ETH_TEST_FL_OFFLINE, &flags),
              (std::vector<long long>{0, -EOPNOTSUPP, -EOPNOTSUPP, 0, 0, 0, -EOPNOTSUPP}));
    EXPECT_EQ(flags, ETH_TEST_FL_OFFLINE);

    // Without the offline flag nothing runs.
    size_t sent = test_nic::data(n.dev).wire.size();
    EXPECT_EQ(n.run(0, &flags), (std::vector<long long>(7, 0)));
    EXPECT_EQ(flags, ETH_TEST_FL_FAILED);
    EXPECT_EQ(n.run(ETH_TEST_FL_OFFLINE | 4, &flags), (std::vector<long long>(7, 0)));
    EXPECT_EQ(flags, ETH_TEST_FL_OFFLINE | 4 | ETH_TEST_FL_FAILED);
    EXPECT_EQ(test_nic::data(n.dev).wire.size(), sent);

    // Frames that never come back time out.
    n.loop = false;
    std::vector<long long> r = n.run(ETH_TEST_FL_OFFLINE, &flags);
    EXPECT_EQ(r[3], -ETIMEDOUT);
    EXPECT_EQ(r[5], -ETIMEDOUT);
    EXPECT_EQ(flags, ETH_TEST_FL_OFFLINE | ETH_TEST_FL_FAILED);
    n.loop = true;

    // Without carrier the first test fails the run.
    test_nic::set_carrier(n.dev, false);
    r = n.run(ETH_TEST_FL_OFFLINE, &flags);
    EXPECT_EQ(r[0], -ENOLINK);
    EXPECT_EQ(r[1], -EOPNOTSUPP);
    EXPECT_TRUE(flags & ETH_TEST_FL_FAILED);
}

TEST(NetSelftests, AFrameTheDriverDoesNotTakeIsFreed)
{
    looped_nic n;
    msleep(5);  // the wire loop runs before it is stopped again
    netif_tx_stop_queue(netdev_get_tx_queue(n.dev, 0));
    u32 flags;
    std::vector<long long> r = n.run(ETH_TEST_FL_OFFLINE, &flags);
    EXPECT_EQ(r[3], -ENETUNREACH);
    EXPECT_EQ(r[4], -ENETUNREACH);
    EXPECT_EQ(r[5], -ENETUNREACH);
    EXPECT_TRUE(flags & ETH_TEST_FL_FAILED);
    // Three frames a run, about three kilobytes: a hundred runs would hold
    // some seventy pages if the frames stayed allocated.
    unsigned long before = global_zone_page_state(NR_FREE_PAGES);
    for (int i = 0; i < 100; i++)
        n.run(ETH_TEST_FL_OFFLINE, &flags);
    unsigned long after = global_zone_page_state(NR_FREE_PAGES);
    EXPECT_LT(before > after ? before - after : 0, 20u);
    netif_tx_wake_queue(netdev_get_tx_queue(n.dev, 0));
}

TEST(NetSelftests, TheTestFrames)
{
    looped_nic n;
    u32 flags;
    n.run(ETH_TEST_FL_OFFLINE, &flags);
    std::vector<testsupport::frame_bytes> frames = test_nic::data(n.dev).wire;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].size(), 1500u);
    auto rows = testsupport::tshark_fields(
        testsupport::LINK_ETHERNET, frames, {"ip.check_checksum:TRUE"},
        {"eth.dst", "ip.len", "ip.ttl", "ip.proto", "ip.checksum.status", "udp.length", "tcp.hdr_len", "tcp.dstport"});
    ASSERT_EQ(rows.size(), 3u);
    // Status 1: the analyser found the header checksum good.
    // IP lengths: header, signature and transport header (8 or 20 bytes).
    EXPECT_EQ(rows[0], (std::vector<std::string>{"02:01:02:03:04:05", "41", "32", "17", "1", "21", "", ""}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"02:01:02:03:04:05", "1486", "32", "17", "1", "1466", "", ""}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"02:01:02:03:04:05", "53", "32", "6", "1", "", "20", "0"}));
    // The signature behind each transport header: magic and the run's ids.
    const u8 magic[8] = {0xDE, 0xAD, 0xCA, 0xFE, 0xCA, 0xFE, 0xDE, 0xAD};
    struct {
        size_t frame, at;
        u8 id;
    } sigs[] = {{0, 14 + 20 + 8, 0}, {1, 14 + 20 + 8, 1}, {2, 14 + 20 + 20, 2}};
    for (const auto& s : sigs) {
        EXPECT_EQ(std::memcmp(frames[s.frame].data() + s.at + 4, magic, 8), 0) << s.frame;
        EXPECT_EQ(frames[s.frame][s.at + 12], s.id) << s.frame;
    }
}

// The loopback switch of the test PHY: what it was asked, and its answer.
std::vector<bool> loopback_calls;
int loopback_answer = 0;
int test_set_loopback(phy_device*, bool enable)
{
    loopback_calls.push_back(enable);
    return loopback_answer;
}

TEST(NetSelftests, ThePhyTestsSwitchThePhyLoopback)
{
    looped_nic n;
    static phy_driver drv = [] {
        phy_driver d{};
        d.set_loopback = test_set_loopback;
        return d;
    }();
    auto* phydev = static_cast<phy_device*>(kzalloc(sizeof(phy_device), GFP_KERNEL));
    ASSERT_NE(phydev, nullptr);
    mutex_init(&phydev->lock);
    phydev->drv = &drv;
    n.dev->phydev = phydev;
    loopback_calls.clear();
    u32 flags;
    EXPECT_EQ(n.run(ETH_TEST_FL_OFFLINE, &flags), (std::vector<long long>(7, 0)));
    EXPECT_EQ(flags, ETH_TEST_FL_OFFLINE);
    EXPECT_EQ(loopback_calls, (std::vector<bool>{true, false}));
    EXPECT_FALSE(phydev->loopback_enabled);
    // A PHY that refuses the switch fails the run with its error.
    loopback_answer = -EIO;
    std::vector<long long> r = n.run(ETH_TEST_FL_OFFLINE, &flags);
    EXPECT_EQ(r[2], -EIO);
    EXPECT_EQ(r[6], -EINVAL) << "loopback was never on";
    EXPECT_TRUE(flags & ETH_TEST_FL_FAILED);
    loopback_answer = 0;
    n.dev->phydev = nullptr;
    kfree(phydev);
}

}  // namespace
