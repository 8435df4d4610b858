// /proc/net/dev and /proc/net/dev_mcast: the header and line formats, every
// device once however small the reads, across index-hash buckets holding
// several devices, and the end of the listing past the last bucket.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proc/internal.h"
#include "support/proc_net.h"
#include "test_nic.h"

#include <orvek/kobject.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

namespace {

using namespace orvek;
using testsupport::read_proc_net;

const char* const header =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// Hundreds of registrations each start the event helper program, all at
// once: the listings are not about it, so the devices are made without it.
struct nics {
    std::vector<net_device*> devs;
    char helper[UEVENT_HELPER_PATH_LEN];
    nics(int n, const char* name)
    {
        std::memcpy(helper, uevent_helper, sizeof(helper));
        uevent_helper[0] = 0;
        for (int i = 0; i < n; i++) {
            test_nic::options o;
            o.name = name;
            net_device* d = test_nic::alloc(o);
            EXPECT_NE(d, nullptr);
            if (!d)
                return;
            EXPECT_EQ(register_netdev(d), 0);
            devs.push_back(d);
        }
    }
    ~nics()
    {
        for (net_device* d : devs) {
            unregister_netdev(d);
            free_netdev(d);
        }
        std::memcpy(uevent_helper, helper, sizeof(helper));
    }
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return out;
}

class DevListing : public ::testing::Test {};

TEST_F(DevListing, HeaderAndLineFormat)
{
    nics n(1, "pfx%d");
    ASSERT_EQ(n.devs.size(), 1u);
    net_device_stats& s = n.devs[0]->stats;
    s.rx_bytes = 1234567, s.rx_packets = 89, s.rx_errors = 1, s.rx_dropped = 2, s.rx_missed_errors = 3;
    s.rx_fifo_errors = 4, s.rx_length_errors = 1, s.rx_over_errors = 2, s.rx_crc_errors = 3;
    s.rx_frame_errors = 4, s.rx_compressed = 6, s.multicast = 7, s.tx_bytes = 890, s.tx_packets = 12;
    s.tx_errors = 8, s.tx_dropped = 9, s.tx_fifo_errors = 11, s.collisions = 13, s.tx_carrier_errors = 1;
    s.tx_aborted_errors = 2, s.tx_window_errors = 3, s.tx_heartbeat_errors = 4, s.tx_compressed = 14;
    std::string text = read_proc_net("dev");
    ASSERT_EQ(text.compare(0, std::strlen(header), header), 0) << text;
    std::string line = "  pfx0: 1234567      89    1    5    4    10          6         7      890      12    8    9"
                       "   11    13      10         14\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // Without multicast addresses the device adds no dev_mcast line; there
    // is no header either.
    EXPECT_EQ(read_proc_net("dev_mcast").find("pfx0"), std::string::npos);
}

TEST_F(DevListing, EveryDeviceOnceThroughSmallReads)
{
    // 300 devices: indexes 256 apart share a bucket of the index hash.
    nics n(300, "many%d");
    ASSERT_EQ(n.devs.size(), 300u);
    std::map<std::string, int> seen;
    for (size_t chunk : {size_t(64), size_t(201), size_t(4096)}) {
        seen.clear();
        std::string text = read_proc_net("dev", chunk);
        std::vector<std::string> ls = lines(text);
        ASSERT_GE(ls.size(), 302u);
        EXPECT_EQ(ls[0] + ls[1], header);
        for (size_t i = 2; i < ls.size(); i++) {
            std::string name = ls[i].substr(0, ls[i].find(':'));
            name.erase(0, name.find_first_not_of(' '));
            seen[name]++;
        }
        for (net_device* d : n.devs)
            EXPECT_EQ(seen[d->name], 1) << d->name << " chunk " << chunk;
        // Listed bucket by bucket of the index hash.
        std::vector<int> buckets;
        for (size_t i = 2; i < ls.size(); i++) {
            std::string name = ls[i].substr(0, ls[i].find(':'));
            name.erase(0, name.find_first_not_of(' '));
            for (net_device* d : n.devs)
                if (name == d->name)
                    buckets.push_back(d->ifindex & 0xff);
        }
        for (size_t i = 1; i < buckets.size(); i++)
            EXPECT_LE(buckets[i - 1], buckets[i]) << "chunk " << chunk;
    }
}

TEST_F(DevListing, MulticastLinesWithoutHeader)
{
    nics n(2, "mc%d");
    ASSERT_EQ(n.devs.size(), 2u);
    const unsigned char a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const unsigned char b[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0xfb};
    ASSERT_EQ(dev_mc_add(n.devs[1], a), 0);
    ASSERT_EQ(dev_mc_add(n.devs[1], a), 0);
    ASSERT_EQ(dev_mc_add_global(n.devs[1], b), 0);
    std::string text = read_proc_net("dev_mcast", 50);
    char want[128];
    int idx = n.devs[1]->ifindex;
    std::snprintf(want, sizeof(want), "%-4d mc1             2     0     01005e000001\n", idx);
    std::string expect = want;
    std::snprintf(want, sizeof(want), "%-4d mc1             1     1     3333000000fb\n", idx);
    expect += want;
    std::string mine;
    for (const std::string& l : lines(text))
        if (l.find(" mc") != std::string::npos)
            mine += l;
    EXPECT_EQ(mine, expect) << text;
    EXPECT_EQ(text.find("Inter-"), std::string::npos);
}

// The sequence positions themselves: bucket 256 and beyond is the end, as
// is a place past the last device of the last bucket.
TEST(DevListingPositions, PastTheLastBucketIsTheEnd)
{
    proc_dir_entry* de = pde_subdir_find(init_net.proc_net, "dev", 3);
    ASSERT_NE(de, nullptr);
    const seq_operations* ops = de->seq_ops;
    struct net* net = &init_net;
    seq_file sf{};
    sf.private_ = &net;
    struct {
        loff_t pos;
        bool device;
    } cases[] = {
        {0, true},  // the header token
        {loff_t(256) << 23, false},
        {(loff_t(256) << 23) | 1, false},
        {(loff_t(300) << 23) | 1, false},
        {(loff_t(255) << 23) | 1000, false},
    };
    for (const auto& c : cases) {
        loff_t pos = c.pos;
        void* v = ops->start(&sf, &pos);
        EXPECT_EQ(v != nullptr, c.device) << std::hex << c.pos;
        ops->stop(&sf, v);
    }
}

}  // namespace
