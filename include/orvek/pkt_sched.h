// The packet scheduler's side of a network device: the queueing discipline
// record and its kinds, the transmit engine that moves packets from a
// discipline to the driver, attaching and releasing a device's disciplines,
// the transmit watchdog, the whole-device transmit lock and the carrier
// switches.
#pragma once

#include <orvek/compiler.h>
#include <orvek/flow_offload.h>
#include <orvek/hrtimer.h>
#include <orvek/list.h>
#include <orvek/netdevice.h>
#include <orvek/percpu.h>
#include <orvek/pkt_sched_abi.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;
struct netdev_queue;
struct nlattr;
struct netlink_ext_ack;
struct module;
struct tcf_block;
struct stats_dump;
struct rate_estimator;
struct nlmsghdr;
struct net;

// Discipline flags.
constexpr u32 QF_BUILTIN = 0x1;
constexpr u32 QF_INGRESS = 0x2;
constexpr u32 QF_CAN_BYPASS = 0x4;
constexpr u32 QF_MQROOT = 0x8;
constexpr u32 QF_ONETXQUEUE = 0x10;
constexpr u32 QF_CPUSTATS = 0x20;
constexpr u32 QF_NOPARENT = 0x40;
constexpr u32 QF_INVISIBLE = 0x80;
constexpr u32 QF_NOLOCK = 0x100;
constexpr u32 QF_OFFLOADED = 0x200;

// Discipline state bits (bit numbers of `state`).
constexpr unsigned int QSTATE_SCHED = 0;
constexpr unsigned int QSTATE_DEACTIVATED = 1;
constexpr unsigned int QSTATE_MISSED = 2;
constexpr unsigned int QSTATE_DRAINING = 3;
// The run mark (bit number of `state2`).
constexpr unsigned int QSTATE2_RUNNING = 0;

// Extra enqueue results above NET_XMIT_MASK: the packet was taken by a
// filter (stolen) or dropped without the parents counting it (bypass).
constexpr int NET_XMIT_STOLEN = 0x10000;
constexpr int NET_XMIT_BYPASS = 0x20000;

// Handles: 16-bit major, 16-bit minor.
constexpr u32 TC_H_MAJ_MASK = 0xFFFF0000u;
constexpr u32 TC_H_MIN_MASK = 0x0000FFFFu;
constexpr u32 TC_H_ROOT = 0xFFFFFFFFu;
constexpr u32 TC_H_INGRESS = 0xFFFFFFF1u;
constexpr u32 TC_H_UNSPEC = 0;
constexpr u32 TC_H_MAJ(u32 h) { return h & TC_H_MAJ_MASK; }
constexpr u32 TC_H_MIN(u32 h) { return h & TC_H_MIN_MASK; }
constexpr u32 TC_H_MAKE(u32 maj, u32 min) { return (maj & TC_H_MAJ_MASK) | (min & TC_H_MIN_MASK); }

// Classifier verdicts.
constexpr int TC_ACT_UNSPEC = -1;
constexpr int TC_ACT_OK = 0;
constexpr int TC_ACT_RECLASSIFY = 1;
constexpr int TC_ACT_SHOT = 2;
constexpr int TC_ACT_PIPE = 3;
constexpr int TC_ACT_STOLEN = 4;
constexpr int TC_ACT_QUEUED = 5;
constexpr int TC_ACT_REPEAT = 6;
constexpr int TC_ACT_REDIRECT = 7;
constexpr int TC_ACT_TRAP = 8;
constexpr int TC_ACT_CONSUMED = 9;

static_assert(sizeof(tcmsg) == 20);
inline void tcm_set_minor(tcmsg* t, u32 minor) { t->tcm_handle |= TC_H_MIN(minor); }

// ---- Counters ------------------------------------------------------------------------------

// Bytes and packets; the sequence is odd while a writer updates the pair.
struct gnet_stats_basic_sync {
    u64 bytes;
    u64 packets;
    u32 seq;
};

// The queue counters (also the TCA_STATS_QUEUE payload).
struct gnet_stats_queue {
    u32 qlen;
    u32 backlog;
    u32 drops;
    u32 requeues;
    u32 overlimits;
};
static_assert(sizeof(gnet_stats_queue) == 20);

inline void gnet_stats_basic_sync_init(gnet_stats_basic_sync* b) { *b = {}; }
inline void _bstats_update(gnet_stats_basic_sync* b, u64 bytes, u64 packets)
{
    WRITE_ONCE(b->seq, b->seq + 1);
    barrier();
    b->bytes += bytes;
    b->packets += packets;
    barrier();
    WRITE_ONCE(b->seq, b->seq + 1);
}
// The pair as one consistent read.
void gnet_stats_basic_sync_read(const gnet_stats_basic_sync* b, u64* bytes, u64* packets);

// ---- The discipline record and its kind ----------------------------------------------------

struct Qdisc;

struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(Qdisc* q, unsigned long cl, qdisc_walker* w);
};

struct Qdisc_class_ops {
    u32 flags;
    netdev_queue* (*select_queue)(Qdisc* sch, tcmsg* t);
    int (*graft)(Qdisc* sch, unsigned long cl, Qdisc* n, Qdisc** old, netlink_ext_ack* extack);
    Qdisc* (*leaf)(Qdisc* sch, unsigned long cl);
    void (*qlen_notify)(Qdisc* sch, unsigned long cl);
    unsigned long (*find)(Qdisc* sch, u32 classid);
    int (*change)(Qdisc* sch, u32 classid, u32 parentid, nlattr** tca, unsigned long* arg,
                  netlink_ext_ack* extack);
    int (*del)(Qdisc* sch, unsigned long cl, netlink_ext_ack* extack);
    void (*walk)(Qdisc* sch, qdisc_walker* w);
    struct tcf_block* (*tcf_block)(Qdisc* sch, unsigned long cl, netlink_ext_ack* extack);
    unsigned long (*bind_tcf)(Qdisc* sch, unsigned long parent, u32 classid);
    void (*unbind_tcf)(Qdisc* sch, unsigned long cl);
    int (*dump)(Qdisc* sch, unsigned long cl, sk_buff* skb, tcmsg* t);
    int (*dump_stats)(Qdisc* sch, unsigned long cl, stats_dump* d);
};

struct Qdisc_ops {
    Qdisc_ops* next;
    const Qdisc_class_ops* cl_ops;
    char id[16];
    u32 priv_size;
    u32 static_flags;
    int (*enqueue)(sk_buff* skb, Qdisc* sch, sk_buff** to_free);
    sk_buff* (*dequeue)(Qdisc* sch);
    sk_buff* (*peek)(Qdisc* sch);
    int (*init)(Qdisc* sch, nlattr* arg, netlink_ext_ack* extack);
    void (*reset)(Qdisc* sch);
    void (*destroy)(Qdisc* sch);
    int (*change)(Qdisc* sch, nlattr* arg, netlink_ext_ack* extack);
    void (*attach)(Qdisc* sch);
    int (*change_tx_queue_len)(Qdisc* sch, unsigned int new_len);
    void (*change_real_num_tx)(Qdisc* sch, unsigned int new_real_tx);
    int (*dump)(Qdisc* sch, sk_buff* skb);
    int (*dump_stats)(Qdisc* sch, stats_dump* d);
    void (*ingress_block_set)(Qdisc* sch, u32 block_index);
    void (*egress_block_set)(Qdisc* sch, u32 block_index);
    u32 (*ingress_block_get)(Qdisc* sch);
    u32 (*egress_block_get)(Qdisc* sch);
    module* owner;
};

// One discipline instance; the kind's private area follows it. The lock
// guards the queues and counters of a locked kind; the run mark lets one
// runner dequeue at a time; owner catches re-entry from the same CPU.
struct Qdisc {
    int (*enqueue)(sk_buff* skb, Qdisc* sch, sk_buff** to_free);
    sk_buff* (*dequeue)(Qdisc* sch);
    u32 flags;
    u32 limit;
    const Qdisc_ops* ops;
    struct qdisc_size_table* stab;  // size table (RCU), none unless one is attached
    hlist_node hash_node;
    u32 handle;
    u32 parent;
    int depth;
    netdev_queue* dev_queue;
    rate_estimator* rate_est;  // RCU
    gnet_stats_basic_sync* cpu_bstats;  // with QF_CPUSTATS
    gnet_stats_queue* cpu_qstats;       // with QF_CPUSTATS
    refcount_t refcnt;
    sk_buff_head requeue_list;  // refused by the driver or peeked: sent first
    sk_buff_head q;             // the FIFO kinds' queue; its qlen counts the instance
    gnet_stats_basic_sync bstats;
    gnet_stats_queue qstats;
    int owner;
    unsigned long state;
    unsigned long state2;
    Qdisc* next_sched;
    sk_buff_head bad_txq_list;  // a bulk dequeue's packet for another queue
    spinlock_t lock;
    rcu_head rcu;
};

// The private area of an instance.
constexpr size_t QDISC_PRIV_OFFSET = (sizeof(Qdisc) + 7) & ~size_t(7);
inline void* qdisc_priv(Qdisc* q) { return reinterpret_cast<char*>(q) + QDISC_PRIV_OFFSET; }

// The discipline control block in sk_buff::cb.
struct qdisc_skb_cb {
    unsigned int pkt_len;
    u16 slave_dev_queue_mapping;
    u16 tc_classid;
    unsigned char data[20];
    u16 mru;
    u8 post_ct : 1;
    u8 post_ct_snat : 1;
    u8 post_ct_dnat : 1;
    int drop_reason;
};
static_assert(sizeof(qdisc_skb_cb) <= 48);
inline qdisc_skb_cb* qdisc_skb_cb(const sk_buff* skb)
{
    return reinterpret_cast<struct qdisc_skb_cb*>(const_cast<char*>(skb->cb));
}
inline unsigned int qdisc_pkt_len(const sk_buff* skb) { return qdisc_skb_cb(skb)->pkt_len; }
inline u32 qdisc_pkt_segs(const sk_buff* skb) { return skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1; }

inline spinlock_t* qdisc_lock(Qdisc* q) { return &q->lock; }
inline netdev_queue* qdisc_dev_queue(const Qdisc* q) { return q->dev_queue; }
net_device* qdisc_dev(const Qdisc* q);
inline bool qdisc_is_percpu_stats(const Qdisc* q) { return q->flags & QF_CPUSTATS; }

// The packet count of a locked kind.
inline u32 qdisc_qlen(const Qdisc* q) { return q->q.qlen; }
// The packet count of any kind (per-CPU counts summed).
inline u32 qdisc_qlen_sum(const Qdisc* q)
{
    return qdisc_is_percpu_stats(q) ? per_cpu_ptr(q->cpu_qstats, 0)->qlen + q->q.qlen : q->q.qlen;
}
inline u32 qdisc_backlog(const Qdisc* q)
{
    return qdisc_is_percpu_stats(q) ? per_cpu_ptr(q->cpu_qstats, 0)->backlog + q->qstats.backlog : q->qstats.backlog;
}
// What a statistics dump of an instance reads: its per-CPU counter records
// (null for a kind without them) and the queue length it reports, the
// counted length plus the per-CPU or the plain packet count.
struct qdisc_dump_counters {
    gnet_stats_basic_sync* cpu_bstats;
    gnet_stats_queue* cpu_qstats;
    u32 qlen;
};
inline qdisc_dump_counters qdisc_counters_for_dump(Qdisc* q)
{
    if (qdisc_is_percpu_stats(q))
        return {q->cpu_bstats, q->cpu_qstats, q->qstats.qlen + per_cpu_ptr(q->cpu_qstats, 0)->qlen};
    return {nullptr, nullptr, q->qstats.qlen + q->q.qlen};
}

// Counter updates: with per-CPU counters each one with interrupts off,
// otherwise directly under the instance's lock.
void qdisc_qstats_cpu_add(Qdisc* q, u32 gnet_stats_queue::*field, int delta);
inline void qdisc_qstats_backlog_inc(Qdisc* q, const sk_buff* skb)
{
    if (qdisc_is_percpu_stats(q))
        qdisc_qstats_cpu_add(q, &gnet_stats_queue::backlog, int(qdisc_pkt_len(skb)));
    else
        q->qstats.backlog += qdisc_pkt_len(skb);
}
inline void qdisc_qstats_backlog_dec(Qdisc* q, const sk_buff* skb)
{
    if (qdisc_is_percpu_stats(q))
        qdisc_qstats_cpu_add(q, &gnet_stats_queue::backlog, -int(qdisc_pkt_len(skb)));
    else
        q->qstats.backlog -= qdisc_pkt_len(skb);
}
inline void qdisc_qlen_inc(Qdisc* q)
{
    if (qdisc_is_percpu_stats(q))
        qdisc_qstats_cpu_add(q, &gnet_stats_queue::qlen, 1);
    else
        q->q.qlen++;
}
inline void qdisc_qlen_dec(Qdisc* q)
{
    if (qdisc_is_percpu_stats(q))
        qdisc_qstats_cpu_add(q, &gnet_stats_queue::qlen, -1);
    else
        q->q.qlen--;
}
inline void qdisc_qstats_drop(Qdisc* q)
{
    if (qdisc_is_percpu_stats(q))
        qdisc_qstats_cpu_add(q, &gnet_stats_queue::drops, 1);
    else
        q->qstats.drops++;
}
inline void qdisc_qstats_requeue(Qdisc* q)
{
    if (qdisc_is_percpu_stats(q))
        qdisc_qstats_cpu_add(q, &gnet_stats_queue::requeues, 1);
    else
        q->qstats.requeues++;
}
void qdisc_bstats_update(Qdisc* q, const sk_buff* skb);
// The summed queue counters and basic counters of an instance.
gnet_stats_queue qdisc_qstats_read(const Qdisc* q);
void qdisc_bstats_read(const Qdisc* q, u64* bytes, u64* packets);

// Puts a packet on a hook's to-free list, counted as a drop.
inline int qdisc_drop(sk_buff* skb, Qdisc* sch, sk_buff** to_free)
{
    skb->next = *to_free;
    *to_free = skb;
    qdisc_qstats_drop(sch);
    return NET_XMIT_DROP;
}
inline void __qdisc_drop(sk_buff* skb, sk_buff** to_free)
{
    skb->next = *to_free;
    *to_free = skb;
}

// The run claim around the engine and the bypass.
inline bool qdisc_run_claim(Qdisc* q)
{
    if (q->flags & QF_NOLOCK)
        return true;
    return !test_and_set_bit(QSTATE2_RUNNING, &q->state2);
}
void qdisc_run_release(Qdisc* q);
inline bool qdisc_is_running(const Qdisc* q)
{
    return !(q->flags & QF_NOLOCK) && test_bit(QSTATE2_RUNNING, &q->state2);
}

// ---- Rates and mini-qdisc pairs -----------------------------------------------------------

static_assert(sizeof(tc_ratespec) == 12);
static_assert(sizeof(tc_sizespec) == 24);

struct psched_ratecfg {
    u64 rate_bytes_ps;
    u32 mult;
    u16 overhead;
    u16 mpu;
    u8 linklayer;
    u8 shift;
};

struct psched_ppscfg {
    u64 rate_pkts_ps;
    u32 mult;
    u8 shift;
};

struct tcf_proto;
struct mini_qdisc {
    tcf_proto* filter_list;
    struct tcf_block* block;
    gnet_stats_basic_sync* cpu_bstats;
    gnet_stats_queue* cpu_qstats;
    unsigned long rcu_state;  // reusable once this grace period has ended
};

struct mini_qdisc_pair {
    mini_qdisc miniq[2];
    mini_qdisc** miniq_ptr;  // the RCU pointer the packet path reads
};

// ---- Class hash, rate and size tables, watchdog ---------------------------------------------

// The classes of a classful kind, hashed by class id.
struct Qdisc_class_hash {
    hlist_head* hash;
    u32 hashsize;
    u32 hashmask;
    u32 hashelems;
};

// At the start of every class of a kind that uses the class hash.
struct Qdisc_class_common {
    u32 classid;
    u32 filter_cnt;  // the kind's own
    hlist_node hnode;
};

inline unsigned int qdisc_class_hash(u32 id, u32 mask)
{
    id ^= id >> 8;
    id ^= id >> 4;
    return id & mask;
}

inline Qdisc_class_common* qdisc_class_find(const Qdisc_class_hash* hash, u32 id)
{
    Qdisc_class_common* cl;
    hlist_for_each_entry(cl, &hash->hash[qdisc_class_hash(id, hash->hashmask)], hnode)
        if (cl->classid == id)
            return cl;
    return nullptr;
}

// A 256-entry transmission-time table from user space; identical tables
// are shared.
struct qdisc_rate_table {
    tc_ratespec rate;
    u32 data[256];
    qdisc_rate_table* next;
    int refcnt;
};

// A table of scheduling lengths by packet length; shared like rate tables.
struct qdisc_size_table {
    rcu_head rcu;
    list_head list;
    tc_sizespec szopts;
    int refcnt;
    u16 data[];
};

// A timer with which a kind gets its root run again at a chosen time.
struct qdisc_watchdog {
    hrtimer timer;
    Qdisc* qdisc;
};

// Driver set-up requests of the scheduler (ndo_setup_tc types) and their
// records.
constexpr int TC_QUERY_CAPS = 0;
constexpr int TC_SETUP_CLSFLOWER = 3;    // a flow_cls_offload
constexpr int TC_SETUP_CLSMATCHALL = 4;  // a tc_cls_matchall_offload
constexpr int TC_SETUP_BLOCK = 6;        // a flow_block_offload
constexpr int TC_SETUP_QDISC_MQ = 10;    // a tc_mq_qopt_offload
constexpr int TC_SETUP_ROOT_QDISC = 12;
constexpr int TC_SETUP_FT = 15;          // a flow_block_offload of a flow table
constexpr u32 TC_ROOT_GRAFT = 0;
struct tc_root_qopt_offload {
    u32 command;
    u32 handle;
    bool ingress;
};
// The instance's own counters, to which a driver adds what its hardware
// counted.
struct tc_qopt_offload_stats {
    gnet_stats_basic_sync* bstats;
    gnet_stats_queue* qstats;
};
// The multiqueue root's requests: its creation and destruction, a dump of
// its counters, and a child put on one transmit queue (child handle 0: none).
enum tc_mq_command : u32 {
    TC_MQ_CREATE = 0,
    TC_MQ_DESTROY = 1,
    TC_MQ_STATS = 2,
    TC_MQ_GRAFT = 3,
};
struct tc_mq_opt_offload_graft_params {
    unsigned long queue;
    u32 child_handle;
};
struct tc_mq_qopt_offload {
    tc_mq_command command;
    u32 handle;
    union {
        tc_qopt_offload_stats stats;                  // TC_MQ_STATS
        tc_mq_opt_offload_graft_params graft_params;  // TC_MQ_GRAFT
    };
};
// A FIFO instance's requests, with its counters, to which a driver adds
// its own on TC_FIFO_STATS.
constexpr int TC_SETUP_QDISC_FIFO = 18;  // a tc_fifo_qopt_offload
enum tc_fifo_command : u32 {
    TC_FIFO_REPLACE = 0,
    TC_FIFO_DESTROY = 1,
    TC_FIFO_STATS = 2,
};
struct tc_fifo_qopt_offload {
    tc_fifo_command command;
    u32 handle;
    u32 parent;
    tc_qopt_offload_stats stats;
};
struct tc_query_caps_base {
    int type;
    void* caps;
};

// A matchall classifier request: its one rule, identified by its cookie.
enum tc_matchall_command : u32 {
    TC_CLSMATCHALL_REPLACE = 0,
    TC_CLSMATCHALL_DESTROY = 1,
};
struct tc_cls_matchall_offload {
    flow_cls_common_offload common;
    tc_matchall_command command;
    flow_rule* rule;
    flow_stats stats;
    unsigned long cookie;
};

ORVEK_C_BEGIN
extern Qdisc noop_qdisc;
extern Qdisc_ops noop_qdisc_ops;
extern Qdisc_ops noqueue_qdisc_ops;
extern Qdisc_ops pfifo_fast_ops;
extern Qdisc_ops pfifo_qdisc_ops;
extern Qdisc_ops bfifo_qdisc_ops;
extern Qdisc_ops pfifo_head_drop_qdisc_ops;
extern Qdisc_ops blackhole_qdisc_ops;
extern Qdisc_ops mq_qdisc_ops;
extern Qdisc_ops fq_codel_qdisc_ops;
// The kind that device activation gives a plain device.
extern Qdisc_ops* default_qdisc_ops;

// ---- Instances -----
Qdisc* qdisc_alloc(netdev_queue* dev_queue, const Qdisc_ops* ops, netlink_ext_ack* extack);
Qdisc* qdisc_create_dflt(netdev_queue* dev_queue, const Qdisc_ops* ops, u32 parentid, netlink_ext_ack* extack);
void qdisc_put(Qdisc* q);
void qdisc_put_unlocked(Qdisc* q);
void qdisc_destroy(Qdisc* q);
void __qdisc_destroy(Qdisc* q);
void qdisc_free_rcu(Qdisc* q);
// Drops every packet an instance holds (its lock held, bottom halves
// disabled).
void qdisc_reset(Qdisc* qdisc);

// ---- The transmit engine -----
// Runs an instance (run claimed) until it is empty, its queue stops or its
// quota is used; the rest goes to the transmit softirq.
void __qdisc_run(Qdisc* q);
// Claims, runs and releases an instance.
void qdisc_run(Qdisc* q);
// Sends one packet list (already dequeued) to the driver: true when the
// caller may dequeue more.
bool sch_direct_xmit(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq, spinlock_t* root_lock,
                     bool validate);
void qdisc_maybe_clear_missed(Qdisc* q, const netdev_queue* txq);

// ---- Devices -----
// Every queue gets noop_qdisc; the transmit watchdog is prepared.
void dev_init_scheduler(net_device* dev);
// Attaches the configured disciplines when a device opens.
void dev_activate(net_device* dev);
// Stops the queues of a device (or a close batch linked through
// close_list) and waits for running transmissions.
void dev_deactivate(net_device* dev);
void dev_deactivate_many(list_head* head);
Qdisc* dev_graft_qdisc(netdev_queue* dev_queue, Qdisc* qdisc);
// Releases every discipline of a device being unregistered or moved.
void dev_shutdown(net_device* dev);
// 0, or the disciplines' refusal of the device's new queue length.
int dev_qdisc_change_tx_queue_len(net_device* dev);
// Tells the root discipline of a new number of transmit queues in use.
void dev_qdisc_change_real_num_tx(net_device* dev, unsigned int new_real_tx);
unsigned long dev_trans_start(net_device* dev);
// Arms the transmit watchdog of a running device.
void __netdev_watchdog_up(net_device* dev);
// Set or clear the carrier, count the transition and fire a link-watch
// event on a change.
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
void netif_carrier_event(net_device* dev);
// Freezes every transmit queue of a device, and thaws them again.
void netif_tx_lock(net_device* dev);
void netif_tx_unlock(net_device* dev);
void netif_unfreeze_queues(net_device* dev);

// ---- Kinds and the default -----
// The kind new devices get: its name copied into name (at most len - 1
// characters, always terminated); and the change of it by name: 0, -EPERM
// without CAP_NET_ADMIN, -ENOENT for an unknown kind.
void qdisc_get_default(char* name, size_t len);
int qdisc_set_default(const char* name);
// Tells the parents of an instance that it lost n packets of len bytes
// (n negative: gained).
void qdisc_tree_reduce_backlog(Qdisc* sch, int n, int len);
// Adds an instance to its device's hash, and removes it (neither for a
// root or an ingress instance).
void qdisc_hash_add(Qdisc* q, bool invisible);
void qdisc_hash_del(Qdisc* q);
// The instance of a device with a handle: the root tree, then the ingress
// queue's instance; handle 0 finds nothing.
Qdisc* qdisc_lookup(net_device* dev, u32 handle);
Qdisc* qdisc_lookup_rcu(net_device* dev, u32 handle);
Qdisc* qdisc_match_from_root(Qdisc* root, u32 handle);
// Creates an instance of the kind named in tca on a queue (null with the
// error in *errp; -EAGAIN: RTNL was released to load the kind and the
// request must run again), and grafts one onto the root, the ingress queue
// (no parent) or a parent's class, with the change notified.
Qdisc* qdisc_create(net_device* dev, netdev_queue* dev_queue, u32 parent, u32 handle, nlattr** tca, int* errp,
                    netlink_ext_ack* extack);
int qdisc_graft(net_device* dev, Qdisc* parent, sk_buff* skb, nlmsghdr* n, u32 classid, Qdisc* nw, Qdisc* old,
                netlink_ext_ack* extack);
// RTNLGRP_TC messages of a replaced or deleted (old) and a new or changed
// (new) instance; one qdisc message.
int qdisc_notify(struct net* net, sk_buff* oskb, nlmsghdr* n, u32 clid, Qdisc* old, Qdisc* nw,
                 netlink_ext_ack* extack);
int tc_fill_qdisc(sk_buff* skb, Qdisc* q, u32 clid, u32 portid, u32 seq, u16 flags, int event,
                  netlink_ext_ack* extack);
// The offload helpers of kinds: a dump-time query that sets QF_OFFLOADED,
// a graft notice, and the driver's capabilities (zeroed without a driver
// answer).
int qdisc_offload_dump_helper(Qdisc* q, int type, void* type_data);
void qdisc_offload_graft_helper(net_device* dev, Qdisc* sch, Qdisc* nw, Qdisc* old, int type, void* type_data,
                                netlink_ext_ack* extack);
void qdisc_offload_query_caps(net_device* dev, int type, void* caps, unsigned int caps_len);
// Sends a packet an action redirects: one with an MRU longer than it plus
// the link header is cut into fragments first, each sent through xmit.
int sch_frag_xmit_hook(sk_buff* skb, int (*xmit)(sk_buff* skb));
int sch_fragment(struct net* net, sk_buff* skb, u16 mru, int (*xmit)(sk_buff* skb));
// Adds a kind to the registry: 0, -EEXIST or -EINVAL.
int register_qdisc(Qdisc_ops* ops);
void unregister_qdisc(Qdisc_ops* ops);
// The registered kind named by a kind attribute, with a module reference.
Qdisc_ops* qdisc_lookup_ops(const nlattr* kind);
// The class hash of a classful kind: 4 buckets to start, doubled once
// more than 3/4 full (the kind calls grow after inserting).
int qdisc_class_hash_init(Qdisc_class_hash* clhash);
void qdisc_class_hash_insert(Qdisc_class_hash* clhash, Qdisc_class_common* cl);
void qdisc_class_hash_remove(Qdisc_class_hash* clhash, Qdisc_class_common* cl);
void qdisc_class_hash_grow(Qdisc* sch, Qdisc_class_hash* clhash);
void qdisc_class_hash_destroy(Qdisc_class_hash* clhash);
// Re-points the filters of an instance's classes from classid to a new
// class handle (0: unbinds them).
void tc_bind_tclass(Qdisc* q, u32 portid, u32 clid, unsigned long cl);
// Rate tables (null with an extended message on a refusal; may set the
// caller's unknown link layer) and size tables (an error pointer).
qdisc_rate_table* qdisc_get_rtab(tc_ratespec* r, nlattr* tab, netlink_ext_ack* extack);
void qdisc_put_rtab(qdisc_rate_table* tab);
qdisc_size_table* qdisc_get_stab(nlattr* opt, netlink_ext_ack* extack);
void qdisc_put_stab(qdisc_size_table* tab);
// Stores the scheduling length of a packet by a size table.
void __qdisc_calculate_pkt_len(sk_buff* skb, const qdisc_size_table* stab);
// The watchdog of an instance: initialised on a clock, scheduled for an
// absolute time with slack, cancelled.
void qdisc_watchdog_init_clockid(qdisc_watchdog* wd, Qdisc* qdisc, int clockid);
void qdisc_watchdog_init(qdisc_watchdog* wd, Qdisc* qdisc);
void qdisc_watchdog_schedule_range_ns(qdisc_watchdog* wd, u64 expires, u64 delta_ns);
void qdisc_watchdog_cancel(qdisc_watchdog* wd);
void mq_change_real_num_tx(Qdisc* sch, unsigned int new_real_tx);
void psched_ratecfg_precompute(psched_ratecfg* r, const tc_ratespec* conf, u64 rate64);
void psched_ppscfg_precompute(psched_ppscfg* r, u64 pktrate64);
void mini_qdisc_pair_init(mini_qdisc_pair* miniqp, Qdisc* qdisc, mini_qdisc** p_miniq);
void mini_qdisc_pair_block_init(mini_qdisc_pair* miniqp, struct tcf_block* block);
// Publishes a new filter list head (none: the pointer becomes null).
void mini_qdisc_pair_swap(mini_qdisc_pair* miniqp, tcf_proto* tp_head);
// The FIFO kinds' queue operations, usable by other kinds.
sk_buff* qdisc_peek_head(Qdisc* sch);
sk_buff* qdisc_dequeue_head(Qdisc* sch);
void qdisc_reset_queue(Qdisc* sch);
// Resizes a FIFO child (0 for another kind), and creates one.
int fifo_set_limit(Qdisc* q, unsigned int limit);
Qdisc* fifo_create_dflt(Qdisc* sch, Qdisc_ops* ops, unsigned int limit, netlink_ext_ack* extack);
// Re-offloads (add) or withdraws the scheduler's actions through an
// indirect callback that came or went.
int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t cb, void* cb_priv, bool add);
ORVEK_C_END

}  // namespace orvek
