// The version-3 receive block engine: variable-sized packets packed into
// blocks, each block handed to the user whole when it is full or when the
// retire timer finds it unchanged for a period; the queue freezes while the
// block after the last closed one is still the user's.
//
// Everything here runs under the receive queue's lock: from tpacket_rcv
// (softirq) and from the retire timer.
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/ethtool_abi.h>
#include <orvek/jiffies.h>
#include <orvek/pagemap.h>
#include <orvek/rtnetlink.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/vmalloc.h>

#include "af_packet_internal.h"

namespace orvek {

namespace {

constexpr unsigned DEFAULT_RETIRE_MS = 8;
constexpr u32 RETIRE_MS_MAX = 0xffff;

constexpr unsigned align8(unsigned x) { return (x + 7) & ~7u; }

block_header* bh(char* blk) { return reinterpret_cast<block_header*>(blk); }

void flush_range(char* from, char* to)
{
    for (char* p = from; p < to; p += PAGE_SIZE)
        dcache_page_flush(is_vmalloc_addr(p) ? vmalloc_to_page(p) : virt_to_page(p));
}

char* current_block(const prb_state* p) { return p->block_vector->blocks[p->active_block]; }

void prb_open_block(prb_state* p, char* blk)
{
    block_header* h = bh(blk);
    timespec64 now;
    ktime_get_real_ts64(&now);
    h->sequence = p->next_sequence++;
    h->packet_count = 0;
    h->used_len = BLOCK_HEADER_LEN + align8(p->private_size);
    h->first_time.seconds = u32(now.tv_sec);
    h->first_time.nanoseconds = u32(now.tv_nsec);
    h->first_packet_offset = BLOCK_HEADER_LEN + align8(p->private_size);
    h->private_offset = BLOCK_HEADER_LEN;
    h->layout_version = p->state_version;
    p->block_start = blk;
    p->next_slot = blk + h->first_packet_offset;
    p->previous = p->next_slot;
    p->block_end = blk + p->block_size;
    p->frozen = 0;
    mod_timer(&p->retire_timer, jiffies + p->retire_jiffies);
    p->last_active_block = p->active_block;
}

void prb_close_block(prb_state* p, char* blk, packet_socket* po, u32 status)
{
    block_header* h = bh(blk);
    status |= RING_STATUS_USER;
    if (atomic_read(&po->drop_count))
        status |= RING_STATUS_LOSING;
    auto* last = reinterpret_cast<frame_header_v3*>(p->previous);
    last->next_offset = 0;
    if (h->packet_count) {
        h->last_time.seconds = last->seconds;
        h->last_time.nanoseconds = last->nanoseconds;
    } else {
        timespec64 now;
        ktime_get_real_ts64(&now);
        h->last_time.seconds = u32(now.tv_sec);
        h->last_time.nanoseconds = u32(now.tv_nsec);
    }
    // The packets reach memory before the status that hands the block over.
    char* end = blk + ((p->block_size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
    flush_range(blk + PAGE_SIZE, end);
    WRITE_ONCE(h->block_status, status);
    flush_range(blk, blk + 1);
    po->sk.sk_data_ready(&po->sk);
    p->active_block = u16((p->active_block + 1) % p->block_total);
}

// Opens the block now current unless the user still holds it (the queue
// then freezes): its first slot, or null.
char* prb_dispatch_next_block(prb_state* p, packet_socket* po)
{
    char* blk = current_block(p);
    if (READ_ONCE(bh(blk)->block_status) & RING_STATUS_USER) {
        p->frozen = 1;
        po->rx_stats.freezes++;
        return nullptr;
    }
    prb_open_block(p, blk);
    return p->next_slot;
}

void prb_fill_curr_block(char* curr, prb_state* p, char* blk, unsigned len)
{
    block_header* h = bh(blk);
    auto* ppd = reinterpret_cast<frame_header_v3*>(curr);
    sk_buff* skb = p->current_skb;
    packet_socket* po = p->owner;
    ppd->next_offset = align8(len);
    p->previous = curr;
    p->next_slot += align8(len);
    h->used_len += align8(len);
    h->packet_count++;
    ppd->padding = 0;
    if (skb->vlan_all) {
        ppd->vlan_tag = skb->vlan_tci;
        ppd->vlan_proto = be16_to_cpu(skb->vlan_proto);
        ppd->status = RING_STATUS_VLAN_VALID | RING_STATUS_VLAN_TPID_VALID;
    } else if (po->sk.sk_type == SOCK_DGRAM && (skb->protocol == cpu_to_be16(ETH_P_8021Q) ||
                                                 skb->protocol == cpu_to_be16(ETH_P_8021AD))) {
        ppd->vlan_tag = vlan_get_tci(skb, skb->dev);
        ppd->vlan_proto = be16_to_cpu(skb->protocol);
        ppd->status = RING_STATUS_VLAN_VALID | RING_STATUS_VLAN_TPID_VALID;
    } else {
        ppd->vlan_tag = 0;
        ppd->vlan_proto = 0;
        ppd->status = 0;
    }
    ppd->flow_hash = (p->feature_word & 1) ? skb_get_hash(skb) : 0;
}

void prb_retire_rx_blk_timer_expired(timer* t)
{
    prb_state* p = owner_of<&prb_state::retire_timer>(t);
    packet_socket* po = p->owner;
    spin_lock(&po->sk.sk_receive_queue.lock);
    if (p->stop_timer)
        goto out;
    if (p->active_block == p->last_active_block) {
        char* blk = current_block(p);
        if (!p->frozen) {
            if (!bh(blk)->packet_count)
                goto refresh;
            if (READ_ONCE(bh(blk)->block_status) == RING_STATUS_KERNEL)
                prb_close_block(p, blk, po, RING_STATUS_BLOCK_TIMEOUT);
            if (prb_dispatch_next_block(p, po))
                goto out;
            goto refresh;
        }
        if (READ_ONCE(bh(blk)->block_status) & RING_STATUS_USER)
            goto refresh;
        prb_open_block(p, blk);
        goto out;
    }
refresh:
    mod_timer(&p->retire_timer, jiffies + p->retire_jiffies);
    p->last_active_block = p->active_block;
out:
    spin_unlock(&po->sk.sk_receive_queue.lock);
}

// The retire period of a ring asked for without one: about the time a block
// takes to fill at the bound device's link speed, plus 1 ms; 8 ms without a
// device, below 1000 Mb/s or at an unknown speed, where timing matters less.
u32 prb_calc_retire_blk_tmo(packet_socket* po, unsigned int blk_size)
{
    ethtool_link_ksettings ks = {};
    rtnl_lock();
    net_device* dev = __dev_get_by_index(sock_net(&po->sk), po->bound_ifindex);
    int err = dev ? __ethtool_get_link_ksettings(dev, &ks) : -ENODEV;
    rtnl_unlock();
    u32 speed = ks.base.speed;
    if (err || speed < 1000 || speed == SPEED_UNKNOWN)
        return DEFAULT_RETIRE_MS;
    return blk_size / 131072 / (speed / 1000) + 1;
}

}  // namespace

u32 prb_block_status(const char* block) { return READ_ONCE(reinterpret_cast<const block_header*>(block)->block_status); }

void prb_init_ring(packet_socket* po, packet_pg_vec* vec, const ring_request_v3* req)
{
    prb_state* p = &po->rx_ring.prb;
    *p = {};
    p->owner = po;
    p->block_vector = vec;
    p->feature_word = req->feature_req_word;
    p->state_hdrlen = po->ring_hdrlen;
    p->private_size = u16(req->sizeof_priv);
    p->block_size = int(req->block_size);
    p->max_packet_len = req->block_size - BLOCK_HEADER_LEN - align8(req->sizeof_priv);
    p->block_total = req->block_nr;
    p->next_sequence = 1;
    p->state_version = 2;
    // A requested timeout beyond the 16-bit field is clamped, not wrapped
    // to 0 (a timer at every tick).
    u32 tov = req->retire_blk_tov ? (req->retire_blk_tov > RETIRE_MS_MAX ? RETIRE_MS_MAX : req->retire_blk_tov)
                                  : prb_calc_retire_blk_tmo(po, req->block_size);
    p->retire_tov = u16(tov);
    p->retire_jiffies = __msecs_to_jiffies(tov);
    timer_setup(&p->retire_timer, prb_retire_rx_blk_timer_expired, 0);
    spin_bh_guard g(&po->sk.sk_receive_queue.lock);
    prb_open_block(p, vec->blocks[0]);
}

void prb_stop_timer_locked(prb_state* p) { p->stop_timer = 1; }

int prb_has_room(const packet_socket* po)
{
    const prb_state* p = &po->rx_ring.prb;
    unsigned ahead = (p->active_block + p->block_total / 4) % p->block_total;
    if (prb_block_status(p->block_vector->blocks[ahead]) == RING_STATUS_KERNEL)
        return ROOM_NORMAL;
    if (prb_block_status(p->block_vector->blocks[p->active_block]) == RING_STATUS_KERNEL)
        return ROOM_LOW;
    return ROOM_NONE;
}

void* prb_lookup_slot(packet_socket* po, sk_buff* skb, unsigned len)
{
    prb_state* p = &po->rx_ring.prb;
    p->current_skb = skb;
    char* blk = current_block(p);
    if (p->frozen) {
        if (prb_block_status(blk) & RING_STATUS_USER)
            return nullptr;
        prb_open_block(p, blk);
    }
    char* curr = p->next_slot;
    // Strictly below the end: a packet that would reach it opens the next.
    if (curr + align8(len) < p->block_end) {
        prb_fill_curr_block(curr, p, blk, len);
        return curr;
    }
    if (prb_block_status(blk) == RING_STATUS_KERNEL)
        prb_close_block(p, blk, po, 0);
    curr = prb_dispatch_next_block(p, po);
    if (!curr)
        return nullptr;
    prb_fill_curr_block(curr, p, current_block(p), len);
    return curr;
}

}  // namespace orvek
