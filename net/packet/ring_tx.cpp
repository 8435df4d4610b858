// The transmit ring: every frame the user marked SEND_REQUEST is sent in
// ring order, its payload attached as fragments of the ring's own pages;
// the buffer's destructor hands the frame back as AVAILABLE.
//
// pg_vec_lock serialises ring transmitters and ring changes. The
// destructor runs in any context and touches only the frame header, the
// pending counter and the completion.
#include <orvek/errno.h>
#include <orvek/pagemap.h>
#include <orvek/printk.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "af_packet_internal.h"

namespace orvek {

namespace {

void* current_tx_frame(packet_socket* po)
{
    void* h = packet_lookup_frame(&po->tx_ring, po->tx_ring.head);
    return __packet_get_status(po, h) == RING_STATUS_SEND_REQUEST ? h : nullptr;
}

void tx_advance(packet_ring* rb) { rb->head = rb->head == rb->last_frame ? 0 : rb->head + 1; }

// The frame's length and data start, or an error.
int tpacket_parse_header(packet_socket* po, void* frame, int size_max, char** data)
{
    unsigned len, mac_off, net_off;
    switch (po->ring_version) {
    case RING_V1: {
        auto* h = static_cast<frame_header_v1*>(frame);
        len = h->len, mac_off = h->mac_offset, net_off = h->net_offset;
        break;
    }
    case RING_V2: {
        auto* h = static_cast<frame_header_v2*>(frame);
        len = h->len, mac_off = h->mac_offset, net_off = h->net_offset;
        break;
    }
    default: {
        auto* h = static_cast<frame_header_v3*>(frame);
        if (h->next_offset) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("af_packet: variable sized slot not supported\n");
            }
            return -EINVAL;
        }
        len = h->len, mac_off = h->mac_offset, net_off = h->net_offset;
        break;
    }
    }
    if (len > unsigned(size_max)) {
        pr_err("af_packet: packet size is too long (%u > %d)\n", len, size_max);
        return -EMSGSIZE;
    }
    unsigned off = po->ring_hdrlen - sizeof(sockaddr_ll);
    if (packet_flag(po, PKT_FLAG_TX_HAS_OFF)) {
        unsigned off_min = off, off_max = po->tx_ring.frame_size - len;
        off = po->sk.sk_type == SOCK_DGRAM ? net_off : mac_off;
        if (off < off_min || off > off_max)
            return -EINVAL;
    }
    *data = static_cast<char*>(frame) + off;
    return int(len);
}

int tpacket_fill_skb(packet_socket* po, sk_buff* skb, void* frame, net_device* dev, char* data, int tp_len,
                     be16 proto, const unsigned char* addr, unsigned hlen, unsigned copylen, const sockcm_cookie* sockc)
{
    struct sock* sk = &po->sk;
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = READ_ONCE(sk->sk_priority);
    skb->mark = sockc->mark;
    skb->tstamp = s64(sockc->transmit_time);
    __sock_tx_timestamp(sockc->tsflags, &skb_shinfo(skb)->tx_flags);
    // Bit 0 marks a plain frame address rather than a zerocopy record.
    skb_shinfo(skb)->destructor_arg = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(frame) | 1);
    skb_reserve(skb, int(hlen));
    skb_reset_network_header(skb);
    int to_write = tp_len;
    if (sk->sk_type == SOCK_DGRAM) {
        if (dev->header_ops && dev->header_ops->create &&
            dev->header_ops->create(skb, dev, be16_to_cpu(proto), addr, nullptr, unsigned(tp_len)) < 0)
            return -EINVAL;
    } else if (copylen) {
        unsigned hdrlen = dev->hard_header_len;
        skb_push(skb, hdrlen);
        skb_put(skb, copylen - hdrlen);
        int n = int(copylen) < tp_len ? int(copylen) : tp_len;
        if (int err = skb_store_bits(skb, 0, data, n))
            return err;
        if (!packet_dev_validate_header(dev, reinterpret_cast<char*>(skb->data), unsigned(n)))
            return -EINVAL;
        data += n;
        to_write -= n;
    }
    unsigned offset = unsigned(reinterpret_cast<unsigned long>(data) & (PAGE_SIZE - 1));
    skb->data_len = unsigned(to_write);
    skb->len += unsigned(to_write);
    skb->truesize += unsigned(to_write);
    refcount_add(to_write, &sk->sk_wmem_alloc);
    while (to_write) {
        unsigned nr = skb_shinfo(skb)->nr_frags;
        if (nr >= MAX_SKB_FRAGS) {
            pr_err("af_packet: Packet exceed the number of skb frags(%u)\n", MAX_SKB_FRAGS);
            return -EFAULT;
        }
        unsigned len = PAGE_SIZE - offset;
        if (len > unsigned(to_write))
            len = unsigned(to_write);
        page* pg = pgv_to_page(data);
        dcache_page_flush(pg);
        get_page(pg);
        skb_fill_page_desc(skb, int(nr), pg, offset, len);
        data += len;
        to_write -= int(len);
        offset = 0;
    }
    skb_shinfo(skb)->flags |= SKBFL_SHARED_FRAG;
    socket* sock = sk->sk_socket;
    packet_parse_headers(skb, sock);
    return tp_len;
}

}  // namespace

void tpacket_destruct_skb(sk_buff* skb)
{
    packet_socket* po = pkt_sk(skb->sk);
    if (po->tx_ring.pg_vec) {
        void* ph = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(skb_shinfo(skb)->destructor_arg) & ~1ul);
        timespec64 ts;
        u32 ts_status = tpacket_get_timestamp(skb, &ts, po->ring_tstamp_flags);
        if (ts_status) {
            u32* w = static_cast<u32*>(ph);
            unsigned at = po->ring_version == RING_V3 ? 1 : 4;
            w[at] = u32(ts.tv_sec);
            w[at + 1] = u32(po->ring_version == RING_V1 ? ts.tv_nsec / 1000 : ts.tv_nsec);
            dcache_page_flush(pgv_to_page(w + at));
        }
        __packet_set_status(po, ph, RING_STATUS_AVAILABLE | ts_status);
        atomic_dec(&po->tx_ring.pending);
        complete(&po->tx_done);
    }
    sock_wfree(skb);
}

int tpacket_snd(packet_socket* po, msghdr* msg)
{
    struct sock* sk = &po->sk;
    auto* saddr = static_cast<sockaddr_ll*>(msg->msg_name);
    net_device* dev = nullptr;
    be16 proto{};
    const unsigned char* addr = nullptr;
    sockcm_cookie sockc = {0, sk->sk_mark, sk->sk_tsflags};
    int err, reserve = 0, len_sum = 0, size_max;
    u32 status = RING_STATUS_AVAILABLE;
    void* ph = nullptr;
    sk_buff* skb = nullptr;
    long timeo;
    bool need_wait;
    unsigned vnet_hdr_len = READ_ONCE(po->vnet_hdr_len);

    mutex_lock(&po->pg_vec_lock);
    err = -EBUSY;
    if (!po->tx_ring.pg_vec)
        goto out;
    if (!saddr) {
        dev = packet_cached_dev_get(po);
        proto = READ_ONCE(po->bound_proto);
    } else {
        err = -EINVAL;
        if (msg->msg_namelen < int(sizeof(sockaddr_ll)) ||
            msg->msg_namelen < int(offsetof(sockaddr_ll, sll_addr)) + saddr->sll_halen)
            goto out;
        proto = be16(saddr->sll_protocol);
        dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
        if (sk->sk_type == SOCK_DGRAM) {
            if (dev && msg->msg_namelen < int(offsetof(sockaddr_ll, sll_addr)) + dev->addr_len)
                goto out_put;
            addr = saddr->sll_addr;
        }
    }
    err = -ENXIO;
    if (!dev)
        goto out;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_put;
    if (msg->msg_controllen && (err = sock_cmsg_send(sk, msg, &sockc)))
        goto out_put;
    if (sk->sk_type == SOCK_RAW)
        reserve = dev->hard_header_len;
    size_max = int(po->tx_ring.frame_size - (po->ring_hdrlen - sizeof(sockaddr_ll)));
    if (!vnet_hdr_len && size_max > int(dev->mtu) + reserve + 4)
        size_max = int(dev->mtu) + reserve + 4;
    reinit_completion(&po->tx_done);
    timeo = sock_sndtimeo(sk, msg->msg_flags & MSG_DONTWAIT);
    need_wait = !(msg->msg_flags & MSG_DONTWAIT);

    do {
        ph = current_tx_frame(po);
        if (!ph) {
            if (need_wait && atomic_read(&po->tx_ring.pending)) {
                timeo = wait_for_completion_interruptible_timeout(&po->tx_done, unsigned(timeo));
                if (timeo <= 0) {
                    err = !timeo ? -ETIMEDOUT : -ERESTARTSYS;
                    goto out_put;
                }
                // Look again: a frame marked while waiting is sent by
                // this call even when nothing is in flight any more.
                ph = current_tx_frame(po);
            }
            continue;
        }
        skb = nullptr;
        char* data;
        int tp_len = tpacket_parse_header(po, ph, size_max, &data);
        virtio_net_hdr vnet{};
        unsigned copylen = 0;
        if (tp_len < 0)
            goto tpacket_error;
        status = RING_STATUS_SEND_REQUEST;
        if (vnet_hdr_len) {
            memcpy(&vnet, data, sizeof(vnet));
            data += vnet_hdr_len;
            tp_len -= int(vnet_hdr_len);
            packet_snd_vnet_fix_hdrlen(&vnet);
            if (tp_len < 0 || vnet.hdr_len > tp_len) {
                tp_len = -EINVAL;
                goto tpacket_error;
            }
            copylen = vnet.hdr_len;
        }
        if (copylen < dev->hard_header_len)
            copylen = dev->hard_header_len;
        {
            unsigned hlen = packet_ll_reserved_space(dev), tlen = dev->needed_tailroom;
            skb = sock_alloc_send_pskb(sk, hlen + tlen + sizeof(sockaddr_ll) + (copylen - dev->hard_header_len), 0,
                                       !need_wait, &err, 0);
            if (!skb) {
                if (len_sum > 0)
                    err = len_sum;
                goto out_status;
            }
            tp_len = tpacket_fill_skb(po, skb, ph, dev, data, tp_len, proto, addr, hlen, copylen, &sockc);
        }
        if (tp_len >= 0 && tp_len > int(dev->mtu) + reserve && !vnet_hdr_len &&
            !packet_extra_vlan_len_allowed(dev, skb))
            tp_len = -EMSGSIZE;
        if (tp_len >= 0 && vnet_hdr_len) {
            if (virtio_net_hdr_to_skb(skb, &vnet)) {
                tp_len = -EINVAL;
            } else if (skb->protocol == be16{} && vnet.gso_type) {
                u8 t = vnet.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
                skb->protocol = cpu_to_be16(t == VIRTIO_NET_HDR_GSO_TCPV6 ? ETH_P_IPV6 : ETH_P_IP);
            }
        }
        if (tp_len < 0) {
        tpacket_error:
            if (packet_flag(po, PKT_FLAG_TP_LOSS)) {
                __packet_set_status(po, ph, RING_STATUS_AVAILABLE);
                tx_advance(&po->tx_ring);
                kfree_skb(skb);
                continue;
            }
            status = RING_STATUS_WRONG_FORMAT;
            err = tp_len;
            goto out_status;
        }
        skb->destructor = tpacket_destruct_skb;
        __packet_set_status(po, ph, RING_STATUS_SENDING);
        atomic_inc(&po->tx_ring.pending);
        status = RING_STATUS_SEND_REQUEST;
        err = packet_xmit(po, skb);
        if (err != 0) {
            err = err > 0 ? (err == NET_XMIT_CN ? 0 : -ENOBUFS) : err;
            if (err && __packet_get_status(po, ph) == RING_STATUS_AVAILABLE) {
                skb = nullptr;
                goto out_status;
            }
            err = 0;
        }
        tx_advance(&po->tx_ring);
        len_sum += tp_len;
    } while (ph || (need_wait && atomic_read(&po->tx_ring.pending)));
    err = len_sum;
    goto out_put;

out_status:
    __packet_set_status(po, ph, status);
    kfree_skb(skb);
out_put:
    dev_put(dev);
out:
    mutex_unlock(&po->pg_vec_lock);
    return err;
}

}  // namespace orvek
