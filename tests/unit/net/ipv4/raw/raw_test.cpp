// Raw IPv4 sockets: delivery of received datagrams to every matching
// socket, the ICMP type filter, the bound-address match, ICMP errors on
// connected sockets, both send paths and their checks, truncated reads,
// the capability check and /proc/net/raw.
#include <cstdio>
#include <functional>

#include <orvek/cred.h>
#include <orvek/errqueue.h>
#include <orvek/icmp.h>
#include <orvek/ip_options.h>
#include <orvek/raw.h>
#include <orvek/seq_file.h>
#include <orvek/socket_abi.h>
#include <orvek/termios.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

#include "proc/internal.h"
#include "support/as_caller.h"
#include "support/ct_tracker.h"
#include "support/proc_net.h"
#include "udp_support.h"

namespace udptest {
namespace {

using test_support::as_caller;
using test_support::CAP;
using testsupport::read_proc_net;

constexpr int P253 = 253;

// Raw socket helpers on top of UdpTest. Values for a system call are first put at fixed places
// such as OPT, and the call is given that place.
class Raw : public UdpTest {
protected:
    // Uses EXPECT because an ASSERT can only stand in a function returning void; after a failure
    // the negative descriptor is still returned.
    int raw_socket(int protocol)
    {
        int fd = inet_socket(SOCK_RAW, protocol);
        EXPECT_GE(fd, 0) << protocol;
        return fd;
    }
    int set_filter(int fd, u32 filter, unsigned len = 4)
    {
        put<u32>(OPT, filter);
        return int(call(sys_setsockopt, {unsigned(fd), unsigned(SOL_RAW), unsigned(ICMP_FILTER), OPT, len}));
    }
    // The ICMP types of every datagram queued on fd, in order.
    std::vector<int> icmp_types(int fd)
    {
        std::vector<int> out;
        bytes d;
        while (recv(fd, 2000, 0, &d) > 0) {
            EXPECT_GE(d.size(), 21u);
            out.push_back(d.size() > 20 ? d[20] : -1);
        }
        return out;
    }
    // Reading SO_ERROR also clears it, so a second call reports only what came in between.
    int so_error(int fd)
    {
        int v = -1;
        EXPECT_EQ(getsockopt_int(fd, SOL_SOCKET, SO_ERROR, &v), 0);
        return v;
    }
    // An IPv4 header of total length len for protocol 253 to 127.0.0.1 with
    // the given source, identification and fragment field, then payload.
    static bytes header_included(size_t len, be32 src, u16 id, u16 frag, unsigned ihl = 5)
    {
        bytes d(len, 0);
        for (size_t i = 20; i < len; i++)
            d[i] = u8(i);
        // Too short to hold a header: the zero bytes are returned as they are.
        if (len < 20)
            return d;
        d[0] = u8(0x40 | ihl);
        d[4] = u8(id >> 8);
        d[5] = u8(id);
        d[6] = u8(frag >> 8);
        d[7] = u8(frag);
        d[8] = 64;
        d[9] = P253;
        std::memcpy(&d[12], &src, 4);
        be32 dst = ip(127, 0, 0, 1);
        std::memcpy(&d[16], &dst, 4);
        return d;
    }
};

// ---- Receiving ----

TEST_F(Raw, TwoIcmpSocketsEachGetTheEchoRequestAndTheKernelStillAnswers)
{
    int a = raw_socket(IPPROTO_ICMP), b = raw_socket(IPPROTO_ICMP);
    inject("echo_req");
    // The request, then the kernel's reply looping back to 127.0.0.2.
    EXPECT_EQ(icmp_types(a), (std::vector<int>{8, 0}));
    EXPECT_EQ(icmp_types(b), (std::vector<int>{8, 0}));
}

// A socket's copy of a datagram leaves the datagram's connection when it is
// queued, and so does the datagram when its protocol takes it: nothing of
// the connection is held once the datagram was delivered and read.
TEST_F(Raw, DeliveredDatagramsLeaveTheirConnection)
{
    test_support::ct_tracker t;
    int a = raw_socket(IPPROTO_ICMP), b = raw_socket(IPPROTO_ICMP);
    inject(datagram("icmp40"), nullptr, PACKET_HOST, t.packet_ref());
    // Checked while both copies are still queued: if a copy held the connection, the count would
    // be above 1 here.
    EXPECT_EQ(t.refs(), 1u);
    EXPECT_EQ(icmp_types(a), std::vector<int>{40});
    EXPECT_EQ(icmp_types(b), std::vector<int>{40});
    EXPECT_EQ(t.refs(), 1u);
    EXPECT_EQ(t.destroyed, 0);
}

TEST_F(Raw, TheIcmpFilterDropsTheTypesItNames)
{
    // Bit n of the filter drops ICMP type n, so 1 << 8 drops echo requests. The mask has 32 bits
    // and cannot name type 40.
    struct {
        const char* frame;
        u32 filter;
        std::vector<int> want;
    } cases[] = {
        {"echo_req", 1u << ICMP_ECHO, {0}},          // the request is filtered, the reply is not
        {"echo_reply", 1u << ICMP_ECHO, {0}},
        {"echo_reply", 1u << ICMP_ECHOREPLY, {}},
        {"icmp40", 0xFFFFFFFFu, {40}},                 // types 32 and above always pass
        {"echo_req", 0, {8, 0}},
    };
    for (const auto& c : cases) {
        int fd = raw_socket(IPPROTO_ICMP);
        ASSERT_EQ(set_filter(fd, c.filter), 0);
        inject(c.frame);
        EXPECT_EQ(icmp_types(fd), c.want) << c.frame << " filter " << c.filter;
        call(sys_close, {unsigned(fd)});
        // The socket was closed on the line above, so its entry, the last one, leaves the
        // fixture's list as well.
        fds.pop_back();
    }
}

TEST_F(Raw, TheFilterIsReadBackAndOnlyForIcmpSockets)
{
    int icmp = raw_socket(IPPROTO_ICMP), udp = raw_socket(IPPROTO_UDP);
    int v = 0;
    EXPECT_EQ(getsockopt_int(icmp, SOL_RAW, ICMP_FILTER, &v), 0);
    EXPECT_EQ(v, 0);  // a new ICMP socket passes every type
    ASSERT_EQ(set_filter(icmp, 0x12345678u), 0);
    EXPECT_EQ(getsockopt_int(icmp, SOL_RAW, ICMP_FILTER, &v), 0);
    EXPECT_EQ(u32(v), 0x12345678u);
    // A 2-byte value changes only the first two bytes; a 2-byte read gets 2.
    put<u32>(OPT, 0);
    ASSERT_EQ(call(sys_setsockopt, {unsigned(icmp), unsigned(SOL_RAW), unsigned(ICMP_FILTER), OPT, 2}), 0);
    EXPECT_EQ(getsockopt_int(icmp, SOL_RAW, ICMP_FILTER, &v), 0);
    u32 want = 0x12345678u;
    // Clearing the bytes in memory gives the expected value in either byte order; on a
    // little-endian machine it is 0x12340000.
    std::memset(&want, 0, 2);
    EXPECT_EQ(raw_sk(sk_of(icmp))->filter, want);
    EXPECT_EQ(getsockopt_int(icmp, SOL_RAW, ICMP_FILTER, &v, 2), 0);
    // The length written back is what was copied, 2, not the filter's size of 4.
    EXPECT_EQ(get<int>(ADDRLEN), 2);
    EXPECT_EQ(getsockopt_int(icmp, SOL_RAW, ICMP_FILTER, &v, -1), -EINVAL);
    EXPECT_EQ(getsockopt_int(icmp, SOL_RAW, 2, &v), -ENOPROTOOPT);
    EXPECT_EQ(set_filter(icmp, 0), 0);
    put<u32>(OPT, 0);
    EXPECT_EQ(call(sys_setsockopt, {unsigned(icmp), unsigned(SOL_RAW), 2u, OPT, 4}), -ENOPROTOOPT);
    // Both directions are refused on a raw socket for another protocol; the filter belongs to ICMP
    // sockets.
    EXPECT_EQ(set_filter(udp, 0), -EOPNOTSUPP);
    EXPECT_EQ(getsockopt_int(udp, SOL_RAW, ICMP_FILTER, &v), -EOPNOTSUPP);
}

TEST_F(Raw, ABoundSocketGetsOnlyDatagramsForItsAddress)
{
    int bound = raw_socket(P253), any = raw_socket(P253);
    ASSERT_EQ(bind_in(bound, ip(127, 0, 0, 1), be16{}), 0);
    // The datagram for the other address goes first, so a bound socket that wrongly took it would
    // show it in its first read.
    inject("p253_to3");
    inject("p253_to1");
    bytes d;
    // 64 is the whole datagram with its header; byte 19, checked next, is the last byte of the
    // destination address.
    EXPECT_EQ(recv(bound, 2000, 0, &d), 64);
    EXPECT_EQ(d.at(19), 1);  // to 127.0.0.1
    EXPECT_EQ(recv(bound, 2000, 0), -EAGAIN);
    EXPECT_EQ(recv(any, 2000, 0), 64);
    EXPECT_EQ(recv(any, 2000, 0), 64);
    // A protocol without a handler is not answered when a raw socket took it.
    EXPECT_TRUE(st().icmp.empty());
}

TEST_F(Raw, BindChecksStateLengthAndAddress)
{
    int fd = raw_socket(P253);
    // One byte short of the 16 of a sockaddr_in.
    EXPECT_EQ(bind_in(fd, ip(127, 0, 0, 1), be16{}, 15), -EINVAL);
    EXPECT_EQ(bind_in(fd, ip(192, 0, 2, 1), be16{}), -EADDRNOTAVAIL);
    EXPECT_EQ(bind_in(fd, ip(127, 0, 0, 1), be16{}), 0);
    ASSERT_EQ(connect_in(fd, ip(127, 0, 0, 2), be16{}), 0);
    // The same address was accepted above; what changed is that the socket is now connected.
    EXPECT_EQ(bind_in(fd, ip(127, 0, 0, 1), be16{}), -EINVAL);
}

TEST_F(Raw, AShortReadIsTruncatedAndTheTruncateFlagGivesTheFullLength)
{
    int fd = raw_socket(IPPROTO_ICMP);
    inject("icmp40");
    inject("icmp40");
    int n = -1;
    EXPECT_EQ(ioctl_int(fd, FIONREAD, &n), 0);
    // The length of the first datagram, not the 168 bytes of both.
    EXPECT_EQ(n, 84);
    int flags = 0;
    sockaddr_in from{};
    EXPECT_EQ(recv(fd, 10, 0, nullptr, &flags, &from), 10);
    EXPECT_TRUE(flags & MSG_TRUNC);
    EXPECT_EQ(from.sin_family, AF_INET);
    EXPECT_EQ(from.sin_addr.s_addr, ip(127, 0, 0, 2));
    EXPECT_EQ(from.sin_port, be16{});
    // With MSG_TRUNC the result is the datagram's real length although 10 bytes were offered. The
    // first datagram was used up by the short read, so this is the second.
    EXPECT_EQ(recv(fd, 10, MSG_TRUNC, nullptr, &flags), 84);
    EXPECT_TRUE(flags & MSG_TRUNC);
    EXPECT_EQ(ioctl_int(fd, FIONREAD, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(recv(fd, 10, MSG_OOB), -EOPNOTSUPP);
}

// A datagram read whole or cut short is consumed, not dropped: reads count
// for no drop reason.
TEST_F(Raw, ReadingADatagramIsNoDrop)
{
    int fd = raw_socket(IPPROTO_ICMP);
    inject("icmp40");
    inject("icmp40");
    // Cleared after the datagrams arrived, so anything recorded from here on comes from the reads.
    st().drops.clear();
    EXPECT_EQ(recv(fd, 2000, 0), 84);
    EXPECT_EQ(recv(fd, 10, 0), 10);
    EXPECT_EQ(st().drops, std::vector<int>{});
}

TEST_F(Raw, AConnectedSocketGetsOnlyHardErrorsWithoutRecverr)
{
    int fd = raw_socket(P253);
    ASSERT_EQ(connect_in(fd, ip(127, 0, 0, 2), be16{}), 0);
    inject("time_exceeded");
    // Time exceeded is a soft error and is not reported to this socket; port unreachable is a hard
    // one and is.
    EXPECT_EQ(so_error(fd), 0);
    inject("unreach_port");
    EXPECT_EQ(so_error(fd), ECONNREFUSED);
    // With recverr on, the soft error is reported and queued as well.
    ASSERT_EQ(setsockopt_int(fd, IPPROTO_IP, IP_RECVERR, 1), 0);
    inject("time_exceeded");
    EXPECT_EQ(so_error(fd), EHOSTUNREACH);
    EXPECT_GT(recv(fd, 2000, MSG_ERRQUEUE), 0);
    // An unconnected socket without recverr hears nothing.
    int other = raw_socket(P253);
    inject("unreach_port");
    EXPECT_EQ(so_error(other), 0);
}

// ---- Sending ----

TEST_F(Raw, SendChecks)
{
    inettest::second_link link;
    int icmp = raw_socket(IPPROTO_ICMP), hdr = raw_socket(IPPROTO_RAW);
    sockaddr_in lo = sin(ip(127, 0, 0, 1), be16{});
    sockaddr_in bcast = sin(ip(10, 9, 9, 255), be16{});
    // The last argument is the address family, 10 for IPv6; the rest of the address is still the
    // IPv4 one.
    sockaddr_in inet6 = sin(ip(127, 0, 0, 1), be16{}, 10);
    bytes small = header_included(19, be32{}, 0, 0);
    // IHL counts four-byte words: 4 means 16 bytes, less than the smallest header of 20, and 15
    // means 60 bytes, more than the 40 sent.
    bytes ihl4 = header_included(40, be32{}, 0, 0, 4);
    bytes ihl15 = header_included(40, be32{}, 0, 0, 15);
    // Each row breaks one rule. 65536 is one more than a 16-bit total length can hold.
    struct {
        const char* what;
        int fd;
        size_t len;
        const sockaddr_in* to;
        int flags;
        const bytes* payload;
        long want;
    } cases[] = {
        {"65536 bytes", icmp, 65536, &lo, 0, nullptr, -EMSGSIZE},
        {"out of band", icmp, 8, &lo, MSG_OOB, nullptr, -EOPNOTSUPP},
        {"no destination", icmp, 8, nullptr, 0, nullptr, -EDESTADDRREQ},
        {"another family", icmp, 8, &inet6, 0, nullptr, -EAFNOSUPPORT},
        {"broadcast without the option", icmp, 8, &bcast, 0, nullptr, -EACCES},
        {"19-byte included header", hdr, 19, &lo, 0, &small, -EINVAL},
        {"IHL 4", hdr, 40, &lo, 0, &ihl4, -EINVAL},
        {"IHL beyond the datagram", hdr, 40, &lo, 0, &ihl15, -EINVAL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(send(c.fd, c.len, c.to, c.flags, {}, c.payload), c.want) << c.what;
    // A short name is refused.
    put(NAME, lo);
    put<u32>(IOV, u32(BUF));
    put<u32>(IOV + 4, 8);
    user_msghdr m{};
    m.msg_name = u32(NAME);
    // The full address is in memory; only the length given for it is one byte short.
    m.msg_namelen = 15;
    m.msg_iov = u32(IOV);
    m.msg_iovlen = 1;
    put(MSG, m);
    EXPECT_EQ(call(sys_sendmsg, {unsigned(icmp), MSG, 0}), -EINVAL);
}

TEST_F(Raw, OptionsAreRefusedWithAnIncludedHeaderAndASourceRouteNeedsADestination)
{
    int icmp = raw_socket(IPPROTO_ICMP), hdr = raw_socket(IPPROTO_RAW);
    sockaddr_in lo = sin(ip(127, 0, 0, 1), be16{});
    sockaddr_in nowhere = sin(be32{}, be16{});
    bytes nops = ip_control(IP_RETOPTS, {1, 1, 1});
    bytes lsrr = ip_control(IP_RETOPTS, loose_source_route(ip(127, 0, 0, 1)));
    bytes included = header_included(40, be32{}, 0, 0);
    // An ICMP echo request of 8 bytes: type, code, a checksum left 0, identifier 1 and sequence
    // number 1.
    bytes echo = {ICMP_ECHO, 0, 0, 0, 0, 1, 0, 1};
    struct {
        const char* what;
        int fd;
        const bytes* payload;
        const sockaddr_in* to;
        const bytes& control;
        long want;
    } cases[] = {
        {"options with an included header", hdr, &included, &lo, nops, -EINVAL},
        {"a source route without a destination", icmp, &echo, &nowhere, lsrr, -EINVAL},
        {"a source route to loopback", icmp, &echo, &lo, lsrr, 8},
        {"options without a source route", icmp, &echo, &lo, nops, 8},
    };
    for (const auto& c : cases)
        EXPECT_EQ(send(c.fd, c.payload->size(), c.to, 0, c.control, c.payload), c.want) << c.what;
    // The socket's own options are refused with an included header as well.
    const u8 opts[] = {1, 1, 1};
    // Three no-operations, set on the socket this time. The send below has no control data, so its
    // refusal comes from the socket's options.
    put_bytes(OPT, opts, sizeof(opts));
    ASSERT_EQ(call(sys_setsockopt, {unsigned(hdr), unsigned(IPPROTO_IP), unsigned(IP_OPTIONS), OPT, 3}), 0);
    EXPECT_EQ(send(hdr, included.size(), &lo, 0, {}, &included), -EINVAL);
}

TEST_F(Raw, AnIncludedHeaderLargerThanTheMtuFailsAndQueuesALocalError)
{
    inettest::second_link link;
    int hdr = raw_socket(IPPROTO_RAW);
    ASSERT_EQ(setsockopt_int(hdr, IPPROTO_IP, IP_RECVERR, 1), 0);
    sockaddr_in to = sin(ip(10, 9, 9, 2), be16{});
    unsigned mtu = link.dev->mtu;
    // One byte over the limit. A packet with an included header is not fragmented, so it fails
    // instead of going out in pieces.
    bytes big = header_included(mtu + 1, be32{}, 0, 0);
    EXPECT_EQ(send(hdr, mtu + 1, &to, 0, {}, &big), -EMSGSIZE);
    EXPECT_GE(recv(hdr, 2000, MSG_ERRQUEUE), 0);
    // The failed send queued exactly one error.
    EXPECT_EQ(recv(hdr, 2000, MSG_ERRQUEUE), -EAGAIN);
}

TEST_F(Raw, AnIncludedHeaderIsCompleted)
{
    // The sender's protocol is IPPROTO_RAW, but the receiver is chosen by the protocol byte in the
    // included header, which is 253.
    int hdr = raw_socket(IPPROTO_RAW), rx = raw_socket(P253);
    sockaddr_in lo = sin(ip(127, 0, 0, 1), be16{});
    struct {
        const char* what;
        be32 src;
        u16 id, frag;
        bool want_id_zero;
        // 0 here together with want_id_zero false means that any identification other than 0 will
        // do, since the kernel picks it.
        u16 want_id;
    } cases[] = {
        {"zero source and identification", be32{}, 0, 0, false, 0},
        {"DF keeps identification 0", be32{}, 0, 0x4000, true, 0},
        {"given source and identification stay", ip(127, 0, 0, 9), 0x1111, 0, false, 0x1111},
    };
    for (const auto& c : cases) {
        bytes d = header_included(60, c.src, c.id, c.frag);
        // A wrong total length and checksum are replaced.
        d[2] = 0xEE;
        d[10] = 0x12;
        ASSERT_EQ(send(hdr, d.size(), &lo, 0, {}, &d), long(d.size())) << c.what;
        bytes got;
        ASSERT_EQ(recv(rx, 2000, 0, &got), 60) << c.what;
        be32 src;
        std::memcpy(&src, &got[12], 4);
        EXPECT_EQ(src, c.src == be32{} ? ip(127, 0, 0, 1) : c.src) << c.what;
        EXPECT_EQ(got[2] << 8 | got[3], 60) << c.what;
        unsigned id = unsigned(got[4] << 8 | got[5]);
        if (c.want_id_zero)
            EXPECT_EQ(id, 0u) << c.what;
        else if (c.want_id)
            EXPECT_EQ(id, c.want_id) << c.what;
        else
            EXPECT_NE(id, 0u) << c.what;
        // Adds the ten 16-bit words of the header, checksum included. With a correct checksum the
        // sum, its carries folded back in, is 0xFFFF: 0x2FFFD, for example, folds to 0xFFFD + 2 =
        // 0xFFFF.
        unsigned long sum = 0;
        for (size_t i = 0; i < 20; i += 2)
            sum += unsigned(got[i] << 8 | got[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu) << c.what;
        for (size_t i = 20; i < 60; i++)
            ASSERT_EQ(got[i], u8(i)) << c.what;
    }
}

TEST_F(Raw, AnIncludedHeaderAsksForTheWirelessStatusWhenTheSocketDoes)
{
    int hdr = raw_socket(IPPROTO_RAW), rx = raw_socket(P253);
    sockaddr_in lo = sin(ip(127, 0, 0, 1), be16{});
    for (bool wifi : {false, true}) {
        SCOPED_TRACE(wifi);
        ASSERT_EQ(setsockopt_int(hdr, SOL_SOCKET, SO_WIFI_STATUS, wifi), 0);
        bytes d = header_included(40, be32{}, 0, 0);
        ASSERT_EQ(send(hdr, d.size(), &lo, 0, {}, &d), long(d.size()));
        // The copy the receiver holds shares the sent buffer's trailer.
        sk_buff* got = skb_peek(&sk_of(rx)->sk_receive_queue);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(skb_shinfo(got)->tx_flags & SKBTX_WIFI_STATUS, wifi ? SKBTX_WIFI_STATUS : 0);
        EXPECT_EQ(recv(rx, 2000, 0), 40);
    }
}

TEST_F(Raw, ABuiltHeaderCarriesTheMessageAsPayload)
{
    int tx = raw_socket(IPPROTO_ICMP), rx = raw_socket(IPPROTO_ICMP);
    ASSERT_EQ(set_filter(rx, 1u << ICMP_ECHOREPLY), 0);
    // A type-40 message with its checksum left to the sender.
    bytes msg(30);
    // The first byte is 40, the ICMP type. Bytes 2 and 3 are the checksum field, and the
    // comparison below shows that they arrive as sent.
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = u8(i + 40);
    sockaddr_in lo = sin(ip(127, 0, 0, 1), be16{});
    ASSERT_EQ(send(tx, msg.size(), &lo, 0, {}, &msg), 30);
    bytes got;
    // 30 bytes of message behind a built header of 20.
    ASSERT_EQ(recv(rx, 2000, 0, &got), 50);
    EXPECT_EQ(got[9], IPPROTO_ICMP);
    for (size_t i = 0; i < msg.size(); i++)
        ASSERT_EQ(got[20 + i], msg[i]) << i;
    // An ICMP message too short for its type and code fails; a probe of
    // length 0 with the confirm flag on another protocol sends nothing.
    EXPECT_EQ(send(tx, 1, &lo), -EFAULT);
    int p253 = raw_socket(P253);
    EXPECT_EQ(send(p253, 0, &lo, MSG_CONFIRM | MSG_PROBE), 0);
    EXPECT_EQ(recv(rx, 2000, 0), -EAGAIN);
    EXPECT_EQ(recv(p253, 2000, 0), -EAGAIN);
    int n = -1;
    // Counts output not yet released: every buffer sent from this socket has been given back.
    EXPECT_EQ(ioctl_int(tx, TIOCOUTQ, &n), 0);
    EXPECT_EQ(n, 0);
}

TEST_F(Raw, ARawSocketNeedsCapNetRaw)
{
    {
        as_caller nobody(65534, 65534, 0);
        EXPECT_EQ(inet_socket(SOCK_RAW, IPPROTO_ICMP), -EPERM);
    }
    {
        // The same call and the same user as above; the capability makes the difference.
        as_caller raw_cap(65534, 65534, CAP(CAP_NET_RAW));
        EXPECT_GE(inet_socket(SOCK_RAW, IPPROTO_ICMP), 0);
    }
}

// ---- /proc/net/raw ----

TEST_F(Raw, ProcNetRawListsEverySocketByBucket)
{
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                               "timeout inode ref pointer drops\n";
    // With no raw socket open the file is just its heading.
    EXPECT_EQ(read_proc_net("raw"), header);
    int a = raw_socket(IPPROTO_ICMP), b = raw_socket(P253);
    ASSERT_EQ(bind_in(a, ip(127, 0, 0, 1), be16{}), 0);
    ASSERT_EQ(connect_in(b, ip(127, 0, 0, 2), be16{}), 0);
    inject("icmp40");
    struct {
        int fd;
        const char* local;
        const char* remote;
        const char* state;
        unsigned rx;
    } want[] = {
        {a, "0100007F:0001", "00000000:0000", "07", 84 + 0},
        {b, "0100007F:00FD", "0200007F:0000", "01", 0},  // connecting chose the source
    };
    std::string text = read_proc_net("raw");
    ASSERT_EQ(text.compare(0, header.size(), header), 0);
    for (const auto& w : want) {
        struct sock* sk = sk_of(w.fd);
        unsigned bucket = raw_hashfunc(init_net.hash_mix, sk->sk_num);
        char line[64];
        // The receive queue figure is read from the socket, since it counts buffer memory and not
        // the 84 bytes of the datagram. Later fields such as inode and pointer are not compared.
        std::snprintf(line, sizeof(line), "%4u: %s %s %s 00000000:%08X 00:00000000 00000000", bucket, w.local,
                      w.remote, w.state, unsigned(atomic_read(&sk->sk_backlog.rmem_alloc)));
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        if (w.rx) {
            EXPECT_GT(atomic_read(&sk->sk_backlog.rmem_alloc), 0);
        }
    }
    // The heading and one line for each of the two sockets.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // Read in small pieces the text is the same.
    EXPECT_EQ(read_proc_net("raw", 50), text);
}

}  // namespace
}  // namespace udptest
