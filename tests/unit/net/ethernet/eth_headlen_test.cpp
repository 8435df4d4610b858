// The header length of linear frames built by scapy: up to the payload
// where the headers parse, at least the Ethernet header where they stop
// early, the whole frame when it is shorter than an Ethernet header.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>

namespace {

using namespace orvek;

struct headlen_frame {
    std::string name;
    std::vector<unsigned char> bytes;
    unsigned headlen;
};

std::vector<headlen_frame> load()
{
    std::vector<headlen_frame> out;
    std::ifstream in(ORVEK_ETH_HEADLEN_FRAMES);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        headlen_frame f;
        std::string hex;
        s >> f.name >> hex >> f.headlen;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            f.bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        out.push_back(f);
    }
    return out;
}

TEST(eth_get_headlen, ends_where_the_payload_starts)
{
    net_device* dev = alloc_etherdev(0);
    ASSERT_NE(dev, nullptr);
    auto frames = load();
    ASSERT_EQ(frames.size(), 6u);
    for (const headlen_frame& f : frames)
        EXPECT_EQ(eth_get_headlen(dev, f.bytes.data(), u32(f.bytes.size())), f.headlen) << f.name;
    free_netdev(dev);
}

TEST(eth_get_headlen, short_and_cut_frames)
{
    net_device* dev = alloc_etherdev(0);
    auto frames = load();
    const auto& tcp = frames[0].bytes;
    struct row {
        u32 len;
        u32 want;
    } rows[] = {
        {0, 0},
        {13, 13},
        {14, 14},   // no IP header at all: the Ethernet header
        {30, 14},   // the IP header cut
        {40, 34},   // the TCP data offset cut: the transport header's start
        {50, 50},   // the TCP header cut after its ports: never past the frame
        {54, 54},
    };
    for (const row& r : rows)
        EXPECT_EQ(eth_get_headlen(dev, tcp.data(), r.len), r.want) << r.len;
    free_netdev(dev);
}

}  // namespace
