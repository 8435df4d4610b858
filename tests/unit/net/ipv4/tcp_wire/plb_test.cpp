// Protective load balancing driven by a congestion control of the test's
// own against lwIP: the control ("plbtest", Reno's window rules) takes the
// congestion ratio the test sets as its measurement of each round, which it
// ends when an ACK passes the round's last sequence; it hands the ratio to
// PLB once per round, asks for a rehash on every ACK, and tells PLB of each
// RTO. Twelve congested rounds in a row give the connection a new transmit
// hash; after an RTO the path is kept for the suspension time however
// congested the rounds are, and then moves again.
#include "tcp_wire.h"

#include "tcp_internal.h"

namespace tcpwire {
namespace {

struct plbtest_state {
    tcp_plb_state plb;
    u32 round_end;  // the round ends when an ACK passes this sequence
};
static_assert(sizeof(plbtest_state) <= ICSK_CA_PRIV_SIZE);

// What the test makes the control measure, and what it saw.
int plbtest_ratio;
unsigned plbtest_rounds, plbtest_rtos;
// When the last RTO came and the pause it drew ends, and when the path last
// moved (jiffies), as the control saw them: the wire may run past several
// of these events before the test looks.
u32 plbtest_rto_at, plbtest_pause_until, plbtest_rehash_at;
// The pause in force when the path last moved (that of the RTO before it).
u32 plbtest_pause_at_rehash;
// The connection of the case running: a connection of an earlier case that
// is still closing may run the control too, and must not be counted.
const struct sock* plbtest_sock;

void plbtest_init(struct sock* sk)
{
    plbtest_state* ca = inet_csk_ca<plbtest_state>(sk);
    *ca = plbtest_state{};
    ca->round_end = tcp_sk(sk)->snd_nxt;
    if (!plbtest_sock)
        plbtest_sock = sk;
}

void plbtest_in_ack_event(struct sock* sk, u32)
{
    tcp_sock* tp = tcp_sk(sk);
    plbtest_state* ca = inet_csk_ca<plbtest_state>(sk);
    const bool ours = sk == plbtest_sock;
    if (after(tp->snd_una, ca->round_end)) {
        ca->round_end = tp->snd_nxt;
        if (ours)
            plbtest_rounds++;
        tcp_plb_update_state(sk, &ca->plb, plbtest_ratio);
    }
    const u32 rehashes = tp->plb_rehash;
    tcp_plb_check_rehash(sk, &ca->plb);
    if (ours && tp->plb_rehash != rehashes) {
        plbtest_rehash_at = tcp_jiffies32();
        plbtest_pause_at_rehash = plbtest_pause_until;
    }
}

void plbtest_set_state(struct sock* sk, u8 new_state)
{
    if (new_state == TCP_CA_Loss) {
        tcp_plb_update_state_upon_rto(sk, &inet_csk_ca<plbtest_state>(sk)->plb);
        if (sk != plbtest_sock)
            return;
        plbtest_rtos++;
        plbtest_rto_at = tcp_jiffies32();
        plbtest_pause_until = inet_csk_ca<plbtest_state>(sk)->plb.pause_until;
    }
}

tcp_congestion_ops plbtest_ops = {
    .ssthresh = tcp_reno_ssthresh,
    .cong_avoid = tcp_reno_cong_avoid,
    .set_state = plbtest_set_state,
    .cwnd_event = nullptr,
    .in_ack_event = plbtest_in_ack_event,
    .pkts_acked = nullptr,
    .min_tso_segs = nullptr,
    .cong_control = nullptr,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .sndbuf_expand = nullptr,
    .get_info = nullptr,
    .name = "plbtest",
    .owner = nullptr,
    .list = {},
    .key = 0,
    .flags = 0,
    .init = plbtest_init,
    .release = nullptr,
};

class Plb : public TcpWire {
protected:
    void SetUp() override
    {
        TcpWire::SetUp();
        ASSERT_EQ(tcp_register_congestion_control(&plbtest_ops), 0);
        registered = true;
        auto& v4 = init_net.ipv4;
        saved = {v4.sysctl_tcp_plb_enabled, v4.sysctl_tcp_plb_idle_rehash_rounds, v4.sysctl_tcp_plb_rehash_rounds,
                 v4.sysctl_tcp_plb_suspend_rto_sec, v4.sysctl_tcp_plb_cong_thresh};
        v4.sysctl_tcp_plb_enabled = 1;
        v4.sysctl_tcp_plb_cong_thresh = 128;  // half the round's segments
        v4.sysctl_tcp_plb_rehash_rounds = 12;
        v4.sysctl_tcp_plb_idle_rehash_rounds = 0;
        v4.sysctl_tcp_plb_suspend_rto_sec = 2;  // a pause of 2 to 4 s
        plbtest_ratio = 0;
        plbtest_rounds = plbtest_rtos = 0;
        plbtest_rto_at = plbtest_pause_until = plbtest_rehash_at = plbtest_pause_at_rehash = 0;
        plbtest_sock = nullptr;
        for (int d = 0; d < 2; d++)
            wire->impair(d).delay_ns = 5000000;  // 10 ms round trips
    }
    void TearDown() override
    {
        auto& v4 = init_net.ipv4;
        v4.sysctl_tcp_plb_enabled = saved.enabled;
        v4.sysctl_tcp_plb_idle_rehash_rounds = saved.idle;
        v4.sysctl_tcp_plb_rehash_rounds = saved.rounds;
        v4.sysctl_tcp_plb_suspend_rto_sec = saved.suspend;
        v4.sysctl_tcp_plb_cong_thresh = saved.thresh;
        TcpWire::TearDown();
        if (registered)
            tcp_unregister_congestion_control(&plbtest_ops);
    }
    struct {
        u8 enabled, idle, rounds, suspend;
        int thresh;
    } saved = {};
    bool registered = false;
};

TEST_F(Plb, TwelveCongestedRoundsMoveThePathExceptDuringThePauseAfterAnRto)
{
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    ASSERT_EQ(x.k->setopt(IPPROTO_TCP, TCP_CONGESTION, "plbtest", 7), 0);
    x.k_out = pattern(wire_bytes(64 << 20), 3);
    struct sock* sk = x.k->sk();
    tcp_sock* tp = tcp_sk(sk);
    ASSERT_NE(sk->sk_txhash, 0u);
    ASSERT_EQ(sk->sk_txrehash, 1);
    // Clear rounds: the path stays.
    const u32 first_hash = sk->sk_txhash;
    ASSERT_TRUE(x.run_until([&] { return plbtest_rounds >= 20; }, 5000));
    EXPECT_EQ(tp->plb_rehash, 0u);
    EXPECT_EQ(sk->sk_txhash, first_hash);
    // Congested rounds: the twelfth moves the path, and the count starts
    // again.
    plbtest_ratio = 200;
    const unsigned congested_from = plbtest_rounds;
    ASSERT_TRUE(x.run_until([&] { return tp->plb_rehash > 0; }, 5000));
    EXPECT_EQ(plbtest_rounds - congested_from, 12u);
    EXPECT_EQ(tp->plb_rehash, 1u);
    EXPECT_NE(sk->sk_txhash, first_hash);
    EXPECT_NE(sk->sk_txhash, 0u);
    ASSERT_TRUE(x.run_until([&] { return tp->plb_rehash > 1; }, 5000));
    EXPECT_EQ(plbtest_rounds - congested_from, 24u);
    // A ratio below the threshold ends the run of congested rounds.
    plbtest_ratio = 127;
    const unsigned calm_from = plbtest_rounds;
    ASSERT_TRUE(x.run_until([&] { return plbtest_rounds >= calm_from + 30; }, 5000));
    EXPECT_EQ(tp->plb_rehash, 2u);
    // Nothing passes the wire for a while: an RTO, which rehashes by
    // itself, pauses PLB.
    plbtest_ratio = 256;
    for (int d = 0; d < 2; d++)
        wire->impair(d).loss = 1;
    ASSERT_TRUE(x.run_until([&] { return plbtest_rtos > 0; }, 5000));
    for (int d = 0; d < 2; d++)
        wire->impair(d).loss = 0;
    // The pause the RTO drew: 2 to 4 s.
    EXPECT_GE(s32(plbtest_pause_until - plbtest_rto_at), 2 * HZ);
    EXPECT_LT(s32(plbtest_pause_until - plbtest_rto_at), 4 * HZ);
    // The congested rounds go on during the pause; the path moves again
    // only once it is over, at the first acknowledgement after it.
    const unsigned paused_from = plbtest_rounds;
    ASSERT_TRUE(x.run_until([&] { return tp->plb_rehash > 2; }, 8000));
    EXPECT_EQ(tp->plb_rehash, 3u);
    EXPECT_GE(plbtest_rounds - paused_from, 12u);
    EXPECT_GE(s32(plbtest_rehash_at - plbtest_pause_at_rehash), 0) << "rehashed during the pause";
    EXPECT_LE(s32(plbtest_rehash_at - plbtest_pause_at_rehash), HZ / 2);
}

}  // namespace
}  // namespace tcpwire
