// The options of level SOL_IPV6: each name's lengths, ranges and stored
// value read back, the privileged names, the router-alert chain, source
// preferences, IPV6_ADDRFORM and the hand-off of unknown names.
#include <orvek/netdevice.h>
#include <orvek/udp.h>

#include "ipv6_fixture.h"

namespace ip6test {
namespace {

using test_support::as_caller;

class Ip6Sockopt : public Ip6Test {};

constexpr int NOREAD = 0x7fffffff;  // the value is not read back

// One setsockopt call, with the value that a getsockopt of the same name must give afterwards.
struct opt_case {
    const char* what;
    int name;
    int value;
    // The length passed to setsockopt, which may be shorter or longer than the int in value.
    unsigned len;
    int want;       // of setsockopt
    int readback;   // what getsockopt reports afterwards, or NOREAD
};

// Each row opens its own datagram socket, sets one option, compares the result and, where the row
// names a value, reads it back. The rows sit on both sides of a limit where there is one: 255 hops
// pass and 256 do not.
TEST_F(Ip6Sockopt, integer_options_store_their_checked_values)
{
    // An index that is sure to exist, for the rows that name an interface.
    const int lo = init_net.loopback_dev->ifindex;
    // Stored values can differ from those given: multicast hops -1 becomes 1 and traffic class -1
    // becomes 0. A one-byte length is refused by most integer names, but IPV6_DONTFRAG takes it as
    // 0 and clears the flag. IPV6_UNICAST_IF is given in network order and expected back in host
    // order.
    const opt_case cases[] = {
        {"unicast hops 255", IPV6_UNICAST_HOPS, 255, 4, 0, 255},
        {"unicast hops 0", IPV6_UNICAST_HOPS, 0, 4, 0, 0},
        {"unicast hops 256", IPV6_UNICAST_HOPS, 256, 4, -EINVAL, NOREAD},
        {"unicast hops -2", IPV6_UNICAST_HOPS, -2, 4, -EINVAL, NOREAD},
        {"unicast hops short", IPV6_UNICAST_HOPS, 5, 1, -EINVAL, NOREAD},
        {"multicast hops -1 stores 1", IPV6_MULTICAST_HOPS, -1, 4, 0, 1},
        {"multicast hops 255", IPV6_MULTICAST_HOPS, 255, 4, 0, 255},
        {"multicast hops 256", IPV6_MULTICAST_HOPS, 256, 4, -EINVAL, NOREAD},
        {"multicast loop 0", IPV6_MULTICAST_LOOP, 0, 4, 0, 0},
        {"multicast loop 2", IPV6_MULTICAST_LOOP, 2, 4, -EINVAL, NOREAD},
        {"multicast loop short", IPV6_MULTICAST_LOOP, 1, 1, -EINVAL, NOREAD},
        {"MTU 1279", IPV6_MTU, 1279, 4, -EINVAL, NOREAD},
        {"MTU 1280", IPV6_MTU, 1280, 4, 0, NOREAD},
        {"MTU 0", IPV6_MTU, 0, 4, 0, NOREAD},
        {"MTU discover 5", IPV6_MTU_DISCOVER, 5, 4, 0, 5},
        {"MTU discover 6", IPV6_MTU_DISCOVER, 6, 4, -EINVAL, NOREAD},
        {"MTU discover -1", IPV6_MTU_DISCOVER, -1, 4, -EINVAL, NOREAD},
        {"traffic class 0x2e", IPV6_TCLASS, 0x2e, 4, 0, 0x2e},
        {"traffic class -1 is 0", IPV6_TCLASS, -1, 4, 0, 0},
        {"traffic class 256", IPV6_TCLASS, 256, 4, -EINVAL, NOREAD},
        {"minimum hop count 255", IPV6_MINHOPCOUNT, 255, 4, 0, 255},
        {"minimum hop count 256", IPV6_MINHOPCOUNT, 256, 4, -EINVAL, NOREAD},
        {"RFC 4884 errors 1", IPV6_RECVERR_RFC4884, 1, 4, 0, 1},
        {"RFC 4884 errors 2", IPV6_RECVERR_RFC4884, 2, 4, -EINVAL, NOREAD},
        {"receive errors", IPV6_RECVERR, 1, 4, 0, 1},
        {"IPv6 only", IPV6_V6ONLY, 1, 4, 0, 1},
        {"IPv6 only short", IPV6_V6ONLY, 1, 1, -EINVAL, NOREAD},
        {"all multicast off", IPV6_MULTICAST_ALL, 0, 4, 0, 0},
        {"router alert isolation", IPV6_ROUTER_ALERT_ISOLATE, 1, 4, 0, 1},
        {"send flow info", IPV6_FLOWINFO_SEND, 1, 4, 0, 1},
        {"free bind", IPV6_FREEBIND, 1, 4, 0, 1},
        {"transparent as root", IPV6_TRANSPARENT, 1, 4, 0, 1},
        {"transparent off, short", IPV6_TRANSPARENT, 0, 0, -EINVAL, NOREAD},
        {"don't fragment", IPV6_DONTFRAG, 1, 4, 0, 1},
        {"don't fragment with one byte clears", IPV6_DONTFRAG, 1, 1, 0, 0},
        {"automatic flow labels off", IPV6_AUTOFLOWLABEL, 0, 4, 0, NOREAD},
        {"multicast interface: the loopback", IPV6_MULTICAST_IF, lo, 4, 0, lo},
        {"multicast interface: none such", IPV6_MULTICAST_IF, 9999, 4, -ENODEV, NOREAD},
        {"multicast interface: 0 clears", IPV6_MULTICAST_IF, 0, 4, 0, 0},
        {"unicast interface in network order", IPV6_UNICAST_IF, int(cpu_to_be32(u32(lo))), 4, 0, lo},
        {"unicast interface: none such", IPV6_UNICAST_IF, int(cpu_to_be32(9999u)), 4, -EADDRNOTAVAIL, NOREAD},
        {"unicast interface: not exactly 4 bytes", IPV6_UNICAST_IF, 0, 8, -EINVAL, NOREAD},
        {"address form of an unconnected socket", IPV6_ADDRFORM, AF_INET, 4, -ENOTCONN, NOREAD},
        {"address form 10", IPV6_ADDRFORM, AF_INET6, 4, -EINVAL, NOREAD},
        {"router alert on a datagram socket", IPV6_ROUTER_ALERT, 0, 4, -ENOPROTOOPT, NOREAD},
        {"a name above 78", 79, 1, 4, -ENOPROTOOPT, NOREAD},
        {"a name nobody handles reaches the registry", IPV6_NEXTHOP, 1, 4, -ENOPROTOOPT, NOREAD},
        {"membership of a short request", IPV6_ADD_MEMBERSHIP, 0, 4, -EINVAL, NOREAD},
        {"anycast of a short request", IPV6_JOIN_ANYCAST, 0, 4, -EINVAL, NOREAD},
        {"packet info of length 0", IPV6_PKTINFO, 0, 0, -EINVAL, NOREAD},
        {"group filter head too short", MCAST_MSFILTER, 0, 139, -EINVAL, NOREAD},
        {"group request too short", MCAST_JOIN_GROUP, 0, 131, -EINVAL, NOREAD},
        {"group source request too short", MCAST_JOIN_SOURCE_GROUP, 0, 259, -EINVAL, NOREAD},
    };
    for (const opt_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new socket for each row, so that no option set by an earlier row can decide a later
        // one.
        int fd = socket6();
        ASSERT_GE(fd, 0);
        int v = c.value;
        unsigned len = c.len;
        // Bytes beyond the int are zero.
        char buf[512] = {};
        // The buffer is larger than the longest length in the table, 259, so no call reads past
        // its end.
        std::memcpy(buf, &v, sizeof(v));
        EXPECT_EQ(setopt(fd, SOL_IPV6, c.name, buf, len), c.want);
        if (c.readback != NOREAD) {
            // A value that no row expects, so a read that reports success without writing is
            // noticed.
            int got = -12345;
            EXPECT_EQ(getopt_int(fd, c.name, &got), 0);
            EXPECT_EQ(got, c.readback);
        }
        close(fd);
    }
}

// One receive option and the single bit of rx_wanted that belongs to it.
struct rx_case {
    int name;
    u16 bit;
    // True if a length below four bytes is accepted; the value then counts as 0.
    bool any_length;
};

// rx_wanted is compared as a whole and not masked, so an option that set a second bit or a
// neighbour's bit would fail here.
TEST_F(Ip6Sockopt, receive_options_set_their_own_bit)
{
    const rx_case cases[] = {
        {IPV6_2292PKTINFO, 0x1000, false},   {IPV6_2292HOPOPTS, 0x0100, false}, {IPV6_2292DSTOPTS, 0x0040, false},
        {IPV6_2292RTHDR, 0x4000, false},     {IPV6_2292HOPLIMIT, 0x0400, false}, {IPV6_FLOWINFO, 0x0020, false},
        {IPV6_RECVPKTINFO, 0x2000, false},   {IPV6_RECVHOPLIMIT, 0x0800, false}, {IPV6_RECVHOPOPTS, 0x0200, false},
        {IPV6_RECVRTHDR, 0x8000, false},     {IPV6_RECVDSTOPTS, 0x0080, false}, {IPV6_RECVPATHMTU, 0x0008, false},
        {IPV6_RECVTCLASS, 0x0010, false},    {IPV6_RECVORIGDSTADDR, 0x0004, false},
        {IPV6_RECVFRAGSIZE, 0x0002, true},
    };
    for (const rx_case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = socket6();
        struct sock* sk = sk_of(fd);
        int one = 1;
        // One byte is either refused or, for IPV6_RECVFRAGSIZE, accepted as 0. In both cases the
        // next line must find no bit set.
        EXPECT_EQ(setopt(fd, SOL_IPV6, c.name, &one, 1), c.any_length ? 0 : -EINVAL);
        EXPECT_EQ(np_of(sk)->rx_wanted, 0);
        // Any nonzero value switches the option on: 7 goes in, one bit is stored and 1 is read
        // back.
        EXPECT_EQ(setopt_int(fd, c.name, 7), 0);
        EXPECT_EQ(np_of(sk)->rx_wanted, c.bit);
        int got = 0;
        EXPECT_EQ(getopt_int(fd, c.name, &got), 0);
        EXPECT_EQ(got, 1);
        EXPECT_EQ(setopt_int(fd, c.name, 0), 0);
        EXPECT_EQ(np_of(sk)->rx_wanted, 0);
        close(fd);
    }
}

// Covers reads with a short buffer, reads that lack a route, names that can only be set, and a hop
// limit nobody has set.
TEST_F(Ip6Sockopt, reads_cut_the_int_to_the_buffer_and_refuse_what_they_do_not_hold)
{
    int fd = socket6();
    ASSERT_EQ(setopt_int(fd, IPV6_TCLASS, 0x2e), 0);
    int len;
    std::string bytes;
    ASSERT_EQ(getopt(fd, SOL_IPV6, IPV6_TCLASS, 1, &len, &bytes), 0);
    EXPECT_EQ(len, 1);
    int v = 0x2e;
    // The expected byte is the first one in memory and is taken from an int, so the check holds
    // for either byte order.
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(&v), 1));
    // The path MTU and IPV6_MTU need a route.
    EXPECT_EQ(getopt(fd, SOL_IPV6, IPV6_MTU, 4, &len), -ENOTCONN);
    EXPECT_EQ(getopt(fd, SOL_IPV6, IPV6_PATHMTU, 32, &len), -ENOTCONN);
    // 32 bytes got as far as the missing route, while 31 fail on the length, so the length is
    // checked first.
    EXPECT_EQ(getopt(fd, SOL_IPV6, IPV6_PATHMTU, 31, &len), -EINVAL);
    // Names only set, never read.
    for (int name : {int(IPV6_ADD_MEMBERSHIP), int(IPV6_JOIN_ANYCAST), int(IPV6_ROUTER_ALERT), int(IPV6_PKTINFO), 79})
        EXPECT_EQ(getopt(fd, SOL_IPV6, name, 4, &len), -ENOPROTOOPT) << name;
    // Packet options are read on stream sockets only.
    EXPECT_EQ(getopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, 64, &len), -ENOPROTOOPT);
    // No sticky header: length 0.
    ASSERT_EQ(getopt(fd, SOL_IPV6, IPV6_HOPOPTS, 16, &len), 0);
    EXPECT_EQ(len, 0);
    // A negative or unset hop limit reads the default.
    int hops = 0;
    ASSERT_EQ(getopt_int(fd, IPV6_UNICAST_HOPS, &hops), 0);
    // The stored -1 must not be handed out; the reader gets a limit that could stand in a packet.
    EXPECT_GT(hops, 0);
    EXPECT_LE(hops, 255);
}

// The multicast names are turned down for the socket type alone, and the traffic class follows a
// rule of its own on streams.
TEST_F(Ip6Sockopt, stream_sockets_refuse_the_multicast_options_first)
{
    int fd = socket6(SOCK_STREAM);
    ASSERT_GE(fd, 0);
    int v = 5;
    // One byte would be too short for an int, so -ENOPROTOOPT instead of -EINVAL shows that the
    // type is checked before the length.
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_MULTICAST_HOPS, &v, 1), -ENOPROTOOPT);
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_MULTICAST_IF, &v, 1), -ENOPROTOOPT);
    ipv6_mreq mreq{};
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_ADD_MEMBERSHIP, &mreq, sizeof(mreq)), -EPROTO);
    // The ECN bits of a stream socket's traffic class stay as they were.
    np_of(sk_of(fd))->tx_tclass = 0x02;
    // 0xb8 | 0x01 is 0xb9. The low two bits given are dropped, leaving 0xb8, and the stored 0x02
    // is kept, which makes 0xba.
    EXPECT_EQ(setopt_int(fd, IPV6_TCLASS, 0xb8 | 0x01), 0);
    EXPECT_EQ(np_of(sk_of(fd))->tx_tclass, 0xba);
}

// Binding to the any address leaves the bit clear, and from then on it is fixed, because the port
// was chosen under that setting.
TEST_F(Ip6Sockopt, a_bound_socket_keeps_its_ipv6_only_bit)
{
    wld().addrs = {{a6("2001:db8::1"), 0, 0}};
    int fd = socket6();
    ASSERT_EQ(bind6(fd, a6("::"), 0), 0);
    EXPECT_EQ(setopt_int(fd, IPV6_V6ONLY, 1), -EINVAL);
}

TEST_F(Ip6Sockopt, privileged_names_refuse_an_unprivileged_caller)
{
    int fd = socket6();
    // A well-formed header of eight bytes: length field 0 means one unit, filled by a padding
    // option of 2 + 4 bytes. Nothing but the missing privilege is left to refuse it.
    char hdr[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    // Taken after the socket is made, so the option calls alone run without privilege.
    as_caller nobody(NOBODY, NOGROUP, 0);
    for (int name : {int(IPV6_HOPOPTS), int(IPV6_RTHDRDSTOPTS), int(IPV6_DSTOPTS)})
        EXPECT_EQ(setopt(fd, SOL_IPV6, name, hdr, sizeof(hdr)), -EPERM) << name;
    // The transparent flag is checked before the length.
    int one = 1;
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, 4), -EPERM);
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_IPSEC_POLICY, &one, 4), -EPERM);
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_XFRM_POLICY, &one, 4), -EPERM);
    // What anyone may do.
    EXPECT_EQ(setopt_int(fd, IPV6_UNICAST_HOPS, 9), 0);
    EXPECT_EQ(setopt_int(fd, IPV6_RECVPKTINFO, 1), 0);
}

// The second byte of a routing header gives its length in units of eight bytes, not counting the
// first, so a value of 2 means (2 + 1) * 8 = 24 bytes. The calls give lengths that do not fit
// that, then one that does.
TEST_F(Ip6Sockopt, a_sticky_routing_header_must_be_whole_and_of_eight_byte_units)
{
    int fd = socket6();
    char hdr[2048] = {0, 2, 0, 0};
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_RTHDR, hdr, 1), -EINVAL);
    // 12 is not a multiple of eight. The next length, 2048, is one and is refused all the same.
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_RTHDR, hdr, 12), -EINVAL);
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_RTHDR, hdr, 2048), -EINVAL);
    // Its own length (3 units) is more than the 16 bytes given.
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_RTHDR, hdr, 16), -EINVAL);
    // A segment routing header with one segment (24 bytes) is taken as it
    // is, not with bytes behind it.
    char srh[32] = {0, 2, 4, 0, 0, 0, 0, 0};
    // The fixed part takes 8 bytes, so the segment's address starts at this index; 8 + 16 = 24
    // bytes agrees with the length field.
    srh[8] = char(0x20);
    srh[9] = 0x01;
    // 32 bytes are whole units too, but 8 more than the header says it has.
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_RTHDR, srh, 32), -EINVAL);
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_RTHDR, srh, 24), 0);
}

// One step of a sequence; readback is the full set of preferences after it, also when the step is
// refused.
struct pref_case {
    int value;
    int want;
    int readback;
};

// A value may choose in several kinds at once, but two choices of the same kind are refused. A
// kind that the value does not mention keeps its earlier choice.
TEST_F(Ip6Sockopt, source_preferences_take_one_choice_of_each_kind)
{
    int fd = socket6();
    int got;
    ASSERT_EQ(getopt_int(fd, IPV6_ADDR_PREFERENCES, &got), 0);
    // The state of a new socket, 0x100 and 0x400 together, from which the sequence starts.
    EXPECT_EQ(got, 0x500);
    // Applied in order on the same socket.
    const pref_case cases[] = {
        {0x3, -EINVAL, 0x500},   {0x404, -EINVAL, 0x500}, {0x101, -EINVAL, 0x500}, {0x102, -EINVAL, 0x500},
        {0x808, -EINVAL, 0x500}, {0x402, 0, 0x402},       {0x5, 0, 0x5},           {0x8, 0, 0x5},
        {0x100, 0, 0x104},       {0x400, 0, 0x500},       {0, 0, 0x500},
    };
    // The first five steps fail and leave 0x500. Then 0x402 puts 0x2 in place of 0x100, and 0x5
    // replaces both choices. 0x8 changes nothing that is read back. 0x100 replaces 0x1 and keeps
    // 0x4, giving 0x104, and 0x400 replaces 0x4, giving 0x500 again. 0 names no kind and changes
    // nothing.
    for (const pref_case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(setopt_int(fd, IPV6_ADDR_PREFERENCES, c.value), c.want);
        ASSERT_EQ(getopt_int(fd, IPV6_ADDR_PREFERENCES, &got), 0);
        EXPECT_EQ(got, c.readback);
    }
    EXPECT_EQ(setopt_int(fd, IPV6_ADDR_PREFERENCES, 0x2, 2), -EINVAL);
}

// Follows one socket into the chain and out again, with its reference count as witness. A value
// from 0 up adds the socket with that selector, and a negative one takes it out.
TEST_F(Ip6Sockopt, the_router_alert_chain_takes_raw_ipv6_sockets_once)
{
    int raw = socket6(SOCK_RAW, IPPROTO_RAW);
    int other = socket6(SOCK_RAW, 89);
    ASSERT_GE(raw, 0);
    struct sock* sk = sk_of(raw);
    // Compared as a difference later, since the starting count depends on who already holds the
    // socket.
    int refs = refcount_read(&sk->sk_refcnt);
    // A raw socket is not enough: its protocol must be IPPROTO_RAW, and this one has 89.
    EXPECT_EQ(setopt_int(other, IPV6_ROUTER_ALERT, 0), -ENOPROTOOPT);
    EXPECT_EQ(setopt_int(raw, IPV6_ROUTER_ALERT, 0, 2), -EINVAL);
    // The socket is not in the chain yet, so there is no entry to take out.
    EXPECT_EQ(setopt_int(raw, IPV6_ROUTER_ALERT, -1), -ENOBUFS);
    EXPECT_EQ(setopt_int(raw, IPV6_ROUTER_ALERT, 3), 0);
    ASSERT_NE(ip6_ra_chain_head, nullptr);
    EXPECT_EQ(ip6_ra_chain_head->sk, sk);
    EXPECT_EQ(ip6_ra_chain_head->sel, 3);
    // The chain holds a reference of its own, so the socket cannot be freed while its entry is
    // still there.
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs + 1);
    // A second entry is refused even though the selector differs from the first: a socket may
    // stand in the chain once.
    EXPECT_EQ(setopt_int(raw, IPV6_ROUTER_ALERT, 0), -EADDRINUSE);
    EXPECT_EQ(setopt_int(raw, IPV6_ROUTER_ALERT, -1), 0);
    EXPECT_EQ(ip6_ra_chain_head, nullptr);
    // Leaving the chain must give back exactly the reference taken on joining.
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), refs);
}

// The same call is made on both sockets, so the difference in result comes from the socket type
// alone.
TEST_F(Ip6Sockopt, ipv4_level_options_go_to_the_ipv4_handler_except_on_raw_sockets)
{
    int fd = socket6();
    int raw = socket6(SOCK_RAW, 89);
    const int tos = 0x10;
    EXPECT_EQ(setopt(fd, SOL_IP, IP_TOS, &tos, 4), 0);
    EXPECT_EQ(inet_sk(sk_of(fd))->tos, 0x10);
    EXPECT_EQ(setopt(raw, SOL_IP, IP_TOS, &tos, 4), -ENOPROTOOPT);
}

// The conversion is first refused for two reasons, each set and cleared by hand, then carried out,
// and the socket is checked for IPv6 state left over.
TEST_F(Ip6Sockopt, address_form_turns_a_connected_mapped_socket_into_ipv4_for_good)
{
    int fd = socket6();
    struct sock* sk = sk_of(fd);
    const in6_addr mapped = a6("::ffff:10.0.0.1");
    // As the connect of the datagram layer leaves it.
    std::memcpy(sk->sk_v6_daddr, &mapped, 16);
    sk->sk_daddr = mapped.s6_addr32[3];
    sk->sk_dport = cpu_to_be16(53);
    sk->sk_state = TCP_ESTABLISHED;
    int family = 0;
    ASSERT_EQ(getopt_int(fd, IPV6_ADDRFORM, &family), 0);
    EXPECT_EQ(family, AF_INET6);

    // An IPv6 datagram pending in the cork holds it back; so does IPv6-only.
    udp_sk(sk)->pending_family = AF_INET6;
    EXPECT_EQ(setopt_int(fd, IPV6_ADDRFORM, AF_INET), -EBUSY);
    // Cleared before the next attempt, so that the pending datagram cannot hide the IPv6-only
    // refusal.
    udp_sk(sk)->pending_family = 0;
    sk->sk_ipv6only = 1;
    EXPECT_EQ(setopt_int(fd, IPV6_ADDRFORM, AF_INET), -EADDRNOTAVAIL);
    sk->sk_ipv6only = 0;

    // Gives the socket a receive bit and sticky headers, so that the conversion has something to
    // drop.
    EXPECT_EQ(setopt_int(fd, IPV6_RECVPKTINFO, 1), 0);
    wld().send_ctl_nflen = 8;
    char cmsg[16] = {};
    ASSERT_EQ(setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, cmsg, sizeof(cmsg)), 0);
    ASSERT_EQ(setopt_int(fd, IPV6_ADDRFORM, AF_INET), 0);
    EXPECT_EQ(sk->sk_family, AF_INET);
    // Both tables must change together with the family, or later calls would reach IPv6 code with
    // an IPv4 socket.
    EXPECT_EQ(sk->sk_prot, &udp_prot);
    EXPECT_EQ(sk->sk_socket->ops, &inet_dgram_ops);
    EXPECT_EQ(np_of(sk)->rx_wanted, 0);
    EXPECT_EQ(np_of(sk)->sticky_opts, nullptr);
    // The sticky headers were charged to the socket, so 0 shows that they were freed and not just
    // unhooked.
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
    // Another thread's later IPv6 option finds an IPv4 socket.
    EXPECT_EQ(do_ipv6_setsockopt(sk, SOL_IPV6, IPV6_TCLASS, KERNEL_SOCKPTR(&family), 4), -ENOPROTOOPT);
}

// Calls the two dispatchers directly with kernel pointers for value and length, so the result does
// not depend on copying from user memory.
TEST_F(Ip6Sockopt, kernel_pointers_reach_the_same_dispatchers)
{
    int fd = socket6();
    struct sock* sk = sk_of(fd);
    int v = 77;
    ASSERT_EQ(do_ipv6_setsockopt(sk, SOL_IPV6, IPV6_UNICAST_HOPS, KERNEL_SOCKPTR(&v), 4), 0);
    int out = 0, len = 4;
    // The length goes in as the size of the buffer and comes back as the number of bytes written.
    ASSERT_EQ(do_ipv6_getsockopt(sk, SOL_IPV6, IPV6_UNICAST_HOPS, KERNEL_SOCKPTR(&out), KERNEL_SOCKPTR(&len)), 0);
    EXPECT_EQ(out, 77);
    EXPECT_EQ(len, 4);
}

}  // namespace
}  // namespace ip6test

namespace ip6test {
namespace {

// Names the level does not handle, when set and when read.
bool set_unhandled(int n)
{
    // 61 stands in this list and not in the one for reading: IPV6_PATHMTU can be read but not set.
    return n == 0 || n == 7 || n == 9 || n == 10 || (n >= 12 && n <= 15) || (n >= 36 && n <= 41) || n == 52 ||
           n == 61 || (n >= 63 && n <= 65) || n == 68 || n == 69 || n == 71 || n > 78;
}
bool get_unhandled(int n)
{
    // Wider than the list for setting, because names that are only set belong here as well, among
    // them the memberships (20, 21), the router alert (22) and IPV6_PKTINFO (50).
    return n == 0 || n == 7 || n == 9 || n == 10 || (n >= 12 && n <= 15) || (n >= 20 && n <= 22) || n == 27 ||
           n == 28 || (n >= 34 && n <= 47) || n == 50 || n == 52 || (n >= 63 && n <= 65) || n == 68 || n == 69 ||
           n == 71 || n > 78;
}

// A sweep of 81 names, 3 lengths, 3 kinds of socket and 2 callers, which makes 1458 pairs of a set
// and a get. It checks rules that hold for whole groups of names, not the exact result of each
// call.
TEST_F(Ip6Sockopt, every_name_at_every_short_length_on_every_kind_of_socket)
{
    struct kind {
        int type, protocol;
    };
    // The raw kind uses IPPROTO_RAW, so the router-alert name gets past its check of the protocol
    // here.
    const kind kinds[] = {{SOCK_DGRAM, IPPROTO_UDP}, {SOCK_RAW, IPPROTO_RAW}, {SOCK_STREAM, IPPROTO_TCP}};
    for (bool root : {true, false}) {
        for (const kind& k : kinds) {
            // One socket serves all names of a kind, so options pile up and a result may depend on
            // earlier ones. It is made outside the unprivileged scope, because a raw socket needs
            // CAP_NET_RAW.
            int fd = socket6(k.type, k.protocol);
            ASSERT_GE(fd, 0);
            struct sock* sk = sk_of(fd);
            // Goes up to 80 so that two numbers above the last handled name, 78, are tried as
            // well.
            for (int name = 0; name <= 80; name++) {
                for (unsigned len : {0u, 1u, 4u}) {
                    SCOPED_TRACE(::testing::Message() << "root " << root << " type " << k.type << " name " << name
                                                      << " length " << len);
                    // A value of 1 (its first byte in memory order).
                    const int one = 1;
                    int set, get, outlen;
                    if (root) {
                        set = setopt(fd, SOL_IPV6, name, &one, len);
                        get = getopt(fd, SOL_IPV6, name, int(len), &outlen);
                    } else {
                        // Covers the set and the get and ends with the block, so the next socket
                        // is again made with privilege.
                        test_support::as_caller nobody(NOBODY, NOGROUP, 0);
                        set = setopt(fd, SOL_IPV6, name, &one, len);
                        get = getopt(fd, SOL_IPV6, name, int(len), &outlen);
                    }
                    if (set_unhandled(name)) {
                        EXPECT_EQ(set, -ENOPROTOOPT);
                    } else {
                        // With state carried over, the exact error is not fixed, but a positive
                        // result would be neither success nor an error code.
                        EXPECT_LE(set, 0);
                    }
                    if (get_unhandled(name)) {
                        EXPECT_EQ(get, -ENOPROTOOPT);
                    } else if (get == 0) {
                        // A successful read must not report more bytes than the caller had room
                        // for.
                        EXPECT_LE(unsigned(outlen), len);
                    }
                    // The two privileged headers and policies never pass for nobody.
                    if (!root && len == 4 && (name == IPV6_HOPOPTS || name == IPV6_DSTOPTS ||
                                              name == IPV6_IPSEC_POLICY || name == IPV6_XFRM_POLICY)) {
                        // Checked at length 4 alone, where the value is a whole int and the
                        // missing privilege is the expected answer.
                        EXPECT_EQ(set, -EPERM);
                    }
                }
            }
            // Whatever was set, no option memory stays charged once the
            // sticky headers are taken away.
            EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, nullptr, 0), 0);
            // A charge left here would be memory of some option in the sweep that was replaced or
            // refused but not given back.
            EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
            close(fd);
        }
    }
}

}  // namespace
}  // namespace ip6test
