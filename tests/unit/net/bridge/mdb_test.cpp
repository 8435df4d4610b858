// The multicast database over a routing-netlink socket: RTM_NEWMDB and
// RTM_DELMDB requests with their checks (host joins, (*, G) groups with
// source lists, S, G and layer-2 entries, replacement, VLAN expansion),
// RTM_GETMDB dumps that list every entry and member once however the
// replies are split, and the RTNLGRP_MDB notices of the changes that
// requests, snooping and router ports make.
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "bridge_support.h"
#include "route_socket.h"

#include <orvek/route_abi.h>

namespace brtest {
namespace {

// The IPv4 EtherType in host order. Entries and lookup keys both pass it through cpu_to_be16,
// while parsed members hold it converted back to host order.
constexpr u16 P4 = 0x0800;

// Packs the bytes with the first address byte highest and then converts, so ip4(239, 1, 1, 1)
// builds 0xEF010101 and lies in memory as 239, 1, 1, 1 on a host of either byte order.
be32 ip4(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32(a) << 24) | (u32(b) << 16) | (u32(c) << 8) | d); }

// The ifindex decides what the entry means: a port's index asks for a port group, the bridge's own
// index for a host join. A vid of 0 means that no VLAN is named. The group and protocol are stored
// as network order bits in plain integers.
br_mdb_entry entry4(int ifindex, be32 group, u8 state = MDB_TEMPORARY, u16 vid = 0)
{
    br_mdb_entry e{};
    e.ifindex = unsigned(ifindex);
    e.state = state;
    e.vid = vid;
    e.addr.u.ip4 = u32(group);
    e.addr.proto = u16(cpu_to_be16(P4));
    return e;
}

// Leaves addr.proto at zero, which is what makes this a layer-2 entry: the address union is then
// taken as a MAC address and not as an IP group.
br_mdb_entry entry_l2(int ifindex, u8 state)
{
    br_mdb_entry e{};
    e.ifindex = unsigned(ifindex);
    e.state = state;
    const u8 mac[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};
    std::memcpy(e.addr.u.mac_addr, mac, 6);
    return e;
}

// The entry attributes of a request.
struct eattrs {
    // In this struct -1 leaves an attribute out, because 0 can be a real value. mdb_req copies the
    // source into a 16-byte buffer, so a length here must not exceed 16.
    int source_len = -1;  // the source attribute's length (4 or other)
    be32 source{};
    int mode = -1;
    std::vector<be32> srcs;
    bool src_list = false;  // the source list attribute even when empty
    int rtprot = -1;
    int extra_type = -1;  // an attribute of this type, 4 bytes
    // Set to false, it sends the attribute nest without NLA_F_NESTED, which the request check
    // refuses with a message of its own.
    bool nested_flag = true;
};

// Builds one request: the port message header naming the bridge, then the entry, then the optional
// attribute nest. NLM_F_ACK asks for an answer on success too, so that the error code can be read
// either way. A null a sends no nest, whereas a default eattrs sends an empty one.
nl_builder mdb_req(u16 type, int br_ifindex, const br_mdb_entry& e, const eattrs* a = nullptr, u16 flags = 0)
{
    nl_builder m(type, u16(NLM_F_ACK | flags));
    br_port_msg bpm{};
    bpm.family = 7;
    bpm.ifindex = unsigned(br_ifindex);
    m.put(&bpm, sizeof bpm);
    m.attr(MDBA_SET_ENTRY, &e, sizeof e);
    if (!a)
        return m;
    size_t n = m.nest(u16(MDBA_SET_ENTRY_ATTRS | (a->nested_flag ? NLA_F_NESTED : 0)));
    if (a->source_len >= 0) {
        // The buffer is zeroed and larger than an IPv4 address, so a source_len of 16 sends the
        // four address bytes followed by twelve zero bytes, which tests the length check without
        // reading past the source.
        u8 buf[16] = {};
        std::memcpy(buf, &a->source, 4);
        m.attr(MDBE_ATTR_SOURCE, buf, size_t(a->source_len));
    }
    if (a->mode >= 0) {
        u8 v = u8(a->mode);
        m.attr(MDBE_ATTR_GROUP_MODE, &v, 1);
    }
    // An empty list is sent only when src_list asks for it, so the tests can tell a list that is
    // absent from one that is present with no sources.
    if (!a->srcs.empty() || a->src_list) {
        size_t l = m.nest(u16(MDBE_ATTR_SRC_LIST | NLA_F_NESTED));
        for (be32 s : a->srcs) {
            size_t en = m.nest(u16(MDBE_SRC_LIST_ENTRY | NLA_F_NESTED));
            m.attr(MDBE_SRCATTR_ADDRESS, &s, 4);
            m.end(en);
        }
        m.end(l);
    }
    if (a->rtprot >= 0) {
        u8 v = u8(a->rtprot);
        m.attr(MDBE_ATTR_RTPROT, &v, 1);
    }
    // Carries four zero bytes under any attribute type, which lets a test send a type that the
    // request does not accept.
    if (a->extra_type >= 0) {
        u32 v = 0;
        m.attr(u16(a->extra_type), &v, 4);
    }
    m.end(n);
    return m;
}

// One member of an entry as a reply or notice reports it.
using mkey = std::tuple<u32, u32, u16, int>;  // group, source, vid, member

// key() leaves out state, flags, mode and sources, so it identifies a member by its place in the
// database alone. Its tuple has the same types as mkey.
struct member {
    int ifindex;
    u8 state, flags;
    u16 vid;
    u32 group;       // IPv4 group (network order bits) or the first 4 MAC bytes
    u16 proto;       // host order
    u32 source = 0;  // of an S, G entry
    int rtprot = -1;
    int mode = -1;
    std::vector<u32> srcs;
    auto key() const { return std::make_tuple(group, source, vid, ifindex); }
};

// Reads one MDBA_MDB_ENTRY nest. Each info attribute holds a br_mdb_entry followed directly by
// that member's own attributes, so the struct is copied out first and the attribute walk starts at
// sizeof e. Attributes of another type, or too short for the struct, are skipped.
std::vector<member> members_of(const std::vector<u8>& entry_nest)
{
    std::vector<member> out;
    for (auto& info : nl_attrs(entry_nest)) {
        if (info.type != MDBA_MDB_ENTRY_INFO || info.data.size() < sizeof(br_mdb_entry))
            continue;
        // The bytes are copied rather than cast, since a byte vector gives no promise of the
        // struct's alignment.
        br_mdb_entry e;
        std::memcpy(&e, info.data.data(), sizeof e);
        member m{int(e.ifindex), e.state, e.flags, e.vid, e.addr.u.ip4, be16_to_cpu(be16(e.addr.proto))};
        for (auto& a : nl_attrs(info.data, sizeof e)) {
            if (a.type == MDBA_MDB_EATTR_SOURCE)
                m.source = a.u32v();
            if (a.type == MDBA_MDB_EATTR_RTPROT)
                m.rtprot = a.u8v();
            if (a.type == MDBA_MDB_EATTR_GROUP_MODE)
                m.mode = a.u8v();
            if (a.type == MDBA_MDB_EATTR_SRC_LIST) {
                // The source list has to carry the nested flag itself; this is checked for each
                // member that any test parses.
                EXPECT_TRUE(a.nested);
                for (auto& s : nl_attrs(a.data)) {
                    // The list is two levels deep: each element is a nest of its own with the
                    // address inside. An element without an address adds nothing to srcs, which
                    // keeps addresses as network order bits.
                    auto in = nl_attrs(s.data);
                    if (auto* ad = nl_find(in, MDBA_MDB_SRCATTR_ADDRESS))
                        m.srcs.push_back(ad->u32v());
                }
            }
        }
        out.push_back(m);
    }
    return out;
}

// The MDB message of one notice or dump part: header family and ifindex,
// its entries (each a list of members) and its router ports.
struct mdb_msg {
    u16 type;
    u8 family;
    int ifindex;
    std::vector<std::vector<member>> entries;
    std::vector<std::vector<nl_attr>> routers;  // each: the attributes after the ifindex
    // Runs parallel to routers: parse_mdb appends to both for each router port, so the same index
    // in the two vectors means the same port.
    std::vector<int> router_ifindex;
};
// Expects a payload of at least eight bytes, the size of the port message header: the family is
// byte 0, the bridge's ifindex starts at byte 4, and the attributes follow from byte 8. A message
// may hold entries, router ports, both or neither.
mdb_msg parse_mdb(const nl_message& m)
{
    mdb_msg r{m.h.nlmsg_type, m.payload[0], 0, {}, {}, {}};
    std::memcpy(&r.ifindex, m.payload.data() + 4, 4);
    for (auto& top : nl_attrs(m.payload, 8)) {
        if (top.type == MDBA_MDB)
            for (auto& e : nl_attrs(top.data))
                if (e.type == MDBA_MDB_ENTRY)
                    r.entries.push_back(members_of(e.data));
        if (top.type == MDBA_ROUTER)
            for (auto& p : nl_attrs(top.data)) {
                if (p.type != MDBA_ROUTER_PORT)
                    continue;
                // A router port attribute begins with the port's ifindex as a bare 32-bit value,
                // so the nested attributes are parsed from offset 4.
                r.router_ifindex.push_back(int(p.u32v()));
                r.routers.push_back(nl_attrs(p.data, 4));
            }
    }
    return r;
}
// Drops acknowledgements, end-of-dump messages and link notices. RTM_GETMDB is kept because dump
// replies carry that type, while change notices use RTM_NEWMDB and RTM_DELMDB.
std::vector<mdb_msg> mdb_msgs(const std::vector<nl_message>& msgs)
{
    std::vector<mdb_msg> out;
    for (auto& m : msgs)
        if (m.h.nlmsg_type == RTM_NEWMDB || m.h.nlmsg_type == RTM_DELMDB || m.h.nlmsg_type == RTM_GETMDB)
            out.push_back(parse_mdb(m));
    return out;
}

// Three ports sit on the bridge under test, p4 on a second bridge and lone on none, which gives
// the tests a port of each wrong kind. Requests go out on req while mon, subscribed to the
// multicast database group, collects the notices, so answers and notices never mix. A test calls
// notices() to read what was announced since the last call, or just to discard it.
struct mdb_rig {
    bridge b;
    bridge other{"brx%d"};
    port_nic p1{1}, p2{2}, p3{3}, p4{4}, lone{5};
    route_socket req;
    route_socket mon{nl_group_bit(RTNLGRP_MDB)};
    mdb_rig()
    {
        EXPECT_EQ(b.add(p1), 0);
        EXPECT_EQ(b.add(p2), 0);
        EXPECT_EQ(b.add(p3), 0);
        EXPECT_EQ(other.add(p4), 0);
        // Ports forward at once (no STP).
        rtnl lock;
        // Tests that add temporary groups depend on this, since a disabled port refuses them.
        for (port_nic* p : {&p1, &p2, &p3})
            EXPECT_EQ(b.port(*p)->state, BR_STATE_FORWARDING);
    }
    int bi() { return b.dev->ifindex; }
    // Returns the error code of the answer together with its message text, so a test can compare
    // both at once.
    std::pair<int, std::string> add(const br_mdb_entry& e, const eattrs* a = nullptr, u16 flags = 0)
    {
        return req.ask(mdb_req(RTM_NEWMDB, bi(), e, a, flags));
    }
    std::pair<int, std::string> del(const br_mdb_entry& e)
    {
        return req.ask(mdb_req(RTM_DELMDB, bi(), e));
    }
    // Looks up one exact key; a zero src finds the (*, G) entry and not any S, G entry of the
    // group. The lock covers the lookup alone, so a caller must not use the pointer after a step
    // that may remove the entry.
    net_bridge_mdb_entry* find(be32 group, be32 src = {}, u16 vid = 0)
    {
        br_ip k{};
        k.proto = cpu_to_be16(P4);
        k.dst.ip4 = group;
        k.src.ip4 = src;
        k.vid = vid;
        spin_bh_guard g(&b.br->multicast_lock);
        return br_mdb_ip_get(b.br, &k);
    }
    // Returns null both when the entry does not exist and when it exists without this port, so a
    // null result alone does not prove that the entry is gone; find() tells the two apart.
    net_bridge_port_group* pg(be32 group, port_nic& p, be32 src = {}, u16 vid = 0)
    {
        net_bridge_mdb_entry* mp = find(group, src, vid);
        for (net_bridge_port_group* g = mp ? mp->ports : nullptr; g; g = g->next)
            if (g->key.port->dev == p.dev)
                return g;
        return nullptr;
    }
    // Gives the addresses in host order, unlike member::srcs, which holds network order bits.
    // Expected sets must be converted to match whichever one they are compared with.
    std::set<u32> sources(net_bridge_port_group* g)
    {
        std::set<u32> s;
        net_bridge_group_src* ent;
        hlist_for_each_entry(ent, &g->src_list, node)
            s.insert(be32_to_cpu(ent->addr.src.ip4));
        return s;
    }
    std::vector<mdb_msg> notices() { return mdb_msgs(mon.take()); }
    // A full dump read on a fresh socket whose replies are at most
    // reply_size bytes each (the dump sizes its parts by the reader's
    // largest receive so far).
    std::vector<mdb_msg> dump(size_t reply_size = 0)
    {
        route_socket s;
        // The no-op message is there so that a receive of reply_size bytes takes place before the
        // dump starts. With 0 the step is skipped and the first part gets the default size.
        if (reply_size) {
            nl_builder noop(NLMSG_NOOP, 0);
            s.send(noop);
            s.take(reply_size);
        }
        nl_builder m(RTM_GETMDB, NLM_F_DUMP);
        br_port_msg bpm{};
        bpm.family = 7;
        m.put(&bpm, sizeof bpm);
        s.send(m);
        std::vector<nl_message> all;
        // A dump comes in several parts, so receiving goes on until a call brings nothing more.
        for (;;) {
            auto part = s.take(65536);
            if (part.empty())
                break;
            all.insert(all.end(), part.begin(), part.end());
        }
        std::vector<mdb_msg> out;
        // The request names no bridge, so replies about the rig's second bridge can arrive as well
        // and are left out here.
        for (auto& x : mdb_msgs(all))
            if (x.ifindex == bi())
                out.push_back(x);
        return out;
    }
};

const be32 G1 = ip4(239, 1, 1, 1), G2 = ip4(239, 1, 1, 2), S1 = ip4(10, 0, 0, 1), S2 = ip4(10, 0, 0, 2),
           S3 = ip4(10, 0, 0, 3);

// Runs the refused requests one after another against the same rig, then checks that they left
// nothing behind. A row says whether its attributes are sent at all, and an empty message means
// that only the error code is compared.
TEST(bridge_mdb, requests_are_checked_with_their_messages)
{
    mdb_rig r;
    const int p1 = r.p1.dev->ifindex;
    std::vector<be32> many(32);
    for (size_t i = 0; i < many.size(); i++)
        many[i] = ip4(10, 0, 1, u8(i + 1));
    struct {
        br_mdb_entry e;
        eattrs a;
        bool with_attrs;
        int err;
        std::string msg;
    } cases[] = {
        {entry4(r.bi(), G1, MDB_PERMANENT), {}, false, -EINVAL, "bridge: Flags are not allowed for host groups"},
        {entry4(r.bi(), G1), {.source_len = 4, .source = S1}, true, -EINVAL,
         "bridge: Groups with sources cannot be manually host joined"},
        {entry_l2(p1, MDB_TEMPORARY), {}, false, -EINVAL, "bridge: Only permanent L2 entries allowed"},
        {entry_l2(r.bi(), MDB_TEMPORARY), {}, false, -EINVAL, "bridge: Only permanent L2 entries allowed"},
        {entry4(p1, G1), {.mode = BR_MCAST_INCLUDE}, true, -EINVAL,
         "bridge: Cannot add (*, G) INCLUDE with an empty source list"},
        {entry4(p1, G1), {.mode = BR_MCAST_INCLUDE, .src_list = true}, true, -EINVAL,
         "bridge: Cannot add (*, G) INCLUDE with an empty source list"},
        {entry4(p1, G1), {.source_len = 16, .source = S1}, true, -EINVAL,
         "bridge: IPv4 invalid source address length"},
        {entry4(p1, G1), {.source_len = 4, .source = ip4(224, 1, 1, 1)}, true, -EINVAL,
         "bridge: IPv4 multicast source address is not allowed"},
        {entry4(r.bi(), G1), {.mode = BR_MCAST_EXCLUDE}, true, -EINVAL,
         "bridge: Filter mode cannot be set for host groups"},
        {entry4(p1, G1), {.source_len = 4, .source = S1, .mode = BR_MCAST_EXCLUDE}, true, -EINVAL,
         "bridge: Filter mode can only be set for (*, G) entries"},
        {entry4(r.bi(), G1), {.srcs = {S1}}, true, -EINVAL, "bridge: Source list cannot be set for host groups"},
        {entry4(p1, G1), {.source_len = 4, .source = S1, .srcs = {S2}}, true, -EINVAL,
         "bridge: Source list can only be set for (*, G) entries"},
        {entry4(p1, G1), {.srcs = {S1}}, true, -EINVAL, "bridge: Source list cannot be set without filter mode"},
        {entry4(p1, G1), {.mode = BR_MCAST_INCLUDE, .srcs = {S1, ip4(225, 0, 0, 1)}}, true, -EINVAL,
         "bridge: IPv4 multicast source address is not allowed"},
        {entry4(r.bi(), G1), {.rtprot = RTPROT_STATIC}, true, -EINVAL,
         "bridge: Protocol cannot be set for host groups"},
        {entry4(p1, G1), {.mode = BR_MCAST_INCLUDE, .srcs = many}, true, -EINVAL,
         "bridge: Exceeded maximum number of source entries (31)"},
        {entry4(p1, G1), {.nested_flag = false}, true, -EINVAL, "NLA_F_NESTED is missing"},
        {entry4(p1, G1), {.extra_type = MDBE_ATTR_DST}, true, -EINVAL, ""},
        {entry4(p1, G1), {.rtprot = 3}, true, -ERANGE, "integer out of range"},
        {entry4(r.p4.dev->ifindex, G1), {}, false, -EINVAL, "bridge: Port belongs to a different bridge device"},
        {entry4(r.lone.dev->ifindex, G1), {}, false, -EINVAL, "bridge: Net device is not a bridge port"},
        {entry4(99999, G1), {}, false, -ENODEV, "bridge: Port net device doesn't exist"},
        {entry4(p1, be32{}), {}, false, -EINVAL, "bridge: IPv4 entry group address 0.0.0.0 is not allowed"},
    };
    for (auto& c : cases) {
        auto res = r.add(c.e, c.with_attrs ? &c.a : nullptr);
        EXPECT_EQ(res.first, c.err) << c.msg;
        if (!c.msg.empty()) {
            EXPECT_EQ(res.second, c.msg);
        }
    }
    // This lookup covers only the (*, G1) entry without a VID; the empty notice list that follows
    // also speaks for the layer-2, S, G and other keys the table tried.
    EXPECT_EQ(r.find(G1), nullptr) << "no failed request left an entry";
    EXPECT_TRUE(r.notices().empty()) << "no failed request was announced";
    // Deleting what does not exist.
    EXPECT_EQ(r.del(entry4(p1, G2)).first, -EINVAL);
    // A bridge that is down, and one that does not snoop.
    {
        rtnl lock;
        dev_close(r.b.dev);
    }
    EXPECT_EQ(r.add(entry4(p1, G1)), (std::pair<int, std::string>{-EINVAL, "bridge: Bridge device is not running"}));
    {
        // The bridge is brought up again before snooping is turned off. Otherwise the next request
        // would still fail because the bridge is not running, and the snooping check would not be
        // reached.
        rtnl lock;
        EXPECT_EQ(dev_open(r.b.dev, nullptr), 0);
        EXPECT_EQ(br_multicast_toggle(r.b.br, 0, nullptr), 0);
    }
    EXPECT_EQ(r.add(entry4(p1, G1)),
              (std::pair<int, std::string>{-EINVAL, "bridge: Bridge's multicast processing is disabled"}));
}

TEST(bridge_mdb, a_disabled_port_takes_only_permanent_entries)
{
    mdb_rig r;
    {
        // The state is set directly under the bridge lock, so the port becomes disabled without
        // its device being closed.
        rtnl lock;
        spin_bh_guard g(&r.b.br->lock);
        br_set_state(r.b.port(r.p2), BR_STATE_DISABLED);
    }
    EXPECT_EQ(r.add(entry4(r.p2.dev->ifindex, G1)),
              (std::pair<int, std::string>{-EINVAL, "bridge: Port is in disabled state and entry is not permanent"}));
    EXPECT_EQ(r.add(entry4(r.p2.dev->ifindex, G1, MDB_PERMANENT)).first, 0);
    net_bridge_port_group* g = r.pg(G1, r.p2);
    ASSERT_NE(g, nullptr);
    // An exact comparison: the group has the permanent flag and no other. The request named no
    // routing protocol, so the group gets RTPROT_STATIC.
    EXPECT_EQ(g->flags, MDB_PG_FLAGS_PERMANENT);
    EXPECT_EQ(g->rt_protocol, RTPROT_STATIC);
    EXPECT_FALSE(timer_pending(&g->tmr)) << "a permanent port group never expires";
}

TEST(bridge_mdb, a_failed_add_leaves_no_empty_entry)
{
    mdb_rig r;
    // With a limit of one group, G1 uses up the port's allowance and the add of G2 fails on the
    // count, not on its own contents.
    br_multicast_ngroups_set_max(&r.b.port(r.p1)->multicast_ctx, 1);
    EXPECT_EQ(r.add(entry4(r.p1.dev->ifindex, G1)).first, 0);
    auto res = r.add(entry4(r.p1.dev->ifindex, G2));
    EXPECT_EQ(res.first, -ENOMEM);
    EXPECT_EQ(res.second, "bridge: Port is already in 1 groups, and mcast_max_groups=1");
    // Entry removal can be left to a timer, so two ticks pass before the lookup. The dump after it
    // confirms that a single entry, G1, is listed.
    sleep_ticks(2);
    EXPECT_EQ(r.find(G2), nullptr);
    EXPECT_NE(r.find(G1), nullptr);
    EXPECT_EQ(r.dump().at(0).entries.size(), 1u);
}

TEST(bridge_mdb, source_lists_install_source_groups_up_to_31_sources)
{
    mdb_rig r;
    // Source filtering belongs to IGMPv3, so the version is raised before any group with a source
    // list is added.
    EXPECT_EQ(br_multicast_set_igmp_version(&r.b.br->multicast_ctx, 3), 0);
    std::vector<be32> srcs(31);
    for (size_t i = 0; i < srcs.size(); i++)
        srcs[i] = ip4(10, 0, 1, u8(i + 1));
    eattrs a{.mode = BR_MCAST_INCLUDE, .srcs = srcs};
    EXPECT_EQ(r.add(entry4(r.p1.dev->ifindex, G1), &a).first, 0);
    net_bridge_port_group* g = r.pg(G1, r.p1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->filter_mode, BR_MCAST_INCLUDE);
    EXPECT_EQ(r.sources(g).size(), 31u);
    EXPECT_FALSE(timer_pending(&g->tmr)) << "an include-mode port group runs on its sources' timers";
    // Every source has its S, G group on the port, marked as made from a
    // source list.
    for (be32 s : srcs) {
        // Neither the (*, G) port group nor its S, G groups have a running timer. Their lifetime
        // hangs on the source entries, whose timers the next loop checks.
        net_bridge_port_group* sg = r.pg(G1, r.p1, s);
        ASSERT_NE(sg, nullptr);
        EXPECT_EQ(sg->filter_mode, BR_MCAST_INCLUDE);
        EXPECT_FALSE(timer_pending(&sg->tmr));
    }
    net_bridge_group_src* ent;
    hlist_for_each_entry(ent, &g->src_list, node) {
        EXPECT_EQ(ent->flags, BR_SGRP_F_INSTALLED | BR_SGRP_F_USER_ADDED);
        EXPECT_TRUE(timer_pending(&ent->tmr)) << "temporary include sources expire";
    }
    // The announcements: the (*, G) group and each S, G group.
    auto n = r.notices();
    // One notice for the (*, G) group and 31 for its sources make 32.
    EXPECT_EQ(n.size(), 32u);
    // An exclude-mode group with sources: the S, G groups are blocked.
    eattrs x{.mode = BR_MCAST_EXCLUDE, .srcs = {S1}};
    EXPECT_EQ(r.add(entry4(r.p2.dev->ifindex, G2), &x).first, 0);
    net_bridge_port_group* sg = r.pg(G2, r.p2, S1);
    ASSERT_NE(sg, nullptr);
    // Exclude mode lets all sources through but the listed ones, so the S, G group for S1 exists
    // in order to stop its traffic on this port.
    EXPECT_TRUE(sg->flags & MDB_PG_FLAGS_BLOCKED);
    EXPECT_TRUE(timer_pending(&r.pg(G2, r.p2)->tmr)) << "a temporary exclude group expires";
}

TEST(bridge_mdb, a_second_add_needs_replace_which_keeps_only_the_named_sources)
{
    mdb_rig r;
    // Notices give the filter mode only under IGMPv3, and this test reads the mode back from a
    // notice further down.
    EXPECT_EQ(br_multicast_set_igmp_version(&r.b.br->multicast_ctx, 3), 0);
    const int p1 = r.p1.dev->ifindex;
    eattrs a{.mode = BR_MCAST_INCLUDE, .srcs = {S1, S2}};
    EXPECT_EQ(r.add(entry4(p1, G1), &a).first, 0);
    EXPECT_EQ(r.add(entry4(p1, G1), &a), (std::pair<int, std::string>{-EEXIST,
                                                                        "bridge: (*, G) group is already joined by port"}));
    net_bridge_port_group* g = r.pg(G1, r.p1);
    net_bridge_group_src* s2 = nullptr;
    net_bridge_group_src* ent;
    // Remembers the source entry itself, so that the check after the replacement can tell a kept
    // entry from a new one with the same address.
    hlist_for_each_entry(ent, &g->src_list, node) if (ent->addr.src.ip4 == S2) s2 = ent;
    ASSERT_NE(s2, nullptr);
    // Discards the notices of the first add, so that the scan further down sees only what the
    // replacement announced.
    r.notices();
    // Replace with S2 and S3, permanent, exclude.
    eattrs b{.mode = BR_MCAST_EXCLUDE, .srcs = {S2, S3}, .rtprot = 200};
    // The sources go from S1, S2 to S2, S3, which covers the three cases in one request: S1 is
    // dropped, S2 kept and S3 added. State, mode and protocol change as well.
    EXPECT_EQ(r.add(entry4(p1, G1, MDB_PERMANENT), &b, NLM_F_REPLACE).first, 0);
    EXPECT_EQ(r.pg(G1, r.p1), g) << "the same port group";
    EXPECT_EQ(r.sources(g), (std::set<u32>{be32_to_cpu(S2), be32_to_cpu(S3)}));
    bool kept = false;
    hlist_for_each_entry(ent, &g->src_list, node) kept |= ent == s2;
    EXPECT_TRUE(kept) << "a source named again is kept";
    EXPECT_EQ(g->flags, MDB_PG_FLAGS_PERMANENT);
    EXPECT_EQ(g->filter_mode, BR_MCAST_EXCLUDE);
    EXPECT_EQ(g->rt_protocol, 200);
    EXPECT_EQ(r.pg(G1, r.p1, S1), nullptr) << "the dropped source's S, G group goes";
    ASSERT_NE(r.pg(G1, r.p1, S3), nullptr);
    // S3 is new under exclude mode, so its S, G group is made blocked.
    EXPECT_TRUE(r.pg(G1, r.p1, S3)->flags & MDB_PG_FLAGS_BLOCKED);
    // The replaced port group is announced with its new state.
    bool seen = false;
    // S, G groups are announced too, so the scan picks out the (*, G1) member on p1 by its zero
    // source. The seen flag keeps the test from passing when no such notice came.
    for (auto& m : r.notices())
        for (auto& e : m.entries)
            for (auto& mem : e)
                if (m.type == RTM_NEWMDB && mem.group == u32(G1) && !mem.source && mem.ifindex == p1) {
                    seen = true;
                    EXPECT_EQ(mem.state, MDB_PERMANENT);
                    EXPECT_EQ(mem.mode, BR_MCAST_EXCLUDE);
                    EXPECT_EQ(mem.rtprot, 200);
                    // Both sides are network order bits here, whereas the sources() comparison
                    // above uses host order.
                    EXPECT_EQ(std::set<u32>(mem.srcs.begin(), mem.srcs.end()), (std::set<u32>{u32(S2), u32(S3)}));
                }
    EXPECT_TRUE(seen);
    // A source-specific group and a host join twice.
    eattrs sg{.source_len = 4, .source = S1};
    EXPECT_EQ(r.add(entry4(r.p2.dev->ifindex, G2), &sg).first, 0);
    EXPECT_EQ(r.add(entry4(r.p2.dev->ifindex, G2), &sg),
              (std::pair<int, std::string>{-EEXIST, "bridge: (S, G) group is already joined by port"}));
    EXPECT_EQ(r.add(entry4(r.p2.dev->ifindex, G2, MDB_PERMANENT), &sg, NLM_F_REPLACE).first, 0);
    EXPECT_EQ(r.pg(G2, r.p2, S1)->flags, MDB_PG_FLAGS_PERMANENT);
    EXPECT_EQ(r.add(entry4(r.bi(), G2)).first, 0);
    EXPECT_EQ(r.add(entry4(r.bi(), G2)), (std::pair<int, std::string>{-EEXIST, "bridge: Group is already joined by host"}));
    // A host join has no state or sources to change, so replacing it succeeds and leaves the group
    // joined.
    EXPECT_EQ(r.add(entry4(r.bi(), G2), nullptr, NLM_F_REPLACE).first, 0);
    EXPECT_TRUE(r.find(G2)->host_joined);
}

TEST(bridge_mdb, without_a_vid_requests_cover_every_vlan_of_the_port)
{
    mdb_rig r;
    {
        rtnl lock;
        // The port is already in VLAN 1, so adding 10 and 20 gives it three VLANs, and a request
        // without a VID has to make three entries.
        EXPECT_EQ(br_vlan_filter_toggle(r.b.br, 1, nullptr), 0);
        bool changed = false;
        EXPECT_EQ(nbp_vlan_add(r.b.port(r.p1), 10, 0, &changed, nullptr), 0);
        EXPECT_EQ(nbp_vlan_add(r.b.port(r.p1), 20, 0, &changed, nullptr), 0);
    }
    const int p1 = r.p1.dev->ifindex;
    EXPECT_EQ(r.add(entry4(p1, G1)).first, 0);
    for (u16 vid : {1, 10, 20})
        EXPECT_NE(r.pg(G1, r.p1, {}, vid), nullptr) << vid;
    // The lookup uses VID 0, so it shows that the request was spread over the VLANs and not also
    // stored under the key it was sent with.
    EXPECT_EQ(r.find(G1), nullptr) << "no entry without a VID";
    // One VID only.
    EXPECT_EQ(r.add(entry4(r.p2.dev->ifindex, G2, MDB_TEMPORARY, 1)).first, 0);
    EXPECT_NE(r.pg(G2, r.p2, {}, 1), nullptr);
    // Deleting without a VID removes the group from every VLAN; the result
    // is the last VLAN's.
    EXPECT_EQ(r.del(entry4(p1, G1)).first, 0);
    for (u16 vid : {1, 10, 20})
        EXPECT_EQ(r.pg(G1, r.p1, {}, vid), nullptr) << vid;
    EXPECT_EQ(r.add(entry4(p1, G1, MDB_TEMPORARY, 10)).first, 0);
    // The delete tries VLANs 1, 10 and 20. It finds nothing in 1, removes the group in 10 and
    // finds nothing in 20, whose -EINVAL becomes the result. An error here therefore does not mean
    // that nothing was deleted, as the next check shows.
    EXPECT_EQ(r.del(entry4(p1, G1)).first, -EINVAL) << "VID 20, the last, had no group";
    EXPECT_EQ(r.pg(G1, r.p1, {}, 10), nullptr);
}

// A port going down announces its new state before the groups its
// disabling removes.
TEST(bridge_mdb, a_disabled_port_announces_its_state_before_its_groups_go)
{
    mdb_rig r;
    // One socket joins both groups so that link and multicast notices arrive in a single sequence;
    // with two sockets their order could not be compared.
    route_socket watch{nl_group_bit(RTNLGRP_MDB) | nl_group_bit(RTNLGRP_LINK)};
    EXPECT_EQ(r.add(entry4(r.p1.dev->ifindex, G1)).first, 0);
    watch.take();
    {
        rtnl lock;
        dev_close(r.p1.dev);
    }
    int bridge_link = -1, group_gone = -1, i = 0;
    for (auto& m : watch.take()) {
        // Link notices also exist for the device itself, so the family in the first payload byte
        // singles out the one sent for the bridge port. Only the first match of each kind is kept,
        // and i counts every message.
        u8 family = m.payload.empty() ? 0 : m.payload[0];
        if (m.h.nlmsg_type == RTM_NEWLINK && family == AF_BRIDGE_FAMILY && bridge_link < 0)
            bridge_link = i;
        if (m.h.nlmsg_type == RTM_DELMDB && group_gone < 0)
            group_gone = i;
        i++;
    }
    // Both notices must have been found before they are compared: a bridge_link still at -1 would
    // satisfy the order check by itself.
    ASSERT_GE(bridge_link, 0);
    ASSERT_GE(group_gone, 0);
    EXPECT_LT(bridge_link, group_gone);
    EXPECT_EQ(r.pg(G1, r.p1), nullptr);
}

TEST(bridge_mdb, notices_carry_the_bridge_family_and_dumps_do_not)
{
    mdb_rig r;
    EXPECT_EQ(r.add(entry4(r.bi(), G1)).first, 0);
    EXPECT_EQ(r.add(entry4(r.p1.dev->ifindex, G1)).first, 0);
    auto n = r.notices();
    // The host join and the port join are announced separately, each with one member, while the
    // dump below reports them as one entry with two members.
    ASSERT_EQ(n.size(), 2u);
    for (auto& m : n) {
        EXPECT_EQ(m.type, RTM_NEWMDB);
        EXPECT_EQ(m.family, 7);
        EXPECT_EQ(m.ifindex, r.bi());
        ASSERT_EQ(m.entries.size(), 1u);
        ASSERT_EQ(m.entries[0].size(), 1u);
    }
    const member& host = n[0].entries[0][0];
    EXPECT_EQ(host.ifindex, r.bi());
    EXPECT_EQ(host.state, 0);
    EXPECT_EQ(host.rtprot, -1) << "the host join has no routing protocol";
    EXPECT_EQ(n[1].entries[0][0].ifindex, r.p1.dev->ifindex);
    EXPECT_EQ(n[1].entries[0][0].rtprot, RTPROT_STATIC);
    EXPECT_EQ(n[1].entries[0][0].mode, -1) << "IGMPv2: no filter mode";
    auto d = r.dump();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].family, 0);
    // Dump replies carry the request's own type, which is why mdb_msgs lets RTM_GETMDB through.
    EXPECT_EQ(d[0].type, RTM_GETMDB);
    ASSERT_EQ(d[0].entries.size(), 1u);
    ASSERT_EQ(d[0].entries[0].size(), 2u);
    EXPECT_EQ(d[0].entries[0][0].ifindex, r.bi()) << "the host join first";
    // Deleting the host join of an entry that keeps a port group keeps the
    // entry; deleting the port group then removes it.
    EXPECT_EQ(r.del(entry4(r.bi(), G1)).first, 0);
    EXPECT_NE(r.find(G1), nullptr);
    EXPECT_EQ(r.del(entry4(r.p1.dev->ifindex, G1)).first, 0);
    n = r.notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].type, RTM_DELMDB);
    EXPECT_EQ(n[0].entries[0][0].ifindex, r.bi());
    EXPECT_EQ(n[1].type, RTM_DELMDB);
    EXPECT_EQ(n[1].entries[0][0].ifindex, r.p1.dev->ifindex);
    sleep_ticks(2);
    EXPECT_EQ(r.find(G1), nullptr);
    // A host join alone: its delete expires the entry at once.
    EXPECT_EQ(r.add(entry4(r.bi(), G2)).first, 0);
    EXPECT_EQ(r.del(entry4(r.bi(), G2)).first, 0);
    sleep_ticks(2);
    EXPECT_EQ(r.find(G2), nullptr);
    // Layer-2 groups are reported permanent.
    EXPECT_EQ(r.add(entry_l2(r.p3.dev->ifindex, MDB_PERMANENT)).first, 0);
    n = r.notices();
    ASSERT_FALSE(n.empty());
    // The queue also holds the notices for adding and deleting G2, so the layer-2 group is taken
    // from the last one.
    const member& l2 = n.back().entries.at(0).at(0);
    EXPECT_EQ(l2.proto, 0);
    EXPECT_EQ(l2.state, MDB_PERMANENT);
}

// Fills the database with a random but repeatable mix of groups, then dumps it with varying reply
// sizes and compares each result with the bridge's own lists. The seed is fixed, so a failure can
// be run again with the same data.
TEST(bridge_mdb, dumps_split_anywhere_give_every_member_once)
{
    mdb_rig r;
    EXPECT_EQ(br_multicast_set_igmp_version(&r.b.br->multicast_ctx, 3), 0);
    std::mt19937 rng(1221);
    port_nic* ports[] = {&r.p1, &r.p2, &r.p3};
    for (u8 g = 1; g <= 40; g++) {
        const be32 group = ip4(239, 2, 0, g);
        // Groups 3, 6 and so on up to 39 are also joined by the host, which gives 13 entries whose
        // first member is not a port.
        if (g % 3 == 0) {
            EXPECT_EQ(r.add(entry4(r.bi(), group)).first, 0);
        }
        for (port_nic* p : ports) {
            if (rng() % 4 == 0)
                continue;
            eattrs a{.mode = BR_MCAST_EXCLUDE};
            // A port gets 0 to 11 sources. They are numbered from 1 for each port, so ports of one
            // group share sources and their S, G entries have several members, which gives a dump
            // places to stop inside an entry.
            for (unsigned s = 0, n = rng() % 12; s < n; s++)
                a.srcs.push_back(ip4(10, 3, g, u8(s + 1)));
            // The mode is drawn only when there are sources; with none it stays exclude, since
            // include with an empty list is refused.
            if (!a.srcs.empty())
                a.mode = int(rng() % 2);
            EXPECT_EQ(r.add(entry4(p->dev->ifindex, group, u8(rng() % 2)), &a).first, 0);
        }
    }
    // What the database holds: (group, source, vid, member).
    std::set<mkey> want;
    {
        spin_bh_guard g(&r.b.br->multicast_lock);
        net_bridge_mdb_entry* mp;
        hlist_for_each_entry(mp, &r.b.br->mdb_list, mdb_node) {
            if (mp->host_joined)
                want.insert({u32(mp->addr.dst.ip4), u32(mp->addr.src.ip4), mp->addr.vid, r.bi()});
            for (net_bridge_port_group* p = mp->ports; p; p = p->next)
                want.insert({u32(mp->addr.dst.ip4), u32(mp->addr.src.ip4), mp->addr.vid, p->key.port->dev->ifindex});
        }
    }
    // Some 90 port groups with 5.5 sources each on average give about 495 S, G members alone, so
    // 200 is a low bar. It makes sure that the dump is large enough to need splitting.
    ASSERT_GT(want.size(), 200u);
    bool split_inside = false;
    for (int round = 0; round < 12; round++) {
        // Round 0 uses the default part size; the others draw one from 3840 to 12839 bytes, so the
        // parts end at different members.
        const size_t size = round == 0 ? 0 : 3840 + rng() % 9000;
        auto msgs = r.dump(size);
        EXPECT_GT(msgs.size(), 1u) << "the dump takes several parts";
        // A multiset keeps duplicates. Equal sizes together with equal sets then mean that no
        // member is missing and none is reported twice.
        std::multiset<mkey> got;
        std::map<std::tuple<u32, u32, u16>, int> parts_of_entry;
        for (auto& m : msgs) {
            EXPECT_EQ(m.family, 0);
            for (auto& e : m.entries) {
                if (e.empty())
                    continue;
                // Counts how often an entry is opened. A count above one means that a later part
                // went on with an entry the previous part had left unfinished.
                parts_of_entry[{e[0].group, e[0].source, e[0].vid}]++;
                for (auto& mem : e) {
                    EXPECT_EQ(mem.group, e[0].group);
                    got.insert(mem.key());
                }
            }
        }
        for (auto& [k, n] : parts_of_entry)
            split_inside |= n > 1;
        EXPECT_EQ(got.size(), want.size()) << "reply size " << size;
        EXPECT_EQ(std::set<mkey>(got.begin(), got.end()), want) << "reply size " << size;
    }
    // Guards the test itself: without such a split in any of the twelve rounds, the resume path
    // inside an entry would not have been exercised.
    EXPECT_TRUE(split_inside) << "some dump resumed inside an entry";
}

TEST(bridge_mdb, snooping_and_router_port_changes_reach_the_group)
{
    mdb_rig r;
    auto f = load_frames();
    r.notices();
    // A report makes a temporary port group, learned by the kernel.
    r.p1.receive(f.at("igmp2_report_1"));
    auto n = r.notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, RTM_NEWMDB);
    EXPECT_EQ(n[0].family, 7);
    const member& m = n[0].entries.at(0).at(0);
    EXPECT_EQ(m.ifindex, r.p1.dev->ifindex);
    EXPECT_EQ(m.group, u32(ip4(239, 1, 2, 3)));
    EXPECT_EQ(m.state, MDB_TEMPORARY);
    EXPECT_EQ(m.rtprot, BR_RTPROT_KERNEL);
    // A query from another querier makes its port a router port.
    r.p3.receive(f.at("igmp_query_foreign"));
    // A router port change is announced in the same message type as a group, with the port under
    // MDBA_ROUTER and no entries.
    n = r.notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, RTM_NEWMDB);
    EXPECT_EQ(n[0].family, 7);
    EXPECT_TRUE(n[0].entries.empty());
    EXPECT_EQ(n[0].router_ifindex, (std::vector<int>{r.p3.dev->ifindex}));
    // The dump lists the router port with its timers and type.
    auto d = r.dump();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].router_ifindex, (std::vector<int>{r.p3.dev->ifindex}));
    auto& rp = d[0].routers[0];
    ASSERT_NE(nl_find(rp, MDBA_ROUTER_PATTR_TIMER), nullptr);
    EXPECT_GT(nl_find(rp, MDBA_ROUTER_PATTR_TIMER)->u32v(), 0u);
    EXPECT_EQ(nl_find(rp, MDBA_ROUTER_PATTR_TYPE)->u8v(), MDB_RTR_TYPE_TEMP_QUERY);
    // The query was IGMP, so the port is a router port for IPv4 alone and the IPv6 timer attribute
    // is left out.
    EXPECT_NE(nl_find(rp, MDBA_ROUTER_PATTR_INET_TIMER), nullptr);
    EXPECT_EQ(nl_find(rp, MDBA_ROUTER_PATTR_INET6_TIMER), nullptr);
    // Turning the port's router mode off ends it.
    EXPECT_EQ(br_multicast_set_port_router(&r.b.port(r.p3)->multicast_ctx, MDB_RTR_TYPE_DISABLED), 0);
    n = r.notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, RTM_DELMDB);
    EXPECT_EQ(n[0].router_ifindex, (std::vector<int>{r.p3.dev->ifindex}));
    // A permanent router port is announced when set.
    EXPECT_EQ(br_multicast_set_port_router(&r.b.port(r.p2)->multicast_ctx, MDB_RTR_TYPE_PERM), 0);
    n = r.notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].type, RTM_NEWMDB);
    EXPECT_EQ(n[0].router_ifindex, (std::vector<int>{r.p2.dev->ifindex}));
    // The learned group expires after the membership interval (260 s).
    sleep_ticks(300 * HZ);
    n = r.notices();
    bool gone = false;
    for (auto& x : n)
        for (auto& e : x.entries)
            for (auto& mem : e)
                gone |= x.type == RTM_DELMDB && mem.ifindex == r.p1.dev->ifindex && mem.group == u32(ip4(239, 1, 2, 3));
    EXPECT_TRUE(gone);
    // A port leaving the bridge takes its groups along, announced.
    EXPECT_EQ(r.add(entry4(r.p2.dev->ifindex, G1, MDB_PERMANENT)).first, 0);
    r.notices();
    // Even a permanent group does not outlive its port's membership of the bridge. The device
    // itself remains, so its ifindex can still be compared with the notices.
    EXPECT_EQ(r.b.del(r.p2), 0);
    n = r.notices();
    bool del_g1 = false, del_rtr = false;
    for (auto& x : n) {
        for (auto& e : x.entries)
            for (auto& mem : e)
                del_g1 |= x.type == RTM_DELMDB && mem.group == u32(G1);
        del_rtr |= x.type == RTM_DELMDB && x.router_ifindex == std::vector<int>{r.p2.dev->ifindex};
    }
    EXPECT_TRUE(del_g1);
    EXPECT_TRUE(del_rtr);
}

}  // namespace
}  // namespace brtest
