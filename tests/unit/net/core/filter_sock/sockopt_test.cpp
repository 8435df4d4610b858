// Socket options from BPF on real sockets: the option table's levels,
// lengths and refusals, the options only BPF has, the congestion-control
// rules, the zeroing of get buffers, the received SYN's three views; and
// the sock_ops callback flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <orvek/filter.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/slab.h>

#include "sock_support.h"

namespace {

using namespace socktests;

// Each test gets its own loopback sockets: the listener l, the client c with its accepted peer
// srv, a bound UDP socket u and two unconnected IPv6 TCP sockets, one of them IPv6-only. The
// static helpers hand raw u64 arguments to the BPF helper protos through call(), so no program is
// loaded here.
class SockOpt : public ::testing::Test {
protected:
    // All six start null because a failed ASSERT leaves SetUp early while gtest still runs
    // TearDown, which then releases just the sockets that exist.
    socket* l = nullptr;
    socket* srv = nullptr;
    socket* c = nullptr;
    socket* u = nullptr;
    socket* v6 = nullptr;
    socket* v6only = nullptr;

    void SetUp() override
    {
        loopback_up(&init_net);
        static u16 p = 40000;
        // Steps by ten per test, so successive tests use fresh addresses. The first test listens
        // on 40010, connects from 40011 and binds UDP to 40012.
        p += 10;
        endpoint server = endpoint::v4(LO4, p);
        l = listener(&init_net, server);
        ASSERT_NE(l, nullptr);
        c = connected(&init_net, endpoint::v4(LO4, u16(p + 1)), server, l, &srv);
        ASSERT_NE(srv, nullptr);
        u = bound(&init_net, endpoint::v4(LO4, u16(p + 2)), SOCK_DGRAM, IPPROTO_UDP);
        v6 = new_socket(&init_net, AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        v6only = new_socket(&init_net, AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_TRUE(u && v6 && v6only);
        v6only->sk->sk_ipv6only = 1;
    }
    void TearDown() override
    {
        // Releases in the reverse order of creation, so the accepted socket goes before its
        // listener.
        for (socket* s : {v6only, v6, u, c, srv, l})
            if (s)
                sock_release(s);
        wq_boot::run_queued_work();
    }
    // The int sits at the start of a zeroed 8-byte buffer, so a test may pass a wrong length from
    // 0 to 8 without the helper reading past the buffer.
    static int set_int(struct sock* sk, int level, int opt, int val, int len = 4)
    {
        char buf[8] = {};
        std::memcpy(buf, &val, sizeof(val));
        return int(err_of(call(bpf_sk_setsockopt_proto, p2u(sk), u64(level), u64(opt), p2u(buf), u64(len))));
    }
    static int set_bytes(struct sock* sk, int level, int opt, const char* v, int len)
    {
        return int(err_of(call(bpf_sk_setsockopt_proto, p2u(sk), u64(level), u64(opt), p2u(v), u64(len))));
    }
    static int get(struct sock* sk, int level, int opt, void* buf, int len)
    {
        return int(err_of(call(bpf_sk_getsockopt_proto, p2u(sk), u64(level), u64(opt), p2u(buf), u64(len))));
    }
};

TEST_F(SockOpt, TheOptionTableAndItsRefusals)
{
    struct sock* tcp = srv->sk;
    struct row {
        const char* what;
        struct sock* sk;
        int level, opt, len;
        int want;
    };
    const row rows[] = {
        {"send buffer, 8 bytes", tcp, 1, 7, 8, -EINVAL},
        {"send buffer", tcp, 1, 7, 4, 0},
        {"receive low-water mark", tcp, 1, 16, 4, 0},
        {"mark", tcp, 1, 36, 4, 0},
        {"socket type (not in the table)", tcp, 1, 3, 4, -EINVAL},
        {"no delay", tcp, 6, 1, 4, 0},
        {"no delay, 2 bytes", tcp, 6, 1, 2, -EINVAL},
        {"window clamp", tcp, 6, 10, 4, 0},
        {"a TCP option of a UDP socket", u->sk, 6, 1, 4, -EINVAL},
        {"an unknown TCP option", tcp, 6, 9999, 4, -EINVAL},
        {"the received SYN cannot be set", tcp, 6, 1005, 4, -EINVAL},
        {"type of service, IPv4", tcp, 0, 1, 4, 0},
        {"type of service, dual-stack IPv6", v6->sk, 0, 1, 4, 0},
        {"type of service, IPv6-only", v6only->sk, 0, 1, 4, -EINVAL},
        {"another IP option", tcp, 0, 2, 4, -EINVAL},
        {"traffic class, IPv6", v6->sk, 41, 67, 4, 0},
        {"automatic flow label, IPv6", v6->sk, 41, 70, 4, 0},
        {"traffic class of an IPv4 socket", tcp, 41, 67, 4, -EINVAL},
        {"an unknown level", tcp, 99, 1, 4, -EINVAL},
        {"initial window 0", tcp, 6, 1001, 4, -EINVAL},
    };
    // Each row writes the int 10, except that option 1001 gets 0. Its length of 4 is right, so
    // that row is refused for its value alone.
    for (const row& r : rows)
        EXPECT_EQ(set_int(r.sk, r.level, r.opt, r.opt == 1001 ? 0 : 10, r.len), r.want) << r.what;

    // The effects are the system call's: the doubled buffer is read back.
    ASSERT_EQ(set_int(tcp, 1, 7, 65536), 0);
    int v = 0;
    EXPECT_EQ(get(tcp, 1, 7, &v, 4), 0);
    EXPECT_EQ(v, tcp->sk_sndbuf);
    EXPECT_EQ(v, 2 * 65536);
    EXPECT_EQ(set_int(v6->sk, 41, 67, 0x28), 0);
    EXPECT_EQ(get(v6->sk, 41, 67, &v, 4), 0);
    EXPECT_EQ(v, 0x28);

    // The device binding is set by name, never read.
    EXPECT_EQ(set_bytes(u->sk, 1, 25, "lo", 3), 0);
    EXPECT_EQ(u->sk->sk_bound_dev_if, init_net.loopback_dev->ifindex);
    char name[16];
    // Filled with a non-zero pattern so that the zeroing shows: an untouched byte would still read
    // 0x5a.
    std::memset(name, 0x5a, sizeof(name));
    EXPECT_EQ(get(u->sk, 1, 25, name, 16), -EINVAL);
    for (char ch : name)
        EXPECT_EQ(ch, 0) << "an error zeroes the whole buffer";

    // Neither a request nor a time-wait socket takes options.
    auto* mini = static_cast<struct sock*>(kzalloc(sizeof(struct sock), GFP_KERNEL));
    // Only sk_state is set in an otherwise zeroed object no larger than struct sock. The refusals
    // below must therefore come from the state, before anything of a full TCP socket is touched.
    // It was not set up as a socket, hence the plain kfree at the end.
    ASSERT_NE(mini, nullptr);
    mini->sk_state = TCP_NEW_SYN_RECV;
    EXPECT_EQ(set_int(mini, 1, 7, 4096), -EINVAL);
    EXPECT_EQ(get(mini, 6, 1, &v, 4), -EINVAL);
    bpf_sock_ops_kern ops{};
    ops.sk = mini;
    EXPECT_EQ(err_of(call(bpf_sock_ops_cb_flags_set_proto, p2u(&ops), 1)), -EINVAL);
    kfree(mini);
}

TEST_F(SockOpt, TheOptionsOnlyBpfHas)
{
    struct sock* sk = srv->sk;
    tcp_sock* tp = tcp_sk(sk);
    // At 100 Hz a tick is 10 ms: 10 us rounds up to one tick, too short;
    // 300 ms is 30 ticks, too long.
    EXPECT_EQ(set_int(sk, 6, 1003, 10), -EINVAL);
    EXPECT_EQ(set_int(sk, 6, 1003, 300000), -EINVAL);
    // The option takes microseconds and the field holds ticks: 20000 us is 2 ticks and 200000 us
    // is 20, both within the accepted range.
    EXPECT_EQ(set_int(sk, 6, 1003, 20000), 0);
    EXPECT_EQ(inet_csk(sk)->delack_max, 2u);
    EXPECT_EQ(set_int(sk, 6, 1003, 200000), 0);
    EXPECT_EQ(inet_csk(sk)->delack_max, 20u);
    EXPECT_EQ(set_int(sk, 6, 1004, 10), -EINVAL);
    EXPECT_EQ(set_int(sk, 6, 1004, 100000), 0);
    EXPECT_EQ(inet_csk(sk)->rto_min, 10u);
    // 210000 us is 21 ticks, one more than the 20 that option 1003 accepted above.
    EXPECT_EQ(set_int(sk, 6, 1004, 210000), -EINVAL);

    EXPECT_EQ(set_int(sk, 6, 1002, 0), -EINVAL);
    // One option writes two fields: the clamp of 33 also becomes the slow-start threshold.
    EXPECT_EQ(set_int(sk, 6, 1002, 33), 0);
    EXPECT_EQ(tp->snd_cwnd_clamp, 33u);
    EXPECT_EQ(tp->snd_ssthresh, 33u);
    EXPECT_EQ(set_int(sk, 6, 1001, 7), 0);
    EXPECT_EQ(tcp_snd_cwnd(tp), 7u);
    EXPECT_EQ(set_int(sk, 6, 1001, 7, 2), -EINVAL);
    // Once data went out the initial window is history.
    tp->data_segs_out = 3;
    EXPECT_EQ(set_int(sk, 6, 1001, 9), -EINVAL);
    // Put back to 0, since the segment count was set by hand and no data was sent.
    tp->data_segs_out = 0;
    int v = 0;
    for (int opt : {1001, 1002, 1003, 1004})
        EXPECT_EQ(get(sk, 6, opt, &v, 4), -EINVAL) << opt;
}

TEST_F(SockOpt, CongestionControl)
{
    struct sock* sk = srv->sk;
    // The same answer with the terminating zero counted (4) and without it (3) shows that the name
    // is recognised either way.
    EXPECT_EQ(set_bytes(sk, 6, 13, "cdg", 4), -ENOTSUPP);
    EXPECT_EQ(set_bytes(sk, 6, 13, "cdg", 3), -ENOTSUPP);
    EXPECT_EQ(set_bytes(sk, 6, 13, "c", 1), -EINVAL);
    EXPECT_EQ(set_bytes(sk, 6, 13, "reno", 5), 0);
    EXPECT_STREQ(inet_csk(sk)->ca_ops->name, "reno");
    // A change nested in one from BPF on the same socket.
    tcp_sk(sk)->bpf_chg_cc_inprogress = 1;
    EXPECT_EQ(set_bytes(sk, 6, 13, "cubic", 6), -EBUSY);
    tcp_sk(sk)->bpf_chg_cc_inprogress = 0;
    // The call refused a moment ago now succeeds, and the flag must be clear again afterwards, or
    // each later change on this socket would get -EBUSY.
    EXPECT_EQ(set_bytes(sk, 6, 13, "cubic", 6), 0);
    EXPECT_FALSE(tcp_sk(sk)->bpf_chg_cc_inprogress);

    char name[16];
    std::memset(name, 0x5a, sizeof(name));
    EXPECT_EQ(get(sk, 6, 13, name, 16), 0);
    EXPECT_STREQ(name, "cubic");
    for (size_t i = std::strlen("cubic"); i < sizeof(name); i++)
        EXPECT_EQ(name[i], 0) << i;
    // Too short a buffer for any name.
    EXPECT_EQ(get(sk, 6, 13, name, 1), -EINVAL);
}

TEST_F(SockOpt, TheSavedSynAndTheReceivedSynsViews)
{
    struct sock* sk = srv->sk;
    char buf[80];
    std::memset(buf, 0x5a, sizeof(buf));
    EXPECT_EQ(get(sk, 6, 28, buf, 8), -EINVAL) << "no saved SYN";
    EXPECT_EQ(buf[0], 0);

    // A saved SYN without a MAC header: 20 bytes of IP, 24 of TCP.
    constexpr u32 NET = 20, TCPL = 24;
    // The header and the saved bytes are one allocation: 20 + 24 = 44 bytes of data follow the
    // struct.
    auto* saved = static_cast<struct saved_syn*>(kmalloc(sizeof(struct saved_syn) + NET + TCPL, GFP_KERNEL));
    ASSERT_NE(saved, nullptr);
    saved->mac_hdrlen = 0;
    saved->network_hdrlen = NET;
    saved->tcp_hdrlen = TCPL;
    for (u32 i = 0; i < NET + TCPL; i++)
        saved->data[i] = u8(i + 1);
    tcp_sk(sk)->saved_syn = saved;

    EXPECT_EQ(get(sk, 6, 28, buf, 10), 0);
    EXPECT_EQ(std::memcmp(buf, saved->data, 10), 0);
    // Option 28 hands out a prefix when asked for 10 bytes, but 45 bytes is one more than was
    // saved and is refused rather than cut short.
    EXPECT_EQ(get(sk, 6, 28, buf, int(NET + TCPL + 1)), -EINVAL);

    bpf_sock_ops_kern ops{};
    ops.sk = sk;
    // Refills the buffer before each call so that bytes of an earlier view cannot satisfy a later
    // check. The result is the length of the view or a negative error.
    auto getsyn = [&](int which, int len) {
        std::memset(buf, 0x5a, sizeof(buf));
        return int(err_of(call(bpf_sock_ops_getsockopt_proto, p2u(&ops), 6, u64(which), p2u(buf), u64(len))));
    };
    EXPECT_EQ(getsyn(1005, 64), int(TCPL));
    EXPECT_EQ(std::memcmp(buf, saved->data + NET, TCPL), 0);
    EXPECT_EQ(buf[TCPL], 0);
    EXPECT_EQ(getsyn(1006, 64), int(NET + TCPL));
    EXPECT_EQ(std::memcmp(buf, saved->data, NET + TCPL), 0);
    EXPECT_EQ(getsyn(1007, 64), -ENOENT) << "no MAC header was saved";
    EXPECT_EQ(buf[0], 0);
    // The view has 44 bytes and the buffer 10: the call reports -ENOSPC, yet the first 10 bytes
    // are still copied.
    EXPECT_EQ(getsyn(1006, 10), -ENOSPC);
    EXPECT_EQ(std::memcmp(buf, saved->data, 10), 0);
    // Other options go to the socket's table.
    int v = 0;
    EXPECT_EQ(int(err_of(call(bpf_sock_ops_getsockopt_proto, p2u(&ops), 6, 1, p2u(&v), 4))), 0);
    // Taken off the socket before it is freed, so that the socket keeps no dangling pointer. With
    // neither a saved nor a received SYN the view is -ENOENT.
    tcp_sk(sk)->saved_syn = nullptr;
    kfree(saved);
    EXPECT_EQ(getsyn(1005, 64), -ENOENT);

    // The received SYN itself, when the context has it: 14 bytes of MAC,
    // 20 of IP and 24 of TCP, the data at the TCP header.
    sk_buff* syn = alloc_skb(128, GFP_KERNEL);
    ASSERT_NE(syn, nullptr);
    skb_reserve(syn, 16);
    u8* start = static_cast<u8*>(skb_put(syn, 14 + NET + TCPL));
    for (u32 i = 0; i < 14 + NET + TCPL; i++)
        start[i] = u8(0x80 + i);
    // The upper half of byte 12 of a TCP header is its length in 4-byte words: 24 / 4 = 6 gives
    // 0x60. The filler there would be 0x80 + 46 = 0xae, which claims 10 words, or 40 bytes, where
    // 24 exist.
    start[14 + NET + 12] = u8((TCPL / 4) << 4);
    // Each reset records the current data pointer as the start of that header, so it has to come
    // before the pull that steps over the header.
    skb_reset_mac_header(syn);
    skb_pull(syn, 14);
    skb_reset_network_header(syn);
    skb_pull(syn, NET);
    skb_reset_transport_header(syn);
    ops.syn_skb = syn;
    EXPECT_EQ(getsyn(1005, 64), int(TCPL));
    EXPECT_EQ(std::memcmp(buf, start + 14 + NET, TCPL), 0);
    EXPECT_EQ(getsyn(1006, 64), int(NET + TCPL));
    EXPECT_EQ(std::memcmp(buf, start + 14, NET + TCPL), 0);
    EXPECT_EQ(getsyn(1007, 64), int(14 + NET + TCPL));
    EXPECT_EQ(std::memcmp(buf, start, 14 + NET + TCPL), 0);
    EXPECT_EQ(buf[14 + NET + TCPL], 0);
    // The context only borrows the buffer, so the pointer is cleared before the buffer is freed.
    ops.syn_skb = nullptr;
    kfree_skb(syn);
}

TEST_F(SockOpt, CallbackFlags)
{
    bpf_sock_ops_kern ops{};
    ops.sk = srv->sk;
    // The accepted bits are stored even when others are refused: 0xff leaves 0x7f on the socket
    // and returns the remainder, 0x80.
    EXPECT_EQ(call(bpf_sock_ops_cb_flags_set_proto, p2u(&ops), 0xff), 0x80u);
    EXPECT_EQ(tcp_sk(srv->sk)->bpf_sock_ops_cb_flags, 0x7f);
    // The flags replace the old set and are not added to it: 0x7f becomes 0x05.
    EXPECT_EQ(call(bpf_sock_ops_cb_flags_set_proto, p2u(&ops), 0x05), 0u);
    EXPECT_EQ(tcp_sk(srv->sk)->bpf_sock_ops_cb_flags, 0x05);
    EXPECT_EQ(err_of(call(bpf_sock_ops_cb_flags_set_proto, p2u(&ops), u64(-1))), long(~0x7f))
        << "the refused bits, sign-extended";
}

}  // namespace
