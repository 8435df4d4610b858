// The packet scheduler's side of a network device: the queueing discipline
// record, the no-op discipline every queue starts with and the default FIFO
// one, attaching and releasing a device's disciplines, running a discipline
// to its driver, the whole-device transmit lock, and the carrier switches.
#pragma once

#include <orvek/compiler.h>
#include <orvek/flow_offload.h>
#include <orvek/list.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;
struct netdev_queue;

// Discipline flags.
constexpr unsigned int TCQ_F_BUILTIN = 0x1;
constexpr unsigned int TCQ_F_CAN_BYPASS = 0x4;
constexpr unsigned int TCQ_F_NOLOCK = 0x100;

// Discipline state bits (bit numbers).
constexpr unsigned int __QDISC_STATE_SCHED = 0;
constexpr unsigned int __QDISC_STATE_DEACTIVATED = 1;
constexpr unsigned int __QDISC_STATE_MISSED = 2;
// The running mark (state2).
constexpr unsigned int __QDISC_STATE2_RUNNING = 0;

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

// TODO(interim): the discipline record holds what the default FIFO and the
// transmit path use, until the scheduler's own record exists.
// The lock guards the queues and counters; the running mark lets one
// runner dequeue at a time; owner catches re-entry from the same CPU.
struct Qdisc {
    int (*enqueue)(sk_buff* skb, Qdisc* sch, sk_buff** to_free);
    sk_buff* (*dequeue)(Qdisc* sch);
    unsigned int flags;
    unsigned long state;
    unsigned long state2;
    Qdisc* next_sched;
    netdev_queue* dev_queue;
    int owner;
    u32 limit;
    sk_buff_head q;
    sk_buff_head gso_skb;  // frames the driver gave back, sent first
    spinlock_t lock;
    u64 bytes;
    u32 packets;
    u32 drops;
    u32 requeues;
    void* stab;  // size table: none in this build
};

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
inline u32 qdisc_qlen(const Qdisc* q) { return q->q.qlen; }
inline bool qdisc_run_begin(Qdisc* q) { return !test_and_set_bit(__QDISC_STATE2_RUNNING, &q->state2); }
inline void qdisc_run_end(Qdisc* q) { clear_bit(__QDISC_STATE2_RUNNING, &q->state2); }
inline spinlock_t* qdisc_lock(Qdisc* q) { return &q->lock; }

ORVEK_C_BEGIN
extern Qdisc noop_qdisc;
extern Qdisc noqueue_qdisc;

// Every transmit queue gets the no-op discipline as current and configured
// one; the transmit watchdog is prepared.
void dev_init_scheduler(net_device* dev);
// Attaches the configured disciplines when a device opens: the default
// FIFO of tx_queue_len frames on each queue, or none for a queueless device.
void dev_activate(net_device* dev);
// Stops the queues of a device (or a close batch linked through
// close_list) and waits for running transmissions.
void dev_deactivate(net_device* dev);
void dev_deactivate_many(list_head* head);
// Releases every discipline of a device being unregistered or moved.
void dev_shutdown(net_device* dev);
// 0, or the disciplines' refusal of the device's new queue length.
int dev_qdisc_change_tx_queue_len(net_device* dev);
// Tells the root discipline of a new number of transmit queues in use.
void dev_qdisc_change_real_num_tx(net_device* dev, unsigned int new_real_tx);
// Drops every packet a discipline holds (its lock held, bottom halves
// disabled).
void qdisc_reset(Qdisc* qdisc);
// Arms the transmit watchdog of a running device.
void __netdev_watchdog_up(net_device* dev);
// Set or clear the carrier, count the transition and fire a link-watch
// event on a change.
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
// Sends one frame list (already dequeued) to the driver: true when the
// discipline may send more.
bool sch_direct_xmit(sk_buff* skb, Qdisc* q, net_device* dev, netdev_queue* txq, spinlock_t* root_lock,
                     bool validate);
// Runs a discipline (marked running) until it is empty, its queue stops or
// its quota is used; the rest goes to the transmit softirq.
void __qdisc_run(Qdisc* q);
// Locks every transmit queue of a device and freezes them.
void netif_tx_lock(net_device* dev);
void netif_tx_unlock(net_device* dev);
// The kind new devices get: its name copied into name (at most len - 1
// characters, always terminated); and the change of it by name: 0, -EPERM
// without CAP_NET_ADMIN, -ENOENT for an unknown kind.
// TODO(interim): the one kind is the stand-in FIFO, "pfifo_fast".
void qdisc_get_default(char* name, size_t len);
int qdisc_set_default(const char* name);
// Re-offloads (add) or withdraws the scheduler's actions through an
// indirect callback that came or went.
// TODO(interim): no action is offloaded before the scheduler's actions exist.
int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t cb, void* cb_priv, bool add);
ORVEK_C_END

}  // namespace orvek
