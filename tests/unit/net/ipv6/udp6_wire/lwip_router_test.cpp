// lwIP as this host's router onto a 1280-byte link: the wire's lwIP host
// (the first copy) gets a second interface on a second wire whose MTU is
// 1280, where a host of the second copy sits, and forwards between its
// two. A 1400-byte datagram of a kernel socket draws the router's Packet
// Too Big: the socket (IPV6_RECVERR) gets EMSGSIZE and the record, the
// route to the far host gets an exception with MTU 1280, and later sends go
// as fragments that fit the narrow link (an RTM_GETROUTE query answers with
// the cached entry and its MTU). With IPV6_MTU_DISCOVER modes 4 and
// 5 (IPV6_PMTUDISC_INTERFACE, IPV6_PMTUDISC_OMIT) the report is ignored.
#include <orvek/netlink_abi.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink_abi.h>

#include "ip6_route_internal.h"
#include "udp6_wire.h"

namespace udp6wire {
namespace {

const unsigned char ROUTER_MAC2[6] = {2, 0, 0, 0x77, 1, 1};
const unsigned char FAR_MAC[6] = {2, 0, 0, 0x77, 1, 2};

// What an RTM_GETROUTE query over a NETLINK_ROUTE socket answers for a
// destination: the route's flags, and the MTU among its metrics (0: none).
struct route_answer {
    bool answered = false;
    u32 rtm_flags = 0;
    unsigned mtu = 0;
};

inline route_answer query_route(const in6_addr& d)
{
    route_answer a;
    socket* s = nullptr;
    EXPECT_EQ(sock_create(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s), 0);
    if (!s)
        return a;
    bytes req(sizeof(nlmsghdr) + sizeof(rtmsg) + 4 + 16);
    nlmsghdr h{};
    h.nlmsg_len = u32(req.size());
    h.nlmsg_type = RTM_GETROUTE;
    h.nlmsg_flags = NLM_F_REQUEST;
    h.nlmsg_seq = 1;
    rtmsg r{};
    r.rtm_family = AF_INET6;
    r.rtm_dst_len = 128;
    nlattr dst{20, RTA_DST};
    std::memcpy(&req[0], &h, sizeof h);
    std::memcpy(&req[sizeof h], &r, sizeof r);
    std::memcpy(&req[sizeof h + sizeof r], &dst, 4);
    std::memcpy(&req[sizeof h + sizeof r + 4], d.s6_addr, 16);
    netlink_sockaddr to{};
    to.nl_family = AF_NETLINK;
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    kvec v = {req.data(), req.size()};
    EXPECT_EQ(kernel_sendmsg(s, &m, &v, 1, req.size()), long(req.size()));
    bytes buf(8192);
    msghdr rm{};
    kvec rv = {buf.data(), buf.size()};
    long n = kernel_recvmsg(s, &rm, &rv, 1, buf.size(), MSG_DONTWAIT);
    sock_release(s);
    if (n < long(sizeof(nlmsghdr) + sizeof(rtmsg)))
        return a;
    std::memcpy(&h, buf.data(), sizeof h);
    if (h.nlmsg_type != RTM_NEWROUTE || h.nlmsg_len > u32(n))
        return a;
    a.answered = true;
    std::memcpy(&r, &buf[sizeof h], sizeof r);
    a.rtm_flags = r.rtm_flags;
    // The attributes, and inside RTA_METRICS the nested RTAX_MTU.
    for (size_t off = sizeof h + sizeof r; off + 4 <= h.nlmsg_len;) {
        nlattr at;
        std::memcpy(&at, &buf[off], 4);
        if (at.nla_len < 4 || off + at.nla_len > h.nlmsg_len)
            break;
        if ((at.nla_type & 0x3fff) == RTA_METRICS)
            for (size_t in = off + 4; in + 8 <= off + at.nla_len;) {
                nlattr mt;
                std::memcpy(&mt, &buf[in], 4);
                if (mt.nla_len < 4)
                    break;
                if (mt.nla_type == RTAX_MTU && mt.nla_len == 8)
                    std::memcpy(&a.mtu, &buf[in + 4], 4);
                in += (mt.nla_len + 3u) & ~3u;
            }
        off += (at.nla_len + 3u) & ~3u;
    }
    return a;
}

class Udp6RouterWire : public Udp6Wire {
protected:
    std::unique_ptr<impaired_wire> wire2;
    std::unique_ptr<lwip_end> router2;  // the first copy's second interface
    std::unique_ptr<lwip_end> far;      // the second copy

    // The far link's /64: fd00:1:a.b:c::/64 for the test's a.b.c.0/24.
    std::string far_text(unsigned host) const
    {
        u32 s = tcpwire::test_subnet();
        char buf[48];
        std::snprintf(buf, sizeof buf, "fd00:1:%x:%x::%x", unsigned(s >> 16), unsigned(s >> 8 & 255), host);
        return buf;
    }
    in6_addr far_addr() const { return a6(far_text(2)); }

    void SetUp() override
    {
        Udp6Wire::SetUp();
        if (HasFatalFailure())
            return;
        std::string name = tcpwire::test_name() + ".far";
        wire2 = std::make_unique<impaired_wire>(name, wire_seed(name));
        wire2->impair(0).delay_ns = wire2->impair(1).delay_ns = 100000;
        router2 =
            std::make_unique<lwip_end>(*wire2, 0, lwip_copy_a(), ROUTER_MAC2, "198.51.100.1", "255.255.255.0", 1280);
        far = std::make_unique<lwip_end>(*wire2, 1, lwip_copy_b(), FAR_MAC, "198.51.100.2", "255.255.255.0", 1280);
        ASSERT_TRUE(router2->peer && far->peer);
        ASSERT_EQ(lwip_copy_a().ip6_enable(router2->peer, 0), 0);
        ASSERT_EQ(lwip_copy_b().ip6_enable(far->peer, 0), 0);
        ASSERT_GE(lwip_copy_a().ip6_add(router2->peer, far_text(1).c_str()), 1);
        ASSERT_GE(lwip_copy_b().ip6_add(far->peer, far_text(2).c_str()), 1);
        run_ms(2500);  // past their duplicate detection

        // The far /64 through the router's address on the first wire.
        fib6_config cfg{};
        cfg.fc_table = RT_TABLE_MAIN;
        cfg.fc_metric = 1024;
        cfg.fc_dst = a6(far_text(0));
        cfg.fc_dst_len = 64;
        cfg.fc_gateway = paddr();
        cfg.fc_flags = RTF_UP | RTF_GATEWAY;
        cfg.fc_ifindex = nic->r.ndev->ifindex;
        cfg.fc_protocol = RTPROT_BOOT;
        cfg.fc_nlinfo.nl_net = &init_net;
        rtnl_lock();
        int err = ip6_route_add(&cfg, GFP_KERNEL, nullptr);
        rtnl_unlock();
        ASSERT_EQ(err, 0);
        ASSERT_EQ(lwip_copy_b().udp_open(far->peer, 9100), 0);
    }
    void TearDown() override
    {
        if (HasFailure() && wire2)
            std::fprintf(stderr, "far wire: seed %llu, capture %s\n", static_cast<unsigned long long>(wire2->seed()),
                         wire2->capture_path().c_str());
        if (nic) {
            fib6_config cfg{};
            cfg.fc_table = RT_TABLE_MAIN;
            cfg.fc_metric = 1024;
            cfg.fc_dst = a6(far_text(0));
            cfg.fc_dst_len = 64;
            cfg.fc_ifindex = nic->r.ndev->ifindex;
            cfg.fc_nlinfo.nl_net = &init_net;
            rtnl_lock();
            ip6_route_del(&cfg, nullptr);
            rtnl_unlock();
        }
        far.reset();
        router2.reset();
        wire2.reset();
        Udp6Wire::TearDown();
    }

    // The datagrams the far host received, oldest first.
    std::vector<bytes> far_datagrams()
    {
        std::vector<bytes> out;
        for (;;) {
            bytes b(10000);
            char src[LWPEER_ADDRSTRLEN];
            unsigned sport = 0, dport = 0;
            long n = lwip_copy_b().udp_recvfrom(far->peer, b.data(), b.size(), src, &sport, &dport);
            if (n < 0)
                return out;
            b.resize(size_t(n));
            out.push_back(b);
        }
    }
    // The router's Packet Too Big messages to this host on the first wire.
    unsigned too_bigs()
    {
        unsigned n = 0;
        for (const ip6_frame& f : ip6_frames(*wire))
            n += !f.from_kernel && f.icmp_type == ICMPV6_PKT_TOOBIG;
        return n;
    }
};

TEST_F(Udp6RouterWire, PacketTooBigFromTheRouterLowersThePathMtuToTheNarrowLink)
{
    const in6_addr dst = far_addr();
    const bytes big = pattern(1400, 5);
    ASSERT_EQ(route_to(dst).mtu, 1500u);

    // Modes 4 and 5 leave the path MTU alone: each datagram draws the
    // report again and nothing reaches the far host.
    unsigned reports = 0;
    for (int mode : {IPV6_PMTUDISC_INTERFACE, IPV6_PMTUDISC_OMIT}) {
        SCOPED_TRACE(mode);
        kdgram k;
        ASSERT_EQ(k.setint(SOL_IPV6, IPV6_RECVERR, 1), 0);
        ASSERT_EQ(k.setint(SOL_IPV6, IPV6_MTU_DISCOVER, mode), 0);
        ASSERT_EQ(k.connect(dst, 9100), 0);
        ASSERT_EQ(k.send(big), 1400);
        EXPECT_TRUE(run_until([&] { return too_bigs() > reports; }, 2000));
        reports = too_bigs();
        run_ms(50);
        EXPECT_EQ(k.sk()->sk_err, 0);
        EXPECT_EQ(k.recv(2048, MSG_ERRQUEUE, 256).result, -EAGAIN);
        route_view v = route_to(dst);
        EXPECT_EQ(v.mtu, 1500u);
        EXPECT_FALSE(v.exception);
        route_answer q6 = query_route(dst);
        EXPECT_TRUE(q6.answered);
        EXPECT_FALSE(q6.rtm_flags & RTM_F_CLONED);
        EXPECT_EQ(q6.mtu, 0u) << "no MTU of its own";
        EXPECT_TRUE(far_datagrams().empty());
    }

    // Path MTU discovery as it comes: the report reaches the socket and the
    // route.
    kdgram k;
    ASSERT_EQ(k.setint(SOL_IPV6, IPV6_RECVERR, 1), 0);
    ASSERT_EQ(k.connect(dst, 9100), 0);
    ASSERT_EQ(k.send(big), 1400);
    ASSERT_TRUE(run_until([&] { return k.sk()->sk_err != 0; }, 2000));
    EXPECT_EQ(too_bigs(), reports + 1);
    EXPECT_EQ(k.recv().result, -EMSGSIZE);
    received r = k.recv(2048, MSG_ERRQUEUE, 256);
    // The report quotes what fits 1280 bytes: the headers and 1184 bytes of data.
    ASSERT_EQ(r.result, 1280 - 48 - 48);
    EXPECT_TRUE(r.data == bytes(big.begin(), big.begin() + r.result));
    EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &dst));
    EXPECT_EQ(be16_to_cpu(r.from.sin6_port), 9100);
    queued_error q = error_record(r);
    ASSERT_TRUE(q.present);
    EXPECT_EQ(q.ee.ext_errno, u32(EMSGSIZE));
    EXPECT_EQ(q.ee.ext_origin, SO_EE_ORIGIN_ICMP6);
    EXPECT_EQ(q.ee.ext_type, ICMPV6_PKT_TOOBIG);
    EXPECT_EQ(q.ee.ext_code, 0);
    EXPECT_EQ(q.ee.ext_info, 1280u);
    in6_addr router = paddr();
    EXPECT_TRUE(ipv6_addr_equal(&q.offender.sin6_addr, &router));
    route_view v = route_to(dst);
    EXPECT_EQ(v.mtu, 1280u);
    EXPECT_TRUE(v.exception);
    // A query for the destination answers with the cached entry and its MTU.
    route_answer q6 = query_route(dst);
    EXPECT_TRUE(q6.answered);
    EXPECT_TRUE(q6.rtm_flags & RTM_F_CLONED);
    EXPECT_EQ(q6.mtu, 1280u);
    EXPECT_TRUE(far_datagrams().empty()) << "the first datagram was lost at the router";

    // From now on the datagrams go as fragments that cross the narrow link.
    const size_t frames_before = ip6_frames(*wire).size();
    for (size_t n : {1233ul, 1400ul, 3000ul}) {
        bytes d = pattern(n, u32(n));
        ASSERT_EQ(k.send(d), long(n));
        std::vector<bytes> got;
        ASSERT_TRUE(run_until(
            [&] {
                for (bytes& b : far_datagrams())
                    got.push_back(b);
                return !got.empty();
            },
            2000))
            << n;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0] == d) << n;
    }
    EXPECT_EQ(k.sk()->sk_err, 0);
    EXPECT_EQ(too_bigs(), reports + 1) << "no further report";
    std::vector<ip6_frame> sent = ip6_frames(*wire);
    unsigned frags = 0, full = 0;
    for (size_t i = frames_before; i < sent.size(); i++)
        if (sent[i].from_kernel && ipv6_addr_equal(&sent[i].dst, &dst)) {
            EXPECT_LE(sent[i].len, 14u + 1280);
            EXPECT_TRUE(sent[i].fragment);
            frags++;
            full += sent[i].len == 14u + 1280;
        }
    EXPECT_EQ(frags, 2u + 2 + 3);
    EXPECT_EQ(full, 1u + 1 + 2) << "every fragment but the last fills the path MTU";
    for (const ip6_frame& f : ip6_frames(*wire2))
        EXPECT_LE(f.len, 14u + 1280);
    expect_clean(*wire);
    expect_clean(*wire2);
}

}  // namespace
}  // namespace udp6wire
