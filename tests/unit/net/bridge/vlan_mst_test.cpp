// Multiple spanning trees: the mode switch, VLANs moved between MSTIs,
// per-MSTI port states followed by the data path, the getters, the
// link-message entries and their requests, and what switch offload is told.
#include <algorithm>
#include <cstring>
#include <vector>

#include <orvek/bitmap.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/notifier.h>
#include <orvek/switchdev.h>

#include "bridge_support.h"
#include "vlan_port_support.h"

namespace brtest {
namespace {

using orvek::u16;
using orvek::u8;

// What switch offload is told: (attribute id, first value, second value).
struct mst_listener {
    std::vector<std::tuple<int, int, int>> seen;
    notifier_block nb{};
    // The notifier callback is a plain function that gets no object, so it finds its listener
    // here. Only one listener may be alive at a time, since a second one would take over the first
    // one's events.
    static inline mst_listener* self;
    static int event(notifier_block*, unsigned long ev, void* ptr)
    {
        if (ev != SWITCHDEV_PORT_ATTR_SET)
            return NOTIFY_DONE;
        const switchdev_attr* a = static_cast<switchdev_notifier_port_attr_info*>(ptr)->attr;
        switch (a->id) {
        case SWITCHDEV_ATTR_ID_BRIDGE_MST:
            self->seen.emplace_back(int(a->id), int(a->u.mst), 0);
            break;
        case SWITCHDEV_ATTR_ID_VLAN_MSTI:
            self->seen.emplace_back(int(a->id), a->u.vlan_msti.vid, a->u.vlan_msti.msti);
            break;
        case SWITCHDEV_ATTR_ID_PORT_MST_STATE:
            self->seen.emplace_back(int(a->id), a->u.mst_state.msti, a->u.mst_state.state);
            break;
        default:
            break;
        }
        // The listener only watches: this answer is neither a success nor an error, so the bridge
        // goes on as if no driver had spoken.
        return NOTIFY_DONE;
    }
    mst_listener()
    {
        // Set before the registration, because the callback uses it as soon as an event arrives.
        self = this;
        nb.notifier_call = event;
        EXPECT_EQ(register_switchdev_blocking_notifier(&nb), 0);
    }
    ~mst_listener() { unregister_switchdev_blocking_notifier(&nb); }
};

// A bridge with three ports in MST mode: filtering on, no default PVID,
// every port in VLANs 10 and 20 (10 the untagged PVID).
struct mst_rig {
    // Members are destroyed in reverse order: the listener leaves the chain first, then the NICs
    // go, and the bridge goes last.
    bridge b;
    port_nic p1{1}, p2{2}, p3{3};
    std::vector<port_nic*> nics{&p1, &p2, &p3};
    mst_listener l;
    mst_rig()
    {
        {
            rtnl lock;
            // With a default PVID each added port would bring a VLAN along, and the mode can't
            // change while a port has one.
            EXPECT_EQ(br_vlan_set_default_pvid(b.br, 0, nullptr), 0);
        }
        for (auto* n : nics)
            EXPECT_EQ(b.add(*n), 0);
        {
            rtnl lock;
            EXPECT_EQ(br_vlan_filter_toggle(b.br, 1, nullptr), 0);
            EXPECT_EQ(br_boolopt_toggle(b.br, 2, true, nullptr), 0);
        }
        // The VLANs go in last, after the switches above, for the same reason: from here on a mode
        // change would give -EBUSY.
        for (auto* n : nics) {
            EXPECT_EQ(port_add(b.port(*n), 10, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED), 0);
            EXPECT_EQ(port_add(b.port(*n), 20, 0), 0);
        }
        // Throws away what the NICs sent during the set-up, so that a test counts only its own
        // frames.
        for (auto* n : nics)
            n->take();
    }
    net_bridge_vlan* master(u16 vid) { return br_vlan_find(br_vlan_group(b.br), vid); }
    net_bridge_vlan* entry(port_nic& n, u16 vid) { return br_vlan_find(nbp_vlan_group(b.port(n)), vid); }
    // Takes RTNL for the one call, so the tests use it only before they hold the lock themselves.
    int set_state(port_nic& n, u16 msti, u8 state)
    {
        rtnl lock;
        return br_mst_set_state(b.port(n), msti, state, nullptr);
    }
    // The MSTI belongs to the bridge's master entry and not to a port's entry, so one call moves
    // the VLAN on every port. The VID must already have a master, which any port entry gives it.
    int set_msti(u16 vid, u16 msti)
    {
        rtnl lock;
        return br_mst_vlan_set_msti(master(vid), msti);
    }
};

TEST(bridge_mst, the_mode_changes_only_while_no_port_has_vlans)
{
    bridge b;
    port_nic p(1);
    ASSERT_EQ(b.add(p), 0);  // with the default PVID 1
    // Held to the end of the test, which is why the VLAN calls below are made directly and not
    // through port_add, which locks for itself.
    rtnl lock;
    netlink_ext_ack ext{};
    EXPECT_EQ(br_mst_set_enabled(b.br, true, &ext), -EBUSY);
    EXPECT_STREQ(ext._msg, "MST mode can't be changed while VLANs exist");
    EXPECT_EQ(br_mst_set_enabled(b.br, false, nullptr), -EBUSY) << "checked even when nothing changes";
    EXPECT_FALSE(br_mst_enabled(b.dev));
    // Only the port's entry goes. The bridge's own VLAN 1 stays and does not stand in the way of
    // the switch.
    ASSERT_EQ(nbp_vlan_delete(b.port(p), 1), 0);
    EXPECT_EQ(br_mst_set_enabled(b.br, true, nullptr), 0);
    EXPECT_TRUE(br_mst_enabled(b.dev));
    EXPECT_TRUE(br_mst_is_used());
    bool c;
    // With a VLAN back on the port the mode is locked again, this time in the on position.
    ASSERT_EQ(nbp_vlan_add(b.port(p), 1, 0, &c, nullptr), 0);
    EXPECT_EQ(br_mst_set_enabled(b.br, false, nullptr), -EBUSY);
}

TEST(bridge_mst, the_data_path_follows_the_msti_states)
{
    mst_rig r;
    // VLAN 20 goes to MSTI 5, where nothing is forwarding yet.
    ASSERT_EQ(r.set_msti(20, 5), 0);
    // No port has a state for MSTI 5 yet, so each entry falls to disabled and does not keep the
    // forwarding state it had in MSTI 0.
    for (auto* n : r.nics)
        EXPECT_EQ(r.entry(*n, 20)->state, BR_STATE_DISABLED);
    const bytes untagged = eth_frame(broadcast_mac, host_mac(1), 0x88b5, dptest::payload_of(50));
    bytes tagged20 = untagged;
    // The tag goes behind the two 6-byte addresses, at offset 12: protocol 0x8100, then a TCI with
    // priority 0 and VID 20.
    tagged20.insert(tagged20.begin() + 12, {0x81, 0x00, 0x00, 20});
    r.p1.receive(tagged20);
    EXPECT_TRUE(r.p2.take().empty()) << "MSTI 5 is disabled";
    r.p1.receive(untagged);
    EXPECT_EQ(r.p2.take().size(), 1u) << "VLAN 10 is in MSTI 0, forwarding";
    // Port 3 was not emptied after the tagged frame, so a count of 1 also shows that the tagged
    // frame never reached it.
    EXPECT_EQ(r.p3.take().size(), 1u);
    // Port 1 and 2 forward MSTI 5, port 3 blocks it.
    ASSERT_EQ(r.set_state(r.p1, 5, BR_STATE_FORWARDING), 0);
    ASSERT_EQ(r.set_state(r.p2, 5, BR_STATE_FORWARDING), 0);
    ASSERT_EQ(r.set_state(r.p3, 5, BR_STATE_BLOCKING), 0);
    r.p1.receive(tagged20);
    EXPECT_EQ(r.p2.take().size(), 1u);
    EXPECT_TRUE(r.p3.take().empty());
    // MSTI 0 blocking on port 2 stops VLAN 10 there, not VLAN 20; the
    // port's own STP state does not hold frames back.
    ASSERT_EQ(r.set_state(r.p2, 0, BR_STATE_BLOCKING), 0);
    // Untagged frames are judged by the group's own copy of the PVID's state, so that copy has to
    // change together with the entry.
    EXPECT_EQ(nbp_vlan_group(r.b.port(r.p2))->pvid_state, BR_STATE_BLOCKING) << "the PVID 10 follows";
    r.p1.receive(untagged);
    EXPECT_TRUE(r.p2.take().empty());
    EXPECT_EQ(r.p3.take().size(), 1u);
    r.p1.receive(tagged20);
    EXPECT_EQ(r.p2.take().size(), 1u);
    // Learning in MSTI 5 on port 3: learned, not forwarded.
    ASSERT_EQ(r.set_state(r.p3, 5, BR_STATE_LEARNING), 0);
    bytes from3 = tagged20;
    // Offset 6 is the source address. A host not used before makes sure that the FDB entry found
    // below was learned from this frame.
    std::memcpy(from3.data() + 6, host_mac(33).data(), 6);
    r.p3.receive(from3);
    // Port 1 forwards MSTI 5, so it is port 3's state at ingress that stops the frame.
    EXPECT_TRUE(r.p1.take().empty());
    EXPECT_NE(br_fdb_find(r.b.br, host_mac(33).data(), 20), nullptr);
    // What switch offload was told.
    EXPECT_EQ(std::count(r.l.seen.begin(), r.l.seen.end(), std::tuple{int(SWITCHDEV_ATTR_ID_VLAN_MSTI), 20, 5}), 1);
    EXPECT_EQ(std::count(r.l.seen.begin(), r.l.seen.end(),
                         std::tuple{int(SWITCHDEV_ATTR_ID_PORT_MST_STATE), 5, int(BR_STATE_BLOCKING)}),
              1);
    // Port 2 was set to blocking in MSTI 0 above, so a report with MSTI 0 would have had its
    // chance to show up here.
    for (auto& [id, a, b] : r.l.seen)
        EXPECT_FALSE(id == SWITCHDEV_ATTR_ID_PORT_MST_STATE && a == 0) << "MSTI 0 goes as the port's STP state";
}

TEST(bridge_mst, a_vlan_moved_to_an_msti_takes_the_ports_state_there)
{
    mst_rig r;
    ASSERT_EQ(port_add(r.b.port(r.p1), 30, 0), 0);
    ASSERT_EQ(r.set_msti(20, 5), 0);
    // VLAN 20 now forwards on port 1 while MSTI 0 blocks there. The two states differ on purpose,
    // so that the state VLAN 30 ends up with tells which MSTI it came from.
    ASSERT_EQ(r.set_state(r.p1, 5, BR_STATE_FORWARDING), 0);
    ASSERT_EQ(r.set_state(r.p1, 0, BR_STATE_BLOCKING), 0);
    EXPECT_EQ(r.entry(r.p1, 30)->state, BR_STATE_BLOCKING);
    ASSERT_EQ(r.set_msti(30, 5), 0);
    EXPECT_EQ(r.entry(r.p1, 30)->state, BR_STATE_FORWARDING) << "VLAN 20 forwards MSTI 5 on port 1";
    // Port 2 has no other VLAN in MSTI 7.
    ASSERT_EQ(r.set_msti(10, 7), 0);
    EXPECT_EQ(r.entry(r.p2, 10)->state, BR_STATE_DISABLED);
    EXPECT_EQ(nbp_vlan_group(r.b.port(r.p2))->pvid_state, BR_STATE_DISABLED);
    EXPECT_EQ(r.set_msti(10, 7), 0) << "unchanged";
    // Getters.
    rtnl lock;
    // Starts at a value that is no port state, so a getter that returned 0 without writing would
    // be noticed.
    u8 state = 0xff;
    EXPECT_EQ(br_mst_get_state(r.p1.dev, 5, &state), 0);
    EXPECT_EQ(state, BR_STATE_FORWARDING);
    // Port 1 has no VLAN in MSTI 9, and a state is known only through a VLAN that is in the MSTI.
    EXPECT_EQ(br_mst_get_state(r.p1.dev, 9, &state), -ENOENT);
    EXPECT_EQ(br_mst_get_state(r.b.dev, 5, &state), -EINVAL) << "not a port";
    // One bit for each value of the 12-bit VID, 0 to 4095.
    unsigned long* vids = bitmap_zalloc(4096, GFP_KERNEL);
    __set_bit(4000, vids);
    EXPECT_EQ(br_mst_get_info(r.b.dev, 5, vids), 0);
    EXPECT_TRUE(test_bit(20, vids));
    EXPECT_TRUE(test_bit(30, vids)) << "a master entry kept as context counts too";
    EXPECT_FALSE(test_bit(10, vids));
    EXPECT_TRUE(test_bit(4000, vids)) << "bits are only set";
    EXPECT_EQ(br_mst_get_info(r.p1.dev, 5, vids), -EINVAL);
    bitmap_free(vids);
}

TEST(bridge_mst, vlans_added_in_mst_mode_start_in_msti_0_with_the_port_state)
{
    mst_rig r;
    net_bridge_port* p = r.b.port(r.p1);
    {
        // The STP state is changed under the bridge's lock with bottom halves off, not under RTNL
        // as the MST calls are.
        spin_bh_guard g(&r.b.br->lock);
        br_set_state(p, BR_STATE_LEARNING);
    }
    EXPECT_EQ(r.entry(r.p1, 10)->state, BR_STATE_LEARNING) << "an STP state change reaches MSTI 0";
    // VLAN 40 comes after the state change, so it can only have taken learning from the port.
    ASSERT_EQ(port_add(p, 40, 0), 0);
    EXPECT_EQ(r.entry(r.p1, 40)->state, BR_STATE_LEARNING);
    EXPECT_EQ(r.entry(r.p1, 40)->brvlan->msti, 0);
    // The port's state goes to the port's entry alone; the master entry keeps forwarding.
    EXPECT_EQ(r.master(40)->state, BR_STATE_FORWARDING);
}

// Raw attributes as a request carries them.
struct attr_buf {
    std::vector<uint8_t> b;
    // Appends a 4-byte header with the type in its second half and the length still 0. It returns
    // an offset and not a pointer, because later appends may move the buffer. Each open needs its
    // close, inner attributes first.
    size_t open(u16 type)
    {
        size_t at = b.size();
        b.resize(at + 4);
        std::memcpy(&b[at + 2], &type, 2);
        return at;
    }
    // The length counts header and payload but not the padding. A u8 value gives length 5 and is
    // then padded to 8 bytes; a u16 value gives 6 and also takes 8.
    void close(size_t at)
    {
        u16 len = u16(b.size() - at);
        std::memcpy(&b[at], &len, 2);
        b.resize((b.size() + 3) & ~size_t(3));
    }
    template <typename T> void put(u16 type, T v)
    {
        size_t at = open(type);
        b.resize(b.size() + sizeof v);
        std::memcpy(&b[b.size() - sizeof v], &v, sizeof v);
        close(at);
    }
    // The pointer is good only until the buffer grows or goes away.
    const nlattr* attr() const { return reinterpret_cast<const nlattr*>(b.data()); }
};

attr_buf mst_request(std::vector<std::tuple<bool, int, int>> entries)  // (nested flag, msti or -1, state or -1)
{
    attr_buf a;
    // Closed after the entries, since its length covers them. One full entry takes 4 + 8 + 8 = 20
    // bytes, which makes the outer attribute 24; an empty list leaves a bare 4-byte header.
    size_t outer = a.open(u16(6 | NLA_F_NESTED));
    for (auto [nested, msti, state] : entries) {
        size_t e = a.open(u16(IFLA_BRIDGE_MST_ENTRY | (nested ? NLA_F_NESTED : 0)));
        if (msti >= 0)
            a.put<u16>(IFLA_BRIDGE_MST_ENTRY_MSTI, u16(msti));
        if (state >= 0)
            a.put<u8>(IFLA_BRIDGE_MST_ENTRY_STATE, u8(state));
        a.close(e);
    }
    a.close(outer);
    return a;
}

TEST(bridge_mst, requests_are_checked_and_set_each_entry)
{
    mst_rig r;
    ASSERT_EQ(r.set_msti(20, 5), 0);
    net_bridge_port* p = r.b.port(r.p1);
    // A null msg means that the text is not compared for that case.
    struct {
        std::vector<std::tuple<bool, int, int>> entries;
        int err;
        const char* msg;
    } cases[] = {
        {{{true, 5, BR_STATE_FORWARDING}}, 0, nullptr},
        {{{true, 0, BR_STATE_FORWARDING}}, -ERANGE, nullptr},
        {{{true, 5, 5}}, -ERANGE, nullptr},
        {{{false, 5, 3}}, -EINVAL, "NLA_F_NESTED is missing"},
        {{{true, -1, 3}}, -EINVAL, "bridge: MSTI not specified"},
        {{{true, 5, -1}}, -EINVAL, "bridge: State not specified"},
        {{}, -EINVAL, "bridge: Found no MST entries to process"},
    };
    for (auto& c : cases) {
        attr_buf a = mst_request(c.entries);
        // Fresh for each case, so that a message left by an earlier one can't satisfy the check.
        netlink_ext_ack ext{};
        rtnl lock;
        EXPECT_EQ(br_mst_process(p, a.attr(), &ext), c.err);
        if (c.msg) {
            EXPECT_STREQ(ext._msg, c.msg);
        }
    }
    // The refused requests that followed left the state alone.
    EXPECT_EQ(r.entry(r.p1, 20)->state, BR_STATE_FORWARDING) << "the first case set it";
    // With the mode off nothing is taken.
    bridge b2;
    port_nic q(9);
    ASSERT_EQ(b2.add(q), 0);
    // The request itself is well formed, so the refusal can only come from the mode.
    attr_buf a = mst_request({{true, 5, 3}});
    netlink_ext_ack ext{};
    rtnl lock;
    EXPECT_EQ(br_mst_process(b2.port(q), a.attr(), &ext), -EBUSY);
    EXPECT_STREQ(ext._msg, "bridge: Can't modify MST state when MST is disabled");
}

TEST(bridge_mst, the_link_entries_list_each_msti_once)
{
    mst_rig r;
    // VLANs 20 and 30 will share MSTI 5, which must still be listed only once.
    ASSERT_EQ(port_add(r.b.port(r.p1), 30, 0), 0);
    ASSERT_EQ(r.set_msti(20, 5), 0);
    ASSERT_EQ(r.set_msti(30, 5), 0);
    ASSERT_EQ(r.set_state(r.p1, 5, BR_STATE_LEARNING), 0);
    net_bridge_vlan_group* vg = nbp_vlan_group(r.b.port(r.p1));
    // An entry is a 4-byte header, 8 bytes for the padded u16 MSTI and 8 for the padded u8 state,
    // 20 in all. The extra 4 bytes are for an enclosing header that the fill call does not write,
    // so the message below holds 40.
    const size_t room = br_mst_info_size(vg);
    EXPECT_EQ(room, 4u + 2 * 20u) << "MSTI 0 and MSTI 5";
    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    ASSERT_EQ(br_mst_fill_info(skb, vg), 0);
    EXPECT_EQ(skb->len, 2 * 20u);
    std::vector<std::pair<u16, u8>> got;
    const nlattr* e;
    int rem;
    nla_for_each_attr(e, reinterpret_cast<nlattr*>(skb->data), int(skb->len), rem) {
        EXPECT_EQ(e->nla_type, IFLA_BRIDGE_MST_ENTRY) << "written without the nested flag";
        // Indexed by attribute type: 1 is the MSTI and 2 the state, and slot 0 stays empty.
        nlattr* tb[3] = {};
        const nlattr* in;
        int r2;
        nla_for_each_nested(in, e, r2) tb[nla_type(in)] = const_cast<nlattr*>(in);
        ASSERT_TRUE(tb[1] && tb[2]);
        got.emplace_back(nla_get_u16(tb[1]), nla_get_u8(tb[2]));
    }
    EXPECT_EQ(got, (std::vector<std::pair<u16, u8>>{{0, BR_STATE_FORWARDING}, {5, BR_STATE_LEARNING}}));
    kfree_skb(skb);
    // A message without room ends with -EMSGSIZE.
    sk_buff* small = alloc_skb(64, GFP_KERNEL);
    // Leaves 24 bytes: the first entry takes 20, and the 4 that remain can't hold the second.
    skb_put(small, skb_tailroom(small) - 24);  // room for one entry
    EXPECT_EQ(br_mst_fill_info(small, vg), -EMSGSIZE);
    kfree_skb(small);
}

}  // namespace
}  // namespace brtest
