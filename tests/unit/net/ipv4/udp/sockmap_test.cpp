// UDP sockets in socket maps: a mapped socket reads redirected messages
// before its own datagrams, reads like plain UDP when nothing is
// redirected, reports only redirected bytes to FIONREAD, and gets its
// record back when it leaves the map; IPv6 sockets bring the record their
// variant is built from.
#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/skmsg.h>
#include <orvek/workqueue.h>
#include <orvek/socket_abi.h>
#include <orvek/termios.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "udp_support.h"

namespace udptest {
namespace {

constexpr unsigned FIONREAD_CMD = 0x4004667F, TIOCOUTQ_CMD = 0x40047473;

// A one-slot socket array, filled the way a program fills it.
struct one_slot_map {
    bpf_map* map = nullptr;
    one_slot_map()
    {
        bpf_attr a = {};
        a.map_create.map_type = BPF_MAP_TYPE_SOCKMAP;
        a.map_create.key_size = 4;
        a.map_create.value_size = 8;
        a.map_create.max_entries = 1;
        map = sock_map_ops.map_alloc(&a);
        EXPECT_FALSE(IS_ERR(map));
    }
    ~one_slot_map()
    {
        if (!IS_ERR(map))
            sock_map_ops.map_free(map);
        settle();
    }
    // The socket's psock once it is in the slot.
    sk_psock* add(struct sock* sk)
    {
        u32 key = 0;
        if (sock_map_ops.map_update_elem(map, &key, sk, 0))
            return nullptr;
        rcu_read_guard rcu;
        return sk_psock_of(sk);
    }
    void remove()
    {
        u32 key = 0;
        EXPECT_EQ(sock_map_ops.map_delete_elem(map, &key), 0);
        settle();
    }
    // Dropped psocks are freed after a grace period by a work item.
    static void settle()
    {
        rcu_barrier();
        flush_workqueue(system_wq);
    }
};

// Queues len bytes as one message on the psock's ingress list, charged to
// its socket as the redirect paths charge it.
int queue_bytes(sk_psock* psock, const void* data, u32 len)
{
    auto* m = static_cast<sk_msg*>(kzalloc(sizeof(sk_msg), GFP_KERNEL));
    if (!m)
        return -ENOMEM;
    sk_msg_init(m);
    if (len) {
        page* pg = alloc_page(GFP_KERNEL);
        if (!pg) {
            kfree(m);
            return -ENOMEM;
        }
        std::memcpy(page_address(pg), data, len);
        sg_set_page(&m->sg.data[0], pg, len, 0);
        m->sg.end = 1;
        m->sg.size = len;
        struct sock* sk = psock->sk;
        sk_mem_charge(sk, int(len));
        atomic_add(int(len), &sk->sk_backlog.rmem_alloc);
    }
    if (!sk_psock_queue_msg(psock, m)) {
        sk_msg_free(psock->sk, m);
        kfree(m);
        return -EPIPE;
    }
    sk_psock_data_ready(psock->sk, psock);
    return 0;
}

class UdpSockmap : public UdpTest {
protected:
    one_slot_map slot;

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
    // A read that may sleep (recv always adds MSG_DONTWAIT).
    long blocking_recv(int fd, size_t len)
    {
        put<u32>(IOV, u32(BUF));
        put<u32>(IOV + 4, u32(len));
        user_msghdr m{};
        m.msg_iov = u32(IOV);
        m.msg_iovlen = 1;
        put(MSG, m);
        return call(sys_recvmsg, {unsigned(fd), MSG, 0});
    }
};

TEST_F(UdpSockmap, JoiningSwitchesToTheVariantAndLeavingRestoresTheRecord)
{
    int fd = bound(7001);
    struct sock* sk = sk_of(fd);
    proto* before = sk->sk_prot;
    sk_psock* psock = slot.add(sk);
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
    slot.remove();  // the map lets go
    EXPECT_EQ(sk->sk_prot, before);
    EXPECT_EQ(sk_psock_of(sk), nullptr);
    close(fd);
}

TEST_F(UdpSockmap, RedirectedMessagesAreReadBeforeTheSocketsOwnDatagrams)
{
    int fd = bound(7002);
    struct sock* sk = sk_of(fd);
    sk_psock* psock = slot.add(sk);
    ASSERT_NE(psock, nullptr);
    datagram_to(7002, 10);
    ASSERT_EQ(queue_bytes(psock, "redirected", 10), 0);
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
    ASSERT_EQ(queue_bytes(psock, "abcdef", 6), 0);
    EXPECT_EQ(recv(fd, 100, MSG_PEEK, &data), 6);
    EXPECT_EQ(recv(fd, 4, 0, &data), 4);
    EXPECT_EQ(data, text("abcd"));
    EXPECT_EQ(recv(fd, 100, 0, &data), 2);
    EXPECT_EQ(data, text("ef"));
    slot.remove();
    close(fd);
}

TEST_F(UdpSockmap, WithNothingRedirectedReadingIsPlainUdp)
{
    int fd = bound(7003);
    struct sock* sk = sk_of(fd);
    sk_psock* psock = slot.add(sk);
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
    slot.remove();
    close(fd);
}

TEST_F(UdpSockmap, WhenTheRedirectedQueueYieldsNothingANonBlockingReadFails)
{
    int fd = bound(7004);
    struct sock* sk = sk_of(fd);
    sk_psock* psock = slot.add(sk);
    ASSERT_NE(psock, nullptr);
    // A packet waiting for the backlog worker: the psock has something, yet
    // nothing to copy, and the socket's own datagram waits behind it.
    datagram_to(7004, 5);
    sk_buff* held = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(held, nullptr);
    skb_queue_tail(&psock->ingress_skb, held);
    EXPECT_EQ(recv(fd, 100, 0), -EAGAIN);
    kfree_skb(skb_dequeue(&psock->ingress_skb));
    // With the psock empty again the plain receive answers.
    bytes data;
    EXPECT_EQ(recv(fd, 100, 0, &data), 5);
    EXPECT_EQ(data, (bytes{0, 1, 2, 3, 4}));
    slot.remove();
    close(fd);
}

// A read that never returns would stop the whole program: a watchdog ends
// it with a message instead.
void read_hung(int)
{
    static const char msg[] = "a read of a mapped UDP socket did not return\n";
    (void)!write(2, msg, sizeof(msg) - 1);
    _exit(1);
}

struct watchdog {
    explicit watchdog(unsigned seconds)
    {
        std::signal(SIGALRM, read_hung);
        ::alarm(seconds);
    }
    ~watchdog()
    {
        ::alarm(0);
        std::signal(SIGALRM, SIG_DFL);
    }
};

TEST_F(UdpSockmap, ABlockingReadWaitsForTheWorkersPacketsInsteadOfSpinning)
{
    int fd = bound(7011);
    struct sock* sk = sk_of(fd);
    sk_psock* psock = slot.add(sk);
    ASSERT_NE(psock, nullptr);
    sk_buff* held = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(held, nullptr);
    skb_queue_tail(&psock->ingress_skb, held);
    sk->sk_rcvtimeo = HZ / 10;
    {
        // Nothing is delivered: the read sleeps out its receive timeout.
        watchdog dog(10);
        u64 t0 = ktime_get_ns();
        EXPECT_EQ(blocking_recv(fd, 100), -EAGAIN);
        EXPECT_GE(ktime_get_ns() - t0, 100ull * 1000 * 1000);
    }
    {
        // A datagram of the socket's own is read while the packet waits.
        datagram_to(7011, 3);
        watchdog dog(10);
        EXPECT_EQ(blocking_recv(fd, 100), 3);
    }
    kfree_skb(skb_dequeue(&psock->ingress_skb));
    slot.remove();
    close(fd);
}

TEST_F(UdpSockmap, AfterReceiveShutdownAPacketWaitingForTheWorkerDoesNotHoldTheRead)
{
    int fd = bound(7007);
    struct sock* sk = sk_of(fd);
    sk_psock* psock = slot.add(sk);
    ASSERT_NE(psock, nullptr);
    datagram_to(7007, 5);
    sk_buff* held = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(held, nullptr);
    skb_queue_tail(&psock->ingress_skb, held);
    // Only a connected socket can be shut down; the datagram already waits.
    sockaddr_in peer = sin(ip(127, 0, 0, 1), port(7008));
    put(NAME, peer);
    ASSERT_EQ(call(sys_connect, {unsigned(fd), NAME, sizeof(sockaddr_in)}), 0);
    ASSERT_EQ(shutdown_fd(fd, SHUT_RD), 0);
    // What a plain socket shut down for receiving answers.
    int plain = bound(7009);
    put(NAME, peer);
    ASSERT_EQ(call(sys_connect, {unsigned(plain), NAME, sizeof(sockaddr_in)}), 0);
    ASSERT_EQ(shutdown_fd(plain, SHUT_RD), 0);
    long plain_answer = recv(plain, 100, 0);
    EXPECT_EQ(plain_answer, -EAGAIN);
    close(plain);
    {
        watchdog dog(10);
        bytes data;
        // The socket's own datagram first, then the plain answer, with and
        // without waiting.
        EXPECT_EQ(recv(fd, 100, 0, &data), 5);
        EXPECT_EQ(data, (bytes{0, 1, 2, 3, 4}));
        EXPECT_EQ(recv(fd, 100, 0), plain_answer);
        EXPECT_EQ(blocking_recv(fd, 100), plain_answer);
    }
    // A message the worker did deliver is still read first.
    ASSERT_EQ(queue_bytes(psock, "late", 4), 0);
    {
        watchdog dog(10);
        bytes data;
        EXPECT_EQ(recv(fd, 100, 0, &data), 4);
        EXPECT_EQ(data, text("late"));
    }
    kfree_skb(skb_dequeue(&psock->ingress_skb));
    slot.remove();
    close(fd);
}

TEST_F(UdpSockmap, FionreadCountsOnlyTheFirstRedirectedMessage)
{
    int fd = bound(7005);
    struct sock* sk = sk_of(fd);
    sk_psock* psock = slot.add(sk);
    ASSERT_NE(psock, nullptr);
    datagram_to(7005, 30);
    int v = -1;
    EXPECT_EQ(ioctl_int(fd, FIONREAD_CMD, &v), 0);
    EXPECT_EQ(v, 0) << "plain datagrams are not counted";
    ASSERT_EQ(queue_bytes(psock, "0123456", 7), 0);
    ASSERT_EQ(queue_bytes(psock, "xy", 2), 0);
    EXPECT_EQ(ioctl_int(fd, FIONREAD_CMD, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ioctl_int(fd, TIOCOUTQ_CMD, &v), 0);
    EXPECT_EQ(v, sk_wmem_alloc_get(sk));
    int karg = 0;
    EXPECT_EQ(udp_bpf_ioctl(sk, 0x1234, &karg), -ENOIOCTLCMD);
    slot.remove();
    // Back to the plain count of the next datagram.
    EXPECT_EQ(ioctl_int(fd, FIONREAD_CMD, &v), 0);
    EXPECT_EQ(v, 30);
    close(fd);
}

TEST_F(UdpSockmap, ClosingAMappedSocketLeavesTheMapAndClosesAsBefore)
{
    int fd = bound(7006);
    struct sock* sk = sk_of(fd);
    ASSERT_NE(slot.add(sk), nullptr);
    ASSERT_EQ(sk->sk_prot, udp_bpf_variant(0));
    close(fd);  // through sock_map_close; the port is free again
    one_slot_map::settle();
    u32 key = 0;
    EXPECT_EQ(sock_map_ops.map_lookup_elem(slot.map, &key), nullptr) << "the slot was emptied";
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
    unsigned p = 7010;
    for (proto* base : {&v6_a, &v6_a, &v6_b}) {
        SCOPED_TRACE(base->name);
        int fd = bound(p++);  // only sockets in the lookup tables enter
        struct sock* sk = sk_of(fd);
        sk->sk_prot = base;
        sk->sk_family = 10;
        sk_psock* psock = slot.add(sk);
        ASSERT_NE(psock, nullptr);
        EXPECT_EQ(sk->sk_prot, udp_bpf_variant(1));
        EXPECT_STREQ(sk->sk_prot->name, base->name) << "built from the record the socket used";
        EXPECT_EQ(sk->sk_prot->recvmsg, udp_bpf_recvmsg);
        slot.remove();
        EXPECT_EQ(sk->sk_prot, base);
        sk->sk_family = AF_INET;
        sk->sk_prot = &udp_prot;
        close(fd);
    }
}

}  // namespace
}  // namespace udptest
