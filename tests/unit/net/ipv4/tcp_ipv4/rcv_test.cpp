// Segments no socket takes: the header and checksum checks with their drop
// reasons, and the reset each one gets (or does not get) from the control
// socket.
#include "tcp4_support.h"

namespace tcp4test {
namespace {

class Receive : public Tcp4Test {};

constexpr int NONE = -1;
constexpr u8 FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;

struct rx_case {
    const char* name;
    int drop;     // the reason the segment was freed with
    int reply;    // the flags of the reset sent, or NONE
    u32 seq;      // of the reset
    u32 ack_seq;  // of the reset
};

TEST_F(Receive, EachSegmentIsDroppedWithItsReasonAndAnsweredByTheRules)
{
    const rx_case cases[] = {
        // A SYN to a closed port: RST+ACK, sequence 0, acknowledging the SYN.
        {"syn", SKB_DROP_REASON_NO_SOCKET, RST | ACK, 0, 1001},
        // An ACK gets a bare RST at its acknowledgment number.
        {"ack", SKB_DROP_REASON_NO_SOCKET, RST, 7000, 0},
        // FIN and data without ACK: both are acknowledged.
        {"fin_data", SKB_DROP_REASON_NO_SOCKET, RST | ACK, 0, 1006},
        {"rst", SKB_DROP_REASON_NO_SOCKET, NONE, 0, 0},
        // To a broadcast address: no reply.
        {"syn_bcast", SKB_DROP_REASON_NO_SOCKET, NONE, 0, 0},
        {"doff4", SKB_DROP_REASON_PKT_TOO_SMALL, NONE, 0, 0},
        // A short segment is checked on arrival, a long one before the
        // reset would be sent: neither is answered.
        {"bad60", SKB_DROP_REASON_TCP_CSUM, NONE, 0, 0},
        {"bad1000", SKB_DROP_REASON_TCP_CSUM, NONE, 0, 0},
    };
    for (const rx_case& c : cases) {
        SCOPED_TRACE(c.name);
        st().drops.clear();
        st().sent.clear();
        inject(segment(c.name));
        EXPECT_EQ(st().drops, std::vector<int>{c.drop});
        if (c.reply == NONE) {
            EXPECT_TRUE(st().sent.empty());
            continue;
        }
        ASSERT_EQ(st().sent.size(), 1u);
        const bytes& r = st().sent[0];
        ASSERT_EQ(r.size(), 40u);
        EXPECT_EQ(r[9], 6);
        // From the address and port the segment went to, back to its sender.
        EXPECT_EQ(be32_at(r, 12), 0x7f000001u);
        EXPECT_EQ(be32_at(r, 16), 0x7f000002u);
        EXPECT_EQ(be16_at(r, 20), 5999);
        EXPECT_EQ(be16_at(r, 22), 4000);
        EXPECT_EQ(be32_at(r, 24), c.seq);
        EXPECT_EQ(be32_at(r, 28), c.ack_seq);
        EXPECT_EQ(r[32], 0x50);
        EXPECT_EQ(r[33], c.reply);
        EXPECT_EQ(be16_at(r, 34), 0);  // window
        EXPECT_EQ(be16_at(r, 38), 0);  // urgent pointer
        EXPECT_EQ(tcp_sum(r), 0xffff);
        // Resets leave unfragmentable.
        EXPECT_EQ(be16_at(r, 6) & 0x4000, 0x4000);
    }
}

TEST_F(Receive, AnIcmpErrorQuotingNoConnectionFindsNothing)
{
    // An ICMP port unreachable whose quoted segment is our SYN from
    // 127.0.0.1:5999 to 127.0.0.2:4000: no connection has that pair.
    bytes quoted = segment("syn");
    std::swap_ranges(quoted.begin() + 12, quoted.begin() + 16, quoted.begin() + 16);
    std::swap_ranges(quoted.begin() + 20, quoted.begin() + 22, quoted.begin() + 22);
    sk_buff* skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    u8* icmp = static_cast<u8*>(skb_put(skb, 8));
    std::memset(icmp, 0, 8);
    icmp[0] = 3;
    icmp[1] = 3;
    std::memcpy(skb_put(skb, 28), quoted.data(), 28);
    skb_reset_transport_header(skb);
    skb_pull(skb, 8);
    skb->dev = init_net.loopback_dev;
    local_bh_disable();
    EXPECT_EQ(tcp_v4_err(skb, 0), -ENOENT);
    local_bh_enable();
    kfree_skb(skb);
}

}  // namespace
}  // namespace tcp4test
