// UDP sockets in socket maps: a socket with a test psock reads redirected
// messages before its own datagrams, reads like plain UDP when nothing is
// redirected, reports only redirected bytes to FIONREAD, and gets its
// record back when it leaves; IPv6 sockets bring the record their variant
// is built from.
#include <orvek/errno.h>
#include <orvek/skmsg.h>
#include <orvek/socket_abi.h>
#include <orvek/termios.h>

#include "udp_support.h"

namespace udptest {
namespace {

constexpr unsigned FIONREAD_CMD = 0x4004667F, TIOCOUTQ_CMD = 0x40047473;

class UdpSockmap : public UdpTest {
protected:
    // A socket bound to 127.0.0.1:p and a sender.
    int bound(unsigned p)
    {
        int fd = udp_socket();
        sockaddr_in a = sin(ip(127, 0, 0, 1), port(p));
        put(NAME, a);
        EXPECT_EQ(call(sys_bind, {unsigned(fd), NAME, sizeof(sockaddr_in)}), 0);
        return fd;
    }
    void datagram_to(unsigned p, size_t len)
    {
        int tx = udp_socket();
        sockaddr_in to = sin(ip(127, 0, 0, 1), port(p));
        EXPECT_EQ(send(tx, len, &to), long(len));
        close(tx);
    }
    static bytes text(const char* s) { return bytes(s, s + std::strlen(s)); }
};

TEST_F(UdpSockmap, JoiningSwitchesToTheVariantAndLeavingRestoresTheRecord)
{
    int fd = bound(7001);
    struct sock* sk = sk_of(fd);
    proto* before = sk->sk_prot;
    sk_psock* psock = sk_psock_init(sk);
    ASSERT_NE(psock, nullptr);
    EXPECT_EQ(sk->sk_prot, udp_bpf_variant(0));
    EXPECT_EQ(sk->sk_prot->recvmsg, udp_bpf_recvmsg);
    EXPECT_EQ(sk->sk_prot->ioctl, udp_bpf_ioctl);
    EXPECT_EQ(sk->sk_prot->close, sock_map_close);
    EXPECT_EQ(sk->sk_prot->sock_is_readable, sk_msg_is_readable);
    // Everything else is the base record's.
    EXPECT_EQ(sk->sk_prot->sendmsg, udp_prot.sendmsg);
    EXPECT_EQ(sk->sk_prot->get_port, udp_prot.get_port);
    EXPECT_FALSE(test_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags));
    sk_psock_put(sk, psock);  // the map lets go
    EXPECT_EQ(sk->sk_prot, before);
    EXPECT_EQ(sk_psock_of(sk), nullptr);
    close(fd);
}

TEST_F(UdpSockmap, RedirectedMessagesAreReadBeforeTheSocketsOwnDatagrams)
{
    int fd = bound(7002);
    struct sock* sk = sk_of(fd);
    sk_psock* psock = sk_psock_init(sk);
    ASSERT_NE(psock, nullptr);
    datagram_to(7002, 10);
    ASSERT_EQ(sk_psock_queue_msg_bytes(psock, "redirected", 10), 0);
    EXPECT_TRUE(sk->sk_prot->sock_is_readable(sk));
    bytes data;
    EXPECT_EQ(recv(fd, 100, 0, &data), 10);
    EXPECT_EQ(data, text("redirected"));
    // Then the datagram from the socket's own queue, with its source.
    sockaddr_in from{};
    EXPECT_EQ(recv(fd, 100, 0, &data, nullptr, &from), 10);
    EXPECT_EQ(data, (bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(from.sin_addr.s_addr, ip(127, 0, 0, 1));
    EXPECT_EQ(recv(fd, 100, 0), -EAGAIN);
    // A peek leaves the message; a short read takes part of it.
    ASSERT_EQ(sk_psock_queue_msg_bytes(psock, "abcdef", 6), 0);
    EXPECT_EQ(recv(fd, 100, MSG_PEEK, &data), 6);
    EXPECT_EQ(recv(fd, 4, 0, &data), 4);
    EXPECT_EQ(data, text("abcd"));
    EXPECT_EQ(recv(fd, 100, 0, &data), 2);
    EXPECT_EQ(data, text("ef"));
    sk_psock_put(sk, psock);
    close(fd);
}

TEST_F(UdpSockmap, WithNothingRedirectedReadingIsPlainUdp)
{
    int fd = bound(7003);
    struct sock* sk = sk_of(fd);
    sk_psock* psock = sk_psock_init(sk);
    ASSERT_NE(psock, nullptr);
    datagram_to(7003, 50);
    bytes data;
    int flags = 0;
    sockaddr_in from{};
    // Truncated, with the flag and the sender's address, as plain UDP.
    EXPECT_EQ(recv(fd, 20, 0, &data, &flags, &from), 20);
    EXPECT_TRUE(flags & MSG_TRUNC);
    EXPECT_EQ(from.sin_family, AF_INET);
    EXPECT_EQ(from.sin_addr.s_addr, ip(127, 0, 0, 1));
    datagram_to(7003, 50);
    EXPECT_EQ(recv(fd, 20, MSG_TRUNC, &data), 50) << "the datagram's whole length";
    EXPECT_EQ(recv(fd, 0, 0), 0) << "a zero-length read reads nothing";
    EXPECT_EQ(recv(fd, 100, 0), -EAGAIN);
    sk_psock_put(sk, psock);
    close(fd);
}

TEST_F(UdpSockmap, WhenTheRedirectedQueueYieldsNothingANonBlockingReadFailsUnlessReceiveIsShutDown)
{
    int fd = bound(7004);
    struct sock* sk = sk_of(fd);
    sk_psock* psock = sk_psock_init(sk);
    ASSERT_NE(psock, nullptr);
    // An empty redirected message: the psock has something, yet nothing to
    // copy.
    ASSERT_EQ(sk_psock_queue_msg_bytes(psock, "", 0), 0);
    EXPECT_EQ(recv(fd, 100, 0), -EAGAIN);
    // After receive shutdown the plain receive answers.
    datagram_to(7004, 5);
    ASSERT_EQ(sk_psock_queue_msg_bytes(psock, "", 0), 0);
    sk->sk_shutdown |= RCV_SHUTDOWN;
    bytes data;
    EXPECT_EQ(recv(fd, 100, 0, &data), 5);
    EXPECT_EQ(data, (bytes{0, 1, 2, 3, 4}));
    sk_psock_put(sk, psock);
    close(fd);
}

TEST_F(UdpSockmap, FionreadCountsOnlyTheFirstRedirectedMessage)
{
    int fd = bound(7005);
    struct sock* sk = sk_of(fd);
    sk_psock* psock = sk_psock_init(sk);
    ASSERT_NE(psock, nullptr);
    datagram_to(7005, 30);
    int v = -1;
    EXPECT_EQ(ioctl_int(fd, FIONREAD_CMD, &v), 0);
    EXPECT_EQ(v, 0) << "plain datagrams are not counted";
    ASSERT_EQ(sk_psock_queue_msg_bytes(psock, "0123456", 7), 0);
    ASSERT_EQ(sk_psock_queue_msg_bytes(psock, "xy", 2), 0);
    EXPECT_EQ(ioctl_int(fd, FIONREAD_CMD, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ioctl_int(fd, TIOCOUTQ_CMD, &v), 0);
    EXPECT_EQ(v, sk_wmem_alloc_get(sk));
    int karg = 0;
    EXPECT_EQ(udp_bpf_ioctl(sk, 0x1234, &karg), -ENOIOCTLCMD);
    sk_psock_put(sk, psock);
    // Back to the plain count of the next datagram.
    EXPECT_EQ(ioctl_int(fd, FIONREAD_CMD, &v), 0);
    EXPECT_EQ(v, 30);
    close(fd);
}

TEST_F(UdpSockmap, ClosingAMappedSocketLeavesTheMapAndClosesAsBefore)
{
    int fd = bound(7006);
    struct sock* sk = sk_of(fd);
    ASSERT_NE(sk_psock_init(sk), nullptr);
    ASSERT_EQ(sk->sk_prot, udp_bpf_variant(0));
    close(fd);  // through sock_map_close; the port is free again
    int again = bound(7006);
    close(again);
}

TEST_F(UdpSockmap, AnIpv6SocketsBaseRecordBuildsTheSecondVariant)
{
    // Two records standing for the IPv6 layer's UDP record (which can
    // change, for instance when the IPv6 code is reloaded).
    static proto v6_a = udp_prot, v6_b = udp_prot;
    std::strcpy(v6_a.name, "UDPv6-a");
    std::strcpy(v6_b.name, "UDPv6-b");
    for (proto* base : {&v6_a, &v6_a, &v6_b}) {
        SCOPED_TRACE(base->name);
        int fd = udp_socket();
        struct sock* sk = sk_of(fd);
        sk->sk_prot = base;
        sk->sk_family = 10;
        sk_psock* psock = sk_psock_init(sk);
        ASSERT_NE(psock, nullptr);
        EXPECT_EQ(sk->sk_prot, udp_bpf_variant(1));
        EXPECT_STREQ(sk->sk_prot->name, base->name) << "built from the record the socket used";
        EXPECT_EQ(sk->sk_prot->recvmsg, udp_bpf_recvmsg);
        sk_psock_put(sk, psock);
        EXPECT_EQ(sk->sk_prot, base);
        sk->sk_family = AF_INET;
        sk->sk_prot = &udp_prot;
        close(fd);
    }
}

}  // namespace
}  // namespace udptest
