// Statistics dumps: the TCA_STATS2-style nest of basic, rate, queue and
// application records (with the flat compatibility records for old
// readers), and the rate estimator that keeps moving averages of a
// byte/packet counter pair.
#pragma once

#include <orvek/compiler.h>
#include <orvek/pkt_sched.h>
#include <orvek/spinlock.h>
#include <orvek/timer.h>
#include <orvek/types.h>

namespace orvek {

struct nlattr;

// Attributes inside the nest.
enum {
    TCA_STATS_UNSPEC,
    TCA_STATS_BASIC,
    TCA_STATS_RATE_EST,
    TCA_STATS_QUEUE,
    TCA_STATS_APP,
    TCA_STATS_RATE_EST64,
    TCA_STATS_PAD,
    TCA_STATS_BASIC_HW,
    TCA_STATS_PKT64,
};

struct gnet_stats_basic {
    u64 bytes;
    u32 packets;
    u32 pad;
};
static_assert(sizeof(gnet_stats_basic) == 16);

struct gnet_stats_rate_est {
    u32 bps;
    u32 pps;
};

struct gnet_stats_rate_est64 {
    u64 bps;
    u64 pps;
};

// The flat compatibility record.
struct tc_stats {
    u64 bytes;
    u32 packets;
    u32 drops;
    u32 overlimits;
    u32 bps;
    u32 pps;
    u32 qlen;
    u32 backlog;
    u32 pad;
};
static_assert(sizeof(tc_stats) == 40);

// The estimator's parameters (the TCA_RATE payload).
struct gnet_estimator {
    s8 interval;  // -2 ... 3: 250 ms << (interval + 2)
    u8 ewma_log;
};

struct rate_estimator {
    gnet_stats_basic_sync* bstats;
    spinlock_t* stats_lock;
    bool running;
    gnet_stats_basic_sync* cpu_bstats;
    u8 ewma_log;
    u8 intvl_log;
    u32 seq;
    u64 last_packets;
    u64 last_bytes;
    u64 avpps;
    u64 avbps;
    unsigned long next_jiffies;
    struct timer timer;
    rcu_head rcu;
};

// The dump context, on the caller's stack.
struct stats_dump {
    spinlock_t* lock;
    sk_buff* skb;
    nlattr* tail;
    int compat_tc_stats;
    int compat_xstats;
    int padattr;
    void* xstats;
    int xstats_len;
    tc_stats tc_stats_rec;
};

ORVEK_C_BEGIN
int gnet_stats_start_copy_compat(sk_buff* skb, int type, int tc_stats_type, int xstats_type, spinlock_t* lock,
                                 stats_dump* d, int padattr);
int gnet_stats_start_copy(sk_buff* skb, int type, spinlock_t* lock, stats_dump* d, int padattr);
int gnet_stats_copy_basic(stats_dump* d, gnet_stats_basic_sync* cpu, gnet_stats_basic_sync* b, bool running);
int gnet_stats_copy_basic_hw(stats_dump* d, gnet_stats_basic_sync* cpu, gnet_stats_basic_sync* b, bool running);
int gnet_stats_copy_rate_est(stats_dump* d, rate_estimator** rate_est);
int gnet_stats_copy_queue(stats_dump* d, gnet_stats_queue* cpu_q, gnet_stats_queue* q, u32 qlen);
int gnet_stats_copy_app(stats_dump* d, void* st, int len);
int gnet_stats_finish_copy(stats_dump* d);
void gnet_stats_add_basic(gnet_stats_basic_sync* bstats, gnet_stats_basic_sync* cpu, gnet_stats_basic_sync* b,
                          bool running);
void gnet_stats_add_queue(gnet_stats_queue* qstats, const gnet_stats_queue* cpu, const gnet_stats_queue* q);

// The estimator of an owner's counters: 0, -EINVAL for bad parameters,
// -ENOBUFS.
int gen_new_estimator(gnet_stats_basic_sync* bstats, gnet_stats_basic_sync* cpu_bstats,
                      rate_estimator** rate_est, spinlock_t* lock, bool running, nlattr* opt);
int gen_replace_estimator(gnet_stats_basic_sync* bstats, gnet_stats_basic_sync* cpu_bstats,
                          rate_estimator** rate_est, spinlock_t* lock, bool running, nlattr* opt);
void gen_kill_estimator(rate_estimator** rate_est);
bool gen_estimator_active(rate_estimator** rate_est);
bool gen_estimator_read(rate_estimator** rate_est, gnet_stats_rate_est64* sample);
ORVEK_C_END

}  // namespace orvek
