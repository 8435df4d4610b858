// What an AF_INET6 datagram receive gives beside the data: the control
// messages of a packet with every extension header in their order, the
// error queue (an ICMPv6 port unreachable and a local error read back as
// the 44-byte record), path-MTU notices and the /proc line.
#include <string>

#include <orvek/errqueue.h>
#include <orvek/fs.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/seq_file.h>
#include <orvek/socket_abi.h>
#include <orvek/uio.h>

#include "dgram6_fixture.h"

namespace dgram6test {
namespace {

// Feeds hand-built packets to the receive side of an IPv6 datagram socket and checks what comes
// back besides the data. Packets start as byte vectors, are wrapped in socket buffers whose
// control block is filled by hand, and go either to the control message writers or to the error
// functions that queue a record on the socket. recv_ctl() and read_error() then collect the
// outcome and cut the written control bytes into messages to compare. What the socket reports
// depends on the option bits set through np(), so they must be set before the call they steer.
class Recv : public ::testing::Test {
protected:
    struct sock* sk = nullptr;
    void SetUp() override
    {
        // The world is shared between tests, so it goes back to its defaults first; answers set up
        // by an earlier test would otherwise still be in force here.
        wld() = world{};
        sk = new_sock();
    }
    void TearDown() override { free_sock(sk); }
    ipv6_sock_info* np() { return inet6_sk_part(sk); }

    // Runs the control message writer over a 1024-byte buffer. The call lowers msg_controllen as
    // it writes, so the size minus what is left is the used part, and just that part is parsed.
    // When nothing is written the list is empty.
    std::vector<ParsedCmsg> recv_ctl(sk_buff* skb)
    {
        std::vector<u8> control(1024, 0);
        msghdr msg{};
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        ip6_datagram_recv_ctl(sk, &msg, skb);
        return parse(control.data(), control.size() - msg.msg_controllen);
    }
};

// 2001:db8::5 -> fe80::1, traffic class 0x28, label 0x12345, hop limit 33:
// hop-by-hop (40), destination options (48), routing header (56, 24
// bytes), destination options (80), UDP 1000 -> 2000 (88), 4 data bytes.
bytes every_header_packet()
{
    bytes p;
    // The payload length 60 is 8 + 8 + 24 + 8 bytes of extension headers and 12 of UDP. The word
    // 0x62812345 splits into version 6, traffic class 0x28 and label 0x12345, and next header 0
    // announces the hop-by-hop header.
    put_ipv6_header(p, 0x62812345, 0, 33, a6("2001:db8::5"), a6("fe80::1"), 60);
    // The first byte of an extension header names the one after it, so the chain runs 0, 60, 43,
    // 60, 17. The second byte counts 8-byte units beyond the first, so 0 means 8 bytes in all. The
    // 0xd0 and 0xd1 fillers tell the two destination options headers apart.
    const bytes hbh = {60, 0, 1, 4, 0, 0, 0, 0};
    const bytes dst0 = {43, 0, 1, 4, 0xd0, 0xd0, 0xd0, 0xd0};
    bytes rt(24, 0);
    rt[0] = 60;
    // A length of 2 gives (2 + 1) * 8 = 24 bytes, which puts the second destination options header
    // at 56 + 24 = 80.
    rt[1] = 2;
    rt[2] = 4;
    rt[8] = 0xaa;
    const bytes dst1 = {17, 0, 1, 4, 0xd1, 0xd1, 0xd1, 0xd1};
    const bytes udp = {0x03, 0xe8, 0x07, 0xd0, 0, 12, 0, 0, 'd', 'a', 't', 'a'};
    for (const bytes* b : std::initializer_list<const bytes*>{&hbh, &dst0, &rt, &dst1, &udp})
        p.insert(p.end(), b->begin(), b->end());
    return p;
}

// With `linear` zero the skb holds all 100 bytes and its data starts at 96, the four payload
// bytes. Otherwise the packet is cut to `linear` bytes and all of them are pulled, while the
// offsets below still name headers past the cut.
sk_buff* every_header_skb(unsigned linear = 0)
{
    bytes p = every_header_packet();
    if (linear)
        p.resize(linear);
    sk_buff* skb = ipv6_packet(p, 88, linear ? linear : 96);
    inet6_skb_parm* opt = IP6CB(skb);
    opt->iif = 1;
    opt->flags = IP6SKB_HOPBYHOP;
    // These offsets count from the start of the IPv6 header and must follow the layout of
    // every_header_packet(). lastopt equals dst1 because that is the last extension header before
    // UDP.
    opt->dst0 = 48;
    opt->srcrt = 56;
    opt->dst1 = 80;
    opt->lastopt = 80;
    opt->frag_max_size = 1280;
    return skb;
}

TEST_F(Recv, EveryMessageInItsOrder)
{
    sk_buff* skb = every_header_skb();
    np()->rx_wanted = 0xfffe;
    std::vector<ParsedCmsg> got = recv_ctl(skb);
    // The current message types come first, then their RFC 2292 forms, then the original
    // destination and the fragment size. Destination options show up twice in both groups because
    // the packet has one such header before the routing header and one after it.
    const std::vector<int> order = {IPV6_PKTINFO,     IPV6_HOPLIMIT,     IPV6_TCLASS,      IPV6_FLOWINFO,
                                    IPV6_HOPOPTS,     IPV6_DSTOPTS,      IPV6_RTHDR,       IPV6_DSTOPTS,
                                    IPV6_2292PKTINFO, IPV6_2292HOPLIMIT, IPV6_2292HOPOPTS, IPV6_2292DSTOPTS,
                                    IPV6_2292RTHDR,   IPV6_2292DSTOPTS,  IPV6_ORIGDSTADDR, IPV6_RECVFRAGSIZE};
    // A mismatch ends the test here, so the indexes 0 to 15 used below are valid.
    ASSERT_EQ(types_of(got), order);
    for (const ParsedCmsg& c : got)
        EXPECT_EQ(c.level, SOL_IPV6);
    const bytes packet = every_header_packet();
    in6_pktinfo info;
    ASSERT_EQ(got[0].data.size(), sizeof(info));
    std::memcpy(&info, got[0].data.data(), sizeof(info));
    in6_addr dst = a6("fe80::1");
    EXPECT_TRUE(ipv6_addr_equal(&info.ipi6_addr, &dst));
    EXPECT_EQ(info.ipi6_ifindex, 1);
    EXPECT_EQ(got[1].data, int_bytes(33));
    EXPECT_EQ(got[2].data, int_bytes(0x28));
    // Flow info is the first word without its version: 0x62812345 & 0x0fffffff = 0x02812345, in
    // network byte order. It therefore includes the traffic class as well as the label.
    EXPECT_EQ(got[3].data, (bytes{0x02, 0x81, 0x23, 0x45}));
    EXPECT_EQ(got[4].data, bytes(packet.begin() + 40, packet.begin() + 48));
    EXPECT_EQ(got[5].data, bytes(packet.begin() + 48, packet.begin() + 56));
    EXPECT_EQ(got[6].data, bytes(packet.begin() + 56, packet.begin() + 80));
    EXPECT_EQ(got[7].data, bytes(packet.begin() + 80, packet.begin() + 88));
    EXPECT_EQ(got[8].data, got[0].data);
    EXPECT_EQ(got[9].data, int_bytes(33));
    EXPECT_EQ(got[10].data, got[4].data);
    EXPECT_EQ(got[11].data, got[5].data);
    EXPECT_EQ(got[12].data, got[6].data);
    EXPECT_EQ(got[13].data, got[7].data);
    sockaddr_in6 sin6;
    ASSERT_EQ(got[14].data.size(), sizeof(sin6));
    std::memcpy(&sin6, got[14].data.data(), sizeof(sin6));
    EXPECT_EQ(sin6.sin6_family, AF_INET6);
    // The port is in the UDP header, which lies before the skb's data by now: the data is at 96,
    // the transport header still at 88. Its bytes 0x07 0xd0 make 2000.
    EXPECT_EQ(sin6.sin6_port, cpu_to_be16(2000));
    EXPECT_EQ(u32(sin6.sin6_flowinfo), 0u);
    EXPECT_TRUE(ipv6_addr_equal(&sin6.sin6_addr, &dst));
    EXPECT_EQ(sin6.sin6_scope_id, 1u);  // a link-local destination names its interface
    EXPECT_EQ(got[15].data, int_bytes(1280));
    kfree_skb(skb);
}

// Runs the full packet with a small option mask and a chosen first word. A zero flow info gives no
// message, yet a zero traffic class still does. One request for destination options yields both
// headers of that kind.
TEST_F(Recv, SelectedMessages)
{
    struct Case {
        const char* name;
        u16 want;
        u32 first_word;
        std::vector<int> types;
    };
    const Case cases[] = {
        {"hop limit before traffic class", IPV6_RXOPT_RXHLIM | IPV6_RXOPT_RXTCLASS, 0x62812345,
         {IPV6_HOPLIMIT, IPV6_TCLASS}},
        {"flow info omitted when zero", IPV6_RXOPT_RXFLOW | IPV6_RXOPT_RXTCLASS, 0x60000000, {IPV6_TCLASS}},
        {"destination options alone", IPV6_RXOPT_DSTOPTS, 0x60000000, {IPV6_DSTOPTS, IPV6_DSTOPTS}},
        {"routing header alone", IPV6_RXOPT_RXRTHDR, 0x60000000, {IPV6_RTHDR}},
        {"RFC 2292 routing header", IPV6_RXOPT_OSRCRT, 0x60000000, {IPV6_2292RTHDR}},
        {"nothing asked", 0, 0x62812345, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes p = every_header_packet();
        p[0] = u8(c.first_word >> 24);
        p[1] = u8(c.first_word >> 16);
        p[2] = u8(c.first_word >> 8);
        p[3] = u8(c.first_word);
        sk_buff* skb = ipv6_packet(p, 88, 96);
        // The interface and fragment size are not filled in, since no case asks for a message that
        // reports them.
        IP6CB(skb)->flags = IP6SKB_HOPBYHOP;
        IP6CB(skb)->dst0 = 48;
        IP6CB(skb)->srcrt = 56;
        IP6CB(skb)->dst1 = 80;
        IP6CB(skb)->lastopt = 80;
        np()->rx_wanted = c.want;
        EXPECT_EQ(types_of(recv_ctl(skb)), c.types);
        kfree_skb(skb);
    }
}

// A header of the walk that is not in the linear data ends the messages.
TEST_F(Recv, AHeaderOutsideTheLinearDataEndsTheMessages)
{
    // In 60 bytes the first destination options header (48 to 56) fits, but the routing header
    // needs 56 to 80 and has only 4 bytes there.
    sk_buff* skb = every_header_skb(60);
    np()->rx_wanted = IPV6_RXOPT_DSTOPTS | IPV6_RXOPT_RXRTHDR | IPV6_RXOPT_RXOINFO;
    // Old-style packet info was asked for too and needs no extension header, yet it is missing:
    // the failed step drops what would come after it, not just the routing header.
    EXPECT_EQ(types_of(recv_ctl(skb)), (std::vector<int>{IPV6_DSTOPTS}));
    kfree_skb(skb);
}

// An IPv4 packet on a dual-stack socket: its destination as a mapped
// address and the IPv4 packet-info interface.
TEST_F(Recv, PacketInfoOfAnIpv4Packet)
{
    // The packet is 20 bytes of IPv4 header and 8 of UDP. 0x45 means version 4 and five 32-bit
    // words, byte 9 is the protocol, and the addresses start at 12 and 16.
    bytes p(28, 0);
    p[0] = 0x45;
    p[9] = 17;
    const u8 src[4] = {10, 0, 0, 9}, dst[4] = {10, 0, 0, 1};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    sk_buff* skb = ipv6_packet(p, 20, 28);
    // ipv6_packet() has stamped the IPv6 type 0x86DD, so this must come after it or the packet
    // would be declared as IPv6.
    skb->protocol = cpu_to_be16(0x0800);
    PKTINFO_SKB_CB(skb)->ipi_ifindex = 4;
    np()->rx_wanted = IPV6_RXOPT_RXINFO;
    std::vector<u8> control(256, 0);
    msghdr msg{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    ip6_datagram_recv_common_ctl(sk, &msg, skb);
    std::vector<ParsedCmsg> got = parse(control.data(), control.size() - msg.msg_controllen);
    ASSERT_EQ(got.size(), 1u);
    in6_pktinfo info;
    std::memcpy(&info, got[0].data.data(), sizeof(info));
    in6_addr mapped = a6("::ffff:10.0.0.1");
    EXPECT_TRUE(ipv6_addr_equal(&info.ipi6_addr, &mapped));
    EXPECT_EQ(info.ipi6_ifindex, 4);
    kfree_skb(skb);
}

// ---- Error queue ----

// An ICMPv6 port unreachable from 2001:db8::9 about a datagram this socket
// sent from 2001:db8::1:4000 to 2001:db8::7:7777; the skb's data at the
// quoted UDP payload, as the UDP error handler passes it.
sk_buff* port_unreachable(const bytes& quoted_payload, u8** payload)
{
    bytes p;
    // The outer payload is 8 bytes of ICMPv6, 40 of quoted IPv6 header, 8 of quoted UDP header and
    // the quoted data; four data bytes give 60.
    put_ipv6_header(p, 0x60000000, 58, 64, a6("2001:db8::9"), a6("2001:db8::1"),
                    unsigned(8 + 40 + 8 + quoted_payload.size()));
    // Type 1 with code 4 is destination unreachable, port unreachable. The tests expect both
    // numbers back in ext_type and ext_code.
    bytes icmp = {1, 4, 0, 0, 0, 0, 0, 0};
    bytes inner;
    put_ipv6_header(inner, 0x60000000, 17, 64, a6("2001:db8::1"), a6("2001:db8::7"),
                    unsigned(8 + quoted_payload.size()));
    // 0x0fa0 is port 4000 and 0x1e61 is port 7777. Only the low byte of the length is filled, so
    // the quoted data must be 247 bytes or fewer.
    const bytes udp = {0x0f, 0xa0, 0x1e, 0x61, 0, u8(8 + quoted_payload.size()), 0, 0};
    for (const bytes* b : std::initializer_list<const bytes*>{&icmp, &inner, &udp, &quoted_payload})
        p.insert(p.end(), b->begin(), b->end());
    // The transport header is the ICMPv6 header at 40. Nothing is pulled, so skb->data stays at
    // the outer IPv6 header and the quoted payload is 40 + 8 + 40 + 8 = 96 bytes on. The returned
    // pointer leads into the skb and is valid only while that lives.
    sk_buff* skb = ipv6_packet(p, 40, 0);
    IP6CB(skb)->iif = 1;
    *payload = skb->data + 40 + 8 + 40 + 8;
    return skb;
}

// The outcome of one read. After a failed read `data` stays empty, and the address and its length
// keep their zeros unless the call wrote them.
struct ErrorRead {
    int result;
    bytes data;
    unsigned flags;
    int addr_len = 0;
    sockaddr_in6 from{};
    std::vector<ParsedCmsg> cmsgs;
};

// Reads one entry through an iterator of `len` bytes, so a longer payload is cut there. `rxpmtu`
// selects the path-MTU read instead of the error queue.
ErrorRead read_error(struct sock* sk, size_t len, bool rxpmtu = false)
{
    ErrorRead r;
    std::vector<u8> data(len + 1, 0);
    std::vector<u8> control(512, 0);
    kvec kv{data.data(), len};
    msghdr msg{};
    iov_iter_kvec(&msg.msg_iter, ITER_DEST, &kv, 1, len);
    msg.msg_name = &r.from;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    r.result = rxpmtu ? ipv6_recv_rxpmtu(sk, &msg, int(len), &r.addr_len)
                      : ipv6_recv_error(sk, &msg, int(len), &r.addr_len);
    // A negative result is an error code such as -EAGAIN and must not serve as a length.
    if (r.result >= 0)
        r.data.assign(data.begin(), data.begin() + r.result);
    r.flags = msg.msg_flags;
    r.cmsgs = parse(control.data(), control.size() - msg.msg_controllen);
    return r;
}

struct error_record {
    sock_extended_err ee;
    sockaddr_in6 offender;
};
// record_of() copies the message bytes straight over this struct, so the 28-byte address has to
// follow the 16-byte error part without padding.
static_assert(sizeof(error_record) == 44);

error_record record_of(const ParsedCmsg& c)
{
    error_record rec{};
    EXPECT_EQ(c.level, SOL_IPV6);
    EXPECT_EQ(c.type, IPV6_RECVERR);
    EXPECT_EQ(c.data.size(), sizeof(rec));
    // The checks above let the test continue after a mismatch, so the copy takes the smaller of
    // the two sizes. A short message leaves the rest of the record zero.
    std::memcpy(&rec, c.data.data(), std::min(sizeof(rec), c.data.size()));
    return rec;
}

TEST_F(Recv, PortUnreachableFromTheErrorQueue)
{
    const bytes quoted = {'p', 'i', 'n', 'g'};
    u8* payload = nullptr;
    // Not asked for: nothing is queued.
    sk_buff* skb = port_unreachable(quoted, &payload);
    ipv6_icmp_error(sk, skb, ECONNREFUSED, cpu_to_be16(7777), 0, payload);
    kfree_skb(skb);
    EXPECT_EQ(read_error(sk, 64).result, -EAGAIN);

    ipv6_opt_assign(np(), IPV6_OPT_WANT_ERRORS, true);
    skb = port_unreachable(quoted, &payload);
    ipv6_icmp_error(sk, skb, ECONNREFUSED, cpu_to_be16(7777), 0, payload);
    // The skb is released before the error is read, so the queued entry has to keep the quoted
    // data alive by itself.
    kfree_skb(skb);
    ErrorRead r = read_error(sk, 64);
    ASSERT_EQ(r.result, 4);
    EXPECT_EQ(r.data, quoted);
    EXPECT_TRUE(r.flags & MSG_ERRQUEUE);
    EXPECT_FALSE(r.flags & MSG_TRUNC);
    EXPECT_EQ(r.addr_len, 28);
    EXPECT_EQ(r.from.sin6_family, AF_INET6);
    // The name returned is the peer the failed datagram was sent to. The host that reported the
    // failure, 2001:db8::9, appears separately as the offender in the record.
    in6_addr peer = a6("2001:db8::7");
    EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &peer));
    EXPECT_EQ(r.from.sin6_port, cpu_to_be16(7777));
    EXPECT_EQ(r.from.sin6_scope_id, 0u);
    ASSERT_EQ(r.cmsgs.size(), 1u);
    error_record rec = record_of(r.cmsgs[0]);
    EXPECT_EQ(rec.ee.ext_errno, u32(ECONNREFUSED));
    EXPECT_EQ(rec.ee.ext_origin, SO_EE_ORIGIN_ICMP6);
    EXPECT_EQ(rec.ee.ext_type, 1);
    EXPECT_EQ(rec.ee.ext_code, 4);
    EXPECT_EQ(rec.ee.ext_info, 0u);
    EXPECT_EQ(rec.ee.ext_data, 0u);
    EXPECT_EQ(rec.offender.sin6_family, AF_INET6);
    in6_addr offender = a6("2001:db8::9");
    EXPECT_TRUE(ipv6_addr_equal(&rec.offender.sin6_addr, &offender));
    // The read above took the error off the queue, so a second one finds nothing.
    EXPECT_EQ(read_error(sk, 64).result, -EAGAIN);
}

// A short buffer gets MSG_TRUNC; the receive options asked for go before
// the record.
TEST_F(Recv, TruncatedErrorWithPacketInfo)
{
    ipv6_opt_assign(np(), IPV6_OPT_WANT_ERRORS, true);
    np()->rx_wanted = IPV6_RXOPT_RXINFO | IPV6_RXOPT_RXHLIM;
    u8* payload = nullptr;
    sk_buff* skb = port_unreachable({'a', 'b', 'c', 'd', 'e'}, &payload);
    ipv6_icmp_error(sk, skb, ECONNREFUSED, cpu_to_be16(7777), 0, payload);
    kfree_skb(skb);
    // Five quoted bytes meet a 2-byte buffer. The result counts the bytes copied, so MSG_TRUNC is
    // the sign that more existed.
    ErrorRead r = read_error(sk, 2);
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(r.data, (bytes{'a', 'b'}));
    EXPECT_TRUE(r.flags & MSG_TRUNC);
    EXPECT_EQ(types_of(r.cmsgs), (std::vector<int>{IPV6_PKTINFO, IPV6_HOPLIMIT, IPV6_RECVERR}));
    in6_pktinfo info;
    std::memcpy(&info, r.cmsgs[0].data.data(), sizeof(info));
    // Packet info names the local end, 2001:db8::1, and the interface that port_unreachable()
    // stored in the control block.
    in6_addr self = a6("2001:db8::1");
    EXPECT_TRUE(ipv6_addr_equal(&info.ipi6_addr, &self));
    EXPECT_EQ(info.ipi6_ifindex, 1);
}

// A local error is made from a flow, not from a packet. It has no payload, so a successful read
// returns 0, which differs from the -EAGAIN of an empty queue. The flow supplies the address and
// port, and the 1280 passed in comes back in ext_info.
TEST_F(Recv, LocalErrorHasNoOffender)
{
    flowi6 fl6{};
    fl6.daddr = a6("2001:db8::7");
    fl6.fl6_dport = cpu_to_be16(53);
    ipv6_local_error(sk, EMSGSIZE, &fl6, 1280);
    EXPECT_EQ(read_error(sk, 64).result, -EAGAIN);
    ipv6_opt_assign(np(), IPV6_OPT_WANT_ERRORS, true);
    ipv6_local_error(sk, EMSGSIZE, &fl6, 1280);
    ErrorRead r = read_error(sk, 64);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.addr_len, 28);
    EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &fl6.daddr));
    EXPECT_EQ(r.from.sin6_port, cpu_to_be16(53));
    ASSERT_EQ(r.cmsgs.size(), 1u);
    error_record rec = record_of(r.cmsgs[0]);
    EXPECT_EQ(rec.ee.ext_errno, u32(EMSGSIZE));
    EXPECT_EQ(rec.ee.ext_origin, SO_EE_ORIGIN_LOCAL);
    EXPECT_EQ(rec.ee.ext_info, 1280u);
    const error_record zero{};
    // No remote host reported this error, so the whole offender address must be zero, including
    // its family, port and scope.
    EXPECT_EQ(std::memcmp(&rec.offender, &zero.offender, sizeof(zero.offender)), 0);
}

// With the send-flow-info flag the offender address carries the quoted
// header's flow info.
TEST_F(Recv, QuotedFlowInfo)
{
    ipv6_opt_assign(np(), IPV6_OPT_WANT_ERRORS, true);
    ipv6_opt_assign(np(), IPV6_OPT_SEND_FLOWINFO, true);
    u8* payload = nullptr;
    sk_buff* skb = port_unreachable({'x'}, &payload);
    // The quoted IPv6 header follows 40 bytes of IPv6 and 8 of ICMPv6. Byte 0 stays 0x60, so the
    // patched word is 0x600abcde, and without the version it is 0x000abcde.
    u8* inner = skb->data + 48;
    inner[1] = 0x0a;
    inner[2] = 0xbc;
    inner[3] = 0xde;
    ipv6_icmp_error(sk, skb, ECONNREFUSED, cpu_to_be16(7777), 0, payload);
    kfree_skb(skb);
    ErrorRead r = read_error(sk, 64);
    EXPECT_EQ(be32_to_cpu(r.from.sin6_flowinfo), 0x000abcdeu);
}

// Path-MTU notices have their own option bit and read call, and work without IPV6_OPT_WANT_ERRORS.
// Sending 1400 and then 1300 leaves one notice of 1300, and the read after it gets -EAGAIN.
TEST_F(Recv, PathMtuNotices)
{
    flowi6 fl6{};
    fl6.daddr = a6("fe80::7");
    fl6.flowi6_oif = 1;
    ipv6_local_rxpmtu(sk, &fl6, 1400);
    EXPECT_EQ(read_error(sk, 64, true).result, -EAGAIN);
    np()->rx_wanted = IPV6_RXOPT_RXPMTU;
    ipv6_local_rxpmtu(sk, &fl6, 1400);
    ipv6_local_rxpmtu(sk, &fl6, 1300);  // the newer notice replaces the older
    ErrorRead r = read_error(sk, 64, true);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.addr_len, 28);
    EXPECT_EQ(r.from.sin6_family, AF_INET6);
    EXPECT_TRUE(ipv6_addr_equal(&r.from.sin6_addr, &fl6.daddr));
    // The destination fe80::7 is link-local, so the address is complete only with the flow's
    // interface as its scope.
    EXPECT_EQ(r.from.sin6_scope_id, 1u);
    ASSERT_EQ(r.cmsgs.size(), 1u);
    EXPECT_EQ(r.cmsgs[0].type, IPV6_PATHMTU);
    ip6_mtuinfo info;
    ASSERT_EQ(r.cmsgs[0].data.size(), sizeof(info));
    std::memcpy(&info, r.cmsgs[0].data.data(), sizeof(info));
    EXPECT_EQ(info.ip6m_mtu, 1300u);
    EXPECT_EQ(info.ip6m_addr.sin6_family, AF_INET6);
    EXPECT_EQ(info.ip6m_addr.sin6_port, be16(0));
    EXPECT_EQ(info.ip6m_addr.sin6_scope_id, 1u);
    EXPECT_TRUE(ipv6_addr_equal(&info.ip6m_addr.sin6_addr, &fl6.daddr));
    EXPECT_EQ(read_error(sk, 64, true).result, -EAGAIN);
}

// ---- /proc ----

TEST_F(Recv, ProcLine)
{
    in6_addr local = a6("2001:db8::1"), remote = a6("2001:db8::7");
    std::memcpy(sk->sk_v6_rcv_saddr, &local, 16);
    std::memcpy(sk->sk_v6_daddr, &remote, 16);
    sk->sk_state = 1;
    char buf[512];
    file f{};
    f.f_cred = current_cred();
    seq_file seq{};
    seq.buf = buf;
    seq.size = sizeof(buf);
    seq.file = &f;
    __ip6_dgram_sock_seq_show(&seq, sk, 4000, 53, 12, 7);
    // The length comes from seq.count, because `buf` starts out uninitialised and its end cannot
    // be found by a terminator.
    std::string line(buf, seq.count);
    // The addresses' bytes as this processor reads them as words.
    auto words = [](const in6_addr& a) {
        char w[40];
        u32 v[4];
        // On a little-endian machine 2001:db8::1 becomes B80D0120, 00000000, 00000000 and
        // 01000000. Copying into words keeps the expected text right for either byte order.
        std::memcpy(v, &a, 16);
        std::snprintf(w, sizeof(w), "%08X%08X%08X%08X", v[0], v[1], v[2], v[3]);
        return std::string(w);
    };
    char want[256];
    // The ports are printed in hex, 4000 as 0FA0 and 53 as 0035, and the queue size 12 as
    // 0000000C. The inode and reference count are read from the socket because the test cannot fix
    // them in advance.
    std::snprintf(want, sizeof(want), "    7: %s:0FA0 %s:0035 01 00000000:0000000C 00:00000000 00000000 %5u %8d %lu %d ",
                  words(local).c_str(), words(remote).c_str(), 0u, 0, sock_i_ino(sk), int(refcount_read(&sk->sk_refcnt)));
    // Only this prefix and the last field are compared; what stands between the reference count
    // and the drops is left unchecked.
    EXPECT_EQ(line.substr(0, std::strlen(want)), std::string(want));
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.substr(line.rfind(' ') + 1), "0\n");  // drops
}

}  // namespace
}  // namespace dgram6test
