// CUBIC congestion control, the system's default: after a reduction the
// window grows along a cubic curve of the time since then, flat around the
// window where the loss happened (W_max) and steep far from it; a
// Reno-friendly estimate keeps it from growing slower than Reno would, and
// HyStart ends slow start when ACK trains stretch or delays rise.
//
// Everything runs under the socket lock of the connection whose private
// area (ca_priv) holds the state; the parameters are plain words that the
// parameter files may change at any time.
#include <orvek/bitops.h>
#include <orvek/btf.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/math64.h>
#include <orvek/moduleparam.h>
#include <orvek/kernel.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

constexpr int BICTCP_BETA_SCALE = 1024;  // scale of beta
constexpr int BICTCP_HZ = 10;            // time in units of 1/1024 s
constexpr u32 HYSTART_ACK_TRAIN = 0x1, HYSTART_DELAY = 0x2;
constexpr u8 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4000, HYSTART_DELAY_MAX = 16000;  // µs

constexpr int DEFAULT_BETA = 717, DEFAULT_BIC_SCALE = 41;

int fast_convergence = 1;
int beta = DEFAULT_BETA;
int initial_ssthresh = 0;
int bic_scale = DEFAULT_BIC_SCALE;
int tcp_friendliness = 1;
int hystart = 1;
int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
int hystart_low_window = 16;
int hystart_ack_delta_us = 2000;

// Computed once at registration from beta and bic_scale.
u32 cube_rtt_scale;
u32 beta_scale;
u64 cube_factor;

}  // namespace

module_param_prefixed("tcp_cubic.", fast_convergence, fast_convergence, int, 0644);
namespace {

// beta is a fraction of 1024 that scales windows and divides the constants
// by 1024 - beta: only 0 to 1023 can be taken, anything else is refused
// with EINVAL and the value kept, at boot and in the parameter file alike.
int cubictcp_beta_set(const char* val, const kernel_param* kp)
{
    return param_set_uint_minmax(val, kp, 0, BICTCP_BETA_SCALE - 1);
}

const kernel_param_ops cubictcp_beta_ops = {0, cubictcp_beta_set, param_get_int, nullptr};

// bic_scale scales the curve and divides 2^40 as bic_scale * 10 in an int:
// only 1 to INT_MAX / 10 can be taken (0 divides by zero, a negative scale
// turns the curve into nonsense, a larger one overflows), anything else is
// refused with EINVAL and the value kept.
int cubictcp_bic_scale_set(const char* val, const kernel_param* kp)
{
    return param_set_uint_minmax(val, kp, 1, INT_MAX / 10);
}

const kernel_param_ops cubictcp_bic_scale_ops = {0, cubictcp_bic_scale_set, param_get_int, nullptr};

}  // namespace

__module_param_call("tcp_cubic.", beta, &cubictcp_beta_ops, &beta, 0644, -1, 0);
module_param_prefixed("tcp_cubic.", initial_ssthresh, initial_ssthresh, int, 0644);
__module_param_call("tcp_cubic.", bic_scale, &cubictcp_bic_scale_ops, &bic_scale, 0444, -1, 0);
module_param_prefixed("tcp_cubic.", tcp_friendliness, tcp_friendliness, int, 0644);
module_param_prefixed("tcp_cubic.", hystart, hystart, int, 0644);
module_param_prefixed("tcp_cubic.", hystart_detect, hystart_detect, int, 0644);
module_param_prefixed("tcp_cubic.", hystart_low_window, hystart_low_window, int, 0644);
module_param_prefixed("tcp_cubic.", hystart_ack_delta_us, hystart_ack_delta_us, int, 0644);

namespace {

void bictcp_reset(bictcp* ca)
{
    memset(ca, 0, offsetof(bictcp, unused));
    ca->found = 0;
}

u32 bictcp_clock_us(const struct sock* sk) { return u32(tcp_sk(sk)->tcp_mstamp); }

void bictcp_hystart_reset(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = inet_csk_ca<bictcp>(sk);
    ca->round_start = ca->last_ack = bictcp_clock_us(sk);
    ca->end_seq = tp->snd_nxt;
    ca->curr_rtt = ~0u;
    ca->sample_cnt = 0;
}

void cubictcp_init(struct sock* sk)
{
    bictcp* ca = inet_csk_ca<bictcp>(sk);
    bictcp_reset(ca);
    if (hystart)
        bictcp_hystart_reset(sk);
    else if (initial_ssthresh)
        tcp_sk(sk)->snd_ssthresh = u32(initial_ssthresh);
}

// The idle time before a restart of transmission is not growth time: the
// epoch moves forward by it (never past now).
void cubictcp_cwnd_event(struct sock* sk, enum tcp_ca_event event)
{
    if (event != CA_EVENT_TX_START)
        return;
    tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = inet_csk_ca<bictcp>(sk);
    u32 now = tcp_jiffies32();
    s32 delta = s32(now - tp->lsndtime);
    if (ca->epoch_start && delta > 0) {
        ca->epoch_start += u32(delta);
        if (after(ca->epoch_start, now))
            ca->epoch_start = now;
    }
}

// ---- Cube root ----

// cbrt(x * 2^18) - 1 for x = 0..63, tuned.
constexpr u8 cube_root_table[64] = {
    0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
    157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
    200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
    231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

}  // namespace

// The cube root from the table's estimate and one Newton-Raphson step.
u32 cubic_root(u64 a)
{
    u32 b = u32(fls64(a));
    if (b < 7)
        return (u32(cube_root_table[u32(a)]) + 35) >> 6;
    b = ((b * 84) >> 8) - 1;
    u32 shift = u32(a >> (b * 3));
    u32 x = u32((u32(cube_root_table[shift]) + 10) << b) >> 6;
    x = 2 * x + u32(div64_u64(a, u64(x) * u64(x - 1)));
    return (x * 341) >> 10;
}

u32 bictcp_target(const bictcp* ca, u32 now)
{
    // t: where the curve will be a minimum RTT from now, in 1/1024 s.
    u64 t = u64(s64(s32(now - ca->epoch_start)));
    t += usecs_to_jiffies(ca->delay_min);
    t = div64_u64(t << BICTCP_HZ, HZ);
    u64 offs = t < ca->k_time ? ca->k_time - t : t - ca->k_time;
    u32 delta = u32((cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
    return t < ca->k_time ? ca->origin_point - delta : ca->origin_point + delta;
}

namespace {

// The growth rate cnt for the current window: the cubic target a round
// trip ahead, and the Reno-friendly estimate.
void bictcp_update(bictcp* ca, u32 cwnd, u32 acked)
{
    u32 now = tcp_jiffies32();
    ca->ack_cnt += acked;
    if (ca->last_cwnd == cwnd && s32(now - ca->last_time) <= s32(HZ / 32))
        return;
    // Within one jiffy the target cannot move; only the Reno estimate may.
    if (!(ca->epoch_start && now == ca->last_time)) {
        ca->last_cwnd = cwnd;
        ca->last_time = now;
        if (ca->epoch_start == 0) {
            ca->epoch_start = now;
            ca->ack_cnt = acked;
            ca->tcp_cwnd = cwnd;
            if (ca->last_max_cwnd <= cwnd) {
                ca->k_time = 0;
                ca->origin_point = cwnd;
            } else {
                ca->k_time = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
                ca->origin_point = ca->last_max_cwnd;
            }
        }
        u32 target = bictcp_target(ca, now);
        if (target > cwnd)
            ca->cnt = cwnd / (target - cwnd);
        else
            ca->cnt = 100 * cwnd;  // hardly any growth near the plateau
        // Before any loss the window grows by at least 5% per round trip.
        if (ca->last_max_cwnd == 0 && ca->cnt > 20)
            ca->cnt = 20;
    }
    if (tcp_friendliness) {
        // At least 1: a small beta gives a scale of 3 or less, which for a
        // small window would make d 0 and the loop endless.
        u32 d = max<u32>((cwnd * beta_scale) >> 3, 1);
        while (ca->ack_cnt > d) {
            ca->ack_cnt -= d;
            ca->tcp_cwnd++;
        }
        if (ca->tcp_cwnd > cwnd) {
            u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
            if (ca->cnt > max_cnt)
                ca->cnt = max_cnt;
        }
    }
    if (ca->cnt < 2)
        ca->cnt = 2;
}

void cubictcp_cong_avoid(struct sock* sk, u32 ack, u32 acked)
{
    tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = inet_csk_ca<bictcp>(sk);
    if (!tcp_is_cwnd_limited(sk))
        return;
    if (tcp_in_slow_start(tp)) {
        acked = tcp_slow_start(tp, acked);
        if (!acked)
            return;
    }
    bictcp_update(ca, tcp_snd_cwnd(tp), acked);
    tcp_cong_avoid_ai(tp, ca->cnt, acked);
}

u32 cubictcp_recalc_ssthresh(struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = inet_csk_ca<bictcp>(sk);
    u32 cwnd = tcp_snd_cwnd(tp);
    ca->epoch_start = 0;
    // Fast convergence: a flow that lost below its last W_max releases
    // bandwidth to newer flows by aiming lower.
    if (cwnd < ca->last_max_cwnd && fast_convergence)
        ca->last_max_cwnd = (cwnd * u32(BICTCP_BETA_SCALE + beta)) / (2 * BICTCP_BETA_SCALE);
    else
        ca->last_max_cwnd = cwnd;
    u32 ssthresh = (cwnd * u32(beta)) / BICTCP_BETA_SCALE;
    return ssthresh > 2 ? ssthresh : 2;
}

void cubictcp_state(struct sock* sk, u8 new_state)
{
    if (new_state == TCP_CA_Loss) {
        bictcp_reset(inet_csk_ca<bictcp>(sk));
        bictcp_hystart_reset(sk);
    }
}

// The ACK delay a paced sender's TSO bursts add to an ACK train (µs), at
// most 1 ms.
u32 hystart_ack_delay(const struct sock* sk)
{
    unsigned long rate = READ_ONCE(sk->sk_pacing_rate);
    if (!rate)
        return 0;
    u64 delay = div64_u64(u64(sk->sk_gso_max_size) * 4 * USEC_PER_SEC, rate);
    return delay < USEC_PER_MSEC ? u32(delay) : u32(USEC_PER_MSEC);
}

void hystart_update(struct sock* sk, u32 delay)
{
    tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = inet_csk_ca<bictcp>(sk);
    if (after(tp->snd_una, ca->end_seq))
        bictcp_hystart_reset(sk);
    if (tcp_snd_cwnd(tp) < u32(hystart_low_window))
        return;
    if (hystart_detect & HYSTART_ACK_TRAIN) {
        u32 now = bictcp_clock_us(sk);
        // A train of closely spaced ACKs as long as the minimum RTT means
        // the window already fills the path.
        if (s32(now - ca->last_ack) <= hystart_ack_delta_us) {
            ca->last_ack = now;
            u32 threshold = ca->delay_min + hystart_ack_delay(sk);
            // Unpaced, the train comes back in half the time.
            if (sk->sk_pacing_status == SK_PACING_NONE)
                threshold >>= 1;
            if (now - ca->round_start > threshold) {
                ca->found = 1;
                tp->snd_ssthresh = tcp_snd_cwnd(tp);
            }
        }
    }
    if (hystart_detect & HYSTART_DELAY) {
        // A round whose best RTT is clearly above the minimum means a queue
        // is building.
        if (ca->curr_rtt > delay)
            ca->curr_rtt = delay;
        if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
            ca->sample_cnt++;
        } else {
            u32 eta = clamp(ca->delay_min >> 3, HYSTART_DELAY_MIN, HYSTART_DELAY_MAX);
            if (ca->curr_rtt > ca->delay_min + eta) {
                ca->found = 1;
                tp->snd_ssthresh = tcp_snd_cwnd(tp);
            }
        }
    }
}

void cubictcp_acked(struct sock* sk, const ack_sample* sample)
{
    const tcp_sock* tp = tcp_sk(sk);
    bictcp* ca = inet_csk_ca<bictcp>(sk);
    if (sample->rtt_us < 0)
        return;
    // Right after a reduction the queue drains: its RTTs say nothing.
    if (ca->epoch_start && s32(tcp_jiffies32() - ca->epoch_start) < s32(HZ))
        return;
    u32 delay = sample->rtt_us ? u32(sample->rtt_us) : 1;
    if (ca->delay_min == 0 || ca->delay_min > delay)
        ca->delay_min = delay;
    if (!ca->found && tcp_in_slow_start(tp) && hystart)
        hystart_update(sk, delay);
}

tcp_congestion_ops cubictcp = {
    .ssthresh = cubictcp_recalc_ssthresh,
    .cong_avoid = cubictcp_cong_avoid,
    .set_state = cubictcp_state,
    .cwnd_event = cubictcp_cwnd_event,
    .pkts_acked = cubictcp_acked,
    .undo_cwnd = tcp_reno_undo_cwnd,
    .name = "cubic",
    .init = cubictcp_init,
};

// CUBIC's functions offered to BPF congestion controls. The image carries
// no kernel type information, so no function has an id and the set is
// empty: registering it changes nothing until it does.
constinit btf_id_flags_set tcp_cubic_check_kfunc_ids = {0, 0};
const btf_kfunc_id_set tcp_cubic_kfunc_set = {nullptr, &tcp_cubic_check_kfunc_ids, nullptr};

int cubictcp_register()
{
    cubictcp_set_constants();
    int ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_STRUCT_OPS, &tcp_cubic_kfunc_set);
    if (ret < 0)
        return ret;
    return tcp_register_congestion_control(&cubictcp);
}

}  // namespace

// beta and bic_scale divide the constants below; their setters keep them
// to what the divisions can take (beta below 1024, bic_scale from 1).
void cubictcp_set_constants()
{
    beta_scale = u32(8 * (BICTCP_BETA_SCALE + beta) / 3 / (BICTCP_BETA_SCALE - beta));
    cube_rtt_scale = u32(bic_scale * 10);
    // 2^40 / (bic_scale * 10): the curve's K in 1/1024 s from W_max - cwnd.
    cube_factor = div64_u64(1ull << (10 + 3 * BICTCP_HZ), u64(u32(bic_scale * 10)));
}

device_initcall(cubictcp_register);

}  // namespace orvek
