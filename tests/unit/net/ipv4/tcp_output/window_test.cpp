// The offered window and the MSS: free space as window, the rules that keep
// an unscaled window steady and a scaled one whole, the initial window and
// scale, the MTU and MSS conversions, the half-window bound and the option
// room of the next segment.
#include "out_fixture.h"

#include <orvek/atomic.h>

namespace outtest {
namespace {

class Window : public OutTest {
protected:
    void SetUp() override
    {
        OutTest::SetUp();
        tp->window_clamp = 65535u << 14;
        tp->rcv_ssthresh = 1u << 30;
        tp->scaling_ratio = 128;
        inet_csk(sk)->ack.rcv_mss = 1460;
    }
    void TearDown() override
    {
        atomic_set(&sk->sk_backlog.rmem_alloc, 0);
        OutTest::TearDown();
    }
    // A receive buffer of rcvbuf with used bytes already received.
    void space(int rcvbuf, int used = 0)
    {
        sk->sk_rcvbuf = rcvbuf;
        atomic_set(&sk->sk_backlog.rmem_alloc, used);
    }
};

TEST_F(Window, AScaledWindowIsTheFreeSpaceRoundedUpToTheScale)
{
    tp->rx_opt.rcv_wscale = 7;
    // 131072 bytes at a ratio of 128/256: 65536 free.
    space(131072);
    EXPECT_EQ(__tcp_select_window(sk), 65536u);
    // Bounded by the growth limit, rounded up to 128.
    tp->rcv_ssthresh = 30000;
    EXPECT_EQ(__tcp_select_window(sk), 30080u);
    // Below half the full space and below 1/16 of what is allowed: closed.
    tp->rcv_ssthresh = 1u << 30;
    space(131072, 131072 - 8000);
    EXPECT_EQ(__tcp_select_window(sk), 0u);
}

TEST_F(Window, AnUnscaledWindowStaysWithinOneSegmentOfTheFreeSpace)
{
    tp->rx_opt.rcv_wscale = 0;
    struct unscaled_case {
        int rcvbuf;
        u32 rcv_wnd;
        u32 want;
    };
    const unscaled_case cases[] = {
        {129000, 64000, 64000},  // 64500 free: within one MSS, kept
        {140000, 64000, 68620},  // 70000 free: 47 whole segments
        {140000, 71000, 68620},  // more than is free: cut to segments
    };
    for (const auto& c : cases) {
        space(c.rcvbuf);
        tp->rcv_wnd = c.rcv_wnd;
        EXPECT_EQ(__tcp_select_window(sk), c.want) << c.rcvbuf << " " << c.rcv_wnd;
    }
}

TEST_F(Window, TheInitialWindowIsUnscaledAndTheScaleCoversTheLargestBuffer)
{
    const int saved_rmem2 = init_net.ipv4.sysctl_tcp_rmem[2];
    init_net.ipv4.sysctl_tcp_rmem[2] = 6291456;
    struct initial_case {
        const char* what;
        int space;
        u32 mss, clamp;
        int wscale_ok;
        u32 init_rcv_wnd;
        bool signed_workaround;
        u32 want_wnd, want_clamp;
        u8 want_wscale;
    };
    const initial_case cases[] = {
        {"large buffer, scaling", 6291456, 1460, 0, 1, 0, false, 65535, 65535u << 7, 7},
        {"no scaling", 6291456, 1460, 0, 0, 0, false, 65535, 65535, 0},
        {"signed-window peers", 6291456, 1460, 0, 1, 0, true, 32767, 65535u << 7, 7},
        {"initial window of 10 segments", 6291456, 1460, 0, 1, 10, false, 14600, 65535u << 7, 7},
        {"space cut to whole segments", 30000, 1460, 0, 0, 0, false, 29200, 65535, 0},
        {"a clamp bounds space and scale", 6291456, 1460, 100000, 1, 0, false, 65535, 100000, 1},
    };
    for (const auto& c : cases) {
        init_net.ipv4.sysctl_tcp_workaround_signed_windows = c.signed_workaround;
        u32 rcv_wnd = 0, clamp = c.clamp;
        u8 wscale = 0xff;
        tcp_select_initial_window(sk, c.space, c.mss, &rcv_wnd, &clamp, c.wscale_ok, &wscale, c.init_rcv_wnd);
        EXPECT_EQ(rcv_wnd, c.want_wnd) << c.what;
        EXPECT_LE(rcv_wnd, 65535u) << c.what;
        EXPECT_EQ(clamp, c.want_clamp) << c.what;
        EXPECT_EQ(wscale, c.want_wscale) << c.what;
    }
    init_net.ipv4.sysctl_tcp_workaround_signed_windows = 0;
    init_net.ipv4.sysctl_tcp_rmem[2] = saved_rmem2;
}

TEST_F(Window, MtuAndMssConvertThroughHeadersOptionsAndTheClamp)
{
    tp->rx_opt.mss_clamp = 1460;
    inet_csk(sk)->ext_hdr_len = 8;
    tp->tcp_header_len = sizeof(tcphdr) + 12;
    // 1500 - 20 - 20, less the IP options; the usual form also less the
    // timestamp option. The two conversions are inverse.
    EXPECT_EQ(__tcp_mtu_to_mss(sk, 1500), 1452);
    EXPECT_EQ(tcp_mtu_to_mss(sk, 1500), 1440);
    EXPECT_EQ(tcp_mss_to_mtu(sk, 1440), 1500);
    // The clamp, then the floor.
    tp->rx_opt.mss_clamp = 536;
    EXPECT_EQ(__tcp_mtu_to_mss(sk, 9000), 528);
    init_net.ipv4.sysctl_tcp_min_snd_mss = 48;
    EXPECT_EQ(__tcp_mtu_to_mss(sk, 68), 48);
    init_net.ipv4.sysctl_tcp_min_snd_mss = 0;
}

TEST_F(Window, SyncingTheMssBoundsItByHalfThePeersLargestWindow)
{
    tp->rx_opt.mss_clamp = 1460;
    tp->tcp_header_len = sizeof(tcphdr);
    struct sync_case {
        u32 max_window;
        unsigned want;
    };
    const sync_case cases[] = {{0, 1460}, {65535, 1460}, {1000, 500}, {400, 400}, {536, 536}};
    for (const auto& c : cases) {
        tp->max_window = c.max_window;
        EXPECT_EQ(tcp_sync_mss(sk, 1500), c.want) << c.max_window;
        EXPECT_EQ(inet_csk(sk)->pmtu_cookie, 1500u);
        EXPECT_EQ(tp->mss_cache, c.want);
    }
    // Probing: the search's top follows the path, the MSS its bottom.
    tp->max_window = 65535;
    init_net.ipv4.sysctl_tcp_mtu_probing = 2;
    init_net.ipv4.sysctl_tcp_base_mss = 1024;
    tcp_mtup_init(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    EXPECT_TRUE(icsk->mtup.enabled);
    EXPECT_EQ(icsk->mtup.search_high, 1460 + 20 + 20);
    EXPECT_EQ(icsk->mtup.search_low, 1024 + 20 + 20);
    EXPECT_EQ(icsk->mtup.probe_size, 0u);
    EXPECT_EQ(tcp_sync_mss(sk, 1400), 1024u);
    EXPECT_EQ(icsk->mtup.search_high, 1400);
    init_net.ipv4.sysctl_tcp_mtu_probing = 0;
    init_net.ipv4.sysctl_tcp_base_mss = 0;
    icsk->mtup.enabled = 0;
}

TEST_F(Window, TheNextSegmentsMssLeavesRoomForItsOptions)
{
    tp->tcp_header_len = sizeof(tcphdr) + 12;
    tp->rx_opt.tstamp_ok = 1;
    tp->mss_cache = 1448;
    EXPECT_EQ(tcp_current_mss(sk), 1448u);
    // Two SACK blocks: 4 + 16 more bytes of options.
    tp->rx_opt.sack_ok = 1;
    tp->rx_opt.num_sacks = 2;
    EXPECT_EQ(tcp_current_mss(sk), 1428u);
    // A D-SACK adds a block; four fit beside timestamps only as three.
    tp->rx_opt.dsack = 1;
    EXPECT_EQ(tcp_current_mss(sk), 1420u);
    tp->rx_opt.num_sacks = 4;
    EXPECT_EQ(tcp_current_mss(sk), 1420u);
    tp->rx_opt.num_sacks = 0;
    tp->rx_opt.dsack = 0;
}

}  // namespace
}  // namespace outtest

#include <orvek/in_abi.h>
#include <orvek/ip_options.h>
#include <orvek/ip_sockopt_abi.h>
#include <orvek/sockptr.h>

namespace outtest {
namespace {

TEST_F(OutTest, IpOptionsOnAConnectionMakeRoomInItsMss)
{
    // A connection socket, as socket() marks one.
    inet_set_bit(INET_FLAGS_IS_ICSK, sk);
    tp->rx_opt.mss_clamp = 1460;
    inet_csk(sk)->pmtu_cookie = 1500;
    tcp_sync_mss(sk, 1500);
    ASSERT_EQ(tp->mss_cache, 1460u);
    // Eight bytes of options: a record-route option with one slot and
    // padding.
    u8 opts[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    ASSERT_EQ(do_ip_setsockopt(sk, IPPROTO_IP, IP_OPTIONS, KERNEL_SOCKPTR(opts), sizeof(opts)), 0);
    EXPECT_EQ(inet_csk(sk)->ext_hdr_len, 8);
    EXPECT_EQ(tp->mss_cache, 1452u);
    // Taken away again: the whole MSS back.
    ASSERT_EQ(do_ip_setsockopt(sk, IPPROTO_IP, IP_OPTIONS, KERNEL_SOCKPTR(opts), 0), 0);
    EXPECT_EQ(inet_csk(sk)->ext_hdr_len, 0);
    EXPECT_EQ(tp->mss_cache, 1460u);
}

}  // namespace
}  // namespace outtest

namespace outtest {
namespace {

std::vector<sk_buff*> handed_down;
int capture_xmit(struct sock*, sk_buff* skb, flowi_any*)
{
    handed_down.push_back(skb);
    return 0;
}
void no_check(struct sock*, sk_buff*) {}

TEST_F(OutTest, TheHeaderNeverShrinksTheOfferedWindow)
{
    inet_connection_sock_af_ops ops = ipv4_specific;
    ops.queue_xmit = capture_xmit;
    ops.send_check = no_check;
    inet_csk(sk)->af_ops = &ops;
    inet_sk(sk)->inet_sport = cpu_to_be16(40000);
    sk->sk_dport = cpu_to_be16(80);
    // 60000 bytes offered; the buffer would now allow far less.
    tp->rcv_wnd = 60000;
    tp->rx_opt.rcv_wscale = 0;
    sk->sk_rcvbuf = 8192;
    inet_csk(sk)->ack.rcv_mss = 536;
    tp->window_clamp = 65535;
    tp->rcv_ssthresh = 65535;
    queue(500);
    sk_buff* skb = tcp_send_head(sk);
    tcp_set_skb_tso_segs(skb, MSS);
    handed_down.clear();
    ASSERT_EQ(real_transmit(sk, skb, 1, tp->rcv_nxt), 0);
    // 1000 bytes arrive; the right edge stays where it was offered.
    tp->rcv_nxt += 1000;
    ASSERT_EQ(real_transmit(sk, skb, 1, tp->rcv_nxt), 0);
    ASSERT_EQ(handed_down.size(), 2u);
    const u16 want_window[2] = {60000, 59000};
    const u32 want_ack[2] = {ISN, ISN + 1000};
    for (int i = 0; i < 2; i++) {
        const auto* th = reinterpret_cast<const tcphdr*>(handed_down[i]->data);
        EXPECT_EQ(be16_to_cpu(th->window), want_window[i]) << i;
        EXPECT_EQ(be32_to_cpu(th->seq), ISN) << i;
        EXPECT_EQ(be32_to_cpu(th->ack_seq), want_ack[i]) << i;
        EXPECT_EQ(be16_to_cpu(th->source), 40000) << i;
        EXPECT_EQ(th->doff_res >> 4, 5) << i;
        EXPECT_EQ(th->flags, TCPHDR_ACK) << i;
        EXPECT_EQ(handed_down[i]->len, sizeof(tcphdr) + 500) << i;
        kfree_skb(handed_down[i]);
    }
    EXPECT_EQ(tp->rcv_wup, ISN + 1000);
    EXPECT_EQ(tp->rcv_wnd, 59000u);
    handed_down.clear();
}

}  // namespace
}  // namespace outtest
