// AF_INET6 sockets: creation through the protocol switch, bind, the names,
// the family's ioctls, and what the rest of the stack reads of an IPv6
// socket (multicast loop, header overhead, IPv4 packet info).
#include <orvek/ip.h>

#include "ipv6_fixture.h"

namespace ip6test {
namespace {

using test_support::as_caller;
using test_support::CAP;

class Ip6Socket : public Ip6Test {};

// One creation attempt: the arguments, the caller's rights and the outcome to expect.
struct create_case {
    const char* what;
    int type;
    int protocol;
    bool privileged;
    int want;              // the result: 0 or the error
    int want_protocol;     // of the socket made
    // Module names that must have been requested, in this order; an empty list means that no
    // request may be made.
    std::vector<std::string> requests;
};

// Runs the table through socket6 and checks the error and the module requests of each row, then
// the defaults of the sockets that were made.
TEST_F(Ip6Socket, creation_follows_the_switch_rules)
{
    // A lookup that finds nothing asks for a module by protocol and type, then by protocol alone,
    // and only then fails. The error tells the cases apart: -EPROTONOSUPPORT when the type has
    // entries but none fits the protocol, -ESOCKTNOSUPPORT when the type has none. Protocols out
    // of range fail with -EINVAL before a request is made.
    const create_case cases[] = {
        {"stream 0 takes the first stream entry", SOCK_STREAM, 0, true, 0, IPPROTO_TCP, {}},
        {"datagram 0 takes the first datagram entry", SOCK_DGRAM, 0, true, 0, IPPROTO_UDP, {}},
        {"datagram 17 by name", SOCK_DGRAM, IPPROTO_UDP, false, 0, IPPROTO_UDP, {}},
        {"raw 89 takes the wildcard with its protocol", SOCK_RAW, 89, true, 0, 89, {}},
        {"raw 0 matches no entry", SOCK_RAW, 0, true, -EPROTONOSUPPORT, 0,
         {"net-pf-10-proto-0-type-3", "net-pf-10-proto-0"}},
        {"stream 17 after both module requests", SOCK_STREAM, IPPROTO_UDP, true, -EPROTONOSUPPORT, 0,
         {"net-pf-10-proto-17-type-1", "net-pf-10-proto-17"}},
        {"a type without entries", SOCK_SEQPACKET, 0, true, -ESOCKTNOSUPPORT, 0,
         {"net-pf-10-proto-0-type-5", "net-pf-10-proto-0"}},
        {"protocol 263", SOCK_DGRAM, 263, true, -EINVAL, 0, {}},
        {"protocol -1", SOCK_DGRAM, -1, true, -EINVAL, 0, {}},
        {"raw without CAP_NET_RAW", SOCK_RAW, IPPROTO_RAW, false, -EPERM, 0, {}},
    };
    for (const create_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The list gathers requests across calls, so without this a row would also see the names
        // left by the rows before it.
        module_requests().clear();
        int fd;
        if (c.privileged) {
            fd = socket6(c.type, c.protocol);
        } else {
            // The identity lasts as long as this object, so only the creation runs unprivileged
            // and the checks below run as before.
            as_caller nobody(NOBODY, NOGROUP, 0);
            fd = socket6(c.type, c.protocol);
        }
        EXPECT_EQ(module_requests(), c.requests);
        // On failure fd holds the negative error itself and there is no socket to look into.
        if (c.want) {
            EXPECT_EQ(fd, c.want);
            continue;
        }
        ASSERT_GE(fd, 0);
        struct sock* sk = sk_of(fd);
        EXPECT_EQ(sk->sk_family, AF_INET6);
        EXPECT_EQ(sk->sk_protocol, c.want_protocol);
        ipv6_sock_info* np = np_of(sk);
        ASSERT_NE(np, nullptr);
        // -1 marks the unicast hop limit as unset, so the default applies; multicast starts with a
        // real limit of 1.
        EXPECT_EQ(np->uc_hops, -1);
        EXPECT_EQ(np->mc_hops, 1);
        EXPECT_TRUE(sk_mc_loop(sk));
        EXPECT_TRUE(ipv6_opt_test(np, IPV6_OPT_ALL_MC));
        EXPECT_EQ(ipv6_pmtu_mode(np), unsigned(IPV6_PMTUDISC_WANT));
        close(fd);
    }
}

// Protocol 255 is IPPROTO_RAW. Creation alone must do what other sockets get from bind: the
// protocol number serves as local port, in host order in sk_num and in network order in
// inet_sport, and the socket is hashed.
TEST_F(Ip6Socket, a_raw_socket_of_protocol_255_includes_its_header_and_is_hashed_at_once)
{
    int fd = socket6(SOCK_RAW, IPPROTO_RAW);
    ASSERT_GE(fd, 0);
    struct sock* sk = sk_of(fd);
    EXPECT_TRUE(inet_test_bit(INET_FLAGS_HDRINCL, sk));
    EXPECT_EQ(sk->sk_num, IPPROTO_RAW);
    EXPECT_EQ(be16_to_cpu(inet_sk(sk)->inet_sport), IPPROTO_RAW);
    EXPECT_EQ(t6ctl().hashed, 1);
    EXPECT_TRUE(sk->sk_reuse);
}

TEST_F(Ip6Socket, bindv6only_seeds_new_sockets)
{
    // Set before the socket is made, because the setting is taken over at creation.
    init_net.ipv6.sysctl_bindv6only = 1;
    int fd = socket6();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(sk_of(fd)->sk_ipv6only);
}

// One bind on a fresh socket: the address as given, the caller's rights, and the result together
// with the IPv6-only bit afterwards.
struct bind_case {
    const char* what;
    const char* addr;
    unsigned port;
    int scope;  // -1: the test link's index
    int len;
    u16 family;
    bool v6only;
    bool privileged;
    int want;
    // The bit after the call; for a refused bind it equals v6only, as a failure must not change
    // it.
    bool want_v6only;
};

// Each row gets its own socket, since a successful bind cannot be repeated. The rows change one
// thing at a time, so the error names the check that refused.
TEST_F(Ip6Socket, bind_checks_in_order)
{
    link6 link;
    // The second address is present but still tentative, and the third belongs to the link; both
    // must be told apart from a plain address of ours.
    wld().addrs = {{a6("2001:db8::1"), 0, 0}, {a6("2001:db8::7"), 0, IFA_F_TENTATIVE},
                   {a6("fe80::1"), link.ifindex(), 0}};
    const int S = sizeof(sockaddr_in6);
    // sockaddr_in6 has 28 bytes, and the older form without the scope id has 24, so 24 passes and
    // 23 does not. Binding to a specific IPv6 address sets the IPv6-only bit, while the any
    // address and the mapped one leave it clear.
    const bind_case cases[] = {
        {"port 80 unprivileged", "2001:db8::1", 80, 0, S, AF_INET6, false, false, -EACCES, false},
        {"port 80 as root", "2001:db8::1", 80, 0, S, AF_INET6, false, true, 0, true},
        {"another family", "2001:db8::1", 0, 0, S, AF_INET, false, true, -EAFNOSUPPORT, false},
        {"short address", "2001:db8::1", 0, 0, 23, AF_INET6, false, true, -EINVAL, false},
        {"the short RFC 2133 form", "2001:db8::1", 0, 0, 24, AF_INET6, false, true, 0, true},
        {"the any address keeps dual stack", "::", 0, 0, S, AF_INET6, false, true, 0, false},
        {"mapped on an IPv6-only socket", "::ffff:0.0.0.0", 0, 0, S, AF_INET6, true, true, -EINVAL, true},
        {"mapped any on a dual-stack socket", "::ffff:0.0.0.0", 0, 0, S, AF_INET6, false, true, 0, false},
        {"not one of ours", "2001:db8::2", 0, 0, S, AF_INET6, false, true, -EADDRNOTAVAIL, false},
        {"tentative is not ours yet", "2001:db8::7", 0, 0, S, AF_INET6, false, true, -EADDRNOTAVAIL, false},
        {"link-local without scope", "fe80::1", 0, 0, S, AF_INET6, false, true, -EINVAL, false},
        {"link-local on no device", "fe80::1", 0, 9999, S, AF_INET6, false, true, -ENODEV, false},
        {"link-local with its scope", "fe80::1", 0, -1, S, AF_INET6, false, true, 0, true},
        {"multicast needs no address of ours", "ff0e::5", 0, 0, S, AF_INET6, false, true, 0, true},
    };
    for (const bind_case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = socket6();
        ASSERT_GE(fd, 0);
        struct sock* sk = sk_of(fd);
        // Written straight into the sock, so that a row starts in this state without going through
        // setsockopt.
        sk->sk_ipv6only = c.v6only;
        int scope = c.scope == -1 ? link.ifindex() : c.scope;
        int r;
        if (c.privileged) {
            r = bind6(fd, a6(c.addr), c.port, u32(scope), c.len, c.family);
        } else {
            as_caller nobody(NOBODY, NOGROUP, 0);
            r = bind6(fd, a6(c.addr), c.port, u32(scope), c.len, c.family);
        }
        EXPECT_EQ(r, c.want);
        EXPECT_EQ(bool(sk->sk_ipv6only), c.want_v6only);
        if (r == 0) {
            // Most rows ask for port 0, so a nonzero number here shows that a port was chosen.
            EXPECT_NE(sk->sk_num, 0);
            in6_addr bound;
            std::memcpy(&bound, sk->sk_v6_rcv_saddr, 16);
            const in6_addr want = a6(c.addr);
            EXPECT_TRUE(ipv6_addr_equal(&bound, &want));
            // A second bind is refused.
            EXPECT_EQ(bind6(fd, a6("::"), 0), -EINVAL);
        } else {
            EXPECT_EQ(sk->sk_num, 0);
        }
        close(fd);
    }
}

// Both calls below meet a socket that is already bound, so the errors show which check runs first.
TEST_F(Ip6Socket, the_unprivileged_port_check_comes_before_the_state_check)
{
    wld().addrs = {{a6("2001:db8::1"), 0, 0}};
    int fd = socket6();
    ASSERT_EQ(bind6(fd, a6("2001:db8::1"), 0), 0);
    as_caller nobody(NOBODY, NOGROUP, 0);
    // Port 80 breaks both rules and reports -EACCES; 8080 needs no privilege, so the bound state
    // is what refuses it.
    EXPECT_EQ(bind6(fd, a6("2001:db8::1"), 80), -EACCES);
    EXPECT_EQ(bind6(fd, a6("2001:db8::1"), 8080), -EINVAL);
}

// bind stores the address before it asks for the port, so a refused port must undo that store, or
// the socket would keep an address it never got.
TEST_F(Ip6Socket, a_failed_port_choice_restores_the_address_and_the_ipv6_only_bit)
{
    wld().addrs = {{a6("2001:db8::1"), 0, 0}};
    int fd = socket6();
    struct sock* sk = sk_of(fd);
    // Makes the protocol's port choice fail with this error until it is set back to 0.
    t6ctl().get_port_error = -EADDRINUSE;
    EXPECT_EQ(bind6(fd, a6("2001:db8::1"), 5000), -EADDRINUSE);
    EXPECT_FALSE(sk->sk_ipv6only);
    in6_addr bound;
    std::memcpy(&bound, sk->sk_v6_rcv_saddr, 16);
    EXPECT_TRUE(ipv6_addr_any(&bound));
    EXPECT_TRUE(ipv6_addr_any(&np_of(sk)->src_addr));
    EXPECT_EQ(sk->sk_userlocks & (SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK), 0);
    t6ctl().get_port_error = 0;
    // The same bind now passes, which it could not do had the first attempt left the socket marked
    // as bound.
    EXPECT_EQ(bind6(fd, a6("2001:db8::1"), 5000), 0);
    EXPECT_TRUE(sk->sk_ipv6only);
    EXPECT_EQ(sk->sk_userlocks & (SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK), SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK);
}

// The address list is left without this address, so the setting alone makes the bind pass.
TEST_F(Ip6Socket, nonlocal_bind_accepts_an_address_not_ours)
{
    init_net.ipv6.sysctl_ip_nonlocal_bind = 1;
    int fd = socket6();
    EXPECT_EQ(bind6(fd, a6("2001:db8::99"), 0), 0);
}

TEST_F(Ip6Socket, names_report_the_bound_address_port_and_scope)
{
    link6 link;
    wld().addrs = {{a6("fe80::1"), link.ifindex(), 0}};
    int fd = socket6();
    sockaddr_in6 sin6;
    // The last argument asks for the peer's name, and an unconnected socket has none.
    EXPECT_EQ(name6(fd, &sin6, true), -ENOTCONN);
    ASSERT_EQ(bind6(fd, a6("fe80::1"), 7000, u32(link.ifindex())), 0);
    ASSERT_EQ(name6(fd, &sin6), 0);
    EXPECT_EQ(sin6.sin6_family, AF_INET6);
    EXPECT_EQ(be16_to_cpu(sin6.sin6_port), 7000);
    const in6_addr ll = a6("fe80::1");
    EXPECT_TRUE(ipv6_addr_equal(&sin6.sin6_addr, &ll));
    // A link-local address means nothing without its link, so the name must carry the index given
    // at bind.
    EXPECT_EQ(sin6.sin6_scope_id, u32(link.ifindex()));
    EXPECT_EQ(get<int>(ADDRLEN), int(sizeof(sockaddr_in6)));

    // A global address carries no scope.
    wld().addrs.push_back({a6("2001:db8::1"), 0, 0});
    int g = socket6();
    ASSERT_EQ(bind6(g, a6("2001:db8::1"), 7001), 0);
    ASSERT_EQ(name6(g, &sin6), 0);
    EXPECT_EQ(sin6.sin6_scope_id, 0u);
}

// Both sockets must end in -ENOIOCTLCMD, the code that tells the caller that nobody here knew the
// command.
TEST_F(Ip6Socket, unknown_ioctls_answer_enoioctlcmd)
{
    int d = socket6();
    int r = socket6(SOCK_RAW, 89);
    socket* ds = sk_of(d)->sk_socket;
    socket* rs = sk_of(r)->sk_socket;
    // Neither the family nor a protocol without an ioctl knows it.
    EXPECT_EQ(inet6_ioctl(ds, 0x4242, 0), -ENOIOCTLCMD);
    // The protocol's own ioctl is asked.
    EXPECT_EQ(inet6_ioctl(rs, 0x4242, 0), -ENOIOCTLCMD);
}

// Changes options through setsockopt and watches the results through the helpers that other layers
// call, with no packet sent.
TEST_F(Ip6Socket, multicast_loop_overhead_and_ipv4_packet_info_follow_the_ipv6_options)
{
    int fd = socket6();
    struct sock* sk = sk_of(fd);
    EXPECT_TRUE(sk_mc_loop(sk));
    EXPECT_EQ(setopt_int(fd, IPV6_MULTICAST_LOOP, 0), 0);
    EXPECT_FALSE(sk_mc_loop(sk));

    EXPECT_EQ(kernel_sock_ip_overhead(sk), 40u);
    // Sticky headers from control messages: 16 unfragmentable, 8 fragmentable bytes.
    wld().send_ctl_nflen = 16;
    // The control message itself is all zeros; these two lengths decide what the parsed options
    // are said to hold.
    wld().send_ctl_flen = 8;
    char cmsg[16] = {};
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, cmsg, sizeof(cmsg)), 0);
    // 40 bytes of fixed header + 16 + 8 = 64.
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 64u);
    // A sock that is not a full one (time-wait, new SYN) counts the fixed
    // header only: it has no options to read.
    {
        // The real state is put back afterwards, because the socket is used further on.
        int state = sk->sk_state;
        sk->sk_state = TCP_TIME_WAIT;
        EXPECT_EQ(kernel_sock_ip_overhead(sk), 40u);
        sk->sk_state = u8(state);
    }
    // Shows that the options were charged to the socket, so that the 0 below proves a release and
    // not a charge that never happened.
    EXPECT_GT(atomic_read(&sk->sk_omem_alloc), 0);
    // Length 0 takes them away, and their memory with them.
    EXPECT_EQ(setopt(fd, SOL_IPV6, IPV6_2292PKTOPTIONS, nullptr, 0), 0);
    EXPECT_EQ(kernel_sock_ip_overhead(sk), 40u);
    EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);

    // IPv4 packets reaching a dual-stack socket that wants packet info.
    EXPECT_EQ(setopt_int(fd, IPV6_RECVPKTINFO, 1), 0);
    // The option must set this receive bit, which is what the IPv4 side looks at.
    EXPECT_TRUE(READ_ONCE(np_of(sk)->rx_wanted) & IPV6_RXOPT_RXINFO);
}

}  // namespace
}  // namespace ip6test
