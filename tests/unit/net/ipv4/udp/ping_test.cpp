// Ping sockets: the group range checked at creation, identifiers and their
// table, binding, the request checks of sending, replies matched by
// identifier (over loopback and from lwIP), errors about sent requests and
// /proc/net/icmp.
#include <cstdio>

#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/seq_file.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>
#include <orvek/icmp.h>
#include <orvek/net_namespace.h>
#include <orvek/ping.h>
#include <orvek/seqlock.h>
#include <orvek/socket_abi.h>

#include "proc/internal.h"
#include "support/lwip/lwip_peer.h"
#include "support/proc_net.h"
#include "udp_support.h"

namespace udptest {
namespace {

void set_group_range(kgid_t low, kgid_t high)
{
    write_seqlock(&init_net.ipv4.ping_group_range_lock);
    init_net.ipv4.ping_group_range[0] = low;
    init_net.ipv4.ping_group_range[1] = high;
    write_sequnlock(&init_net.ipv4.ping_group_range_lock);
}

void set_groups(std::initializer_list<kgid_t> gids)
{
    group_list* gl = groups_alloc(int(gids.size()));
    ASSERT_NE(gl, nullptr);
    int i = 0;
    for (kgid_t g : gids)
        gl->gids[i++] = g;
    groups_sort(gl);
    ASSERT_EQ(set_current_groups(gl), 0);
    put_group_info(gl);
}

// An Echo Request (or another ICMP header) followed by n payload bytes.
bytes icmp_msg(u8 type, u8 code, u16 id, u16 seq, size_t n)
{
    bytes m = {type, code, 0, 0, u8(id >> 8), u8(id), u8(seq >> 8), u8(seq)};
    for (size_t i = 0; i < n; i++)
        m.push_back(u8(0xA0 + i));
    return m;
}

u16 be_at(const bytes& d, size_t at) { return u16(d.at(at) << 8 | d.at(at + 1)); }

bool icmp_sum_ok(const bytes& d, size_t from)
{
    unsigned long s = 0;
    for (size_t i = from; i < d.size(); i += 2)
        s += unsigned(d[i] << 8 | (i + 1 < d.size() ? d[i + 1] : 0));
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return s == 0xFFFF;
}

class Ping : public UdpTest {
protected:
    void SetUp() override
    {
        UdpTest::SetUp();
        set_group_range(0, 0x7FFFFFFF);
    }
    void TearDown() override
    {
        set_group_range(1, 0);
        UdpTest::TearDown();
    }
    int ping_socket() { return inet_socket(SOCK_DGRAM, IPPROTO_ICMP); }
    static u16 ident_of(int fd) { return u16(sk_of(fd)->sk_num); }
    long send_msg(int fd, const bytes& m, const sockaddr_in* to, int flags = 0)
    {
        return send(fd, m.size(), to, flags, {}, &m);
    }
};

TEST_F(Ping, TheGroupRangeDecidesWhoMayCreateSockets)
{
    set_group_range(1, 0);
    EXPECT_EQ(ping_socket(), -EACCES);
    set_group_range(0, 0x7FFFFFFF);
    int fd = ping_socket();
    EXPECT_GE(fd, 0);
}

TEST_F(Ping, ASupplementaryGroupAloneMeetsTheRange)
{
    ASSERT_FALSE(current_egid() >= 100 && current_egid() <= 200);
    set_group_range(100, 200);
    set_groups({});
    EXPECT_EQ(ping_socket(), -EACCES);
    set_groups({7, 150});
    EXPECT_GE(ping_socket(), 0);
    set_groups({7, 201});
    EXPECT_EQ(ping_socket(), -EACCES);
    set_groups({});
}

TEST_F(Ping, AutomaticIdentifiersAreConsecutiveAndSkipZero)
{
    int a = ping_socket(), b = ping_socket();
    ASSERT_EQ(bind_in(a, be32{}, port(0)), 0);
    ASSERT_EQ(bind_in(b, be32{}, port(0)), 0);
    EXPECT_EQ(u16(ident_of(a) + 1), ident_of(b));
    EXPECT_NE(ident_of(a), 0);
    EXPECT_EQ(sk_of(a)->sk_num, be16_to_cpu(inet_sk(sk_of(a))->inet_sport));
    // A bound socket cannot be bound again.
    EXPECT_EQ(bind_in(a, be32{}, port(0)), -EINVAL);

    // A taken identifier is skipped.
    int c = ping_socket(), d = ping_socket();
    ASSERT_EQ(bind_in(c, be32{}, port(u16(ident_of(b) + 1))), 0);
    ASSERT_EQ(bind_in(d, be32{}, port(0)), 0);
    EXPECT_EQ(ident_of(d), u16(ident_of(b) + 2));

    // Walk the rover up to 65535 by taking one socket out of the table and
    // back in: the identifier after 65535 is 1, never 0.
    int f = ping_socket();
    ASSERT_EQ(bind_in(f, be32{}, port(0)), 0);
    struct sock* fsk = sk_of(f);
    while (ident_of(f) != 65535) {
        lock_sock(fsk);
        ping_unhash(fsk);
        ASSERT_EQ(ping_get_port(fsk, 0), 0);
        release_sock(fsk);
    }
    lock_sock(fsk);
    ping_unhash(fsk);
    EXPECT_EQ(ping_get_port(fsk, 0), 0);
    release_sock(fsk);
    // The lowest identifier the other sockets do not hold.
    u16 want = 1;
    for (bool again = true; again;) {
        again = false;
        for (int fd : {a, b, c, d})
            if (ident_of(fd) == want) {
                want++;
                again = true;
            }
    }
    EXPECT_EQ(ident_of(f), want);
    // Closing takes the socket out of the table and clears its identifier.
    u16 freed = ident_of(f);
    close(f);
    int g = ping_socket();
    ASSERT_EQ(setsockopt_int(g, SOL_SOCKET, SO_REUSEADDR, 0), 0);
    ASSERT_EQ(bind_in(g, be32{}, port(freed)), 0);
}

TEST_F(Ping, BindingChecksTable)
{
    struct bind_case {
        const char* what;
        be32 addr;
        int len;
        u16 family;
        int want;
    } cases[] = {
        {"any address", be32{}, 16, AF_INET, 0},
        {"a local address", ip(127, 0, 0, 1), 16, AF_INET, 0},
        {"unspecified family with the any-address", be32{}, 16, AF_UNSPEC, 0},
        {"unspecified family with an address", ip(127, 0, 0, 1), 16, AF_UNSPEC, -EAFNOSUPPORT},
        {"length 15", be32{}, 15, AF_INET, -EINVAL},
        {"broadcast", ip(255, 255, 255, 255), 16, AF_INET, -EADDRNOTAVAIL},
        {"multicast", ip(224, 0, 0, 1), 16, AF_INET, -EADDRNOTAVAIL},
        {"not local", ip(192, 0, 2, 1), 16, AF_INET, -EADDRNOTAVAIL},
        {"another family", be32{}, 16, AF_INET6, -EAFNOSUPPORT},
    };
    for (const bind_case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = ping_socket();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(bind_in(fd, c.addr, port(0), c.len, c.family), c.want);
        EXPECT_EQ(ident_of(fd) != 0, c.want == 0);
    }
}

TEST_F(Ping, OneIdentifierPerNamespaceUnlessBothReuse)
{
    // Ping sockets are created with address reuse set; these two clear it.
    int a = ping_socket(), b = ping_socket();
    ASSERT_EQ(setsockopt_int(a, SOL_SOCKET, SO_REUSEADDR, 0), 0);
    ASSERT_EQ(setsockopt_int(b, SOL_SOCKET, SO_REUSEADDR, 0), 0);
    ASSERT_EQ(bind_in(a, be32{}, port(7)), 0);
    EXPECT_EQ(bind_in(b, be32{}, port(7)), -EADDRINUSE);
    EXPECT_EQ(ident_of(b), 0);
    int c = ping_socket(), d = ping_socket();
    ASSERT_EQ(setsockopt_int(c, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(setsockopt_int(d, SOL_SOCKET, SO_REUSEADDR, 1), 0);
    ASSERT_EQ(bind_in(c, be32{}, port(9)), 0);
    EXPECT_EQ(bind_in(d, be32{}, port(9)), 0);
    // One of the two reusing the identifier of a socket without reuse.
    EXPECT_EQ(bind_in(ping_socket(), be32{}, port(7)), -EADDRINUSE);
}

TEST_F(Ping, SendChecksTable)
{
    int fd = ping_socket();
    ASSERT_GE(fd, 0);
    sockaddr_in to = sin(ip(127, 0, 0, 1), be16{});
    struct send_case {
        const char* what;
        bytes msg;
        const sockaddr_in* to;
        int flags;
        long want;
    } cases[] = {
        {"shorter than the header", bytes{8, 0, 0, 0, 0, 0, 0}, &to, 0, -EINVAL},
        {"a timestamp request", icmp_msg(13, 0, 0, 1, 4), &to, 0, -EINVAL},
        {"an echo request with code 1", icmp_msg(8, 1, 0, 1, 4), &to, 0, -EINVAL},
        {"an echo reply", icmp_msg(0, 0, 0, 1, 4), &to, 0, -EINVAL},
        {"out of band", icmp_msg(8, 0, 0, 1, 4), &to, MSG_OOB, -EOPNOTSUPP},
        {"no destination, not connected", icmp_msg(8, 0, 0, 1, 4), nullptr, 0, -EDESTADDRREQ},
    };
    for (const send_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send_msg(fd, c.msg, c.to, c.flags), c.want);
    }
    sockaddr_in bad = to;
    bad.sin_family = AF_INET6;
    EXPECT_EQ(send_msg(fd, icmp_msg(8, 0, 0, 1, 4), &bad), -EAFNOSUPPORT);
    EXPECT_EQ(send(fd, 65536, &to), -EMSGSIZE);
    EXPECT_TRUE(st().sent.empty());
}

TEST_F(Ping, ControlMessagesAreCheckedAndASourceRouteNeedsADestination)
{
    int fd = ping_socket();
    ASSERT_GE(fd, 0);
    bytes echo = icmp_msg(ICMP_ECHO, 0, 0, 1, 4);
    sockaddr_in lo = sin(ip(127, 0, 0, 1), be16{});
    sockaddr_in nowhere = sin(be32{}, be16{});
    bytes lsrr = ip_control(IP_RETOPTS, loose_source_route(ip(127, 0, 0, 1)));
    bytes ttl0 = ip_control(IP_TTL, {0, 0, 0, 0});
    EXPECT_EQ(send(fd, echo.size(), &lo, 0, ttl0, &echo), -EINVAL);
    EXPECT_EQ(send(fd, echo.size(), &nowhere, 0, lsrr, &echo), -EINVAL);
    EXPECT_EQ(send(fd, echo.size(), &lo, 0, lsrr, &echo), long(echo.size()));
}

TEST_F(Ping, PingingLoopbackGetsTheReplyWithTheSocketsIdentifier)
{
    int fd = ping_socket();
    sockaddr_in to = sin(ip(127, 0, 0, 1), be16{});
    bytes req = icmp_msg(ICMP_ECHO, 0, 0x1234, 77, 56);
    ASSERT_EQ(send_msg(fd, req, &to), long(req.size()));
    u16 id = ident_of(fd);
    ASSERT_NE(id, 0);
    ASSERT_GE(st().sent.size(), 1u);
    const bytes& out = st().sent[0].data;
    ASSERT_EQ(out.size(), 20 + req.size());
    EXPECT_EQ(out[9], IPPROTO_ICMP);
    EXPECT_EQ(out[20], ICMP_ECHO);
    EXPECT_EQ(be_at(out, 24), id);
    EXPECT_EQ(be_at(out, 26), 77);
    EXPECT_TRUE(icmp_sum_ok(out, 20));

    bytes got;
    int mflags = 0;
    sockaddr_in from{};
    ASSERT_EQ(recv(fd, 1000, 0, &got, &mflags, &from), long(req.size()));
    EXPECT_EQ(got[0], ICMP_ECHOREPLY);
    EXPECT_EQ(be_at(got, 4), id);
    EXPECT_EQ(be_at(got, 6), 77);
    EXPECT_EQ(bytes(got.begin() + 8, got.end()), bytes(req.begin() + 8, req.end()));
    EXPECT_EQ(from.sin_family, AF_INET);
    EXPECT_EQ(from.sin_port, be16{});
    EXPECT_EQ(from.sin_addr.s_addr, ip(127, 0, 0, 1));
    EXPECT_EQ(mflags & MSG_TRUNC, 0);

    // A 64-byte reply read into 16 bytes: 16, truncated.
    ASSERT_EQ(send_msg(fd, icmp_msg(ICMP_ECHO, 0, 0, 78, 56), &to), 64);
    ASSERT_EQ(recv(fd, 16, 0, &got, &mflags), 16);
    EXPECT_NE(mflags & MSG_TRUNC, 0);
}

TEST_F(Ping, RepliesWithAnotherIdentifierAreNotDelivered)
{
    int fd = ping_socket();
    ASSERT_EQ(bind_in(fd, be32{}, port(0x4242)), 0);
    // An Echo Reply from 127.0.0.2 to the socket's identifier, and one to
    // another identifier.
    auto reply = [](u16 id) {
        bytes icmp = icmp_msg(ICMP_ECHOREPLY, 0, id, 5, 8);
        unsigned long s = 0;
        for (size_t i = 0; i < icmp.size(); i += 2)
            s += unsigned(icmp[i] << 8 | icmp[i + 1]);
        while (s >> 16)
            s = (s & 0xFFFF) + (s >> 16);
        icmp[2] = u8(~s >> 8);
        icmp[3] = u8(~s);
        bytes pkt = {0x45, 0, 0, u8(20 + icmp.size()), 0, 1, 0, 0, 64, 1, 0, 0, 127, 0, 0, 2, 127, 0, 0, 1};
        s = 0;
        for (size_t i = 0; i < 20; i += 2)
            s += unsigned(pkt[i] << 8 | pkt[i + 1]);
        while (s >> 16)
            s = (s & 0xFFFF) + (s >> 16);
        pkt[10] = u8(~s >> 8);
        pkt[11] = u8(~s);
        pkt.insert(pkt.end(), icmp.begin(), icmp.end());
        return pkt;
    };
    inject(reply(0x4243));
    EXPECT_EQ(recv(fd, 100, 0), -EAGAIN);
    inject(reply(0x4242));
    bytes got;
    ASSERT_EQ(recv(fd, 100, 0, &got), 16);
    EXPECT_EQ(be_at(got, 4), 0x4242);
}

TEST_F(Ping, ErrorsAboutSentRequests)
{
    int fd = ping_socket();
    ASSERT_EQ(bind_in(fd, be32{}, port(0x0505)), 0);
    sockaddr_in peer = sin(ip(127, 0, 0, 2), be16{});
    ASSERT_EQ(connect_in(fd, peer.sin_addr.s_addr, be16{}), 0);
    // An ICMP error from 127.0.0.2 quoting this socket's request.
    auto error = [](u8 type, u8 code, u16 id, u8 quoted_type) {
        bytes quoted = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 1, 0, 0, 127, 0, 0, 1, 127, 0, 0, 2};
        bytes q = icmp_msg(quoted_type, 0, id, 1, 0);
        quoted.insert(quoted.end(), q.begin(), q.end());
        bytes icmp = {type, code, 0, 0, 0, 0, 0, 0};
        icmp.insert(icmp.end(), quoted.begin(), quoted.end());
        unsigned long s = 0;
        for (size_t i = 0; i < icmp.size(); i += 2)
            s += unsigned(icmp[i] << 8 | icmp[i + 1]);
        while (s >> 16)
            s = (s & 0xFFFF) + (s >> 16);
        icmp[2] = u8(~s >> 8);
        icmp[3] = u8(~s);
        bytes pkt = {0x45, 0, 0, u8(20 + icmp.size()), 0, 2, 0, 0, 64, 1, 0, 0, 127, 0, 0, 2, 127, 0, 0, 1};
        s = 0;
        for (size_t i = 0; i < 20; i += 2)
            s += unsigned(pkt[i] << 8 | pkt[i + 1]);
        while (s >> 16)
            s = (s & 0xFFFF) + (s >> 16);
        pkt[10] = u8(~s >> 8);
        pkt[11] = u8(~s);
        pkt.insert(pkt.end(), icmp.begin(), icmp.end());
        return pkt;
    };
    struct err_case {
        const char* what;
        u8 type, code;
        u16 id;
        u8 quoted_type;
        int want;
    } cases[] = {
        {"source quench", 4, 0, 0x0505, ICMP_ECHO, 0},
        {"port unreachable, another identifier", 3, 3, 0x0506, ICMP_ECHO, 0},
        {"port unreachable about a timestamp request", 3, 3, 0x0505, 13, 0},
        {"time exceeded (not hard)", 11, 0, 0x0505, ICMP_ECHO, 0},
        {"port unreachable", 3, 3, 0x0505, ICMP_ECHO, ECONNREFUSED},
        {"parameter problem", 12, 0, 0x0505, ICMP_ECHO, EPROTO},
    };
    for (const err_case& c : cases) {
        SCOPED_TRACE(c.what);
        WRITE_ONCE(sk_of(fd)->sk_err, 0);
        inject(error(c.type, c.code, c.id, c.quoted_type));
        EXPECT_EQ(READ_ONCE(sk_of(fd)->sk_err), c.want);
    }
}

TEST_F(Ping, ProcNetIcmpListsTheSockets)
{
    int fd = ping_socket();
    ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(0x0102)), 0);
    std::string text = testsupport::read_proc_net("icmp");
    ASSERT_FALSE(text.empty());
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& l : lines)
        EXPECT_EQ(l.size(), 127u) << l;
    EXPECT_EQ(lines[0].rfind("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                             "timeout inode ref pointer drops",
                             0),
              0u);
    unsigned bucket = (0x0102 + init_net.hash_mix) & 63;
    char want[128];
    snprintf(want, sizeof(want), "%5u: 0100007F:0102 00000000:0000 07 00000000:00000000 00:00000000 00000000", bucket);
    EXPECT_EQ(lines[1].rfind(want, 0), 0u) << lines[1];
}

class PingLwip : public Ping {
protected:
    inettest::second_link link;
    std::vector<bytes> frames;
    lwpeer* peer = nullptr;
    static void collect(void* ctx, const void* frame, size_t len)
    {
        auto* fs = static_cast<std::vector<bytes>*>(ctx);
        const u8* p = static_cast<const u8*>(frame);
        fs->emplace_back(p, p + len);
    }
    static constexpr unsigned char peer_mac[6] = {2, 0, 0, 0, 0, 0x42};
    static constexpr unsigned char our_mac[6] = {2, 0, 0, 0, 0, 0x01};
    void SetUp() override
    {
        Ping::SetUp();
        peer = lwpeer_new(peer_mac, "10.9.9.2", "255.255.255.0", nullptr, 1500, collect, &frames);
        ASSERT_NE(peer, nullptr);
        ASSERT_EQ(lwpeer_arp_add("10.9.9.9", our_mac), 0);
    }
    void TearDown() override
    {
        lwpeer_free(peer);
        Ping::TearDown();
    }
};

TEST_F(PingLwip, ThePeerAnswersTheRequestAndTheReplyIsDelivered)
{
    st().swallow = true;
    int fd = ping_socket();
    sockaddr_in to = sin(ip(10, 9, 9, 2), be16{});
    bytes req = icmp_msg(ICMP_ECHO, 0, 0xFFFF, 3, 32);
    ASSERT_EQ(send_msg(fd, req, &to), long(req.size()));
    ASSERT_EQ(st().sent.size(), 1u);
    u16 id = ident_of(fd);
    EXPECT_EQ(be_at(st().sent[0].data, 24), id);
    bytes f(peer_mac, peer_mac + 6);
    f.insert(f.end(), our_mac, our_mac + 6);
    f.push_back(0x08);
    f.push_back(0x00);
    f.insert(f.end(), st().sent[0].data.begin(), st().sent[0].data.end());
    st().sent.clear();
    ASSERT_EQ(lwpeer_input(peer, f.data(), f.size()), 0);
    ASSERT_FALSE(frames.empty());
    for (const bytes& fr : frames)
        if (fr.size() > 14 && fr[12] == 0x08 && fr[13] == 0x00)
            inject(bytes(fr.begin() + 14, fr.end()), link.dev);
    frames.clear();
    bytes got;
    sockaddr_in from{};
    ASSERT_EQ(recv(fd, 1000, 0, &got, nullptr, &from), long(req.size()));
    EXPECT_EQ(got[0], ICMP_ECHOREPLY);
    EXPECT_EQ(be_at(got, 4), id);
    EXPECT_EQ(bytes(got.begin() + 8, got.end()), bytes(req.begin() + 8, req.end()));
    EXPECT_EQ(from.sin_addr.s_addr, ip(10, 9, 9, 2));
}

}  // namespace
}  // namespace udptest
