// Raw IPv6 sockets: delivery to every matching socket with the ICMPv6 type
// filter and the receive checksum, the checksum and header-included
// options, both send paths and their checks as the protocol analyser reads
// what they send, truncated reads, binding, the queue ioctl and
// /proc/net/raw6.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/fs.h>
#include <orvek/icmpv6.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/raw.h>
#include <orvek/socket_abi.h>
#include <orvek/transp_v6.h>
#include <orvek/uio.h>

#include "raw6_support.h"
#include "support/proc_net.h"
#include "support/tshark.h"

namespace raw6test {
namespace {

using socktest::SockTest;

class Raw6 : public SockTest {
protected:
    static constexpr unsigned long OPT = UMEM;          // option values
    static constexpr unsigned long OPTLEN = UMEM + 256;  // option lengths
    static constexpr unsigned long ADDR = UMEM + 512;    // socket addresses
    static constexpr unsigned long BUF = UMEM + 4096;    // data

    void SetUp() override
    {
        SockTest::SetUp();
        route_setup();
        rw().sent.clear();
        rw().flow_daddr.clear();
        rw().lookup_error = 0;
        rw().drops.clear();
    }
    int raw6(int protocol)
    {
        int fd = int(call(sys_socket, {unsigned(AF_INET6), unsigned(SOCK_RAW), unsigned(protocol)}));
        EXPECT_GE(fd, 0) << protocol;
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    int setopt_int(int fd, int level, int name, int v)
    {
        put<int>(OPT, v);
        return int(call(sys_setsockopt, {unsigned(fd), unsigned(level), unsigned(name), OPT, 4}));
    }
    int getopt_int(int fd, int level, int name, int* v)
    {
        put<int>(OPTLEN, 4);
        int r = int(call(sys_getsockopt, {unsigned(fd), unsigned(level), unsigned(name), OPT, OPTLEN}));
        *v = get<int>(OPT);
        return r;
    }
    int set_filter(int fd, const icmp6_filter& f)
    {
        put(OPT, f);
        return int(call(sys_setsockopt, {unsigned(fd), 58u, unsigned(ICMPV6_FILTER), OPT, unsigned(sizeof(f))}));
    }
    // sendto with the destination (port: the protocol field).
    long sendto(int fd, const bytes& data, const char* dst, unsigned port = 0, u32 scope = 0, unsigned len = 28)
    {
        if (!data.empty())
            put_bytes(BUF, data.data(), data.size());
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = cpu_to_be16(u16(port));
        sin6.sin6_addr = a6(dst);
        sin6.sin6_scope_id = scope;
        put(ADDR, sin6);
        return call(sys_sendto, {unsigned(fd), BUF, unsigned(data.size()), 0, ADDR, len});
    }
    long bind6(int fd, const char* addr, u32 scope = 0, unsigned len = 28)
    {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = a6(addr);
        sin6.sin6_scope_id = scope;
        put(ADDR, sin6);
        return call(sys_bind, {unsigned(fd), ADDR, len});
    }
    // The packet offered to the raw sockets as local delivery does: data at
    // the transport header, arrived on the route's device.
    bool deliver(const bytes& pkt)
    {
        sk_buff* skb = alloc_skb(unsigned(pkt.size()) + 64, GFP_KERNEL);
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(pkt.size())), pkt.data(), pkt.size());
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 40);
        skb_pull(skb, 40);
        skb->dev = rw().dev;
        skb->protocol = cpu_to_be16(0x86DD);
        std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
        IP6CB(skb)->iif = rw().dev->ifindex;
        local_bh_disable();
        bool taken = raw6_local_deliver(skb, pkt[6]);
        local_bh_enable();
        consume_skb(skb);  // the protocol handler's part: not a drop
        return taken;
    }
    // Packets dropped for a bad checksum so far.
    static int csum_drops()
    {
        return int(std::count(rw().drops.begin(), rw().drops.end(), int(SKB_DROP_REASON_SKB_CSUM)));
    }
    // What is queued on fd: each datagram's first byte (the ICMPv6 type).
    std::vector<int> queued_types(int fd)
    {
        std::vector<int> out;
        for (;;) {
            long n = call(sys_recvfrom, {unsigned(fd), BUF, 2000, unsigned(MSG_DONTWAIT), 0, 0});
            if (n <= 0)
                break;
            out.push_back(get<u8>(BUF));
        }
        return out;
    }
};

// ---- Receiving ----

TEST_F(Raw6, TheTypeFilterRefusesWhatItNamesAndEverySocketGetsACopy)
{
    int a = raw6(IPPROTO_ICMPV6), b = raw6(IPPROTO_ICMPV6);
    icmp6_filter f{};
    f.data[128 >> 5] |= 1u << (128 & 31);  // no echo requests
    ASSERT_EQ(set_filter(a, f), 0);
    // A socket that filters the type still matched.
    EXPECT_TRUE(deliver(packet("echo_req")));
    EXPECT_TRUE(deliver(packet("echo_reply")));
    EXPECT_EQ(queued_types(a), std::vector<int>{129});
    EXPECT_EQ(queued_types(b), (std::vector<int>{128, 129}));
    // Read back, at most 32 bytes.
    put<int>(OPTLEN, 64);
    EXPECT_EQ(call(sys_getsockopt, {unsigned(a), 58u, unsigned(ICMPV6_FILTER), OPT, OPTLEN}), 0);
    EXPECT_EQ(get<int>(OPTLEN), 32);
    EXPECT_EQ(get<icmp6_filter>(OPT).data[4], 1u);
    // Only ICMPv6 sockets have a filter.
    int p = raw6(253);
    EXPECT_EQ(set_filter(p, f), -EOPNOTSUPP);
    // Nobody takes next header 250.
    bytes other = packet("p253_100");
    other[6] = 250;
    EXPECT_FALSE(deliver(other));
}

TEST_F(Raw6, ABadChecksumIsDroppedWhereTheSocketChecksums)
{
    int icmp = raw6(IPPROTO_ICMPV6);
    EXPECT_TRUE(deliver(packet("echo_req_bad")));
    EXPECT_TRUE(queued_types(icmp).empty());
    EXPECT_EQ(atomic_read(&sk_of(icmp)->sk_drops), 1);
    EXPECT_EQ(csum_drops(), 1);
    // Without a checksum the data is queued as it came.
    int p = raw6(253);
    bytes pkt = packet("p253_100");
    EXPECT_TRUE(deliver(pkt));
    EXPECT_EQ(queued_types(p), std::vector<int>{0});
    // With one at offset 10 the 100 bytes do not sum up.
    ASSERT_EQ(setopt_int(p, SOL_RAW, 7, 10), 0);
    EXPECT_TRUE(deliver(pkt));
    EXPECT_TRUE(queued_types(p).empty());
    EXPECT_EQ(csum_drops(), 2);
    // A header-included socket checks the sum before it queues.
    ASSERT_EQ(setopt_int(p, SOL_IPV6, 36, 1), 0);
    EXPECT_TRUE(deliver(pkt));
    EXPECT_TRUE(queued_types(p).empty());
    EXPECT_EQ(csum_drops(), 3);
}

TEST_F(Raw6, TruncatedReadsAndTheQueueIoctl)
{
    int p = raw6(253);
    ASSERT_TRUE(deliver(packet("p253_100")));
    ASSERT_TRUE(deliver(packet("p253_100")));
    EXPECT_EQ(call(sys_ioctl, {unsigned(p), FIONREAD, OPT}), 0);
    EXPECT_EQ(get<int>(OPT), 100);
    socket* sock = sk_of(p)->sk_socket;
    char small[10];
    kvec v = {small, sizeof small};
    msghdr m{};
    EXPECT_EQ(kernel_recvmsg(sock, &m, &v, 1, sizeof small, 0), 10);
    EXPECT_TRUE(m.msg_flags & MSG_TRUNC);
    EXPECT_EQ(small[9], 9);
    msghdr m2{};
    EXPECT_EQ(kernel_recvmsg(sock, &m2, &v, 1, sizeof small, MSG_TRUNC), 100);
    EXPECT_EQ(call(sys_ioctl, {unsigned(p), FIONREAD, OPT}), 0);
    EXPECT_EQ(get<int>(OPT), 0);
}

// An ICMPv6 error quoting a packet this host sent reaches the sockets of
// its next header that asked for errors.
TEST_F(Raw6, IcmpErrorsReachTheSocketsThatAskedForThem)
{
    int asked = raw6(253), silent = raw6(253), other = raw6(254);
    ASSERT_EQ(setopt_int(asked, SOL_IPV6, 25, 1), 0);   // IPV6_RECVERR
    ASSERT_EQ(setopt_int(other, SOL_IPV6, 25, 1), 0);
    // The quoted packet: from this host (2001:db8::1) to 2001:db8::2.
    bytes quoted = packet("p253_100");
    for (int i = 0; i < 16; i++)
        std::swap(quoted[8 + i], quoted[24 + i]);
    sk_buff* skb = alloc_skb(unsigned(quoted.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(quoted.size())), quoted.data(), quoted.size());
    skb->dev = rw().dev;
    std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
    IP6CB(skb)->iif = rw().dev->ifindex;
    local_bh_disable();
    raw6_icmp_error(skb, 253, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 40, be32{});
    local_bh_enable();
    kfree_skb(skb);
    EXPECT_NE(sk_of(asked)->sk_err, 0);
    EXPECT_EQ(sk_of(silent)->sk_err, 0);
    EXPECT_EQ(sk_of(other)->sk_err, 0);
}

// ---- Options ----

TEST_F(Raw6, ChecksumOptionRules)
{
    int icmp = raw6(IPPROTO_ICMPV6), p = raw6(253);
    int v = 0;
    // ICMPv6 checksums at offset 2 from the start; level 41 cannot change that.
    EXPECT_EQ(getopt_int(icmp, SOL_RAW, 7, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(setopt_int(icmp, SOL_IPV6, 7, 4), -EINVAL);
    EXPECT_EQ(setopt_int(icmp, SOL_RAW, 7, 4), 0);
    EXPECT_EQ(getopt_int(icmp, SOL_IPV6, 7, &v), 0);
    EXPECT_EQ(v, 4);
    // Others start without one; odd offsets are refused, -1 turns it off.
    EXPECT_EQ(getopt_int(p, SOL_IPV6, 7, &v), 0);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(setopt_int(p, SOL_IPV6, 7, 3), -EINVAL);
    EXPECT_EQ(setopt_int(p, SOL_IPV6, 7, 6), 0);
    EXPECT_EQ(getopt_int(p, SOL_RAW, 7, &v), 0);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(setopt_int(p, SOL_IPV6, 7, -1), 0);
    EXPECT_EQ(getopt_int(p, SOL_IPV6, 7, &v), 0);
    EXPECT_EQ(v, -1);
    // Too short a value; unknown raw-level options.
    put<int>(OPT, 2);
    EXPECT_EQ(call(sys_setsockopt, {unsigned(p), unsigned(SOL_RAW), 7u, OPT, 2}), -EINVAL);
    EXPECT_EQ(setopt_int(p, SOL_RAW, 99, 1), -ENOPROTOOPT);
    EXPECT_EQ(setopt_int(icmp, 58, 2, 1), -ENOPROTOOPT);
    EXPECT_EQ(setopt_int(p, 58, 2, 1), -ENOPROTOOPT);
    // The header-included flag.
    EXPECT_EQ(getopt_int(p, SOL_IPV6, 36, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(setopt_int(p, SOL_IPV6, 36, 5), 0);
    EXPECT_EQ(getopt_int(p, SOL_RAW, 36, &v), 0);
    EXPECT_EQ(v, 1);
}

// ---- Sending ----

std::vector<std::vector<std::string>> analyse(const std::vector<bytes>& pkts, const std::vector<std::string>& f)
{
    std::vector<testsupport::frame_bytes> fb(pkts.begin(), pkts.end());
    return testsupport::tshark_fields(testsupport::LINK_RAW_IP, fb, {"udp.check_checksum:TRUE"}, f);
}

TEST_F(Raw6, AnIcmpv6EchoIsSentWithItsChecksum)
{
    int icmp = raw6(IPPROTO_ICMPV6);
    bytes echo = {128, 0, 0, 0, 0, 7, 0, 1, 'p', 'i', 'n', 'g'};
    ASSERT_EQ(sendto(icmp, echo, "2001:db8::2"), long(echo.size()));
    ASSERT_EQ(rw().sent.size(), 1u);
    auto rows = analyse(rw().sent, {"ipv6.nxt", "ipv6.src", "ipv6.dst", "ipv6.hlim", "icmpv6.type",
                                    "icmpv6.checksum.status", "icmpv6.echo.identifier"});
    EXPECT_EQ(rows[0], (std::vector<std::string>{"58", "2001:db8::1", "2001:db8::2", "64", "128", "1", "0x0007"}));
    // To :: goes to ::1.
    ASSERT_EQ(sendto(icmp, echo, "::"), long(echo.size()));
    ASSERT_EQ(rw().flow_daddr.size(), 2u);
    in6_addr lo = a6("::1");
    EXPECT_TRUE(ipv6_addr_equal(&rw().flow_daddr[1], &lo));
    // A route that cannot be had fails the send.
    rw().lookup_error = -ENETUNREACH;
    EXPECT_EQ(sendto(icmp, echo, "2001:db8::2"), -ENETUNREACH);
}

TEST_F(Raw6, ChecksumAtTheChosenOffsetAndUdpsZero)
{
    int udp = raw6(17);
    ASSERT_EQ(setopt_int(udp, SOL_IPV6, 7, 6), 0);
    // A UDP header (ports 1000 to 2000, length 10, checksum field 0) and
    // two payload bytes chosen so that the whole sums to 0xffff: the
    // checksum is then 0, which UDP sends as 0xffff.
    bytes d = {0x03, 0xe8, 0x07, 0xd0, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00};
    in6_addr s = a6("2001:db8::1"), t = a6("2001:db8::2");
    u16 partial = csum_fold16(csum_ipv6_nofold(&s, &t, 10, 17, csum_partial(d.data(), int(d.size()), 0)));
    u16 w = u16(0xffff - partial);
    d[8] = u8(w >> 8);
    d[9] = u8(w);
    ASSERT_EQ(sendto(udp, d, "2001:db8::2"), 10);
    ASSERT_EQ(rw().sent.size(), 1u);
    const bytes& out = rw().sent[0];
    ASSERT_EQ(out.size(), 50u);
    EXPECT_EQ(out[46], 0xff);
    EXPECT_EQ(out[47], 0xff);
    auto rows = analyse(rw().sent, {"udp.checksum.status"});
    EXPECT_EQ(rows[0][0], "1");
    // The next header comes from the port field only on protocol-255 sockets.
    EXPECT_EQ(sendto(udp, d, "2001:db8::2", 6), -EINVAL);
    EXPECT_EQ(sendto(udp, d, "2001:db8::2", 300), -EINVAL);
    int any = raw6(255);
    ASSERT_EQ(setopt_int(any, SOL_IPV6, 36, 0), 0);
    rw().sent.clear();
    ASSERT_EQ(sendto(any, bytes(20, 0), "2001:db8::2", 6), 20);
    ASSERT_EQ(rw().sent.size(), 1u);
    EXPECT_EQ(rw().sent[0][6], 6);
    // An offset that leaves no room for the field.
    int p = raw6(253);
    ASSERT_EQ(setopt_int(p, SOL_IPV6, 7, 0), 0);
    EXPECT_EQ(sendto(p, bytes{1}, "2001:db8::2"), -EINVAL);
}

TEST_F(Raw6, HeaderIncludedSends)
{
    int p = raw6(255);
    bytes hdr = packet("p253_100");
    ASSERT_EQ(sendto(p, hdr, "2001:db8::2"), long(hdr.size()));
    ASSERT_EQ(rw().sent.size(), 1u);
    EXPECT_EQ(rw().sent[0], hdr);
    EXPECT_EQ(sendto(p, bytes(39, 0x60), "2001:db8::2"), -EINVAL);
    bytes big(1501, 0);
    big[0] = 0x60;
    EXPECT_EQ(sendto(p, big, "2001:db8::2"), -EMSGSIZE);
    EXPECT_EQ(rw().sent.size(), 1u);
}

// MSG_CONFIRM confirms the route's neighbour at once only for a probe; a
// probe of no data then ends the send.
TEST_F(Raw6, ConfirmOnlyProbesAtOnce)
{
    int p = raw6(253);
    put_bytes(BUF, "abcd", 4);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = a6("2001:db8::2");
    put(ADDR, sin6);
    rw().confirms = 0;
    EXPECT_EQ(call(sys_sendto, {unsigned(p), BUF, 4, unsigned(MSG_CONFIRM), ADDR, 28}), 4);
    EXPECT_EQ(rw().confirms, 0) << "a plain send confirms when it leaves";
    EXPECT_EQ(rw().sent.size(), 1u);
    EXPECT_EQ(call(sys_sendto, {unsigned(p), BUF, 0, unsigned(MSG_CONFIRM | MSG_PROBE), ADDR, 28}), 0);
    EXPECT_EQ(rw().confirms, 1);
    EXPECT_EQ(rw().sent.size(), 1u);
}

TEST_F(Raw6, SendAddressChecks)
{
    int p = raw6(253);
    EXPECT_EQ(sendto(p, bytes(4, 0), "2001:db8::2", 0, 0, 20), -EINVAL);
    put_bytes(BUF, "abcd", 4);
    EXPECT_EQ(call(sys_sendto, {unsigned(p), BUF, 4, 0, 0, 0}), -EDESTADDRREQ);
    sockaddr_in6 v4{};
    v4.sin6_family = AF_INET;
    put(ADDR, v4);
    EXPECT_EQ(call(sys_sendto, {unsigned(p), BUF, 4, 0, ADDR, 28}), -EAFNOSUPPORT);
    EXPECT_EQ(call(sys_sendto, {unsigned(p), BUF, 4, unsigned(MSG_OOB), ADDR, 28}), -EOPNOTSUPP);
}

// ---- Binding and /proc ----

TEST_F(Raw6, BindRules)
{
    int p = raw6(253);
    EXPECT_EQ(bind6(p, "fe80::1"), -EINVAL);  // a link-local address needs its device
    EXPECT_EQ(bind6(p, "ff02::1"), -EINVAL);  // so does a link-local group
    // A group of the reserved scope 0 names no interface: no device needed.
    EXPECT_EQ(bind6(raw6(253), "ff00::1"), 0);
    EXPECT_EQ(bind6(p, "2001:db8::1", 0, 20), -EINVAL);
    EXPECT_EQ(bind6(p, "::ffff:10.0.0.1"), -EADDRNOTAVAIL);
    EXPECT_EQ(bind6(p, "2001:db8::9"), -EADDRNOTAVAIL);
    EXPECT_EQ(bind6(p, "fe80::1", 9999), -ENODEV);
    EXPECT_EQ(bind6(p, "fe80::1", u32(rw().dev->ifindex)), 0);
    EXPECT_EQ(sk_of(p)->sk_bound_dev_if, rw().dev->ifindex);
    // Bound to fe80::1: packets to 2001:db8::1 are not its.
    EXPECT_FALSE(deliver(packet("p253_100")));
    int q = raw6(253);
    EXPECT_EQ(bind6(q, "2001:db8::1"), 0);
    EXPECT_TRUE(deliver(packet("p253_100")));
    EXPECT_EQ(queued_types(q), std::vector<int>{0});
}

// A new socket goes at the head of its bucket, one with port reuse at the
// tail, so that the members of a reuse group keep the order they joined in.
TEST_F(Raw6, PortReuseSocketsJoinTheirBucketAtTheTail)
{
    int a = raw6(253), b = raw6(253), c = raw6(253);
    struct sock* reuse = sk_of(c);
    raw_unhash_sk(reuse);
    reuse->sk_reuseport = 1;
    ASSERT_EQ(raw_hash_sk(reuse), 0);
    auto* h = static_cast<raw_hashinfo*>(reuse->sk_prot->h);
    const std::vector<struct sock*> ours = {sk_of(a), sk_of(b), reuse};
    std::vector<struct sock*> order;
    for (hlist_node* n = h->ht[raw_hashfunc(init_net.hash_mix, 253)].first; n; n = n->next)
        if (std::count(ours.begin(), ours.end(), sk_of_node(n)))
            order.push_back(sk_of_node(n));
    EXPECT_EQ(order, (std::vector<struct sock*>{sk_of(b), sk_of(a), reuse}));
}

TEST_F(Raw6, ProcFileHasItsHeader)
{
    raw6(IPPROTO_ICMPV6);
    std::string text = testsupport::read_proc_net("raw6");
    EXPECT_EQ(text.rfind("  sl  local_address                         remote_address                        st "
                         "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n",
                         0),
              0u)
        << text;
}

}  // namespace
}  // namespace raw6test
