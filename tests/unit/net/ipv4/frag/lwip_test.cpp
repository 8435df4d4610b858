// Datagrams that an independent stack (lwIP) fragments for a small MTU,
// handed over in shuffled order, reassemble here into what was sent.
#include <algorithm>
#include <random>

#include "frag_support.h"
#include "support/lwip/lwip_peer.h"

namespace fragtest {
namespace {

class LwipFragments : public FragTest {};

void collect(void* ctx, const void* frame, size_t len)
{
    // The frame is copied, since the list is read after the callback has returned.
    auto* frames = static_cast<std::vector<bytes>*>(ctx);
    const u8* p = static_cast<const u8*>(frame);
    frames->emplace_back(p, p + len);
}

TEST_F(LwipFragments, RandomDatagramsReassemble)
{
    std::vector<bytes> frames;
    const unsigned char peer_mac[6] = {2, 0, 0, 0, 0, 0x42};
    const unsigned char our_mac[6] = {2, 0, 0, 0, 0, 0x01};
    lwpeer* peer = lwpeer_new(peer_mac, "10.0.0.2", "255.255.255.0", nullptr, 576, collect, &frames);
    ASSERT_NE(peer, nullptr);
    // With the address already known the peer needs no ARP request, which would otherwise show up
    // among the frames.
    ASSERT_EQ(lwpeer_arp_add("10.0.0.1", our_mac), 0);
    // A fixed seed, so a failing round comes back the same.
    std::mt19937 rng(11);
    for (int i = 0; i < 60; i++) {
        SCOPED_TRACE(i);
        size_t len = 1 + rng() % 9000;
        bytes data(len);
        for (size_t j = 0; j < len; j++)
            data[j] = u8(rng());
        frames.clear();
        ASSERT_EQ(lwpeer_udp_send(peer, 4000, "10.0.0.1", 5000, data.data(), len), 0);
        // Ethernet frames of 14 header bytes; more than one when cut.
        ASSERT_FALSE(frames.empty());
        // 20 bytes of IP header and 8 of UDP go on top of the data: 548 bytes fill the MTU of 576
        // exactly, 549 need a second fragment.
        EXPECT_EQ(frames.size() > 1, len + 28 > 576);
        std::shuffle(frames.begin(), frames.end(), rng);
        int whole = 0;
        for (size_t f = 0; f < frames.size(); f++) {
            // ip_defrag expects the packet to start at the IP header, so the 14 Ethernet bytes
            // come off.
            bytes ip(frames[f].begin() + 14, frames[f].end());
            sk_buff* skb = nullptr;
            if (frames.size() == 1) {
                // Not a fragment: nothing to reassemble.
                EXPECT_EQ(be16_to_cpu(reinterpret_cast<const iphdr*>(ip.data())->frag_off) & (IP_MF | IP_OFFSET), 0);
                whole++;
                break;
            }
            int r = defrag(ip, IP_DEFRAG_LOCAL_DELIVER, &skb);
            if (r == 0) {
                whole++;
                bytes got = skb_bytes(skb);
                ASSERT_EQ(got.size(), 20 + 8 + len);
                EXPECT_EQ(bytes(got.begin() + 28, got.end()), data);
                // A checksum over the whole header, itself included, comes to 0 when correct.
                EXPECT_EQ(ip_fast_csum(got.data(), 5), 0);
            } else {
                // Whichever fragment comes last after the shuffle completes the datagram; each one
                // before it has to be held.
                EXPECT_EQ(r, -EINPROGRESS) << f;
            }
        }
        EXPECT_EQ(whole, 1);
    }
    lwpeer_free(peer);
}

}  // namespace
}  // namespace fragtest
