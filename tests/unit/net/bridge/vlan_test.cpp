// VLAN filtering: random frames against a model of the ingress, egress and
// tagging rules under both VLAN protocols, learning per VLAN, statistics,
// membership changes with their edge cases, and adds that fail at each
// step (switch driver, 802.1Q filter, allocation) leaving nothing behind.
#include <array>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <orvek/if_vlan.h>
#include <orvek/notifier.h>
#include <orvek/switchdev.h>

#include "bridge_support.h"
// forward_test.cpp defines the allocator wraps.
#define FAULT_INJECT_NO_WRAPS
#include "lib/fault_inject.h"
#include "support/tshark.h"

namespace brtest {
namespace {

using orvek::u16;
using orvek::u8;

// Host order, as the frame helpers below take them; they write the bytes high half first.
constexpr u16 Q = 0x8100, AD = 0x88a8;

// An Ethernet frame with the given tags, outermost first: (protocol, TCI).
bytes tagged_frame(const bytes& dst, const bytes& src, const std::vector<std::pair<u16, u16>>& tags, u16 type,
                   const bytes& payload)
{
    bytes f(dst);
    f.insert(f.end(), src.begin(), src.end());
    // Each tag takes 4 bytes in network order, so {Q, 0xa00a} becomes 81 00 a0 0a. The first pair
    // ends up next to the addresses and is the outermost tag.
    for (auto [proto, tci] : tags) {
        f.push_back(uint8_t(proto >> 8));
        f.push_back(uint8_t(proto));
        f.push_back(uint8_t(tci >> 8));
        f.push_back(uint8_t(tci));
    }
    f.push_back(uint8_t(type >> 8));
    f.push_back(uint8_t(type));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Offset 12 holds the EtherType or the protocol of the outermost tag, and 14 that tag's TCI. The
// caller makes sure that both bytes exist.
u16 be16_at(const bytes& f, size_t off) { return u16(f[off] << 8 | f[off + 1]); }

// Runs under RTNL.
int port_add(net_bridge_port* p, u16 vid, u16 flags, bool* changed = nullptr)
{
    // The add call wants somewhere to report a change, so this takes the answer when the caller
    // does not ask for it.
    bool c;
    rtnl lock;
    return nbp_vlan_add(p, vid, flags, changed ? changed : &c, nullptr);
}
int port_del(net_bridge_port* p, u16 vid)
{
    rtnl lock;
    return nbp_vlan_delete(p, vid);
}
// Works on the bridge's own group, where a port_add alone leaves only a hidden master. The flags
// decide whether the VID becomes one that the bridge itself uses.
int bridge_add(net_bridge* br, u16 vid, u16 flags, bool* changed = nullptr)
{
    bool c;
    rtnl lock;
    return br_vlan_add(br, vid, flags, changed ? changed : &c, nullptr);
}
int bridge_del(net_bridge* br, u16 vid)
{
    rtnl lock;
    return br_vlan_delete(br, vid);
}
// A failed ASSERT returns from this helper only: the test is marked as failed but its body goes
// on.
void filtering(net_bridge* br, bool on)
{
    rtnl lock;
    ASSERT_EQ(br_vlan_filter_toggle(br, on, nullptr), 0);
}
void set_proto(net_bridge* br, u16 proto)
{
    rtnl lock;
    ASSERT_EQ(br_vlan_set_proto(br, proto, nullptr), 0);
}
// Sets an entry's spanning-tree state as the per-VLAN state option does,
// keeping the group's copy for its PVID current.
void set_state(net_bridge_vlan_group* vg, u16 vid, u8 state)
{
    net_bridge_vlan* v = br_vlan_find(vg, vid);
    ASSERT_NE(v, nullptr);
    v->state = state;
    // Untagged frames are checked against the group's copy, so without this the PVID would go on
    // with its old state.
    if (vg->pvid == vid)
        vg->pvid_state = state;
}
// By default master entries that only serve ports are left out. With false they are listed too,
// which is how the tests find masters that were left behind.
std::vector<u16> vids_of(net_bridge_vlan_group* vg, bool in_use_only = true)
{
    std::vector<u16> out;
    net_bridge_vlan* v;
    list_for_each_entry(v, &vg->vlan_list, vlist) {
        if (!in_use_only || br_vlan_should_use(v))
            out.push_back(v->vid);
    }
    return out;
}

// ---- The VLAN model ----

struct membership {
    bool member = false;
    bool untagged = false;
    // Ingress and egress both need forwarding, so any other state acts like no membership as far
    // as passing frames goes.
    u8 state = BR_STATE_FORWARDING;
};
struct port_model {
    std::map<u16, membership> vlans;
    // 0 stands for no PVID, in which case untagged and priority-tagged frames are dropped.
    u16 pvid = 0;
};

// What leaves port `out` for a frame received on port `in`, or nothing.
std::optional<bytes> model_egress(u16 proto, const std::vector<port_model>& ports, size_t in, size_t out,
                                  const bytes& f)
{
    // A frame never goes back out of the port it came from.
    if (in == out)
        return std::nullopt;
    u16 vid = 0, prio = 0;
    bool tagged = false;
    bytes rest;
    // Only a tag of the bridge's own protocol is read as a VLAN tag. The other kind stays in the
    // payload and the frame counts as untagged.
    if (be16_at(f, 12) == proto) {
        const u16 tci = be16_at(f, 14);
        // A TCI of 0xa00a splits into VID 10 and priority bits 0xa000. Bit 12 is not carried over,
        // and the frames made here never set it.
        vid = tci & 0xfff;
        prio = tci & 0xe000;
        tagged = true;
        // The outermost tag is cut out: 12 bytes of addresses and 4 of tag. A second tag stays in
        // the rest and is not looked at.
        rest.assign(f.begin() + 16, f.end());
    } else {
        // Another protocol's tag is payload to this bridge.
        rest.assign(f.begin() + 12, f.end());
    }
    (void)tagged;
    const port_model& pi = ports[in];
    // An untagged frame and a priority tag, whose VID is 0, both go to the ingress port's PVID.
    if (!vid) {
        if (!pi.pvid)
            return std::nullopt;
        vid = pi.pvid;
    }
    // The ingress check. It also applies to a VID that came from the PVID, whose state may be
    // blocking.
    auto mi = pi.vlans.find(vid);
    if (mi == pi.vlans.end() || !mi->second.member || mi->second.state != BR_STATE_FORWARDING)
        return std::nullopt;
    // The same check at the egress port, with that port's own state for the VID.
    auto mo = ports[out].vlans.find(vid);
    if (mo == ports[out].vlans.end() || !mo->second.member || mo->second.state != BR_STATE_FORWARDING)
        return std::nullopt;
    bytes w(f.begin(), f.begin() + 12);
    // Tagging depends on the egress port alone, so the same frame can leave one port tagged and
    // another untagged. The priority bits survive; they are 0 when the frame brought no tag of
    // this protocol.
    if (!mo->second.untagged) {
        const u16 tci = u16(prio | vid);
        w.push_back(uint8_t(proto >> 8));
        w.push_back(uint8_t(proto));
        w.push_back(uint8_t(tci >> 8));
        w.push_back(uint8_t(tci));
    }
    // The rest begins with the EtherType, or with an inner tag if there was one.
    w.insert(w.end(), rest.begin(), rest.end());
    return w;
}

struct vlan_rig {
    bridge b;
    port_nic p1{1}, p2{2}, p3{3}, p4{4};
    std::vector<port_nic*> nics{&p1, &p2, &p3, &p4};
    vlan_rig()
    {
        for (auto* n : nics)
            EXPECT_EQ(b.add(*n), 0);
        // The ports joined before this with the default PVID, so every port starts out as an
        // untagged member of VLAN 1.
        filtering(b.br, true);
        take();
    }
    void take()
    {
        for (auto* n : nics)
            n->take();
    }
    // Counts from 0, so port(0) belongs to p1 and port(3) to p4.
    net_bridge_port* port(size_t i) { return b.port(*nics[i]); }
};

TEST(bridge_vlan, random_frames_leave_each_port_as_the_model_says)
{
    // Fixed, so that the same frames and memberships come back in each run.
    std::mt19937 rng(20270101);
    const u16 vids[] = {1, 10, 20, 30};
    // Every frame seen leaving the 802.1Q bridge, and at the same index in the second vector the
    // VIDs that its tags should show to the analyser.
    std::vector<testsupport::frame_bytes> wire_q;
    std::vector<std::vector<u16>> wire_q_vids;
    for (u16 proto : {Q, AD}) {
        for (int round = 0; round < 6; round++) {
            // A fresh bridge for each round, so no FDB entry, membership or waiting frame carries
            // over from the last one.
            vlan_rig r;
            set_proto(r.b.br, proto);
            std::vector<port_model> model(r.nics.size());
            for (size_t i = 0; i < r.nics.size(); i++) {
                net_bridge_port* p = r.port(i);
                // The default PVID 1 goes; then a random membership.
                ASSERT_EQ(port_del(p, 1), 0);
                for (u16 vid : vids) {
                    // Each VID is left out one time in three, so ports have different sets and
                    // some may have none.
                    if (rng() % 3 == 0)
                        continue;
                    membership m{true, bool(rng() % 2), BR_STATE_FORWARDING};
                    ASSERT_EQ(port_add(p, vid, m.untagged ? BRIDGE_VLAN_INFO_UNTAGGED : 0), 0);
                    model[i].vlans[vid] = m;
                }
                // About a quarter of the ports that have VLANs get no PVID, so dropping untagged
                // frames is covered as well.
                if (!model[i].vlans.empty() && rng() % 4) {
                    auto it = model[i].vlans.begin();
                    std::advance(it, rng() % model[i].vlans.size());
                    // The add replaces the flags of an existing entry, so the untagged flag has to
                    // be given again or the entry would become tagged and the model would be
                    // wrong.
                    const u16 flags = u16(BRIDGE_VLAN_INFO_PVID | (it->second.untagged ? BRIDGE_VLAN_INFO_UNTAGGED : 0));
                    ASSERT_EQ(port_add(p, it->first, flags), 0);
                    model[i].pvid = it->first;
                }
                for (auto& [vid, m] : model[i].vlans) {
                    // Forwarding is listed twice, so half of the entries pass frames; learning and
                    // blocking must both stop them.
                    const u8 states[] = {BR_STATE_FORWARDING, BR_STATE_FORWARDING, BR_STATE_LEARNING,
                                         BR_STATE_BLOCKING};
                    m.state = states[rng() % 4];
                    set_state(nbp_vlan_group(p), vid, m.state);
                }
                // Also covers a port without a PVID, where both sides must be 0.
                ASSERT_EQ(nbp_vlan_group(p)->pvid, model[i].pvid);
            }
            const u16 other = proto == Q ? AD : Q;
            for (int n = 0; n < 80; n++) {
                // No port is ever in VLAN 7 or 4095, and 0 makes a priority tag. The value is
                // drawn even when the frame below does not use it, so it can appear in a failure's
                // trace without being in the frame.
                const u16 vid = std::array<u16, 7>{0, 1, 10, 20, 30, 4095, 7}[rng() % 7];
                const u16 prio = u16((rng() % 8) << 13);
                std::vector<std::pair<u16, u16>> tags;
                // The five kinds of frame are equally likely. An inner tag with VID 55 must pass
                // through untouched, whatever happens to the outer one.
                switch (rng() % 5) {
                case 0: break;                                                  // untagged
                case 1: tags = {{proto, prio}}; break;                          // priority-tagged
                case 2: tags = {{proto, u16(prio | vid)}}; break;               // this bridge's protocol
                case 3: tags = {{other, u16(prio | vid)}}; break;               // the other protocol
                default: tags = {{proto, u16(prio | vid)}, {Q, 55}}; break;     // double-tagged
                }
                const size_t in = rng() % r.nics.size();
                // A new source for each frame of a round, 100 to 179, so no host appears to move
                // between ports. The broadcast destination means that the model needs no FDB.
                bytes src = host_mac(uint8_t(100 + n));
                bytes f = tagged_frame(broadcast_mac, src, tags, 0x88b5, dptest::payload_of(50, uint8_t(n)));
                r.nics[in]->receive(f);
                for (size_t o = 0; o < r.nics.size(); o++) {
                    auto want = model_egress(proto, model, in, o, f);
                    // Taken from every port, the ingress port included, and before the check, so
                    // that nothing is left over to be counted for the next frame.
                    auto got = r.nics[o]->take();
                    SCOPED_TRACE(testing::Message() << "proto " << std::hex << proto << std::dec << " round "
                                                    << round << " frame " << n << " in " << in << " out " << o
                                                    << " tags " << tags.size() << " vid " << vid);
                    if (!want) {
                        EXPECT_TRUE(got.empty());
                        continue;
                    }
                    ASSERT_EQ(got.size(), 1u);
                    EXPECT_EQ(got[0], *want);
                    if (proto == Q) {
                        wire_q.push_back(got[0]);
                        std::vector<u16> ids;
                        // Follows the 802.1Q tags from offset 12 until another type comes. A frame
                        // that leaves with VID 10 and the inner tag gives 10 and 55, and one that
                        // lost its outer tag gives 55 alone.
                        for (size_t off = 12; be16_at(got[0], off) == Q; off += 4)
                            ids.push_back(be16_at(got[0], off + 2) & 0xfff);
                        wire_q_vids.push_back(ids);
                    }
                }
            }
        }
    }
    // The analyser reads the same tags on the wire.
    ASSERT_GT(wire_q.size(), 50u);
    auto rows = testsupport::tshark_fields(testsupport::LINK_ETHERNET, wire_q, {}, {"vlan.id"}, {}, true);
    // An assertion and not an expectation, because the loop uses the row numbers to index the
    // expected VIDs.
    ASSERT_EQ(rows.size(), wire_q.size());
    for (size_t i = 0; i < rows.size(); i++) {
        // The VIDs are joined in frame order, such as 10,55, and an untagged frame gives an empty
        // field.
        std::string want;
        for (u16 id : wire_q_vids[i])
            want += (want.empty() ? "" : ",") + std::to_string(id);
        EXPECT_EQ(rows[i][0], want) << "frame " << i;
    }
}

TEST(bridge_vlan, filtering_off_passes_every_frame_unchanged)
{
    bridge b;
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    // Port 2 is now in no VLAN at all, which must not matter while filtering is off.
    ASSERT_EQ(port_del(b.port(p2), 1), 0);
    p1.take();
    p2.take();
    // No tag, a VID that no port has, an 802.1ad tag with the reserved VID 4095, and a priority
    // tag with priority 1 and VID 0.
    for (auto tags : std::vector<std::vector<std::pair<u16, u16>>>{{}, {{Q, 77}}, {{AD, 4095}}, {{Q, 0x2000}}}) {
        bytes f = tagged_frame(broadcast_mac, host_mac(1), tags, 0x88b5, dptest::payload_of(50));
        p1.receive(f);
        auto got = p2.take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], f);
    }
}

TEST(bridge_vlan, priority_tag_keeps_its_bits_and_takes_the_pvid)
{
    vlan_rig r;
    ASSERT_EQ(port_add(r.port(0), 10, BRIDGE_VLAN_INFO_PVID), 0);
    ASSERT_EQ(port_add(r.port(1), 10, 0), 0);
    // 0xa000 is priority 5 with VID 0. The VID has to come from the PVID while the priority stays,
    // so port 2 sends 0xa00a.
    bytes f = tagged_frame(broadcast_mac, host_mac(1), {{Q, 0xa000}}, 0x88b5, dptest::payload_of(50));
    r.p1.receive(f);
    auto got = r.p2.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(be16_at(got[0], 12), Q);
    EXPECT_EQ(be16_at(got[0], 14), 0xa000 | 10);
    EXPECT_TRUE(r.p3.take().empty()) << "port 3 is only in VLAN 1";
}

// A frame another holder shares is copied before its in-frame tag moves to
// the offloaded one; the caller goes on with the copy.
TEST(bridge_vlan, a_shared_tagged_frame_is_admitted_as_its_own_copy)
{
    vlan_rig r;
    ASSERT_EQ(port_add(r.port(0), 10, 0), 0);
    bytes f = tagged_frame(broadcast_mac, host_mac(1), {{Q, 10}}, 0x88b5, dptest::payload_of(50));
    sk_buff* orig = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    ASSERT_NE(orig, nullptr);
    // Room in front of the frame, so that a header can be put back without a new buffer.
    skb_reserve(orig, 32);
    std::memcpy(skb_put(orig, unsigned(f.size())), f.data(), f.size());
    orig->dev = r.p1.dev;
    // Moves the data pointer behind the 14-byte Ethernet header and sets the protocol to 802.1Q,
    // which is how a received frame reaches the bridge.
    orig->protocol = eth_type_trans(orig, r.p1.dev);
    skb_get(orig);  // the other holder
    // The admission may put another buffer into this variable, so orig keeps hold of the first
    // one.
    sk_buff* skb = orig;
    u16 vid = 0;
    u8 state = BR_STATE_FORWARDING;
    net_bridge_vlan* v = nullptr;
    {
        rcu_read_guard g;
        EXPECT_TRUE(br_allowed_ingress(r.b.br, nbp_vlan_group_rcu(r.port(0)), skb, &vid, &state, &v));
    }
    // A new buffer shows that the tag was taken out of a copy.
    EXPECT_NE(skb, orig);
    EXPECT_TRUE(skb_vlan_tag_present(skb));
    EXPECT_EQ(vid, 10u);
    // The count was 2 after skb_get. One reference was given up for the copy, and the one that is
    // left belongs to the other holder.
    EXPECT_EQ(refcount_read(&orig->users), 1u) << "the admission's reference went with the copy";
    EXPECT_EQ(be16_to_cpu(orig->protocol), u16(ETH_P_8021Q)) << "the other holder's frame is untouched";
    // Two separate buffers by now, each with one reference to give back.
    kfree_skb(skb);
    kfree_skb(orig);
}

// The bridging decision consumes the frame: a frame for the host that the
// bridge's own VLANs refuse still gives 0.
TEST(bridge_vlan, the_bridging_decision_returns_0_when_the_host_refuses_the_frame)
{
    vlan_rig r;
    ASSERT_EQ(port_add(r.port(0), 10, 0), 0);  // the bridge itself is not in VLAN 10
    // The port's own address has a local FDB entry in every VLAN of the port, so this frame is
    // meant for the host and is not forwarded.
    bytes to_port(r.p1.dev->dev_addr, r.p1.dev->dev_addr + ETH_ALEN);
    bytes f = tagged_frame(to_port, host_mac(1), {{Q, 10}}, 0x88b5, dptest::payload_of(50));
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
    skb->dev = r.p1.dev;
    skb->protocol = eth_type_trans(skb, r.p1.dev);
    // The test enters in the middle of the receive path, so it clears the control block itself; no
    // stale value may be read from it.
    std::memset(skb->cb, 0, sizeof(skb->cb));
    {
        rcu_read_guard g;
        // The frame is used up whatever the decision, so it must not be freed or looked at
        // afterwards.
        EXPECT_EQ(br_handle_frame_finish(&init_net, nullptr, skb), 0);
    }
}

TEST(bridge_vlan, an_802_1q_frame_on_an_802_1ad_bridge_is_classified_into_the_pvid)
{
    vlan_rig r;
    set_proto(r.b.br, AD);
    ASSERT_EQ(port_add(r.port(0), 20, BRIDGE_VLAN_INFO_PVID), 0);
    ASSERT_EQ(port_add(r.port(1), 20, 0), 0);
    bytes f = tagged_frame(broadcast_mac, host_mac(1), {{Q, 5}}, 0x88b5, dptest::payload_of(50));
    r.p1.receive(f);
    auto got = r.p2.take();
    ASSERT_EQ(got.size(), 1u);
    // The 802.1Q tag is only payload to this bridge, so it stays where it is and the new tag for
    // PVID 20 goes in front of it.
    EXPECT_EQ(got[0], tagged_frame(broadcast_mac, host_mac(1), {{AD, 20}, {Q, 5}}, 0x88b5, dptest::payload_of(50)));
    // Without a PVID the same frame is dropped.
    {
        bool changed;
        // Adding the PVID's VID again without the flag takes the PVID away but keeps the
        // membership, and that counts as a change.
        ASSERT_EQ(port_add(r.port(0), 20, 0, &changed), 0);
        EXPECT_TRUE(changed);
    }
    r.p1.receive(f);
    EXPECT_TRUE(r.p2.take().empty());
}

TEST(bridge_vlan, learning_is_per_vlan_and_needs_a_vlan_in_use)
{
    vlan_rig r;
    ASSERT_EQ(port_add(r.port(0), 10, 0), 0);
    ASSERT_EQ(port_add(r.port(0), 20, 0), 0);
    const bytes mac = host_mac(9);
    // The same host on the same port in two VLANs must give two entries, one under each VID.
    for (u16 vid : {10, 20})
        r.p1.receive(tagged_frame(broadcast_mac, mac, {{Q, vid}}, 0x88b5, dptest::payload_of(50)));
    {
        rcu_read_guard g;
        EXPECT_NE(br_fdb_find_rcu(r.b.br, mac.data(), 10), nullptr);
        EXPECT_NE(br_fdb_find_rcu(r.b.br, mac.data(), 20), nullptr);
        // VID 0 is where an address would be filed if it were learned without regard to VLANs.
        EXPECT_EQ(br_fdb_find_rcu(r.b.br, mac.data(), 0), nullptr);
    }
    // A port whose group has no VLAN in use learns nothing, not even from
    // link-local frames that stay with the port.
    ASSERT_EQ(port_del(r.port(1), 1), 0);
    const bytes mac2 = host_mac(10);
    // An LLDP frame to 01-80-C2-00-00-0E, an address that bridges do not forward. It takes a
    // different way through the receive code than the broadcast after it, and neither may teach
    // the bridge anything.
    r.p2.receive(tagged_frame({0x01, 0x80, 0xc2, 0x00, 0x00, 0x0e}, mac2, {}, 0x88cc, dptest::payload_of(50)));
    r.p2.receive(tagged_frame(broadcast_mac, mac2, {{Q, 1}}, 0x88b5, dptest::payload_of(50)));
    rcu_read_guard g;
    // Both places are looked at: VID 0 for learning without a VLAN, and 1 for the VLAN that the
    // port has left.
    for (u16 vid : {0, 1})
        EXPECT_EQ(br_fdb_find_rcu(r.b.br, mac2.data(), vid), nullptr);
}

TEST(bridge_vlan, unicast_is_forwarded_inside_its_vlan)
{
    vlan_rig r;
    // Hosts A (port 1) and B (port 2) in VLAN 10 tagged; port 3 untagged
    // PVID 10; port 4 stays in VLAN 1 only.
    for (size_t i : {0, 1})
        ASSERT_EQ(port_add(r.port(i), 10, 0), 0);
    ASSERT_EQ(port_add(r.port(2), 10, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED), 0);
    const bytes a = host_mac(1), bmac = host_mac(2);
    // This broadcast teaches the bridge that B is behind port 2 in VLAN 10. The flooded copies are
    // then thrown away.
    r.p2.receive(tagged_frame(broadcast_mac, bmac, {{Q, 10}}, 0x88b5, dptest::payload_of(50)));
    r.take();
    bytes f = tagged_frame(bmac, a, {{Q, 10}}, 0x88b5, dptest::payload_of(50));
    r.p1.receive(f);
    auto got = r.p2.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f);
    // Port 3 is in VLAN 10 too, so silence here shows that the frame was sent to the known port
    // and not flooded.
    EXPECT_TRUE(r.p3.take().empty());
    EXPECT_TRUE(r.p4.take().empty());
    // The same address is unknown in VLAN 1: flooded to VLAN 1's ports
    // (all of them, untagged: port 3 is still an untagged member).
    const bytes u = tagged_frame(bmac, a, {}, 0x88b5, dptest::payload_of(50));
    // Without a tag the frame falls into port 1's PVID, still VLAN 1, where B has never been
    // heard.
    r.p1.receive(u);
    for (port_nic* n : {&r.p2, &r.p3, &r.p4}) {
        got = n->take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], u);
    }
}

TEST(bridge_vlan, host_frames_take_the_bridge_pvid_and_leave_by_membership)
{
    vlan_rig r;
    // The port is already in VLAN 1 from the default PVID, so this add only changes its flags and
    // makes the membership tagged.
    ASSERT_EQ(port_add(r.port(1), 1, 0), 0);  // tagged on port 2
    ASSERT_EQ(port_del(r.port(3), 1), 0);     // port 4 is not in VLAN 1
    bytes f = eth_frame(broadcast_mac, host_mac(50), 0x88b5, dptest::payload_of(50));
    sk_buff* skb = dptest::tx_skb(r.b.dev, f, 0x88b5);
    {
        rcu_read_guard g;
        br_dev_xmit(skb, r.b.dev);
    }
    dptest::drain();
    auto untagged = r.p1.take();
    ASSERT_EQ(untagged.size(), 1u);
    // The frame has no tag of its own and takes the bridge's PVID 1. Whether a tag appears on the
    // wire then depends on each port, so port 1 sends it as it was and port 2 adds one.
    EXPECT_EQ(untagged[0], f);
    auto got = r.p2.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], tagged_frame(broadcast_mac, host_mac(50), {{Q, 1}}, 0x88b5, dptest::payload_of(50)));
    EXPECT_TRUE(r.p4.take().empty());
}

TEST(bridge_vlan, statistics_are_shared_or_per_port)
{
    // Each mode gets a new bridge, since the choice is locked once a port has VLANs.
    for (bool per_port : {false, true}) {
        bridge b;
        port_nic p1(1), p2(2);
        {
            rtnl lock;
            ASSERT_EQ(br_vlan_set_stats(b.br, 1), 0);
            // The setting takes only 0 and 1, and a refused value leaves it as it was.
            ASSERT_EQ(br_vlan_set_stats(b.br, 2), -EINVAL);
            ASSERT_EQ(br_vlan_set_stats_per_port(b.br, per_port), 0);
        }
        ASSERT_EQ(b.add(p1), 0);
        ASSERT_EQ(b.add(p2), 0);
        {
            rtnl lock;
            EXPECT_EQ(br_vlan_set_stats_per_port(b.br, !per_port), -EBUSY) << "ports have VLANs";
        }
        filtering(b.br, true);
        bytes f = tagged_frame(broadcast_mac, host_mac(1), {}, 0x88b5, dptest::payload_of(50));
        p1.receive(f);
        // The port that receives, the port that sends and the bridge itself, all for VLAN 1. The
        // one broadcast comes in on port 1 and leaves through port 2 and up to the host.
        pcpu_sw_netstats s1{}, s2{}, sm{};
        br_vlan_get_stats(br_vlan_find(nbp_vlan_group(b.port(p1)), 1), &s1);
        br_vlan_get_stats(br_vlan_find(nbp_vlan_group(b.port(p2)), 1), &s2);
        br_vlan_get_stats(br_vlan_find(br_vlan_group(b.br), 1), &sm);
        SCOPED_TRACE(per_port ? "per port" : "shared");
        if (per_port) {
            EXPECT_EQ(s1.rx_packets, 1u);
            EXPECT_EQ(s1.rx_bytes, 50u) << "the frame behind its link header";
            EXPECT_EQ(s1.tx_packets, 0u);
            EXPECT_EQ(s2.rx_packets, 0u);
            EXPECT_EQ(s2.tx_packets, 1u);
            EXPECT_EQ(sm.tx_packets, 1u) << "delivered up to the bridge";
            EXPECT_EQ(sm.rx_packets, 0u);
        } else {
            // The three entries use the same counters, so each of them shows the total: one frame
            // in and two out.
            for (auto* s : {&s1, &s2, &sm}) {
                EXPECT_EQ(s->rx_packets, 1u);
                EXPECT_EQ(s->tx_packets, 2u) << "port 2 and the host";
            }
        }
    }
}

// ---- Membership ----

TEST(bridge_vlan, the_master_flag_makes_a_bridge_entry_and_hidden_context_outlives_it)
{
    vlan_rig r;
    net_bridge_vlan_group* bvg = br_vlan_group(r.b.br);
    // The starting count, so that the checks below do not depend on how many VLANs the bridge
    // begins with.
    const u16 bridge_vlans = bvg->num_vlans;
    ASSERT_EQ(port_add(r.port(0), 5, BRIDGE_VLAN_INFO_MASTER), 0);
    net_bridge_vlan* m = br_vlan_find(bvg, 5);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(br_vlan_is_brentry(m));
    EXPECT_EQ(bvg->num_vlans, bridge_vlans + 1);
    EXPECT_EQ(refcount_read(&m->refcnt), 2u) << "the bridge entry and the port entry";
    ASSERT_EQ(port_add(r.port(1), 5, 0), 0);
    // The bridge entry and two port entries now hold the master, one reference each.
    EXPECT_EQ(refcount_read(&m->refcnt), 3u);
    // Deleting one port entry leaves the bridge entry.
    ASSERT_EQ(port_del(r.port(0), 5), 0);
    EXPECT_EQ(br_vlan_find(bvg, 5), m);
    EXPECT_TRUE(br_vlan_is_brentry(m));
    // Deleting the bridge entry while port 2 uses VID 5 keeps it as hidden
    // context, which the data path and the counts no longer see.
    ASSERT_EQ(bridge_del(r.b.br, 5), 0);
    // The same object and not a new one, because port 2's entry still points to it.
    EXPECT_EQ(br_vlan_find(bvg, 5), m);
    EXPECT_FALSE(br_vlan_should_use(m));
    EXPECT_EQ(bvg->num_vlans, bridge_vlans);
    EXPECT_EQ(bridge_del(r.b.br, 5), -ENOENT) << "not a bridge entry";
    EXPECT_EQ(vids_of(bvg), std::vector<u16>{1});
    EXPECT_EQ(vids_of(bvg, false), (std::vector<u16>{1, 5}));
    // Only hidden: an add without the bridge-entry flag is refused.
    EXPECT_EQ(bridge_add(r.b.br, 5, 0), -EINVAL);
    // With it, the hidden context becomes a bridge entry again.
    bool changed = false;
    ASSERT_EQ(bridge_add(r.b.br, 5, BRIDGE_VLAN_INFO_BRENTRY, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(br_vlan_is_brentry(m));
    // Port 2's entry and the bridge entry that has come back.
    EXPECT_EQ(refcount_read(&m->refcnt), 2u);
    // The last users gone, the master goes.
    ASSERT_EQ(port_del(r.port(1), 5), 0);
    ASSERT_EQ(bridge_del(r.b.br, 5), 0);
    EXPECT_EQ(br_vlan_find(bvg, 5), nullptr);
    // Lets readers that may still hold the removed entries finish before the rig is torn down.
    synchronize_rcu();
}

TEST(bridge_vlan, pvid_moves_and_unchanged_flags_report_unchanged)
{
    vlan_rig r;
    net_bridge_port* p = r.port(0);
    net_bridge_vlan_group* vg = nbp_vlan_group(p);
    bool changed;
    ASSERT_EQ(port_add(p, 3, BRIDGE_VLAN_INFO_PVID, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(vg->pvid, 3);
    ASSERT_EQ(port_add(p, 7, 0, &changed), 0);
    // The entry already exists, so only the PVID moves. VLAN 3 stays a member and no longer holds
    // the PVID.
    ASSERT_EQ(port_add(p, 7, BRIDGE_VLAN_INFO_PVID, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_EQ(vg->pvid, 7);
    // Clearing the PVID flag of a VID that is not the PVID changes nothing.
    ASSERT_EQ(port_add(p, 3, 0, &changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(vg->pvid, 7);
    // The untagged bit alone is a change.
    ASSERT_EQ(port_add(p, 3, BRIDGE_VLAN_INFO_UNTAGGED, &changed), 0);
    EXPECT_TRUE(changed);
    // Deleting the PVID's VID leaves no PVID; untagged frames are dropped.
    ASSERT_EQ(port_del(p, 7), 0);
    EXPECT_EQ(vg->pvid, 0);
    // The entry is gone, so a second delete has nothing to find.
    EXPECT_EQ(port_del(p, 7), -ENOENT);
    r.take();
    r.p1.receive(eth_frame(broadcast_mac, host_mac(1), 0x88b5, dptest::payload_of(50)));
    // VLANs 1 and 3 are still on the port, but an untagged frame has no VLAN to go to without a
    // PVID.
    for (auto* n : r.nics)
        EXPECT_TRUE(n->take().empty());
    // The list stays in VID order.
    ASSERT_EQ(port_add(p, 2, 0), 0);
    ASSERT_EQ(port_add(p, 4000, 0), 0);
    EXPECT_EQ(vids_of(vg), (std::vector<u16>{1, 2, 3, 4000}));
    EXPECT_EQ(vg->num_vlans, 4);
}

TEST(bridge_vlan, each_port_entry_has_a_local_fdb_entry_in_its_vid)
{
    vlan_rig r;
    const bytes mac = port_mac(1);
    ASSERT_EQ(port_add(r.port(0), 30, 0), 0);
    // A frame sent to the port's own address in VLAN 30 has to reach the host, and this entry is
    // what sends it there.
    net_bridge_fdb_entry* f = br_fdb_find(r.b.br, mac.data(), 30);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(test_bit(BR_FDB_LOCAL, &f->flags));
    EXPECT_EQ(f->dst, r.port(0));
    // Learned entries of the port in that VID go with the VID.
    r.p1.receive(tagged_frame(broadcast_mac, host_mac(3), {{Q, 30}}, 0x88b5, dptest::payload_of(50)));
    ASSERT_NE(br_fdb_find(r.b.br, host_mac(3).data(), 30), nullptr);
    ASSERT_EQ(port_del(r.port(0), 30), 0);
    EXPECT_EQ(br_fdb_find(r.b.br, mac.data(), 30), nullptr);
    EXPECT_EQ(br_fdb_find(r.b.br, host_mac(3).data(), 30), nullptr);
    // Only VID 30 was flushed; the same address in VLAN 1 must stay.
    EXPECT_NE(br_fdb_find(r.b.br, mac.data(), 1), nullptr);
    // The bridge's own VLAN 1 has the bridge's address.
    EXPECT_NE(br_fdb_find(r.b.br, r.b.dev->dev_addr, 1), nullptr);
}

TEST(bridge_vlan, removing_a_port_flushes_its_group_and_releases_masters)
{
    bridge b;
    port_nic p1(1);
    ASSERT_EQ(b.add(p1), 0);
    for (u16 vid : {10, 11, 12, 20})
        ASSERT_EQ(port_add(b.port(p1), vid, 0), 0);
    net_bridge_vlan_group* bvg = br_vlan_group(b.br);
    // The list shows the hidden masters too. Port 1 alone keeps 10, 11, 12 and 20 alive, while 1
    // is also the bridge's own.
    EXPECT_EQ(vids_of(bvg, false), (std::vector<u16>{1, 10, 11, 12, 20}));
    ASSERT_EQ(b.del(p1), 0);
    synchronize_rcu();
    EXPECT_EQ(vids_of(bvg, false), std::vector<u16>{1}) << "hidden masters released";
    // Only the bridge's own reference is left. A higher count would mean that the port kept its
    // hold on the master.
    EXPECT_EQ(refcount_read(&br_vlan_find(bvg, 1)->refcnt), 1u);
}

// ---- Failures at each add step ----

// A switch driver for one port device that answers VLAN adds with an error
// (or accepts them) and records what it saw.
struct test_switch {
    net_device* dev = nullptr;
    // With this value the callback stays silent, as if there were no driver; 0 accepts and any
    // other error refuses.
    int add_err = -EOPNOTSUPP;
    int del_err = 0;
    std::vector<std::pair<int, u16>> seen;  // (event, vid)
    notifier_block nb{};
    // Lets the static callback find the current switch, so only one may exist at a time.
    static test_switch* self;
    static int event(notifier_block*, unsigned long ev, void* ptr)
    {
        auto* info = static_cast<switchdev_notifier_port_obj_info*>(ptr);
        // The payload is read only after the event is known to be an object add or delete, since
        // other events carry other structures.
        if (ev != SWITCHDEV_PORT_OBJ_ADD && ev != SWITCHDEV_PORT_OBJ_DEL)
            return NOTIFY_DONE;
        if (info->info.dev != self->dev || info->obj->id != SWITCHDEV_OBJ_ID_PORT_VLAN)
            return NOTIFY_DONE;
        const int err = ev == SWITCHDEV_PORT_OBJ_ADD ? self->add_err : self->del_err;
        if (err == -EOPNOTSUPP)
            return NOTIFY_DONE;
        self->seen.emplace_back(int(ev), SWITCHDEV_OBJ_PORT_VLAN(info->obj)->vid);
        // Set for a refusal as well: it tells the bridge that a driver has answered, which sets an
        // error apart from having no driver.
        info->handled = true;
        // Puts the errno into the notifier's return code, and an error ends the walk of the chain.
        return notifier_from_errno(err);
    }
    explicit test_switch(net_device* d) : dev(d)
    {
        self = this;
        nb.notifier_call = event;
        EXPECT_EQ(register_switchdev_blocking_notifier(&nb), 0);
    }
    ~test_switch() { unregister_switchdev_blocking_notifier(&nb); }
};
test_switch* test_switch::self;

// A port NIC whose 802.1Q receive filter the test can make refuse a VID.
struct filter_nic {
    // One set for all devices is enough, because the test uses a single NIC of this kind. It does
    // not tell protocols apart either.
    static inline std::set<u16> filter;
    // -1 equals no VID, since the u16 is widened to int for the comparison.
    static inline int refuse_vid = -1;
    static inline net_device_ops ops;
    static int add_vid(net_device*, be16, u16 vid)
    {
        if (vid == refuse_vid)
            return -ENOSPC;
        filter.insert(vid);
        return 0;
    }
    static int kill_vid(net_device*, be16, u16 vid)
    {
        filter.erase(vid);
        return 0;
    }
};

net_device* alloc_filter_nic()
{
    net_device* dev = test_nic::alloc(test_nic::options{.name = "tpf", .unicast_filter = true, .data = true});
    // The callbacks are replaced in a copy, so other test NICs keep their own table.
    filter_nic::ops = *dev->netdev_ops;
    filter_nic::ops.ndo_vlan_rx_add_vid = filter_nic::add_vid;
    filter_nic::ops.ndo_vlan_rx_kill_vid = filter_nic::kill_vid;
    dev->netdev_ops = &filter_nic::ops;
    // Set before the registration, so the VLAN layer programs the filter from the start.
    dev->features |= NETIF_F_HW_VLAN_CTAG_FILTER;
    dev->hw_features |= NETIF_F_HW_VLAN_CTAG_FILTER;
    bytes a = port_mac(9);
    eth_hw_addr_set(dev, a.data());
    dev->flags |= IFF_BROADCAST | IFF_MULTICAST;
    dev->header_ops = &eth_header_ops;
    EXPECT_EQ(register_netdev(dev), 0);
    test_nic::set_carrier(dev, true);
    // Only for the open: register_netdev above takes RTNL by itself. The caller owns the device
    // and has to unregister and free it.
    rtnl lock;
    EXPECT_EQ(dev_open(dev, nullptr), 0);
    return dev;
}

struct snapshot {
    size_t fdb = 0;
    // These counts take in only the VLANs in use, while the lists below also hold hidden masters,
    // so a leaked master shows in the list even when the count is right.
    u16 port_vlans = 0, bridge_vlans = 0;
    std::vector<u16> port_vids, bridge_vids;
    std::set<u16> filter;
    // Compares every field, so one equality check covers the FDB, both groups and the filter.
    bool operator==(const snapshot&) const = default;
};

snapshot take_snapshot(net_bridge* br, net_bridge_port* p)
{
    snapshot s;
    net_bridge_fdb_entry* f;
    // Only the number of entries is kept: a leftover or a missing one shows, but not which one it
    // is.
    hlist_for_each_entry(f, &br->fdb_list, fdb_node)
        s.fdb++;
    s.port_vlans = nbp_vlan_group(p)->num_vlans;
    s.bridge_vlans = br_vlan_group(br)->num_vlans;
    s.port_vids = vids_of(nbp_vlan_group(p), false);
    s.bridge_vids = vids_of(br_vlan_group(br), false);
    s.filter = filter_nic::filter;
    return s;
}

TEST(bridge_vlan, a_failure_at_each_add_step_leaves_everything_as_it_was)
{
    bridge b;
    net_device* dev = alloc_filter_nic();
    // Taken before the port joins and compared again after it has left, at the end of the test.
    const std::set<u16> initial = filter_nic::filter;
    {
        rtnl lock;
        ASSERT_EQ(br_add_if(b.br, dev, nullptr), 0);
    }
    net_bridge_port* p = br_port_get_rtnl(dev);
    EXPECT_EQ(filter_nic::filter.count(1), 1u) << "the default PVID went into the filter";
    const snapshot before = take_snapshot(b.br, p);

    // The 802.1Q filter refuses.
    filter_nic::refuse_vid = 40;
    // The master flag asks for a bridge entry as well, so the check also shows that the bridge was
    // left without VID 40.
    EXPECT_EQ(port_add(p, 40, BRIDGE_VLAN_INFO_MASTER), -ENOSPC);
    EXPECT_EQ(take_snapshot(b.br, p), before);
    filter_nic::refuse_vid = -1;

    // The switch driver refuses.
    {
        // Lives only in this block, so the parts after it run without a switch driver again.
        test_switch sw(dev);
        sw.add_err = -EIO;
        EXPECT_EQ(port_add(p, 41, 0), -EIO);
        EXPECT_EQ(take_snapshot(b.br, p), before);
        // An accepting driver keeps the filter untouched.
        sw.add_err = 0;
        // Once a driver has taken the VID the receive filter is not programmed. The entry's flag
        // remembers this, so that the delete goes the same way back.
        ASSERT_EQ(port_add(p, 42, 0), 0);
        EXPECT_TRUE(br_vlan_find(nbp_vlan_group(p), 42)->priv_flags & BR_VLFLAG_ADDED_BY_SWITCHDEV);
        EXPECT_EQ(filter_nic::filter.count(42), 0u);
        // A refused delete keeps the entry.
        sw.del_err = -EBUSY;
        // The driver still has the VLAN, so the bridge must keep its entry too; the delete works
        // once the driver agrees.
        EXPECT_EQ(port_del(p, 42), -EBUSY);
        EXPECT_NE(br_vlan_find(nbp_vlan_group(p), 42), nullptr);
        sw.del_err = 0;
        ASSERT_EQ(port_del(p, 42), 0);
    }
    EXPECT_EQ(take_snapshot(b.br, p), before);

    // Every allocation of an add with per-port statistics fails in turn
    // (the entry, the filter's record, the hidden master and its
    // statistics, the port's statistics, the local FDB entry).
    {
        rtnl lock;
        // Per-port statistics need a port without VLANs.
        ASSERT_EQ(nbp_vlan_delete(p, 1), 0);
        ASSERT_EQ(br_vlan_set_stats_per_port(b.br, 1), 0);
    }
    // A new reference state, because the port has just lost VLAN 1.
    const snapshot empty = take_snapshot(b.br, p);
    int failures = 0;
    // Each pass makes a later allocation fail. The first add that succeeds has gone past the last
    // of them, which ends the loop; 40 is only an upper bound.
    for (int pass = 0; pass < 40; pass++) {
        int err;
        {
            // Ends before the checks, whose own vectors and sets must be able to allocate.
            fault::scope failing(pass, 1);
            err = port_add(p, 43, BRIDGE_VLAN_INFO_PVID);
        }
        if (!err) {
            ASSERT_EQ(port_del(p, 43), 0);
            // Waits for what the delete leaves to RCU, before the state is compared.
            synchronize_rcu();
            EXPECT_EQ(take_snapshot(b.br, p), empty);
            break;
        }
        failures++;
        EXPECT_EQ(err, -ENOMEM) << "allocation " << pass;
        EXPECT_EQ(take_snapshot(b.br, p), empty) << "allocation " << pass;
        // The PVID was asked for in this add and must not be left pointing at an entry that was
        // taken back.
        EXPECT_EQ(nbp_vlan_group(p)->pvid, 0);
    }
    // Makes sure that the injected failures really reached the add and that it did not simply
    // succeed at once.
    EXPECT_GE(failures, 5);
    // With the master flag, a failure of the bridge's local FDB entry
    // undoes the bridge entry and the port's filter too.
    for (int pass = 0; pass < 40; pass++) {
        int err;
        {
            fault::scope failing(pass, 1);
            err = port_add(p, 44, BRIDGE_VLAN_INFO_MASTER);
        }
        if (!err) {
            // Both have to go. The port's entry alone would leave the bridge entry that the master
            // flag made.
            ASSERT_EQ(port_del(p, 44), 0);
            ASSERT_EQ(bridge_del(b.br, 44), 0);
            synchronize_rcu();
            EXPECT_EQ(take_snapshot(b.br, p), empty);
            break;
        }
        EXPECT_EQ(err, -ENOMEM);
        // Tells the two stages apart: the failure came before the bridge entry was complete, or
        // after it.
        if (!br_vlan_find(br_vlan_group(b.br), 44)) {
            EXPECT_EQ(take_snapshot(b.br, p), empty) << "allocation " << pass;
        } else {
            // Past the bridge entry only the port's steps are undone: the
            // bridge entry stands, as it was announced.
            EXPECT_TRUE(br_vlan_is_brentry(br_vlan_find(br_vlan_group(b.br), 44)));
            EXPECT_EQ(br_vlan_find(nbp_vlan_group(p), 44), nullptr);
            EXPECT_EQ(filter_nic::filter.count(44), 0u);
            ASSERT_EQ(bridge_del(b.br, 44), 0);
            synchronize_rcu();
            EXPECT_EQ(take_snapshot(b.br, p), empty) << "allocation " << pass;
        }
    }
    {
        rtnl lock;
        ASSERT_EQ(br_del_if(b.br, dev), 0);
    }
    // Leaving the bridge must take out every VID that joining and the adds put into the filter.
    EXPECT_EQ(filter_nic::filter, initial);
    unregister_netdev(dev);
    free_netdev(dev);
}

TEST(bridge_vlan, getters_for_drivers)
{
    vlan_rig r;
    ASSERT_EQ(port_add(r.port(0), 10, BRIDGE_VLAN_INFO_UNTAGGED), 0);
    // A NIC that is in no bridge, for the -EINVAL cases below.
    port_nic other(7);
    rtnl lock;
    // Not a value any getter here should return, so an answer that was never written would show.
    u16 pvid = 99;
    EXPECT_EQ(br_vlan_get_pvid(r.p1.dev, &pvid), 0);
    EXPECT_EQ(pvid, 1);
    // The getters take the bridge device as well as a port, and answer from that device's own
    // group.
    EXPECT_EQ(br_vlan_get_pvid(r.b.dev, &pvid), 0);
    EXPECT_EQ(pvid, 1);
    bridge_vlan_info info{};
    EXPECT_EQ(br_vlan_get_info(r.p1.dev, 10, &info), 0);
    EXPECT_EQ(info.vid, 10);
    EXPECT_EQ(info.flags, BRIDGE_VLAN_INFO_UNTAGGED);
    EXPECT_EQ(br_vlan_get_info(r.p1.dev, 1, &info), 0);
    // The default PVID is set up untagged, so both flags are reported for VLAN 1.
    EXPECT_EQ(info.flags, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED);
    EXPECT_EQ(br_vlan_get_info(r.p1.dev, 11, &info), -ENOENT);
    u16 proto = 0;
    EXPECT_EQ(br_vlan_get_proto(r.b.dev, &proto), 0);
    EXPECT_EQ(proto, Q);
    EXPECT_TRUE(br_vlan_enabled(r.b.dev));
    EXPECT_EQ(br_vlan_get_pvid(other.dev, &pvid), -EINVAL);
    EXPECT_EQ(br_vlan_get_info(other.dev, 1, &info), -EINVAL);
    // These variants are made for callers that hold only the RCU read lock. RTNL is still held
    // here too, and the answers must be the same.
    rcu_read_guard g;
    EXPECT_EQ(br_vlan_get_pvid_rcu(r.p1.dev, &pvid), 0);
    EXPECT_EQ(pvid, 1);
    EXPECT_EQ(br_vlan_get_info_rcu(r.p1.dev, 10, &info), 0);
}

}  // namespace
}  // namespace brtest
