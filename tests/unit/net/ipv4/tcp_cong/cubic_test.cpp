// CUBIC: its growth against an independent oracle of its integer arithmetic
// and against the real-valued curve W(t) = 0.4 (t - K)^3 + W_max; the cube
// root and the threshold after a loss; HyStart's two signals and the RTT
// samples right after a reduction.
#include <cmath>

#include "cong_fixture.h"
#include "support/boot_params.h"

#include <orvek/jiffies.h>
#include <orvek/moduleparam.h>

namespace congtest {
namespace {

struct cubic_case {
    u32 w_max, cwnd, elapsed, delay_min, acked;
    u32 k_time, target, cnt, ssthresh, last_max;
    long real_target_milli;
};
const cubic_case cubic_cases[] = {
#include ORVEK_CUBIC_CASES
};

class Cubic : public CongTest {
protected:
    void SetUp() override
    {
        CongTest::SetUp();
        sk = new_sock();
        tp = tcp_sk(sk);
        ASSERT_EQ(tcp_set_congestion_control(sk, "cubic", false, true), 0);
        tcp_init_congestion_control(sk);
        ops = inet_csk(sk)->ca_ops;
        ca = inet_csk_ca<bictcp>(sk);
        tp->snd_cwnd_clamp = ~0u;
    }
    struct sock* sk = nullptr;
    tcp_sock* tp = nullptr;
    const tcp_congestion_ops* ops = nullptr;
    bictcp* ca = nullptr;
};

// The curve's window t jiffies (plus the minimum RTT) into an epoch that
// started at cwnd below W_max, in real numbers.
double real_curve(const cubic_case& c)
{
    double k = c.w_max > c.cwnd ? std::cbrt((c.w_max - c.cwnd) / 0.4) : 0.0;
    double plateau = c.w_max > c.cwnd ? c.w_max : c.cwnd;
    double t = (c.elapsed + (c.delay_min + 9999) / 10000) / 100.0;
    return 0.4 * std::pow(t - k, 3) + plateau;
}

TEST_F(Cubic, GrowthFollowsTheOracleAndTheCurve)
{
    for (const auto& c : cubic_cases) {
        SCOPED_TRACE(testing::Message() << "W_max " << c.w_max << " cwnd " << c.cwnd << " elapsed " << c.elapsed
                                        << " delay_min " << c.delay_min << " acked " << c.acked);
        // A tick between the two steps would change the elapsed time: run
        // the case again then.
        bool done = false;
        for (int attempt = 0; attempt < 5 && !done; attempt++) {
            const u32 now = tcp_jiffies32();
            // The epoch's first update: plateau and K.
            *ca = bictcp{};
            ca->last_max_cwnd = c.w_max;
            ca->delay_min = c.delay_min;
            tcp_snd_cwnd_set(tp, c.cwnd);
            tp->snd_ssthresh = 1;
            tp->snd_cwnd_cnt = 0;
            tp->is_cwnd_limited = true;
            ops->cong_avoid(sk, 0, c.acked);
            const u32 k_time = ca->k_time;
            // elapsed jiffies later, with acked segments.
            tcp_snd_cwnd_set(tp, c.cwnd);
            tp->snd_cwnd_cnt = 0;
            ca->epoch_start = now - c.elapsed;
            ca->last_time = now - 1;
            ca->last_cwnd = 0;
            ca->ack_cnt = 0;
            ca->tcp_cwnd = c.cwnd;
            ops->cong_avoid(sk, 0, c.acked);
            if (tcp_jiffies32() != now || ca->epoch_start == 0)
                continue;
            done = true;
            EXPECT_EQ(k_time, c.k_time);
            EXPECT_EQ(ca->cnt, c.cnt);
            const u32 target = bictcp_target(ca, now);
            EXPECT_EQ(target, c.target);
            const double real = real_curve(c);
            EXPECT_NEAR(double(target), real, 1.0 + std::fabs(real - std::max(c.w_max, c.cwnd)) / 64);
            EXPECT_NEAR(real * 1000, double(c.real_target_milli), 1.0);
        }
        EXPECT_TRUE(done);
        // The threshold after a loss at this window.
        tcp_snd_cwnd_set(tp, c.cwnd);
        ca->last_max_cwnd = c.w_max;
        ca->epoch_start = 1;
        EXPECT_EQ(ops->ssthresh(sk), c.ssthresh);
        EXPECT_EQ(ca->last_max_cwnd, c.last_max);
        EXPECT_EQ(ca->epoch_start, 0u);
    }
}

TEST_F(Cubic, CubeRootOfExactCubes)
{
    const u64 cases[][2] = {{0, 0},     {1, 1},       {8, 2},          {27, 3},           {64, 4},
                            {1000, 10}, {1u << 30, 1024}, {1000000, 100}, {1000000000, 1000}};
    for (const auto& c : cases)
        EXPECT_EQ(cubic_root(c[0]), c[1]) << c[0];
}

TEST_F(Cubic, ThresholdAfterALossWithFastConvergence)
{
    struct loss_case {
        u32 cwnd, w_max, ssthresh, last_max;
    };
    const loss_case cases[] = {
        {100, 0, 70, 100}, {2, 0, 2, 2}, {3, 0, 2, 3}, {100, 120, 70, 85}, {100, 90, 70, 100},
    };
    for (const auto& c : cases) {
        tcp_snd_cwnd_set(tp, c.cwnd);
        ca->last_max_cwnd = c.w_max;
        EXPECT_EQ(ops->ssthresh(sk), c.ssthresh) << c.cwnd << " " << c.w_max;
        EXPECT_EQ(ca->last_max_cwnd, c.last_max) << c.cwnd << " " << c.w_max;
    }
}

TEST_F(Cubic, BeforeAnyLossGrowthIsAtLeastOneTwentiethPerWindow)
{
    for (u32 cwnd : {10u, 100u, 1000u}) {
        *ca = bictcp{};
        ca->delay_min = 10000;
        tcp_snd_cwnd_set(tp, cwnd);
        tp->snd_ssthresh = 1;
        tp->is_cwnd_limited = true;
        ops->cong_avoid(sk, 0, 1);
        EXPECT_LE(ca->cnt, 20u) << cwnd;
        EXPECT_GE(ca->cnt, 2u) << cwnd;
    }
}

TEST_F(Cubic, IdleTimeMovesTheEpochForwardButNotPastNow)
{
    const u32 now = tcp_jiffies32();
    ca->epoch_start = now - 500;
    tp->lsndtime = now - 200;
    ops->cwnd_event(sk, CA_EVENT_TX_START);
    EXPECT_NEAR(double(s32(ca->epoch_start - (now - 300))), 0.0, 1.0);
    ca->epoch_start = now - 100;
    tp->lsndtime = now - 300;
    ops->cwnd_event(sk, CA_EVENT_TX_START);
    EXPECT_FALSE(after(ca->epoch_start, tcp_jiffies32()));
    // Other events leave the epoch alone; so does no epoch.
    ca->epoch_start = now - 500;
    ops->cwnd_event(sk, CA_EVENT_CWND_RESTART);
    EXPECT_EQ(ca->epoch_start, now - 500);
    ca->epoch_start = 0;
    ops->cwnd_event(sk, CA_EVENT_TX_START);
    EXPECT_EQ(ca->epoch_start, 0u);
}

// ---- Parameters ----

// A parameter's value as its file shows it.
std::string cubic_param(const char* name)
{
    for (const kernel_param* kp = __start___param; kp < __stop___param; kp++)
        if (std::string(kp->name) == std::string("tcp_cubic.") + name) {
            char buf[64] = {};
            int n = kp->ops->get(buf, kp);
            return std::string(buf, n > 0 ? size_t(n) : 0);
        }
    ADD_FAILURE() << "no parameter tcp_cubic." << name;
    return {};
}

const kernel_param* cubic_kparam(const char* name)
{
    for (const kernel_param* kp = __start___param; kp < __stop___param; kp++)
        if (std::string(kp->name) == std::string("tcp_cubic.") + name)
            return kp;
    ADD_FAILURE() << "no parameter tcp_cubic." << name;
    return nullptr;
}

// beta scales windows as a fraction of 1024 and divides the constants by
// 1024 - beta: a value outside 0 to 1023 is refused with EINVAL, on the
// command line and in the parameter file, and the value before it kept.
TEST_F(Cubic, BetaTakesOnlyWhatItsArithmeticCan)
{
    struct beta_case {
        const char* value;
        bool taken;
        u32 ssthresh_of_100;  // the threshold after a loss at 100, when taken
    };
    const beta_case cases[] = {
        {"1023", true, 99},          {"1024", false, 0},  {"1025", false, 0}, {"2147483647", false, 0},
        {"4294967295", false, 0},   {"-1", false, 0},    {"0", true, 2},      {"512", true, 50},
    };
    const kernel_param* kp = cubic_kparam("beta");
    ASSERT_NE(kp, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string before = cubic_param("beta");
        std::string line = std::string("tcp_cubic.beta=") + c.value;
        char* err = parse_args("Booting kernel", line.data(), __start___param,
                               unsigned(__stop___param - __start___param), -1, -1, nullptr, nullptr);
        EXPECT_EQ(err == nullptr, c.taken);
        EXPECT_EQ(cubic_param("beta"), c.taken ? std::string(c.value) + "\n" : before);
        // A write of the parameter file goes through the same check.
        EXPECT_EQ(kp->ops->set(c.value, kp), c.taken ? 0 : -EINVAL);
        if (!c.taken)
            continue;
        cubictcp_set_constants();
        tcp_snd_cwnd_set(tp, 100);
        ca->last_max_cwnd = 0;
        EXPECT_EQ(ops->ssthresh(sk), c.ssthresh_of_100);
    }
    test_support::apply_boot_params("tcp_cubic.beta=717");
    cubictcp_set_constants();
}

// A beta below 205 makes beta_scale 3 or less: for a window of 2 the
// friendliness step is then less than a segment and must still end.
TEST_F(Cubic, ASmallBetaStillEndsTheFriendlinessCount)
{
    test_support::apply_boot_params("tcp_cubic.beta=100");
    cubictcp_set_constants();
    *ca = bictcp{};
    ca->last_max_cwnd = 10;
    tcp_snd_cwnd_set(tp, 2);
    tp->snd_ssthresh = 1;
    tp->snd_cwnd_cnt = 0;
    tp->is_cwnd_limited = true;
    ops->cong_avoid(sk, 0, 4);
    EXPECT_GE(ca->cnt, 1u);
    test_support::apply_boot_params("tcp_cubic.beta=717");
    cubictcp_set_constants();
}

// bic_scale scales the curve (C = bic_scale * 10 / 1024) and divides 2^40
// by bic_scale * 10 in an int: a value outside 1 to INT_MAX / 10 is
// refused with EINVAL and the value before it kept. A value taken puts the
// plateau of an epoch that starts 30 segments below W_max at
// K = cbrt(30 / C) seconds.
TEST_F(Cubic, BicScaleTakesOnlyWhatItsArithmeticCan)
{
    struct scale_case {
        const char* value;
        bool taken;
    };
    const scale_case cases[] = {
        {"0", false},         {"-1", false},         {"-41", false},        {"214748365", false},
        {"2147483647", false}, {"4294967295", false}, {"1", true},           {"20", true},
        {"214748364", true},  {"41", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string before = cubic_param("bic_scale");
        std::string line = std::string("tcp_cubic.bic_scale=") + c.value;
        char* err = parse_args("Booting kernel", line.data(), __start___param,
                               unsigned(__stop___param - __start___param), -1, -1, nullptr, nullptr);
        EXPECT_EQ(err == nullptr, c.taken);
        EXPECT_EQ(cubic_param("bic_scale"), c.taken ? std::string(c.value) + "\n" : before);
        if (!c.taken)
            continue;
        cubictcp_set_constants();
        *ca = bictcp{};
        ca->last_max_cwnd = 100;
        tcp_snd_cwnd_set(tp, 70);
        tp->snd_ssthresh = 1;
        tp->snd_cwnd_cnt = 0;
        tp->is_cwnd_limited = true;
        ops->cong_avoid(sk, 0, 1);
        const double k = 1024 * std::cbrt(30 * 1024.0 / (10.0 * std::stod(c.value)));
        EXPECT_NEAR(double(ca->k_time), k, 1 + k / 50);
    }
    test_support::apply_boot_params("tcp_cubic.bic_scale=41");
    cubictcp_set_constants();
    // The defaults again give the curve the oracle's table holds.
    EXPECT_EQ(cubic_param("bic_scale"), "41\n");
    EXPECT_EQ(cubic_root(1000000), 100u);
}

// ---- RTT samples and HyStart ----

TEST_F(Cubic, SamplesWithinASecondOfAReductionDoNotLowerTheMinimum)
{
    ca->delay_min = 50000;
    ca->epoch_start = tcp_jiffies32() - HZ / 2;
    ack_sample s = {.pkts_acked = 1, .rtt_us = 20000, .in_flight = 1};
    ops->pkts_acked(sk, &s);
    EXPECT_EQ(ca->delay_min, 50000u);
    ca->epoch_start = tcp_jiffies32() - 2 * HZ;
    ops->pkts_acked(sk, &s);
    EXPECT_EQ(ca->delay_min, 20000u);
    s.rtt_us = -1;
    ca->delay_min = 50000;
    ops->pkts_acked(sk, &s);
    EXPECT_EQ(ca->delay_min, 50000u);
    s.rtt_us = 0;
    ops->pkts_acked(sk, &s);
    EXPECT_EQ(ca->delay_min, 1u);
}

// Slow start at 32 segments in a HyStart round that began at start_us.
void hystart_round(struct sock* sk, u32 start_us)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_snd_cwnd_set(tp, 32);
    tp->snd_ssthresh = ~0u >> 1;
    tp->snd_una = 1000;
    tp->snd_nxt = 50000;
    tp->tcp_mstamp = start_us;
    bictcp* ca = inet_csk_ca<bictcp>(sk);
    *ca = bictcp{};
    ca->round_start = ca->last_ack = start_us;
    ca->end_seq = 50000;
    ca->curr_rtt = ~0u;
}

TEST_F(Cubic, AnAckTrainAsLongAsHalfTheMinimumRttEndsUnpacedSlowStart)
{
    sk->sk_pacing_status = SK_PACING_NONE;
    sk->sk_pacing_rate = 0;
    struct train_case {
        u32 train_us;
        bool found;
    };
    // delay_min 40 ms: unpaced, the train needs more than 20 ms.
    const train_case cases[] = {{19000, false}, {20000, false}, {20001, true}};
    for (const auto& c : cases) {
        hystart_round(sk, 1000000);
        ca->delay_min = 40000;
        ca->sample_cnt = 0;
        bool found = false;
        // ACKs 1 ms apart up to the train's length.
        for (u32 t = 1000; t <= c.train_us && !found; t += 1000) {
            tp->tcp_mstamp = 1000000 + t;
            ack_sample s = {.pkts_acked = 1, .rtt_us = 40000, .in_flight = 30};
            ops->pkts_acked(sk, &s);
            found = ca->found;
        }
        if (!found && c.train_us % 1000) {
            tp->tcp_mstamp = 1000000 + c.train_us;
            ack_sample s = {.pkts_acked = 1, .rtt_us = 40000, .in_flight = 30};
            ops->pkts_acked(sk, &s);
        }
        EXPECT_EQ(bool(ca->found), c.found) << c.train_us;
        EXPECT_EQ(tp->snd_ssthresh, c.found ? 32u : ~0u >> 1) << c.train_us;
    }
}

TEST_F(Cubic, AMinimumRttRisingPastItsMarginEndsSlowStart)
{
    sk->sk_pacing_status = SK_PACING_NONE;
    struct delay_case {
        u32 delay_min, rtt;
        bool found;
    };
    // The margin is delay_min / 8 held within 4 to 16 ms.
    const delay_case cases[] = {
        {10000, 14000, false}, {10000, 14001, true},   {80000, 90000, false},
        {80000, 90001, true},  {200000, 216000, false}, {200000, 216001, true},
    };
    for (const auto& c : cases) {
        hystart_round(sk, 1000000);
        ca->delay_min = c.delay_min;
        // ACKs spaced too far for a train: only the delay signal counts.
        for (int i = 0; i < 9; i++) {
            tp->tcp_mstamp = 1000000 + u32(i + 1) * 5000;
            ack_sample s = {.pkts_acked = 1, .rtt_us = s32(c.rtt), .in_flight = 30};
            ops->pkts_acked(sk, &s);
        }
        EXPECT_EQ(bool(ca->found), c.found) << c.delay_min << " " << c.rtt;
    }
}

}  // namespace
}  // namespace congtest
