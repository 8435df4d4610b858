// UDPv6 with an lwIP host on the wire: datagrams up to 9000 bytes both
// ways, each stack fragmenting what it sends onto the 1500-byte link and
// putting together what it receives, on a clean wire and one that
// reorders or doubles frames; lwIP's port unreachable on a connected socket with
// IPV6_RECVERR (ECONNREFUSED, then the error queue's record); and lwIP
// answering the echo requests of an ICMPv6 ping socket.
#include "udp6_wire.h"

namespace udp6wire {
namespace {

// Sizes around the link's fragmentation point (1452 bytes of data fit one
// 1500-byte packet) up to 9000.
const size_t SIZES[] = {1, 1232, 1452, 1453, 2961, 4000, 8952, 9000};

TEST_F(Udp6Wire, DatagramsUpTo9000BytesCrossBothWaysInFragments)
{
    const tcpwire::impairment_case cases[] = {
        {"clean", {}},
        {"reordered", {.reorder = 0.3, .reorder_ns = 300000}},
        // Duplicated fragments are dropped by reassembly; a datagram whose
        // every frame the wire doubled arrives twice, as the wire sent it.
        {"duplicated", {.duplicate = 0.2}},
    };
    u16 port = 7100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        impair_both(c.imp);
        const bool doubled = c.imp.duplicate > 0;
        const u16 kport = port++, lport = port++;
        kdgram k;
        ASSERT_EQ(k.bind(kaddr(), kport), 0);
        ASSERT_EQ(lw().udp_open(host->peer, lport), 0);
        for (size_t n : SIZES) {
            SCOPED_TRACE(n);
            // The kernel to lwIP.
            bytes out = pattern(n, u32(n) * 3 + kport);
            in6_addr to = paddr();
            ASSERT_EQ(k.send(out, &to, lport), long(n));
            bytes got(10000);
            char src[LWPEER_ADDRSTRLEN] = "";
            unsigned sport = 0, dport = 0;
            long len = -1;
            ASSERT_TRUE(run_until(
                [&] {
                    len = lw().udp_recvfrom(host->peer, got.data(), got.size(), src, &sport, &dport);
                    return len >= 0;
                },
                2000));
            got.resize(size_t(len));
            EXPECT_TRUE(got == out) << "lwIP got " << len << " bytes";
            in6_addr sender = a6(src), me = kaddr();
            EXPECT_TRUE(ipv6_addr_equal(&sender, &me)) << src;
            EXPECT_EQ(sport, kport);
            EXPECT_EQ(dport, lport);
            if (doubled) {
                run_ms(5);
                long extra;
                while ((extra = lw().udp_recvfrom(host->peer, got.data(), got.size(), src, &sport, &dport)) >= 0)
                    EXPECT_TRUE(size_t(extra) == n && bytes(got.begin(), got.begin() + extra) == out);
            }

            // lwIP to the kernel.
            bytes back = pattern(n, u32(n) * 7 + lport);
            ASSERT_EQ(lw().udp_send(host->peer, lport, tcpwire::kernel_addr().c_str(), kport, back.data(), back.size()),
                      0);
            received r = k.wait();
            ASSERT_EQ(r.result, long(n));
            EXPECT_TRUE(r.data == back);
            in6_addr from = paddr();
            EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &from));
            EXPECT_EQ(be16_to_cpu(r.from.sin6_port), lport);
            if (doubled) {
                run_ms(5);
                received again;
                while ((again = k.recv()).result != -EAGAIN)
                    EXPECT_TRUE(again.result == long(n) && again.data == back) << again.result;
            }
        }
        if (!doubled) {
            EXPECT_EQ(k.recv().result, -EAGAIN) << "each datagram arrives once";
        }
    }
    impair_both({});
    // A doubled fragment that came after its datagram was put together
    // starts a reassembly of its own: both stacks let it go when it
    // times out (60 seconds).
    run_ms(61000);
    EXPECT_GT(logged(wire_event_kind::reorder), 2u) << "the second pass had frames overtaken";
    EXPECT_GT(logged(wire_event_kind::duplicate), 2u) << "the third had frames doubled";

    // Each stack sent fragments, none longer than the link takes; the
    // largest datagrams went as seven of them each way.
    unsigned frags[2] = {0, 0};
    for (const ip6_frame& f : ip6_frames(*wire)) {
        EXPECT_LE(f.len, 1514u);
        if (f.fragment && f.next == 44)
            frags[f.from_kernel]++;
    }
    EXPECT_GE(frags[1], 2u * 20);
    EXPECT_GE(frags[0], 2u * 20);
    expect_clean(*wire);
}

TEST_F(Udp6Wire, LwipsPortUnreachableRefusesAConnectedSocketAndQueuesTheError)
{
    kdgram k;
    ASSERT_EQ(k.setint(SOL_IPV6, IPV6_RECVERR, 1), 0);
    ASSERT_EQ(k.bind(kaddr(), 7200), 0);
    ASSERT_EQ(k.connect(paddr(), 7201), 0);  // no socket of lwIP's there
    const bytes hello = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(k.send(hello), 5);
    ASSERT_TRUE(run_until([&] { return k.sk()->sk_err != 0; }, 2000));

    received r = k.recv();
    EXPECT_EQ(r.result, -ECONNREFUSED);
    EXPECT_EQ(k.recv().result, -EAGAIN) << "the error is reported once";

    r = k.recv(64, MSG_ERRQUEUE, 256);
    ASSERT_EQ(r.result, 5) << "the quoted datagram's data";
    EXPECT_TRUE(r.data == hello);
    EXPECT_TRUE(r.flags & MSG_ERRQUEUE);
    in6_addr peer = paddr();
    EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &peer));
    EXPECT_EQ(be16_to_cpu(r.from.sin6_port), 7201);
    queued_error q = error_record(r);
    ASSERT_TRUE(q.present);
    EXPECT_EQ(q.ee.ext_errno, u32(ECONNREFUSED));
    EXPECT_EQ(q.ee.ext_origin, SO_EE_ORIGIN_ICMP6);
    EXPECT_EQ(q.ee.ext_type, ICMPV6_DEST_UNREACH);
    EXPECT_EQ(q.ee.ext_code, ICMPV6_PORT_UNREACH);
    EXPECT_EQ(q.offender.sin6_family, AF_INET6);
    EXPECT_TRUE(ipv6_addr_equal(&q.offender.sin6_addr, &peer));
    EXPECT_EQ(k.recv(64, MSG_ERRQUEUE, 256).result, -EAGAIN);

    // The error came from lwIP as a destination unreachable on the wire.
    unsigned unreach = 0;
    for (const ip6_frame& f : ip6_frames(*wire))
        if (!f.from_kernel && f.icmp_type == 1)
            unreach++;
    EXPECT_EQ(unreach, 1u);
    expect_clean(*wire);
}

TEST_F(Udp6Wire, LwipAnswersThePingSocketsEchoRequests)
{
    kdgram p(IPPROTO_ICMPV6);
    ASSERT_NE(p.s, nullptr);
    in6_addr to = paddr();
    const size_t sizes[] = {0, 56, 1452, 3000};
    u16 seq = 1;
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        bytes req(8);
        req[0] = ICMPV6_ECHO_REQUEST;
        req[6] = u8(seq >> 8), req[7] = u8(seq);
        bytes data = pattern(n, u32(n) + 11);
        req.insert(req.end(), data.begin(), data.end());
        ASSERT_EQ(p.send(req, &to, 0), long(req.size()));
        received r = p.wait();
        ASSERT_EQ(r.result, long(req.size()));
        EXPECT_EQ(r.data[0], ICMPV6_ECHO_REPLY);
        EXPECT_EQ(r.data[1], 0);
        // The socket's identifier (its local port) went out and came back.
        EXPECT_EQ(unsigned(r.data[4] << 8 | r.data[5]), unsigned(be16_to_cpu(inet_sk(p.sk())->inet_sport)));
        EXPECT_EQ(unsigned(r.data[6] << 8 | r.data[7]), seq);
        EXPECT_TRUE(bytes(r.data.begin() + 8, r.data.end()) == data);
        EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &to));
        seq++;
    }
    struct lwpeer_counts c = {};
    lw().counts(&c);
    EXPECT_EQ(c.icmp6_chkerr, 0u);
    unsigned requests = 0, replies = 0, frags = 0;
    for (const ip6_frame& f : ip6_frames(*wire)) {
        requests += f.from_kernel && f.icmp_type == ICMPV6_ECHO_REQUEST;
        replies += !f.from_kernel && f.icmp_type == ICMPV6_ECHO_REPLY;
        frags += !f.from_kernel && f.fragment;
    }
    EXPECT_EQ(requests, 3u) << "the 3000-byte request went as fragments";
    EXPECT_EQ(replies, 3u);
    EXPECT_GE(frags, 3u) << "so did lwIP's answer to it";
    expect_clean(*wire);
}

}  // namespace
}  // namespace udp6wire
