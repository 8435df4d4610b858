// Frames through VLAN devices. Receive: scapy-built 802.1Q, 802.1ad and
// stacked frames (every PCP, DEI, VID 0 and 4095, other hosts) given to the
// real device's receive path with the tag inline or already taken out by
// the hardware; the bytes each device sees (tag kept without reorder
// header, removed with it), the priority from the ingress map, the packet
// type and the counters, as scapy's reading of the frame says. Transmit:
// the tag and its PCP through the egress map, reorder header on and off,
// and QinQ, read back on the wire by the protocol analyser; GVRP and MVRP
// send nothing. The tag receive offload (the same VID with another PCP or
// DEI is another flow) and the tag parser's depth limit.
#include <map>
#include <memory>
#include <sstream>
#include <fstream>

#include <orvek/bottom_half.h>
#include <orvek/gro.h>

#include "support/hex_frames.h"
#include "support/tshark.h"
#include "vlan_frames.h"
#include "vlan_support.h"

using namespace vlantest;

namespace {

// Sends frames through VLAN devices stacked on a test device and checks what comes out at the far
// end. For receive, a scapy frame becomes a buffer, its outer tag optionally moved out of the
// data, and taps record what each device is given. For transmit, a datagram is queued on a VLAN
// device and the frames kept by the real device are decoded by tshark. The offload and parser
// tests call the handlers on hand-built buffers. Taps go before their devices, and upper devices
// before lower ones.
const std::map<std::string, scapy_frame>& frames()
{
    static const auto f = load_scapy_frames(ORVEK_VLAN_FRAMES);
    return f;
}

// What a device's tap saw of one frame.
struct seen {
    std::string dev;
    std::vector<u8> from_mac;  // MAC header to the end
    unsigned mac_len;
    u32 priority;
    unsigned pkt_type;
    u16 protocol;
};

// A packet handler that stays registered as long as the object lives. The registered entry sits
// inside the object and points back to it, so a tap must not be copied or moved. Tests hold it in
// a unique_ptr to unregister it before its device is deleted.
struct tap {
    packet_type pt{};
    std::vector<seen>* out;
    // Every protocol (a tap, which sees a frame before its tag is looked
    // at) unless a type is given.
    explicit tap(std::vector<seen>* o, net_device* dev, u16 type = 0x0003) : out(o)
    {
        pt.type = cpu_to_be16(type);
        pt.dev = dev;
        pt.func = record;
        // Set before the entry is registered, because the handler reads it on its first frame.
        pt.af_packet_priv = this;
        dev_add_pack(&pt);
    }
    ~tap() { dev_remove_pack(&pt); }
    static int record(sk_buff* skb, net_device* dev, packet_type* pt, net_device*)
    {
        auto* self = static_cast<tap*>(pt->af_packet_priv);
        const u8* mac = skb_mac_header(skb);
        // By now data has moved past the link header, so the copy starts at the MAC header and not
        // at data. It takes the bytes as one run, which holds for the linear buffers built here.
        const u8* end = skb->data + skb->len;
        self->out->push_back({dev->name, std::vector<u8>(mac, end), skb->mac_len, skb->priority,
                              unsigned(skb->pkt_type), be16_to_cpu(skb->protocol)});
        // The handler is given its own reference to the buffer and has to drop it.
        kfree_skb(skb);
        return 0;
    }
};

// Hands the frame to the real device's receive path; with hw_tag the
// hardware took the outer tag out of the data, as a device with tag
// extraction does.
void receive(net_device* real, const std::vector<u8>& bytes, bool hw_tag)
{
    // The 64 spare bytes become 34 of headroom and 30 behind the frame. An 18-byte tagged header
    // then ends at offset 52, a multiple of 4.
    sk_buff* skb = alloc_skb(unsigned(bytes.size()) + 64, GFP_KERNEL);
    // The network header of a once-tagged frame lands on a word boundary.
    skb_reserve(skb, 34);
    std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
    if (hw_tag) {
        // Bytes 12 and 13 hold the tag type, 14 and 15 the PCP, DEI and VID. Both are read before
        // the move below, which overwrites them.
        u16 tci = get_unaligned_be16(skb->data + 14);
        be16 tpid = cpu_to_be16(get_unaligned_be16(skb->data + 12));
        // The two addresses slide 4 bytes towards the payload, over the tag, and the pull then
        // drops the 4 stale bytes in front. The ranges overlap, hence memmove.
        std::memmove(skb->data + 4, skb->data, 12);
        skb_pull(skb, 4);
        __vlan_hwaccel_put_tag(skb, tpid, tci);
    }
    // This sets the packet type by comparing the destination with the real device's address, so it
    // has to be given the real device even for frames meant for a VLAN.
    skb->protocol = eth_type_trans(skb, real);
    // The receive path expects to run in softirq context, which disabling bottom halves stands in
    // for here.
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

// Cuts out bytes 12 to 15, the outer tag, and keeps the rest. The frame must be at least 16 bytes
// long.
std::vector<u8> untagged(const std::vector<u8>& tagged)
{
    std::vector<u8> f(tagged.begin(), tagged.begin() + 12);
    f.insert(f.end(), tagged.begin() + 16, tagged.end());
    return f;
}

// The parameter says whether the hardware has already taken the outer tag out of the data.
// Expectations are the same either way.
class VlanDatapath : public ::testing::TestWithParam<bool> {
protected:
    net_device* real = nullptr;
    void SetUp() override
    {
        real = add_real("vreal0");
        ASSERT_EQ(set_up(real, true), 0);
    }
    void TearDown() override
    {
        set_up(real, false);
        del_real(real);
    }
};

TEST_P(VlanDatapath, every_pcp_reaches_the_vlan_device_with_its_ingress_priority)
{
    bool hw_tag = GetParam();
    for (u16 flags : {u16(0), u16(VLAN_FLAG_REORDER_HDR)}) {
        SCOPED_TRACE(flags ? "reorder header" : "tag kept");
        net_device* v = make_vlan(real, ETH_P_8021Q, 5, flags);
        ASSERT_NE(v, nullptr);
        // Each PCP gets a priority that can be neither the default 0 nor the PCP itself: PCP 3
        // must arrive as 103.
        for (u16 pcp = 0; pcp < 8; pcp++)
            vlan_dev_set_ingress_priority(v, 100u + pcp, pcp);
        ASSERT_EQ(set_up(v, true), 0);
        std::vector<seen> got;
        auto t = std::make_unique<tap>(&got, v);
        for (std::string name : {"q_pcp0", "q_pcp1", "q_pcp2", "q_pcp3", "q_pcp4", "q_pcp5", "q_pcp6", "q_pcp7",
                                 "q_dei"}) {
            SCOPED_TRACE(name);
            const scapy_frame& f = frames().at(name);
            got.clear();
            receive(real, f.bytes, hw_tag);
            ASSERT_EQ(got.size(), 1u);
            // For q_dei this also shows that the DEI bit is not mixed into the index of the
            // ingress map.
            EXPECT_EQ(got[0].priority, 100u + f.pcp);
            EXPECT_EQ(got[0].pkt_type, unsigned(PACKET_HOST));
            // The protocol is the one behind the tag, even where the tag stays in the frame.
            EXPECT_EQ(got[0].protocol, f.inner);
            if (flags & VLAN_FLAG_REORDER_HDR) {
                EXPECT_EQ(got[0].from_mac, untagged(f.bytes));
                EXPECT_EQ(got[0].mac_len, 14u);
            } else {
                // With the tag taken by hardware, this means it has to be put back into the data.
                // The link header is then 14 + 4 = 18 bytes.
                EXPECT_EQ(got[0].from_mac, f.bytes);
                EXPECT_EQ(got[0].mac_len, 18u);
            }
        }
        rtnl_link_stats64 st{};
        dev_get_stats(v, &st);
        // Eight PCP values and the DEI frame make nine.
        EXPECT_EQ(st.rx_packets, 9u);
        t.reset();
        del_vlan(v);
    }
}

TEST_P(VlanDatapath, frames_without_an_up_vlan_device_stay_on_the_real_device_or_are_dropped)
{
    bool hw_tag = GetParam();
    net_device* v = make_vlan(real, ETH_P_8021Q, 5);
    ASSERT_NE(v, nullptr);
    std::vector<seen> on_real, on_vlan;
    // Bound to IPv4, this tap sees a frame only once its tag has been dealt with. A tap for every
    // protocol would also see the tagged frame on arrival, and the check for an empty list would
    // fail.
    auto tr = std::make_unique<tap>(&on_real, real, 0x0800);
    auto tv = std::make_unique<tap>(&on_vlan, v);

    // VID 5 with its device down: consumed, seen nowhere after the tag.
    receive(real, frames().at("q_pcp0").bytes, hw_tag);
    EXPECT_TRUE(on_vlan.empty());
    EXPECT_TRUE(on_real.empty());

    // No device for VID 9 or 4095: the real device keeps them as frames
    // for another host; a priority tag (VID 0) stays a frame for this one.
    struct {
        const char* name;
        unsigned pkt_type;
    } kept[] = {{"q_vid9_unknown", PACKET_OTHERHOST}, {"q_vid4095", PACKET_OTHERHOST}, {"q_vid0", PACKET_HOST}};
    // The VLAN device is still down here, but none of these VIDs is its own, so it must see
    // nothing.
    for (const auto& k : kept) {
        SCOPED_TRACE(k.name);
        on_real.clear();
        receive(real, frames().at(k.name).bytes, hw_tag);
        ASSERT_EQ(on_real.size(), 1u);
        EXPECT_EQ(on_real[0].pkt_type, k.pkt_type);
        EXPECT_TRUE(on_vlan.empty());
    }
    tr.reset();
    tv.reset();
    del_vlan(v);
}

TEST_P(VlanDatapath, other_hosts_stay_other_hosts_unless_the_frame_is_for_the_vlan_devices_own_address)
{
    bool hw_tag = GetParam();
    net_device* v = make_vlan(real, ETH_P_8021Q, 5);
    ASSERT_NE(v, nullptr);
    const u8 own[6] = {0x02, 0, 0, 0, 0, 0x55};
    rtnl_lock();
    eth_hw_addr_set(v, own);
    // Marks the address as set on purpose, not taken over from the real device.
    v->addr_assign_type = NET_ADDR_SET;
    rtnl_unlock();
    ASSERT_EQ(set_up(v, true), 0);
    std::vector<seen> got;
    auto t = std::make_unique<tap>(&got, v);
    // The real device classes the first two frames as meant for another host. The VLAN device
    // compares again with its own address and claims only the second.
    receive(real, frames().at("q_other_host").bytes, hw_tag);
    receive(real, frames().at("q_to_own_address").bytes, hw_tag);
    receive(real, frames().at("q_multicast").bytes, hw_tag);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].pkt_type, unsigned(PACKET_OTHERHOST));
    EXPECT_EQ(got[1].pkt_type, unsigned(PACKET_HOST));
    EXPECT_EQ(got[2].pkt_type, unsigned(PACKET_MULTICAST));
    rtnl_link_stats64 st{};
    dev_get_stats(v, &st);
    // Frames for other hosts count as received too, and the multicast frame is counted in both
    // counters.
    EXPECT_EQ(st.rx_packets, 3u);
    EXPECT_EQ(st.multicast, 1u);
    t.reset();
    del_vlan(v);
}

TEST_P(VlanDatapath, a_stacked_frame_passes_the_service_then_the_customer_device)
{
    bool hw_tag = GetParam();
    // The service device sits on the real one and the customer device on the service device.
    // Hardware extraction takes only the outer tag, so the inner one is read from the data in both
    // runs.
    net_device* outer = make_vlan(real, ETH_P_8021AD, 100);
    ASSERT_NE(outer, nullptr);
    net_device* inner = make_vlan(outer, ETH_P_8021Q, 5);
    ASSERT_NE(inner, nullptr);
    vlan_dev_set_ingress_priority(inner, 33, 3);
    ASSERT_EQ(set_up(outer, true), 0);
    ASSERT_EQ(set_up(inner, true), 0);
    std::vector<seen> got;
    auto t = std::make_unique<tap>(&got, inner);
    const scapy_frame& f = frames().at("ad_over_q");
    ASSERT_EQ(f.depth, 2);
    receive(real, f.bytes, hw_tag);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].protocol, f.inner);
    EXPECT_EQ(got[0].priority, 33u);
    std::vector<u8> plain(f.bytes.begin(), f.bytes.begin() + 12);
    // Two tags of 4 bytes each are gone, bytes 12 to 19.
    plain.insert(plain.end(), f.bytes.begin() + 20, f.bytes.end());
    EXPECT_EQ(got[0].from_mac, plain);
    // The lookup goes through the whole stack to the bottom device, not just one level down to the
    // service device.
    EXPECT_EQ(vlan_dev_real_dev(inner), real);
    t.reset();
    del_vlan(inner);
    del_vlan(outer);
}

INSTANTIATE_TEST_SUITE_P(tag, VlanDatapath, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "extracted_by_hardware" : "inline"; });

// ---- Transmit ----

sk_buff* udp_skb(net_device* dev, u32 priority)
{
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    // 64 bytes of headroom hold the 14-byte Ethernet header and up to two 4-byte tags, 22 bytes in
    // all.
    skb_reserve(skb, 64);
    const scapy_frame& f = frames().at("q_pcp0");
    // The IPv4 datagram of the scapy frame, behind the header the device
    // builds.
    std::memcpy(skb_put(skb, unsigned(f.bytes.size() - 18)), f.bytes.data() + 18, f.bytes.size() - 18);
    skb_reset_network_header(skb);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x0800);
    // The priority must be set before the header is created: without reorder header the tag, PCP
    // included, is written at that point.
    skb->priority = priority;
    const u8 peer[6] = {0x02, 0, 0, 0, 0, 0x99};
    // The header function returns the length it added, so a positive value means success.
    EXPECT_GT(dev->header_ops->create(skb, dev, 0x0800, peer, nullptr, skb->len), 0);
    return skb;
}

// Gives one row for each frame, with the columns in the order of the field names below. The tests
// pick columns by number, so a new field belongs at the end.
std::vector<std::vector<std::string>> wire_fields(const std::vector<sent_frame>& sent)
{
    std::vector<testsupport::frame_bytes> fr;
    for (const auto& s : sent)
        fr.push_back(s.bytes);
    return testsupport::tshark_fields(testsupport::LINK_ETHERNET, fr, {},
                                      {"eth.type", "vlan.id", "vlan.priority", "vlan.etype", "ip.dst", "ieee8021ad.id",
                                       "ieee8021ad.priority"}, {}, true);
}

TEST(vlan_transmit, the_egress_map_sets_the_pcp_with_and_without_reorder_header)
{
    net_device* real = add_real("vreal0");
    ASSERT_EQ(set_up(real, true), 0);
    for (u16 flags : {u16(VLAN_FLAG_REORDER_HDR), u16(0)}) {
        SCOPED_TRACE(flags ? "reorder header" : "inline header");
        net_device* v = make_vlan(real, ETH_P_8021Q, 100, flags);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(vlan_dev_set_egress_priority(v, 17, 5), 0);
        ASSERT_EQ(set_up(v, true), 0);
        // Drops whatever was sent while the devices came up, so the count covers these three
        // datagrams alone.
        rstate(real).sent.clear();
        for (u32 prio : {17u, 1u, 0u})
            EXPECT_EQ(dev_queue_xmit(udp_skb(v, prio)), NET_XMIT_SUCCESS);
        ASSERT_EQ(rstate(real).sent.size(), 3u);
        auto rows = wire_fields(rstate(real).sent);
        ASSERT_EQ(rows.size(), 3u);
        // Priority 17 is in bucket 1, but only 17 itself maps to PCP 5.
        const char* pcp[] = {"5", "0", "0"};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(rows[i][0], "0x8100");
            EXPECT_EQ(rows[i][1], "100");
            EXPECT_EQ(rows[i][2], pcp[i]);
            EXPECT_EQ(rows[i][3], "0x0800");
            EXPECT_EQ(rows[i][4], "10.0.5.1");
        }
        rtnl_link_stats64 st{};
        dev_get_stats(v, &st);
        EXPECT_EQ(st.tx_packets, 3u);
        del_vlan(v);
    }
    set_up(real, false);
    del_real(real);
}

TEST(vlan_transmit, qinq_puts_the_service_tag_outside_the_customer_tag)
{
    net_device* real = add_real("vreal0");
    ASSERT_EQ(set_up(real, true), 0);
    net_device* outer = make_vlan(real, ETH_P_8021AD, 300);
    net_device* inner = make_vlan(outer, ETH_P_8021Q, 7);
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(set_up(outer, true), 0);
    ASSERT_EQ(set_up(inner, true), 0);
    // Only the customer device has a mapping, so the customer tag carries PCP 6 while the service
    // tag stays at 0.
    ASSERT_EQ(vlan_dev_set_egress_priority(inner, 6, 6), 0);
    rstate(real).sent.clear();
    EXPECT_EQ(dev_queue_xmit(udp_skb(inner, 6)), NET_XMIT_SUCCESS);
    ASSERT_EQ(rstate(real).sent.size(), 1u);
    auto rows = wire_fields(rstate(real).sent);
    ASSERT_EQ(rows.size(), 1u);
    // The outermost type is the 802.1ad one, which puts the service tag first on the wire.
    EXPECT_EQ(rows[0][0], "0x88a8");
    EXPECT_EQ(rows[0][5], "300");
    EXPECT_EQ(rows[0][6], "0");
    EXPECT_EQ(rows[0][1], "7");
    EXPECT_EQ(rows[0][2], "6");
    EXPECT_EQ(rows[0][4], "10.0.5.1");
    del_vlan(inner);
    del_vlan(outer);
    set_up(real, false);
    del_real(real);
}

TEST(vlan_transmit, gvrp_and_mvrp_are_flags_only)
{
    net_device* real = add_real("vreal0");
    ASSERT_EQ(set_up(real, true), 0);
    net_device* v = make_vlan(real, ETH_P_8021Q, 12, VLAN_FLAG_REORDER_HDR | VLAN_FLAG_GVRP | VLAN_FLAG_MVRP);
    ASSERT_NE(v, nullptr);
    // Cleared before the device comes up and read after it has gone down, so a join or leave
    // message would be caught as well as the datagram.
    rstate(real).sent.clear();
    ASSERT_EQ(set_up(v, true), 0);
    EXPECT_EQ(dev_queue_xmit(udp_skb(v, 0)), NET_XMIT_SUCCESS);
    ASSERT_EQ(set_up(v, false), 0);
    EXPECT_EQ(vlan_dev_priv_of(v)->flags, VLAN_FLAG_REORDER_HDR | VLAN_FLAG_GVRP | VLAN_FLAG_MVRP);
    // Only the datagram went out: no registration protocol speaks.
    std::vector<testsupport::frame_bytes> fr;
    for (const auto& sf : rstate(real).sent)
        fr.push_back(sf.bytes);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, fr, {}, {"frame.protocols"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "eth:ethertype:vlan:ethertype:ip:udp:data");
    del_vlan(v);
    set_up(real, false);
    del_real(real);
}

// ---- Receive offload ----

int inner_calls = 0;
// Stands in for the next protocol's handler. It counts its calls, and its null result means that
// no held packet has to be completed now.
sk_buff* inner_receive(list_head*, sk_buff*)
{
    inner_calls++;
    return nullptr;
}

TEST(vlan_gro, the_whole_tag_belongs_to_the_flow)
{
    // Lives on the stack, so it must be unregistered before the test returns.
    packet_offload inner{};
    inner.type = cpu_to_be16(0x88b6);
    inner.callbacks.gro_receive = inner_receive;
    dev_add_offload(&inner);
    auto tagged = [](u16 tci) {
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve(skb, 32);
        u8* p = static_cast<u8*>(skb_put(skb, 64));
        std::memset(p, 0x11, 64);
        // The data starts at the tag's second half: 2 bytes of PCP, DEI and VID, then the inner
        // type, as it looks once the outer type has been used to choose the handler.
        put_unaligned_be16(tci, p);
        put_unaligned_be16(0x88b6, p + 2);
        std::memset(skb->cb, 0, sizeof skb->cb);
        // A held packet counts as the same flow until some layer finds a difference, so the
        // handler's part is only to clear the mark.
        NAPI_GRO_CB(skb)->same_flow = 1;
        return skb;
    };
    // The arriving tag is 0x6005, PCP 3 and VID 5. 0x2005 has PCP 1, 0x7005 adds the DEI bit and
    // 0x6006 has VID 6, so each case differs in one part.
    struct {
        const char* what;
        u16 held_tci;
        bool same;
    } cases[] = {
        {"same tag", 0x6005, true},
        {"another PCP", 0x2005, false},
        {"DEI set", 0x7005, false},
        {"another VID", 0x6006, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LIST_HEAD(held);
        sk_buff* p = tagged(c.held_tci);
        list_add_tail(&p->list, &held);
        sk_buff* skb = tagged(0x6005);
        inner_calls = 0;
        packet_offload* po = gro_find_receive_by_type(cpu_to_be16(ETH_P_8021Q));
        ASSERT_NE(po, nullptr);
        EXPECT_EQ(po->callbacks.gro_receive(&held, skb), nullptr);
        // The inner handler runs even when the tags differ; a mismatch clears the flow mark but
        // does not stop parsing.
        EXPECT_EQ(inner_calls, 1);
        EXPECT_EQ(NAPI_GRO_CB(p)->same_flow, c.same ? 1 : 0);
        // The offset has moved past the 4 bytes of tag and inner type, which is where the inner
        // handler starts reading.
        EXPECT_EQ(skb_gro_offset(skb), 4u);
        EXPECT_EQ(NAPI_GRO_CB(skb)->recursion_counter, 1);
        list_del(&p->list);
        kfree_skb(p);
        kfree_skb(skb);
    }
    // The nesting limit and an unknown inner type flush.
    sk_buff* deep = tagged(0x0005);
    // The inner type is still registered at this point, so the flush can come only from the
    // nesting depth and not from an unknown type.
    NAPI_GRO_CB(deep)->recursion_counter = 15;
    LIST_HEAD(none);
    EXPECT_EQ(vlan_gro_receive(&none, deep), nullptr);
    EXPECT_EQ(NAPI_GRO_CB(deep)->flush, 1);
    kfree_skb(deep);
    // From here on 0x88b6 has no handler, which makes it the unknown type for the checks below.
    dev_remove_offload(&inner);
    sk_buff* unknown = tagged(0x0005);
    EXPECT_EQ(vlan_gro_receive(&none, unknown), nullptr);
    EXPECT_EQ(NAPI_GRO_CB(unknown)->flush, 1);
    EXPECT_EQ(vlan_gro_complete(unknown, 0), -ENOENT);
    kfree_skb(unknown);
    EXPECT_NE(gro_find_receive_by_type(cpu_to_be16(ETH_P_8021AD)), nullptr);
}

// ---- Header parsing ----

TEST(vlan_parse, stacked_tags_give_the_inner_type_up_to_seven_deep)
{
    // 7 is the deepest stack that is still resolved and 8 the first that is not.
    for (int depth : {1, 2, 7, 8}) {
        SCOPED_TRACE(depth);
        std::vector<u8> f(12, 0x02);
        for (int i = 0; i < depth; i++) {
            // Tag types alternate, starting with 802.1ad on the outside, so both kinds have to be
            // recognised at inner levels.
            u16 tpid = i % 2 ? ETH_P_8021Q : ETH_P_8021AD;
            f.push_back(u8(tpid >> 8));
            f.push_back(u8(tpid));
            f.push_back(0);
            f.push_back(u8(i + 1));
        }
        f.push_back(0x08);
        f.push_back(0x00);
        // The payload keeps the frame from ending right behind the last type.
        f.resize(f.size() + 20, 0);
        sk_buff* skb = alloc_skb(256, GFP_KERNEL);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
        // The buffer's protocol field is never set, so the parser has to start from the type in
        // the MAC header.
        skb_reset_mac_header(skb);
        skb->mac_len = 0;
        // The result is in network byte order, so the expected type is swapped too. With two tags
        // it is found at offset 12 + 2 * 4 = 20; past the limit the answer is 0.
        u16 want = depth <= 7 ? u16(cpu_to_be16(0x0800)) : 0;
        EXPECT_EQ(vlan_parse_protocol(skb), want);
        kfree_skb(skb);
    }
}

}  // namespace
