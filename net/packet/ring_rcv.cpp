// Ring receive of versions 1 and 2: each accepted frame is copied into the
// frame at the ring's head, its header and link-layer address written
// behind it, and handed to the user by the status word, written last.
//
// The receive queue's lock orders slot reservation, the head, the owner
// bitmap and the status writes; the copy itself runs outside it, the owner
// bit keeping the frame reserved.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/vmalloc.h>

#include "af_packet_internal.h"

namespace orvek {

namespace {

constexpr unsigned ring_align(unsigned x) { return (x + 15) & ~15u; }

bool ring_frame_kernel_owned(const packet_socket* po, unsigned idx)
{
    const packet_ring* rb = &po->rx_ring;
    return __packet_get_status(po, packet_lookup_frame(rb, idx)) == RING_STATUS_KERNEL;
}

// The frame at the head if the kernel may fill it, its owner bit set.
void* packet_current_rx_frame(packet_socket* po)
{
    packet_ring* rb = &po->rx_ring;
    void* h = packet_lookup_frame(rb, rb->head);
    if (__packet_get_status(po, h) != RING_STATUS_KERNEL)
        return nullptr;
    if (test_bit(rb->head, rb->owner_bitmap))
        return nullptr;
    set_bit(rb->head, rb->owner_bitmap);
    return h;
}

unsigned frame_index_of(const packet_ring* rb, const void* h)
{
    for (unsigned b = 0; b < rb->block_count; b++) {
        const char* base = rb->pg_vec->blocks[b];
        if (static_cast<const char*>(h) >= base && static_cast<const char*>(h) < base + rb->block_pages * PAGE_SIZE)
            return b * rb->frames_per_block + unsigned(static_cast<const char*>(h) - base) / rb->frame_size;
    }
    return 0;
}

}  // namespace

int packet_ring_has_room(const packet_socket* po)
{
    if (po->ring_version == RING_V3)
        return prb_has_room(po);
    const packet_ring* rb = &po->rx_ring;
    unsigned len = rb->last_frame + 1;
    unsigned ahead = rb->head + len / 4;
    if (ahead >= len)
        ahead -= len;
    if (ring_frame_kernel_owned(po, ahead))
        return ROOM_NORMAL;
    if (ring_frame_kernel_owned(po, rb->head))
        return ROOM_LOW;
    return ROOM_NONE;
}

u32 tpacket_get_timestamp(const sk_buff* skb, timespec64* ts, unsigned flags)
{
    u64 hw = skb_shinfo(skb)->hw_tstamp;
    if ((flags & SOF_TIMESTAMPING_RAW_HARDWARE) && hw) {
        ts->tv_sec = s64(hw / 1000000000ull);
        ts->tv_nsec = long(hw % 1000000000ull);
        return u32(RING_STATUS_TS_RAW_HARDWARE);
    }
    if ((flags & SOF_TIMESTAMPING_SOFTWARE) && skb->tstamp && !skb->mono_tstamp) {
        ts->tv_sec = skb->tstamp / 1000000000;
        ts->tv_nsec = long(skb->tstamp % 1000000000);
        return RING_STATUS_TS_SOFTWARE;
    }
    return 0;
}

int tpacket_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev)
{
    auto* sk = static_cast<struct sock*>(pt->af_packet_priv);
    packet_socket* po = pkt_sk(sk);
    unsigned char* skb_head = skb->data;
    unsigned int skb_len = skb->len;
    skb_drop_reason reason = SKB_CONSUMED;
    sk_buff* copy_skb = nullptr;
    bool do_vnet = po->vnet_hdr_len != 0;
    // Whether others hold the buffer: only then is their view put back. A
    // reference taken below for the queued copy is ours, and the copy keeps
    // the socket's view.
    bool was_shared = skb_shared(skb);
    bool v3 = po->ring_version == RING_V3;
    unsigned snaplen, macoff, netoff;
    u32 status = RING_STATUS_USER;
    void* h;
    timespec64 ts;

    if (!(po->recv_type_mask & (1u << skb->pkt_type)) || !net_eq(dev_net(dev), sock_net(sk)))
        goto drop;
    if (dev->header_ops && dev->header_ops->create) {
        if (sk->sk_type != SOCK_DGRAM)
            skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
        else if (skb->pkt_type == PACKET_OUTGOING)
            skb_pull(skb, unsigned(skb_network_offset(skb)));
    }
    snaplen = packet_run_filter(skb, sk, skb->len);
    if (!snaplen)
        goto drop_n_restore;
    if (snaplen > skb->len)
        snaplen = skb->len;
    if (__packet_rcv_has_room(po, skb) == ROOM_NONE) {
        atomic_inc(&po->drop_count);
        reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
        goto drop_n_restore;
    }
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        status |= RING_STATUS_CSUM_NOT_READY;
    else if (skb->pkt_type != PACKET_OUTGOING && (skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid))
        status |= RING_STATUS_CSUM_VALID;
    if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
        status |= RING_STATUS_GSO_TCP;

    if (sk->sk_type == SOCK_DGRAM) {
        macoff = netoff = ring_align(po->ring_hdrlen) + 16 + po->ring_reserve;
    } else {
        unsigned maclen = unsigned(skb_network_offset(skb));
        netoff = ring_align(po->ring_hdrlen + (maclen < 16 ? 16 : maclen)) + po->ring_reserve + po->vnet_hdr_len;
        macoff = netoff - maclen;
    }
    if (netoff > 0xffff) {
        atomic_inc(&po->drop_count);
        reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
        goto drop_n_restore;
    }
    if (po->ring_version == RING_V3) {
        u32 max = po->rx_ring.prb.max_packet_len;
        if (macoff + snaplen > max) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_err("af_packet: tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen,
                       int(max - macoff) < 0 ? 0 : max - macoff, macoff);
            }
            if (int(max - macoff) < 0) {
                snaplen = 0;
                macoff = max;
                do_vnet = false;
            } else {
                snaplen = max - macoff;
            }
        }
    } else if (macoff + snaplen > po->rx_ring.frame_size) {
        if (po->copy_threshold && atomic_read(&sk->sk_backlog.rmem_alloc) < sk->sk_rcvbuf) {
            copy_skb = was_shared ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
            if (copy_skb) {
                memset(&PACKET_SKB_CB(copy_skb)->sa.ll, 0, sizeof(sockaddr_ll));
                skb_set_owner_r(copy_skb, sk);
            }
        }
        int room = int(po->rx_ring.frame_size) - int(macoff);
        snaplen = room < 0 ? 0 : unsigned(room);
        if (room < 0)
            do_vnet = false;
    }

    {
        // Leaving this block for drop_n_account releases the queue lock
        // before the drop is counted.
        spin_guard queue_lock(&sk->sk_receive_queue.lock);
        h = v3 ? prb_lookup_slot(po, skb, macoff + snaplen) : packet_current_rx_frame(po);
        if (!h)
            goto drop_n_account;
        if (do_vnet) {
            virtio_net_hdr vh;
            if (virtio_net_hdr_from_skb(skb, &vh)) {
                if (!v3)
                    clear_bit(po->rx_ring.head, po->rx_ring.owner_bitmap);
                goto drop_n_account;
            }
            memcpy(static_cast<char*>(h) + macoff - sizeof(vh), &vh, sizeof(vh));
        }
        if (!v3) {
            po->rx_ring.head = po->rx_ring.head == po->rx_ring.last_frame ? 0 : po->rx_ring.head + 1;
            if (atomic_read(&po->drop_count))
                status |= RING_STATUS_LOSING;
        }
        po->rx_stats.packets++;
        if (copy_skb) {
            status |= RING_STATUS_COPY;
            copy_skb->tstamp = copy_skb->mono_tstamp ? 0 : copy_skb->tstamp;
            copy_skb->mono_tstamp = 0;
            __skb_queue_tail(&sk->sk_receive_queue, copy_skb);
        }
    }

    skb_copy_bits(skb, 0, static_cast<char*>(h) + macoff, int(snaplen));
    {
        u32 ts_status = tpacket_get_timestamp(skb, &ts, po->ring_tstamp_flags | SOF_TIMESTAMPING_SOFTWARE);
        if (!ts_status)
            ktime_get_real_ts64(&ts);
        status |= ts_status;
    }
    unsigned hdrlen;
    if (po->ring_version == RING_V1) {
        auto* h1 = static_cast<frame_header_v1*>(h);
        h1->len = skb->len;
        h1->snaplen = snaplen;
        h1->mac_offset = u16(macoff);
        h1->net_offset = u16(netoff);
        h1->seconds = u32(ts.tv_sec);
        h1->microseconds = u32(ts.tv_nsec / 1000);
        hdrlen = sizeof(*h1);
    } else if (v3) {
        auto* h3 = static_cast<frame_header_v3*>(h);
        h3->status |= status;
        h3->len = skb->len;
        h3->snaplen = snaplen;
        h3->mac_offset = u16(macoff);
        h3->net_offset = u16(netoff);
        h3->seconds = u32(ts.tv_sec);
        h3->nanoseconds = u32(ts.tv_nsec);
        memset(h3->padding2, 0, sizeof(h3->padding2));
        hdrlen = sizeof(*h3);
    } else {
        auto* h2 = static_cast<frame_header_v2*>(h);
        h2->len = skb->len;
        h2->snaplen = snaplen;
        h2->mac_offset = u16(macoff);
        h2->net_offset = u16(netoff);
        h2->seconds = u32(ts.tv_sec);
        h2->nanoseconds = u32(ts.tv_nsec);
        if (skb->vlan_all) {
            h2->vlan_tag = skb->vlan_tci;
            h2->vlan_proto = be16_to_cpu(skb->vlan_proto);
            status |= RING_STATUS_VLAN_VALID | RING_STATUS_VLAN_TPID_VALID;
        } else if (sk->sk_type == SOCK_DGRAM && (skb->protocol == cpu_to_be16(ETH_P_8021Q) ||
                                                  skb->protocol == cpu_to_be16(ETH_P_8021AD))) {
            h2->vlan_tag = vlan_get_tci(skb, skb->dev);
            h2->vlan_proto = be16_to_cpu(skb->protocol);
            status |= RING_STATUS_VLAN_VALID | RING_STATUS_VLAN_TPID_VALID;
        } else {
            h2->vlan_tag = 0;
            h2->vlan_proto = 0;
        }
        memset(h2->padding, 0, sizeof(h2->padding));
        hdrlen = sizeof(*h2);
    }
    {
        auto* sll = reinterpret_cast<sockaddr_ll*>(static_cast<char*>(h) + ring_align(hdrlen));
        sll->sll_halen = 0;
        if (dev->header_ops && dev->header_ops->parse)
            sll->sll_halen = u8(dev->header_ops->parse(skb, sll->sll_addr));
        sll->sll_family = AF_PACKET;
        sll->sll_hatype = dev->type;
        sll->sll_protocol = u16(sk->sk_type == SOCK_DGRAM ? vlan_get_protocol_dgram(skb) : skb->protocol);
        sll->sll_pkttype = skb->pkt_type;
        sll->sll_ifindex = packet_flag(po, PKT_FLAG_ORIGDEV) ? orig_dev->ifindex : dev->ifindex;
    }
    if (v3)
        goto drop_n_restore;  // the block is handed over when it closes
    // The data reaches memory before the status word that hands it over:
    // every page the frame touches, from the page of its (unaligned) start
    // to that of its last stored byte.
    {
        uintptr_t end = reinterpret_cast<uintptr_t>(h) + macoff + snaplen;
        for (uintptr_t p = reinterpret_cast<uintptr_t>(h) & PAGE_MASK; p < end; p += PAGE_SIZE)
            dcache_page_flush(pgv_to_page(reinterpret_cast<void*>(p)));
    }
    {
        spin_guard queue_lock(&sk->sk_receive_queue.lock);
        __packet_set_status(po, h, status);
        clear_bit(frame_index_of(&po->rx_ring, h), po->rx_ring.owner_bitmap);
    }
    sk->sk_data_ready(sk);

drop_n_restore:
    if (skb_head != skb->data && was_shared) {
        skb->data = skb_head;
        skb->len = skb_len;
    }
drop:
    kfree_skb_reason(skb, reason);
    return 0;

drop_n_account:
    atomic_inc(&po->drop_count);
    sk->sk_data_ready(sk);
    kfree_skb(copy_skb);
    reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
    goto drop_n_restore;
}

}  // namespace orvek
