// IPv4 receive coalescing and segmentation dispatch through a test
// transport offload: which headers may merge, what a held packet learns of
// a new one, the total length of a completed packet, IP-in-IP nesting, and
// the headers written into segments.
#include <cstring>
#include <vector>

#include <orvek/gro.h>
#include <orvek/ip.h>

#include "inet_fixture.h"
#include "support/tshark.h"

namespace inettest {
namespace {

// Drives the IPv4 receive-merging and segmentation entry points with hand-built packets and a fake
// transport registered under protocol 253. The fake callbacks count calls, note the offset they
// get, and cut buffers as seg_sizes and segs_are_gso tell them; this state is global because the
// callbacks are plain functions, and SetUp() resets what steers them. packet() builds a buffer and
// hold() puts one on the held list, in the place of the device layer. Results are read from the
// control blocks and the written headers, and for segments also from the analyser.
constexpr u8 TPROTO = 253;
int receive_calls;
int complete_calls;
int complete_offset;
// The segments the test transport cuts a buffer into (payload sizes).
std::vector<unsigned> seg_sizes;
// When set, each segment is marked as standing for two packets that are still to be cut.
bool segs_are_gso;

// Null means that no held packet has to be completed now. The control blocks stay as the IPv4
// layer left them, for the tests to read.
sk_buff* t_gro_receive(list_head*, sk_buff*)
{
    receive_calls++;
    return nullptr;
}
// nhoff is where the transport header begins: 20 behind an IPv4 header at offset 0.
int t_gro_complete(sk_buff*, int nhoff)
{
    complete_calls++;
    complete_offset = nhoff;
    return 0;
}

// Cuts the payload into segments, each with a copy of the headers before
// the transport header.
sk_buff* t_gso_segment(sk_buff* skb, netdev_features_t)
{
    if (seg_sizes.empty())
        return nullptr;
    // Whatever lies between the MAC header and data counts as header. The IPv4 layer has moved
    // data past its own header by now, so this is 20 bytes for the packets used here.
    unsigned hdr = unsigned(skb->data - skb_mac_header(skb));
    sk_buff* first = nullptr;
    // tail points at the link to fill next, so the first segment needs no special case.
    sk_buff** tail = &first;
    unsigned at = 0;
    for (unsigned size : seg_sizes) {
        sk_buff* s = alloc_skb(hdr + size + 64, GFP_KERNEL);
        s->mac_header = u16(s->data - s->head);
        auto* p = static_cast<u8*>(skb_put(s, hdr + size));
        std::memcpy(p, skb_mac_header(skb), hdr);
        // The sizes must not add up to more than the payload; the segmentation test cuts 3000
        // bytes into three times 1000.
        std::memcpy(p + hdr, skb->data + at, size);
        at += size;
        if (segs_are_gso) {
            skb_shinfo(s)->gso_size = u16(size);
            skb_shinfo(s)->gso_segs = 2;
        }
        *tail = s;
        tail = &s->next;
    }
    *tail = nullptr;
    return first;
}

const net_offload t_offload = {
    .callbacks = {.gso_segment = t_gso_segment, .gro_receive = t_gro_receive, .gro_complete = t_gro_complete},
};

class Offload : public InetTest {
protected:
    // Registration is global, so it is done once before the first test of the suite and undone
    // after the last.
    static void SetUpTestSuite() { ASSERT_EQ(inet_add_offload(&t_offload, TPROTO), 0); }
    static void TearDownTestSuite() { inet_del_offload(&t_offload, TPROTO); }
    // The file-level state outlives the fixture object that each test gets, so it is reset here.
    // held must be an empty list before hold() or a receive call uses it.
    void SetUp() override
    {
        InetTest::SetUp();
        receive_calls = complete_calls = 0;
        seg_sizes.clear();
        segs_are_gso = false;
        INIT_LIST_HEAD(&held);
    }
    // Frees the packets a test left on held. The links are cleared first, so that a freed buffer
    // no longer looks chained to others.
    void TearDown() override
    {
        while (!list_empty(&held)) {
            sk_buff* p = list_entry(held.next, sk_buff, list);
            list_del(&p->list);
            p->next = p->prev = nullptr;
            kfree_skb(p);
        }
        InetTest::TearDown();
    }
    // The defaults describe a packet that may merge: a plain 20-byte header, no fragment, a known
    // transport. Tests change single fields to break one condition at a time.
    struct hdr_opts {
        u8 vihl = 0x45;
        u8 tos = 0;
        u8 ttl = 64;
        u16 id = 100;
        u16 frag = IP_DF;
        u8 proto = TPROTO;
        be32 saddr = ip(10, 0, 0, 1);
        be32 daddr = ip(10, 0, 0, 2);
        // Added to the total length field alone, so that the header disagrees with the buffer.
        int len_delta = 0;
        bool bad_csum = false;
    };
    static sk_buff* packet(const hdr_opts& o, unsigned payload = 100)
    {
        // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 with the option
        // bytes left zero.
        unsigned hl = unsigned(o.vihl & 0xf) * 4;
        sk_buff* skb = alloc_skb(hl + payload + 64, GFP_KERNEL);
        auto* p = static_cast<u8*>(skb_put(skb, hl + payload));
        std::memset(p, 0, hl + payload);
        auto* iph = reinterpret_cast<iphdr*>(p);
        iph->version_ihl = o.vihl;
        iph->tos = o.tos;
        // The field has 16 bits: a payload of 70000 makes 70020, which is stored as 4484 until
        // completion replaces it.
        iph->tot_len = cpu_to_be16(u16(int(hl + payload) + o.len_delta));
        iph->id = cpu_to_be16(o.id);
        iph->frag_off = cpu_to_be16(o.frag);
        iph->ttl = o.ttl;
        iph->protocol = o.proto;
        iph->saddr = o.saddr;
        iph->daddr = o.daddr;
        // The sum is taken with its own field at zero. Flipping one bit afterwards gives the wrong
        // checksum that some cases need.
        iph->check = 0;
        iph->check = ip_fast_csum(iph, hl / 4);
        if (o.bad_csum)
            iph->check ^= 1;
        // The merge state lives in cb, so the offset and the flags must start from zero.
        std::memset(skb->cb, 0, sizeof(skb->cb));
        return skb;
    }
    // A packet held for merging, as the device layer keeps it.
    sk_buff* hold(const hdr_opts& o, u16 count = 1)
    {
        sk_buff* p = packet(o);
        // Starts out as a match; the IPv4 layer clears the mark when the new packet belongs to
        // another flow.
        NAPI_GRO_CB(p)->same_flow = 1;
        NAPI_GRO_CB(p)->count = count;
        NAPI_GRO_CB(p)->is_atomic = (o.frag & IP_DF) ? 1 : 0;
        list_add_tail(&p->list, &held);
        return p;
    }
    list_head held;
};

TEST_F(Offload, OnlyPlainUnfragmentedCheckedHeadersOfAKnownTransportReachIt)
{
    struct case_ {
        const char* what;
        hdr_opts o;
        bool reaches;
    };
    hdr_opts opts;
    hdr_opts options = opts;
    options.vihl = 0x46;
    hdr_opts more = opts;
    more.frag = IP_MF;
    hdr_opts offset = opts;
    // Offset 8 stands for byte 64, so this is the last piece of a fragmented datagram even though
    // IP_MF is clear.
    offset.frag = 8;
    hdr_opts csum = opts;
    csum.bad_csum = true;
    hdr_opts unknown = opts;
    unknown.proto = 252;
    const case_ cases[] = {
        {"plain", opts, true},          {"with options", options, false}, {"more fragments", more, false},
        {"offset", offset, false},      {"bad checksum", csum, false},    {"no offload", unknown, false},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        receive_calls = 0;
        sk_buff* skb = packet(c.o);
        EXPECT_EQ(inet_gro_receive(&held, skb), nullptr);
        EXPECT_EQ(receive_calls, c.reaches ? 1 : 0);
        // A refused packet shows only in this mark, as the return value is null in both outcomes.
        EXPECT_EQ(NAPI_GRO_CB(skb)->flush != 0, !c.reaches);
        if (c.reaches) {
            EXPECT_EQ(NAPI_GRO_CB(skb)->proto, TPROTO);
            EXPECT_EQ(skb_gro_offset(skb), 20u);
            EXPECT_EQ(NAPI_GRO_CB(skb)->is_atomic, 1);
        }
        kfree_skb(skb);
    }
}

TEST_F(Offload, AHeldPacketLearnsWhetherTheNewOneMayJoinIt)
{
    struct case_ {
        const char* what;
        hdr_opts held_o;
        u16 count;
        hdr_opts new_o;
        bool same_flow;
        bool flush;
        u16 flush_id;
    };
    hdr_opts base;
    auto with = [&](auto f) {
        hdr_opts o = base;
        f(o);
        return o;
    };
    // Held packets have id 100 and count 1. Without don't-fragment the new id must be 100 + 1 =
    // 101, which gives flush_id 0, while 103 gives 0xffff. With the bit set the plain difference
    // stays: 101 gives 1, and 7 gives 7 - 100, which wraps to 65443. Another TTL or TOS, or a
    // total length of 119 for 120 bytes, sets flush; another source address ends the flow match.
    const case_ cases[] = {
        {"id steps by the count", with([](hdr_opts& o) { o.frag = 0; }), 1,
         with([](hdr_opts& o) { o.frag = 0, o.id = 101; }), true, false, 0},
        {"id off by one", with([](hdr_opts& o) { o.frag = 0; }), 1, with([](hdr_opts& o) { o.frag = 0, o.id = 103; }),
         true, false, 0xffff},
        {"atomic pair, any id", base, 1, with([](hdr_opts& o) { o.id = 7; }), true, false, u16(7 - 100)},
        {"other TTL", base, 1, with([](hdr_opts& o) { o.ttl = 63, o.id = 101; }), true, true, 1},
        {"other TOS", base, 1, with([](hdr_opts& o) { o.tos = 4, o.id = 101; }), true, true, 1},
        {"other source", base, 1, with([](hdr_opts& o) { o.saddr = ip(10, 0, 0, 9); }), false, false, 0},
        {"length mismatch", base, 1, with([](hdr_opts& o) { o.len_delta = -1, o.id = 101; }), true, true, 1},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        sk_buff* p = hold(c.held_o, c.count);
        sk_buff* skb = packet(c.new_o);
        inet_gro_receive(&held, skb);
        EXPECT_EQ(NAPI_GRO_CB(p)->same_flow != 0, c.same_flow);
        // For a packet of a different flow the other two fields carry no expectation, so they are
        // skipped.
        if (c.same_flow) {
            EXPECT_EQ(NAPI_GRO_CB(p)->flush != 0, c.flush);
            EXPECT_EQ(NAPI_GRO_CB(p)->flush_id, c.flush_id);
        }
        kfree_skb(skb);
        // Taken off before the next row, whose packet would otherwise be compared with this one as
        // well.
        list_del(&p->list);
        p->next = p->prev = nullptr;
        kfree_skb(p);
    }
}

TEST_F(Offload, CompletionSetsTheTotalLengthOrZeroPastTheLimit)
{
    // 1000 + 20 fits the 16-bit field; 70000 + 20 exceeds 65535 and must be written as 0.
    for (unsigned payload : {1000u, 70000u}) {
        hdr_opts o;
        sk_buff* skb = packet(o, payload);
        EXPECT_EQ(inet_gro_complete(skb, 0), 0);
        auto* iph = reinterpret_cast<iphdr*>(skb->data);
        unsigned want = payload + 20 > 65535 ? 0 : payload + 20;
        EXPECT_EQ(be16_to_cpu(iph->tot_len), want);
        // Summing a header together with its own valid checksum gives 0.
        EXPECT_EQ(ip_fast_csum(iph, 5), 0) << "checksum kept valid";
        EXPECT_EQ(complete_offset, 20);
        kfree_skb(skb);
    }
}

TEST_F(Offload, IpInIpInsideIpInIpIsNotMerged)
{
    hdr_opts o;
    sk_buff* skb = packet(o);
    EXPECT_EQ(ipip_gro_receive(&held, skb), nullptr);
    EXPECT_EQ(NAPI_GRO_CB(skb)->encap_mark, 1);
    EXPECT_EQ(receive_calls, 1);
    // The second call on the same buffer plays the nested header: the mark left by the first call
    // makes it flush before the transport is reached, so the call count stays at 1.
    EXPECT_EQ(ipip_gro_receive(&held, skb), nullptr);
    EXPECT_EQ(NAPI_GRO_CB(skb)->flush, 1);
    EXPECT_EQ(receive_calls, 1);
    kfree_skb(skb);
}

TEST_F(Offload, SegmentsGetOffsetsOrIdentificationsLengthsAndChecksums)
{
    struct case_ {
        const char* what;
        u32 gso_type;
        u16 frag;
        bool gso_segs;
    };
    // The first row expects one datagram split by fragment offsets. The others expect whole
    // datagrams with identifications that count up, or that stay equal in the fixed case.
    const case_ cases[] = {
        {"UDP fragmentation", SKB_GSO_UDP, 0, false},
        {"plain", 0, IP_DF, false},
        {"fixed identification", SKB_GSO_TCP_FIXEDID, IP_DF, false},
        {"segments still to cut", 0, IP_DF, true},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        hdr_opts o;
        o.frag = c.frag;
        o.id = 500;
        sk_buff* skb = packet(o, 3000);
        // There is no link header, so the MAC header is put where the IPv4 header starts; the fake
        // transport measures the headers it copies from there.
        skb->mac_header = u16(skb->data - skb->head);
        skb_shinfo(skb)->gso_type = c.gso_type;
        skb_shinfo(skb)->gso_size = 1000;
        seg_sizes = {1000, 1000, 1000};
        segs_are_gso = c.gso_segs;
        sk_buff* segs = inet_gso_segment(skb, 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(segs));
        unsigned offset = 0;
        u16 id = 500;
        int n = 0;
        for (sk_buff* s = segs; s; s = s->next, n++) {
            auto* iph = reinterpret_cast<iphdr*>(skb_mac_header(s));
            EXPECT_EQ(ip_fast_csum(iph, 5), 0);
            EXPECT_EQ(be16_to_cpu(iph->tot_len), 1020);
            u16 frag = be16_to_cpu(iph->frag_off);
            if (c.gso_type & SKB_GSO_UDP) {
                // Offsets count 8-byte units: 0, 125 and 250 for pieces that begin at byte 0, 1000
                // and 2000.
                EXPECT_EQ(frag & IP_OFFSET, offset / 8);
                EXPECT_EQ((frag & IP_MF) != 0, s->next != nullptr);
                offset += 1000;
            } else if (c.gso_type & SKB_GSO_TCP_FIXEDID) {
                EXPECT_EQ(be16_to_cpu(iph->id), 500);
            } else {
                EXPECT_EQ(be16_to_cpu(iph->id), id);
                // A segment that will itself become two packets uses up two identifications,
                // giving 500, 502, 504.
                id = u16(id + (c.gso_segs ? 2 : 1));
            }
        }
        EXPECT_EQ(n, 3);
        // The analyser's reading of the segments' IPv4 headers.
        std::vector<testsupport::frame_bytes> frames;
        for (sk_buff* s = segs; s; s = s->next) {
            const u8* start = skb_mac_header(s);
            // The length runs from the header start to the end of the data, wherever data points
            // inside the segment.
            frames.emplace_back(start, start + (s->data + s->len - start));
        }
        // The checksum check is switched on explicitly, and the order of the field names fixes the
        // column numbers used below.
        auto rows = testsupport::tshark_fields(testsupport::LINK_RAW_IP, frames, {"ip.check_checksum:TRUE"},
                                               {"ip.len", "ip.id", "ip.flags.mf", "ip.frag_offset",
                                                "ip.checksum.status"});
        ASSERT_EQ(rows.size(), 3u);
        for (size_t k = 0; k < rows.size(); k++) {
            EXPECT_EQ(rows[k][0], "1020");
            EXPECT_EQ(rows[k][4], "1") << "checksum good";
            if (c.gso_type & SKB_GSO_UDP) {
                EXPECT_EQ(rows[k][2], k < 2 ? "1" : "0");
                EXPECT_EQ(rows[k][3], std::to_string(125 * k)) << "in 8-byte units";
            } else {
                unsigned want = c.gso_type & SKB_GSO_TCP_FIXEDID ? 500 : 500 + unsigned(k) * (c.gso_segs ? 2 : 1);
                char hex[16];
                // The analyser prints the identification as four hex digits, so 500 reads 0x01f4.
                snprintf(hex, sizeof(hex), "0x%04x", want);
                EXPECT_EQ(rows[k][1], hex);
            }
        }
        while (segs) {
            // The link is saved before the free, which would take it away, and cleared so that
            // each segment is released by itself.
            sk_buff* next = segs->next;
            segs->next = nullptr;
            kfree_skb(segs);
            segs = next;
        }
        kfree_skb(skb);
    }
    // Fixed identification needs don't-fragment.
    hdr_opts o;
    o.frag = 0;
    sk_buff* skb = packet(o, 100);
    skb->mac_header = u16(skb->data - skb->head);
    skb_shinfo(skb)->gso_type = SKB_GSO_TCP_FIXEDID;
    // After an error the buffer still belongs to the caller, which frees it.
    EXPECT_EQ(PTR_ERR(inet_gso_segment(skb, 0)), -EPROTONOSUPPORT);
    kfree_skb(skb);
    // A short or malformed header.
    o.vihl = 0x44;
    skb = packet(hdr_opts{}, 0);
    // Built with a full 20 bytes and then relabelled: four words are 16 bytes, below the IPv4
    // minimum of 20.
    reinterpret_cast<iphdr*>(skb->data)->version_ihl = 0x44;
    EXPECT_EQ(PTR_ERR(inet_gso_segment(skb, 0)), -EINVAL);
    kfree_skb(skb);
    // IP-in-IP needs its segmentation bit.
    skb = packet(hdr_opts{}, 10);
    EXPECT_EQ(PTR_ERR(ipip_gso_segment(skb, 0)), -EINVAL);
    kfree_skb(skb);
}

}  // namespace
}  // namespace inettest
