// GRO with an offload of the test's own EtherType: a 2-byte flow id and a
// 4-byte byte offset in front of each payload. Random interleaved flows in
// linear, frag0 and page-fragment layouts arrive through the NIC's rings;
// each flow's bytes come out as sent, in order. Then the bucket, age and
// size edges, the spare frame of fragment GRO, the registry's order, and
// GRO cells.
#include "datapath_support.h"
#include "flow_offload.h"

#include <map>
#include <random>

#include <orvek/gro.h>
#include <orvek/gro_cells.h>
#include <orvek/page_alloc.h>

namespace gro_test {
namespace {

using namespace orvek;
using namespace dptest;

using namespace flowtest;

// Tests declare this before the sink and the bench, so it is destroyed after them: the bench's
// destructor still flushes held frames while the offload is registered.
struct offload_registered {
    offload_registered() { dev_add_offload(&flow_offload); }
    ~offload_registered() { dev_remove_offload(&flow_offload); }
};

// Writes the header big-endian, the way parse() reads it: flow 5 at offset 10 becomes 00 05 00 00
// 00 0a. A 10-byte payload makes a 30-byte frame, 14 for Ethernet and 6 for the flow header. The
// source address ends in the flow's low byte, so flows 1 to 255 differ in their link headers as
// well.
bytes flow_frame(uint16_t flow, uint32_t off, const bytes& payload)
{
    bytes p{uint8_t(flow >> 8), uint8_t(flow), uint8_t(off >> 24), uint8_t(off >> 16), uint8_t(off >> 8), uint8_t(off)};
    p.insert(p.end(), payload.begin(), payload.end());
    return eth_frame(mac(1), mac(uint8_t(flow)), ETH_P_FLOW, p);
}

// Per flow, the bytes delivered, in delivery order.
struct flow_sink {
    std::map<uint16_t, bytes> got;
    // Filled in step with gso_sizes, one entry per delivered frame, so the same index describes
    // the same frame in both.
    std::vector<unsigned> segs;
    std::vector<unsigned> gso_sizes;
    int frames = 0;
    packet_type pt{};
    // The handler is a plain function without a context argument, so it finds its sink here. The
    // latest constructed sink wins, so only one may be live at a time.
    static flow_sink* self;
    static int rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
    {
        // Data starts at the flow header, since the Ethernet header was already pulled on receive.
        // The copy gathers fragments and chained frames too, so a merged frame reads like a linear
        // one.
        bytes b = skb_bytes(skb);
        flow_hdr h = parse(b.data());
        bytes& out = self->got[h.flow];
        // A merged frame keeps only its first flow header, because the offload pulls the header of
        // each later frame before merging. One check of the first offset against the bytes so far
        // therefore catches loss, repetition and reordering between deliveries.
        EXPECT_EQ(out.size(), h.off) << "flow " << h.flow << " continues where it stopped";
        out.insert(out.end(), b.begin() + HDR, b.end());
        self->frames++;
        // The segment count lives in the frame's control block, so it has to be read before the
        // frame is freed.
        self->segs.push_back(NAPI_GRO_CB(skb)->count);
        self->gso_sizes.push_back(skb_shinfo(skb)->gso_size);
        kfree_skb(skb);
        return 0;
    }
    flow_sink()
    {
        self = this;
        pt.type = cpu_to_be16(ETH_P_FLOW);
        pt.func = rcv;
        dev_add_pack(&pt);
    }
    ~flow_sink() { dev_remove_pack(&pt); }
};
flow_sink* flow_sink::self;

TEST(gro, random_interleaved_flows_keep_their_bytes_in_order)
{
    offload_registered off;
    for (test_nic::layout how : {test_nic::layout::linear, test_nic::layout::frag0, test_nic::layout::frags}) {
        SCOPED_TRACE(int(how));
        // At most 30 rounds of 200 frames, 6000 in all, go in, so a ring of 100000 cannot fill up.
        up_nic nic({.data = true, .data_opts = {.rx_ring_size = 100000}});
        flow_sink sink;
        // A fixed seed per layout makes a failure repeatable.
        std::mt19937 rng(99 + int(how));
        std::uniform_int_distribution<int> pick_flow(0, 11), pick_len(1, 700), pick_burst(1, 200);
        std::map<uint16_t, bytes> sent;
        int frames = 0;
        for (int round = 0; round < 30; round++) {
            int n = pick_burst(rng);
            // Softirqs stay off until the whole burst is in the ring. Frames of one flow then
            // arrive close together, with other flows between them, which gives GRO something to
            // merge.
            local_bh_disable();
            for (int i = 0; i < n; i++) {
                uint16_t flow = uint16_t(pick_flow(rng) + 1);
                bytes payload(size_t(pick_len(rng)));
                for (auto& b : payload)
                    b = uint8_t(rng());
                bytes& s = sent[flow];
                // The bytes sent so far are the new frame's offset, so the payload may be appended
                // only after this call. The hash depends on the flow alone, which brings all
                // frames of a flow to the same bucket.
                ASSERT_TRUE(test_nic::receive(nic.dev, 0, flow_frame(flow, uint32_t(s.size()), payload), how,
                                              uint32_t(flow * 0x9e3779b1u)));
                s.insert(s.end(), payload.begin(), payload.end());
                frames++;
            }
            local_bh_enable();
            drain();
        }
        // Compares whole maps: a missing flow, an extra flow or one differing byte fails.
        EXPECT_EQ(sink.got, sent);
        // Frames of one flow were merged: fewer came out than went in.
        EXPECT_LT(sink.frames, frames);
        for (size_t i = 0; i < sink.segs.size(); i++) {
            if (sink.segs[i] == 1) {
                EXPECT_EQ(sink.gso_sizes[i], 0u) << "a single frame leaves without GSO size";
            }
        }
    }
}

// A bare context and frames handed to GRO directly, bottom halves off.
struct gro_bench {
    // Declared before the context, and the destructor's body deletes the context before this
    // member goes, so the device outlives the context attached to it.
    up_nic nic;
    napi_struct napi{};
    static int poll(napi_struct*, int) { return 0; }
    gro_bench() : nic({}, true)
    {
        nic->features |= NETIF_F_GRO;
        netif_napi_add_weight(nic.dev, &napi, poll, 64);
        napi_enable(&napi);
        // Claims the context without putting it on a poll list. No softirq polls it, so frames
        // stay held until a test flushes them itself.
        EXPECT_TRUE(napi_schedule_prep(&napi));
    }
    // The order matters. Held frames are completed onto the context's list first, then that list
    // is delivered, and only then is the claim from the constructor given up so that the context
    // can be disabled and deleted.
    ~gro_bench()
    {
        local_bh_disable();
        napi_gro_flush(&napi, false);
        gro_normal_list(&napi);
        local_bh_enable();
        napi_complete_done(&napi, 0);
        napi_disable(&napi);
        netif_napi_del(&napi);
    }
    // Hands the frame over to GRO, so the caller must not touch it afterwards and learns its fate
    // only from the result. The low three bits of the hash pick the bucket: 11 and 75 both land in
    // bucket 3.
    gro_result give(const bytes& frame, uint32_t hash)
    {
        sk_buff* skb = rx_skb(nic.dev, frame);
        skb_set_hash(skb, hash, true);
        local_bh_disable();
        gro_result r = napi_gro_receive(&napi, skb);
        local_bh_enable();
        return r;
    }
};

// Hashes 3 + 8f run from 11 for flow 1 to 75 for flow 9. They differ from each other but all leave
// 3 modulo 8, so the flows share a bucket without being taken for one flow.
TEST(gro, a_ninth_flow_in_a_full_bucket_completes_the_oldest)
{
    offload_registered off;
    flow_sink sink;
    gro_bench g;
    // Nine flows, all hashed into bucket 3.
    for (uint16_t f = 1; f <= 8; f++)
        EXPECT_EQ(g.give(flow_frame(f, 0, payload_of(10)), 3 + 8u * f), GRO_HELD);
    EXPECT_EQ(g.napi.gro_hash[3].count, 8);
    // The mask has one bit per bucket that holds frames, here bit 3 alone.
    EXPECT_EQ(g.napi.gro_bitmask, 1ul << 3);
    // The new flow is held all the same: flow 1 is completed to make room, which keeps the count
    // at 8.
    EXPECT_EQ(g.give(flow_frame(9, 0, payload_of(10)), 3 + 8u * 9), GRO_HELD);
    EXPECT_EQ(g.napi.gro_hash[3].count, 8);
    local_bh_disable();
    // A completed frame only waits on the context's list; the sink sees it once that list is
    // passed up.
    gro_normal_list(&g.napi);
    local_bh_enable();
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got.begin()->first, 1) << "the oldest";
    // A frame of a held flow merges.
    gro_result r = g.give(flow_frame(5, 10, payload_of(10, 1)), 3 + 8u * 5);
    // Flow 5 holds bytes 0 to 9, so offset 10 continues it. Which of the two results comes back
    // depends on how the new frame's data was taken over, and both mean merged.
    EXPECT_TRUE(r == GRO_MERGED || r == GRO_MERGED_FREE) << r;
    EXPECT_EQ(g.napi.gro_hash[3].count, 8);
}

TEST(gro, flushing_only_aged_frames_keeps_this_ticks)
{
    offload_registered off;
    flow_sink sink;
    gro_bench g;
    EXPECT_EQ(g.give(flow_frame(1, 0, payload_of(10)), 1), GRO_HELD);
    local_bh_disable();
    // With true, only frames from an earlier tick are completed, so the frame just given stays and
    // its bucket bit with it.
    napi_gro_flush(&g.napi, true);
    local_bh_enable();
    EXPECT_EQ(g.napi.gro_hash[1].count, 1);
    EXPECT_EQ(g.napi.gro_bitmask, 1ul << 1);
    // Backdates the held frame by one tick instead of waiting for the clock, so the same flush now
    // takes it.
    NAPI_GRO_CB(owner_of<&sk_buff::list>(g.napi.gro_hash[1].list.next))->age = jiffies - 1;
    local_bh_disable();
    napi_gro_flush(&g.napi, true);
    gro_normal_list(&g.napi);
    local_bh_enable();
    EXPECT_EQ(g.napi.gro_hash[1].count, 0);
    EXPECT_EQ(g.napi.gro_bitmask, 0ul);
    EXPECT_EQ(sink.frames, 1);
}

TEST(gro, frames_with_a_fragment_list_are_never_held)
{
    offload_registered off;
    flow_sink sink;
    gro_bench g;
    sk_buff* skb = rx_skb(g.nic.dev, flow_frame(1, 0, payload_of(10)));
    sk_buff* tail = alloc_skb(16, GFP_KERNEL);
    std::memcpy(skb_put(tail, 5), payload_of(5, 10).data(), 5);
    // The chained frame now belongs to skb and is freed with it. Its 5 bytes lie outside the
    // linear part, so both len and data_len must grow by 5 for the copy in the sink to reach them.
    skb_shinfo(skb)->frag_list = tail;
    skb->len += 5;
    skb->data_len += 5;
    skb_set_hash(skb, 1, true);
    local_bh_disable();
    EXPECT_EQ(napi_gro_receive(&g.napi, skb), GRO_NORMAL);
    EXPECT_EQ(g.napi.gro_hash[1].count, 0);
    gro_normal_list(&g.napi);
    local_bh_enable();
    bytes want = payload_of(10), rest = payload_of(5, 10);
    want.insert(want.end(), rest.begin(), rest.end());
    // Bytes from the linear part and from the chained frame arrive as one 15-byte payload.
    EXPECT_EQ(sink.got[1], want);
}

TEST(gro, a_device_with_a_generic_xdp_program_merges_nothing)
{
    offload_registered off;
    flow_sink sink;
    gro_bench g;
    // Only its presence matters here: the use count that makes the receive
    // core run it stays 0.
    alignas(8) static char program_stand_in[64];
    g.nic->xdp_prog = reinterpret_cast<bpf_prog*>(program_stand_in);
    EXPECT_EQ(g.give(flow_frame(1, 0, payload_of(10)), 1), GRO_NORMAL);
    EXPECT_EQ(g.give(flow_frame(1, 10, payload_of(10, 10)), 1), GRO_NORMAL);
    EXPECT_EQ(g.napi.gro_hash[1].count, 0);
    // Cleared before the frames are delivered and the device is torn down, since the buffer holds
    // no real program.
    g.nic->xdp_prog = nullptr;
    local_bh_disable();
    gro_normal_list(&g.napi);
    local_bh_enable();
    EXPECT_EQ(sink.frames, 2);
}

TEST(gro, a_frame_with_an_empty_payload_merges_without_fragments_to_move)
{
    offload_registered off;
    flow_sink sink;
    gro_bench g;
    EXPECT_EQ(g.give(flow_frame(1, 0, payload_of(10)), 1), GRO_HELD);
    // The held frame is 16 bytes long, 6 of header and 10 of payload, so offset 10 continues it.
    // Merging nothing leaves the length at 16, and the next frame can start at offset 10 again.
    gro_result r = g.give(flow_frame(1, 10, {}), 1);
    EXPECT_TRUE(r == GRO_MERGED || r == GRO_MERGED_FREE) << r;
    r = g.give(flow_frame(1, 10, payload_of(5, 10)), 1);
    EXPECT_TRUE(r == GRO_MERGED || r == GRO_MERGED_FREE) << r;
    local_bh_disable();
    napi_gro_flush(&g.napi, false);
    gro_normal_list(&g.napi);
    local_bh_enable();
    bytes want = payload_of(10), rest = payload_of(5, 10);
    want.insert(want.end(), rest.begin(), rest.end());
    EXPECT_EQ(sink.got[1], want);
    EXPECT_EQ(sink.frames, 1);
    // The empty frame counts as a segment too.
    EXPECT_EQ(sink.segs, std::vector<unsigned>{3});
}

TEST(gro, a_merge_reaching_the_size_limit_is_refused_and_held_apart)
{
    offload_registered off;
    flow_sink sink;
    gro_bench g;
    // The held frame is 56 bytes with its flow header, and 50 more would make 106, past this limit
    // of 100. The payloads alone would just reach it.
    g.nic->gro_ipv4_max_size = 100;
    // The counter is a global shared by the tests, so it has to start from zero here.
    merges_refused = 0;
    EXPECT_EQ(g.give(flow_frame(1, 0, payload_of(50)), 1), GRO_HELD);
    EXPECT_EQ(g.give(flow_frame(1, 50, payload_of(50, 50)), 1), GRO_HELD);
    EXPECT_EQ(merges_refused, 1);
    // On refusal the offload returns the held frame, which completes it; the refused frame takes
    // its place, so the count is still 1.
    EXPECT_EQ(g.napi.gro_hash[1].count, 1);
    local_bh_disable();
    napi_gro_flush(&g.napi, false);
    gro_normal_list(&g.napi);
    local_bh_enable();
    bytes want = payload_of(50);
    bytes more = payload_of(50, 50);
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(sink.got[1], want);
    EXPECT_EQ(sink.frames, 2);
}

// The ubuf_info lives on the test's stack, so dropping the last reference frees nothing and only
// clears the flags.
void zc_done(sk_buff*, ubuf_info* uarg, bool)
{
    if (refcount_dec_and_test(&uarg->refcnt))
        uarg->flags = 0;
}

TEST(skb_gro_receive, refusals_before_any_merge)
{
    up_nic nic;
    // Lifts the device limit well above every row, so that the 64K rule is what decides: 65000
    // held and 1000 new bytes make 66000.
    nic->gro_ipv4_max_size = 200000;
    struct row {
        const char* what;
        unsigned held_len;
        bool tcp, encap, zerocopy_new, zerocopy_held;
        int want;
    };
    const row rows[] = {
        {"plain", 100, false, false, false, false, 0},
        {"user pages in the new frame", 100, false, false, true, false, -ETOOMANYREFS},
        {"user pages in the held frame", 100, false, false, false, true, -ETOOMANYREFS},
        {"past 64K, TCP", 65000, true, false, false, false, 0},
        {"past 64K, not TCP", 65000, false, false, false, false, -E2BIG},
        {"past 64K, TCP inside a tunnel", 65000, true, true, false, false, -E2BIG},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sk_buff* p = alloc_skb(r.held_len, GFP_KERNEL);
        skb_put(p, r.held_len);
        p->dev = nic.dev;
        p->protocol = cpu_to_be16(ETH_P_IP);
        // These frames skip the GRO entry point, so the test sets up the state it would have left:
        // a held frame that is the end of its own chain and counts one segment.
        NAPI_GRO_CB(p)->last = p;
        NAPI_GRO_CB(p)->count = 1;
        sk_buff* skb = alloc_skb(1000, GFP_KERNEL);
        skb_put(skb, 1000);
        skb->dev = nic.dev;
        // The control block of a newly allocated frame is not cleared, and leftover bits there
        // could change the outcome.
        std::memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
        NAPI_GRO_CB(skb)->count = 1;
        NAPI_GRO_CB(skb)->proto = r.tcp ? 6 : 17;
        NAPI_GRO_CB(skb)->encap_mark = r.encap;
        ubuf_info u{};
        u.callback = zc_done;
        // This reference is the test's own; the last line of the loop drops it, after both frames
        // have gone.
        refcount_set(&u.refcnt, 1);
        u.flags = SKBFL_ZEROCOPY_ENABLE;
        if (r.zerocopy_new)
            skb_zcopy_set(skb, &u);
        if (r.zerocopy_held)
            skb_zcopy_set(p, &u);
        EXPECT_EQ(skb_gro_receive(p, skb), r.want);
        // A refused frame still belongs to the caller.
        if (r.want)
            kfree_skb(skb);  // a merged frame went into p's chain
        kfree_skb(p);
        zc_done(nullptr, &u, true);
    }
}

// A new frame whose head is a page fragment gives that head to the held
// frame: it keeps only its record, and the held frame is charged the rest.
TEST(skb_gro_receive, a_stolen_head_leaves_the_frame_its_bare_record)
{
    up_nic nic;
    nic->gro_ipv4_max_size = 200000;
    sk_buff* p = alloc_skb(100, GFP_KERNEL);
    skb_put(p, 100);
    p->dev = nic.dev;
    p->protocol = cpu_to_be16(ETH_P_IP);
    NAPI_GRO_CB(p)->last = p;
    NAPI_GRO_CB(p)->count = 1;
    sk_buff* skb = __netdev_alloc_skb(nullptr, 321, GFP_ATOMIC);
    ASSERT_TRUE(skb->head_frag);
    std::memcpy(skb_put(skb, 300), payload_of(300).data(), 300);
    skb->dev = nic.dev;
    std::memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
    NAPI_GRO_CB(skb)->count = 1;
    // Stands for 20 header bytes already pulled by GRO, so only 280 of the 300 bytes are merged
    // and the held frame grows from 100 to 380.
    NAPI_GRO_CB(skb)->data_offset = 20;
    // Both sizes are taken before the merge because it moves the charge from one frame to the
    // other; their sum has to stay the same.
    unsigned held_truesize = p->truesize, new_truesize = skb->truesize;
    ASSERT_EQ(skb_gro_receive(p, skb), 0);
    EXPECT_EQ(NAPI_GRO_CB(skb)->free, NAPI_GRO_FREE_STOLEN_HEAD);
    EXPECT_EQ(skb->truesize, SKB_DESC_TRUESIZE);
    EXPECT_EQ(p->truesize, held_truesize + new_truesize - SKB_DESC_TRUESIZE);
    EXPECT_EQ(p->len, 380u);
    EXPECT_EQ(skb_bytes(p).size(), 380u);
    local_bh_disable();
    // Frees the record alone. The head now belongs to the held frame and is released with it
    // below.
    napi_skb_free_stolen_head(skb);
    local_bh_enable();
    kfree_skb(p);
}

TEST(gro, an_impossible_spare_frame_is_kept_for_next_time)
{
    gro_bench g;
    sk_buff* spare = napi_get_frags(&g.napi);
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(napi_get_frags(&g.napi), spare) << "one spare frame";
    // Ten bytes are fewer than the 14 of an Ethernet header, so the frame has no readable type and
    // is dropped.
    std::memcpy(skb_put(spare, 10), payload_of(10).data(), 10);
    // What the frame picked up on its way goes with it.
    ASSERT_NE(skb_ext_add(spare, SKB_EXT_SEC_PATH), nullptr);
    libtest::log_capture cap;
    local_bh_disable();
    napi_gro_frags(&g.napi);
    local_bh_enable();
    EXPECT_NE(cap.text().find(std::string("napi_frags_skb: dropping impossible skb from ") + g.nic->name),
              std::string::npos);
    // The dropped frame goes back to being the spare, and the checks below make sure that it
    // carries neither length nor extensions into its next use.
    EXPECT_EQ(g.napi.skb, spare);
    EXPECT_EQ(spare->len, 0u);
    EXPECT_EQ(spare->active_extensions, 0u);
    EXPECT_EQ(spare->gro_slow_path, 0u);
}

TEST(gro, a_spare_frame_recycled_with_fragments_starts_the_next_frame_clean)
{
    offload_registered off;
    flow_sink sink;
    gro_bench g;
    // Ten bytes in a page fragment: too short for an Ethernet header.
    sk_buff* spare = napi_get_frags(&g.napi);
    page* p = alloc_page(GFP_ATOMIC);
    std::memcpy(page_address(p), payload_of(10).data(), 10);
    // The page now belongs to the frame, so the test does not free it; recycling the frame has to
    // release it.
    skb_add_rx_frag(spare, 0, p, 0, 10, PAGE_SIZE);
    local_bh_disable();
    napi_gro_frags(&g.napi);
    local_bh_enable();
    ASSERT_EQ(g.napi.skb, spare);
    EXPECT_EQ(skb_shinfo(spare)->nr_frags, 0);
    EXPECT_EQ(spare->len, 0u);
    // The next frame built in it arrives as it was built.
    bytes f = flow_frame(4, 0, payload_of(60, 4));
    page* q = alloc_page(GFP_ATOMIC);
    // Starting 2 bytes in puts the data behind the 14-byte Ethernet header on a 16-byte boundary.
    std::memcpy(static_cast<char*>(page_address(q)) + 2, f.data(), f.size());
    // Returns the recycled spare and fills slot 0 again, which works only if the old fragment is
    // gone.
    skb_add_rx_frag(napi_get_frags(&g.napi), 0, q, 2, int(f.size()), PAGE_SIZE);
    local_bh_disable();
    napi_gro_frags(&g.napi);
    napi_gro_flush(&g.napi, false);
    gro_normal_list(&g.napi);
    local_bh_enable();
    EXPECT_EQ(sink.got[4], payload_of(60, 4));
}

TEST(gro, fragment_receive_through_the_spare_frame)
{
    offload_registered off;
    flow_sink sink;
    gro_bench g;
    for (uint32_t i = 0; i < 4; i++) {
        // Asked for anew in each round, because a frame that GRO holds is no longer the context's
        // spare.
        sk_buff* skb = napi_get_frags(&g.napi);
        ASSERT_NE(skb, nullptr);
        // Offsets 0, 100, 200 and 300 continue each other, so four frames leave as one.
        bytes f = flow_frame(7, i * 100, payload_of(100, uint8_t(i)));
        page* p = alloc_page(GFP_ATOMIC);
        std::memcpy(static_cast<char*>(page_address(p)) + 2, f.data(), f.size());
        skb_add_rx_frag(skb, 0, p, 2, int(f.size()), PAGE_SIZE);
        skb_set_hash(skb, 7, true);
        local_bh_disable();
        napi_gro_frags(&g.napi);
        local_bh_enable();
    }
    local_bh_disable();
    napi_gro_flush(&g.napi, false);
    gro_normal_list(&g.napi);
    local_bh_enable();
    bytes want;
    for (uint32_t i = 0; i < 4; i++) {
        bytes p = payload_of(100, uint8_t(i));
        want.insert(want.end(), p.begin(), p.end());
    }
    EXPECT_EQ(sink.got[7], want);
    EXPECT_EQ(sink.frames, 1);
    EXPECT_EQ(sink.segs, std::vector<unsigned>{4});
}

// A two-level header of the test's own: 4 bytes read through frag0 and
// pulled, then a 20-byte header the frame is too short for, which drops
// frag0 and flushes (as a VLAN tag over a truncated IPv4 header does).
constexpr uint16_t ETH_P_TWO_LEVEL = 0x88b5;
// Holds and merges nothing: both paths return null, and setting flush is what sends the frame up.
// The second header check comes after the pull, so it starts from the moved offset.
sk_buff* two_level_receive(list_head*, sk_buff* skb)
{
    unsigned off = skb_gro_offset(skb);
    if (!skb_gro_header(skb, off + 4, off)) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    skb_gro_pull(skb, 4);
    off += 4;
    if (!skb_gro_header(skb, off + 20, off))
        NAPI_GRO_CB(skb)->flush = 1;
    return nullptr;
}

TEST(gro, a_frame_too_short_for_an_inner_header_goes_up_whole)
{
    // It shares its EtherType with flow_offload, so that one must not be registered during this
    // test.
    packet_offload two{};
    two.type = cpu_to_be16(ETH_P_TWO_LEVEL);
    two.callbacks.gro_receive = two_level_receive;
    dev_add_offload(&two);
    // The handler below is a lambda turned into a plain function pointer and cannot capture, hence
    // a static. It outlives the test, so it is cleared for a repeated run.
    static bytes got;
    got.clear();
    packet_type pt{};
    pt.type = cpu_to_be16(ETH_P_TWO_LEVEL);
    pt.func = [](sk_buff* skb, net_device*, packet_type*, net_device*) {
        got = skb_bytes(skb);
        kfree_skb(skb);
        return 0;
    };
    dev_add_pack(&pt);
    gro_bench g;
    sk_buff* skb = napi_get_frags(&g.napi);
    ASSERT_NE(skb, nullptr);
    // After the first 4 bytes only 10 are left, fewer than the 20 asked for, so the inner header
    // check fails.
    bytes payload = payload_of(14, 3);
    bytes f = eth_frame(mac(1), mac(2), ETH_P_TWO_LEVEL, payload);
    page* p = alloc_page(GFP_ATOMIC);
    std::memcpy(static_cast<char*>(page_address(p)) + 2, f.data(), f.size());
    skb_add_rx_frag(skb, 0, p, 2, int(f.size()), PAGE_SIZE);
    local_bh_disable();
    napi_gro_frags(&g.napi);
    napi_gro_flush(&g.napi, false);
    gro_normal_list(&g.napi);
    local_bh_enable();
    // The 4 bytes pulled during GRO must be back in front: a pull moves GRO's own offset, not the
    // data the handler sees.
    EXPECT_EQ(got, payload);
    // Both entries are on this function's stack, so they have to leave the global lists before it
    // returns.
    dev_remove_pack(&pt);
    dev_remove_offload(&two);
}

TEST(offload_registry, priority_order_and_removal)
{
    packet_offload a{}, b{}, c{};
    a.type = b.type = c.type = cpu_to_be16(0x88b7);
    a.priority = 10;
    b.priority = 10;
    c.priority = 5;
    // Each lookup wants a different callback: a has only receive, b only complete and c neither,
    // so a search has to pass over entries of the right type that lack the callback.
    a.callbacks.gro_receive = flow_gro_receive;
    b.callbacks.gro_complete = flow_gro_complete;
    dev_add_offload(&a);
    dev_add_offload(&b);
    dev_add_offload(&c);
    std::vector<packet_offload*> order;
    for (packet_offload& e : list_entries<&packet_offload::list>(&offload_base))
        if (e.type == a.type)
            order.push_back(&e);
    // Lower priority values come first, and entries of equal priority keep the order in which they
    // were added.
    EXPECT_EQ(order, (std::vector<packet_offload*>{&c, &a, &b}));
    EXPECT_EQ(gro_find_receive_by_type(a.type), &a);
    EXPECT_EQ(gro_find_complete_by_type(a.type), &b);
    dev_remove_offload(&a);
    dev_remove_offload(&b);
    dev_remove_offload(&c);
    libtest::log_capture cap;
    // Removing an entry that is no longer on the list only logs a message.
    dev_remove_offload(&c);
    EXPECT_NE(cap.text().find("dev_remove_offload: "), std::string::npos);
    EXPECT_EQ(gro_find_receive_by_type(a.type), nullptr);
}

// ---- GRO cells ----------------------------------------------------------------------------------

TEST(gro_cells, queue_limit_clones_and_destruction)
{
    offload_registered off;
    flow_sink sink;
    up_nic nic;
    nic->features |= NETIF_F_GRO;
    gro_cells cells{};
    ASSERT_EQ(gro_cells_init(&cells, nic.dev), 0);
    EXPECT_EQ(cells.cells->napi.napi_id, 0u) << "no busy-poll id";
    std::vector<int> rcs;
    // Keeps the cell's poll from running, so the queue can fill up to its limit.
    local_bh_disable();
    // Offsets grow by 10 per frame. The one refused is the last, so the delivered flow has no gap:
    // 1001 frames give 10010 bytes.
    for (uint32_t i = 0; i < 1002; i++)
        rcs.push_back(gro_cells_receive(&cells, rx_skb(nic.dev, flow_frame(1, i * 10, payload_of(10, uint8_t(i))))));
    EXPECT_EQ(skb_queue_len(&cells.cells->napi_skbs), 1001u);
    local_bh_enable();
    drain();
    for (size_t i = 0; i < 1001; i++)
        ASSERT_EQ(rcs[i], NET_RX_SUCCESS) << i;
    EXPECT_EQ(rcs[1001], NET_RX_DROP);
    EXPECT_EQ(core_stats(nic.dev).rx_dropped, 1u);
    EXPECT_EQ(sink.got[1].size(), 1001u * 10);
    EXPECT_LT(sink.frames, 1001) << "merged";

    // A cloned frame goes through the backlog instead.
    sk_buff* skb = rx_skb(nic.dev, flow_frame(2, 0, payload_of(10)));
    // The clone shares the frame's data, so GRO must not change it; the clone is kept until the
    // frame has been delivered.
    sk_buff* clone = skb_clone(skb, GFP_KERNEL);
    local_bh_disable();
    EXPECT_EQ(gro_cells_receive(&cells, skb), NET_RX_SUCCESS);
    EXPECT_EQ(skb_queue_len(&cells.cells->napi_skbs), 0u);
    EXPECT_EQ(skb_queue_len(&this_softnet()->input_pkt_queue), 1u);
    local_bh_enable();
    drain();
    kfree_skb(clone);
    EXPECT_EQ(sink.got[2], payload_of(10));

    // So does every frame of a device with a generic XDP program.
    alignas(8) static char program_stand_in[64];
    nic->xdp_prog = reinterpret_cast<bpf_prog*>(program_stand_in);
    local_bh_disable();
    // Offset 10 continues flow 2 after the 10 bytes delivered above, as the sink's check demands.
    EXPECT_EQ(gro_cells_receive(&cells, rx_skb(nic.dev, flow_frame(2, 10, payload_of(10)))), NET_RX_SUCCESS);
    EXPECT_EQ(skb_queue_len(&cells.cells->napi_skbs), 0u);
    EXPECT_EQ(skb_queue_len(&this_softnet()->input_pkt_queue), 1u);
    local_bh_enable();
    drain();
    nic->xdp_prog = nullptr;

    gro_cells_destroy(&cells);
    EXPECT_EQ(cells.cells, nullptr);
    // A second call finds the pointer already null and has to accept that.
    gro_cells_destroy(&cells);
}

// Calls a cell's poll function by hand with a chosen budget. Returns the work done, negated if the
// context was still scheduled afterwards: 10 frames at budget 64 give 10, 100 frames give -64.
int cell_budget_work(int queued, int budget)
{
    up_nic nic;
    nic->features |= NETIF_F_GRO;
    gro_cells cells{};
    EXPECT_EQ(gro_cells_init(&cells, nic.dev), 0);
    for (int i = 0; i < queued; i++)
        __skb_queue_tail(&cells.cells->napi_skbs, rx_skb(nic.dev, flow_frame(3, 0, payload_of(10))));
    // The frames were queued directly, which schedules nothing, so the context is claimed here as
    // the poll function expects and no softirq competes for it.
    EXPECT_TRUE(napi_schedule_prep(&cells.cells->napi));
    local_bh_disable();
    int work = cells.cells->napi.poll(&cells.cells->napi, budget);
    bool still = test_bit(NAPI_STATE_SCHED, &cells.cells->napi.state);
    // A poll that used up its budget keeps the claim, which has to be given up before the cells
    // are destroyed.
    if (still)
        napi_complete_done(&cells.cells->napi, 0);
    gro_normal_list(&cells.cells->napi);
    local_bh_enable();
    // Frees what the poll left behind, 36 frames when 100 were queued at budget 64.
    skb_queue_purge_reason(&cells.cells->napi_skbs, SKB_DROP_REASON_QUEUE_PURGE);
    gro_cells_destroy(&cells);
    return still ? -work : work;
}

TEST(gro_cells, a_poll_takes_its_budget_and_completes_below_it)
{
    std::vector<recorder::call> log;
    // No offload is registered here, so the frames go up unmerged, and this handler takes and
    // frees them. The flow sink would not do, since all of them carry offset 0.
    recorder r(&log, "flow", ETH_P_FLOW);
    r.add();
    EXPECT_EQ(cell_budget_work(10, 64), 10) << "completed";
    EXPECT_EQ(cell_budget_work(100, 64), -64) << "left scheduled";
}

}  // namespace
}  // namespace gro_test
