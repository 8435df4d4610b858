// UDP and AF_UNIX sockets in socket maps: received data through an skb
// verdict program (passed to the socket itself or redirected to another
// mapped socket), read by the sockets' socket-map receive; AF_UNIX stream
// sockets pin their peer; sockets go back to their protocol on leaving.
#include <orvek/bpf_abi.h>
#include <orvek/errno.h>
#include <orvek/poll.h>

#include "sockmap_support.h"

namespace sockmaptest {
namespace {

class Entries : public SockmapTest {
protected:
    long sendto_udp(int fd, const bytes& data, unsigned p)
    {
        put_bytes(BUF, data.data(), data.size());
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = port(p);
        to.sin_addr.s_addr = ip(127, 0, 0, 1);
        put(NAME, to);
        return call(sys_sendto, {unsigned(fd), BUF, unsigned(data.size()), MSG_DONTWAIT, NAME, sizeof(to)});
    }
    // The socket's poll mask, with no poll table.
    static __poll_t poll_mask(int fd)
    {
        int err;
        socket* s = sockfd_lookup(fd, &err);
        if (!s)
            return 0;
        __poll_t m = s->ops->poll(s->file, s, nullptr);
        fput(s->file);
        return m;
    }
};

TEST_F(Entries, UdpDatagramsPassedByTheVerdictAreReadFromThePsock)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    ASSERT_GE(map, 0);
    int prog = load("skb_pass", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT);
    ASSERT_EQ(attach(prog, map, BPF_SK_SKB_VERDICT), 0);
    int rx = inet_socket(SOCK_DGRAM);
    ASSERT_EQ(bind_in(rx, ip(127, 0, 0, 1), port(9401)), 0);
    ASSERT_EQ(update(map, 0, u64(rx)), 0);
    int tx = inet_socket(SOCK_DGRAM);
    EXPECT_EQ(sendto_udp(tx, text("datagram"), 9401), 8);
    drain();
    bytes got;
    EXPECT_EQ(recv(rx, 100, &got), 8);
    EXPECT_EQ(str(got), "datagram");
    EXPECT_EQ(recv(rx, 100, &got), -EAGAIN);
    ASSERT_EQ(remove(map, 0u), 0);
    EXPECT_EQ(sk_of(rx)->sk_prot, &udp_prot);
}

TEST_F(Entries, UdpDatagramsRedirectedToATcpSocketsReceiveSide)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    ASSERT_GE(map, 0);
    int prog = load("skb_to_ingress", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT, map);
    ASSERT_EQ(attach(prog, map, BPF_SK_SKB_VERDICT), 0);
    int rx = inet_socket(SOCK_DGRAM);
    ASSERT_EQ(bind_in(rx, ip(127, 0, 0, 1), port(9411)), 0);
    int l = tcp_listener(9412);
    int s;
    int c = tcp_pair(l, 9412, &s);
    ASSERT_EQ(update(map, 0, u64(rx)), 0);
    ASSERT_EQ(update(map, 1, u64(c)), 0);
    int tx = inet_socket(SOCK_DGRAM);
    EXPECT_EQ(sendto_udp(tx, text("over udp"), 9411), 8);
    drain();
    bytes got;
    EXPECT_EQ(recv(rx, 100, &got), -EAGAIN);
    EXPECT_EQ(str(recv_all(c)), "over udp");
    (void)s;
}

TEST_F(Entries, UnixStreamDataPassedAndRedirected)
{
    int map = map_create(BPF_MAP_TYPE_SOCKMAP, 4, 8, 2);
    ASSERT_GE(map, 0);
    int prog = load("skb_pass_p_else_ingress", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT, map);
    ASSERT_EQ(attach(prog, map, BPF_SK_SKB_VERDICT), 0);
    int a2, b2;
    int a1 = unix_pair(SOCK_STREAM, &a2);
    int b1 = unix_pair(SOCK_STREAM, &b2);
    ASSERT_EQ(update(map, 0, u64(a2)), 0);
    ASSERT_EQ(update(map, 1, u64(b1)), 0);
    {
        rcu_read_guard rcu;
        sk_psock* psock = sk_psock_of(sk_of(a2));
        ASSERT_NE(psock, nullptr);
        EXPECT_EQ(psock->sk_pair, sk_of(a1)) << "the peer is pinned";
    }
    EXPECT_FALSE(poll_mask(a2) & EPOLLIN);
    EXPECT_EQ(send(a1, text("punix")), 5);
    drain();
    EXPECT_TRUE(poll_mask(a2) & EPOLLIN) << "data passed to the psock is readable";
    bytes got;
    EXPECT_EQ(recv(a2, 100, &got), 5);
    EXPECT_EQ(str(got), "punix");
    EXPECT_FALSE(poll_mask(a2) & EPOLLIN);
    EXPECT_EQ(send(a1, text("unix bytes")), 10);
    drain();
    EXPECT_EQ(recv(a2, 100, &got), -EAGAIN);
    EXPECT_EQ(str(recv_all(b1)), "unix bytes");
    EXPECT_EQ(recv(b2, 100, &got), -EAGAIN);
    // Closing the target removes it; the next packet has nowhere to go.
    close(b1);
    drain();
    EXPECT_EQ(lookup(map, 1u, nullptr), -ENOENT);
    int drops = atomic_read(&sk_of(a2)->sk_drops);
    EXPECT_EQ(send(a1, text("lost")), 4);
    drain();
    EXPECT_EQ(atomic_read(&sk_of(a2)->sk_drops), drops + 1) << "counted on the receiving socket";
}

TEST_F(Entries, UnixDatagramsPassedByTheVerdict)
{
    int map = map_create(BPF_MAP_TYPE_SOCKHASH, 4, 8, 2);
    ASSERT_GE(map, 0);
    int prog = load("skb_pass", BPF_PROG_TYPE_SK_SKB, BPF_SK_SKB_VERDICT);
    ASSERT_EQ(attach(prog, map, BPF_SK_SKB_VERDICT), 0);
    int b;
    int a = unix_pair(SOCK_DGRAM, &b);
    u32 key = 3;
    ASSERT_EQ(update(map, &key, 4, u64(b)), 0);
    EXPECT_EQ(send(a, text("first")), 5);
    EXPECT_EQ(send(a, text("second")), 6);
    drain();
    EXPECT_TRUE(poll_mask(b) & EPOLLIN) << "the ingress list is readable";
    bytes got;
    EXPECT_EQ(recv(b, 3, &got), 3) << "a short read takes part of a message";
    EXPECT_EQ(str(got), "fir");
    // The ingress list is read as a stream of bytes.
    EXPECT_EQ(recv(b, 100, &got), 8);
    EXPECT_EQ(str(got), "stsecond");
    EXPECT_EQ(recv(b, 100, &got), -EAGAIN);
    EXPECT_EQ(recv(b, 100, &got, MSG_DONTWAIT | MSG_OOB), -EOPNOTSUPP);
    ASSERT_EQ(remove(map, &key, 4), 0);
    EXPECT_NE(sk_of(b)->sk_prot->close, sock_map_close);
}

}  // namespace
}  // namespace sockmaptest
