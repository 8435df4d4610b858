// The AF_INET socket calls over lo: bind, datagram connect and disconnect,
// getsockname and getpeername, shutdown, automatic binding; and the stream
// connect state machine driven by a test stream protocol.
#include <functional>
#include <string>

#include <orvek/dst.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/signal.h>

#include "inet_fixture.h"
#include "support/run_in_task.h"

namespace inettest {
namespace {

class Calls : public InetTest {
protected:
    // These settings live in init_net, which outlasts the test, so a value left behind would
    // change later binds and connects.
    void TearDown() override
    {
        init_net.ipv4.sysctl_ip_prot_sock = INET_DEFAULT_UNPRIVILEGED_PORT_START;
        init_net.ipv4.sysctl_ip_nonlocal_bind = 0;
        // The range is packed into 32 bits, with the low port in the lower half and the high port
        // in the upper half.
        init_net.ipv4.ip_local_ports_range = u32(INET_DEFAULT_PORT_LOW) | (u32(INET_DEFAULT_PORT_HIGH) << 16);
        InetTest::TearDown();
    }
    // Reads the socket's own name, or its peer's when peer is true. Success is expected here, so
    // tests of a failing lookup call name_of directly.
    sockaddr_in name(int fd, bool peer = false)
    {
        sockaddr_in sin{};
        EXPECT_EQ(name_of(fd, &sin, peer), 0);
        return sin;
    }
};

// One bind call and its outcome. The port is in host order and 0 asks for an automatic one;
// prepare runs on the new socket just before the bind.
struct bind_case {
    const char* what;
    std::function<void(struct sock*)> prepare;
    be32 addr;
    unsigned port;
    int len;
    u16 family;
    int result;
    be32 saddr;  // inet_saddr afterwards
};

TEST_F(Calls, BindChecksFamilyLengthAddressTypeAndPortPrivilege)
{
    auto none = [](struct sock*) {};
    auto freebind = [](struct sock* sk) { inet_set_bit(INET_FLAGS_FREEBIND, sk); };
    auto transparent = [](struct sock* sk) { inet_set_bit(INET_FLAGS_TRANSPARENT, sk); };
    auto nonlocal = [](struct sock*) { init_net.ipv4.sysctl_ip_nonlocal_bind = 1; };
    auto port80_open = [](struct sock*) { init_net.ipv4.sysctl_ip_prot_sock = 80; };
    // The broadcast and multicast rows succeed yet expect an inet_saddr of zero: such an address
    // can be received on but cannot be a source. getsockname still reports the address that was
    // bound, which is why the loop compares it with addr and not with saddr.
    const bind_case cases[] = {
        {"wildcard with family 0", none, be32{}, 0, 16, AF_UNSPEC, 0, be32{}},
        {"loopback with family 0", none, ip(127, 0, 0, 1), 0, 16, AF_UNSPEC, -EAFNOSUPPORT, be32{}},
        {"family 10", none, ip(127, 0, 0, 1), 0, 16, AF_INET6, -EAFNOSUPPORT, be32{}},
        {"15-byte address", none, ip(127, 0, 0, 1), 0, 15, AF_INET, -EINVAL, be32{}},
        {"loopback", none, ip(127, 0, 0, 1), 7000, 16, AF_INET, 0, ip(127, 0, 0, 1)},
        {"non-local", none, ip(10, 0, 0, 1), 0, 16, AF_INET, -EADDRNOTAVAIL, be32{}},
        {"non-local, freebind", freebind, ip(10, 0, 0, 1), 0, 16, AF_INET, 0, ip(10, 0, 0, 1)},
        {"non-local, transparent", transparent, ip(10, 0, 0, 1), 0, 16, AF_INET, 0, ip(10, 0, 0, 1)},
        {"non-local, ip_nonlocal_bind", nonlocal, ip(10, 0, 0, 1), 0, 16, AF_INET, 0, ip(10, 0, 0, 1)},
        {"broadcast", none, ip(255, 255, 255, 255), 0, 16, AF_INET, 0, be32{}},
        {"multicast", none, ip(224, 0, 0, 9), 0, 16, AF_INET, 0, be32{}},
        {"port 80 as root", none, be32{}, 80, 16, AF_INET, 0, be32{}},
        {"port 80 with the start at 80", port80_open, be32{}, 81, 16, AF_INET, 0, be32{}},
    };
    for (const bind_case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = inet_socket();
        ASSERT_GE(fd, 0);
        struct sock* sk = sk_of(fd);
        c.prepare(sk);
        EXPECT_EQ(bind_in(fd, c.addr, port(c.port), c.len, c.family), c.result);
        EXPECT_EQ(inet_sk(sk)->inet_saddr, c.saddr);
        if (c.result == 0) {
            sockaddr_in sin = name(fd);
            EXPECT_EQ(sin.sin_family, AF_INET);
            EXPECT_EQ(sin.sin_addr.s_addr, c.addr);
            if (c.port)
                EXPECT_EQ(sin.sin_port, port(c.port));
            else
                EXPECT_NE(sin.sin_port, be16{});
            // The lock bits record what the caller chose explicitly. An automatic port leaves the
            // port bit clear, and a wildcard address leaves the address bit clear.
            // DisconnectKeepsWhatBindFixed shows the effect of a chosen port.
            EXPECT_EQ(sk->sk_userlocks & SOCK_BINDPORT_LOCK, c.port ? SOCK_BINDPORT_LOCK : 0);
            EXPECT_EQ(sk->sk_userlocks & SOCK_BINDADDR_LOCK, c.addr != be32{} ? SOCK_BINDADDR_LOCK : 0);
            // A second bind of a bound socket.
            EXPECT_EQ(bind_in(fd, be32{}, port(0)), -EINVAL);
        } else {
            // A refused bind must leave the socket as it was, with neither a port nor a receive
            // address.
            EXPECT_EQ(sk->sk_num, 0);
            EXPECT_EQ(sk->sk_rcv_saddr, be32{});
        }
        close(fd);
        // TearDown runs once, after the whole table, so settings changed by prepare are put back
        // here before the next row.
        init_net.ipv4.sysctl_ip_nonlocal_bind = 0;
        init_net.ipv4.sysctl_ip_prot_sock = INET_DEFAULT_UNPRIVILEGED_PORT_START;
    }
}

TEST_F(Calls, PrivilegedPortsNeedTheBindServiceCapabilityBelowTheStart)
{
    // This caller has no capabilities. Without it the binds below would run as root and port 80
    // would be allowed whatever the setting.
    test_support::as_caller nobody(65534, 65534, 0);
    int fd = inet_socket();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bind_in(fd, be32{}, port(80)), -EACCES);
    // The setting is the first port that needs no privilege. With 80, port 80 passes because it is
    // not below the start; with 81 it is refused.
    init_net.ipv4.sysctl_ip_prot_sock = 80;
    EXPECT_EQ(bind_in(fd, be32{}, port(80)), 0);
    int fd2 = inet_socket();
    init_net.ipv4.sysctl_ip_prot_sock = 81;
    EXPECT_EQ(bind_in(fd2, be32{}, port(80)), -EACCES);
    {
        // The capability lifts the limit, so port 79 is accepted although the start is 81. fd2 can
        // be bound now because its earlier bind failed and left it unbound.
        test_support::as_caller binder(65534, 65534, test_support::CAP(CAP_NET_BIND_SERVICE));
        EXPECT_EQ(bind_in(fd2, ip(127, 0, 0, 1), port(79)), 0);
    }
}

TEST_F(Calls, ConnectFixesThePeerAutobindsInsideTheRangeAndRehashes)
{
    // A range of ten ports, 40000 to 40009, makes it plain that the automatic port was taken from
    // the setting.
    init_net.ipv4.ip_local_ports_range = 40000u | (40009u << 16);
    int fd = inet_socket();
    ASSERT_GE(fd, 0);
    struct sock* sk = sk_of(fd);
    EXPECT_EQ(connect_in(fd, ip(127, 0, 0, 1), port(5000)), 0);
    EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
    sockaddr_in local = name(fd);
    EXPECT_EQ(local.sin_addr.s_addr, ip(127, 0, 0, 1));
    unsigned p = be16_to_cpu(local.sin_port);
    EXPECT_GE(p, 40000u);
    EXPECT_LE(p, 40009u);
    sockaddr_in peer = name(fd, true);
    EXPECT_EQ(peer.sin_addr.s_addr, ip(127, 0, 0, 1));
    EXPECT_EQ(peer.sin_port, port(5000));
    // The socket now sits in the secondary slot of its new source address.
    struct udp_table* t = init_net.ipv4.udp_table;
    unsigned slot = ipv4_portaddr_hash(&init_net, ip(127, 0, 0, 1), p) & t->mask;
    // Both hashes are masked because the table has fewer slots than the hash has values; equal
    // masked values mean the same slot.
    EXPECT_EQ(udp_sk(sk)->udp_portaddr_hash & t->mask, slot);
    bool found = false;
    // The stored hash alone would not prove that the node was moved, so the chain is walked to
    // find the socket's own node.
    for (hlist_node* n = t->hash2[slot].head.first; n; n = n->next)
        found |= n == &udp_sk(sk)->udp_portaddr_node;
    EXPECT_TRUE(found);
    EXPECT_EQ(__udp4_lib_lookup(&init_net, ip(127, 0, 0, 1), port(5000), ip(127, 0, 0, 1), port(p), 0, 0, t, nullptr),
              sk);

    // Disconnecting forgets the peer, the automatic address and the port.
    put<u16>(ADDR, AF_UNSPEC);
    // The address length is 2, just the family field, which is enough for AF_UNSPEC.
    EXPECT_EQ(call(sys_connect, {unsigned(fd), ADDR, 2}), 0);
    sockaddr_in out{};
    EXPECT_EQ(name_of(fd, &out, true), -ENOTCONN);
    EXPECT_EQ(sk->sk_num, 0);
    EXPECT_EQ(sk->sk_rcv_saddr, be32{});
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(__udp4_lib_lookup(&init_net, ip(127, 0, 0, 1), port(5000), ip(127, 0, 0, 1), port(p), 0, 0, t, nullptr),
              nullptr);
}

TEST_F(Calls, DisconnectKeepsWhatBindFixed)
{
    int fd = inet_socket();
    ASSERT_GE(fd, 0);
    struct sock* sk = sk_of(fd);
    ASSERT_EQ(bind_in(fd, be32{}, port(6100)), 0);
    ASSERT_EQ(connect_in(fd, ip(127, 0, 0, 1), port(5000)), 0);
    // The bind used the wildcard, so this address was filled in by connect. It is therefore not a
    // choice of the caller, and the disconnect has to drop it.
    EXPECT_EQ(sk->sk_rcv_saddr, ip(127, 0, 0, 1));
    put<u16>(ADDR, AF_UNSPEC);
    EXPECT_EQ(call(sys_connect, {unsigned(fd), ADDR, 2}), 0);
    // The port stays; the address goes back to the wildcard slot.
    EXPECT_EQ(sk->sk_num, 6100);
    EXPECT_EQ(sk->sk_rcv_saddr, be32{});
    struct udp_table* t = init_net.ipv4.udp_table;
    EXPECT_EQ(__udp4_lib_lookup(&init_net, ip(127, 0, 0, 9), port(1), ip(127, 0, 0, 1), port(6100), 0, 0, t, nullptr),
              sk);
}

// One connect to port 53 and its result. On failure the loop also checks that no peer address and
// no cached route were left on the socket.
struct connect_case {
    const char* what;
    std::function<void(int, struct sock*)> prepare;
    be32 addr;
    int len;
    u16 family;
    int result;
};

TEST_F(Calls, DatagramConnectRefusesBadAddressesAndBroadcastWithoutTheOption)
{
    auto none = [](int, struct sock*) {};
    // The limited broadcast address has a route on the socket's device only.
    auto on_lo = [](int, struct sock* sk) { sk->sk_bound_dev_if = init_net.loopback_dev->ifindex; };
    auto broadcast = [this](int fd, struct sock* sk) {
        sk->sk_bound_dev_if = init_net.loopback_dev->ifindex;
        ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_BROADCAST, 1), 0);
    };
    // The row without a device also lacks SO_BROADCAST, yet it gives -ENETUNREACH. The route is
    // looked up first, and -EACCES appears once a route exists and turns out to be a broadcast
    // one.
    const connect_case cases[] = {
        {"1-byte address", none, ip(127, 0, 0, 1), 1, AF_INET, -EINVAL},
        {"15-byte address", none, ip(127, 0, 0, 1), 15, AF_INET, -EINVAL},
        {"family 10", none, ip(127, 0, 0, 1), 16, AF_INET6, -EAFNOSUPPORT},
        {"broadcast without SO_BROADCAST", on_lo, ip(255, 255, 255, 255), 16, AF_INET, -EACCES},
        {"broadcast without a device", none, ip(255, 255, 255, 255), 16, AF_INET, -ENETUNREACH},
        {"broadcast with SO_BROADCAST", broadcast, ip(255, 255, 255, 255), 16, AF_INET, 0},
        {"loopback", none, ip(127, 0, 0, 2), 16, AF_INET, 0},
    };
    for (const connect_case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = inet_socket();
        ASSERT_GE(fd, 0);
        struct sock* sk = sk_of(fd);
        c.prepare(fd, sk);
        EXPECT_EQ(connect_in(fd, c.addr, port(53), c.len, c.family), c.result);
        if (c.result) {
            EXPECT_EQ(sk->sk_state, TCP_CLOSE);
            EXPECT_EQ(sk->sk_daddr, be32{});
            // A cached route left here would hold a reference for a connection that was never
            // made.
            EXPECT_EQ(sk->sk_dst_cache, nullptr);
        } else {
            EXPECT_EQ(sk->sk_daddr, c.addr);
            EXPECT_NE(sk->sk_dst_cache, nullptr);
            EXPECT_NE(sk->sk_txhash, 0u);
        }
        close(fd);
    }
}

TEST_F(Calls, MulticastConnectUsesTheSocketsMulticastInterfaceAndSource)
{
    int fd = inet_socket();
    ASSERT_GE(fd, 0);
    struct sock* sk = sk_of(fd);
    inet_sock* inet = inet_sk(sk);
    ASSERT_NE(init_net.loopback_dev, nullptr);
    inet->mc_index = init_net.loopback_dev->ifindex;
    inet->mc_addr = ip(127, 0, 0, 5);
    // Index 77 belongs to no device. If the multicast connect used the unicast interface by
    // mistake, it would fail instead of returning 0.
    inet->uc_index = 77;
    ASSERT_EQ(connect_in(fd, ip(224, 1, 2, 3), port(9)), 0);
    EXPECT_EQ(inet->cork.fl.flowi4_oif, init_net.loopback_dev->ifindex);
    EXPECT_EQ(inet->inet_saddr, ip(127, 0, 0, 5));
    EXPECT_EQ(sk->sk_rcv_saddr, ip(127, 0, 0, 5));

    // A unicast peer takes the unicast interface instead; no device has
    // index 77, so the route lookup asked for it fails.
    int fd2 = inet_socket();
    inet_sk(sk_of(fd2))->uc_index = 77;
    ASSERT_EQ(connect_in(fd2, ip(127, 0, 0, 1), port(9)), -ENODEV);
    // The flow keeps the interface that was asked for even though the connect failed, which shows
    // that uc_index was what the lookup used.
    EXPECT_EQ(inet_sk(sk_of(fd2))->cork.fl.flowi4_oif, 77);
}

TEST_F(Calls, GetnameAndShutdownFollowTheSocketState)
{
    int fd = inet_socket();
    ASSERT_GE(fd, 0);
    struct sock* sk = sk_of(fd);
    sockaddr_in sin{};
    EXPECT_EQ(name_of(fd, &sin, true), -ENOTCONN);
    // An unbound socket still has a local name, with port 0; having no peer is what gives an error
    // above.
    EXPECT_EQ(name_of(fd, &sin, false), 0);
    EXPECT_EQ(sin.sin_port, be16{});
    EXPECT_EQ(shutdown_fd(fd, 3), -EINVAL);
    EXPECT_EQ(shutdown_fd(fd, -1), -EINVAL);
    // An unconnected datagram socket records the shutdown but says ENOTCONN.
    EXPECT_EQ(shutdown_fd(fd, SHUT_WR), -ENOTCONN);
    EXPECT_EQ(sk->sk_shutdown, SEND_SHUTDOWN);
    ASSERT_EQ(connect_in(fd, ip(127, 0, 0, 1), port(7)), 0);
    EXPECT_EQ(shutdown_fd(fd, SHUT_RD), 0);
    // The earlier SHUT_WR was recorded before the connect and has survived it. Adding the receive
    // side gives both bits, which is the full mask.
    EXPECT_EQ(sk->sk_shutdown, SHUTDOWN_MASK);
}

TEST_F(Calls, SendingOnAnUnboundSocketBindsItFirst)
{
    int fd = inet_socket();
    ASSERT_GE(fd, 0);
    struct sock* sk = sk_of(fd);
    put<char>(OPT, 'x');
    put_sin(ip(127, 0, 0, 1), port(9));
    long r = call(sys_sendto, {unsigned(fd), OPT, 1, 0, ADDR, 16});
    EXPECT_EQ(r, 1);
    int low, high;
    inet_get_local_port_range(&init_net, &low, &high);
    EXPECT_GE(int(sk->sk_num), low);
    EXPECT_LE(int(sk->sk_num), high);
    // sk_num holds the port in host order and inet_sport in network order; the automatic bind must
    // set both.
    EXPECT_EQ(inet_sk(sk)->inet_sport, cpu_to_be16(sk->sk_num));
}

// ---- The stream connect state machine ----

// What the test stream protocol's connect does and what its disconnect says.
struct stream_script {
    // The default leaves the handshake pending, so a connect succeeds at the protocol level
    // without completing.
    u8 state_after_connect = TCP_SYN_SENT;
    int connect_result = 0;
    // A positive errno, as a transport stores it on the socket; connect returns it negated.
    int sk_err = 0;
    int disconnect_result = 0;
    int disconnects_called = 0;
};
// The protocol callbacks receive just the socket and their call arguments, so the script is shared
// at file scope. SetUp resets it for each test.
stream_script script;

int tstream_connect(struct sock* sk, sockaddr*, int)
{
    // A failing connect returns before touching the socket, so its state and error stay as they
    // were.
    if (script.connect_result)
        return script.connect_result;
    sk->sk_state = script.state_after_connect;
    sk->sk_err = script.sk_err;
    return 0;
}
int tstream_disconnect(struct sock* sk, int)
{
    script.disconnects_called++;
    // The socket reaches TCP_CLOSE even when the script reports an error, so a test can look at
    // the effect of the returned value by itself.
    sk->sk_state = TCP_CLOSE;
    return script.disconnect_result;
}
void tstream_close(struct sock* sk, long)
{
    sk->sk_state = TCP_CLOSE;
    sk_common_release(sk);
}
void tstream_unhash(struct sock*) {}
int tstream_hash(struct sock*) { return 0; }

proto tstream_prot = [] {
    proto p{};
    p.close = tstream_close;
    p.connect = tstream_connect;
    p.disconnect = tstream_disconnect;
    p.hash = tstream_hash;
    p.unhash = tstream_unhash;
    // The AF_INET layer treats its sockets as inet_sock, so the objects must be at least that
    // large.
    p.obj_size = sizeof(inet_sock);
    snprintf(p.name, sizeof(p.name), "TSTREAM");
    return p;
}();
// Type and protocol number 253 are what the fixture's SetUp passes to inet_socket. The stream
// operations lead such a socket through inet_stream_connect and inet_shutdown.
inet_protosw tstream_entry = {.type = SOCK_STREAM, .protocol = 253, .prot = &tstream_prot, .ops = &inet_stream_ops,
                              .flags = 0};

class StreamConnect : public InetTest {
protected:
    static void SetUpTestSuite()
    {
        // The protocol is registered before the entry that lets sockets be created from it, and
        // TearDownTestSuite undoes the two in reverse order.
        ASSERT_EQ(proto_register(&tstream_prot, 1), 0);
        inet_register_protosw(&tstream_entry);
    }
    static void TearDownTestSuite()
    {
        inet_unregister_protosw(&tstream_entry);
        proto_unregister(&tstream_prot);
    }
    void SetUp() override
    {
        InetTest::SetUp();
        script = stream_script{};
        fd = inet_socket(SOCK_STREAM, 253);
        ASSERT_GE(fd, 0);
        sk = sk_of(fd);
        sock = sk->sk_socket;
    }
    // Calls inet_stream_connect directly with a kernel address, so tests see the raw result,
    // including -ERESTARTSYS. Passing false gives flags of 0, and the call may then sleep.
    int connect(bool nonblock = true)
    {
        put_sin(ip(127, 0, 0, 1), port(80));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = ip(127, 0, 0, 1);
        sin.sin_port = port(80);
        return inet_stream_connect(sock, reinterpret_cast<sockaddr*>(&sin), sizeof(sin),
                                   nonblock ? int(O_NONBLOCK) : 0);
    }
    int fd = -1;
    struct sock* sk = nullptr;
    socket* sock = nullptr;
};

TEST_F(StreamConnect, NonBlockingConnectGoesInProgressAlreadyThenConnected)
{
    // The protocol's connect returned 0 but left TCP_SYN_SENT. A caller that may not wait is told
    // so, and repeated calls get -EALREADY until the state changes.
    EXPECT_EQ(connect(), -EINPROGRESS);
    EXPECT_EQ(sock->state, SS_CONNECTING);
    EXPECT_EQ(connect(), -EALREADY);
    sk->sk_state = TCP_ESTABLISHED;  // the handshake completed
    EXPECT_EQ(connect(), 0);
    EXPECT_EQ(sock->state, SS_CONNECTED);
    EXPECT_EQ(connect(), -EISCONN);
    // getname: the peer of an established socket.
    sk->sk_daddr = ip(127, 0, 0, 1);
    sk->sk_dport = port(80);
    sockaddr_in sin{};
    EXPECT_EQ(inet_getname(sock, reinterpret_cast<sockaddr*>(&sin), 1), 16);
    EXPECT_EQ(sin.sin_port, port(80));
}

TEST_F(StreamConnect, ADeferredConnectReportsIsconnOrInprogressFromSend)
{
    inet_set_bit(INET_FLAGS_DEFER_CONNECT, sk);
    // With a deferred connect the call reports success although nothing is established, and the
    // socket stays in SS_CONNECTING.
    EXPECT_EQ(connect(), 0);
    EXPECT_EQ(sock->state, SS_CONNECTING);
    EXPECT_EQ(connect(), -EISCONN);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // The double-underscore variant expects the caller to hold the socket lock, while
    // inet_stream_connect takes it itself. The last argument, 1, marks a call made from a send,
    // which changes the answer from -EISCONN to -EINPROGRESS.
    lock_sock(sk);
    EXPECT_EQ(__inet_stream_connect(sock, reinterpret_cast<sockaddr*>(&sin), 16, O_NONBLOCK, 1), -EINPROGRESS);
    release_sock(sk);
}

TEST_F(StreamConnect, AHandshakeEndingInCloseGivesThePendingErrorAndLeavesTheSocketUnconnected)
{
    struct close_case {
        int sk_err;
        int disconnect_result;
        int result;
        int socket_state;
    };
    // With no error pending, the closed handshake is reported as -ECONNABORTED. In the last row
    // the protocol's disconnect fails too: the caller still gets the handshake's error, but the
    // socket ends in SS_DISCONNECTING.
    const close_case cases[] = {
        {ECONNREFUSED, 0, -ECONNREFUSED, SS_UNCONNECTED},
        {0, 0, -ECONNABORTED, SS_UNCONNECTED},
        {ETIMEDOUT, -EBUSY, -ETIMEDOUT, SS_DISCONNECTING},
    };
    for (const close_case& c : cases) {
        SCOPED_TRACE(c.sk_err);
        // The rows share one socket, so both of its states are put back by hand.
        sock->state = SS_UNCONNECTED;
        sk->sk_state = TCP_CLOSE;
        script.state_after_connect = TCP_CLOSE;
        script.sk_err = c.sk_err;
        script.disconnect_result = c.disconnect_result;
        script.disconnects_called = 0;
        int before = sk->sk_disconnects;
        EXPECT_EQ(connect(), c.result);
        EXPECT_EQ(sock->state, c.socket_state);
        // Returning the error also consumes it, so a later call does not report it again.
        EXPECT_EQ(sk->sk_err, 0);
        EXPECT_EQ(script.disconnects_called, 1);
        EXPECT_EQ(sk->sk_disconnects, before + 1);
    }
}

TEST_F(StreamConnect, AConnectErrorIsReturnedAndAnUnspecifiedAddressDisconnects)
{
    script.connect_result = -ENETUNREACH;
    EXPECT_EQ(connect(), -ENETUNREACH);
    EXPECT_EQ(sock->state, SS_UNCONNECTED);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    // One byte cannot hold the two-byte family field, so the call is refused before the family is
    // looked at.
    EXPECT_EQ(inet_stream_connect(sock, &unspec, 1, 0), -EINVAL);
    script.disconnect_result = -EBUSY;
    EXPECT_EQ(inet_stream_connect(sock, &unspec, 2, 0), -EBUSY);
    EXPECT_EQ(sock->state, SS_DISCONNECTING);
    // SS_DISCONNECTING accepts no new connect. The script still says -ENETUNREACH, so -EINVAL
    // shows that the protocol was not reached.
    EXPECT_EQ(connect(), -EINVAL);
}

TEST_F(StreamConnect, ABlockingConnectReportsSignalsTimeoutsAndDisconnects)
{
    // A pending signal: -ERESTARTSYS with no send timeout, -EINTR with one.
    struct signal_case {
        long sndtimeo;
        int result;
    };
    // Without a send timeout the call can be restarted after the signal. With one, a restart would
    // begin the wait anew, so the caller gets -EINTR.
    for (signal_case c : {signal_case{MAX_SCHEDULE_TIMEOUT_TICKS, -ERESTARTSYS}, signal_case{1000, -EINTR}}) {
        sock->state = SS_UNCONNECTED;
        sk->sk_state = TCP_CLOSE;
        sk->sk_sndtimeo = c.sndtimeo;
        fetch_or(&current->ti.flags, TIF_SIGPENDING);
        EXPECT_EQ(connect(false), c.result);
        // The flag belongs to the test's own task, and the sleeps further down would end early if
        // it stayed set.
        fetch_andnot(&current->ti.flags, TIF_SIGPENDING);
        // A signal ends the wait but not the handshake, so the socket is still connecting.
        EXPECT_EQ(sock->state, SS_CONNECTING);
    }

    // The time runs out: the step's own error.
    sock->state = SS_UNCONNECTED;
    sk->sk_state = TCP_CLOSE;
    // Three ticks, with nobody to finish the handshake, so the wait runs out.
    sk->sk_sndtimeo = 3;
    EXPECT_EQ(connect(false), -EINPROGRESS);

    // Another task ends the handshake while the caller sleeps.
    struct wake_case {
        bool disconnect;
        int result;
    };
    // Both rows set the same socket error. When sk_disconnects has changed as well, the result is
    // -EPIPE instead, so a disconnect during the sleep takes precedence over the error.
    for (wake_case c : {wake_case{false, -ETIMEDOUT}, wake_case{true, -EPIPE}}) {
        sock->state = SS_UNCONNECTED;
        sk->sk_state = TCP_CLOSE;
        // With no timeout and no signal, nothing but the other task's wakeup can end the sleep.
        sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_TICKS;
        struct sock* s = sk;
        task_struct* t = test_support::spawn_kthread(
            [s, c] {
                // connect gives up the socket lock while it sleeps, which is what lets this task
                // change the state.
                lock_sock(s);
                if (c.disconnect)
                    s->sk_disconnects++;
                s->sk_err = ETIMEDOUT;
                s->sk_state = TCP_CLOSE;
                // Wakes the sleeping connect, which looks at the socket again once it has the lock
                // back. The error and state are set before this call so that it finds them.
                s->sk_state_change(s);
                release_sock(s);
            },
            "tstream-peer", false);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(connect(false), c.result);
        settle();
    }
}

TEST_F(StreamConnect, ShutdownOfAConnectingSocketSettlesItsState)
{
    EXPECT_EQ(connect(), -EINPROGRESS);
    // SYN_SENT: the transport disconnects.
    EXPECT_EQ(inet_shutdown(sock, SHUT_RDWR), 0);
    EXPECT_EQ(sock->state, SS_UNCONNECTED);
    EXPECT_EQ(script.disconnects_called, 1);

    // The transport has finished but the socket state lags behind, as when no second connect was
    // made. Shutdown brings it up to SS_CONNECTED and then records the send side.
    sock->state = SS_CONNECTING;
    sk->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(inet_shutdown(sock, SHUT_WR), 0);
    EXPECT_EQ(sock->state, SS_CONNECTED);
    EXPECT_EQ(sk->sk_shutdown, SEND_SHUTDOWN);

    // A listener only stops on a receive shutdown.
    sk->sk_state = TCP_LISTEN;
    EXPECT_EQ(inet_shutdown(sock, SHUT_WR), 0);
    // The count is still the 1 from the first shutdown, so stopping the send side left the
    // listener alone. The receive shutdown below raises it to 2.
    EXPECT_EQ(script.disconnects_called, 1);
    EXPECT_EQ(inet_shutdown(sock, SHUT_RD), 0);
    EXPECT_EQ(script.disconnects_called, 2);
}

// SO_CNX_ADVICE 1 tells the cached route it seems bad: a route with an
// expiry time (a learned exception) is dropped from the socket, a plain one
// stays.
TEST_F(Calls, ConnectionAdviceDropsARouteThatMayBeStale)
{
    for (bool expiring : {false, true}) {
        SCOPED_TRACE(expiring);
        int fd = inet_socket();
        ASSERT_GE(fd, 0);
        struct sock* sk = sk_of(fd);
        ASSERT_EQ(connect_in(fd, ip(127, 0, 0, 2), port(53), 16, AF_INET), 0);
        auto* dst = static_cast<dst_entry*>(sk->sk_dst_cache);
        ASSERT_NE(dst, nullptr);
        // The route entry may be shared beyond this socket, so its expiry is saved and put back at
        // the end.
        unsigned long was = dst->expiry;
        // The expiry lies one second ahead, so the route is dropped for having an expiry at all
        // and not because it has run out.
        if (expiring)
            dst->expiry = jiffies + HZ;
        // The advice may release the socket's own reference. This extra one keeps dst valid for
        // the write to expiry that follows.
        dst_hold(dst);
        EXPECT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_CNX_ADVICE, 1), 0);
        EXPECT_EQ(sk->sk_dst_cache == nullptr, expiring);
        dst->expiry = was;
        dst_release(dst);
        close(fd);
    }
}

}  // namespace
}  // namespace inettest
