// Nexthop objects over a NETLINK_ROUTE socket, each test in a namespace of
// its own: refused requests answer with their error and message; groups
// get their weights and thresholds; routes by object id are looked up,
// dumped and deleted through the object; removing members shrinks and
// finally deletes their groups; selection follows the weights and skips
// members whose neighbour failed; device events remove the objects of a
// device; the notifier chain replays the objects to a new block. Every
// message of the exchange is read back by the protocol analyser.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "nexthop_fixture.h"
#include "support/console_capture.h"

#include <orvek/byteorder.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/neighbour.h>
#include <orvek/netdevice.h>
#include <orvek/nexthop.h>
#include <orvek/notifier.h>
#include <orvek/rtnetlink.h>
#include <orvek/workqueue.h>

namespace {

using namespace orvek;
using namespace rtnltest;
using nhtest::ip4;

// Exercises nexthop objects from both ends: requests go in through netlink, and results are read
// from the replies, from route lookups and from the kernel's own structures. nh_req() and
// route_req() start a message, the caller adds attributes, and fix() must come last before ask()
// or request() sends it. The Nexthop fixture wraps the common requests, so a test mostly creates
// singles, then groups of them, then routes that name an object by id, in that order because each
// step refers to the one before. Code that touches kernel structures directly takes the RTNL lock
// or an RCU read section around the access.
msg_builder nh_req(u16 type, u16 flags, u8 family = 2, u32 seq = 1)
{
    msg_builder m(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags), seq);
    nhmsg h{};
    h.nh_family = family;
    h.nh_protocol = RTPROT_STATIC;
    // Get and delete requests carry no protocol; a get with one set is refused with "Invalid
    // values in header".
    if (type != RTM_NEWNEXTHOP)
        h.nh_protocol = 0;
    m.raw(&h, sizeof(h));
    return m;
}

// Weights go out as given, one less than the weight they stand for: {2, 2} is member 2 with weight
// 3.
msg_builder& group_attr(msg_builder& m, std::vector<std::pair<u32, u8>> members)
{
    std::vector<nexthop_grp> g;
    for (auto [id, weight] : members)
        g.push_back(nexthop_grp{id, weight, 0, 0});
    return m.attr(NHA_GROUP, g.data(), g.size() * sizeof(nexthop_grp));
}

msg_builder route_req(u16 type, u16 flags, u32 dst, u8 dst_len, u8 rt_type = RTN_UNICAST)
{
    msg_builder m(type, u16(NLM_F_REQUEST | NLM_F_ACK | flags), 1);
    rtmsg r{};
    r.rtm_family = 2;
    r.rtm_dst_len = dst_len;
    r.rtm_table = RT_TABLE_MAIN;
    r.rtm_protocol = RTPROT_STATIC;
    r.rtm_scope = RT_SCOPE_UNIVERSE;
    r.rtm_type = rt_type;
    m.raw(&r, sizeof(r));
    m.u32a(RTA_DST, u32(cpu_to_be32(dst)));
    return m;
}

// The attributes begin right after the fixed header. The payload must be at least that long, or
// the unsigned subtraction wraps.
std::vector<attr_view> nh_attrs(const nl_msg& m)
{
    return attrs(m.payload.data() + sizeof(nhmsg), m.payload.size() - sizeof(nhmsg));
}
u32 nh_id_of(const nl_msg& m)
{
    auto v = nh_attrs(m);
    const attr_view* a = find_attr(v, NHA_ID);
    // 0 can stand for "no id attribute" because it is not a valid object id; a get of id 0 is
    // refused.
    return a ? a->u32v() : 0;
}
std::vector<nexthop_grp> group_of(const nl_msg& m)
{
    auto v = nh_attrs(m);
    std::vector<nexthop_grp> out;
    if (const attr_view* a = find_attr(v, NHA_GROUP)) {
        // The division drops a trailing partial entry, and a message without the attribute gives
        // an empty list. The entries are copied out because the payload is a plain byte buffer
        // with no promise of alignment.
        out.resize(a->data.size() / sizeof(nexthop_grp));
        std::memcpy(out.data(), a->data.data(), out.size() * sizeof(nexthop_grp));
    }
    return out;
}

class Nexthop : public nhtest::NexthopTest {
protected:
    net_device* nic = nullptr;

    // Makes just the NIC and no objects, so each test picks its own ids from an empty set.
    void SetUp() override
    {
        NexthopTest::SetUp();
        nic = up_nic(ip4(10, 1, 0, 2), 24);
    }

    ack add_blackhole(u32 id)
    {
        msg_builder m = nh_req(RTM_NEWNEXTHOP, NLM_F_CREATE);
        m.u32a(NHA_ID, id);
        // A flag attribute: its presence is the whole message, so it has no data. No device is
        // named, since a blackhole with one is refused.
        m.attr(NHA_BLACKHOLE, nullptr, 0);
        m.fix();
        return ask(fd, m);
    }
    ack add_group(u32 id, std::vector<std::pair<u32, u8>> members, u16 flags = NLM_F_CREATE)
    {
        // Family 0 is required here, as a group sent with family 2 is refused. The flags are a
        // parameter so that a test can also ask for a replace.
        msg_builder m = nh_req(RTM_NEWNEXTHOP, flags, 0);
        m.u32a(NHA_ID, id);
        group_attr(m, std::move(members));
        m.fix();
        return ask(fd, m);
    }
    ack del_nexthop(u32 id)
    {
        msg_builder m = nh_req(RTM_DELNEXTHOP, 0, 0);
        m.u32a(NHA_ID, id);
        m.fix();
        return ask(fd, m);
    }
    // The route names nothing but the object, so the device and gateway that lookup() reports come
    // from the object. NLM_F_EXCL turns a second route for the same prefix into an error instead
    // of a change.
    ack add_route(u32 dst, u8 len, u32 nhid, u8 rt_type = RTN_UNICAST)
    {
        msg_builder m = route_req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, dst, len, rt_type);
        m.u32a(RTA_NH_ID, nhid);
        m.fix();
        return ask(fd, m);
    }
    // Takes the RTNL lock itself, so it must not be called with the lock held. It gives back a
    // bool and not the pointer, which would not be protected after the unlock.
    bool exists(u32 id)
    {
        rtnl_lock();
        bool found = nexthop_find_by_id(ns, id) != nullptr;
        rtnl_unlock();
        return found;
    }
    // The answer of an output lookup: error, device and gateway of the path.
    struct answer {
        // When err is not 0, dev is null and gw is 0.
        int err;
        net_device* dev;
        be32 gw;
    };
    answer lookup(u32 daddr, u32 hash = 0, int oif = 0)
    {
        ipv4_flow fl4{};
        fl4.daddr = cpu_to_be32(daddr);
        fl4.flowi4_oif = oif;
        fib_result res{};
        rcu_read_lock();
        // LOOKUP_F_NOREF takes no reference on the route info, so all reading of res has to happen
        // before rcu_read_unlock(); the device and gateway are copied out for that reason.
        int err = fib_lookup(ns, &fl4, &res, LOOKUP_F_NOREF);
        answer a{err, nullptr, be32(0)};
        if (!err) {
            // The lookup itself settles a single path. The hash matters just for a group of two or
            // more, where the path is chosen a second time from it.
            if (fib_info_num_path(res.fi) > 1)
                fib_select_multipath(&res, int(hash));
            a.dev = res.nhc->nhc_dev;
            a.gw = res.nhc->nhc_gw.ipv4;
        }
        rcu_read_unlock();
        return a;
    }
};

// One malformed create request and the answer it must get. The header fields are spelled out
// because several cases are wrong in the header itself.
struct refused {
    const char* what;
    u16 flags;
    u8 family;
    u8 scope;
    u32 hdr_flags;
    // Sends 4 bytes of the header in place of all of it.
    bool short_header;
    std::vector<std::pair<u16, std::vector<u8>>> attrs;
    int error;
    // Null means that only the error code is compared; an empty string asserts that the answer
    // carries no text.
    const char* msg;
};

// Keeps the bytes in memory order. A gateway has to be in network order already, as u32(ip4(...))
// is, while an interface index or object id goes in host order.
std::vector<u8> u32b(u32 v)
{
    std::vector<u8> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}
std::vector<u8> u16b(u16 v)
{
    std::vector<u8> b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
}
std::vector<u8> grpb(std::vector<nexthop_grp> g)
{
    std::vector<u8> b(g.size() * sizeof(nexthop_grp));
    std::memcpy(b.data(), g.data(), b.size());
    return b;
}

TEST_F(Nexthop, MalformedCreateRequestsAreRefused)
{
    // The cases below lean on these four: singles 1 and 2 as valid members, blackhole 3 for the
    // mixed group, and group 10 for the group within a group.
    ASSERT_EQ(add_single(1, nic, ip4(10, 1, 0, 1)).error, 0);
    ASSERT_EQ(add_single(2, nic, ip4(10, 1, 0, 3)).error, 0);
    ASSERT_EQ(add_blackhole(3).error, 0);
    ASSERT_EQ(add_group(10, {{1, 0}, {2, 0}}).error, 0);
    const u32 oif = u32(nic->ifindex);
    const std::vector<u8> gw = u32b(u32(ip4(10, 1, 0, 1)));
    const std::vector<u8> none;
    // Each request is meant to fail at the check it is named for. In the weight case, 255 would
    // stand for a weight of 256, one more than a byte can hold.
    const refused cases[] = {
        {"header cut short", NLM_F_CREATE, 2, 0, 0, true, {}, -EINVAL, "Invalid header length"},
        {"scope set", NLM_F_CREATE, 2, 253, 0, false, {{NHA_OIF, u32b(oif)}}, -EINVAL,
         "Invalid values in ancillary header"},
        {"dead flag", NLM_F_CREATE, 2, 0, RTNH_F_DEAD, false, {{NHA_OIF, u32b(oif)}}, -EINVAL,
         "Invalid nexthop flags in ancillary header"},
        {"family 7", NLM_F_CREATE, 7, 0, 0, false, {{NHA_OIF, u32b(oif)}}, -EINVAL, "Invalid address family"},
        {"family 0 without group", NLM_F_CREATE, 0, 0, 0, false, {{NHA_OIF, u32b(oif)}}, -EINVAL,
         "Invalid address family"},
        {"group of family 2", NLM_F_CREATE, 2, 0, 0, false, {{NHA_GROUP, grpb({{1, 0, 0, 0}})}}, -EINVAL,
         "Invalid family for group"},
        {"group type 2", NLM_F_CREATE, 0, 0, 0, false,
         {{NHA_GROUP, grpb({{1, 0, 0, 0}})}, {NHA_GROUP_TYPE, u16b(2)}}, -EINVAL, "Invalid group type"},
        {"group of 5 bytes", NLM_F_CREATE, 0, 0, 0, false, {{NHA_GROUP, std::vector<u8>(5, 0)}}, -EINVAL,
         "Invalid length for nexthop group attribute"},
        {"group reserved field", NLM_F_CREATE, 0, 0, 0, false, {{NHA_GROUP, grpb({{1, 0, 1, 0}})}}, -EINVAL,
         "Reserved fields in nexthop_grp must be 0"},
        {"group weight 255", NLM_F_CREATE, 0, 0, 0, false, {{NHA_GROUP, grpb({{1, 255, 0, 0}})}}, -EINVAL,
         "Invalid value for weight"},
        {"group repeating an id", NLM_F_CREATE, 0, 0, 0, false,
         {{NHA_GROUP, grpb({{1, 0, 0, 0}, {2, 0, 0, 0}, {1, 0, 0, 0}})}}, -EINVAL,
         "Nexthop id can not be used twice in a group"},
        {"group of an unknown id", NLM_F_CREATE, 0, 0, 0, false, {{NHA_GROUP, grpb({{77, 0, 0, 0}})}}, -EINVAL,
         "Invalid nexthop id"},
        {"group in a group", NLM_F_CREATE, 0, 0, 0, false, {{NHA_GROUP, grpb({{10, 0, 0, 0}})}}, -EINVAL,
         "Hash-threshold group can not be a nexthop within a group"},
        {"blackhole among two", NLM_F_CREATE, 0, 0, 0, false,
         {{NHA_GROUP, grpb({{1, 0, 0, 0}, {3, 0, 0, 0}})}}, -EINVAL,
         "Blackhole nexthop can not be used in a group with more than 1 path"},
        {"group with a device", NLM_F_CREATE, 0, 0, 0, false,
         {{NHA_GROUP, grpb({{1, 0, 0, 0}})}, {NHA_OIF, u32b(oif)}}, -EINVAL,
         "No other attributes can be set in nexthop groups"},
        {"blackhole with a device", NLM_F_CREATE, 2, 0, 0, false, {{NHA_BLACKHOLE, none}, {NHA_OIF, u32b(oif)}},
         -EINVAL, "Blackhole attribute can not be used with gateway, oif, encap or fdb"},
        {"fdb with a device", NLM_F_CREATE, 2, 0, 0, false, {{NHA_FDB, none}, {NHA_OIF, u32b(oif)}}, -EINVAL,
         "Fdb attribute can not be used with encap, oif or blackhole"},
        {"no device", NLM_F_CREATE, 2, 0, 0, false, {{NHA_GATEWAY, gw}}, -EINVAL,
         "Device attribute required for non-blackhole and non-fdb nexthops"},
        {"unknown device", NLM_F_CREATE, 2, 0, 0, false, {{NHA_OIF, u32b(9999)}}, -EINVAL, "Invalid device index"},
        {"gateway of 3 bytes", NLM_F_CREATE, 2, 0, 0, false, {{NHA_OIF, u32b(oif)}, {NHA_GATEWAY, {10, 1, 0}}},
         -EINVAL, "Invalid gateway"},
        {"onlink without gateway", NLM_F_CREATE, 2, 0, RTNH_F_ONLINK, false, {{NHA_OIF, u32b(oif)}}, -EINVAL,
         "ONLINK flag can not be set for nexthop without a gateway"},
        {"dump-only attribute", NLM_F_CREATE, 2, 0, 0, false, {{NHA_OIF, u32b(oif)}, {NHA_GROUPS, none}}, -EINVAL,
         nullptr},
        {"replace without id", NLM_F_CREATE | NLM_F_REPLACE, 2, 0, 0, false, {{NHA_OIF, u32b(oif)}}, -EINVAL,
         "Replace requires nexthop id"},
        {"replace of an unknown id without create", NLM_F_REPLACE, 2, 0, 0, false,
         {{NHA_ID, u32b(50)}, {NHA_OIF, u32b(oif)}}, -ENOENT, "Replace specified without create and no entry exists"},
        {"id 1 again", NLM_F_CREATE, 2, 0, 0, false, {{NHA_ID, u32b(1)}, {NHA_OIF, u32b(oif)}}, -EEXIST, ""},
        {"IPv6 object on a device without IPv6 state", NLM_F_CREATE, 10, 0, 0, false, {{NHA_OIF, u32b(oif)}},
         -ENODEV, nullptr},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.what);
        msg_builder m(RTM_NEWNEXTHOP, u16(NLM_F_REQUEST | NLM_F_ACK | c.flags), 1);
        nhmsg h{};
        h.nh_family = c.family;
        h.nh_scope = c.scope;
        h.nh_flags = c.hdr_flags;
        // The short form passes 4 bytes of the header, so the length check has to refuse it before
        // any field is used.
        m.raw(&h, c.short_header ? 4 : sizeof(h));
        for (const auto& [type, data] : c.attrs)
            m.attr(type, data.data(), data.size());
        m.fix();
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, c.error);
        if (c.msg) {
            EXPECT_EQ(a.msg, c.msg);
        }
    }
    // Nothing refused was linked: the tree holds the four objects.
    for (u32 id : {50u, 77u})
        EXPECT_FALSE(exists(id));
}

TEST_F(Nexthop, GroupWeightsBecomeThresholdsAndReadBack)
{
    ASSERT_EQ(add_single(1, nic, ip4(10, 1, 0, 1)).error, 0);
    ASSERT_EQ(add_single(2, nic, ip4(10, 1, 0, 3)).error, 0);
    ASSERT_EQ(add_group(5, {{1, 0}, {2, 2}}).error, 0);
    rtnl_lock();
    nexthop* g = nexthop_find_by_id(ns, 5);
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(g->is_group);
    nh_grp_table* nhg = g->nh_grp;
    EXPECT_TRUE(nhg->hash_threshold);
    EXPECT_TRUE(nhg->has_v4);
    ASSERT_EQ(nhg->num_nh, 2);
    // The kernel stores the real weight, one above the byte that was sent: 0 becomes 1 and 2
    // becomes 3.
    EXPECT_EQ(nhg->nh_entries[0].weight, 1);
    EXPECT_EQ(nhg->nh_entries[1].weight, 3);
    // A bound is the running weight over the total, scaled to 2^31, minus 1. With weights 1 and 3
    // the first is 2^31 * 1 / 4 - 1 = 536870911 and the last is 2^31 - 1 = 2147483647, so the last
    // member catches every remaining 31-bit hash.
    EXPECT_EQ(atomic_read(&nhg->nh_entries[0].hthr_upper_bound), 536870911);
    EXPECT_EQ(atomic_read(&nhg->nh_entries[1].hthr_upper_bound), 2147483647);
    rtnl_unlock();

    msg_builder get = nh_req(RTM_GETNEXTHOP, 0, 0, 7);
    get.u32a(NHA_ID, 5);
    get.fix();
    auto r = request(fd, get);
    ASSERT_GE(r.size(), 1u);
    ASSERT_EQ(r[0].h.nlmsg_type, RTM_NEWNEXTHOP);
    EXPECT_EQ(r[0].h.nlmsg_seq, 7u);
    EXPECT_EQ(nh_id_of(r[0]), 5u);
    // The reply uses the wire form again, so the weights read 0 and 2 and not the stored 1 and 3.
    auto members = group_of(r[0]);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].id, 1u);
    EXPECT_EQ(members[0].weight, 0);
    EXPECT_EQ(members[1].id, 2u);
    EXPECT_EQ(members[1].weight, 2);

    // A single reads back with its family, device and gateway.
    msg_builder get1 = nh_req(RTM_GETNEXTHOP, 0, 0);
    get1.u32a(NHA_ID, 1);
    get1.fix();
    r = request(fd, get1);
    ASSERT_GE(r.size(), 1u);
    nhmsg h;
    std::memcpy(&h, r[0].payload.data(), sizeof(h));
    EXPECT_EQ(h.nh_family, 2);
    EXPECT_EQ(h.nh_protocol, RTPROT_STATIC);
    auto v = nh_attrs(r[0]);
    ASSERT_NE(find_attr(v, NHA_OIF), nullptr);
    EXPECT_EQ(find_attr(v, NHA_OIF)->u32v(), u32(nic->ifindex));
    ASSERT_NE(find_attr(v, NHA_GATEWAY), nullptr);
    EXPECT_EQ(find_attr(v, NHA_GATEWAY)->u32v(), u32(ip4(10, 1, 0, 1)));
}

TEST_F(Nexthop, GetAndDeleteRequestsAreChecked)
{
    ASSERT_EQ(add_blackhole(4).error, 0);
    // with_id set to false leaves the attribute out, which is a different error from sending id 0.
    struct {
        const char* what;
        u16 type;
        bool with_id;
        u32 id;
        u8 protocol;
        int error;
        const char* msg;
    } cases[] = {
        {"get of id 0", RTM_GETNEXTHOP, true, 0, 0, -EINVAL, "Invalid nexthop id"},
        {"get without id", RTM_GETNEXTHOP, false, 0, 0, -EINVAL, "Nexthop id is missing"},
        {"get with a protocol", RTM_GETNEXTHOP, true, 4, 3, -EINVAL, "Invalid values in header"},
        {"get of an unknown id", RTM_GETNEXTHOP, true, 9, 0, -ENOENT, ""},
        {"delete without id", RTM_DELNEXTHOP, false, 0, 0, -EINVAL, "Nexthop id is missing"},
        {"delete of an unknown id", RTM_DELNEXTHOP, true, 9, 0, -ENOENT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        msg_builder m(c.type, u16(NLM_F_REQUEST | NLM_F_ACK), 1);
        nhmsg h{};
        h.nh_protocol = c.protocol;
        m.raw(&h, sizeof(h));
        if (c.with_id)
            m.u32a(NHA_ID, c.id);
        m.fix();
        ack a = ask(fd, m);
        EXPECT_EQ(a.error, c.error);
        EXPECT_EQ(a.msg, c.msg);
    }
    // The get with a protocol named object 4 and was refused, so the object must still be there.
    // The delete that follows is the well-formed counterpart to the refused ones.
    EXPECT_TRUE(exists(4));
    EXPECT_EQ(del_nexthop(4).error, 0);
    EXPECT_FALSE(exists(4));
}

TEST_F(Nexthop, RoutesByIdLookUpDumpAndDeleteThroughTheObject)
{
    ASSERT_EQ(add_blackhole(1).error, 0);
    ASSERT_EQ(add_single(2, nic, ip4(10, 1, 0, 1)).error, 0);
    EXPECT_EQ(add_route(0x0B000000u, 8, 1).error, 0);
    EXPECT_EQ(add_route(0x0C000000u, 8, 2).error, 0);
    ack unknown = add_route(0x0D000000u, 8, 99);
    EXPECT_EQ(unknown.error, -EINVAL);
    EXPECT_EQ(unknown.msg, "Nexthop id does not exist");

    // The route was added as unicast; the blackhole answer, and the blackhole type in the dump
    // below, come from the object behind it.
    EXPECT_EQ(lookup(0x0B010101u).err, -EINVAL) << "a blackhole object answers as a blackhole route";
    answer a = lookup(0x0C010101u);
    ASSERT_EQ(a.err, 0);
    EXPECT_EQ(a.dev, nic);
    EXPECT_EQ(a.gw, ip4(10, 1, 0, 1));

    // The dump lists both routes with their object ids; the blackhole one
    // with type blackhole.
    msg_builder d(RTM_GETROUTE, u16(NLM_F_REQUEST | NLM_F_DUMP), 2);
    rtmsg r{};
    r.rtm_family = 2;
    d.raw(&r, sizeof(r));
    d.fix();
    std::map<u32, std::pair<u32, u8>> by_dst;
    for (const nl_msg& m : request(fd, d)) {
        if (m.h.nlmsg_type != RTM_NEWROUTE)
            continue;
        rtmsg rm;
        std::memcpy(&rm, m.payload.data(), sizeof(rm));
        auto v = attrs(m.payload.data() + sizeof(rm), m.payload.size() - sizeof(rm));
        const attr_view* nhid = find_attr(v, RTA_NH_ID);
        const attr_view* dst = find_attr(v, RTA_DST);
        // The dump may also hold routes that use no object, such as the one for the NIC's own
        // subnet; they carry no object id and are passed over.
        if (nhid && dst)
            by_dst[be32_to_cpu(be32(dst->u32v()))] = {nhid->u32v(), rm.rtm_type};
    }
    EXPECT_EQ(by_dst[0x0B000000u], std::make_pair(1u, u8(RTN_BLACKHOLE)));
    EXPECT_EQ(by_dst[0x0C000000u], std::make_pair(2u, u8(RTN_UNICAST)));

    // A delete naming another object does not match; naming its own does.
    msg_builder del = route_req(RTM_DELROUTE, 0, 0x0C000000u, 8);
    del.u32a(RTA_NH_ID, 1);
    del.fix();
    EXPECT_EQ(ask(fd, del).error, -ESRCH);
    msg_builder del2 = route_req(RTM_DELROUTE, 0, 0x0C000000u, 8);
    del2.u32a(RTA_NH_ID, 2);
    del2.fix();
    EXPECT_EQ(ask(fd, del2).error, 0);
    EXPECT_NE(lookup(0x0C010101u).err, 0);

    // Deleting the object takes its routes with it.
    EXPECT_EQ(del_nexthop(1).error, 0);
    // Before the delete this address gave -EINVAL from the blackhole. -ENETUNREACH now means that
    // no route matches any more.
    EXPECT_EQ(lookup(0x0B010101u).err, -ENETUNREACH);
}

// Routes through one object with the same attributes share a fib_info;
// one without metrics never takes another's metrics with it.
TEST_F(Nexthop, RoutesThroughAnObjectShareAttributesButNotMetrics)
{
    ASSERT_EQ(add_single(2, nic, ip4(10, 1, 0, 1)).error, 0);
    ASSERT_EQ(add_route(0x0C000000u, 8, 2).error, 0);
    ASSERT_EQ(add_route(0x0D000000u, 8, 2).error, 0);
    msg_builder m = route_req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, 0x0E000000u, 8, RTN_UNICAST);
    m.u32a(RTA_NH_ID, 2);
    // One nested metric: length 8, metric 2 (path MTU), 1400.
    u8 mtu[8];
    // An attribute header is 4 bytes, a length and a type, and the length counts the header too: 4
    // + 4 for the value makes 8.
    u16 hdr[2] = {8, RTAX_MTU};
    u32 value = 1400;
    std::memcpy(mtu, hdr, 4);
    std::memcpy(mtu + 4, &value, 4);
    m.attr(RTA_METRICS, mtu, sizeof(mtu));
    m.fix();
    ASSERT_EQ(ask(fd, m).error, 0);
    // Added after the route with the metric, so that the search for a matching fib_info meets that
    // one as well and has to pass it over.
    ASSERT_EQ(add_route(0x0F000000u, 8, 2).error, 0);
    // The pointer is used after the RCU section has ended. It stays valid because the routes that
    // hold the info are not removed during the test.
    auto info_of = [&](u32 daddr) {
        ipv4_flow fl4{};
        fl4.daddr = cpu_to_be32(daddr);
        fib_result res{};
        rcu_read_lock();
        EXPECT_EQ(fib_lookup(ns, &fl4, &res, LOOKUP_F_NOREF), 0);
        rcu_read_unlock();
        return res.fi;
    };
    fib_info* shared = info_of(0x0C010101u);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(info_of(0x0D010101u), shared);
    EXPECT_EQ(info_of(0x0F010101u), shared);
    // One reference for each of 12/8, 13/8 and 15/8; the 14/8 route with its own metrics holds a
    // separate info.
    EXPECT_EQ(refcount_read(&shared->fib_treeref), 3u);
    fib_info* with_mtu = info_of(0x0E010101u);
    ASSERT_NE(with_mtu, nullptr);
    EXPECT_NE(with_mtu, shared);
    // Metric types start at 1 and the array at 0, hence the - 1.
    EXPECT_EQ(with_mtu->fib_metrics->metrics[RTAX_MTU - 1], 1400u);
    EXPECT_EQ(shared->fib_metrics->metrics[RTAX_MTU - 1], 0u);
}

TEST_F(Nexthop, AnObjectWithoutUsablePathLeavesTheNextAliasOfItsLeaf)
{
    net_device* nic2 = up_nic(ip4(10, 2, 0, 2), 24);
    ASSERT_EQ(add_single(1, nic, ip4(10, 1, 0, 1)).error, 0);
    ASSERT_EQ(add_single(2, nic2, ip4(10, 2, 0, 1)).error, 0);
    // 10.0.0.0/16 and 10.0.0.0/8 share their leaf key.
    EXPECT_EQ(add_route(0x0A000000u, 16, 1).error, 0);
    EXPECT_EQ(add_route(0x0A000000u, 8, 2).error, 0);
    answer a = lookup(0x0A000101u);
    ASSERT_EQ(a.err, 0);
    EXPECT_EQ(a.dev, nic);
    // A flow bound to the second link finds no usable path in the /16's
    // object and goes on with the /8.
    a = lookup(0x0A000101u, 0, nic2->ifindex);
    ASSERT_EQ(a.err, 0);
    EXPECT_EQ(a.dev, nic2);
    // The gateway shows that the path came from object 2 through the /8, not from object 1 with
    // another device.
    EXPECT_EQ(a.gw, ip4(10, 2, 0, 1));
}

TEST_F(Nexthop, RemovingMembersShrinksThenDeletesTheGroup)
{
    int listener = route_socket(1u << (RTNLGRP_NEXTHOP - 1));
    ASSERT_EQ(add_single(1, nic, ip4(10, 1, 0, 1)).error, 0);
    ASSERT_EQ(add_single(2, nic, ip4(10, 1, 0, 3)).error, 0);
    ASSERT_EQ(add_group(6, {{1, 0}, {2, 0}}).error, 0);
    EXPECT_EQ(add_route(0x0E000000u, 8, 6).error, 0);
    // Throws away the announcements of the objects made above, so that the next drain holds just
    // what the delete causes.
    drain(listener);

    EXPECT_EQ(del_nexthop(1).error, 0);
    auto seen = drain(listener);
    // The member's delete, then the shrunk group.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].h.nlmsg_type, RTM_DELNEXTHOP);
    EXPECT_EQ(nh_id_of(seen[0]), 1u);
    EXPECT_EQ(seen[1].h.nlmsg_type, RTM_NEWNEXTHOP);
    EXPECT_EQ(nh_id_of(seen[1]), 6u);
    auto members = group_of(seen[1]);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].id, 2u);
    answer a = lookup(0x0E010101u);
    ASSERT_EQ(a.err, 0);
    // The route still names group 6, whose one remaining member now answers.
    EXPECT_EQ(a.gw, ip4(10, 1, 0, 3));

    // The only member's delete deletes the group too, and its route.
    EXPECT_EQ(del_nexthop(2).error, 0);
    seen = drain(listener);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].h.nlmsg_type, RTM_DELNEXTHOP);
    EXPECT_EQ(nh_id_of(seen[0]), 2u);
    EXPECT_EQ(seen[1].h.nlmsg_type, RTM_DELNEXTHOP);
    EXPECT_EQ(nh_id_of(seen[1]), 6u);
    EXPECT_FALSE(exists(6));
    EXPECT_EQ(lookup(0x0E010101u).err, -ENETUNREACH);
}

TEST_F(Nexthop, FlowsFollowTheWeights)
{
    ASSERT_EQ(add_single(1, nic, ip4(10, 1, 0, 1)).error, 0);
    ASSERT_EQ(add_single(2, nic, ip4(10, 1, 0, 3)).error, 0);
    ASSERT_EQ(add_single(3, nic, ip4(10, 1, 0, 4)).error, 0);
    // The weights are 1, 2 and 5, so the total is 8 and the upper bounds are 268435455, 805306367
    // and 2147483647.
    ASSERT_EQ(add_group(7, {{1, 0}, {2, 1}, {3, 4}}).error, 0);
    // A fixed seed gives the same hashes on every run, so the result does not vary.
    std::mt19937 rng(7);
    std::map<u32, int> hits;
    constexpr int flows = 100000;
    rcu_read_lock();
    // The lookup and all selections share one RCU section, as the group pointer is not referenced.
    nexthop* g = nexthop_find_by_id(ns, 7);
    ASSERT_NE(g, nullptr);
    for (int i = 0; i < flows; i++)
        hits[nexthop_select_path(g, int(rng() >> 1))->id]++;
    rcu_read_unlock();
    // 100000 flows give a standard deviation of about 0.0015 for the largest share, so a tolerance
    // of 0.01 is wide enough for chance and still tells the weights apart.
    const double want[] = {1.0 / 8, 2.0 / 8, 5.0 / 8};
    for (u32 id = 1; id <= 3; id++)
        EXPECT_NEAR(double(hits[id]) / flows, want[id - 1], 0.01) << "member " << id;
}

TEST_F(Nexthop, MembersWithFailedNeighboursAreSkipped)
{
    const be32 gws[] = {ip4(10, 1, 0, 1), ip4(10, 1, 0, 3), ip4(10, 1, 0, 4)};
    for (u32 i = 0; i < 3; i++)
        ASSERT_EQ(add_single(i + 1, nic, gws[i]).error, 0);
    ASSERT_EQ(add_group(8, {{1, 0}, {2, 0}, {3, 0}}).error, 0);
    neigh_table* arp = neigh_tables[NEIGH_TBL_ARP];
    // The references from neigh_create() are kept until after the selections, then dropped in the
    // last loop.
    neighbour* dead[2];
    rtnl_lock();
    for (int i = 0; i < 2; i++) {
        dead[i] = neigh_create(arp, &gws[i], nic);
        ASSERT_FALSE(IS_ERR(dead[i]));
        // Sets the state by hand, with no link-layer address, instead of waiting for address
        // resolution to fail.
        ASSERT_EQ(neigh_update(dead[i], nullptr, NUD_UNREACHABLE, NEIGH_UPD_ADMIN, 0), 0);
    }
    rtnl_unlock();
    std::mt19937 rng(9);
    rcu_read_lock();
    nexthop* g = nexthop_find_by_id(ns, 8);
    ASSERT_NE(g, nullptr);
    // With equal weights about two thirds of these hashes fall in the ranges of members 1 and 2,
    // yet all of them must end at member 3.
    for (int i = 0; i < 1000; i++)
        EXPECT_EQ(nexthop_select_path(g, int(rng() >> 1))->id, 3u);
    rcu_read_unlock();
    for (neighbour* n : dead)
        neigh_release(n);
}

TEST_F(Nexthop, DeviceDownRemovesItsObjectsButKeepsBlackholes)
{
    ASSERT_EQ(add_single(1, nic, ip4(10, 1, 0, 1)).error, 0);
    ASSERT_EQ(add_blackhole(2).error, 0);
    rtnl_lock();
    // Clears just the up flag. Object 1 uses this NIC and goes with it, while the blackhole was
    // created without naming a device.
    EXPECT_EQ(dev_change_flags(nic, nic->flags & ~IFF_UP, nullptr), 0);
    rtnl_unlock();
    EXPECT_FALSE(exists(1));
    EXPECT_TRUE(exists(2));
}

TEST_F(Nexthop, DumpsFilterByDeviceAndGroups)
{
    ASSERT_EQ(add_single(1, nic, ip4(10, 1, 0, 1)).error, 0);
    ASSERT_EQ(add_blackhole(2).error, 0);
    ASSERT_EQ(add_group(3, {{1, 0}}).error, 0);
    // Sends a dump with the given filters and returns the ids in the order received, so the
    // comparisons below check the order as well. An empty data vector sends a bare flag attribute.
    auto dump = [&](std::vector<std::pair<u16, std::vector<u8>>> filters) {
        msg_builder m(RTM_GETNEXTHOP, u16(NLM_F_REQUEST | NLM_F_DUMP), 3);
        nhmsg h{};
        m.raw(&h, sizeof(h));
        for (const auto& [type, data] : filters)
            m.attr(type, data.data(), data.size());
        m.fix();
        std::vector<u32> ids;
        for (const nl_msg& r : request(fd, m)) {
            if (r.h.nlmsg_type == RTM_NEWNEXTHOP) {
                EXPECT_TRUE(r.h.nlmsg_flags & NLM_F_MULTI);
                ids.push_back(nh_id_of(r));
            }
        }
        return ids;
    };
    EXPECT_EQ(dump({}), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(dump({{NHA_OIF, u32b(u32(nic->ifindex))}}), (std::vector<u32>{1}));
    EXPECT_EQ(dump({{NHA_GROUPS, {}}}), (std::vector<u32>{3}));
    // Both filters must hold at once. The group has no device of its own, though its member does,
    // and the single is not a group, so nothing is left.
    EXPECT_EQ(dump({{NHA_GROUPS, {}}, {NHA_OIF, u32b(u32(nic->ifindex))}}), (std::vector<u32>{}));
}

// A driver's block: records (event, id) and may veto the first call.
struct recording_block {
    notifier_block nb{};
    std::vector<std::pair<unsigned long, u32>> seen;
    // While this is set, each call is answered with the error; the test switches it on and off to
    // choose which calls are refused.
    bool veto = false;
    const char* reason = nullptr;  // the veto's extended-ack text
    static int call(notifier_block* nb, unsigned long event, void* ptr)
    {
        auto* self = container_of(nb, recording_block, nb);
        auto* info = static_cast<nh_notifier_info*>(ptr);
        // Recorded before the veto is looked at, so refused events appear in the list too.
        self->seen.emplace_back(event, info->id);
        if (self->veto) {
            if (self->reason)
                nl_set_err_msg(info->extack, self->reason);
            // Encodes the error so that the chain stops here and the caller gets -EOPNOTSUPP back.
            return notifier_from_errno(-EOPNOTSUPP);
        }
        return NOTIFY_DONE;
    }
    recording_block() { nb.notifier_call = call; }
};

TEST_F(Nexthop, NotifierBlocksGetTheObjectsReplayed)
{
    ASSERT_EQ(add_single(1, nic, ip4(10, 1, 0, 1)).error, 0);
    ASSERT_EQ(add_group(2, {{1, 0}}).error, 0);

    recording_block vetoing;
    vetoing.veto = true;
    EXPECT_EQ(register_nexthop_notifier(ns, &vetoing.nb, nullptr), -EOPNOTSUPP);
    // Two objects exist, so a replay that carried on would have recorded two calls.
    EXPECT_EQ(vetoing.seen.size(), 1u) << "the first veto aborts the replay";

    recording_block rec;
    ASSERT_EQ(register_nexthop_notifier(ns, &rec.nb, nullptr), 0);
    using ev = std::pair<unsigned long, u32>;
    // The single comes before the group that contains it, so a new block has seen a member by the
    // time its group arrives.
    EXPECT_EQ(rec.seen, (std::vector<ev>{{NEXTHOP_EVENT_REPLACE, 1}, {NEXTHOP_EVENT_REPLACE, 2}}));
    rec.seen.clear();
    ASSERT_EQ(add_blackhole(3).error, 0);
    EXPECT_EQ(del_nexthop(3).error, 0);
    EXPECT_EQ(rec.seen, (std::vector<ev>{{NEXTHOP_EVENT_REPLACE, 3}, {NEXTHOP_EVENT_DEL, 3}}));
    EXPECT_EQ(vetoing.seen.size(), 1u) << "the vetoing block never joined the chain";

    // A block that vetoes new objects keeps them out of the tree.
    rec.seen.clear();
    rec.veto = true;
    // The refusal reaches the netlink caller as the error of the create request.
    EXPECT_EQ(add_blackhole(4).error, -EOPNOTSUPP);
    EXPECT_FALSE(exists(4));
    rec.veto = false;

    rec.seen.clear();
    ASSERT_EQ(unregister_nexthop_notifier(ns, &rec.nb), 0);
    // Leaving the chain sends a delete for each object still present. 3 was deleted earlier and 4
    // was never linked, so just 1 and 2 appear.
    EXPECT_EQ(rec.seen, (std::vector<ev>{{NEXTHOP_EVENT_DEL, 1}, {NEXTHOP_EVENT_DEL, 2}}));
}

// A veto of the group update after a member went is logged with its
// reason, and the removal stands.
TEST_F(Nexthop, AVetoedMemberRemovalIsLoggedWithItsReason)
{
    ASSERT_EQ(add_single(1, nic, ip4(10, 1, 0, 1)).error, 0);
    ASSERT_EQ(add_single(2, nic, ip4(10, 1, 0, 3)).error, 0);
    ASSERT_EQ(add_group(5, {{1, 0}, {2, 0}}).error, 0);
    recording_block rec;
    ASSERT_EQ(register_nexthop_notifier(ns, &rec.nb, nullptr), 0);
    // Set after registration, since a veto during the replay would make the registration itself
    // fail.
    rec.veto = true;
    rec.reason = "offload table full";
    test_support::console_capture log;
    // The caller gets success in spite of the veto, so the log is the place where the reason can
    // be seen.
    EXPECT_EQ(del_nexthop(1).error, 0);
    EXPECT_TRUE(log.has("offload table full")) << test_support::console_text;
    EXPECT_FALSE(exists(1));
    rtnl_lock();
    // The group is down to member 2 although the block refused the update.
    EXPECT_EQ(nexthop_find_by_id(ns, 5)->nh_grp->num_nh, 1);
    rtnl_unlock();
    rec.veto = false;
    ASSERT_EQ(unregister_nexthop_notifier(ns, &rec.nb), 0);
}

TEST_F(Nexthop, ReplacingASingleKeepsItsRoutesOnTheNewGateway)
{
    ASSERT_EQ(add_single(1, nic, ip4(10, 1, 0, 1)).error, 0);
    EXPECT_EQ(add_route(0x0F000000u, 8, 1).error, 0);
    msg_builder m = nh_req(RTM_NEWNEXTHOP, NLM_F_REPLACE);
    m.u32a(NHA_ID, 1);
    // A replace gives the whole object anew, so the device is named again although it does not
    // change.
    m.u32a(NHA_OIF, u32(nic->ifindex));
    be32 gw = ip4(10, 1, 0, 9);
    m.attr(NHA_GATEWAY, &gw, 4);
    m.fix();
    ASSERT_EQ(ask(fd, m).error, 0);
    // The route was not touched after the replace; it finds the new gateway because it refers to
    // the object by id.
    answer a = lookup(0x0F010101u);
    ASSERT_EQ(a.err, 0);
    EXPECT_EQ(a.gw, gw);
    // A single can not become a group.
    ASSERT_EQ(add_single(2, nic, ip4(10, 1, 0, 3)).error, 0);
    // Member 2 is a valid single and not the object being replaced, so the change from single to
    // group is what is refused.
    ack g = add_group(1, {{2, 0}}, NLM_F_REPLACE);
    EXPECT_EQ(g.error, -EINVAL);
    EXPECT_EQ(g.msg, "Can not replace a nexthop with a nexthop group.");
}

}  // namespace
