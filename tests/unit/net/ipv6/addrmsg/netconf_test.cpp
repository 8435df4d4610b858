// Per-device IPv6 state over routing netlink: netconf requests, dumps and
// notifications; the AF_INET6 part of link messages (the configuration
// array against the record, statistics and their filter), setting the
// token and the address generation mode, and the family's link dump.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <orvek/jiffies.h>
#include <orvek/netlink_abi.h>
#include <orvek/rtnetlink_abi.h>

#include "addrmsg_fixture.h"

namespace {

using namespace amtest;

constexpr u32 GRP_IPV6_IFINFO = 1u << (RTNLGRP_IPV6_IFINFO - 1);
constexpr u32 GRP_IPV6_NETCONF = 1u << (RTNLGRP_IPV6_NETCONF - 1);

// The NETCONFA attributes of a netconf message, by type.
std::map<int, int> netconf_attrs(const nl_msg& m)
{
    std::map<int, int> v;
    for (auto& a : attrs(m.payload.data() + 4, m.payload.size() - 4))
        v[a.type] = int(a.u32v());
    return v;
}

msg_builder netconf_req(u16 flags, const int* ifindex, u32 seq = 1, bool forwarding = false)
{
    msg_builder m(RTM_GETNETCONF, flags, seq);
    u8 body[4] = {AF_INET6, 0, 0, 0};
    m.raw(body, 4);
    if (ifindex)
        m.attr(NETCONFA_IFINDEX, ifindex, 4);
    if (forwarding)
        m.u32a(NETCONFA_FORWARDING, 1);
    return m;
}

// An attribute holding other attributes.
struct nest {
    std::vector<u8> b;
    nest& attr(u16 type, const void* p, size_t n)
    {
        u16 h[2] = {u16(4 + n), type};
        b.insert(b.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
        b.insert(b.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
};

class Netconf6 : public AddrMsgTest {
protected:
    net_device* dev = nullptr;
    inet6_dev* idev = nullptr;
    int ctl = -1;
    void SetUp() override
    {
        AddrMsgTest::SetUp();
        dev = nic6();
        idev = __in6_dev_get(dev);
        ctl = route_socket();
    }
    // RTM_SETLINK with an AF_INET6 block inside IFLA_AF_SPEC.
    ack setlink_inet6(const nest& inner)
    {
        auto m = link_req(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, dev->ifindex, 3);
        nest af;
        af.attr(AF_INET6, inner.b.data(), inner.b.size());
        m.attr(IFLA_AF_SPEC, af.b.data(), af.b.size());
        return ask(ctl, m);
    }
    // The AF_INET6 nest of a link message: inside IFLA_PROTINFO (the
    // family's own dump) or IFLA_AF_SPEC (the generic one).
    static std::vector<attr_view> inet6_nest(const nl_msg& m)
    {
        auto v = link_attrs(m);
        if (auto* p = find_attr(v, IFLA_PROTINFO))
            return attrs(p->data.data(), p->data.size());
        if (auto* s = find_attr(v, IFLA_AF_SPEC)) {
            auto fam = attrs(s->data.data(), s->data.size());
            if (auto* f = find_attr(fam, AF_INET6))
                return attrs(f->data.data(), f->data.size());
        }
        return {};
    }
    const nl_msg* of_dev(const std::vector<nl_msg>& r)
    {
        for (auto& x : r)
            if (x.h.nlmsg_type == RTM_NEWLINK && link_hdr(x).ifi_index == dev->ifindex)
                return &x;
        return nullptr;
    }
};

TEST_F(Netconf6, GetRequestsAnswerForAllDefaultOrOneDevice)
{
    all.forwarding = 1;
    dflt.proxy_ndp = 1;
    idev->conf.ignore_routes_with_linkdown = 1;
    struct get_case {
        const char* name;
        int ifindex;
        int forwarding, proxy, linkdown;
    };
    const get_case cases[] = {
        {"all", NETCONFA_IFINDEX_ALL, 1, 0, 0},
        {"default", NETCONFA_IFINDEX_DEFAULT, 0, 1, 0},
        {"device", dev->ifindex, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = netconf_req(NLM_F_REQUEST, &c.ifindex, 40);
        auto r = request(ctl, m);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].h.nlmsg_type, RTM_NEWNETCONF);
        EXPECT_EQ(r[0].h.nlmsg_seq, 40u);
        EXPECT_EQ(r[0].payload[0], AF_INET6);
        auto a = netconf_attrs(r[0]);
        EXPECT_EQ(a.size(), 4u);
        EXPECT_EQ(a[NETCONFA_IFINDEX], c.ifindex);
        EXPECT_EQ(a[NETCONFA_FORWARDING], c.forwarding);
        EXPECT_EQ(a[NETCONFA_PROXY_NEIGH], c.proxy);
        EXPECT_EQ(a[NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN], c.linkdown);
    }

    int strict = route_socket();
    ASSERT_EQ(setopt(strict, NETLINK_GET_STRICT_CHK, 1), 0);
    int missing = 9999;
    net_device* bare = nic_without_ipv6();
    int bare_index = bare->ifindex;
    struct bad_case {
        const char* name;
        int fd;
        const int* ifindex;
        bool extra;
        const char* msg;
    };
    const bad_case bad[] = {
        {"no index", ctl, nullptr, false, ""},
        {"no such device", ctl, &missing, false, ""},
        {"device without IPv6", ctl, &bare_index, false, ""},
        {"strict with another attribute", strict, &cases[0].ifindex, true,
         "ipv6: Unsupported attribute in netconf get request"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        auto m = netconf_req(NLM_F_REQUEST | NLM_F_ACK, c.ifindex, 41, c.extra);
        ack a = ask(c.fd, m);
        EXPECT_EQ(a.error, -EINVAL);
        EXPECT_EQ(a.msg, c.msg);
    }
    // A plain socket takes the extra attribute.
    auto m = netconf_req(NLM_F_REQUEST, &cases[0].ifindex, 42, true);
    EXPECT_EQ(request(ctl, m).size(), 1u);
}

TEST_F(Netconf6, DumpListsEveryDeviceThenAllAndDefault)
{
    net_device* other = nic6();
    msg_builder m(RTM_GETNETCONF, NLM_F_REQUEST | NLM_F_DUMP, 50);
    u8 body[4] = {AF_INET6, 0, 0, 0};
    m.raw(body, 4);
    auto r = dump(ctl, m);
    std::vector<int> order;
    for (auto& x : r)
        if (x.h.nlmsg_type == RTM_NEWNETCONF) {
            EXPECT_TRUE(x.h.nlmsg_flags & NLM_F_MULTI);
            EXPECT_EQ(netconf_attrs(x).size(), 4u);
            order.push_back(netconf_attrs(x)[NETCONFA_IFINDEX]);
        }
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[order.size() - 2], NETCONFA_IFINDEX_ALL);
    EXPECT_EQ(order.back(), NETCONFA_IFINDEX_DEFAULT);
    EXPECT_EQ(std::count(order.begin(), order.end(), dev->ifindex), 1);
    EXPECT_EQ(std::count(order.begin(), order.end(), other->ifindex), 1);
    EXPECT_EQ(r.back().h.nlmsg_type, NLMSG_DONE);

    // A strict dump takes the bare header only.
    int strict = route_socket();
    ASSERT_EQ(setopt(strict, NETLINK_GET_STRICT_CHK, 1), 0);
    msg_builder longer(RTM_GETNETCONF, NLM_F_REQUEST | NLM_F_DUMP, 51);
    u8 body8[8] = {AF_INET6};
    longer.raw(body8, 8);
    auto rr = dump(strict, longer);
    ASSERT_FALSE(rr.empty());
    ack a = read_ack(rr.back());
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "ipv6: Invalid data after header in netconf dump request");
    EXPECT_GE(dump(strict, m).size(), 4u);
}

TEST_F(Netconf6, NotificationsCarryTheAttributesOfTheirType)
{
    int mon = route_socket(GRP_IPV6_NETCONF);
    idev->conf.forwarding = 1;
    idev->conf.proxy_ndp = 1;
    struct note_case {
        int event, type;
        bool record;
        std::vector<int> attrs;
    };
    const note_case cases[] = {
        {RTM_NEWNETCONF, NETCONFA_FORWARDING, true, {NETCONFA_IFINDEX, NETCONFA_FORWARDING}},
        {RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, true, {NETCONFA_IFINDEX, NETCONFA_PROXY_NEIGH}},
        {RTM_NEWNETCONF, NETCONFA_ALL, true,
         {NETCONFA_IFINDEX, NETCONFA_FORWARDING, NETCONFA_PROXY_NEIGH, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN}},
        {RTM_NEWNETCONF, NETCONFA_RP_FILTER, true, {NETCONFA_IFINDEX}},
        {RTM_DELNETCONF, 0, false, {NETCONFA_IFINDEX}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        inet6_netconf_notify_devconf(&init_net, c.event, c.type, dev->ifindex, c.record ? &idev->conf : nullptr);
        auto r = drain(mon);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].h.nlmsg_type, c.event);
        std::vector<int> got;
        for (auto& a : attrs(r[0].payload.data() + 4, r[0].payload.size() - 4))
            got.push_back(a.type);
        EXPECT_EQ(got, c.attrs);
        EXPECT_EQ(netconf_attrs(r[0])[NETCONFA_IFINDEX], dev->ifindex);
    }
}

TEST_F(Netconf6, ConfigurationArrayMirrorsTheRecordWithTimesInMilliseconds)
{
    // Every setting a value of its own; those held in ticks are reported in
    // milliseconds, the retired slots stay 0.
    ipv6_devconf& c = idev->conf;
    struct slot {
        int index;
        std::function<void(s32)> set;
        bool ms;
    };
    const slot slots[] = {
        {0, [&](s32 v) { c.forwarding = v; }, false},
        {1, [&](s32 v) { c.hop_limit = v; }, false},
        {2, [&](s32 v) { c.mtu = v; }, false},
        {3, [&](s32 v) { c.accept_ra = v; }, false},
        {4, [&](s32 v) { c.accept_redirects = v; }, false},
        {5, [&](s32 v) { c.autoconf = v; }, false},
        {6, [&](s32 v) { c.dad_transmits = v; }, false},
        {7, [&](s32 v) { c.router_solicitations = v; }, false},
        {8, [&](s32 v) { c.router_solicitation_interval = v; }, true},
        {9, [&](s32 v) { c.router_solicitation_delay = v; }, true},
        {10, [&](s32 v) { c.use_tempaddr = v; }, false},
        {11, [&](s32 v) { c.temp_valid_lft = v; }, false},
        {12, [&](s32 v) { c.temp_prefered_lft = v; }, false},
        {13, [&](s32 v) { c.regen_max_retry = v; }, false},
        {14, [&](s32 v) { c.max_desync_factor = v; }, false},
        {15, [&](s32 v) { c.max_addresses = v; }, false},
        {16, [&](s32 v) { c.force_mld_version = v; }, false},
        {17, [&](s32 v) { c.accept_ra_defrtr = v; }, false},
        {18, [&](s32 v) { c.accept_ra_pinfo = v; }, false},
        {22, [&](s32 v) { c.proxy_ndp = v; }, false},
        {24, [&](s32 v) { c.accept_source_route = v; }, false},
        {26, [&](s32 v) { c.disable_ipv6 = v; }, false},
        {27, [&](s32 v) { c.accept_dad = v; }, false},
        {28, [&](s32 v) { c.force_tllao = v; }, false},
        {29, [&](s32 v) { c.ndisc_notify = v; }, false},
        {30, [&](s32 v) { c.mldv1_unsolicited_report_interval = v; }, true},
        {31, [&](s32 v) { c.mldv2_unsolicited_report_interval = v; }, true},
        {32, [&](s32 v) { c.suppress_frag_ndisc = v; }, false},
        {33, [&](s32 v) { c.accept_ra_from_local = v; }, false},
        {35, [&](s32 v) { c.accept_ra_mtu = v; }, false},
        {37, [&](s32 v) { c.use_oif_addrs_only = v; }, false},
        {38, [&](s32 v) { c.accept_ra_min_hop_limit = v; }, false},
        {39, [&](s32 v) { c.ignore_routes_with_linkdown = v; }, false},
        {40, [&](s32 v) { c.drop_unicast_in_l2_multicast = v; }, false},
        {41, [&](s32 v) { c.drop_unsolicited_na = v; }, false},
        {42, [&](s32 v) { c.keep_addr_on_down = v; }, false},
        {43, [&](s32 v) { c.router_solicitation_max_interval = v; }, true},
        {44, [&](s32 v) { c.seg6_enabled = v; }, false},
        {46, [&](s32 v) { c.enhanced_dad = v; }, false},
        {47, [&](s32 v) { c.addr_gen_mode = v; }, false},
        {48, [&](s32 v) { c.disable_policy = v; }, false},
        {50, [&](s32 v) { c.ndisc_tclass = v; }, false},
        {51, [&](s32 v) { c.rpl_seg_enabled = v; }, false},
        {52, [&](s32 v) { c.ra_defrtr_metric = u32(v); }, false},
        {53, [&](s32 v) { c.ioam6_enabled = u8(v); }, false},
        {54, [&](s32 v) { c.ioam6_id = u32(v); }, false},
        {55, [&](s32 v) { c.ioam6_id_wide = u32(v); }, false},
        {56, [&](s32 v) { c.ndisc_evict_nocarrier = u8(v); }, false},
        {57, [&](s32 v) { c.accept_untracked_na = v; }, false},
        {58, [&](s32 v) { c.accept_ra_min_lft = v; }, false},
    };
    // Values that fit every field (bytes included), distinct per slot.
    auto value = [](int index) { return s32(100 + index); };
    for (const auto& sl : slots)
        sl.set(value(sl.index));
    c.router_solicitation_interval = 400;  // 4 s in ticks

    auto m = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0, 60);
    m.b[16] = AF_INET6;
    auto r = dump(ctl, m);
    const nl_msg* x = of_dev(r);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(link_hdr(*x).ifi_family, AF_INET6);
    EXPECT_TRUE(x->h.nlmsg_flags & NLM_F_MULTI);
    auto v = link_attrs(*x);
    ASSERT_NE(find_attr(v, IFLA_IFNAME), nullptr);
    EXPECT_EQ(find_attr(v, IFLA_IFNAME)->str(), std::string(dev->name));
    EXPECT_EQ(find_attr(v, IFLA_MTU)->u32v(), dev->mtu);
    ASSERT_NE(find_attr(v, IFLA_OPERSTATE), nullptr);
    EXPECT_EQ(find_attr(v, IFLA_OPERSTATE)->data[0], IF_OPER_DOWN);
    // IFLA_PROTINFO goes out as type 12 exactly, without the nested-attribute bit, as the
    // family's link messages always had it.
    {
        const attr_view* pi = find_attr(v, IFLA_PROTINFO);
        ASSERT_NE(pi, nullptr);
        u16 raw_type;
        std::memcpy(&raw_type, x->payload.data() + sizeof(ifinfomsg) + pi->off + 2, 2);
        EXPECT_EQ(raw_type, u16(IFLA_PROTINFO));
    }

    auto in6 = inet6_nest(*x);
    const attr_view* conf = find_attr(in6, IFLA_INET6_CONF);
    ASSERT_NE(conf, nullptr);
    ASSERT_EQ(conf->data.size(), 59u * 4);
    auto at = [&](int i) {
        s32 val;
        std::memcpy(&val, conf->data.data() + 4 * i, 4);
        return val;
    };
    std::set<int> used;
    for (const auto& sl : slots) {
        used.insert(sl.index);
        s32 want = sl.index == 8 ? 4000 : sl.ms ? s32(jiffies_to_msecs(unsigned(value(sl.index)))) : value(sl.index);
        EXPECT_EQ(at(sl.index), want) << "index " << sl.index;
    }
    for (int i = 0; i < 59; i++) {
        if (!used.count(i)) {
            EXPECT_EQ(at(i), 0) << "retired index " << i;
        }
    }

    // Statistics always in the family's dump: 38 and 7 counters, the count
    // first.
    const attr_view* st = find_attr(in6, IFLA_INET6_STATS);
    const attr_view* ic = find_attr(in6, IFLA_INET6_ICMP6STATS);
    ASSERT_NE(st, nullptr);
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(st->data.size(), 38u * 8);
    EXPECT_EQ(ic->data.size(), 7u * 8);
    u64 n;
    std::memcpy(&n, st->data.data(), 8);
    EXPECT_EQ(n, 38u);
    std::memcpy(&n, ic->data.data(), 8);
    EXPECT_EQ(n, 7u);
    ASSERT_NE(find_attr(in6, IFLA_INET6_CACHEINFO), nullptr);
    ifla_cacheinfo ci;
    std::memcpy(&ci, find_attr(in6, IFLA_INET6_CACHEINFO)->data.data(), sizeof(ci));
    EXPECT_EQ(ci.max_reasm_len, 65535u);
    EXPECT_EQ(find_attr(in6, IFLA_INET6_ADDR_GEN_MODE)->data[0], u8(value(47)));
    EXPECT_EQ(find_attr(in6, IFLA_INET6_TOKEN)->data.size(), 16u);
    EXPECT_EQ(find_attr(in6, IFLA_INET6_RA_MTU), nullptr) << "no RA MTU learned";

    // The generic link dump leaves the statistics out when asked to.
    auto g = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0, 61);
    g.u32a(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
    auto gr = dump(ctl, g);
    const nl_msg* y = of_dev(gr);
    ASSERT_NE(y, nullptr);
    auto in6g = inet6_nest(*y);
    EXPECT_NE(find_attr(in6g, IFLA_INET6_CONF), nullptr);
    EXPECT_EQ(find_attr(in6g, IFLA_INET6_STATS), nullptr);
    EXPECT_EQ(find_attr(in6g, IFLA_INET6_ICMP6STATS), nullptr);
    auto g2 = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0, 62);
    auto g2r = dump(ctl, g2);
    const nl_msg* z = of_dev(g2r);
    ASSERT_NE(z, nullptr);
    auto in6z = inet6_nest(*z);
    EXPECT_NE(find_attr(in6z, IFLA_INET6_STATS), nullptr);
}

TEST_F(Netconf6, StrictFamilyLinkDumpChecksItsHeader)
{
    int strict = route_socket();
    ASSERT_EQ(setopt(strict, NETLINK_GET_STRICT_CHK, 1), 0);
    auto m = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, dev->ifindex, 63);
    m.b[16] = AF_INET6;
    auto r = dump(strict, m);
    ack a = read_ack(r.back());
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "ipv6: Invalid values in header for dump request");
    auto ok = link_req(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 0, 64);
    ok.b[16] = AF_INET6;
    auto okr = dump(strict, ok);
    EXPECT_NE(of_dev(okr), nullptr);
}

TEST_F(Netconf6, TokenRefusalsThenOneSolicitationAndOnlyTheLastEightBytes)
{
    in6_addr token = a6("2001:db8::1:2:3:4");
    nest t;
    t.attr(IFLA_INET6_TOKEN, &token, 16);

    idev->conf.accept_ra = 0;
    idev->conf.forwarding = 0;
    ack a = setlink_inet6(t);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "ipv6: Router advertisement is disabled on device");
    idev->conf.accept_ra = 1;
    idev->conf.forwarding = 1;
    a = setlink_inet6(t);
    EXPECT_EQ(a.msg, "ipv6: Router advertisement is disabled on device") << "a router takes RAs only with 2";
    idev->conf.forwarding = 0;
    idev->conf.router_solicitations = 0;
    a = setlink_inet6(t);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "Router solicitation is disabled on device");
    idev->conf.router_solicitations = 3;
    rtnl_lock();
    dev->flags |= IFF_NOARP;
    rtnl_unlock();
    a = setlink_inet6(t);
    EXPECT_EQ(a.msg, "ipv6: Device does not do neighbour discovery");
    rtnl_lock();
    dev->flags &= ~IFF_NOARP;
    rtnl_unlock();
    EXPECT_TRUE(ipv6_addr_any(&idev->token)) << "refusals store nothing";

    // A ready device with a usable link-local address solicits once.
    auto ll = addr_req(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, dev->ifindex, "fe80::1", 64);
    ll.u32a(IFA_FLAGS, IFA_F_NODAD);
    ASSERT_EQ(ask(ctl, ll).error, 0);
    flush_workqueue(addrconf_wq);
    inet6_ifaddr* ifp = find(dev, "fe80::1");
    ASSERT_NE(ifp, nullptr);
    spin_lock_bh(&ifp->lock);
    ifp->flags &= ~IFA_F_TENTATIVE;
    spin_unlock_bh(&ifp->lock);
    idev->flags |= IDEV_READY;
    log().calls.clear();
    int mon = route_socket(GRP_IPV6_IFINFO);
    ASSERT_EQ(setlink_inet6(t).error, 0);
    EXPECT_EQ(addr_str(idev->token), "0:0:0:0:1:2:3:4");
    std::vector<std::string> rs;
    for (auto& c : log().calls)
        if (c.rfind("rs ", 0) == 0)
            rs.push_back(c);
    EXPECT_EQ(rs, std::vector<std::string>{"rs fe80:0:0:0:0:0:0:1 > ff02:0:0:0:0:0:0:2"});
    EXPECT_TRUE(idev->flags & IDEV_RS_SENT);
    EXPECT_EQ(idev->rs_sent, 1);
    EXPECT_GE(idev->rs_interval, 4 * HZ * 9 / 10);
    EXPECT_LE(idev->rs_interval, 4 * HZ * 11 / 10);
    EXPECT_TRUE(timer_pending(&idev->rs_timer));
    auto notes = drain(mon);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].h.nlmsg_type, RTM_NEWLINK);
    EXPECT_EQ(link_hdr(notes[0]).ifi_family, AF_INET6);
    auto in6 = inet6_nest(notes[0]);
    ASSERT_NE(find_attr(in6, IFLA_INET6_TOKEN), nullptr);
    in6_addr sent;
    std::memcpy(&sent, find_attr(in6, IFLA_INET6_TOKEN)->data.data(), 16);
    EXPECT_EQ(addr_str(sent), "0:0:0:0:1:2:3:4");
}

TEST_F(Netconf6, AddressGenerationModeNeedsAKnownModeAndASecretForStablePrivacy)
{
    struct mode_case {
        const char* name;
        u8 mode;
        bool secret;
        int error;
    };
    const mode_case cases[] = {
        {"stable privacy without a secret", IN6_ADDR_GEN_MODE_STABLE_PRIVACY, false, -EINVAL},
        {"mode 4", 4, true, -EINVAL},
        {"random", IN6_ADDR_GEN_MODE_RANDOM, false, 0},
        {"stable privacy with the default record's secret", IN6_ADDR_GEN_MODE_STABLE_PRIVACY, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dflt.stable_secret.initialized = c.secret;
        int before = idev->conf.addr_gen_mode;
        nest t;
        t.attr(IFLA_INET6_ADDR_GEN_MODE, &c.mode, 1);
        EXPECT_EQ(setlink_inet6(t).error, c.error);
        EXPECT_EQ(idev->conf.addr_gen_mode, c.error ? before : c.mode);
    }
    nest none;
    u32 x = 1;
    none.attr(IFLA_INET6_FLAGS, &x, 4);
    EXPECT_EQ(setlink_inet6(none).error, -EINVAL) << "neither token nor mode";
    nest ra;
    ra.attr(IFLA_INET6_RA_MTU, &x, 4);
    ack a = setlink_inet6(ra);
    EXPECT_EQ(a.error, -EINVAL);
    EXPECT_EQ(a.msg, "IFLA_INET6_RA_MTU can not be set");
}

}  // namespace
