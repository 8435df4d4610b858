// The UDP-level options and their getters, the receive-buffer threshold,
// and disconnecting.
#include <orvek/bpf.h>
#include <orvek/errno.h>
#include <orvek/socket_abi.h>
#include <orvek/xfrm.h>

#include "udp_support.h"

namespace udptest {
namespace {

class Options : public UdpTest {};

TEST_F(Options, EachOptionStoresWhatItMayAndRefusesTheRest)
{
    int udp = udp_socket(), lite = udp_socket(IPPROTO_UDPLITE);
    ASSERT_GE(lite, 0);
    struct opt_case {
        bool on_lite;
        int level, name, value;
        int result;
        int reads_back;  // when result is 0
    };
    const opt_case cases[] = {
        {false, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20, -ENOPROTOOPT, 0},
        {false, SOL_UDP, UDPLITE_RECV_CSCOV, 20, -ENOPROTOOPT, 0},
        {true, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 5, 0, 8},
        {true, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 70000, 0, 65535},
        {true, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 0, 0, 0},
        {true, SOL_UDP, UDPLITE_RECV_CSCOV, 12, 0, 12},
        {false, SOL_UDP, UDP_SEGMENT, 65536, -EINVAL, 0},
        {false, SOL_UDP, UDP_SEGMENT, -1, -EINVAL, 0},
        {false, SOL_UDP, UDP_SEGMENT, 1400, 0, 1400},
        {false, SOL_UDP, UDP_ENCAP, 4, -ENOPROTOOPT, 0},
        {false, SOL_UDP, UDP_ENCAP, -1, -ENOPROTOOPT, 0},
        {false, SOL_UDP, UDP_NO_CHECK6_TX, 5, 0, 1},
        {false, SOL_UDP, UDP_NO_CHECK6_RX, 1, 0, 1},
        {false, SOL_UDP, UDP_NO_CHECK6_RX, 0, 0, 0},
        {false, SOL_UDP, UDP_CORK, 7, 0, 1},
        {false, SOL_UDP, 105, 1, -ENOPROTOOPT, 0},
        {false, SOL_UDP, 2, 1, -ENOPROTOOPT, 0},
    };
    for (const opt_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "option " << c.name << " value " << c.value);
        int fd = c.on_lite ? lite : udp;
        EXPECT_EQ(setsockopt_int(fd, c.level, c.name, c.value), c.result);
        if (c.result == 0) {
            int v = -1;
            EXPECT_EQ(getsockopt_int(fd, c.level, c.name, &v), 0);
            EXPECT_EQ(v, c.reads_back);
        }
    }
    int v;
    EXPECT_EQ(getsockopt_int(udp, SOL_UDP, 99, &v), -ENOPROTOOPT);
    // Values shorter than an integer are refused.
    put<int>(OPT, 1);
    EXPECT_EQ(call(sys_setsockopt, {unsigned(udp), unsigned(SOL_UDP), unsigned(UDP_CORK), OPT, 3}), -EINVAL);
}

TEST_F(Options, TheGetterCopiesAtMostTheLengthAsked)
{
    int fd = udp_socket();
    ASSERT_EQ(setsockopt_int(fd, SOL_UDP, UDP_SEGMENT, 0x1234), 0);
    int v = 0;
    EXPECT_EQ(getsockopt_int(fd, SOL_UDP, UDP_SEGMENT, &v, 1), 0);
    EXPECT_EQ(get<int>(ADDRLEN), 1);
    // One byte of the integer as it lies in memory; the rest untouched.
    int expect = -7;
    int seg = 0x1234;
    std::memcpy(&expect, &seg, 1);
    EXPECT_EQ(v, expect);
    EXPECT_EQ(getsockopt_int(fd, SOL_UDP, UDP_SEGMENT, &v, -1), -EINVAL);
    EXPECT_EQ(getsockopt_int(fd, SOL_UDP, UDP_SEGMENT, &v, 100), 0);
    EXPECT_EQ(get<int>(ADDRLEN), 4);
    EXPECT_EQ(v, 0x1234);
}

TEST_F(Options, EncapsulationSetsItsTypeAndTheSwitchOncePerSocket)
{
    int base = atomic_read(&udp_encap_needed_key.enabled);
    int a = udp_socket(), b = udp_socket();
    ASSERT_EQ(setsockopt_int(a, SOL_UDP, UDP_ENCAP, UDP_ENCAP_L2TPINUDP), 0);
    EXPECT_EQ(udp_sk(sk_of(a))->encap_type, UDP_ENCAP_L2TPINUDP);
    EXPECT_EQ(udp_sk(sk_of(a))->encap_rcv, nullptr);
    EXPECT_EQ(atomic_read(&udp_encap_needed_key.enabled), base + 1);
    ASSERT_EQ(setsockopt_int(a, SOL_UDP, UDP_GRO, 1), 0);
    EXPECT_EQ(atomic_read(&udp_encap_needed_key.enabled), base + 1);
    ASSERT_EQ(setsockopt_int(b, SOL_UDP, UDP_ENCAP, UDP_ENCAP_ESPINUDP), 0);
    EXPECT_EQ(udp_sk(sk_of(b))->encap_rcv, xfrm4_udp_encap_rcv);
    EXPECT_EQ(atomic_read(&udp_encap_needed_key.enabled), base + 2);
    int v = -1;
    EXPECT_EQ(getsockopt_int(a, SOL_UDP, UDP_GRO, &v), 0);
    EXPECT_EQ(v, 1);
    // With the switch on, an encapsulation socket still gets plain datagrams
    // its hook passes on (a zero first word: key-exchange traffic); one that
    // reads as ESP is the IPsec layer's and never reaches the socket.
    ASSERT_EQ(bind_in(b, ip(127, 0, 0, 1), port(5000)), 0);
    inject("ok");
    EXPECT_EQ(recv(b, 200, MSG_DONTWAIT), -EAGAIN);
    inject("ike");
    EXPECT_EQ(recv(b, 200, 0), 100);
    close(a);
    close(b);
    EXPECT_EQ(atomic_read(&udp_encap_needed_key.enabled), base);
}

TEST_F(Options, TheReceiveBufferSetsTheReturnThreshold)
{
    int fd = udp_socket();
    EXPECT_EQ(udp_sk(sk_of(fd))->forward_threshold, sk_of(fd)->sk_rcvbuf / 4);
    ASSERT_EQ(setsockopt_int(fd, SOL_SOCKET, SO_RCVBUF, 8192), 0);
    EXPECT_EQ(udp_sk(sk_of(fd))->forward_threshold, sk_of(fd)->sk_rcvbuf / 4);
    EXPECT_EQ(sk_of(fd)->sk_rcvbuf, 16384);
}

TEST_F(Options, DisconnectKeepsABoundPortAndDropsAnAutomaticOne)
{
    int fixed = udp_socket(), automatic = udp_socket();
    ASSERT_EQ(bind_in(fixed, ip(127, 0, 0, 1), port(5000)), 0);
    ASSERT_EQ(connect_in(fixed, ip(127, 0, 0, 2), port(4000)), 0);
    ASSERT_EQ(connect_in(automatic, ip(127, 0, 0, 2), port(4000)), 0);
    EXPECT_NE(sk_of(automatic)->sk_num, 0);
    ASSERT_EQ(connect_in(fixed, be32{}, be16{}, sizeof(sockaddr_in), AF_UNSPEC), 0);
    ASSERT_EQ(connect_in(automatic, be32{}, be16{}, sizeof(sockaddr_in), AF_UNSPEC), 0);
    EXPECT_EQ(sk_of(fixed)->sk_num, 5000);
    EXPECT_EQ(sk_of(fixed)->sk_rcv_saddr, ip(127, 0, 0, 1));
    EXPECT_EQ(sk_of(fixed)->sk_state, TCP_CLOSE);
    EXPECT_EQ(sk_of(automatic)->sk_num, 0);
    EXPECT_EQ(inet_sk(sk_of(automatic))->inet_sport, be16{});
    // The next send binds again.
    sockaddr_in to = sin(ip(127, 0, 0, 1), port(5000));
    ASSERT_EQ(send(automatic, 5, &to), 5);
    EXPECT_NE(sk_of(automatic)->sk_num, 0);
    EXPECT_EQ(recv(fixed, 100, 0), 5);
}

TEST_F(Options, AnAbortReportsItsErrorAndDisconnects)
{
    int fd = udp_socket();
    ASSERT_EQ(connect_in(fd, ip(127, 0, 0, 2), port(4000)), 0);
    struct sock* sk = sk_of(fd);
    EXPECT_EQ(udp_abort(sk, ECONNABORTED), 0);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(sk->sk_num, 0);
    EXPECT_EQ(recv(fd, 100, 0), -ECONNABORTED);
}

// A BPF program iterating sockets holds the socket it aborts.
TEST_F(Options, AnAbortFromABpfProgramUsesTheLockItHolds)
{
    int fd = udp_socket();
    ASSERT_EQ(connect_in(fd, ip(127, 0, 0, 2), port(4000)), 0);
    struct sock* sk = sk_of(fd);
    bpf_run_ctx run{};
    lock_sock(sk);
    bpf_run_ctx* old = bpf_set_run_ctx(&run);
    EXPECT_EQ(udp_abort(sk, ECONNABORTED), 0);
    bpf_reset_run_ctx(old);
    EXPECT_TRUE(sock_owned_by_user(sk));
    release_sock(sk);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(recv(fd, 100, 0), -ECONNABORTED);
}

}  // namespace
}  // namespace udptest
