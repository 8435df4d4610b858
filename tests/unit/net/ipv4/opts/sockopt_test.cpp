// The IPv4 socket options on kernel UDP and raw sockets, one table of
// (option, length, value, result, value read back); the control messages
// of sends and receives; the error queue with an ICMP port unreachable and
// a local error.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/capability_abi.h>
#include <orvek/dst.h>
#include <orvek/errqueue.h>
#include <orvek/in6.h>
#include <orvek/in_abi.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/ip_options.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/route.h>
#include <orvek/scm.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/uio.h>

#include "support/as_caller.h"

namespace optstest {
namespace {

using namespace orvek;
using bytes = std::vector<u8>;
using test_support::as_caller;
using test_support::CAP;

// The value in the machine's own byte order, which is how the options take an int and how control
// data carries one. On a little-endian machine int_bytes(256) is {0, 1, 0, 0}, so a reader that
// looked at the first byte alone would take it for 0.
bytes int_bytes(int v)
{
    bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Each test gets a new fixture object and with it a new pair of sockets, so options set in one
// test do not reach the next. Within a test the sockets keep their state, and several checks build
// on what earlier lines set.
class KernelSockets : public ::testing::Test {
protected:
    // Null until SetUp has created them, which is what TearDown tests for.
    socket* udp = nullptr;
    socket* raw = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp), 0);
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_RAW, &raw), 0);
    }
    void TearDown() override
    {
        // TearDown runs even when an assertion in SetUp failed, so either pointer may still be
        // null here.
        if (udp)
            sock_release(udp);
        if (raw)
            sock_release(raw);
    }
    // A type other than SOCK_RAW gives the UDP socket, so a stream socket has to be passed to set
    // and get directly.
    struct sock* sk_of(int type) { return type == SOCK_RAW ? raw->sk : udp->sk; }

    // Sets an option from a copy of v. The length is a separate argument so that a test can claim
    // a length of 0 and still pass a valid pointer.
    static int set(struct sock* sk, int opt, bytes v, unsigned len)
    {
        // Shorter values are padded with zeros to 64 bytes, while a longer one such as the
        // 100-byte group requests keeps its size. The pointer is therefore never null, even for an
        // empty value, and a length error comes from len alone.
        v.resize(std::max<size_t>(v.size(), 64));
        return ip_setsockopt(sk, 0, opt, KERNEL_SOCKPTR(v.data()), len);
    }
    // The result, the bytes written and the length written back.
    static int get(struct sock* sk, int opt, int len, bytes* out)
    {
        // The filler 0xee makes bytes that the option did not write stand out in a comparison. The
        // buffer limits len to 64.
        bytes buf(64, 0xee);
        int l = len;
        // l goes in as the room offered and comes back as the length written. Asking for 40 bytes
        // of options may return 4.
        int r = do_ip_getsockopt(sk, 0, opt, KERNEL_SOCKPTR(buf.data()), KERNEL_SOCKPTR(&l));
        // On an error out keeps what it held before, so callers check the result first.
        if (r == 0)
            out->assign(buf.begin(), buf.begin() + l);
        return r;
    }
};

TEST_F(KernelSockets, OptionTable)
{
    // One row: set the option, compare the result, then optionally read it back. value and len are
    // separate so that a row can describe a value of no bytes.
    struct Case {
        const char* name;
        int type;
        int opt;
        // Numbers spelled out as bytes are low byte first: the interface index {0xe7, 3, 0, 0} is
        // 231 + 3 * 256 = 999.
        bytes value;
        unsigned len;
        int set_result;
        int get_len;  // 0: not read back
        // What is read back may differ from what was set. Packet info is kept as a flag, so 5
        // reads back as 1, and a multicast TTL of -1 reads back as its default, 1. The size of
        // this value is the length the read must report, which can be less than get_len.
        bytes read_back;
    };
    const bytes none;
    // Rows run in order on the two shared sockets, so a setting stays for later rows and for the
    // checks after the loop. A port range holds the low port in the lower 16 bits and the high
    // port in the upper 16: 40000 | (30000 << 16) is low 40000 above high 30000. Options come back
    // padded with zeros to a multiple of four: three no-operations give four bytes, a seven-byte
    // record route gives eight.
    const Case cases[] = {
        {"TTL one byte 0", SOCK_DGRAM, IP_TTL, {0}, 1, -EINVAL, 0, none},
        {"TTL of no bytes", SOCK_DGRAM, IP_TTL, {}, 0, -EINVAL, 0, none},
        {"TTL 256", SOCK_DGRAM, IP_TTL, int_bytes(256), 4, -EINVAL, 0, none},
        {"TTL -1 is the default", SOCK_DGRAM, IP_TTL, int_bytes(-1), 4, 0, 4, int_bytes(64)},
        {"TTL read into one byte", SOCK_DGRAM, IP_TTL, int_bytes(200), 4, 0, 1, {200}},
        {"TTL one byte 7", SOCK_RAW, IP_TTL, {7}, 1, 0, 4, int_bytes(7)},
        {"TOS of no bytes is 0", SOCK_DGRAM, IP_TOS, {}, 0, 0, 4, int_bytes(0)},
        {"TOS", SOCK_DGRAM, IP_TOS, int_bytes(0xb8), 4, 0, 4, int_bytes(0xb8)},
        {"header included on UDP", SOCK_DGRAM, IP_HDRINCL, int_bytes(1), 4, -ENOPROTOOPT, 0, none},
        {"header included on raw", SOCK_RAW, IP_HDRINCL, int_bytes(1), 4, 0, 4, int_bytes(1)},
        {"no defragmentation on raw", SOCK_RAW, IP_NODEFRAG, {1}, 1, 0, 4, int_bytes(1)},
        {"fragment size on UDP", SOCK_DGRAM, IP_RECVFRAGSIZE, int_bytes(1), 4, 0, 4, int_bytes(1)},
        {"packet info", SOCK_DGRAM, IP_PKTINFO, int_bytes(5), 4, 0, 4, int_bytes(1)},
        {"extended errors", SOCK_DGRAM, IP_RECVERR, {1}, 1, 0, 4, int_bytes(1)},
        {"RFC 4884 value 2", SOCK_DGRAM, IP_RECVERR_RFC4884, int_bytes(2), 4, -EINVAL, 0, none},
        {"RFC 4884 value 1", SOCK_DGRAM, IP_RECVERR_RFC4884, int_bytes(1), 4, 0, 4, int_bytes(1)},
        {"free bind of no bytes", SOCK_DGRAM, IP_FREEBIND, {}, 0, -EINVAL, 0, none},
        {"free bind", SOCK_DGRAM, IP_FREEBIND, int_bytes(1), 4, 0, 4, int_bytes(1)},
        {"transparent 0", SOCK_DGRAM, IP_TRANSPARENT, int_bytes(0), 4, 0, 4, int_bytes(0)},
        {"minimum TTL 256", SOCK_DGRAM, IP_MINTTL, int_bytes(256), 4, -EINVAL, 0, none},
        {"minimum TTL 10", SOCK_DGRAM, IP_MINTTL, int_bytes(10), 4, 0, 4, int_bytes(10)},
        {"MTU discovery 6", SOCK_DGRAM, IP_MTU_DISCOVER, int_bytes(6), 4, -EINVAL, 0, none},
        {"MTU discovery 5", SOCK_DGRAM, IP_MTU_DISCOVER, int_bytes(5), 4, 0, 4, int_bytes(5)},
        {"multicast TTL -1", SOCK_DGRAM, IP_MULTICAST_TTL, int_bytes(-1), 4, 0, 4, int_bytes(1)},
        {"multicast TTL 256", SOCK_DGRAM, IP_MULTICAST_TTL, int_bytes(256), 4, -EINVAL, 0, none},
        {"multicast loop of no bytes", SOCK_DGRAM, IP_MULTICAST_LOOP, {}, 0, -EINVAL, 0, none},
        {"multicast loop off", SOCK_DGRAM, IP_MULTICAST_LOOP, {0}, 1, 0, 4, int_bytes(0)},
        {"all multicast 2", SOCK_DGRAM, IP_MULTICAST_ALL, int_bytes(2), 4, -EINVAL, 0, none},
        {"checksum", SOCK_DGRAM, IP_CHECKSUM, int_bytes(1), 4, 0, 4, int_bytes(1)},
        {"port range low above high", SOCK_DGRAM, IP_LOCAL_PORT_RANGE, int_bytes(40000 | (30000 << 16)), 4, -EINVAL,
         0, none},
        {"port range without low", SOCK_DGRAM, IP_LOCAL_PORT_RANGE, int_bytes(30000 << 16), 4, 0, 4,
         int_bytes(30000 << 16)},
        {"port range of 2 bytes", SOCK_DGRAM, IP_LOCAL_PORT_RANGE, {1, 2}, 2, -EINVAL, 0, none},
        {"options of 41 bytes", SOCK_DGRAM, IP_OPTIONS, bytes(41, 1), 41, -EINVAL, 0, none},
        {"options of 3 no-operations", SOCK_DGRAM, IP_OPTIONS, {1, 1, 1}, 3, 0, 40, {1, 1, 1, 0}},
        {"options of a record route", SOCK_RAW, IP_OPTIONS, {7, 7, 4, 0, 0, 0, 0}, 7, 0, 40, {7, 7, 4, 0, 0, 0, 0, 0}},
        {"unicast interface of 2 bytes", SOCK_DGRAM, IP_UNICAST_IF, {0, 1}, 2, -EINVAL, 0, none},
        {"unicast interface 999", SOCK_DGRAM, IP_UNICAST_IF, int_bytes(999), 4, -EADDRNOTAVAIL, 0, none},
        {"unicast interface lo", SOCK_DGRAM, IP_UNICAST_IF, int_bytes(1), 4, 0, 4, int_bytes(1)},
        {"unicast interface cleared", SOCK_RAW, IP_UNICAST_IF, int_bytes(0), 4, 0, 4, int_bytes(0)},
        {"multicast interface of 3 bytes", SOCK_DGRAM, IP_MULTICAST_IF, {127, 0, 0}, 3, -EINVAL, 0, none},
        {"multicast interface of an address no device has", SOCK_DGRAM, IP_MULTICAST_IF, {10, 9, 9, 9}, 4,
         -EADDRNOTAVAIL, 0, none},
        {"multicast interface by index", SOCK_DGRAM, IP_MULTICAST_IF, {224, 0, 0, 5, 127, 0, 0, 1, 1, 0, 0, 0}, 12, 0,
         4, {127, 0, 0, 1}},
        {"multicast interface index 999", SOCK_DGRAM, IP_MULTICAST_IF, {224, 0, 0, 5, 0, 0, 0, 0, 0xe7, 3, 0, 0}, 12,
         -EADDRNOTAVAIL, 0, none},
        {"multicast interface cleared", SOCK_RAW, IP_MULTICAST_IF, {0, 0, 0, 0}, 4, 0, 4, {0, 0, 0, 0}},
        {"join of 4 bytes", SOCK_DGRAM, IP_ADD_MEMBERSHIP, {224, 0, 0, 5}, 4, -EINVAL, 0, none},
        {"source filter of 8 bytes", SOCK_DGRAM, IP_BLOCK_SOURCE, bytes(8, 0), 8, -EINVAL, 0, none},
        {"full filter of 12 bytes", SOCK_DGRAM, IP_MSFILTER, bytes(12, 0), 12, -EINVAL, 0, none},
        {"generic join of 100 bytes", SOCK_DGRAM, MCAST_JOIN_GROUP, bytes(100, 0), 100, -EINVAL, 0, none},
        {"generic source request of 100 bytes", SOCK_DGRAM, MCAST_BLOCK_SOURCE, bytes(100, 0), 100, -EINVAL, 0, none},
        {"IPsec policy no key manager takes", SOCK_DGRAM, IP_IPSEC_POLICY, bytes(16, 0), 16, -EINVAL, 0, none},
        {"unknown option", SOCK_DGRAM, 99, int_bytes(1), 4, -ENOPROTOOPT, 0, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct sock* sk = sk_of(c.type);
        EXPECT_EQ(set(sk, c.opt, c.value, c.len), c.set_result);
        // A length of 0 skips the read, as in the rows whose set is refused; those check the error
        // and not that the old value survived.
        if (c.get_len) {
            bytes out;
            // A failed read would leave out empty, so the test stops here instead of comparing it.
            ASSERT_EQ(get(sk, c.opt, c.get_len, &out), 0);
            EXPECT_EQ(out, c.read_back);
        }
    }
    // TOS gives the priority from the table.
    EXPECT_EQ(udp->sk->sk_priority, 4u);
    // Still on from the checksum row of the table; setting 0 below must clear the same field that
    // getsockopt reported as 1.
    EXPECT_EQ(inet_sk(udp->sk)->convert_csum, 1);
    EXPECT_EQ(set(udp->sk, IP_CHECKSUM, int_bytes(0), 4), 0);
    EXPECT_EQ(inet_sk(udp->sk)->convert_csum, 0);
    bytes proto;
    ASSERT_EQ(get(udp->sk, IP_PROTOCOL, 4, &proto), 0);
    // The protocol the socket was created with, 17 for UDP; the raw socket below reports 255, the
    // number of IPPROTO_RAW.
    EXPECT_EQ(proto, int_bytes(17));
    ASSERT_EQ(get(raw->sk, IP_PROTOCOL, 4, &proto), 0);
    EXPECT_EQ(proto, int_bytes(255));
    // Level other than 0.
    EXPECT_EQ(ip_setsockopt(udp->sk, 1, IP_TTL, KERNEL_SOCKPTR(nullptr), 0), -ENOPROTOOPT);
    bytes dummy;
    // There is no path MTU to report while the socket is not connected.
    EXPECT_EQ(get(udp->sk, IP_MTU, 4, &dummy), -ENOTCONN);
    // A datagram socket has no packet options to read; the next test reads them from a stream
    // socket.
    EXPECT_EQ(get(udp->sk, IP_PKTOPTIONS, 4, &dummy), -ENOPROTOOPT);
    // A negative length is refused.
    EXPECT_EQ(get(udp->sk, IP_TTL, -1, &dummy), -EINVAL);
}

// A stream socket's packet options are the control messages its receive
// requests would give, from the socket's own state.
TEST_F(KernelSockets, StreamPacketOptionsFollowTheReceiveRequests)
{
    // Not one of the fixture's sockets, so TearDown does not know it and the test releases it
    // itself at the end.
    socket* tcp = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &tcp), 0);
    bytes out;
    // With no receive request set the read succeeds with length 0, which is different from the
    // error a UDP socket gives.
    ASSERT_EQ(get(tcp->sk, IP_PKTOPTIONS, 64, &out), 0);
    EXPECT_TRUE(out.empty());
    for (int opt : {IP_PKTINFO, IP_RECVTTL, IP_RECVTOS})
        ASSERT_EQ(set(tcp->sk, opt, int_bytes(1), 4), 0);
    // No packet has arrived, so the fields the answer is built from are written directly: mc_index
    // becomes the interface index, rcv_tos the TOS, and sk_rcv_saddr both addresses of the packet
    // info.
    inet_sk(tcp->sk)->mc_index = 3;
    inet_sk(tcp->sk)->rcv_tos = 0x10;
    tcp->sk->sk_rcv_saddr = cpu_to_be32(0x0a000001);
    ASSERT_EQ(get(tcp->sk, IP_PKTOPTIONS, 64, &out), 0);
    // Each message has a 12-byte header. Packet info adds 12 bytes of data and makes 24; TTL and
    // TOS add an int each and make 16. The messages therefore start at offsets 0, 24 and 40.
    ASSERT_EQ(out.size(), 24u + 16u + 16u);
    // Copies a word out at a byte offset, in machine order, so addresses are compared with their
    // big-endian form as stored.
    auto word = [&](size_t at) {
        u32 w;
        std::memcpy(&w, out.data() + at, 4);
        return w;
    };
    // Header: length, level, type; then the data.
    EXPECT_EQ(word(0), 24u);
    EXPECT_EQ(word(4), 0u);  // level 0, IPv4
    EXPECT_EQ(word(8), u32(IP_PKTINFO));
    // Data starts at offset 12: the interface index, then the two addresses at 16 and 20, both the
    // socket's own since there is no packet to take a destination from.
    EXPECT_EQ(word(12), 3u);
    EXPECT_EQ(word(16), u32(cpu_to_be32(0x0a000001)));
    EXPECT_EQ(word(20), u32(cpu_to_be32(0x0a000001)));
    // In the second and third messages the type is 8 bytes and the data 12 bytes past the start.
    EXPECT_EQ(word(24 + 8), u32(IP_TTL));
    // The TTL reported is the socket's multicast TTL, not one that was received.
    EXPECT_EQ(word(24 + 12), u32(inet_sk(tcp->sk)->mc_ttl));
    EXPECT_EQ(word(40 + 8), u32(IP_TOS));
    EXPECT_EQ(word(40 + 12), 0x10u);
    sock_release(tcp);
}

TEST_F(KernelSockets, PrivilegedOptions)
{
    // The third argument is the set of capabilities, here none.
    as_caller nobody(65534, 65534, 0);
    EXPECT_EQ(set(udp->sk, IP_TRANSPARENT, int_bytes(1), 4), -EPERM);
    // Only turning the option on needs a capability; turning it off is open to this caller too.
    EXPECT_EQ(set(udp->sk, IP_TRANSPARENT, int_bytes(0), 4), 0);
    // The same 16 zero bytes gave -EINVAL in the table, so the capability is checked before the
    // policy is looked at.
    EXPECT_EQ(set(udp->sk, IP_IPSEC_POLICY, bytes(16, 0), 16), -EPERM);
    EXPECT_EQ(set(udp->sk, IP_XFRM_POLICY, bytes(16, 0), 16), -EPERM);
    // A source route needs CAP_NET_RAW, a record route does not.
    EXPECT_EQ(set(udp->sk, IP_OPTIONS, {131, 7, 4, 10, 0, 0, 5}, 7), -EPERM);
    // This record route is replaced by the source route set in the block below.
    EXPECT_EQ(set(udp->sk, IP_OPTIONS, {7, 7, 4, 0, 0, 0, 0}, 7), 0);
    {
        // For these two calls the caller holds CAP_NET_RAW, which is enough for both options that
        // were refused above.
        as_caller raw_cap(65534, 65534, CAP(CAP_NET_RAW));
        EXPECT_EQ(set(udp->sk, IP_TRANSPARENT, int_bytes(1), 4), 0);
        EXPECT_EQ(set(udp->sk, IP_OPTIONS, {131, 7, 4, 10, 0, 0, 5}, 7), 0);
    }
    bytes out;
    ASSERT_EQ(get(udp->sk, IP_OPTIONS, 40, &out), 0);
    // Of the 40 bytes offered 8 are used: the seven-byte source route as it was given, and one
    // zero of padding.
    EXPECT_EQ(out, (bytes{131, 7, 4, 10, 0, 0, 5, 0}));
    // Read into a short buffer: cut at its length.
    ASSERT_EQ(get(udp->sk, IP_OPTIONS, 3, &out), 0);
    EXPECT_EQ(out, (bytes{131, 7, 4}));
}

// The network-layer bytes a socket adds: the header, then its options too.
TEST_F(KernelSockets, IpOverheadCountsTheOptions)
{
    // A null socket counts as no overhead, not even the 20 bytes of a plain header.
    EXPECT_EQ(kernel_sock_ip_overhead(nullptr), 0u);
    EXPECT_EQ(kernel_sock_ip_overhead(udp->sk), 20u);
    ASSERT_EQ(set(udp->sk, IP_OPTIONS, {7, 7, 4, 0, 0, 0, 0}, 7), 0);
    // The seven bytes of options are counted with their padding: 20 + 8 = 28.
    EXPECT_EQ(kernel_sock_ip_overhead(udp->sk), 28u);
    // Setting options of length 0 removes those in place, so the overhead falls back to 20.
    ASSERT_EQ(set(udp->sk, IP_OPTIONS, {}, 0), 0);
    EXPECT_EQ(kernel_sock_ip_overhead(udp->sk), 20u);
}

TEST_F(KernelSockets, ExportedSetters)
{
    struct sock* sk = udp->sk;
    // 0x10 >> 1 is 8, hence the entry of the priority table compared below.
    ip_sock_set_tos(sk, 0x10);
    EXPECT_EQ(inet_sk(sk)->tos, 0x10);
    EXPECT_EQ(sk->sk_priority, u32(ip_tos2prio[8]));
    // These three calls give no result to check, so the test looks at the flag bits they set.
    ip_sock_set_freebind(sk);
    ip_sock_set_recverr(sk);
    ip_sock_set_pktinfo(sk);
    EXPECT_TRUE(inet_test_bit(INET_FLAGS_FREEBIND, sk));
    EXPECT_TRUE(inet_test_bit(INET_FLAGS_RECVERR, sk));
    EXPECT_TRUE(inet_test_bit(INET_FLAGS_PKTINFO, sk));
    // The limits are those of the socket option: 6 is refused here as it is in the option table.
    // The field checked at the end must hold the accepted 2.
    EXPECT_EQ(ip_sock_set_mtu_discover(sk, 6), -EINVAL);
    EXPECT_EQ(ip_sock_set_mtu_discover(sk, 2), 0);
    EXPECT_EQ(inet_sk(sk)->pmtudisc, 2);
}

// ---- Control messages ----

struct ControlBuffer {
    std::vector<u8> buf;
    // Appends one message. len_override replaces the length written in the header and nothing
    // else: the buffer still grows by what data needs, so a test can make a header claim more than
    // is there.
    void add(int level, int type, const bytes& data, int len_override = -1)
    {
        size_t at = buf.size();
        // The space is rounded up so that the next header is aligned, and the padding is zero.
        // Three bytes of data give a header length of 15 and take 16 bytes.
        buf.resize(at + CMSG_SPACE(data.size()));
        cmsghdr h{u32(len_override >= 0 ? len_override : int(CMSG_LEN(data.size()))), level, type};
        std::memcpy(buf.data() + at, &h, sizeof(h));
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (!data.empty())
            std::memcpy(buf.data() + at + sizeof(h), data.data(), data.size());
    }
};

// Runs the send-side parser on cb. ipc is reset first and loses any opt pointer it held, so a
// caller that reuses ipc frees ipc->opt before calling again.
int send_cmsgs(struct sock* sk, ControlBuffer& cb, ip_send_params* ipc, bool allow_ipv6 = false)
{
    msghdr msg{};
    msg.msg_control = cb.buf.data();
    msg.msg_controllen = cb.buf.size();
    *ipc = ip_send_params{};
    // -1 stands for no TOS given, because 0 is itself a valid TOS.
    ipc->tos = -1;
    return ip_cmsg_send(sk, &msg, ipc, allow_ipv6);
}

TEST_F(KernelSockets, SendControlMessages)
{
    struct Case {
        const char* name;
        int level, type;
        bytes data;
        int result;
    };
    // Some limits differ from those of setsockopt: a one-byte TTL is refused here. Messages of
    // another level are skipped with result 0, and so is IPv6 packet info when the send does not
    // allow it. The bad reply options are a record route of length 2, too short for its own type,
    // length and pointer bytes.
    const Case cases[] = {
        {"TTL 0", 0, IP_TTL, int_bytes(0), -EINVAL},
        {"TTL 256", 0, IP_TTL, int_bytes(256), -EINVAL},
        {"TTL of one byte", 0, IP_TTL, {5}, -EINVAL},
        {"TTL 255", 0, IP_TTL, int_bytes(255), 0},
        {"TOS of 2 bytes", 0, IP_TOS, {1, 2}, -EINVAL},
        {"TOS 256", 0, IP_TOS, int_bytes(256), -EINVAL},
        {"protocol 0", 0, IP_PROTOCOL, int_bytes(0), -EINVAL},
        {"protocol 17", 0, IP_PROTOCOL, int_bytes(17), 0},
        {"packet info of 8 bytes", 0, IP_PKTINFO, bytes(8, 0), -EINVAL},
        {"type 3", 0, 3, int_bytes(1), -EINVAL},
        {"another level", 6, 3, int_bytes(1), 0},
        {"reply options, bad", 0, IP_RETOPTS, {7, 2, 0, 0}, -EINVAL},
        {"IPv6 packet info on an IPv4 send", 41, 50, bytes(20, 0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControlBuffer cb;
        cb.add(c.level, c.type, c.data);
        ip_send_params ipc;
        EXPECT_EQ(send_cmsgs(udp->sk, cb, &ipc), c.result);
        // Called for each row, whether or not the parser built options; opt is null when it did
        // not.
        kfree(ipc.opt);
    }
    // A one-byte TOS: value and priority.
    ControlBuffer cb;
    cb.add(0, IP_TOS, {0xb8});
    ip_send_params ipc;
    ASSERT_EQ(send_cmsgs(udp->sk, cb, &ipc), 0);
    EXPECT_EQ(ipc.tos, 0xb8);
    // The priority comes from the same table as the socket option's, entry 12 for 0xb8.
    EXPECT_EQ(u8(ipc.priority), ip_tos2prio[(0xb8 >> 1) & 0xf]);
    // Packet info: interface and source; TTL; reply options.
    ControlBuffer cb2;
    // The first address is the one taken as the source of the send; the second is left 0.
    in_pktinfo info{3, cpu_to_be32(0x0a000001), be32(0)};
    bytes ib(sizeof(info));
    std::memcpy(ib.data(), &info, sizeof(info));
    cb2.add(0, IP_PKTINFO, ib);
    cb2.add(0, IP_TTL, int_bytes(9));
    cb2.add(0, IP_RETOPTS, {1, 1, 1});
    ASSERT_EQ(send_cmsgs(udp->sk, cb2, &ipc), 0);
    EXPECT_EQ(ipc.oif, 3);
    EXPECT_EQ(ipc.addr, cpu_to_be32(0x0a000001));
    EXPECT_EQ(ipc.ttl, 9);
    ASSERT_NE(ipc.opt, nullptr);
    // Three no-operations are padded to four bytes, as for the socket option.
    EXPECT_EQ(ipc.opt->opt.opt_len, 4);
    kfree(ipc.opt);
    // IPv6 packet info with an IPv4-mapped address, where IPv6 is allowed.
    bytes v6(20, 0);
    v6[10] = v6[11] = 0xff;
    v6[12] = 10;
    v6[15] = 7;
    int idx = 2;
    std::memcpy(v6.data() + 16, &idx, 4);
    ControlBuffer cb3;
    cb3.add(41, 50, v6);
    ASSERT_EQ(send_cmsgs(udp->sk, cb3, &ipc, true), 0);
    EXPECT_EQ(ipc.oif, 2);
    EXPECT_EQ(ipc.addr, cpu_to_be32(0x0a000007));
    // Without the first 0xff the address is no longer IPv4-mapped and cannot be the source of an
    // IPv4 send. cb3 holds its own copy, so this changes cb4 only.
    v6[10] = 0;
    ControlBuffer cb4;
    cb4.add(41, 50, v6);
    EXPECT_EQ(send_cmsgs(udp->sk, cb4, &ipc, true), -EINVAL);
    // A header reaching beyond the buffer.
    ControlBuffer cb5;
    // The header claims 40 bytes while the buffer holds 16: 12 of header and 4 of data.
    cb5.add(0, IP_TTL, int_bytes(9), 40);
    EXPECT_EQ(send_cmsgs(udp->sk, cb5, &ipc), -EINVAL);
}

// A UDP datagram as received: IPv4 header, UDP header, payload.
sk_buff* received_udp(u8 ttl, u8 tos, u16 sport, u16 dport, const bytes& payload)
{
    size_t len = 20 + 8 + payload.size();
    sk_buff* skb = alloc_skb(unsigned(len) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* p = static_cast<u8*>(skb_put(skb, unsigned(len)));
    std::memset(p, 0, len);
    iphdr* iph = reinterpret_cast<iphdr*>(p);
    iph->version_ihl = 0x45;
    iph->tos = tos;
    iph->tot_len = cpu_to_be16(u16(len));
    iph->ttl = ttl;
    iph->protocol = 17;
    iph->saddr = cpu_to_be32(0x7f000002);
    iph->daddr = cpu_to_be32(0x7f000001);
    // Comes after the header fields are filled in, since the checksum covers them.
    ip_send_check(iph);
    be16 ports[2] = {cpu_to_be16(sport), cpu_to_be16(dport)};
    std::memcpy(p + 20, ports, 4);
    std::memcpy(p + 28, payload.data(), payload.size());
    skb_reset_network_header(skb);
    skb->transport_header = u16(skb->network_header + 20);
    // The control block must be cleared before the interface index is stored, or the index would
    // be lost. It also leaves the largest fragment size at 0, which the fragment size check relies
    // on.
    std::memset(skb->cb, 0, sizeof(skb->cb));
    PKTINFO_SKB_CB(skb)->ipi_ifindex = 1;
    return skb;
}

// Holds its own copy of the data, so the control buffer can be reused after parsing.
struct ParsedCmsg {
    int level, type;
    bytes data;
};

// Walks the messages until the next header no longer fits in len.
std::vector<ParsedCmsg> parse(const u8* buf, size_t len)
{
    std::vector<ParsedCmsg> v;
    size_t off = 0;
    while (off + sizeof(cmsghdr) <= len) {
        cmsghdr h;
        std::memcpy(&h, buf + off, sizeof(h));
        // A length shorter than the header would not move the walk forward, and one past the end
        // would read outside the buffer; either ends it with the messages found so far.
        if (h.cmsg_len < sizeof(h) || off + h.cmsg_len > len)
            break;
        v.push_back({h.cmsg_level, h.cmsg_type, bytes(buf + off + sizeof(h), buf + off + h.cmsg_len)});
        // Steps over the padding, which is not part of the data: a one-byte TOS has length 13 and
        // the next header is 16 bytes on.
        off += CMSG_ALIGN(h.cmsg_len);
    }
    return v;
}

TEST_F(KernelSockets, ReceiveControlMessagesInOrder)
{
    struct sock* sk = udp->sk;
    // Set in the reverse of the order expected below, so the order of the messages cannot come
    // from the order of the requests.
    for (inet_flags f : {INET_FLAGS_ORIGDSTADDR, INET_FLAGS_TOS, INET_FLAGS_TTL, INET_FLAGS_PKTINFO})
        inet_set_bit(f, sk);
    sk_buff* skb = received_udp(33, 0x28, 4000, 5000, {1, 2, 3});
    std::vector<u8> control(256, 0);
    msghdr msg{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ip_cmsg_recv_offset(&msg, sk, skb, 8, 0);
    // msg_controllen comes back as the room left, so the bytes used are the difference. For the
    // same reason the pointer and the length are set again before each further call.
    size_t used = control.size() - msg.msg_controllen;
    std::vector<ParsedCmsg> got = parse(control.data(), used);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].type, IP_PKTINFO);
    EXPECT_EQ(got[1].type, IP_TTL);
    EXPECT_EQ(got[2].type, IP_TOS);
    EXPECT_EQ(got[3].type, IP_ORIGDSTADDR);
    for (const ParsedCmsg& c : got)
        EXPECT_EQ(c.level, 0);
    in_pktinfo info;
    ASSERT_EQ(got[0].data.size(), sizeof(info));
    std::memcpy(&info, got[0].data.data(), sizeof(info));
    EXPECT_EQ(info.ipi_ifindex, 1);
    EXPECT_EQ(info.ipi_addr, cpu_to_be32(0x7f000001));
    EXPECT_EQ(got[1].data, int_bytes(33));
    // The TOS is a single byte, while the TTL before it is an int.
    EXPECT_EQ(got[2].data, bytes{0x28});
    sockaddr_in sin;
    ASSERT_EQ(got[3].data.size(), sizeof(sin));
    std::memcpy(&sin, got[3].data.data(), sizeof(sin));
    EXPECT_EQ(sin.sin_family, 2);
    // The original destination takes its port from the UDP header of the datagram: 5000, not the
    // source port 4000.
    EXPECT_EQ(sin.sin_port, cpu_to_be16(5000));
    EXPECT_EQ(sin.sin_addr.s_addr, cpu_to_be32(0x7f000001));
    // Fragment size only for a reassembled datagram.
    inet_set_bit(INET_FLAGS_RECVFRAGSIZE, sk);
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ip_cmsg_recv_offset(&msg, sk, skb, 8, 0);
    EXPECT_EQ(parse(control.data(), control.size() - msg.msg_controllen).size(), 4u);
    IPCB(skb)->max_frag_len = 1500;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ip_cmsg_recv_offset(&msg, sk, skb, 8, 0);
    got = parse(control.data(), control.size() - msg.msg_controllen);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].type, IP_RECVFRAGSIZE);
    EXPECT_EQ(got[4].data, int_bytes(1500));
    kfree_skb(skb);
}

// An ICMP port unreachable from 127.0.0.9 about a datagram this socket
// sent from 127.0.0.1:4000 to 10.0.0.9:7777; the skb's data at the quoted
// UDP payload, as the UDP error handler passes it.
sk_buff* port_unreachable(const bytes& quoted_payload, u8** payload)
{
    size_t len = 20 + 8 + 20 + 8 + quoted_payload.size();
    sk_buff* skb = alloc_skb(unsigned(len) + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8* p = static_cast<u8*>(skb_put(skb, unsigned(len)));
    std::memset(p, 0, len);
    iphdr* outer = reinterpret_cast<iphdr*>(p);
    outer->version_ihl = 0x45;
    outer->tot_len = cpu_to_be16(u16(len));
    outer->ttl = 64;
    outer->protocol = 1;
    outer->saddr = cpu_to_be32(0x7f000009);
    outer->daddr = cpu_to_be32(0x7f000001);
    u8* icmp = p + 20;
    icmp[0] = 3;
    icmp[1] = 3;
    iphdr* inner = reinterpret_cast<iphdr*>(icmp + 8);
    inner->version_ihl = 0x45;
    inner->protocol = 17;
    inner->saddr = cpu_to_be32(0x7f000001);
    inner->daddr = cpu_to_be32(0x0a000009);
    be16 ports[2] = {cpu_to_be16(4000), cpu_to_be16(7777)};
    std::memcpy(icmp + 28, ports, 4);
    std::memcpy(icmp + 36, quoted_payload.data(), quoted_payload.size());
    skb_reset_network_header(skb);
    // The transport header is the ICMP header; the type and code, both 3, are expected back in the
    // extended error.
    skb->transport_header = u16(skb->network_header + 20);
    skb_pull(skb, 20 + 8 + 20);  // at the quoted UDP header
    *payload = icmp + 36;
    return skb;
}

// What one read of the error queue gave. data is filled when result is not negative; a result of 0
// is a success without payload.
struct ErrorRead {
    int result;
    bytes data;
    sockaddr_in from{};
    int addr_len = 0;
    unsigned flags = 0;
    std::vector<ParsedCmsg> cmsgs;
};

ErrorRead read_error(struct sock* sk, size_t len)
{
    ErrorRead r;
    std::vector<u8> data(len, 0);
    std::vector<u8> control(256, 0);
    kvec kv{data.data(), data.size()};
    msghdr msg{};
    // One segment of exactly len bytes, so a len below the payload's size makes the read come out
    // truncated.
    iov_iter_kvec(&msg.msg_iter, ITER_DEST, &kv, 1, data.size());
    msg.msg_name = &r.from;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    r.result = ip_recv_error(sk, &msg, int(len), &r.addr_len);
    if (r.result >= 0)
        r.data.assign(data.begin(), data.begin() + r.result);
    // msg started out zeroed, so these flags were set by the read.
    r.flags = msg.msg_flags;
    r.cmsgs = parse(control.data(), control.size() - msg.msg_controllen);
    return r;
}

TEST_F(KernelSockets, IcmpPortUnreachableFromTheErrorQueue)
{
    struct sock* sk = udp->sk;
    // An empty error queue answers at once with -EAGAIN; the later reads use this to show that
    // nothing is left.
    EXPECT_EQ(read_error(sk, 64).result, -EAGAIN);
    inet_set_bit(INET_FLAGS_RECVERR, sk);
    u8* payload = nullptr;
    const bytes quoted = {'p', 'i', 'n', 'g'};
    sk_buff* skb = port_unreachable(quoted, &payload);
    ip_icmp_error(sk, skb, ECONNREFUSED, cpu_to_be16(7777), 0, payload);
    // The test's buffer is released before the read, so what was queued must not depend on the
    // test's reference.
    kfree_skb(skb);
    ErrorRead r = read_error(sk, 64);
    ASSERT_EQ(r.result, 4);
    EXPECT_EQ(r.data, quoted);
    EXPECT_TRUE(r.flags & MSG_ERRQUEUE);
    EXPECT_EQ(r.addr_len, 16);
    EXPECT_EQ(r.from.sin_family, 2);
    // The name is the destination of the datagram that failed, from the quoted header, together
    // with the port passed in.
    EXPECT_EQ(r.from.sin_addr.s_addr, cpu_to_be32(0x0a000009));
    EXPECT_EQ(r.from.sin_port, cpu_to_be16(7777));
    ASSERT_EQ(r.cmsgs.size(), 1u);
    EXPECT_EQ(r.cmsgs[0].level, 0);
    EXPECT_EQ(r.cmsgs[0].type, IP_RECVERR);
    // 16 bytes of extended error followed by the 16-byte address of the offender.
    ASSERT_EQ(r.cmsgs[0].data.size(), 32u);
    sock_extended_err ee;
    std::memcpy(&ee, r.cmsgs[0].data.data(), sizeof(ee));
    EXPECT_EQ(ee.ext_errno, u32(ECONNREFUSED));
    EXPECT_EQ(ee.ext_origin, SO_EE_ORIGIN_ICMP);
    EXPECT_EQ(ee.ext_type, 3);
    EXPECT_EQ(ee.ext_code, 3);
    sockaddr_in offender;
    std::memcpy(&offender, r.cmsgs[0].data.data() + 16, sizeof(offender));
    EXPECT_EQ(offender.sin_family, 2);
    EXPECT_EQ(offender.sin_addr.s_addr, cpu_to_be32(0x7f000009));
    // Read into a short buffer: truncated.
    skb = port_unreachable(quoted, &payload);
    ip_icmp_error(sk, skb, ECONNREFUSED, cpu_to_be16(7777), 0, payload);
    kfree_skb(skb);
    r = read_error(sk, 2);
    EXPECT_EQ(r.result, 2);
    EXPECT_TRUE(r.flags & MSG_TRUNC);
    // The short read removed the whole entry; the two bytes that did not fit are gone.
    EXPECT_EQ(read_error(sk, 64).result, -EAGAIN);
    // Clearing extended errors empties the queue.
    skb = port_unreachable(quoted, &payload);
    ip_icmp_error(sk, skb, ECONNREFUSED, cpu_to_be16(7777), 0, payload);
    kfree_skb(skb);
    ASSERT_EQ(ip_setsockopt(sk, 0, IP_RECVERR, KERNEL_SOCKPTR(nullptr), 0), 0);
    EXPECT_EQ(read_error(sk, 64).result, -EAGAIN);
}

TEST_F(KernelSockets, LocalErrorNeedsExtendedErrors)
{
    struct sock* sk = udp->sk;
    // Extended errors are still off, so this error is not kept, and turning them on afterwards
    // does not bring it back.
    ip_local_error(sk, EMSGSIZE, cpu_to_be32(0x0a000005), cpu_to_be16(53), 1400);
    EXPECT_EQ(read_error(sk, 64).result, -EAGAIN);
    inet_set_bit(INET_FLAGS_RECVERR, sk);
    ip_local_error(sk, EMSGSIZE, cpu_to_be32(0x0a000005), cpu_to_be16(53), 1400);
    ErrorRead r = read_error(sk, 64);
    // A local error has no quoted payload, so success is a read of 0 bytes; destination and cause
    // come in the name and the control message.
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.from.sin_addr.s_addr, cpu_to_be32(0x0a000005));
    EXPECT_EQ(r.from.sin_port, cpu_to_be16(53));
    ASSERT_EQ(r.cmsgs.size(), 1u);
    sock_extended_err ee;
    std::memcpy(&ee, r.cmsgs[0].data.data(), sizeof(ee));
    EXPECT_EQ(ee.ext_errno, u32(EMSGSIZE));
    EXPECT_EQ(ee.ext_origin, SO_EE_ORIGIN_LOCAL);
    // The last argument of ip_local_error is reported here, 1400 in this case.
    EXPECT_EQ(ee.ext_info, 1400u);
    // No offender for a local error.
    sockaddr_in offender;
    std::memcpy(&offender, r.cmsgs[0].data.data() + 16, sizeof(offender));
    EXPECT_EQ(offender.sin_family, 0);
}

}  // namespace
}  // namespace optstest
