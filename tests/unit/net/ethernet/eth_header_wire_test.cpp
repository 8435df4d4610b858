// Headers built by eth_header, read back by the protocol analyser: the
// addresses and the type field (an EtherType, or the 802.3 length of a
// raw or LLC frame), with the payload dissected cleanly behind them.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tshark.h"

#include <orvek/etherdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

using namespace orvek;

namespace {

TEST(eth_header, frames_read_back_by_the_analyser)
{
    net_device* dev = alloc_etherdev(0);
    ASSERT_NE(dev, nullptr);
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    rtnl_lock();
    eth_hw_addr_set(dev, mac);
    rtnl_unlock();
    const unsigned char peer[6] = {0x02, 0, 0, 0, 0, 0x99};
    const unsigned char other_src[6] = {0x02, 0, 0, 0, 0, 0x77};
    // An ARP request body and an LLC UI header with a payload.
    std::vector<u8> arp = {0, 1, 8, 0, 6, 4, 0, 1, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 10, 0, 0, 1,
                           0, 0, 0, 0, 0, 0, 10, 0, 0, 2};
    std::vector<u8> llc = {0x42, 0x42, 0x03};
    llc.resize(40, 0);
    const struct {
        unsigned short type;
        const unsigned char* dest;
        const unsigned char* src;
        const std::vector<u8>* payload;
        std::vector<std::string> want;  // eth.dst, eth.src, eth.type, eth.len
    } cases[] = {
        {0x0806, peer, nullptr, &arp, {"02:00:00:00:00:99", "02:11:22:33:44:55", "0x0806", ""}},
        {0x0806, peer, other_src, &arp, {"02:00:00:00:00:99", "02:00:00:00:00:77", "0x0806", ""}},
        {ETH_P_802_2, peer, nullptr, &llc, {"02:00:00:00:00:99", "02:11:22:33:44:55", "", "40"}},
    };
    std::vector<testsupport::frame_bytes> frames;
    for (const auto& c : cases) {
        sk_buff* skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve(skb, 64);
        std::memcpy(skb_put(skb, unsigned(c.payload->size())), c.payload->data(), c.payload->size());
        EXPECT_EQ(eth_header(skb, dev, c.type, c.dest, c.src, skb->len), int(ETH_HLEN));
        frames.emplace_back(skb->data, skb->data + skb->len);
        kfree_skb(skb);
    }
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, frames, {},
                                           {"eth.dst", "eth.src", "eth.type", "eth.len", "_ws.malformed"});
    ASSERT_EQ(rows.size(), std::size(cases));
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(i);
        std::vector<std::string> want = cases[i].want;
        want.push_back("");
        EXPECT_EQ(rows[i], want);
    }
    free_netdev(dev);
}

}  // namespace
