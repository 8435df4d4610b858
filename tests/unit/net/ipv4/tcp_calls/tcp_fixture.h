// The base of the socket-call tests: TCP sockets made by socket() (through
// a test entry of the protocol switch while TCP's own is not registered),
// the namespace's TCP settings at their defaults, a record of what the calls
// asked of the transmit engine, the timers and the connection tables, and
// helpers that put a connection's queues in the state a test needs.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/in_abi.h>
#include <orvek/tcp.h>

#include "inet_fixture.h"
#include "tcp_internal.h"

namespace tcptest {

using namespace orvek;

// What the socket calls asked of the areas around them (wraps.cpp).
struct engine_calls {
    int acks = 0;
    int fins = 0;
    int resets = 0;
    int window_probes = 0;
    int pushes = 0;
    int last_push_nonagle = -1;
    unsigned last_push_mss = 0;
    int push_ones = 0;
    int time_waits = 0;
    int time_wait_state = 0;
    int time_wait_timeo = 0;
    int keepalives = 0;
    unsigned long keepalive_len = 0;
    int put_ports = 0;
    int listen_stops = 0;
    int done_errors = 0;
    int done_error = 0;
    int cwnd_restarts = 0;
    std::vector<int> chrono_starts;
    std::vector<int> chrono_stops;
};
engine_calls& engine();

class TcpTest : public inettest::InetTest {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override
    {
        inettest::InetTest::SetUp();
        engine() = engine_calls{};
    }

    // A new TCP socket: its descriptor, and its sock in *skp.
    int tcp_fd(struct sock** skp = nullptr)
    {
        int fd = inet_socket(SOCK_STREAM, IPPROTO_TCP);
        EXPECT_GE(fd, 0);
        if (fd >= 0 && skp)
            *skp = sk_of(fd);
        return fd;
    }
    static struct sock* sk_of(int fd)
    {
        int err = 0;
        socket* sock = sockfd_lookup(fd, &err);
        if (!sock)
            return nullptr;
        struct sock* sk = sock->sk;
        fput(sock->file);
        return sk;
    }

    // Options through the user's memory.
    static constexpr unsigned long OPTVAL = UMEM + 0x1000;
    static constexpr unsigned long OPTLEN = UMEM + 0x0f00;
    int set_int(int fd, int name, int value, int level = IPPROTO_TCP)
    {
        put<int>(OPTVAL, value);
        return int(call(sys_setsockopt, {unsigned(fd), unsigned(level), unsigned(name), OPTVAL, 4}));
    }
    int set_bytes(int fd, int name, const void* data, unsigned len)
    {
        for (unsigned i = 0; i < len; ++i)
            put<u8>(OPTVAL + i, static_cast<const u8*>(data)[i]);
        return int(call(sys_setsockopt, {unsigned(fd), unsigned(IPPROTO_TCP), unsigned(name), OPTVAL, len}));
    }
    // getsockopt with room for len bytes: the result; *outlen the length
    // written back.
    int get_opt(int fd, int name, int len, int* outlen = nullptr, int level = IPPROTO_TCP)
    {
        put<int>(OPTLEN, len);
        int r = int(call(sys_getsockopt, {unsigned(fd), unsigned(level), unsigned(name), OPTVAL, OPTLEN}));
        if (outlen)
            *outlen = get<int>(OPTLEN);
        return r;
    }
    // The int value of an option, or the error (as a negative number).
    int get_int(int fd, int name)
    {
        int r = get_opt(fd, name, 4);
        return r ? r : get<int>(OPTVAL);
    }

    // ---- Connection state ----

    // A synchronised connection with both sequence spaces starting at isn.
    static void establish(struct sock* sk, u32 isn = 1000)
    {
        tcp_sock* tp = tcp_sk(sk);
        sk->sk_state = TCP_ESTABLISHED;
        tp->rcv_nxt = tp->copied_seq = tp->rcv_wup = isn;
        tp->snd_nxt = tp->snd_una = tp->write_seq = tp->pushed_seq = isn;
        tp->rcv_wnd = 65535;
        tp->snd_wnd = tp->max_window = 65535;
        inet_csk(sk)->ack.rcv_mss = TCP_MSS_DEFAULT;
        // A bare header: no options were agreed.
        tp->tcp_header_len = sizeof(tcphdr);
    }
    // Queues received bytes at rcv_nxt (with a FIN after them when fin).
    static sk_buff* receive(struct sock* sk, const std::string& data, bool fin = false)
    {
        tcp_sock* tp = tcp_sk(sk);
        sk_buff* skb = alloc_skb(unsigned(data.size()) + 64, GFP_KERNEL);
        EXPECT_NE(skb, nullptr);
        std::memcpy(skb_put(skb, unsigned(data.size())), data.data(), data.size());
        tcp_skb_cb* tcb = TCP_SKB_CB(skb);
        tcb->seq = tp->rcv_nxt;
        tcb->end_seq = tcb->seq + u32(data.size()) + (fin ? 1 : 0);
        tcb->tcp_flags = TCPHDR_ACK | (fin ? TCPHDR_FIN : 0);
        skb_set_owner_r(skb, sk);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        tp->rcv_nxt = tcb->end_seq;
        if (fin) {
            sock_set_flag(sk, SOCK_DONE);
            sk->sk_shutdown |= RCV_SHUTDOWN;
        }
        return skb;
    }
    // Marks the byte at seq urgent, as input does when it arrives.
    static void mark_urgent(struct sock* sk, u32 seq, u8 byte)
    {
        tcp_sock* tp = tcp_sk(sk);
        tp->urg_seq = seq;
        tp->urg_data = TCP_URG_VALID | byte;
    }

    // recv through the user's memory: the result, the bytes in *out.
    static constexpr unsigned long RBUF = UMEM + 0x4000;
    int recv(int fd, size_t len, int flags, std::string* out = nullptr)
    {
        int r = int(call(sys_recvfrom, {unsigned(fd), RBUF, unsigned(len), unsigned(flags), 0, 0}));
        if (out) {
            out->clear();
            for (int i = 0; i < r; ++i)
                out->push_back(char(get<u8>(RBUF + unsigned(i))));
        }
        return r;
    }
};

// A test on one socket whose connection is synchronised; the socket is
// emptied and closed again afterwards.
class TcpConnTest : public TcpTest {
protected:
    struct sock* sk = nullptr;
    int fd = -1;
    void SetUp() override
    {
        TcpTest::SetUp();
        fd = tcp_fd(&sk);
        establish(sk);
    }
    void TearDown() override
    {
        skb_queue_purge(&sk->sk_receive_queue);
        tcp_write_queue_purge(sk);
        sk->sk_state = TCP_CLOSE;
        TcpTest::TearDown();
    }
};

}  // namespace tcptest
