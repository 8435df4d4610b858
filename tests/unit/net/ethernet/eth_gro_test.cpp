// The receive offload of tunnelled Ethernet: inner frames handed to the
// offload of their type, held frames of another inner header marked as
// another flow, the running checksum, flushes (no offload, short frame,
// the nesting limit) and the completion at the inner network header.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/gro.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>

using namespace orvek;

namespace {

constexpr u16 INNER_TYPE = 0x88b6;  // local experimental EtherType
constexpr unsigned OUTER = 8;       // the tunnel header before the inner frame

// The callbacks have fixed signatures, so they report through these variables. -1 means not
// called, and each test that reads one resets it first.
int received_offset = -1;
int completed_at = -1;

// Notes how far parsing had advanced when the inner offload was reached. Returning null names no
// held packet to be completed now.
sk_buff* inner_receive(list_head*, sk_buff* skb)
{
    received_offset = int(skb_gro_offset(skb));
    return nullptr;
}
int inner_complete(sk_buff*, int nhoff)
{
    completed_at = nhoff;
    // A value the test can recognise: eth_gro_complete has to pass the inner offload's result
    // through.
    return 7;
}

// Keeps the inner type registered for the lifetime of the object. The offload list links to po
// itself, so the destructor must unregister it before the memory goes away.
struct inner_offload {
    packet_offload po{};
    inner_offload()
    {
        po.type = cpu_to_be16(INNER_TYPE);
        po.callbacks.gro_receive = inner_receive;
        po.callbacks.gro_complete = inner_complete;
        dev_add_offload(&po);
    }
    ~inner_offload() { dev_remove_offload(&po); }
};

// With the default payload the frame has 8 + 14 + 40 = 62 bytes. src_last changes only the last
// byte of the source address, which is enough to make two inner headers differ.
std::vector<u8> inner_frame(u16 type, u8 src_last, size_t payload = 40)
{
    std::vector<u8> f(OUTER, 0xee);
    const u8 hdr[14] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, src_last, u8(type >> 8), u8(type)};
    f.insert(f.end(), hdr, hdr + 14);
    f.resize(f.size() + payload, 0x33);
    return f;
}

// A frame in GRO with parsing advanced past the tunnel header, readable
// through the linear area only.
sk_buff* gro_skb(const std::vector<u8>& bytes)
{
    sk_buff* skb = alloc_skb(unsigned(bytes.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
    // The control block must be zeroed before the fields below are set, as GRO reads its flags,
    // counters and checksum state from there.
    std::memset(skb->cb, 0, sizeof skb->cb);
    NAPI_GRO_CB(skb)->data_offset = int(OUTER);
    // Starts as a match because the receive step only rules held frames out: a 0 seen afterwards
    // was written by eth_gro_receive.
    NAPI_GRO_CB(skb)->same_flow = 1;
    return skb;
}

TEST(eth_gro, the_offload_of_type_0x6558_is_registered)
{
    packet_offload* po = gro_find_receive_by_type(cpu_to_be16(ETH_P_TEB));
    ASSERT_NE(po, nullptr);
    EXPECT_EQ(po->priority, 10);
    EXPECT_EQ(po->callbacks.gro_receive, eth_gro_receive);
    EXPECT_EQ(po->callbacks.gro_complete, eth_gro_complete);
    EXPECT_EQ(po->callbacks.gso_segment, nullptr);
}

TEST(eth_gro, inner_frames_go_to_their_type_and_other_headers_are_other_flows)
{
    inner_offload off;
    LIST_HEAD(held);
    sk_buff* same = gro_skb(inner_frame(INNER_TYPE, 0x09));
    sk_buff* other = gro_skb(inner_frame(INNER_TYPE, 0x0a));
    list_add_tail(&same->list, &held);
    list_add_tail(&other->list, &held);

    sk_buff* skb = gro_skb(inner_frame(INNER_TYPE, 0x09));
    NAPI_GRO_CB(skb)->csum_valid = 1;
    // The sum covers the inner frame from its Ethernet header on. Pulling that header has to
    // subtract its 14 bytes, leaving the sum of the 40 payload bytes.
    NAPI_GRO_CB(skb)->csum = csum_partial(skb->data + OUTER, int(skb->len - OUTER), 0);
    __wsum payload_sum = csum_partial(skb->data + OUTER + 14, int(skb->len - OUTER - 14), 0);
    received_offset = -1;
    EXPECT_EQ(eth_gro_receive(&held, skb), nullptr);
    EXPECT_EQ(received_offset, int(OUTER + 14));
    EXPECT_EQ(NAPI_GRO_CB(skb)->recursion_counter, 1);
    EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 0);
    // Compared after folding, because two 32-bit partial sums of the same data can differ in their
    // carries.
    EXPECT_EQ(csum_fold16(NAPI_GRO_CB(skb)->csum), csum_fold16(payload_sum));
    EXPECT_EQ(NAPI_GRO_CB(same)->same_flow, 1);
    EXPECT_EQ(NAPI_GRO_CB(other)->same_flow, 0);
    kfree_skb(skb);
    // The held frames are linked through their own list nodes, so they leave the list before they
    // are freed.
    list_del(&same->list);
    list_del(&other->list);
    kfree_skb(same);
    kfree_skb(other);
}

TEST(eth_gro, flushes_without_an_offload_a_whole_header_or_past_the_nesting_limit)
{
    inner_offload off;
    const struct {
        const char* what;
        std::vector<u8> frame;
        int recursion;
        bool reaches_offload;
    } cases[] = {
        {"no offload for the inner type", inner_frame(0x88b7, 1), 0, false},
        {"inner header cut short", std::vector<u8>(OUTER + 10, 0), 0, false},
        {"fourteenth level still passes", inner_frame(INNER_TYPE, 1), 13, true},
        {"fifteenth level flushes", inner_frame(INNER_TYPE, 1), 14, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LIST_HEAD(held);
        sk_buff* skb = gro_skb(c.frame);
        // The call counts itself before testing the limit: a preset of 13 becomes 14 and passes,
        // while 14 becomes 15 and sets flush without reaching the inner offload.
        NAPI_GRO_CB(skb)->recursion_counter = u16(c.recursion);
        received_offset = -1;
        EXPECT_EQ(eth_gro_receive(&held, skb), nullptr);
        EXPECT_EQ(received_offset >= 0, c.reaches_offload);
        EXPECT_EQ(NAPI_GRO_CB(skb)->flush, c.reaches_offload ? 0 : 1);
        kfree_skb(skb);
    }
}

TEST(eth_gro, completion_runs_at_the_inner_network_header)
{
    inner_offload off;
    std::vector<u8> f = inner_frame(INNER_TYPE, 1);
    sk_buff* skb = gro_skb(f);
    // Marks the packet as tunnelled, which makes completion record where the inner Ethernet header
    // starts.
    skb->encapsulation = 1;
    completed_at = -1;
    EXPECT_EQ(eth_gro_complete(skb, int(OUTER)), 7);
    // The offset passed in is that of the inner Ethernet header, 8; the inner offload gets the one
    // behind it, 8 + 14 = 22.
    EXPECT_EQ(completed_at, int(OUTER + 14));
    // inner_mac_header is an offset from head, not from data, so both sides are turned into
    // pointers before comparing.
    EXPECT_EQ(skb->head + skb->inner_mac_header, skb->data + OUTER);
    kfree_skb(skb);
    skb = gro_skb(inner_frame(0x88b7, 1));
    EXPECT_EQ(eth_gro_complete(skb, int(OUTER)), -ENOSYS);
    kfree_skb(skb);
}

}  // namespace
