// "fq_codel": packets are hashed into a fixed table of flows served by
// deficit round robin, new flows first; each flow runs the CoDel
// controlled-delay law, dropping (or CE-marking) packets that waited longer
// than the target for longer than an interval, at a rate growing with the
// square root of the drop count. Overflow drops a batch from the fattest
// flow.
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/gen_stats.h>
#include <orvek/if_vlan.h>
#include <orvek/init.h>
#include <orvek/inet_ecn.h>
#include <orvek/iphdr.h>
#include <orvek/ipv6.h>
#include <orvek/math.h>
#include <orvek/netdevice.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/vmalloc.h>
#include "sch_fq_codel.h"

namespace orvek {

// ---- CoDel arithmetic ---------------------------------------------------------------------

u32 codel_get_time() { return u32(ktime_get_ns() >> CODEL_SHIFT); }

// One Newton step towards 1 / sqrt(count): new = old * (3 - count * old * old) / 2. inv_sqrt is a
// 16-bit fraction in which 0xFFFF is just under 1. The step is close enough while count moves by
// one at a time.
void codel_newton_step(codel_vars* vars)
{
    u64 invsqrt = u64(vars->inv_sqrt) << 16;
    u64 invsqrt2 = (invsqrt * invsqrt) >> 32;
    // A fat-flow drop can raise count far in one go; the step then leaves
    // its range (count * x2 above 3 << 32 wraps). Restart from
    // 65536 / sqrt(count), rounded down: the largest g with g * g * count
    // <= 2^32. (65536 / floor(sqrt(count)) would start up to an eighth too
    // high between squares and leave the drops spaced too closely.)
    if (u64(vars->count) * invsqrt2 >= (3ull << 32)) {
        // With count 4 and inv_sqrt still 0xFFFF the product is near 4 << 32, so the restart
        // applies: int_sqrt64(1 << 30) is 32768, exactly one half, and the step below leaves it
        // there.
        u32 start = int_sqrt64((1ull << 32) / vars->count);
        vars->inv_sqrt = u16(start > 0xFFFF ? 0xFFFF : start);
        invsqrt = u64(vars->inv_sqrt) << 16;
        invsqrt2 = (invsqrt * invsqrt) >> 32;
    }
    u64 val = (3ull << 32) - u64(vars->count) * invsqrt2;
    val >>= 2;
    // The earlier shift by 2 keeps this product within 64 bits. The shift here removes the 32
    // fraction bits, less those 2, plus 1 for the halving in the formula.
    val = (val * invsqrt) >> (32 - 2 + 1);
    vars->inv_sqrt = u16(val >> 16);
}

// Returns t + interval / sqrt(count), using the stored reciprocal in place of a division. With
// inv_sqrt 32768, which belongs to count 4, the next drop comes half an interval after t.
u32 codel_control_law(u32 t, u32 interval, u32 inv_sqrt)
{
    return t + u32((u64(interval) * (u64(inv_sqrt) << 16)) >> 32);
}

namespace {

// Times are u32 and wrap, so they are compared by the sign of their difference. With a = 5 and b =
// 0xFFFFFFFB the difference is 10, and a is rightly the later one. This holds while the two are
// less than 2^31 units apart.
bool codel_time_after(u32 a, u32 b) { return s32(a - b) > 0; }
bool codel_time_before(u32 a, u32 b) { return s32(a - b) < 0; }
bool codel_time_after_eq(u32 a, u32 b) { return s32(a - b) >= 0; }

// The product is formed in 64 bits, since 5000000 us times 1000 no longer fits in 32. The shift
// rounds down, as does the way back, so a dumped time can be slightly below the one configured.
u32 us_to_codel(u32 us) { return u32((u64(us) * 1000) >> CODEL_SHIFT); }
u32 codel_to_us(u32 t) { return u32((u64(t) << CODEL_SHIFT) / 1000); }

// Per-packet state kept in the control block while the packet sits in a flow. enqueue_time gives
// the waiting time at dequeue; mem_usage records what was charged to memory_usage, so that exactly
// that amount is taken off again.
struct fq_codel_skb_cb {
    u32 enqueue_time;
    u32 mem_usage;
};
static_assert(sizeof(fq_codel_skb_cb) <= sizeof(qdisc_skb_cb::data));
fq_codel_skb_cb* codel_cb(const sk_buff* skb)
{
    return reinterpret_cast<fq_codel_skb_cb*>(qdisc_skb_cb(skb)->data);
}

fq_codel_data* priv(Qdisc* q) { return static_cast<fq_codel_data*>(qdisc_priv(q)); }

// Idle means linked on neither list, which is not the same as empty: a flow emptied by
// fq_codel_drop stays linked until __fq_codel_dequeue visits it.
bool flow_idle(const flow_queue* f) { return list_empty(&f->flow_link); }

// ---- CE marking -----

// The network protocol past up to seven stacked VLAN tags carried in the
// payload after the Ethernet header; 0 when a tag cannot be read.
u16 ecn_network_protocol(const sk_buff* skb)
{
    u16 proto = skb_vlan_tag_present(skb) ? be16_to_cpu(skb->vlan_proto) : be16_to_cpu(skb->protocol);
    unsigned int off = ETH_HLEN;  // the first in-payload tag follows the Ethernet header
    if (skb_vlan_tag_present(skb))
        proto = be16_to_cpu(skb->protocol);
    // Each round reads four bytes: two of tag control, then the protocol of what follows. The
    // depth bound ends the walk on a packet made of nothing but tags, and the tag protocol is then
    // returned, which no caller treats as IP.
    for (int depth = 0; depth < 7 && (proto == ETH_P_8021Q || proto == ETH_P_8021AD); depth++) {
        u8 tag[4];
        if (skb_copy_bits(skb, int(off), tag, 4))
            return 0;
        proto = u16((tag[2] << 8) | tag[3]);
        off += 4;
    }
    return proto;
}

// Updates a ones-complement checksum for one changed 16-bit word without summing the header again.
// With check 0x1234 and a word going from 0x4502 to 0x4503, the sum is 0xEDCB + 0xBAFD + 0x4503 =
// 0x1EDCB, folded to 0xEDCC, and its complement is 0x1233.
u16 csum16_replace(u16 check, u16 old_word, u16 new_word)
{
    u32 sum = u32(u16(~check)) + u32(u16(~old_word)) + new_word;
    sum = (sum & 0xFFFF) + (sum >> 16);
    // The first fold can itself carry, as 0x1FFFF becomes 0x10000, so a second one is needed.
    sum = (sum & 0xFFFF) + (sum >> 16);
    return u16(~sum);
}

}  // namespace

// Sets CE on an ECN-capable IPv4 or IPv6 packet: true when it is marked.
bool INET_ECN_set_ce(sk_buff* skb)
{
    u16 proto = ecn_network_protocol(skb);
    u8* nh = skb_network_header(skb);
    if (proto == ETH_P_IP) {
        // The whole fixed header must lie in the linear data, as it is read and written through
        // plain pointers. Otherwise the packet counts as not markable, and codel_dequeue drops it
        // instead.
        if (nh < skb->data || nh + sizeof(iphdr) > skb_tail_pointer(skb))
            return false;
        // Byte access: the header need not be aligned.
        u8 ecn = nh[1] & INET_ECN_MASK;
        if (ecn == INET_ECN_NOT_ECT)
            return false;
        // Already marked, perhaps by an earlier hop. That counts as success, so the caller
        // delivers the packet rather than dropping it.
        if (ecn == INET_ECN_CE)
            return true;
        // The word holding the TOS byte, in memory order, before and after;
        // the ones-complement sum is independent of byte order.
        u16 old_word, new_word, check;
        memcpy(&old_word, nh, 2);
        nh[1] |= INET_ECN_CE;
        memcpy(&new_word, nh, 2);
        memcpy(&check, nh + 10, 2);
        check = csum16_replace(check, old_word, new_word);
        memcpy(nh + 10, &check, 2);
        return true;
    }
    if (proto == ETH_P_IPV6) {
        if (nh < skb->data || nh + sizeof(ipv6hdr) > skb_tail_pointer(skb))
            return false;
        // The first IPv6 word holds the version in 4 bits, the traffic class in 8 and the flow
        // label in 20, so the two ECN bits sit at bits 20 and 21.
        u32 word = get_unaligned_be32(nh);
        u32 ecn_bits = u32(INET_ECN_MASK) << 20;
        if (!(word & ecn_bits))
            return false;
        be32 from = cpu_to_be32(word);
        be32 to = cpu_to_be32(word | ecn_bits);
        memcpy(nh, &to, 4);
        // IPv6 has no header checksum to absorb the change, so a sum over the whole packet must be
        // corrected by the old and new word. In IPv4 the updated check field cancels the changed
        // TOS byte, and such a sum stays valid.
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_add(csum_sub(skb->csum, __wsum(from)), __wsum(to));
        return true;
    }
    return false;
}

namespace {

// The DS field of an IPv4 or IPv6 packet, or -1 when it cannot be read.
int packet_dsfield(const sk_buff* skb)
{
    u16 proto = ecn_network_protocol(skb);
    const u8* nh = skb_network_header(skb);
    if (proto == ETH_P_IP && nh >= skb->data && nh + sizeof(iphdr) <= skb_tail_pointer(skb))
        return nh[1];
    if (proto == ETH_P_IPV6 && nh >= skb->data && nh + sizeof(ipv6hdr) <= skb_tail_pointer(skb))
        return u8(get_unaligned_be32(nh) >> 20);
    return -1;
}

// ---- Flows -----

unsigned int fq_codel_hash(const fq_codel_data* q, sk_buff* skb)
{
    // Scales the 32-bit hash to 0 ... flows_cnt - 1 by a multiplication, with no need for a power
    // of two. Hash 0x80000000 with 1024 flows gives 512.
    return unsigned((u64(skb_get_hash(skb)) * q->flows_cnt) >> 32);
}

// The flow number (1 ... flows_cnt), or 0 for a packet that is consumed:
// *qerr then says how.
unsigned int fq_codel_classify(sk_buff* skb, Qdisc* sch, int* qerr)
{
    fq_codel_data* q = priv(sch);
    // A priority naming this instance selects a flow directly; default
    // instances have no handle, so it applies only to a handle given.
    if (sch->handle && TC_H_MAJ(skb->priority) == sch->handle && TC_H_MIN(skb->priority) > 0 &&
        TC_H_MIN(skb->priority) <= q->flows_cnt)
        return TC_H_MIN(skb->priority);
    tcf_proto* filter = rcu_dereference(q->filter_list);
    if (!filter)
        return fq_codel_hash(q, skb) + 1;
    *qerr = NET_XMIT_SUCCESS | NET_XMIT_BYPASS;
    tcf_result res{};
    int result = tcf_classify(skb, nullptr, filter, &res, false);
    // A negative result means that no filter matched. Once filters are attached there is no
    // fallback to the hash: the packet ends at the final return 0 and is dropped.
    if (result >= 0) {
        switch (result) {
        case TC_ACT_STOLEN:
        case TC_ACT_QUEUED:
        case TC_ACT_TRAP:
            *qerr = NET_XMIT_SUCCESS | NET_XMIT_STOLEN;
            [[fallthrough]];
        case TC_ACT_SHOT:
            return 0;
        default:
            break;
        }
        // A minor of 0 also passes this test, and returning it means drop. The preset *qerr then
        // carries the bypass flag, so fq_codel_enqueue counts the drop.
        if (TC_H_MIN(res.classid) <= q->flows_cnt)
            return TC_H_MIN(res.classid);
    }
    return 0;
}

// The flow must not be empty. When the last packet leaves, tail keeps its old value, which does no
// harm because flow_queue_add looks at head to decide whether the flow is empty.
sk_buff* dequeue_head(flow_queue* flow)
{
    sk_buff* skb = flow->head;
    flow->head = skb->next;
    skb->next = nullptr;
    return skb;
}

void flow_queue_add(flow_queue* flow, sk_buff* skb)
{
    if (!flow->head)
        flow->head = skb;
    else
        flow->tail->next = skb;
    flow->tail = skb;
    skb->next = nullptr;
}

// Finds the flow with the most queued bytes by a scan of the whole table, then drops from its
// head. That scan is why packets go in batches: its cost is shared by up to max_packets drops.
// Returns the flow's index so that the caller can tell whether its own flow was hit.
unsigned int fq_codel_drop(Qdisc* sch, unsigned int max_packets, sk_buff** to_free)
{
    fq_codel_data* q = priv(sch);
    u32 maxbacklog = 0;
    unsigned int idx = 0;
    for (unsigned int i = 0; i < q->flows_cnt; i++) {
        if (q->backlogs[i] > maxbacklog) {
            maxbacklog = q->backlogs[i];
            idx = i;
        }
    }
    // Dropping stops once half of the flow's bytes are gone, even if the batch is not used up.
    // With 40000 bytes of 1000-byte packets and a batch of 64, 20 packets go.
    u32 threshold = maxbacklog >> 1;
    flow_queue* flow = &q->flows[idx];
    unsigned int len = 0, mem = 0, i = 0;
    do {
        sk_buff* skb = dequeue_head(flow);
        len += qdisc_pkt_len(skb);
        mem += codel_cb(skb)->mem_usage;
        __qdisc_drop(skb, to_free);
    } while (++i < max_packets && len < threshold && flow->head);
    // Raising the CoDel count as well makes later drops on this flow come closer together.
    flow->cvars.count += i;
    q->backlogs[idx] -= len;
    q->memory_usage -= mem;
    sch->qstats.drops += i;
    sch->qstats.backlog -= len;
    sch->q.qlen -= i;
    return idx;
}

int fq_codel_enqueue(sk_buff* skb, Qdisc* sch, sk_buff** to_free)
{
    fq_codel_data* q = priv(sch);
    int ret = 0;
    unsigned int idx = fq_codel_classify(skb, sch, &ret);
    if (idx == 0) {
        if (ret & NET_XMIT_BYPASS)
            qdisc_qstats_drop(sch);
        __qdisc_drop(skb, to_free);
        return ret;
    }
    idx--;
    codel_cb(skb)->enqueue_time = codel_get_time();
    flow_queue* flow = &q->flows[idx];
    flow_queue_add(flow, skb);
    q->backlogs[idx] += qdisc_pkt_len(skb);
    qdisc_qstats_backlog_inc(sch, skb);
    // A flow on neither list joins the new ones with a full quantum. One still linked keeps its
    // place and its deficit, so sending more does not earn it a second turn.
    if (flow_idle(flow)) {
        list_add_tail(&flow->flow_link, &q->new_flows);
        q->new_flow_count++;
        flow->deficit = int(q->quantum);
    }
    // Saved now, because fq_codel_drop may pick this very packet.
    u32 pkt_len = qdisc_pkt_len(skb);
    codel_cb(skb)->mem_usage = skb->truesize;
    q->memory_usage += skb->truesize;
    bool memory_limited = q->memory_usage > q->memory_limit;
    // The packet is already queued at this point, so qlen and the memory sum include it. An
    // overflow is answered by dropping from the fattest flow, and that need not be the flow of
    // this packet.
    if (++sch->q.qlen <= sch->limit && !memory_limited)
        return NET_XMIT_SUCCESS;
    // The counters are read before and after the drop, so the differences are what was really
    // removed: 10 packets before and 4 after give 6.
    unsigned int prev_backlog = sch->qstats.backlog;
    unsigned int prev_qlen = sch->q.qlen;
    unsigned int fat = fq_codel_drop(sch, q->drop_batch_size, to_free);
    prev_qlen -= sch->q.qlen;
    prev_backlog -= sch->qstats.backlog;
    q->drop_overlimit += prev_qlen;
    if (memory_limited)
        q->drop_overmemory += prev_qlen;
    // The enqueuing flow itself overflowed: the parents never counted this
    // packet, so they lose one less.
    if (fat == idx) {
        qdisc_tree_reduce_backlog(sch, int(prev_qlen) - 1, int(prev_backlog - pkt_len));
        return NET_XMIT_CN;
    }
    qdisc_tree_reduce_backlog(sch, int(prev_qlen), int(prev_backlog));
    return NET_XMIT_SUCCESS;
}

// ---- CoDel on one flow -----

struct codel_ctx {
    Qdisc* sch;
    flow_queue* flow;
};

// Takes the next packet of one flow and undoes all the accounting of fq_codel_enqueue: the flow's
// backlog, the memory charge, and the instance's qlen and backlog. It decides nothing about drops.
sk_buff* dequeue_func(codel_ctx* c)
{
    fq_codel_data* q = priv(c->sch);
    flow_queue* flow = c->flow;
    if (!flow->head)
        return nullptr;
    sk_buff* skb = dequeue_head(flow);
    unsigned int idx = unsigned(flow - q->flows);
    q->backlogs[idx] -= qdisc_pkt_len(skb);
    q->memory_usage -= codel_cb(skb)->mem_usage;
    c->sch->q.qlen--;
    qdisc_qstats_backlog_dec(c->sch, skb);
    return skb;
}

// True when the packet's flow has been over target for a full interval. above_target_until is 0
// while the delay is fine; otherwise it holds the time from which dropping may start. A null
// packet, meaning an empty flow, resets it.
bool codel_should_drop(const sk_buff* skb, Qdisc* sch, codel_vars* vars, const fq_codel_data* q, u32 now)
{
    if (!skb) {
        vars->above_target_until = 0;
        return false;
    }
    vars->ldelay = now - codel_cb(skb)->enqueue_time;
    if (unlikely(qdisc_pkt_len(skb) > q->cstats_maxpacket))
        const_cast<fq_codel_data*>(q)->cstats_maxpacket = qdisc_pkt_len(skb);
    // The backlog tested is that of the whole instance, not of this flow. With no more than one
    // full frame waiting, a drop could not shorten the queue usefully, so the delay is accepted.
    if (codel_time_before(vars->ldelay, q->target) || sch->qstats.backlog <= q->mtu) {
        vars->above_target_until = 0;
        return false;
    }
    // The first packet over the target only starts the clock. One good packet before the interval
    // ends clears it, so a short burst causes no drop.
    if (vars->above_target_until == 0) {
        vars->above_target_until = now + q->interval;
        return false;
    }
    return codel_time_after(now, vars->above_target_until);
}

// dequeue_func has already taken the packet out of this instance's counters. drop_count and
// drop_len gather what the parents still have to be told by report_codel_drops.
void codel_drop(sk_buff* skb, Qdisc* sch)
{
    fq_codel_data* q = priv(sch);
    q->drop_len += qdisc_pkt_len(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    sch->qstats.drops++;
    q->drop_count++;
}

// Returns the flow's next packet that survives CoDel, or null when the flow is empty. Outside the
// dropping state one drop or mark opens it; inside, further ones follow at the times in drop_next
// until a packet is no longer over the target.
sk_buff* codel_dequeue(Qdisc* sch, flow_queue* flow)
{
    fq_codel_data* q = priv(sch);
    codel_vars* vars = &flow->cvars;
    codel_ctx ctx{sch, flow};
    sk_buff* skb = dequeue_func(&ctx);
    if (!skb) {
        vars->dropping = false;
        return nullptr;
    }
    u32 now = codel_get_time();
    bool drop = codel_should_drop(skb, sch, vars, q, now);
    if (vars->dropping) {
        if (!drop) {
            vars->dropping = false;
        } else {
            // drop_next moves on from its own last value, not from now, so a late dequeue catches
            // up and can drop several packets in one call.
            while (vars->dropping && codel_time_after_eq(now, vars->drop_next)) {
                vars->count++;
                codel_newton_step(vars);
                // A marked packet has given its signal and is delivered, so the loop ends here
                // instead of going on to the next one.
                if (q->ecn && INET_ECN_set_ce(skb)) {
                    q->ecn_mark++;
                    vars->drop_next = codel_control_law(vars->drop_next, q->interval, vars->inv_sqrt);
                    goto end;
                }
                codel_drop(skb, sch);
                skb = dequeue_func(&ctx);
                // A drop may have emptied the flow. The null packet then yields false, which
                // leaves the dropping state and ends the loop.
                if (!codel_should_drop(skb, sch, vars, q, now))
                    vars->dropping = false;
                else
                    vars->drop_next = codel_control_law(vars->drop_next, q->interval, vars->inv_sqrt);
            }
        }
    } else if (drop) {
        if (q->ecn && INET_ECN_set_ce(skb)) {
            q->ecn_mark++;
        } else {
            codel_drop(skb, sch);
            skb = dequeue_func(&ctx);
            drop = codel_should_drop(skb, sch, vars, q, now);
        }
        vars->dropping = true;
        // delta is the number of drops that the last dropping state added. If it ended less than
        // 16 intervals ago, the rate resumes from there: with lastcount 1 and count 6 the new
        // state starts at count 5. After a longer pause it starts from 1.
        u32 delta = vars->count - vars->lastcount;
        if (delta > 1 && codel_time_before(now - vars->drop_next, 16 * q->interval)) {
            vars->count = delta;
            codel_newton_step(vars);
        } else {
            vars->count = 1;
            // The largest value the field can hold, just under 1, which is 1 / sqrt(1) for the
            // count set above.
            vars->inv_sqrt = 0xFFFF;
        }
        vars->lastcount = vars->count;
        vars->drop_next = codel_control_law(now, q->interval, vars->inv_sqrt);
    }
end:
    // This mark is independent of the dropping state: it goes by the delay of the packet about to
    // be delivered, which codel_should_drop left in ldelay.
    if (skb && codel_time_after(vars->ldelay, q->ce_threshold)) {
        bool applies = true;
        // A zero mask means that every packet qualifies. With mask 0x03 and selector 0x01 only
        // packets whose two ECN bits are 01 do; a DS field that cannot be read never matches.
        if (q->ce_threshold_mask) {
            int ds = packet_dsfield(skb);
            applies = ds >= 0 && (u8(ds) & q->ce_threshold_mask) == q->ce_threshold_selector;
        }
        if (applies && INET_ECN_set_ce(skb))
            q->ce_mark++;
    }
    return skb;
}

// Picks the flow to serve, new flows before old ones, and lets CoDel choose the packet. Null means
// that both lists are empty. Drops made on the way are not yet reported, so each caller must do
// that afterwards.
sk_buff* __fq_codel_dequeue(Qdisc* sch)
{
    fq_codel_data* q = priv(sch);
    for (;;) {
        list_head* head = &q->new_flows;
        if (list_empty(head)) {
            head = &q->old_flows;
            if (list_empty(head))
                return nullptr;
        }
        flow_queue* flow = list_first_entry(head, flow_queue, flow_link);
        // A flow that has used up its quantum gets another and goes to the back of the old list.
        // With quantum 1514 and packets of 1500, the deficit runs 1514, 14, -1486, and after the
        // refill 28.
        if (flow->deficit <= 0) {
            flow->deficit += int(q->quantum);
            list_move_tail(&flow->flow_link, &q->old_flows);
            continue;
        }
        sk_buff* skb = codel_dequeue(sch, flow);
        if (!skb) {
            // An emptied new flow passes through the old list before it is unlinked. Unlinked at
            // once, it would count as new again on its next packet, and a trickle of packets could
            // keep the old flows waiting.
            if (head == &q->new_flows && !list_empty(&q->old_flows))
                list_move_tail(&flow->flow_link, &q->old_flows);
            else
                list_del_init(&flow->flow_link);
            continue;
        }
        qdisc_bstats_update(sch, skb);
        flow->deficit -= int(qdisc_pkt_len(skb));
        return skb;
    }
}

// Tells the parents about all CoDel drops since the last report in one call, then clears the sums
// so that no drop is reported twice.
void report_codel_drops(Qdisc* sch)
{
    fq_codel_data* q = priv(sch);
    if (q->drop_count) {
        qdisc_tree_reduce_backlog(sch, int(q->drop_count), int(q->drop_len));
        q->drop_count = 0;
        q->drop_len = 0;
    }
}

sk_buff* fq_codel_dequeue(Qdisc* sch)
{
    sk_buff* skb = __fq_codel_dequeue(sch);
    report_codel_drops(sch);
    return skb;
}

// Choosing a packet changes deficits and CoDel state, so it cannot be done without a real dequeue.
// The packet is parked on requeue_list, where a second peek finds it. fq_codel_dequeue does not
// look there, so whoever peeked must take it from that list.
sk_buff* fq_codel_peek(Qdisc* sch)
{
    sk_buff* skb = skb_peek(&sch->requeue_list);
    if (skb)
        return skb;
    skb = __fq_codel_dequeue(sch);
    if (skb) {
        __skb_queue_head(&sch->requeue_list, skb);
        // The parked packet still belongs to this instance, so the qlen and backlog that
        // dequeue_func took off are put back.
        qdisc_qstats_backlog_inc(sch, skb);
        sch->q.qlen++;
    }
    report_codel_drops(sch);
    return skb;
}

void rtnl_free_flow(sk_buff* head)
{
    while (head) {
        sk_buff* next = head->next;
        head->next = nullptr;
        rtnl_kfree_skbs(head, head);
        head = next;
    }
}

// Empties each flow and returns it to the idle state with fresh CoDel variables. After a failed
// fq_codel_init flows_cnt is 0, so the table is not touched.
void fq_codel_reset(Qdisc* sch)
{
    fq_codel_data* q = priv(sch);
    INIT_LIST_HEAD(&q->new_flows);
    INIT_LIST_HEAD(&q->old_flows);
    for (unsigned int i = 0; i < q->flows_cnt; i++) {
        flow_queue* flow = &q->flows[i];
        rtnl_free_flow(flow->head);
        flow->head = flow->tail = nullptr;
        INIT_LIST_HEAD(&flow->flow_link);
        codel_vars_init(&flow->cvars);
    }
    if (q->backlogs)
        memset(q->backlogs, 0, q->flows_cnt * sizeof(u32));
    q->memory_usage = 0;
}

// By attribute number: all u32 but the selector and its mask.
const nla_policy fq_codel_policy[TCA_FQ_CODEL_MAX + 1] = {
    {},
    {nla_kind_u32}, {nla_kind_u32}, {nla_kind_u32}, {nla_kind_u32}, {nla_kind_u32},
    {nla_kind_u32}, {nla_kind_u32}, {nla_kind_u32}, {nla_kind_u32},
    {nla_kind_u8}, {nla_kind_u8},
};

// Also called by fq_codel_init, before the flow table exists. The checks on flow count and quantum
// come before the lock, so a refused request changes no setting.
int fq_codel_change(Qdisc* sch, nlattr* opt, netlink_ext_ack* extack)
{
    ASSERT_RTNL();  // the root lock is taken under RTNL
    fq_codel_data* q = priv(sch);
    nlattr* tb[TCA_FQ_CODEL_MAX + 1];
    int err = __nla_parse(tb, TCA_FQ_CODEL_MAX, static_cast<const nlattr*>(nla_data(opt)), nla_len(opt),
                          fq_codel_policy, nla_validate_liberal, nullptr);
    if (err < 0)
        return err;
    if (tb[TCA_FQ_CODEL_FLOWS]) {
        // The table is sized once. After it has been allocated, even a request for the same number
        // of flows is refused.
        if (q->flows)
            return -EINVAL;
        u32 flows = nla_get_u32(tb[TCA_FQ_CODEL_FLOWS]);
        if (!flows || flows > 65536)
            return -EINVAL;
    }
    if (tb[TCA_FQ_CODEL_QUANTUM] && nla_get_u32(tb[TCA_FQ_CODEL_QUANTUM]) > (1u << 20)) {
        nl_set_err_msg(extack, "Invalid quantum");
        return -EINVAL;
    }
    sk_buff* dropped = nullptr;
    {
        spin_bh_guard g(qdisc_lock(sch));
        if (tb[TCA_FQ_CODEL_FLOWS])
            q->flows_cnt = nla_get_u32(tb[TCA_FQ_CODEL_FLOWS]);
        if (tb[TCA_FQ_CODEL_TARGET])
            q->target = us_to_codel(nla_get_u32(tb[TCA_FQ_CODEL_TARGET]));
        if (tb[TCA_FQ_CODEL_CE_THRESHOLD])
            q->ce_threshold = us_to_codel(nla_get_u32(tb[TCA_FQ_CODEL_CE_THRESHOLD]));
        if (tb[TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR])
            q->ce_threshold_selector = nla_get_u8(tb[TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR]);
        if (tb[TCA_FQ_CODEL_CE_THRESHOLD_MASK])
            q->ce_threshold_mask = nla_get_u8(tb[TCA_FQ_CODEL_CE_THRESHOLD_MASK]);
        if (tb[TCA_FQ_CODEL_INTERVAL])
            q->interval = us_to_codel(nla_get_u32(tb[TCA_FQ_CODEL_INTERVAL]));
        if (tb[TCA_FQ_CODEL_LIMIT])
            sch->limit = nla_get_u32(tb[TCA_FQ_CODEL_LIMIT]);
        if (tb[TCA_FQ_CODEL_ECN])
            q->ecn = !!nla_get_u32(tb[TCA_FQ_CODEL_ECN]);
        if (tb[TCA_FQ_CODEL_QUANTUM])
            q->quantum = max(256u, nla_get_u32(tb[TCA_FQ_CODEL_QUANTUM]));
        if (tb[TCA_FQ_CODEL_DROP_BATCH_SIZE])
            q->drop_batch_size = max(1u, nla_get_u32(tb[TCA_FQ_CODEL_DROP_BATCH_SIZE]));
        if (tb[TCA_FQ_CODEL_MEMORY_LIMIT])
            q->memory_limit = min(1u << 31, nla_get_u32(tb[TCA_FQ_CODEL_MEMORY_LIMIT]));
        // Trims the queue to limits that may just have been lowered. During the first setup
        // nothing is queued, so the loop ends before it could reach the missing table.
        while (sch->q.qlen > sch->limit || q->memory_usage > q->memory_limit) {
            sk_buff* skb = __skb_dequeue(&sch->requeue_list);
            if (skb) {
                qdisc_qstats_backlog_dec(sch, skb);
                sch->q.qlen--;
            } else {
                // This call can drop packets by CoDel too. They land in the same two sums, so the
                // single report below covers both sorts.
                skb = __fq_codel_dequeue(sch);
            }
            if (!skb)
                break;
            q->drop_len += qdisc_pkt_len(skb);
            q->drop_count++;
            // Packets are only chained here and freed after the root lock is released, which keeps
            // the locked section short.
            skb->next = dropped;
            dropped = skb;
        }
        qdisc_tree_reduce_backlog(sch, int(q->drop_count), int(q->drop_len));
        q->drop_count = 0;
        q->drop_len = 0;
    }
    rtnl_free_flow(dropped);
    return 0;
}

void fq_codel_destroy(Qdisc* sch)
{
    fq_codel_data* q = priv(sch);
    tcf_block_put(q->block);
    kvfree(q->backlogs);
    kvfree(q->flows);
    q->backlogs = nullptr;
    q->flows = nullptr;
}

// The defaults are set and the lists made valid before the options are read, so fq_codel_change
// only overrides what was given. The table is allocated last, when the number of flows is settled.
int fq_codel_init(Qdisc* sch, nlattr* opt, netlink_ext_ack* extack)
{
    fq_codel_data* q = priv(sch);
    net_device* dev = qdisc_dev(sch);
    u32 quantum = clamp(dev->mtu + dev->hard_header_len, 256u, 1u << 20);
    sch->limit = 10 * 1024;
    q->flows_cnt = 1024;
    // 32 << 17 is 4194304 bytes, or 4 MiB.
    q->memory_limit = 32u << 17;
    q->drop_batch_size = 64;
    q->quantum = quantum;
    // Stays at the device's frame size when an option changes the quantum, since codel_should_drop
    // uses it as the size of one frame.
    q->mtu = quantum;
    q->target = us_to_codel(5000);
    q->interval = us_to_codel(100000);
    q->ce_threshold = CODEL_DISABLED_THRESHOLD;
    q->ecn = true;
    INIT_LIST_HEAD(&q->new_flows);
    INIT_LIST_HEAD(&q->old_flows);
    int err;
    if (opt) {
        err = fq_codel_change(sch, opt, extack);
        if (err)
            goto init_failure;
    }
    err = tcf_block_get(&q->block, &q->filter_list, sch, extack);
    if (err)
        goto init_failure;
    if (!q->flows) {
        q->flows = static_cast<flow_queue*>(kvzalloc(q->flows_cnt * sizeof(flow_queue), GFP_KERNEL));
        q->backlogs = static_cast<u32*>(kvzalloc(q->flows_cnt * sizeof(u32), GFP_KERNEL));
        if (!q->flows || !q->backlogs) {
            kvfree(q->flows);
            kvfree(q->backlogs);
            q->flows = nullptr;
            q->backlogs = nullptr;
            err = -ENOMEM;
            goto init_failure;
        }
        // Zeroed memory is not a valid empty list. Without this flow_idle would be false and
        // fq_codel_enqueue would never link the flow for service.
        for (unsigned int i = 0; i < q->flows_cnt; i++)
            INIT_LIST_HEAD(&q->flows[i].flow_link);
    }
    if (sch->limit >= 1)
        sch->flags |= QF_CAN_BYPASS;
    else
        sch->flags &= ~QF_CAN_BYPASS;
    return 0;
init_failure:
    // With a count of 0 the loops over the table, as in fq_codel_reset, do nothing.
    q->flows_cnt = 0;
    return err;
}

int fq_codel_dump(Qdisc* sch, sk_buff* skb)
{
    fq_codel_data* q = priv(sch);
    nlattr* opts = nla_nest_start_noflag(skb, TCA_OPTIONS);
    if (!opts)
        return -1;
    if (nla_put_u32(skb, TCA_FQ_CODEL_TARGET, codel_to_us(q->target)) ||
        nla_put_u32(skb, TCA_FQ_CODEL_LIMIT, sch->limit) ||
        nla_put_u32(skb, TCA_FQ_CODEL_INTERVAL, codel_to_us(q->interval)) ||
        nla_put_u32(skb, TCA_FQ_CODEL_ECN, q->ecn) || nla_put_u32(skb, TCA_FQ_CODEL_QUANTUM, q->quantum) ||
        nla_put_u32(skb, TCA_FQ_CODEL_DROP_BATCH_SIZE, q->drop_batch_size) ||
        nla_put_u32(skb, TCA_FQ_CODEL_MEMORY_LIMIT, q->memory_limit) ||
        nla_put_u32(skb, TCA_FQ_CODEL_FLOWS, q->flows_cnt))
        goto nla_put_failure;
    // The three threshold attributes are left out while the threshold is disabled, so a reader
    // sees their absence rather than the special value.
    if (q->ce_threshold != CODEL_DISABLED_THRESHOLD &&
        (nla_put_u32(skb, TCA_FQ_CODEL_CE_THRESHOLD, codel_to_us(q->ce_threshold)) ||
         nla_put_u8(skb, TCA_FQ_CODEL_CE_THRESHOLD_SELECTOR, q->ce_threshold_selector) ||
         nla_put_u8(skb, TCA_FQ_CODEL_CE_THRESHOLD_MASK, q->ce_threshold_mask)))
        goto nla_put_failure;
    return nla_nest_end(skb, opts);
nla_put_failure:
    nla_nest_cancel(skb, opts);
    return -1;
}

u32 list_length(const list_head* head)
{
    u32 n = 0;
    for (const list_head* p = head->next; p != head; p = p->next)
        n++;
    return n;
}

}  // namespace

void fq_codel_read_xstats(Qdisc* sch, fq_codel_xstats* st)
{
    fq_codel_data* q = priv(sch);
    *st = {};
    st->type = FQ_CODEL_XSTATS_QDISC;
    st->maxpacket = q->cstats_maxpacket;
    st->drop_overlimit = q->drop_overlimit;
    st->ecn_mark = q->ecn_mark;
    st->new_flow_count = q->new_flow_count;
    st->ce_mark = q->ce_mark;
    st->memory_usage = q->memory_usage;
    st->drop_overmemory = q->drop_overmemory;
    // The list walks follow links that enqueue and dequeue change, so they need the root lock.
    spin_bh_guard g(qdisc_lock(sch));
    st->new_flows_len = list_length(&q->new_flows);
    st->old_flows_len = list_length(&q->old_flows);
}

namespace {

int fq_codel_dump_stats(Qdisc* sch, stats_dump* d)
{
    ASSERT_RTNL();  // the root lock is taken under RTNL
    fq_codel_xstats st;
    fq_codel_read_xstats(sch, &st);
    return gnet_stats_copy_app(d, &st, sizeof(st));
}

Qdisc* fq_codel_leaf(Qdisc*, unsigned long) { return nullptr; }
unsigned long fq_codel_find(Qdisc*, u32) { return 0; }
unsigned long fq_codel_bind(Qdisc*, unsigned long, u32) { return 0; }
void fq_codel_unbind(Qdisc*, unsigned long) {}

tcf_block* fq_codel_tcf_block(Qdisc* sch, unsigned long cl, netlink_ext_ack*)
{
    // Filters hang on the instance as a whole, class 0; a single flow has no block of its own.
    return cl ? nullptr : priv(sch)->block;
}

int fq_codel_dump_class(Qdisc*, unsigned long cl, sk_buff*, tcmsg* tcm)
{
    tcm_set_minor(tcm, u32(cl));
    return 0;
}

}  // namespace

int fq_codel_flow_stats(Qdisc* sch, unsigned long cl, gnet_stats_queue* qs, fq_codel_class_xstats* xs)
{
    fq_codel_data* q = priv(sch);
    *qs = {};
    *xs = {};
    // Classes are numbered from 1. Class 0 wraps to 0xFFFFFFFF here and is refused by the same
    // range test, with both results left zeroed.
    u32 idx = u32(cl - 1);
    if (idx >= q->flows_cnt)
        return -1;
    const flow_queue* flow = &q->flows[idx];
    xs->type = FQ_CODEL_XSTATS_CLASS;
    xs->deficit = flow->deficit;
    xs->ldelay = codel_to_us(flow->cvars.ldelay);
    xs->count = flow->cvars.count;
    xs->lastcount = flow->cvars.lastcount;
    xs->dropping = flow->cvars.dropping;
    if (flow->cvars.dropping) {
        // The sign is taken apart before the conversion, because codel_to_us works on unsigned
        // values. A drop that is already overdue is thus reported as a negative time.
        s32 delta = s32(flow->cvars.drop_next - codel_get_time());
        xs->drop_next = delta < 0 ? -s32(codel_to_us(u32(-delta))) : s32(codel_to_us(u32(delta)));
    }
    {
        // Flows keep no packet count, so the chain is walked, under the root lock because a
        // dequeue would change it.
        spin_bh_guard g(qdisc_lock(sch));
        for (const sk_buff* skb = flow->head; skb; skb = skb->next)
            qs->qlen++;
    }
    qs->backlog = q->backlogs[idx];
    return 0;
}

namespace {

int fq_codel_dump_class_stats(Qdisc* sch, unsigned long cl, stats_dump* d)
{
    ASSERT_RTNL();  // the root lock is taken under RTNL
    gnet_stats_queue qs;
    fq_codel_class_xstats xs;
    // A number outside the table is no error: zeroed queue figures are written and no CoDel
    // figures follow.
    if (fq_codel_flow_stats(sch, cl, &qs, &xs) < 0)
        return gnet_stats_copy_queue(d, nullptr, &qs, 0) < 0 ? -1 : 0;
    if (gnet_stats_copy_queue(d, nullptr, &qs, qs.qlen) < 0)
        return -1;
    return gnet_stats_copy_app(d, &xs, sizeof(xs));
}

void fq_codel_walk(Qdisc* sch, qdisc_walker* arg)
{
    fq_codel_data* q = priv(sch);
    if (arg->stop)
        return;
    for (unsigned int i = 0; i < q->flows_cnt; i++) {
        // An unused flow is passed over but still counted, so count and skip refer to positions in
        // the table and a resumed walk goes on at the right flow.
        if (flow_idle(&q->flows[i]) && !q->flows[i].head) {
            arg->count++;
            continue;
        }
        if (arg->count < arg->skip) {
            arg->count++;
            continue;
        }
        // The callback gets the class number, index plus 1. A negative answer ends the walk
        // without counting this flow, so it can be visited again.
        if (arg->fn(sch, i + 1, arg) < 0) {
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

const Qdisc_class_ops fq_codel_class_ops = {
    .leaf = fq_codel_leaf,
    .find = fq_codel_find,
    .walk = fq_codel_walk,
    .tcf_block = fq_codel_tcf_block,
    .bind_tcf = fq_codel_bind,
    .unbind_tcf = fq_codel_unbind,
    .dump = fq_codel_dump_class,
    .dump_stats = fq_codel_dump_class_stats,
};

}  // namespace

constinit Qdisc_ops fq_codel_qdisc_ops = {
    .cl_ops = &fq_codel_class_ops,
    .id = "fq_codel",
    .priv_size = sizeof(fq_codel_data),
    .enqueue = fq_codel_enqueue,
    .dequeue = fq_codel_dequeue,
    .peek = fq_codel_peek,
    .init = fq_codel_init,
    .reset = fq_codel_reset,
    .destroy = fq_codel_destroy,
    .change = fq_codel_change,
    .dump = fq_codel_dump,
    .dump_stats = fq_codel_dump_stats,
};

namespace {
int fq_codel_module_init() { return register_qdisc(&fq_codel_qdisc_ops); }
device_initcall(fq_codel_module_init);
}  // namespace

}  // namespace orvek
