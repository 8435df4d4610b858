// The bridge's VLAN database over a routing-netlink socket: RTM_NEWVLAN
// and RTM_DELVLAN requests with their checks, RTM_GETVLAN dumps in
// compressed ranges (each VID listed once, however the dump is split), and
// one RTNLGRP_BRVLAN notice per run of changed VIDs.
#include <map>
#include <random>
#include <set>

#include "br_private.h"
#include "support/kernel_log.h"
#include "rtnl_fixture.h"

namespace rtnltest {
namespace {

constexpr u32 GRP_BRVLAN = 33;
// The two kinds of nest at the top level of a VLAN message: membership and options of one device's
// VLANs, and options that belong to the bridge's VLAN as a whole.
enum { VLANDB_ENTRY = 1, VLANDB_GLOBAL = 2 };
// Attribute types inside a VLANDB_ENTRY nest. The types without a name here are written as numbers
// in vlan_req: 4 tunnel, 6 router mode, 8 group limit and 9 neighbour suppression.
enum { ENTRY_INFO = 1, ENTRY_RANGE = 2, ENTRY_STATE = 3, ENTRY_STATS = 5 };

// One entry of a request. The tests fill it by position, for example {flags, vid, range, state,
// neigh}, so moving a field would change the meaning of those lists without a compile error. A
// field left at -1 keeps its attribute out of the message.
struct vlan_entry {
    u16 flags = 0;
    u16 vid = 0;
    int range = -1;  // end VID, -1 without
    int state = -1;  // options, -1 without
    int neigh = -1;
    int tun_cmd = -1;  // tunnel information: command and id
    u32 tun_id = 0;
    int mrouter = -1;  // multicast router mode
    // Wider than the 32-bit value sent, so that -1 can mean absent while any u32 limit still fits.
    long long max_groups = -1;
};

// Builds a VLAN request: an 8-byte header with the family in byte 0 and the device index at offset
// 4, then one VLANDB_ENTRY nest per entry. With an empty list just the header is left, which other
// builders and tests use as a base for their own attributes.
msg_builder vlan_req(u16 type, int ifindex, const std::vector<vlan_entry>& entries, u16 flags = NLM_F_ACK)
{
    msg_builder m(type, u16(NLM_F_REQUEST | flags), 9);
    u8 hdr[8] = {BRIDGE, 0, 0, 0};
    std::memcpy(hdr + 4, &ifindex, 4);
    m.raw(hdr, 8);
    for (auto& e : entries) {
        std::vector<u8> inner;
        // Appends one attribute. The length field covers the 4-byte header and the value but not
        // the padding: a 2-byte end VID is recorded as 6 and takes up 8 bytes. Without the padding
        // the next attribute would start at the wrong offset.
        auto put = [&](u16 type, const void* p, u16 n) {
            u16 h[2] = {u16(4 + n), type};
            inner.insert(inner.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
            inner.insert(inner.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
            while (inner.size() % 4)
                inner.push_back(0);
        };
        bridge_vlan_info info{e.flags, e.vid};
        put(ENTRY_INFO, &info, 4);
        // A range is given by its end VID in a separate attribute. The range flags of the info
        // record are the old style, which this request type refuses.
        if (e.range >= 0) {
            u16 end = u16(e.range);
            put(ENTRY_RANGE, &end, 2);
        }
        if (e.state >= 0) {
            u8 st = u8(e.state);
            put(ENTRY_STATE, &st, 1);
        }
        if (e.neigh >= 0) {
            u8 n = u8(e.neigh);
            put(9, &n, 1);
        }
        if (e.mrouter >= 0) {
            u8 r = u8(e.mrouter);
            put(6, &r, 1);
        }
        if (e.max_groups >= 0) {
            u32 g = u32(e.max_groups);
            put(8, &g, 4);
        }
        // The tunnel nest holds two attributes of 8 bytes each, the id as type 1 and the command
        // as type 2. That fills four of the six words, hence the 16 bytes passed on.
        if (e.tun_cmd >= 0) {
            u32 t[6] = {};
            u16 h[2] = {8, 1};
            std::memcpy(&t[0], h, 4);
            t[1] = e.tun_id;
            u16 h2[2] = {8, 2};
            std::memcpy(&t[2], h2, 4);
            t[3] = u32(e.tun_cmd);
            put(u16(4 | NLA_F_NESTED), t, 16);
        }
        m.attr(u16(VLANDB_ENTRY | NLA_F_NESTED), inner.data(), inner.size());
    }
    return m;
}

// Builds a dump request. Index 0 asks for all devices. Among the flags, 1 asks for statistics and
// 2 for the global options instead of the entries; with no flags the attribute is left out.
msg_builder dump_req(int ifindex, u32 dump_flags)
{
    msg_builder m(RTM_GETVLAN, u16(NLM_F_REQUEST | NLM_F_DUMP), 11);
    u8 hdr[8] = {BRIDGE, 0, 0, 0};
    std::memcpy(hdr + 4, &ifindex, 4);
    m.raw(hdr, 8);
    if (dump_flags)
        m.u32a(1, dump_flags);
    return m;
}

// The entries of VLAN messages: (ifindex, first VID, last VID, flags, has
// statistics).
struct dumped {
    int ifindex;
    // For a single VID, end equals vid, so callers need not treat it apart from a range.
    u16 vid, end, flags;
    bool stats;
};
// Works on dumps and on notices, as both use the same layout. The type picks additions
// (RTM_NEWVLAN) or removals (RTM_DELVLAN); messages of other types are passed over.
std::vector<dumped> entries_of(const std::vector<nl_msg>& msgs, u16 type)
{
    std::vector<dumped> out;
    for (auto& m : msgs) {
        if (m.h.nlmsg_type != type)
            continue;
        u32 ifindex;
        // The index is at offset 4 of the 8-byte VLAN header, and the attributes begin behind that
        // header.
        std::memcpy(&ifindex, m.payload.data() + 4, 4);
        for (auto& e : attrs(m.payload.data() + 8, m.payload.size() - 8)) {
            if (e.type != VLANDB_ENTRY)
                continue;
            auto in = attrs(e.data.data(), e.data.size());
            const attr_view* info = find_attr(in, ENTRY_INFO);
            if (!info)
                continue;
            bridge_vlan_info vi;
            std::memcpy(&vi, info->data.data(), 4);
            // The end is first set to the VID itself and is replaced only if the entry has a range
            // attribute.
            dumped d{int(ifindex), vi.vid, vi.vid, vi.flags, find_attr(in, ENTRY_STATS) != nullptr};
            if (auto* r = find_attr(in, ENTRY_RANGE)) {
                std::memcpy(&d.end, r->data.data(), 2);
            }
            out.push_back(d);
        }
    }
    return out;
}

class BridgeVlanDb : public RtnlTest {
protected:
    // Set by make_bridge. It stays null in a test that never gets there, and TearDown then has no
    // bridge to delete.
    net_device* br_dev = nullptr;
    net_bridge* br = nullptr;
    std::vector<net_device*> ports;
    // Registers nports NICs named vport0, vport1 and so on, then makes the bridge brv0 and adds
    // them in order. Each port starts with one VLAN, the default PVID 1, and the counts and ranges
    // in the tests include it. Call it before joining the notice group, or the notices of this
    // set-up would be among those read.
    void make_bridge(int nports)
    {
        for (int i = 0; i < nports; i++) {
            test_nic::options o;
            std::string name = "vport" + std::to_string(i);
            // o.name only points into the string, so name has to live until alloc has been called.
            o.name = name.c_str();
            net_device* d = test_nic::alloc(o);
            const u8 a[6] = {0x02, 0x45, 0, 0, 0, u8(i + 1)};
            eth_hw_addr_set(d, a);
            dev_net_set(d, current->nsproxy->net_ns);
            ASSERT_EQ(register_netdev(d), 0);
            nics.push_back(d);
            ports.push_back(d);
        }
        // The bridge is made, looked up and given its ports under one hold of RTNL, which the
        // double-underscore lookup expects of its caller.
        rtnl_lock();
        EXPECT_EQ(br_add_bridge(current->nsproxy->net_ns, "brv0"), 0);
        br_dev = __dev_get_by_name(current->nsproxy->net_ns, "brv0");
        br = static_cast<net_bridge*>(netdev_priv(br_dev));
        for (auto* p : ports)
            EXPECT_EQ(br_add_if(br, p, nullptr), 0);
        rtnl_unlock();
    }
    // Deletes the bridge first and leaves the NICs in nics to the base class, so the ports have
    // left the bridge by the time the base class runs.
    void TearDown() override
    {
        if (br_dev) {
            rtnl_lock();
            br_del_bridge(current->nsproxy->net_ns, "brv0");
            rtnl_unlock();
        }
        RtnlTest::TearDown();
    }
    // Looks the port's VLAN group up anew on each call. The port must still belong to the bridge,
    // since a device outside one has no port structure to follow.
    net_bridge_vlan_group* vg(int i) { return br_port_get_rtnl(ports[size_t(i)])->vlgrp; }
};

TEST_F(BridgeVlanDb, RequestsAreCheckedWithTheirMessages)
{
    make_bridge(1);
    int fd = route_socket();
    const int port = ports[0]->ifindex;
    // Belongs to no bridge, for the case of a device that exists but is neither bridge nor port.
    net_device* other = add_nic();
    // Each row has one fault. An end equal to the start is refused like a smaller one, as {0, 10,
    // 10} shows, and 4095 is refused both as a single VID and as an end. The last row fails on the
    // device lookup and comes without a text.
    struct {
        msg_builder m;
        int err;
        const char* msg;
    } cases[] = {
        {vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_PVID, 10, 20}}), -EINVAL, "bridge: Pvid isn't allowed in a range"},
        {vlan_req(RTM_NEWVLAN, port, {{0, 10, 10}}), -EINVAL,
         "bridge: End vlan id is less than or equal to start vlan id"},
        {vlan_req(RTM_NEWVLAN, port, {{0, 4095}}), -EINVAL, "bridge: Vlan id is invalid"},
        {vlan_req(RTM_NEWVLAN, port, {{0, 10, 4095}}), -EINVAL, "bridge: Vlan id is invalid"},
        {vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_RANGE_BEGIN, 10}}), -EINVAL,
         "bridge: Old-style vlan ranges are not allowed when using RTM vlan calls"},
        {vlan_req(RTM_NEWVLAN, port, {}), -EINVAL, "bridge: No vlans found to process"},
        {vlan_req(RTM_NEWVLAN, other->ifindex, {{0, 10}}), -EINVAL,
         "bridge: The device is not a valid bridge or bridge port"},
        {vlan_req(RTM_NEWVLAN, 999999, {{0, 10}}), -ENODEV, ""},
    };
    for (auto& c : cases) {
        ack a = ask(fd, c.m);
        EXPECT_EQ(a.error, c.err) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    // The top level is validated strictly: an unknown attribute is the
    // parser's error.
    msg_builder unknown = vlan_req(RTM_NEWVLAN, port, {});
    // Attribute type 7 is unknown at the top level of this message.
    unknown.u32a(7, 1);
    ack ua = ask(fd, unknown);
    EXPECT_EQ(ua.error, -EINVAL);
    EXPECT_EQ(ua.msg, "Unknown attribute type");
    // An entry without its info.
    msg_builder noinfo = vlan_req(RTM_NEWVLAN, port, {});
    // A nest made by hand with an end VID but no info record. The length of 6 covers the first two
    // bytes of endv, which hold 20 on a little-endian host; the two zero bytes after them serve as
    // padding.
    u16 end[2] = {6, ENTRY_RANGE};
    u32 endv = 20;
    std::vector<u8> in(reinterpret_cast<u8*>(end), reinterpret_cast<u8*>(end) + 4);
    in.insert(in.end(), reinterpret_cast<u8*>(&endv), reinterpret_cast<u8*>(&endv) + 4);
    noinfo.attr(u16(VLANDB_ENTRY | NLA_F_NESTED), in.data(), in.size());
    EXPECT_EQ(ask(fd, noinfo).msg, "bridge: Missing vlan entry info");
    // The info record is exactly 4 bytes: a shorter one is the parser's.
    msg_builder shortinfo = vlan_req(RTM_NEWVLAN, port, {});
    // A length of 6 leaves two bytes of value: the flags are there and the VID is missing.
    const u16 short_in[3] = {6, ENTRY_INFO, 10};
    shortinfo.attr(u16(VLANDB_ENTRY | NLA_F_NESTED), short_in, sizeof short_in);
    ack sa = ask(fd, shortinfo);
    EXPECT_EQ(sa.error, -ERANGE);
    EXPECT_EQ(sa.msg, "binary attribute size out of range");
    // Checked after all the refusals, so it shows that not one of them left a VLAN behind, not
    // even the requests that started from a valid VID.
    EXPECT_EQ(vg(0)->num_vlans, 1) << "only the default PVID";
}

TEST_F(BridgeVlanDb, ChangesAreAppliedAndNoticedOncePerRun)
{
    make_bridge(1);
    int fd = route_socket();
    int mon = route_socket();
    // Joined after make_bridge, so the notices for the default PVID do not reach this socket.
    ASSERT_EQ(setopt(mon, NETLINK_ADD_MEMBERSHIP, int(GRP_BRVLAN)), 0);
    const int port = ports[0]->ifindex;
    // 5-9 and 12 new; 7 and 8 already exist, so 5-9 changes in runs 5-6
    // and 9.
    {
        msg_builder pre = vlan_req(RTM_NEWVLAN, port, {{0, 7, 8}});
        ASSERT_EQ(ask(fd, pre).error, 0);
        auto n = entries_of(drain(mon), RTM_NEWVLAN);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_EQ(n[0].vid, 7);
        EXPECT_EQ(n[0].end, 8);
    }
    msg_builder add = vlan_req(RTM_NEWVLAN, port, {{0, 5, 9}, {BRIDGE_VLAN_INFO_UNTAGGED, 12}});
    ASSERT_EQ(ask(fd, add).error, 0);
    auto notes = entries_of(drain(mon), RTM_NEWVLAN);
    // Three notices from two entries: 7 and 8 are already there unchanged and cut the first entry
    // into 5-6 and 9, and VID 12 is the second entry.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ((std::pair{notes[0].vid, notes[0].end}), (std::pair<u16, u16>{5, 6}));
    EXPECT_EQ((std::pair{notes[1].vid, notes[1].end}), (std::pair<u16, u16>{9, 9}));
    EXPECT_EQ(notes[2].vid, 12);
    EXPECT_EQ(notes[2].flags, BRIDGE_VLAN_INFO_UNTAGGED);
    for (auto& n : notes)
        EXPECT_EQ(n.ifindex, port);
    for (u16 v : {5, 6, 7, 8, 9, 12})
        EXPECT_NE(br_vlan_find(vg(0), v), nullptr) << v;
    // A delete of 5-9 is one run with the range attribute; of 12 without.
    msg_builder del = vlan_req(RTM_DELVLAN, port, {{0, 5, 9}, {0, 12}});
    ASSERT_EQ(ask(fd, del).error, 0);
    auto dels = entries_of(drain(mon), RTM_DELVLAN);
    ASSERT_EQ(dels.size(), 2u);
    // All of 5 to 9 exist by now, so the delete is not cut the way the add was.
    EXPECT_EQ((std::pair{dels[0].vid, dels[0].end}), (std::pair<u16, u16>{5, 9}));
    EXPECT_EQ((std::pair{dels[1].vid, dels[1].end}), (std::pair<u16, u16>{12, 12}));
    EXPECT_EQ(vg(0)->num_vlans, 1);
    // The bridge's own VLANs: added as bridge entries.
    msg_builder badd = vlan_req(RTM_NEWVLAN, br_dev->ifindex, {{0, 30}});
    ASSERT_EQ(ask(fd, badd).error, 0);
    net_bridge_vlan* v = br_vlan_find(br->vlgrp, 30);
    ASSERT_NE(v, nullptr);
    // The bridge also keeps a VLAN for each VID used on a port, merely as shared context. This
    // check tells a VLAN the bridge itself belongs to from such a one.
    EXPECT_TRUE(br_vlan_is_brentry(v));
    auto bn = entries_of(drain(mon), RTM_NEWVLAN);
    ASSERT_EQ(bn.size(), 1u);
    EXPECT_EQ(bn[0].ifindex, br_dev->ifindex);
    // Only-options changes no membership: its VIDs must exist.
    msg_builder opts = vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 40}});
    ack oa = ask(fd, opts);
    EXPECT_EQ(oa.error, -ENOENT);
    EXPECT_EQ(oa.msg, "bridge: Vlan range start doesn't exist, can't process options");
    // The refused request must not have created the VLAN on its way.
    EXPECT_EQ(br_vlan_find(vg(0), 40), nullptr);
    EXPECT_TRUE(drain(mon).empty());
}

TEST_F(BridgeVlanDb, EntryOptionsApplyOverRangesAndNoticeTheirRuns)
{
    make_bridge(1);
    int fd = route_socket();
    const int port = ports[0]->ifindex;
    // VID 15 is left out on purpose; the range request further down has to run into that gap.
    msg_builder add = vlan_req(RTM_NEWVLAN, port, {{0, 10, 14}, {0, 16, 20}});
    ASSERT_EQ(ask(fd, add).error, 0);
    int mon = route_socket();
    ASSERT_EQ(setopt(mon, NETLINK_ADD_MEMBERSHIP, int(GRP_BRVLAN)), 0);
    // Dereferences the lookup directly, so it may be called only for VIDs that exist on the port.
    auto state_of = [&](u16 vid) { return br_vlan_find(vg(0), vid)->state; };

    // The kernel STP owns the states.
    br->stp_enabled = BR_KERNEL_STP;
    msg_builder blk = vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 14, BR_STATE_BLOCKING}});
    ack a = ask(fd, blk);
    EXPECT_EQ(a.error, -EBUSY);
    EXPECT_EQ(a.msg, "bridge: Can't modify vlan state when using kernel STP");
    EXPECT_EQ(state_of(10), BR_STATE_FORWARDING);
    br->stp_enabled = BR_NO_STP;

    // Learning on 10-20 where 15 is missing: 10-14 change and are noticed
    // as one range, then the request fails.
    msg_builder lrn = vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 20, BR_STATE_LEARNING}});
    a = ask(fd, lrn);
    EXPECT_EQ(a.error, -ENOENT);
    EXPECT_EQ(a.msg, "bridge: Vlan in range doesn't exist, can't process options");
    // The VIDs before the gap keep their new state: a failing range is not rolled back. 16 lies
    // behind the gap and was never reached.
    for (u16 v = 10; v <= 14; v++)
        EXPECT_EQ(state_of(v), BR_STATE_LEARNING) << v;
    EXPECT_EQ(state_of(16), BR_STATE_FORWARDING);
    auto n = entries_of(drain(mon), RTM_NEWVLAN);
    // The notice for the changed part is sent even though the request as a whole fails.
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ((std::pair{n[0].vid, n[0].end}), (std::pair<u16, u16>{10, 14}));
    // Unchanged entries close runs: 12 alone changes back.
    msg_builder one = vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 11, 13, BR_STATE_LEARNING}});
    EXPECT_EQ(ask(fd, one).error, 0);
    EXPECT_TRUE(drain(mon).empty()) << "nothing changed";
    // The dump keeps ranges of equal state only.
    msg_builder dump = dump_req(port, 0);
    std::vector<std::pair<u16, u16>> ranges;
    for (auto& d : entries_of(request(fd, dump), RTM_NEWVLAN))
        ranges.emplace_back(d.vid, d.end);
    // VID 15 is absent, which alone would separate the last two ranges; they also differ in state,
    // learning against forwarding. VID 1 is the default PVID.
    EXPECT_EQ(ranges, (std::vector<std::pair<u16, u16>>{{1, 1}, {10, 14}, {16, 20}}));
    // Neighbour suppression only on port VLANs; an invalid state.
    msg_builder ns = vlan_req(RTM_NEWVLAN, br_dev->ifindex, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 1, -1, -1, 1}});
    EXPECT_EQ(ask(fd, ns).msg, "bridge: Can't set neigh_suppress for non-port vlans");
    // 5 is one above BR_STATE_BLOCKING, the highest of the port states.
    msg_builder bad = vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 10, -1, 5}});
    EXPECT_EQ(ask(fd, bad).msg, "bridge: Invalid vlan state");
    msg_builder nsp = vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 16, 17, -1, 1}});
    EXPECT_EQ(ask(fd, nsp).error, 0);
    // 17 is the last VID of the range and 18 the first behind it, so the pair checks that the
    // range stops where it should.
    EXPECT_TRUE(br_vlan_find(vg(0), 17)->priv_flags & BR_VLFLAG_NEIGH_SUPPRESS_ENABLED);
    EXPECT_FALSE(br_vlan_find(vg(0), 18)->priv_flags & BR_VLFLAG_NEIGH_SUPPRESS_ENABLED);
}

// A global-options request: VID, end VID (0: none) and MSTI (-1: none).
msg_builder global_req(u16 type, int ifindex, u16 vid, u16 end, int msti, bool nested = true)
{
    // Starts from a request without entries, so the global nest is the only attribute.
    msg_builder m = vlan_req(type, ifindex, {});
    std::vector<u8> in;
    // Each value is 2 bytes, so the length is 6, and two zero bytes bring it to the next multiple
    // of 4.
    auto put16 = [&](u16 t, u16 v) {
        u16 h[2] = {6, t};
        in.insert(in.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
        in.insert(in.end(), reinterpret_cast<u8*>(&v), reinterpret_cast<u8*>(&v) + 2);
        in.push_back(0);
        in.push_back(0);
    };
    // VID 0 leaves the attribute out, which is how the test gets a request with a missing VID.
    if (vid)
        put16(1, vid);
    if (end)
        put16(2, end);
    if (msti >= 0)
        put16(18, u16(msti));
    // Leaving the nested flag out is meant for one test row, in which the parser has to refuse the
    // nest.
    m.attr(u16(VLANDB_GLOBAL | (nested ? NLA_F_NESTED : 0)), in.data(), in.size());
    return m;
}

// (first VID, last VID, MSTI) of global-option nests.
std::vector<std::tuple<u16, u16, u16>> globals_of(const std::vector<nl_msg>& msgs)
{
    std::vector<std::tuple<u16, u16, u16>> out;
    for (auto& m : msgs) {
        if (m.h.nlmsg_type != RTM_NEWVLAN)
            continue;
        for (auto& g : attrs(m.payload.data() + 8, m.payload.size() - 8)) {
            if (g.type != VLANDB_GLOBAL)
                continue;
            auto in = attrs(g.data.data(), g.data.size());
            u16 vid = 0, end = 0, msti = 0;
            // A global nest is expected to carry its VID as attribute 1. End and MSTI may be
            // absent and then read as the VID itself and as 0.
            std::memcpy(&vid, find_attr(in, 1)->data.data(), 2);
            end = vid;
            if (auto* r = find_attr(in, 2))
                std::memcpy(&end, r->data.data(), 2);
            if (auto* t = find_attr(in, 18))
                std::memcpy(&msti, t->data.data(), 2);
            out.emplace_back(vid, end, msti);
        }
    }
    return out;
}

TEST_F(BridgeVlanDb, GlobalOptionsSetTheMstiOfBridgeVlans)
{
    // MST on while no port has VLANs, then VLANs 10-14 on the port only
    // (hidden context on the bridge) and 20 on the bridge.
    make_bridge(1);
    int fd = route_socket();
    {
        rtnl_lock();
        net_bridge_port* p = br_port_get_rtnl(ports[0]);
        // Takes the default PVID off the port, since MST can be switched on only while no port has
        // VLANs. The bridge keeps its own VLAN 1, which is why the dump below begins with it.
        EXPECT_EQ(nbp_vlan_delete(p, 1), 0);
        EXPECT_EQ(br_mst_set_enabled(br, true, nullptr), 0);
        rtnl_unlock();
    }
    msg_builder add = vlan_req(RTM_NEWVLAN, ports[0]->ifindex, {{0, 10, 14}});
    ASSERT_EQ(ask(fd, add).error, 0);
    msg_builder badd = vlan_req(RTM_NEWVLAN, br_dev->ifindex, {{0, 20}});
    ASSERT_EQ(ask(fd, badd).error, 0);
    int mon = route_socket();
    ASSERT_EQ(setopt(mon, NETLINK_ADD_MEMBERSHIP, int(GRP_BRVLAN)), 0);
    // VLANs 10 to 14 exist on the bridge merely as context for the port, and 15 does not exist at
    // all, so the last row fails on the lookup. The row with nested set to false is refused by the
    // parser before any VLAN is looked at.
    struct {
        msg_builder m;
        int err;
        const char* msg;
    } cases[] = {
        {global_req(RTM_NEWVLAN, ports[0]->ifindex, 10, 0, 5), -EINVAL,
         "bridge: Global vlan options can only be set on bridge device"},
        {global_req(RTM_DELVLAN, br_dev->ifindex, 10, 0, 5), -EINVAL,
         "bridge: Global vlan options support only set operation"},
        {global_req(RTM_NEWVLAN, br_dev->ifindex, 0, 0, 5), -EINVAL, "bridge: Missing vlan entry id"},
        {global_req(RTM_NEWVLAN, br_dev->ifindex, 12, 12, 5), -EINVAL,
         "bridge: End vlan id is less than or equal to start vlan id"},
        {global_req(RTM_NEWVLAN, br_dev->ifindex, 10, 0, 5, false), -EINVAL, "NLA_F_NESTED is missing"},
        {global_req(RTM_NEWVLAN, br_dev->ifindex, 15, 0, 5), -ENOENT,
         "bridge: Vlan in range doesn't exist, can't process global options"},
    };
    for (auto& c : cases) {
        ack a = ask(fd, c.m);
        EXPECT_EQ(a.error, c.err) << c.msg;
        EXPECT_EQ(a.msg, c.msg);
    }
    // None of the refused requests may have sent a notice.
    EXPECT_TRUE(drain(mon).empty());
    // 11-13 (hidden context on the bridge) go to MSTI 5: one notice.
    msg_builder set = global_req(RTM_NEWVLAN, br_dev->ifindex, 11, 13, 5);
    ASSERT_EQ(ask(fd, set).error, 0);
    EXPECT_EQ(globals_of(drain(mon)), (std::vector<std::tuple<u16, u16, u16>>{{11, 13, 5}}));
    // The port's VLAN refers to the bridge's through brvlan. The MSTI is stored there once and
    // shared by all ports.
    EXPECT_EQ(br_vlan_find(vg(0), 12)->brvlan->msti, 5);
    EXPECT_EQ(br_vlan_find(vg(0), 12)->state, BR_STATE_DISABLED) << "no other VLAN of the port in MSTI 5";
    // A global dump splits ranges where the MSTI changes, hidden entries
    // included.
    msg_builder dump = dump_req(br_dev->ifindex, 2);
    // 10 to 14 are consecutive, yet they come as three ranges, because the MSTI is 0, then 5, then
    // 0 again.
    EXPECT_EQ(globals_of(request(fd, dump)),
              (std::vector<std::tuple<u16, u16, u16>>{{1, 1, 0}, {10, 10, 0}, {11, 13, 5}, {14, 14, 0}, {20, 20, 0}}));
    msg_builder pdump = dump_req(ports[0]->ifindex, 2);
    EXPECT_TRUE(globals_of(request(fd, pdump)).empty()) << "ports have no global options";
    // A device that is neither bridge nor port is refused, and quietly: any
    // user may ask.
    net_device* plain = add_nic();
    // Counts how often the marker of a kernel warning occurs in the log. The search resumes one
    // character further on, so that the same place is not found twice.
    auto warnings = [] {
        std::string log = test_support::kernel_log();
        size_t n = 0;
        for (size_t at = log.find("WARNING: "); at != std::string::npos; at = log.find("WARNING: ", at + 1))
            n++;
        return n;
    };
    // Taken just before the request, so that warnings logged earlier do not count against it.
    size_t before = warnings();
    msg_builder odump = dump_req(plain->ifindex, 0);
    auto r = request(fd, odump);
    ASSERT_FALSE(r.empty());
    // The refusal arrives as the last message of the answer and is read the way an acknowledgement
    // is.
    EXPECT_EQ(read_ack(r.back()).error, -EINVAL);
    EXPECT_EQ(warnings(), before) << "no kernel warning";
}

TEST_F(BridgeVlanDb, TunnelOptionsMapARangeToConsecutiveIds)
{
    // Two ports, because the tunnel flag is set on port 0 only; port 1 serves for the refusal
    // without it.
    make_bridge(2);
    int fd = route_socket();
    const int port = ports[0]->ifindex;
    msg_builder add = vlan_req(RTM_NEWVLAN, port, {{0, 10, 12}});
    ASSERT_EQ(ask(fd, add).error, 0);
    msg_builder add2 = vlan_req(RTM_NEWVLAN, ports[1]->ifindex, {{0, 10}});
    ASSERT_EQ(ask(fd, add2).error, 0);
    // By position: no range, no state, no neighbour suppression, then tunnel command 19 with id 5.
    // In this test 19 sets a mapping, 17 removes it and 3 is refused.
    msg_builder noflag = vlan_req(RTM_NEWVLAN, ports[1]->ifindex, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 10, -1, -1, -1, 19, 5}});
    EXPECT_EQ(ask(fd, noflag).msg, "bridge: Port doesn't have tunnel flag set");
    msg_builder onbr = vlan_req(RTM_NEWVLAN, br_dev->ifindex, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 1, -1, -1, -1, 19, 5}});
    EXPECT_EQ(ask(fd, onbr).msg, "bridge: Can't modify tunnel mapping of non-port vlans");
    // Set directly on the port structure. From here on requests for this port get past the flag
    // check, so the next one fails on its command instead.
    br_port_get_rtnl(ports[0])->flags |= BR_VLAN_TUNNEL;
    msg_builder badcmd = vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 10, -1, -1, -1, 3, 5}});
    EXPECT_EQ(ask(fd, badcmd).msg, "bridge: Unsupported tunnel command");
    int mon = route_socket();
    ASSERT_EQ(setopt(mon, NETLINK_ADD_MEMBERSHIP, int(GRP_BRVLAN)), 0);
    msg_builder set = vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 12, -1, -1, 19, 100}});
    ASSERT_EQ(ask(fd, set).error, 0);
    for (u16 v = 10; v <= 12; v++) {
        u64 raw;
        // The id is kept as a 64-bit big-endian value, so the 8 bytes are copied out and then
        // converted. The request gave 100 for the first VID, and each further VID adds one: 10, 11
        // and 12 have 100, 101 and 102.
        std::memcpy(&raw, br_vlan_find(vg(0), v)->tinfo.tunnel_id, 8);
        EXPECT_EQ(be64_to_cpu(be64(raw)), 100u + (v - 10)) << v;
    }
    auto n = entries_of(drain(mon), RTM_NEWVLAN);
    ASSERT_EQ(n.size(), 1u) << "consecutive ids make one run";
    EXPECT_EQ((std::pair{n[0].vid, n[0].end}), (std::pair<u16, u16>{10, 12}));
    msg_builder dump = dump_req(port, 0);
    auto d = entries_of(request(fd, dump), RTM_NEWVLAN);
    // The ids differ from VID to VID, but they rise in step with the VIDs, so one range can still
    // describe them.
    ASSERT_EQ(d.size(), 2u) << "VID 1 and the range 10-12";
    EXPECT_EQ((std::pair{d[1].vid, d[1].end}), (std::pair<u16, u16>{10, 12}));
    // Deleting 11's mapping splits the range.
    msg_builder del = vlan_req(RTM_NEWVLAN, port, {{BRIDGE_VLAN_INFO_ONLY_OPTS, 11, -1, -1, -1, 17, 0}});
    ASSERT_EQ(ask(fd, del).error, 0);
    EXPECT_EQ(br_vlan_find(vg(0), 11)->tinfo.tunnel_dst, nullptr);
    d = entries_of(request(fd, dump), RTM_NEWVLAN);
    // VID 1, then 10, 11 and 12 each alone: 11 has no mapping any more and so fits neither
    // neighbour.
    EXPECT_EQ(d.size(), 4u);
}

TEST_F(BridgeVlanDb, AFlushNoticesEachRunOnce)
{
    make_bridge(1);
    int fd = route_socket();
    msg_builder add = vlan_req(RTM_NEWVLAN, ports[0]->ifindex, {{0, 2, 3}, {0, 5, 9}, {0, 12}});
    ASSERT_EQ(ask(fd, add).error, 0);
    int mon = route_socket();
    ASSERT_EQ(setopt(mon, NETLINK_ADD_MEMBERSHIP, int(GRP_BRVLAN)), 0);
    rtnl_lock();
    // Taking the port out of the bridge removes all its VLANs without any VLAN request.
    EXPECT_EQ(br_del_if(br, ports[0]), 0);
    rtnl_unlock();
    auto dels = entries_of(drain(mon), RTM_DELVLAN);
    std::vector<std::pair<u16, u16>> runs;
    for (auto& d : dels) {
        EXPECT_EQ(d.ifindex, ports[0]->ifindex);
        runs.emplace_back(d.vid, d.end);
    }
    // The default PVID 1 joins 2 and 3 in one run although its flags differ from theirs. For a
    // removal only consecutive VIDs count, whereas a dump would separate them.
    EXPECT_EQ(runs, (std::vector<std::pair<u16, u16>>{{1, 3}, {5, 9}, {12, 12}}));
}

TEST_F(BridgeVlanDb, DumpsListCompressedRangesAndEveryVidOnce)
{
    make_bridge(2);
    int fd = route_socket();
    rtnl_lock();
    {
        net_bridge_port* p = br_port_get_rtnl(ports[0]);
        // Receives whether the call changed anything. The function needs it, but this test does
        // not look at it.
        bool c;
        // VID 1 is the PVID; 2-4 untagged; 10 tagged.
        for (u16 v : {2, 3, 4})
            EXPECT_EQ(nbp_vlan_add(p, v, BRIDGE_VLAN_INFO_UNTAGGED, &c, nullptr), 0);
        EXPECT_EQ(nbp_vlan_add(p, 10, 0, &c, nullptr), 0);
    }
    rtnl_unlock();
    msg_builder one = dump_req(ports[0]->ifindex, 0);
    auto e = entries_of(request(fd, one), RTM_NEWVLAN);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ((std::tuple{e[0].vid, e[0].end, e[0].flags}),
              (std::tuple<u16, u16, u16>{1, 1, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED}));
    // VID 1 is next to 2 and untagged as well; its PVID flag alone keeps it out of this range.
    EXPECT_EQ((std::tuple{e[1].vid, e[1].end, e[1].flags}), (std::tuple<u16, u16, u16>{2, 4, BRIDGE_VLAN_INFO_UNTAGGED}));
    EXPECT_EQ((std::tuple{e[2].vid, e[2].end, e[2].flags}), (std::tuple<u16, u16, u16>{10, 10, 0}));
    msg_builder withstats = dump_req(ports[0]->ifindex, 1);
    e = entries_of(request(fd, withstats), RTM_NEWVLAN);
    // The five are 1, 2, 3, 4 and 10. Counters belong to one VID, so entries with statistics
    // cannot be merged.
    ASSERT_EQ(e.size(), 5u) << "with statistics each VID is its own entry";
    for (auto& d : e) {
        EXPECT_EQ(d.vid, d.end);
        EXPECT_TRUE(d.stats);
    }

    // Many random VIDs on both ports: however the dump is split, every
    // in-use VID of every device is listed exactly once.
    std::mt19937 rng(134);
    std::map<int, std::set<u16>> want;
    rtnl_lock();
    for (int i = 0; i < 2; i++) {
        net_bridge_port* p = br_port_get_rtnl(ports[size_t(i)]);
        for (int n = 0; n < 400; n++) {
            // Gives 2 to 4001, which leaves the PVID 1 alone and stays below the invalid 4095.
            const u16 vid = u16(2 + rng() % 4000);
            // About two thirds of the VLANs are untagged. The mix of flags breaks up the ranges
            // and makes the dump longer.
            const u16 flags = rng() % 3 ? BRIDGE_VLAN_INFO_UNTAGGED : 0;
            bool c;
            EXPECT_EQ(nbp_vlan_add(p, vid, flags, &c, nullptr), 0);
        }
        net_bridge_vlan* v;
        // The expected set is read from the port's list and not gathered from the draws. It thus
        // includes VID 1 and the VLANs added earlier, and a VID drawn twice counts once.
        list_for_each_entry(v, &p->vlgrp->vlan_list, vlist) want[ports[size_t(i)]->ifindex].insert(v->vid);
    }
    {
        net_bridge_vlan* v;
        list_for_each_entry(v, &br->vlgrp->vlan_list, vlist) {
            // The bridge's list also holds VLANs kept only for its ports. A dump of entries leaves
            // those out, so they must not be expected here.
            if (br_vlan_should_use(v))
                want[br_dev->ifindex].insert(v->vid);
        }
    }
    rtnl_unlock();
    for (u32 flags : {0u, 1u}) {
        // The size of the parts decides where the dump is interrupted, so each size tests other
        // resume points.
        for (size_t recv_len : {size_t(4096), size_t(8192), size_t(32768)}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " receive buffer " << recv_len);
            // A new socket: its dump parts grow with the receive buffer
            // it has used.
            int dfd = route_socket();
            msg_builder all = dump_req(0, flags);
            ASSERT_EQ(send(dfd, all), int(all.b.size()));
            std::vector<nl_msg> msgs;
            std::vector<u8> d;
            int parts = 0;
            // Reads until the socket has nothing more to give, and not just until the end message,
            // so surplus messages would be seen too.
            while (recv(dfd, &d, recv_len) >= 0) {
                parts++;
                for (auto& m : split(d))
                    msgs.push_back(m);
            }
            // A multiset, because a set would hide a VID that was listed twice.
            std::map<int, std::multiset<u16>> got;
            // Ranges are unfolded into single VIDs, so the same comparison serves dumps with and
            // without compression. The counter is wider than u16, so it cannot wrap at the end of
            // a range.
            for (auto& x : entries_of(msgs, RTM_NEWVLAN))
                for (u32 v = x.vid; v <= x.end; v++)
                    got[x.ifindex].insert(u16(v));
            for (auto& [ifindex, vids] : want) {
                std::multiset<u16> w(vids.begin(), vids.end());
                EXPECT_EQ(got[ifindex], w) << "device " << ifindex;
            }
            // If everything fitted in one part, the loop would pass without ever testing how a
            // dump resumes.
            EXPECT_GT(parts, 1) << "the dump took more than one part";
        }
    }
}

}  // namespace
}  // namespace rtnltest

namespace rtnltest {
namespace {

// A global-options request with the given attributes (type, value bytes).
using gattr = std::pair<u16, std::vector<u8>>;
// The size of T becomes the length of the attribute, so calls name the type: ga<u8>(4, 3) holds
// one byte, and ga<uint64_t>(12, 50) holds eight.
template <class T>
gattr ga(u16 type, T v)
{
    std::vector<u8> b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return {type, b};
}
// Like global_req, but with a free choice of attributes. The VID is always sent, and an end of 0
// sends none.
msg_builder gopts_req(int ifindex, u16 vid, u16 end, const std::vector<gattr>& as)
{
    msg_builder m = vlan_req(RTM_NEWVLAN, ifindex, {});
    std::vector<u8> in;
    auto put = [&](u16 t, const std::vector<u8>& v) {
        // A one-byte value has length 5 and is padded to 8 bytes.
        u16 h[2] = {u16(4 + v.size()), t};
        in.insert(in.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
        in.insert(in.end(), v.begin(), v.end());
        while (in.size() % 4)
            in.push_back(0);
    };
    put(1, ga<u16>(1, vid).second);
    if (end)
        put(2, ga<u16>(2, end).second);
    for (auto& a : as)
        put(a.first, a.second);
    m.attr(u16(VLANDB_GLOBAL | NLA_F_NESTED), in.data(), in.size());
    return m;
}

// The global-option nests of messages: first VID, last VID and every
// attribute by type.
struct gnest {
    u16 vid = 0, end = 0;
    // The raw bytes of each value, so that a test can ask whether an attribute is there as well as
    // what it holds.
    std::map<u16, std::vector<u8>> a;
    // Reads an attribute as a number by its stored size of 1, 2, 4 or 8 bytes. An absent attribute
    // gives ~0, so it does not pass for a zero; any other size gives 0.
    uint64_t u(u16 t) const
    {
        auto it = a.find(t);
        if (it == a.end())
            return ~0ull;
        uint64_t v = 0;
        switch (it->second.size()) {
        case 1: v = it->second[0]; break;
        case 2: { u16 x; std::memcpy(&x, it->second.data(), 2); v = x; break; }
        case 4: { u32 x; std::memcpy(&x, it->second.data(), 4); v = x; break; }
        case 8: std::memcpy(&v, it->second.data(), 8); break;
        }
        return v;
    }
};
std::vector<gnest> gnests_of(const std::vector<nl_msg>& msgs)
{
    std::vector<gnest> out;
    for (auto& m : msgs) {
        if (m.h.nlmsg_type != RTM_NEWVLAN)
            continue;
        for (auto& g : attrs(m.payload.data() + 8, m.payload.size() - 8)) {
            if (g.type != VLANDB_GLOBAL)
                continue;
            gnest n;
            // The two highest bits of a type are flags, one of them marking a nest. They are
            // masked off so that nest 17 is found under its plain number.
            for (auto& a : attrs(g.data.data(), g.data.size()))
                n.a[u16(a.type & 0x3fff)] = a.data;
            n.vid = u16(n.u(1));
            n.end = n.a.count(2) ? u16(n.u(2)) : n.vid;
            out.push_back(n);
        }
    }
    return out;
}

TEST_F(BridgeVlanDb, GlobalMulticastOptionsAreSetAndReadBack)
{
    make_bridge(1);
    int fd = route_socket();
    msg_builder badd = vlan_req(RTM_NEWVLAN, br_dev->ifindex, {{0, 10, 12}});
    ASSERT_EQ(ask(fd, badd).error, 0);
    int mon = route_socket();
    ASSERT_EQ(setopt(mon, NETLINK_ADD_MEMBERSHIP, int(GRP_BRVLAN)), 0);
    // Bad versions are refused; earlier VIDs keep what they got.
    {
        // Version 4 for IGMP here and version 3 for MLD in the next request are each one too high:
        // the highest values set below are 3 and 2.
        msg_builder bad = gopts_req(br_dev->ifindex, 10, 12, {ga<u8>(4, 4)});
        EXPECT_EQ(ask(fd, bad).error, -EINVAL);
        msg_builder bad6 = gopts_req(br_dev->ifindex, 10, 0, {ga<u8>(5, 3)});
        EXPECT_EQ(ask(fd, bad6).error, -EINVAL);
        EXPECT_TRUE(drain(mon).empty());
    }
    // Two values lie outside their limits on purpose: attribute 12 with 50 and attribute 14 with
    // 9000000. The others are in range and have to come back as they were sent.
    msg_builder set = gopts_req(br_dev->ifindex, 10, 12,
                                {ga<u8>(4, 3), ga<u8>(5, 2), ga<u32>(6, 3), ga<u32>(7, 4), ga<uint64_t>(8, 150),
                                 ga<uint64_t>(10, 30000), ga<uint64_t>(11, 20000), ga<uint64_t>(12, 50), ga<uint64_t>(13, 500),
                                 ga<uint64_t>(14, 9000000), ga<u8>(15, 1)});
    ASSERT_EQ(ask(fd, set).error, 0);
    auto notes = gnests_of(drain(mon));
    ASSERT_EQ(notes.size(), 1u) << "one run, one notice";
    EXPECT_EQ(notes[0].vid, 10);
    EXPECT_EQ(notes[0].end, 12);
    // 11 is in the middle of the range, so finding the values there shows that they did not reach
    // the two ends only.
    const net_bridge_mcast_ctx* c = &br_vlan_find(br->vlgrp, 11)->br_mcast_ctx;
    EXPECT_EQ(c->multicast_igmp_version, 3);
    EXPECT_EQ(c->multicast_mld_version, 2);
    // Times are in hundredths of a second: 50 is raised to 100, one second, and 9000000 is lowered
    // to 8640000, which is 86400 seconds.
    EXPECT_EQ(c->multicast_query_interval, 100u) << "clamped to a second";
    EXPECT_EQ(c->multicast_startup_query_interval, 8640000u) << "clamped to a day";
    EXPECT_EQ(c->multicast_querier, 1);
    EXPECT_EQ(br->multicast_ctx.multicast_igmp_version, 2) << "the bridge's own context is apart";
    // Read back in a global dump: 1 alone, 10-12 as one range.
    msg_builder dump = dump_req(br_dev->ifindex, 2);
    auto g = gnests_of(request(fd, dump));
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ((std::pair{g[0].vid, g[0].end}), (std::pair<u16, u16>{1, 1}));
    EXPECT_EQ((std::pair{g[1].vid, g[1].end}), (std::pair<u16, u16>{10, 12}));
    // What the dump has to show for 10-12: the values sent, with 12 and 14 at their limits.
    // Attributes 3 (snooping) and 18 (MSTI) were not in the request and show their defaults.
    const std::map<u16, uint64_t> want = {{3, 1}, {4, 3}, {5, 2}, {6, 3}, {7, 4}, {8, 150}, {10, 30000}, {11, 20000},
                                     {12, 100}, {13, 500}, {14, 8640000}, {15, 1}, {18, 0}};
    for (auto [t, v] : want)
        EXPECT_EQ(g[1].u(t), v) << "attribute " << t;
    // VLAN 1 was not in the request, so it still has the defaults; 12500 is a query interval of
    // 125 seconds.
    EXPECT_EQ(g[0].u(4), 2u);
    EXPECT_EQ(g[0].u(12), 12500u);
    EXPECT_EQ(g[0].u(15), 0u);
    // The querier state only comes while the VLAN's context snoops: with
    // per-VLAN snooping on.
    EXPECT_FALSE(g[1].a.count(17));
    {
        // Per-VLAN snooping builds on VLAN filtering, so filtering is switched on first. Option 1
        // is the snooping switch.
        rtnl_lock();
        EXPECT_EQ(br_vlan_filter_toggle(br, 1, nullptr), 0);
        EXPECT_EQ(br_boolopt_toggle(br, 1, true, nullptr), 0);
        rtnl_unlock();
    }
    g = gnests_of(request(fd, dump));
    ASSERT_EQ(g.size(), 2u);
    EXPECT_TRUE(g[1].a.count(17)) << "the querier is on";
    EXPECT_FALSE(g[0].a.count(17)) << "no querier and none heard: an empty nest is left out";
    // Snooping off on 11 only: a real change is noticed, a repeat is not,
    // and the dump splits there.
    msg_builder off = gopts_req(br_dev->ifindex, 11, 0, {ga<u8>(3, 0)});
    ASSERT_EQ(ask(fd, off).error, 0);
    EXPECT_EQ(gnests_of(drain(mon)).size(), 1u);
    ASSERT_EQ(ask(fd, off).error, 0);
    EXPECT_TRUE(drain(mon).empty()) << "unchanged";
    // The test takes bit 0x8 as the mark of a VLAN that snoops; switching it off has to clear it.
    EXPECT_FALSE(br_vlan_find(br->vlgrp, 11)->priv_flags & 0x8);
    g = gnests_of(request(fd, dump));
    // 1, 10, 11 and 12. With snooping off, 11 differs from both neighbours, so the former range
    // 10-12 falls into three.
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[2].vid, 11);
    EXPECT_EQ(g[2].u(3), 0u);
    EXPECT_EQ(g[3].vid, 12);
}

// The entries of a dump with their multicast options: (VID, end, router
// mode, group count, group limit), ~0 where absent.
std::vector<std::tuple<u16, u16, uint64_t, uint64_t, uint64_t>> mcast_entries(const std::vector<nl_msg>& msgs)
{
    // The decoder keeps the multicast attributes that entries_of does not, and ~0 for an absent
    // one cannot be confused with a count of 0.
    std::vector<std::tuple<u16, u16, uint64_t, uint64_t, uint64_t>> out;
    for (auto& m : msgs) {
        if (m.h.nlmsg_type != RTM_NEWVLAN)
            continue;
        for (auto& e : attrs(m.payload.data() + 8, m.payload.size() - 8)) {
            if (e.type != VLANDB_ENTRY)
                continue;
            auto in = attrs(e.data.data(), e.data.size());
            bridge_vlan_info vi;
            std::memcpy(&vi, find_attr(in, ENTRY_INFO)->data.data(), 4);
            u16 end = vi.vid;
            if (auto* r = find_attr(in, ENTRY_RANGE))
                std::memcpy(&end, r->data.data(), 2);
            auto get = [&](u16 t) -> uint64_t {
                const attr_view* a = find_attr(in, t);
                if (!a)
                    return ~0ull;
                // The router mode is a single byte, while the group count and the limit are 32
                // bits wide.
                return a->data.size() == 1 ? a->data[0] : a->u32v();
            };
            out.emplace_back(vi.vid, end, get(6), get(7), get(8));
        }
    }
    return out;
}

TEST_F(BridgeVlanDb, EntryMulticastRouterAndGroupLimitFollowVlanSnooping)
{
    make_bridge(1);
    int fd = route_socket();
    const int port = ports[0]->ifindex;
    msg_builder add = vlan_req(RTM_NEWVLAN, port, {{0, 10, 12}});
    ASSERT_EQ(ask(fd, add).error, 0);
    // Sends one entry as a request of its own and returns the answer. The fields are set by name
    // beforehand, since mrouter and max_groups come last in the struct.
    auto askv = [&](int ifindex, const vlan_entry& e) {
        msg_builder m = vlan_req(RTM_NEWVLAN, ifindex, {e});
        return ask(fd, m);
    };
    // Without per-VLAN snooping the VLANs' port contexts are off: no limit,
    // no counts in dumps; the router mode applies anyway.
    vlan_entry lim{BRIDGE_VLAN_INFO_ONLY_OPTS, 10};
    lim.max_groups = 5;
    ack a = askv(port, lim);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "bridge: Multicast snooping disabled on this VLAN");
    // VLAN 1 exists on the bridge itself, so the refusal is about the kind of device and not about
    // a missing VLAN.
    vlan_entry blim{BRIDGE_VLAN_INFO_ONLY_OPTS, 1};
    blim.max_groups = 5;
    a = askv(br_dev->ifindex, blim);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "bridge: Can't set mcast_max_groups for non-port vlans");
    vlan_entry rt{BRIDGE_VLAN_INFO_ONLY_OPTS, 11};
    rt.mrouter = 2;
    ASSERT_EQ(askv(port, rt).error, 0);
    vlan_entry badrt{BRIDGE_VLAN_INFO_ONLY_OPTS, 11};
    badrt.mrouter = 4;
    EXPECT_EQ(askv(port, badrt).error, -EINVAL);
    // Checked after the refused mode 4, so it also shows that the earlier value was kept.
    EXPECT_EQ(br_vlan_find(vg(0), 11)->port_mcast_ctx.multicast_router, 2);
    msg_builder dump = dump_req(port, 0);
    const uint64_t none = ~0ull;
    EXPECT_EQ(mcast_entries(request(fd, dump)),
              (std::vector<std::tuple<u16, u16, uint64_t, uint64_t, uint64_t>>{
                  {1, 1, 1, none, none}, {10, 10, 1, none, none}, {11, 11, 2, none, none}, {12, 12, 1, none, none}}))
        << "the router mode splits ranges";
    // With filtering and per-VLAN snooping on, the limits apply and dumps
    // show the counts of port entries.
    {
        // From here on the VLANs' port contexts are active, and the limit refused above is
        // accepted.
        rtnl_lock();
        EXPECT_EQ(br_vlan_filter_toggle(br, 1, nullptr), 0);
        EXPECT_EQ(br_boolopt_toggle(br, 1, true, nullptr), 0);
        rtnl_unlock();
    }
    vlan_entry lim2{BRIDGE_VLAN_INFO_ONLY_OPTS, 10, 12};
    lim2.max_groups = 5;
    ASSERT_EQ(askv(port, lim2).error, 0);
    EXPECT_EQ(br_vlan_find(vg(0), 12)->port_mcast_ctx.mcast_max_groups, 5u);
    auto got = mcast_entries(request(fd, dump));
    // Still four entries: the same limit on 10 to 12 does not join them, as 11 keeps router mode 2
    // between two VIDs with mode 1.
    ASSERT_EQ(got.size(), 4u);
    // No groups have been joined, so the count is there and 0, next to the limit of 5.
    EXPECT_EQ(got[1], (std::tuple<u16, u16, uint64_t, uint64_t, uint64_t>{10, 10, 1, 0, 5}));
    EXPECT_EQ(got[2], (std::tuple<u16, u16, uint64_t, uint64_t, uint64_t>{11, 11, 2, 0, 5}));
    // The bridge's own entries never carry counts.
    msg_builder bdump = dump_req(br_dev->ifindex, 0);
    // Element 3 is the group count. It has to be absent, not 0, even though snooping is on by now.
    for (auto& e : mcast_entries(request(fd, bdump)))
        EXPECT_EQ(std::get<3>(e), none);
}

}  // namespace
}  // namespace rtnltest
