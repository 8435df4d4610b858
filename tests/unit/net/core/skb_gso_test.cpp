// Segmentation: skb_segment over random sizes and geometries, the partial
// and frag-list forms, the size checks and the TSO cursor.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>

#include "../../lib/test_support.h"
#include "../../support/tshark.h"
#include "skb_support.h"

namespace {

using namespace orvek;

// Together 54 bytes. The offsets and segment lengths expected below are built from these.
constexpr unsigned ETH = 14, IP4 = 20, TCP = 20, HDRS = ETH + IP4 + TCP;

// Ethernet, IPv4 and TCP headers (PSH and FIN set) for a payload.
std::vector<unsigned char> headers(unsigned payload, u16 ethertype = 0x0800)
{
    std::vector<unsigned char> h(HDRS, 0);
    for (unsigned i = 0; i < 12; ++i)
        h[i] = static_cast<unsigned char>(0xa0 + i);
    h[12] = u8(ethertype >> 8);
    h[13] = u8(ethertype);
    unsigned char* ip = h.data() + ETH;
    ip[0] = 0x45;
    // The IPv4 total length covers the IP and TCP headers and the payload but not the link header.
    // A payload of 1501 gives 20 + 20 + 1501 = 1541.
    unsigned tot = IP4 + TCP + payload;
    ip[2] = u8(tot >> 8);
    ip[3] = u8(tot);
    ip[4] = 0x12;
    ip[5] = 0x34;
    ip[8] = 64;
    ip[9] = 6;
    // The length is given explicitly because the literal contains zero bytes, which a string copy
    // would stop at.
    std::memcpy(ip + 12, "\xc0\xa8\x01\x02\x0a\x00\x00\x07", 8);
    unsigned char* th = ip + IP4;
    th[0] = 0x9c;
    th[2] = 0x00;
    th[3] = 0x50;
    put_unaligned_be32(0x01000000, th + 4);
    // The upper four bits hold the header length in 32-bit words: five words are 20 bytes, so
    // there are no options.
    th[12] = 5 << 4;
    th[13] = 0x18 | 0x01;  // PSH, ACK, FIN
    return h;
}

// The two byte vectors are the expected contents, kept apart from the buffer so that they can be
// compared after segmentation. The test that receives the structure has to free skb itself.
struct gso_packet {
    sk_buff* skb;
    std::vector<unsigned char> hdr;
    std::vector<unsigned char> payload;
};

// A TCP/IPv4 GSO packet whose headers are linear and whose payload is split
// at random, pulled to the payload as the transport callback leaves it.
gso_packet make_gso(unsigned payload_len, unsigned mss, std::mt19937& rng, u32 extra_type = 0)
{
    gso_packet p;
    p.hdr = headers(payload_len);
    p.payload.resize(payload_len);
    for (auto& b : p.payload)
        b = static_cast<unsigned char>(rng());
    std::vector<unsigned char> all = p.hdr;
    all.insert(all.end(), p.payload.begin(), p.payload.end());
    sk_buff* skb = skbtest::build_split(all, rng, HDRS, 64, true);
    skb->protocol = cpu_to_be16(0x0800);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH);
    skb_set_transport_header(skb, ETH + IP4);
    skb->mac_len = ETH;
    // Has to be recorded before the pull below, while the headroom still ends at the link header.
    // After the pull it would be 54 bytes too large.
    SKB_GSO_CB(skb)->mac_offset = int(skb_headroom(skb));
    skb_shinfo(skb)->gso_size = u16(mss);
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4 | extra_type;
    // From here on len counts the payload alone, and the headers lie in front of data. Tests that
    // need the whole frame push HDRS bytes back first.
    skb_pull(skb, HDRS);
    p.skb = skb;
    return p;
}

// Checks the segments: the headers of each, the payloads joined, and returns
// the count.
unsigned check_segments(sk_buff* segs, const gso_packet& p)
{
    std::vector<unsigned char> joined;
    unsigned n = 0;
    sk_buff* last = nullptr;
    for (sk_buff* s = segs; s; s = s->next, ++n) {
        skbtest::expect_invariants(s);
        std::vector<unsigned char> bytes = skbtest::flat(s);
        EXPECT_GE(bytes.size(), HDRS);
        // The headers must be exact copies. Segmentation at this level does not adjust lengths,
        // ids, sequence numbers or flags, so each segment still carries the original's values.
        EXPECT_TRUE(std::equal(p.hdr.begin(), p.hdr.end(), bytes.begin())) << "headers of segment " << n;
        EXPECT_EQ(s->network_header - s->mac_header, ETH);
        EXPECT_EQ(s->mac_len, ETH);
        joined.insert(joined.end(), bytes.begin() + HDRS, bytes.end());
        last = s;
    }
    // The head's prev points to the last segment, which several tests use to reach it. This also
    // means that segs must be a real list here: callers rule out null and error pointers first.
    EXPECT_EQ(segs->prev, last);
    EXPECT_EQ(joined, p.payload);
    return n;
}

// The name becomes part of the generated test name, so it has to be unique and made of letters,
// digits and underscores.
struct feature_set {
    const char* name;
    netdev_features_t features;
};

class Segment : public ::testing::TestWithParam<feature_set> {};

TEST_P(Segment, PayloadsJoinToTheOriginalInSegmentsOfMss)
{
    skbtest::ledger ledger;
    // The seed is derived from the features, which gives each feature set its own repeatable
    // sequence of sizes.
    std::mt19937 rng(unsigned(GetParam().features) ^ 77);
    for (int round = 0; round < 60; ++round) {
        // Both values start at 1, so one-byte segments, payloads shorter than one MSS and exact
        // multiples are all possible draws.
        unsigned mss = 1 + rng() % 1500;
        unsigned payload = 1 + rng() % 9000;
        gso_packet p = make_gso(payload, mss, rng);
        sk_buff* segs = skb_segment(p.skb, GetParam().features);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs)) << PTR_ERR(segs) << " mss " << mss << " payload " << payload;
        unsigned n = check_segments(segs, p);
        // Division rounded up. A payload of 3001 with an MSS of 1500 gives (3001 + 1499) / 1500 =
        // 3 segments.
        EXPECT_EQ(n, (payload + mss - 1) / mss);
        unsigned k = 0;
        for (sk_buff* s = segs; s; s = s->next, ++k) {
            // Segments before the last are full and the last takes the rest: 3001 - 1500 * 2 = 1
            // byte in the same example.
            unsigned want = k + 1 < n ? mss : payload - mss * (n - 1);
            EXPECT_EQ(s->len, HDRS + want);
            if (!(GetParam().features & NETIF_F_IP_CSUM)) {
                // The payload sum is left for the protocol to finish.
                EXPECT_EQ(s->ip_summed, CHECKSUM_NONE);
                std::vector<unsigned char> bytes = skbtest::flat(s);
                // The sum kept in the control block covers the payload and leaves the headers out.
                // csum_start marks where the summed bytes begin, counted from the buffer head, so
                // a protocol can add its header in front later.
                EXPECT_EQ(skbtest::fold_be(SKB_GSO_CB(s)->csum), skbtest::plain_sum(bytes.data() + HDRS, want));
                EXPECT_EQ(SKB_GSO_CB(s)->csum_start, skb_headroom(s) + HDRS);
            }
            // Without scatter-gather a device cannot take paged data, so the payload must have
            // been copied into the linear part.
            if (!(GetParam().features & NETIF_F_SG)) {
                EXPECT_FALSE(skb_is_nonlinear(s));
            }
        }
        // Segmentation does not consume the original, so the segments and the packet are freed
        // separately.
        kfree_skb_list(segs);
        kfree_skb(p.skb);
    }
}

// The four combinations of the two features. With "nothing", the payload has to be both copied and
// summed in software.
INSTANTIATE_TEST_SUITE_P(Features, Segment,
                         ::testing::Values(feature_set{"sg_csum", NETIF_F_SG | NETIF_F_IP_CSUM},
                                           feature_set{"sg_only", NETIF_F_SG},
                                           feature_set{"csum_only", NETIF_F_IP_CSUM},
                                           feature_set{"nothing", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Segment, ThreeMssAndOneByteGiveFourSegments)
{
    skbtest::ledger ledger;
    std::mt19937 rng(5);
    gso_packet p = make_gso(3 * 500 + 1, 500, rng);
    sk_buff* segs = skb_segment(p.skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    EXPECT_EQ(check_segments(segs, p), 4u);
    // 1501 bytes fill three segments of 500 and leave one byte, so the last segment is 54 + 1 = 55
    // bytes long.
    EXPECT_EQ(segs->prev->len, HDRS + 1);
    kfree_skb_list(segs);
    kfree_skb(p.skb);
}

TEST(Segment, PartialSegmentsCarrySeveralMssAndTheRestIsSmall)
{
    skbtest::ledger ledger;
    std::mt19937 rng(6);
    gso_packet p = make_gso(10 * 100 + 5, 100, rng, SKB_GSO_DODGY);
    sk_buff* segs = skb_segment(p.skb, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO_PARTIAL | NETIF_F_TSO);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    // The payload of 1005 holds ten whole MSS. The first segment takes those 1000 bytes for the
    // device to cut further, and the second takes the remaining 5.
    EXPECT_EQ(check_segments(segs, p), 2u);
    EXPECT_EQ(segs->len, HDRS + 1000);
    EXPECT_EQ(skb_shinfo(segs)->gso_size, 100);
    EXPECT_EQ(skb_shinfo(segs)->gso_segs, 10);
    // The type is set afresh for the device: the dodgy mark given to make_gso is gone and the
    // partial mark has been added.
    EXPECT_EQ(skb_shinfo(segs)->gso_type, SKB_GSO_TCPV4 | SKB_GSO_PARTIAL);
    EXPECT_EQ(SKB_GSO_CB(segs)->data_offset, int(skb_headroom(segs) + HDRS));
    sk_buff* last = segs->next;
    EXPECT_EQ(last->len, HDRS + 5);
    // A remainder that fits in one MSS needs no further cutting, so it goes out as an ordinary
    // packet with no segment size.
    EXPECT_EQ(skb_shinfo(last)->gso_size, 0);
    kfree_skb_list(segs);
    kfree_skb(p.skb);
}

// The count of MSS per partial segment comes from the payload alone: with
// the headers counted, a payload just short of ten MSS would go out as one
// segment claiming ten.
TEST(Segment, PartialSegmentsCountThePayloadOnly)
{
    skbtest::ledger ledger;
    std::mt19937 rng(7);
    gso_packet p = make_gso(10 * 100 - 10, 100, rng);
    sk_buff* segs = skb_segment(p.skb, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO_PARTIAL | NETIF_F_TSO);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    EXPECT_EQ(check_segments(segs, p), 2u);
    // 990 / 100 gives 9 whole MSS, which leaves 90 bytes for the second segment. Counting the 54
    // header bytes would give 1044 / 100 = 10 instead.
    EXPECT_EQ(segs->len, HDRS + 900);
    EXPECT_EQ(skb_shinfo(segs)->gso_segs, 9);
    EXPECT_EQ(segs->prev->len, HDRS + 90);
    EXPECT_EQ(skb_shinfo(segs->prev)->gso_size, 0);
    kfree_skb_list(segs);
    kfree_skb(p.skb);
}

// Segments share the user pages of a zerocopy packet, so each holds its
// completion record: the sender hears of completion only when the last
// segment has gone, not when the original packet is freed.
TEST(Segment, SegmentsHoldTheZerocopyRecordOfTheirPages)
{
    skbtest::ledger ledger;
    std::mt19937 rng(13);
    struct record {
        ubuf_info u;
        int completions = 0;
    } rec;
    // Each release drops one reference, and a completion is counted only when the last one goes.
    // container_of gets back from the embedded ubuf_info to the record around it.
    rec.u.callback = [](sk_buff*, ubuf_info* uarg, bool) {
        if (refcount_dec_and_test(&uarg->refcnt))
            container_of(uarg, record, u)->completions++;
    };
    // This first reference belongs to the test and is never dropped, so the completion count has
    // to stay at 0 to the end.
    refcount_set(&rec.u.refcnt, 1);
    rec.u.flags = SKBFL_ZEROCOPY_ENABLE | SKBFL_DONT_ORPHAN;
    gso_packet p = make_gso(4 * 300, 300, rng);
    skb_zcopy_set(p.skb, &rec.u);
    sk_buff* segs = skb_segment(p.skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    EXPECT_EQ(check_segments(segs, p), 4u);
    for (sk_buff* s = segs; s; s = s->next)
        EXPECT_EQ(skb_zcopy(s), &rec.u);
    kfree_skb(p.skb);
    // The test holds one reference and the four segments one each. The original's own reference
    // went with the free just above.
    EXPECT_EQ(refcount_read(&rec.u.refcnt), 5u);
    kfree_skb_list(segs);
    EXPECT_EQ(refcount_read(&rec.u.refcnt), 1u);
    EXPECT_EQ(rec.completions, 0);
}

// A packet whose payload is all on its frag list, one member per piece.
gso_packet make_fraglist(const std::vector<unsigned>& members, bool head_frags, std::mt19937& rng, u16 mss)
{
    gso_packet p;
    unsigned total = 0;
    for (unsigned m : members)
        total += m;
    p.hdr = headers(total);
    sk_buff* skb = alloc_skb(64 + HDRS, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, HDRS), p.hdr.data(), HDRS);
    // Always points at the place where the next member is to be stored, first frag_list and then
    // the next field of the member added last, so members stay in order without a special case for
    // the first.
    sk_buff** link = &skb_shinfo(skb)->frag_list;
    for (unsigned m : members) {
        sk_buff* member;
        // The kind of head decides how segmentation may treat the data: a page-backed head can be
        // shared as a fragment, while a slab head cannot.
        if (head_frags)
            member = __napi_alloc_skb(nullptr, m, GFP_ATOMIC);
        else
            member = alloc_skb(m + 600, GFP_KERNEL);  // a slab head
        EXPECT_EQ(bool(member->head_frag), head_frags);
        auto* d = static_cast<unsigned char*>(skb_put(member, m));
        for (unsigned i = 0; i < m; ++i) {
            d[i] = static_cast<unsigned char>(rng());
            p.payload.push_back(d[i]);
        }
        *link = member;
        link = &member->next;
        // Linking a member does not update the parent's totals, so they are kept by hand. Without
        // data_len the packet would pass for a linear one.
        skb->len += m;
        skb->data_len += m;
        skb->truesize += member->truesize;
    }
    skb->protocol = cpu_to_be16(0x0800);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH);
    skb_set_transport_header(skb, ETH + IP4);
    skb->mac_len = ETH;
    // As in make_gso, the offset is taken before the headers are pulled.
    SKB_GSO_CB(skb)->mac_offset = int(skb_headroom(skb));
    skb_shinfo(skb)->gso_size = mss;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skb_pull(skb, HDRS);
    p.skb = skb;
    return p;
}

TEST(Segment, ByFragsGivesOneSegmentPerMember)
{
    skbtest::ledger ledger;
    std::mt19937 rng(8);
    for (bool sg : {true, false}) {
        // GSO_BY_FRAGS takes the place of a segment size and makes the member boundaries the cut
        // points, so the segments measure 300, 700 and 50 bytes. The second round, without
        // scatter-gather, expects the same cuts.
        gso_packet p = make_fraglist({300, 700, 50}, true, rng, GSO_BY_FRAGS);
        sk_buff* segs = skb_segment(p.skb, sg ? NETIF_F_SG | NETIF_F_HW_CSUM : NETIF_F_HW_CSUM);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        EXPECT_EQ(check_segments(segs, p), 3u);
        EXPECT_EQ(segs->len, HDRS + 300);
        EXPECT_EQ(segs->next->len, HDRS + 700);
        kfree_skb_list(segs);
        kfree_skb(p.skb);
    }
}

TEST(Segment, ADodgyPacketWithSlabHeadsIsCopiedNotShared)
{
    skbtest::ledger ledger;
    std::mt19937 rng(9);
    // The members do not line up with the MSS: 1200 bytes make four segments of 300, and the
    // second one takes 100 bytes from the first member and 200 from the next.
    gso_packet p = make_fraglist({400, 400, 400}, false, rng, 300);
    skb_shinfo(p.skb)->gso_type |= SKB_GSO_DODGY;
    sk_buff* segs = skb_segment(p.skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    EXPECT_EQ(check_segments(segs, p), 4u);
    // Scatter-gather was offered, yet the segments must be linear, because slab memory cannot be
    // attached as a page fragment.
    for (sk_buff* s = segs; s; s = s->next)
        EXPECT_FALSE(skb_is_nonlinear(s));
    kfree_skb_list(segs);
    kfree_skb(p.skb);
}

TEST(Segment, MembersOfOneMssAreClonedPageHeadsAreShared)
{
    skbtest::ledger ledger;
    std::mt19937 rng(10);
    // Each member fills exactly one segment, and the shorter last member makes the fourth: 150 +
    // 150 + 150 + 70.
    gso_packet p = make_fraglist({150, 150, 150, 70}, true, rng, 150);
    sk_buff* segs = skb_segment(p.skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    EXPECT_EQ(check_segments(segs, p), 4u);
    kfree_skb_list(segs);
    kfree_skb(p.skb);

    // A segment that starts in the head's fragment and ends in a member
    // takes the member's page head as a fragment.
    gso_packet q = make_fraglist({150, 100}, true, rng, 250);
    page* pg = alloc_page(GFP_KERNEL);
    auto* va = static_cast<unsigned char*>(page_address(pg));
    for (int i = 0; i < 100; ++i)
        va[301 + i] = static_cast<unsigned char>(rng());
    // The page is handed over to the packet, so the test does not free it. The 100 bytes come
    // before the members in packet order, which is why they are inserted at the front of the
    // expected payload.
    skb_add_rx_frag(q.skb, 0, pg, 301, 100, PAGE_SIZE);
    q.payload.insert(q.payload.begin(), va + 301, va + 401);
    segs = skb_segment(q.skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    // The first segment joins the 100 bytes of the head's fragment to the 150 of the first member,
    // 250 in all, and the second is the last member of 100.
    EXPECT_EQ(check_segments(segs, q), 2u);
    ASSERT_EQ(skb_shinfo(segs)->nr_frags, 2);
    sk_buff* member = skb_shinfo(q.skb)->frag_list;
    // The same address proves that the member's data was shared and not copied. The original has
    // to be alive still, since the member belongs to it.
    EXPECT_EQ(skb_frag_address(&skb_shinfo(segs)->frags[1]), member->data);
    kfree_skb_list(segs);
    kfree_skb(q.skb);
}

// A device with TCP segmentation but no frag lists takes a packet of equal
// members as one segment of several MSS per member, even without partial
// segmentation; with more members than a segment has fragment slots.
TEST(Segment, EqualMembersBecomeOneSegmentEachWithoutPartialSupport)
{
    skbtest::ledger ledger;
    std::mt19937 rng(12);
    const std::vector<unsigned> members(20, 300);
    gso_packet p = make_fraglist(members, true, rng, 100);
    page* pg = alloc_page(GFP_KERNEL);
    auto* va = static_cast<unsigned char*>(page_address(pg));
    for (int i = 0; i < 300; ++i)
        va[8 + i] = static_cast<unsigned char>(rng());
    // The head's own fragment gets 300 bytes as well, so the piece in front of the frag list is as
    // long as each member.
    skb_add_rx_frag(p.skb, 0, pg, 8, 300, PAGE_SIZE);
    p.payload.insert(p.payload.begin(), va + 8, va + 308);
    sk_buff* segs = skb_segment(p.skb, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs)) << PTR_ERR(segs);
    // One segment for the head's fragment and one for each of the 20 members. Each carries 300 /
    // 100 = 3 MSS for the device to cut.
    EXPECT_EQ(check_segments(segs, p), 21u);
    for (sk_buff* s = segs; s; s = s->next) {
        EXPECT_EQ(s->len, HDRS + 300);
        EXPECT_EQ(skb_shinfo(s)->gso_size, 100);
        EXPECT_EQ(skb_shinfo(s)->gso_segs, 3);
        // The plain TCP type without the partial mark shows that this path does not depend on
        // partial segmentation.
        EXPECT_EQ(skb_shinfo(s)->gso_type, SKB_GSO_TCPV4);
    }
    kfree_skb_list(segs);
    kfree_skb(p.skb);
}

TEST(Segment, MoreThanSeventeenFragmentsInOneSegmentFails)
{
    skbtest::ledger ledger;
    std::mt19937 rng(11);
    std::vector<unsigned char> all = headers(20 * 10);
    all.resize(HDRS + 200);
    skbtest::geometry g;
    g.headroom = 64;
    g.linear = HDRS;
    // These fill all 17 fragment slots of a segment. The member added below brings three more
    // pieces, and its linear part is empty, so its data is entirely paged.
    for (int i = 0; i < 17; ++i)
        g.frags.push_back({unsigned(1 + 2 * i), 10});
    skbtest::geometry member;
    member.linear = 0;
    member.frags = {{3, 10}, {5, 10}, {7, 10}};
    g.frag_list = {member};
    std::vector<unsigned char> bytes;
    sk_buff* skb = skbtest::build(g, bytes, rng);
    // Only the headers are written over the random bytes. The payload's contents do not matter,
    // because the segmentation is to fail.
    ASSERT_EQ(skb_store_bits(skb, 0, all.data(), int(HDRS)), 0);
    skb->protocol = cpu_to_be16(0x0800);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH);
    skb_set_transport_header(skb, ETH + IP4);
    SKB_GSO_CB(skb)->mac_offset = int(skb_headroom(skb));
    // Larger than the 200 bytes of payload, so everything would have to go into a single segment,
    // which needs 20 slots.
    skb_shinfo(skb)->gso_size = 1000;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    skb_pull(skb, HDRS);
    libtest::log_capture log;
    sk_buff* segs = skb_segment(skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    ASSERT_TRUE(IS_ERR(segs));
    EXPECT_EQ(PTR_ERR(segs), -EINVAL);
    // The position counts from the link header: 54 header bytes, 170 paged.
    EXPECT_NE(log.text().find("skbuff: skb_segment: too many frags: 224 1000"), std::string::npos);
    kfree_skb(skb);
}

TEST(Segment, RefusedAllocationsFreeWhatWasBuilt)
{
    skbtest::ledger ledger;
    std::mt19937 rng(12);
    for (int pass = 0; pass < 12; ++pass) {
        gso_packet p = make_gso(4000, 900, rng);
        // Moves the point of refusal along by one allocation in each pass, so that failures strike
        // at different stages of building the five segments.
        skbtest::pass_count = pass;
        sk_buff* segs = skb_segment(p.skb, NETIF_F_SG | NETIF_F_HW_CSUM);
        // The limit is lifted at once, so the checks and the next packet are not affected by it.
        skbtest::pass_count = -1;
        if (IS_ERR(segs)) {
            // An error leaves no list to free, but the original packet is still whole and is freed
            // in either case.
            EXPECT_EQ(PTR_ERR(segs), -ENOMEM);
        } else {
            check_segments(segs, p);
            kfree_skb_list(segs);
        }
        kfree_skb(p.skb);
    }
}

TEST(SegmentList, EachMemberBecomesAWirePacketWithTheHeadsHeaders)
{
    skbtest::ledger ledger;
    std::mt19937 rng(13);
    gso_packet p = make_fraglist({100, 200, 300}, true, rng, GSO_BY_FRAGS);
    sk_buff* skb = p.skb;
    // Members of a frag-list packet carry their own network and transport
    // headers in front of their payload.
    for (sk_buff* m = skb_shinfo(skb)->frag_list; m; m = m->next) {
        std::vector<unsigned char> h = headers(m->len);
        // Writes the network and transport headers into the member's headroom, without the link
        // header. The offsets are set while data points at the network header, and the pull then
        // returns data to the payload with the headers still in front.
        std::memcpy(skb_push(m, IP4 + TCP), h.data() + ETH, IP4 + TCP);
        skb_reset_network_header(m);
        skb_set_transport_header(m, IP4);
        skb_pull(m, IP4 + TCP);
    }
    unsigned head_len = skb->len;
    sk_buff* segs = skb_segment_list(skb, NETIF_F_SG, ETH);
    ASSERT_EQ(segs, skb);
    // The head itself is returned at the front of the list with an extra reference, so one is for
    // the caller's original and one for the list. That is why it is freed twice at the end.
    EXPECT_EQ(refcount_read(&skb->users), 2u);
    // The head loses the 600 bytes of its members and gets its headers back in front. What remains
    // is 0 + 54 bytes, a packet of headers alone.
    EXPECT_EQ(skb->len, head_len - 600 + HDRS);
    EXPECT_EQ(skb_shinfo(skb)->gso_size, 0);
    EXPECT_EQ(skb_shinfo(skb)->frag_list, nullptr);
    unsigned n = 0, sizes[] = {100, 200, 300};
    for (sk_buff* s = skb->next; s; s = s->next, ++n) {
        ASSERT_LT(n, 3u);
        // Each member has regained its own 40 bytes of network and transport headers, with the
        // head's 14-byte link header in front: 54 + 100 for the first.
        EXPECT_EQ(s->len, ETH + IP4 + TCP + sizes[n]);
        std::vector<unsigned char> bytes = skbtest::flat(s);
        EXPECT_TRUE(std::equal(p.hdr.begin(), p.hdr.begin() + ETH, bytes.begin()));
        // True exactly for the last member, which the head's prev must point to.
        EXPECT_EQ(skb->prev == s, s->next == nullptr);
    }
    EXPECT_EQ(n, 3u);
    kfree_skb_list(skb->next);
    // The link is cleared once the members are gone, so the head does not keep a pointer to freed
    // buffers.
    skb->next = nullptr;
    kfree_skb(skb);
    kfree_skb(skb);
}

TEST(SizeChecks, EverySegmentMustFit)
{
    skbtest::ledger ledger;
    std::mt19937 rng(14);
    gso_packet p = make_gso(3000, 1000, rng);
    skb_push(p.skb, HDRS);
    // The TCP header plus one MSS, 1020 bytes. The limits below add the 20 bytes of IP and then
    // the 14 of the link header, and each is tried at the exact fit and one byte below.
    EXPECT_EQ(skb_gso_transport_seglen(p.skb), TCP + 1000);
    EXPECT_TRUE(skb_gso_validate_network_len(p.skb, IP4 + TCP + 1000));
    EXPECT_FALSE(skb_gso_validate_network_len(p.skb, IP4 + TCP + 999));
    EXPECT_TRUE(skb_gso_validate_mac_len(p.skb, HDRS + 1000));
    EXPECT_FALSE(skb_gso_validate_mac_len(p.skb, HDRS + 999));
    kfree_skb(p.skb);

    // By frags: each member's own linear length counts.
    gso_packet q = make_fraglist({300, 800, 100}, true, rng, GSO_BY_FRAGS);
    skb_push(q.skb, HDRS);
    // The largest member decides: 20 + 20 + 800 = 840 bytes fit, and 839 do not.
    EXPECT_TRUE(skb_gso_validate_network_len(q.skb, IP4 + TCP + 800));
    EXPECT_FALSE(skb_gso_validate_network_len(q.skb, IP4 + TCP + 799));
    kfree_skb(q.skb);
}

// A received aggregate with a segment size but no segment type cannot be
// cut up again for forwarding: the device is named in the warning.
TEST(LroForwarding, AnAggregateThatCannotBeResegmentedIsReported)
{
    net_device* dev = alloc_netdev_mqs(0, "lro0", 0, [](net_device*) {}, 1, 1);
    ASSERT_NE(dev, nullptr);
    // The first case meets the three conditions for the warning: paged data, a segment size and no
    // segment type. Each later case takes away one of them and must stay silent.
    struct lro_case {
        const char* what;
        bool paged;
        u16 gso_size;
        unsigned gso_type;
        bool warned;
    } cases[] = {
        {"an aggregate without a type", true, 1448, 0, true},
        {"a linear buffer", false, 1448, 0, false},
        {"no segment size", true, 0, 0, false},
        {"a segment type", true, 1448, SKB_GSO_TCPV4, false},
    };
    for (const lro_case& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_put(skb, 64);
        if (c.paged)
            skb_add_rx_frag(skb, 0, alloc_page(GFP_KERNEL), 0, 100, PAGE_SIZE);
        skb_shinfo(skb)->gso_size = c.gso_size;
        skb_shinfo(skb)->gso_type = c.gso_type;
        skb->dev = dev;
        libtest::log_capture log;
        EXPECT_EQ(skb_warn_if_lro(skb), c.warned);
        // Compares both ways, so the cases that do not warn also prove that this message was not
        // logged.
        EXPECT_EQ(log.text().find("skbuff: lro0: received packets cannot be forwarded while LRO is enabled") !=
                      std::string::npos,
                  c.warned)
            << log.text();
        // The buffer points at the device, so it goes first and the device is freed after the
        // loop.
        kfree_skb(skb);
    }
    free_netdev(dev);
}

TEST(GsoSegment, WithoutAnOffloadTheProtocolIsNotSupported)
{
    skbtest::ledger ledger;
    std::mt19937 rng(15);
    gso_packet p = make_gso(3000, 1000, rng);
    // make_gso leaves data at the payload, while this entry point expects it at the link header.
    skb_push(p.skb, HDRS);
    sk_buff* r = __skb_gso_segment(p.skb, NETIF_F_SG, true);
    ASSERT_TRUE(IS_ERR(r));
    EXPECT_EQ(PTR_ERR(r), -EPROTONOSUPPORT);
    // A failed call must leave the packet usable: data is back at the link header, the link header
    // length is 14, and the packet still belongs to the caller.
    EXPECT_EQ(p.skb->mac_len, ETH);
    EXPECT_EQ(p.skb->data, skb_mac_header(p.skb));
    kfree_skb(p.skb);
}

// Partial segmentation stays requested only when the packet's type is
// segmentable by the features given together with what the device offers
// for partial segmentation (its features that are also partial features).
netdev_features_t partial_seen;
// Stands in for a protocol's segmentation callback. It notes the features that reach it and
// returns an error, so there are never any segments to check or free.
sk_buff* record_features(sk_buff*, netdev_features_t features)
{
    partial_seen = features;
    return ERR_PTR<sk_buff>(-EPROTONOSUPPORT);
}

TEST(GsoSegment, PartialSegmentationCountsTheDevicesPartialFeatures)
{
    constexpr u16 TEST_ETHERTYPE = 0x88b5;
    packet_offload po{};
    po.type = cpu_to_be16(TEST_ETHERTYPE);
    po.callbacks.gso_segment = record_features;
    // The entry lives on this test's stack, so it has to be removed again before the test returns.
    dev_add_offload(&po);
    auto* dev = static_cast<net_device*>(calloc(1, sizeof(net_device)));
    // The packet's type needs TCP segmentation. Only the last case has it in both feature words,
    // which is what it takes for the partial request to survive.
    struct partial_case {
        const char* name;
        netdev_features_t dev_features, dev_partial;
        bool kept;
    } cases[] = {
        {"the device segments nothing", 0, 0, false},
        {"TCP segmentation, but not for partial packets", NETIF_F_TSO, 0, false},
        {"partial features the device has not switched on", 0, NETIF_F_TSO, false},
        {"TCP segmentation of partial packets", NETIF_F_TSO, NETIF_F_TSO, true},
    };
    skbtest::ledger ledger;
    std::mt19937 rng(16);
    for (const partial_case& c : cases) {
        SCOPED_TRACE(c.name);
        gso_packet p = make_gso(3000, 1000, rng, SKB_GSO_PARTIAL);
        skb_push(p.skb, HDRS);
        // The private type routes the packet to record_features, whatever handles IPv4.
        p.skb->protocol = cpu_to_be16(TEST_ETHERTYPE);
        p.skb->dev = dev;
        dev->features = c.dev_features;
        dev->gso_partial_features = c.dev_partial;
        partial_seen = 0;
        // NETIF_F_TSO is left out of the features passed in, so it can come from the device alone.
        sk_buff* r = __skb_gso_segment(p.skb, NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_GSO_PARTIAL, true);
        EXPECT_EQ(PTR_ERR(r), -EPROTONOSUPPORT);
        EXPECT_EQ((partial_seen & NETIF_F_GSO_PARTIAL) != 0, c.kept);
        // Scatter-gather must arrive in every case, which shows that dropping the partial request
        // does not clear the rest.
        EXPECT_TRUE(partial_seen & NETIF_F_SG);
        p.skb->dev = nullptr;
        kfree_skb(p.skb);
    }
    dev_remove_offload(&po);
    free(dev);
}

// A packet charged as its socket's write memory hands the charge to its
// last segment: the socket gets the memory back when that segment is freed,
// not when the original packet is.
TEST(Segment, TheLastSegmentCarriesTheSocketsWriteMemory)
{
    skbtest::ledger ledger;
    std::mt19937 rng(17);
    sock* sk = skbtest::owner_sock();
    gso_packet p = make_gso(3000, 1000, rng);
    skb_set_owner_w(p.skb, sk);
    unsigned charged = p.skb->truesize;
    // The socket's count starts at 1 before anything is charged, so that value must be reached
    // again at the end.
    ASSERT_EQ(skbtest::wmem(sk), 1 + charged);
    sk_buff* segs = skb_segment(p.skb, NETIF_F_SG | NETIF_F_HW_CSUM);
    ASSERT_FALSE(IS_ERR_OR_NULL(segs));
    EXPECT_EQ(check_segments(segs, p), 3u);
    sk_buff* last = segs->prev;
    EXPECT_EQ(last->sk, sk);
    EXPECT_EQ(last->destructor, sock_wfree);
    // The destructor gives back the truesize of the buffer it runs on. The last segment therefore
    // has to take over the original's truesize along with the socket, or the amount returned would
    // not match the amount charged.
    EXPECT_EQ(last->truesize, charged);
    EXPECT_EQ(p.skb->sk, nullptr);
    EXPECT_EQ(p.skb->destructor, nullptr);
    kfree_skb(p.skb);
    // The original no longer has an owner, so freeing it returns nothing to the socket.
    EXPECT_EQ(skbtest::wmem(sk), 1 + charged);
    kfree_skb_list(segs);
    EXPECT_EQ(skbtest::wmem(sk), 1u);
    sk_free(sk);
}

// ---- The TSO cursor ----

// A frame scapy built (tests/fixtures/skb/make_frames.py): Ethernet (with
// or without a VLAN tag), IPv4 or IPv6, TCP or UDP, 5000 bytes of payload.
struct tso_frame {
    unsigned l2, l3, l4;
    std::vector<unsigned char> bytes;
};

// Reads the tso lines, whose columns differ from those of the other kinds. On other lines the
// number fields may fail to parse, which does no harm because the line is then skipped by its
// kind. An unknown name gives an empty frame, which the caller has to check for.
tso_frame tso_fixture(const std::string& name)
{
    std::ifstream in(ORVEK_SKB_FRAMES);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind, n, hex;
        tso_frame f{};
        ls >> kind >> n >> f.l2 >> f.l3 >> f.l4 >> hex;
        if (kind != "tso" || n != name)
            continue;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            f.bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        return f;
    }
    return {};
}

class TsoCursor : public ::testing::TestWithParam<const char*> {};

// Cuts the frame into 1400-byte segments with the cursor, as a driver
// without segmentation offload does: each header is checked against the
// sequence it must follow, the payloads join to the original, and the
// protocol analyser reads the same lengths, ids, sequence numbers and flags
// from the wire frames.
TEST_P(TsoCursor, HeadersOfEverySegmentFollowTheSequence)
{
    const tso_frame f = tso_fixture(GetParam());
    ASSERT_FALSE(f.bytes.empty()) << "no fixture " << GetParam();
    // The header lengths identify the protocols: 40 bytes is IPv6, 8 is UDP, and a link header of
    // 14 + 4 = 18 carries a VLAN tag.
    const bool ipv6 = f.l3 == 40, udp = f.l4 == 8, vlan = f.l2 == ETH + 4;
    const std::vector<unsigned char>& pkt = f.bytes;
    const unsigned hdrs = f.l2 + f.l3 + f.l4, payload = unsigned(pkt.size()) - hdrs, mss = 1400;
    skbtest::ledger ledger;
    std::mt19937 rng(16);
    sk_buff* skb = skbtest::build_split(pkt, rng, hdrs);
    u16 inner = ipv6 ? 0x86dd : 0x0800;
    // With the tag in the frame itself, the outer type is the VLAN one and the IP type comes after
    // the tag.
    skb->protocol = cpu_to_be16(vlan ? 0x8100 : inner);
    skb_reset_mac_header(skb);
    skb->mac_len = u16(f.l2);
    skb_set_network_header(skb, int(f.l2));
    skb_set_transport_header(skb, int(f.l2 + f.l3));
    skb_shinfo(skb)->gso_type = udp ? SKB_GSO_UDP_L4 : (ipv6 ? SKB_GSO_TCPV6 : SKB_GSO_TCPV4);
    skb_shinfo(skb)->gso_size = u16(mss);
    if (skb_has_frag_list(skb)) {  // drivers take buffers without a frag list
        ASSERT_EQ(skb_linearize(skb), 0);
    }

    tso_t tso;
    int hdr_len = tso_start(skb, &tso);
    ASSERT_EQ(unsigned(hdr_len), hdrs);
    EXPECT_EQ(tso.ipv6, ipv6);
    std::vector<unsigned char> joined;
    std::vector<testsupport::frame_bytes> wire;
    std::vector<unsigned> sizes;
    // The start is close to the top of the 32-bit range, so the sequence number wraps inside the
    // first segment: 0xfffffff0 + 1400 gives 0x568 for the second.
    unsigned left = payload, seq = 0xfffffff0, n = 0;
    while (left) {
        // The 5000 bytes are cut into 1400, 1400, 1400 and 800.
        unsigned seg = std::min(left, mss);
        left -= seg;
        sizes.push_back(seg);
        std::vector<char> hdr(static_cast<size_t>(hdr_len));
        // The last argument marks the final segment. It relies on left having been reduced
        // already.
        tso_build_hdr(skb, hdr.data(), &tso, int(seg), left == 0);
        auto* h = reinterpret_cast<unsigned char*>(hdr.data());
        testsupport::frame_bytes frame(h, h + hdr_len);
        const unsigned char* hip = h + f.l2;
        const unsigned char* hth = hip + f.l3;
        if (ipv6) {
            // The IPv6 payload length leaves out the fixed 40-byte header, whereas the IPv4 total
            // length below includes its own.
            EXPECT_EQ(unsigned(hip[4] << 8 | hip[5]), seg + f.l4);
        } else {
            // The id goes up by one with each segment, starting at 0x4001.
            EXPECT_EQ(unsigned(hip[4] << 8 | hip[5]), 0x4001 + n);
            EXPECT_EQ(unsigned(hip[2] << 8 | hip[3]), f.l3 + f.l4 + seg);
        }
        if (udp) {
            EXPECT_EQ(unsigned(hth[4] << 8 | hth[5]), 8 + seg);
        } else {
            EXPECT_EQ(get_unaligned_be32(hth + 4), seq);
            // Intermediate segments carry ACK alone. FIN and PSH, which bring the value to 0x19,
            // must wait for the last one, or the receiver would take the stream as ended too
            // early.
            EXPECT_EQ(hth[13], left ? 0x10 : 0x19) << "segment " << n;
        }
        while (seg) {
            // The cursor offers one contiguous run at a time, and a run can end before the segment
            // does when the payload is spread over fragments. The bytes are copied before
            // tso_build_data moves the cursor on.
            unsigned piece = std::min(seg, unsigned(tso.size));
            auto* d = static_cast<unsigned char*>(tso.data);
            joined.insert(joined.end(), d, d + piece);
            frame.insert(frame.end(), d, d + piece);
            tso_build_data(skb, &tso, int(piece));
            seg -= piece;
            seq += piece;
        }
        wire.push_back(frame);
        ++n;
    }
    // The joined pieces must match the frame's bytes after the headers. The size check that
    // follows catches missing data, which a prefix comparison alone would accept.
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), pkt.begin() + hdr_len));
    EXPECT_EQ(joined.size(), payload);
    kfree_skb(skb);

    // Column numbers below follow this order of fields, from 0 for ip.id to 8 for vlan.id.
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, wire, {},
                                           {"ip.id", "ip.len", "ipv6.plen", "tcp.seq_raw", "tcp.len", "tcp.flags",
                                            "udp.length", "_ws.malformed", "vlan.id"});
    ASSERT_EQ(rows.size(), wire.size()) << "the analyser did not read the segments";
    // Starts the sequence again, so that the analyser's values are checked independently of the
    // first loop's state.
    seq = 0xfffffff0;
    for (unsigned i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const auto& r = rows[i];
        const bool last = i + 1 == rows.size();
        if (ipv6) {
            EXPECT_EQ(r[2], std::to_string(f.l4 + sizes[i]));
        } else {
            char id[8];
            // The analyser prints the id as four hex digits, so the first segment must read
            // 0x4001.
            std::snprintf(id, sizeof id, "0x%04x", 0x4001 + i);
            EXPECT_EQ(r[0], id);
            EXPECT_EQ(r[1], std::to_string(f.l3 + f.l4 + sizes[i]));
        }
        if (udp) {
            EXPECT_EQ(r[6], std::to_string(8 + sizes[i]));
        } else {
            EXPECT_EQ(r[3], std::to_string(seq));
            EXPECT_EQ(r[4], std::to_string(sizes[i]));
            EXPECT_EQ(r[5], last ? "0x0019" : "0x0010");
        }
        EXPECT_EQ(r[7], "") << "malformed";
        // Tagged fixtures carry VLAN 5. For untagged frames the field is absent and reads as an
        // empty string.
        EXPECT_EQ(r[8], vlan ? "5" : "");
        seq += sizes[i];
    }
}

// Each value is both the name looked up in the fixture file and the suffix of the generated test
// name.
INSTANTIATE_TEST_SUITE_P(Frames, TsoCursor, ::testing::Values("tcp4", "tcp6", "tcp6_vlan", "tcp4_vlan", "udp4"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
