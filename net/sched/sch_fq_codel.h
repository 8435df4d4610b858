// fq_codel's records, shared by its source and its tests.
#pragma once

#include <orvek/list.h>
#include <orvek/pkt_sched.h>
#include <orvek/types.h>

namespace orvek {

struct tcf_proto;

// CoDel time: nanoseconds >> 10 (1024 ns units), compared wrapping.
constexpr unsigned CODEL_SHIFT = 10;
constexpr u32 CODEL_DISABLED_THRESHOLD = 0x7FFFFFFF;

// Option attributes (inside TCA_OPTIONS).
enum {
    TCA_FQ_CODEL_UNSPEC,
    TCA_FQ_CODEL_TARGET,
    TCA_FQ_CODEL_LIMIT,
    TCA_FQ_CODEL_INTERVAL,
    TCA_FQ_CODEL_ECN,
    TCA_FQ_CODEL_FLOWS,
    TCA_FQ_CODEL_QUANTUM,
    TCA_FQ_CODEL_CE_THRESHOLD,
    TCA_FQ_CODEL_DROP_BATCH_SIZE,
    TCA_FQ_CODEL_MEMORY_LIMIT,
    TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR,
    TCA_FQ_CODEL_CE_THRESHOLD_MASK,
    TCA_FQ_CODEL_MAX = TCA_FQ_CODEL_CE_THRESHOLD_MASK,
};

struct codel_vars {
    u32 count;
    u32 lastcount;
    bool dropping;
    u16 inv_sqrt;  // 1/sqrt(count) in 0.16 fixed point
    u32 above_target_until;
    u32 drop_next;
    u32 ldelay;
};

// A flow's CoDel state at rest: no drops, no dropping episode, never above target.
inline void codel_vars_init(codel_vars* vars) { *vars = {}; }

struct flow_queue {
    sk_buff* head;
    sk_buff* tail;
    list_head flow_link;  // on new_flows, old_flows, or self-linked when idle
    int deficit;
    codel_vars cvars;
};

struct fq_codel_data {
    tcf_proto* filter_list;  // RCU
    struct tcf_block* block;
    flow_queue* flows;
    u32* backlogs;
    u32 flows_cnt;
    u32 quantum;
    u32 drop_batch_size;
    u32 memory_limit;
    u32 target;
    u32 ce_threshold;
    u32 interval;
    u32 mtu;
    bool ecn;
    u8 ce_threshold_selector;
    u8 ce_threshold_mask;
    u32 cstats_maxpacket;
    u32 drop_count;
    u32 drop_len;
    u32 ecn_mark;
    u32 ce_mark;
    u32 memory_usage;
    u32 drop_overmemory;
    u32 drop_overlimit;
    u32 new_flow_count;
    list_head new_flows;
    list_head old_flows;
};

// Extended statistics (TCA_STATS_APP), host byte order.
constexpr u32 FQ_CODEL_XSTATS_QDISC = 0;
constexpr u32 FQ_CODEL_XSTATS_CLASS = 1;
struct fq_codel_xstats {
    u32 type;
    u32 maxpacket;
    u32 drop_overlimit;
    u32 ecn_mark;
    u32 new_flow_count;
    u32 new_flows_len;
    u32 old_flows_len;
    u32 ce_mark;
    u32 memory_usage;
    u32 drop_overmemory;
};
static_assert(sizeof(fq_codel_xstats) == 40);
struct fq_codel_class_xstats {
    u32 type;
    s32 deficit;
    u32 ldelay;
    u32 count;
    u32 lastcount;
    u32 dropping;
    s32 drop_next;
    u32 pad[3];
};
static_assert(sizeof(fq_codel_class_xstats) == 40);

u32 codel_get_time();
void codel_newton_step(codel_vars* vars);
u32 codel_control_law(u32 t, u32 interval, u32 inv_sqrt);
bool INET_ECN_set_ce(sk_buff* skb);
void fq_codel_read_xstats(Qdisc* sch, fq_codel_xstats* st);
// A flow's queue counters and extended record: -1 for no such class.
int fq_codel_flow_stats(Qdisc* sch, unsigned long cl, gnet_stats_queue* qs, fq_codel_class_xstats* xs);

}  // namespace orvek
