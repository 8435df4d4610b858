// "pfifo_fast": three priority bands, each a ring of packet pointers with
// no lock of its own. A free slot holds null; the consumer clears its taken
// slots in batches to stay off the producer's cache lines.
#include <orvek/bottom_half.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/netdevice.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

constexpr int PFIFO_FAST_BANDS = 3;
constexpr u32 RING_MAX_SLOTS = 2097152;

// Priority (low four bits) to band; band 0 is served first.
constexpr u8 prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

struct packet_ring {
    int producer;
    int consumer_head;
    int consumer_tail;
    int size;
    int batch;
    sk_buff** slots;
};

struct pfifo_fast_priv {
    packet_ring band[PFIFO_FAST_BANDS];
};

pfifo_fast_priv* priv(Qdisc* q) { return static_cast<pfifo_fast_priv*>(qdisc_priv(q)); }

int ring_batch(int size) { return size >= 32 ? 16 : 1; }

sk_buff** ring_alloc_slots(u32 size)
{
    if (size > RING_MAX_SLOTS)
        return nullptr;
    return static_cast<sk_buff**>(kvzalloc(size * sizeof(sk_buff*), GFP_KERNEL));
}

bool ring_empty(const packet_ring* r) { return !r->size || !r->slots[r->consumer_head]; }

bool ring_produce(packet_ring* r, sk_buff* skb)
{
    if (!r->size || r->slots[r->producer])
        return false;
    r->slots[r->producer] = skb;
    if (++r->producer >= r->size)
        r->producer = 0;
    return true;
}

sk_buff* ring_consume(packet_ring* r)
{
    if (ring_empty(r))
        return nullptr;
    sk_buff* skb = r->slots[r->consumer_head];
    int head = r->consumer_head + 1;
    if (head - r->consumer_tail >= r->batch || head >= r->size) {
        // Clear the taken slots, the highest first, so the producer never
        // sees a free slot ahead of an occupied one.
        for (int i = head - 1; i >= r->consumer_tail; i--)
            r->slots[i] = nullptr;
        r->consumer_tail = head;
    }
    if (head >= r->size) {
        head = 0;
        r->consumer_tail = 0;
    }
    r->consumer_head = head;
    return skb;
}

// Grafted under a locked parent the instance loses its per-CPU counters and
// keeps plain ones, like any locked kind.
void count_enqueued(Qdisc* qdisc, unsigned int pkt_len)
{
    if (qdisc_is_percpu_stats(qdisc)) {
        qdisc_qstats_cpu_add(qdisc, &gnet_stats_queue::qlen, 1);
        qdisc_qstats_cpu_add(qdisc, &gnet_stats_queue::backlog, int(pkt_len));
    } else {
        qdisc->q.qlen++;
        qdisc->qstats.backlog += pkt_len;
    }
}

int pfifo_fast_enqueue(sk_buff* skb, Qdisc* qdisc, sk_buff** to_free)
{
    packet_ring* r = &priv(qdisc)->band[prio2band[skb->priority & 15]];
    unsigned int pkt_len = qdisc_pkt_len(skb);
    if (unlikely(!ring_produce(r, skb)))
        return qdisc_drop(skb, qdisc, to_free);
    count_enqueued(qdisc, pkt_len);
    return NET_XMIT_SUCCESS;
}

sk_buff* pfifo_fast_dequeue(Qdisc* qdisc)
{
    pfifo_fast_priv* p = priv(qdisc);
    bool need_retry = true;
    for (;;) {
        sk_buff* skb = nullptr;
        for (int band = 0; band < PFIFO_FAST_BANDS && !skb; band++)
            skb = ring_consume(&p->band[band]);
        if (skb) {
            qdisc_qstats_backlog_dec(qdisc, skb);
            qdisc_bstats_update(qdisc, skb);
            qdisc_qlen_dec(qdisc);
            return skb;
        }
        if (!need_retry ||
            !(test_bit(QSTATE_MISSED, &qdisc->state) || test_bit(QSTATE_DRAINING, &qdisc->state)))
            return nullptr;
        // A sender found the queue blocked and left a mark: clear it, and
        // look once more for a packet queued meanwhile.
        clear_bit(QSTATE_MISSED, &qdisc->state);
        clear_bit(QSTATE_DRAINING, &qdisc->state);
        smp_mb();
        need_retry = false;
    }
}

sk_buff* pfifo_fast_peek(Qdisc* qdisc)
{
    pfifo_fast_priv* p = priv(qdisc);
    for (packet_ring& r : p->band)
        if (!ring_empty(&r))
            return r.slots[r.consumer_head];
    return nullptr;
}

void pfifo_fast_reset(Qdisc* qdisc)
{
    pfifo_fast_priv* p = priv(qdisc);
    for (packet_ring& r : p->band) {
        if (!r.slots)
            continue;
        while (sk_buff* skb = ring_consume(&r))
            kfree_skb(skb);
    }
    // Under a locked parent the instance keeps plain counters, which the
    // reset of the instance clears.
    if (qdisc_is_percpu_stats(qdisc)) {
        gnet_stats_queue* c = per_cpu_ptr(qdisc->cpu_qstats, 0);
        c->backlog = 0;
        c->qlen = 0;
    }
}

int pfifo_fast_init(Qdisc* qdisc, nlattr*, netlink_ext_ack*)
{
    unsigned int qlen = qdisc_dev(qdisc)->tx_queue_len;
    if (!qlen)
        return -EINVAL;
    for (packet_ring& r : priv(qdisc)->band) {
        r.slots = ring_alloc_slots(qlen);
        if (!r.slots)
            return -ENOMEM;
        r.size = int(qlen);
        r.batch = ring_batch(r.size);
        r.producer = r.consumer_head = r.consumer_tail = 0;
    }
    qdisc->flags |= QF_CAN_BYPASS;
    return 0;
}

void pfifo_fast_destroy(Qdisc* qdisc)
{
    for (packet_ring& r : priv(qdisc)->band) {
        kvfree(r.slots);
        r.slots = nullptr;
    }
}

int pfifo_fast_change_tx_queue_len(Qdisc* qdisc, unsigned int new_len)
{
    // A length of 0 is allowed: the rings keep no slot and drop every
    // packet until the length grows again.
    sk_buff** fresh[PFIFO_FAST_BANDS] = {};
    for (int i = 0; i < PFIFO_FAST_BANDS; i++) {
        fresh[i] = ring_alloc_slots(new_len);
        if (!fresh[i]) {
            for (sk_buff** s : fresh)
                kvfree(s);
            return -ENOMEM;
        }
    }
    sk_buff* to_free = nullptr;
    local_bh_disable();
    for (int i = 0; i < PFIFO_FAST_BANDS; i++) {
        packet_ring* r = &priv(qdisc)->band[i];
        u32 copied = 0;
        while (sk_buff* skb = r->slots ? ring_consume(r) : nullptr) {
            if (copied < new_len) {
                fresh[i][copied++] = skb;
                continue;
            }
            // The packet no longer fits: it leaves the instance's counts
            // as a drop, freed once the rings are swapped.
            qdisc_qstats_backlog_dec(qdisc, skb);
            qdisc_qlen_dec(qdisc);
            qdisc_qstats_drop(qdisc);
            skb->next = to_free;
            to_free = skb;
        }
        kvfree(r->slots);
        r->slots = fresh[i];
        r->size = int(new_len);
        r->batch = ring_batch(r->size);
        r->producer = copied == new_len ? 0 : int(copied);
        r->consumer_head = r->consumer_tail = 0;
    }
    local_bh_enable();
    kfree_skb_list(to_free);
    return 0;
}

struct tc_prio_qopt {
    s32 bands;
    u8 priomap[16];
};
static_assert(sizeof(tc_prio_qopt) == 20);

int pfifo_fast_dump(Qdisc*, sk_buff* skb)
{
    tc_prio_qopt opt{.bands = PFIFO_FAST_BANDS, .priomap = {}};
    memcpy(opt.priomap, prio2band, sizeof(prio2band));
    if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
        return -1;
    return int(skb->len);
}

}  // namespace

constinit Qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(pfifo_fast_priv),
    .static_flags = QF_NOLOCK | QF_CPUSTATS,
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .destroy = pfifo_fast_destroy,
    .change_tx_queue_len = pfifo_fast_change_tx_queue_len,
    .dump = pfifo_fast_dump,
};

EXPORT_SYMBOL(pfifo_fast_ops);

}  // namespace orvek
