// Packet socket receive: the hooks that queue a frame with its link-layer
// address in the control area, recvmsg with the address, auxiliary data and
// the VIRTIO header, the receive-space classes behind the pressure flag, and
// the VLAN helpers that find a tag or the protocol behind the tags.
//
// Hooks run in the receive softirq under RCU and never fail towards the
// device core: every failure is a counted drop. A shared buffer is cloned
// before it is changed; the data pointer moved for the socket's view is put
// back when a shared buffer is dropped.
#include <orvek/bottom_half.h>
#include <orvek/datagram.h>
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/if_vlan.h>
#include <orvek/netfilter.h>
#include <orvek/rcupdate.h>
#include <orvek/scm.h>
#include <orvek/string.h>

#include "af_packet_internal.h"

namespace orvek {

// The number of bytes of a frame the socket keeps: the filter's result, 0
// to drop; every byte without a filter.
unsigned int packet_run_filter(sk_buff* skb, const struct sock* sk, unsigned int res)
{
    rcu_read_guard rcu;
    sk_filter* filter = rcu_dereference(sk->sk_filter);
    if (filter)
        res = bpf_prog_run_clear_cb(filter->prog, skb);
    return res;
}

namespace {

bool dev_has_header(const net_device* dev) { return dev->header_ops && dev->header_ops->create; }

int packet_dev_parse_header(const sk_buff* skb, net_device* dev, unsigned char* haddr)
{
    if (!dev->header_ops || !dev->header_ops->parse)
        return 0;
    return dev->header_ops->parse(skb, haddr);
}

bool eth_type_is_vlan(be16 proto)
{
    return proto == be16(cpu_to_be16(ETH_P_8021Q)) || proto == be16(cpu_to_be16(ETH_P_8021AD));
}

bool packet_csum_unnecessary(const sk_buff* skb) { return skb->ip_summed == CHECKSUM_UNNECESSARY || skb->csum_valid; }

// The data and length the hook found, restored when a shared buffer that
// was moved is dropped.
struct saved_view {
    unsigned char* data;
    unsigned int len;
    void restore_if_shared(sk_buff* skb) const
    {
        if (skb->data != data && skb_shared(skb)) {
            skb->data = data;
            skb->len = len;
        }
    }
};

// The socket's view of the frame: raw sockets see the link-layer header,
// datagram sockets see outgoing frames from their network header.
void packet_adjust_view(sk_buff* skb, net_device* dev, const struct sock* sk)
{
    if (!dev_has_header(dev))
        return;
    if (sk->sk_type != SOCK_DGRAM)
        skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
    else if (skb->pkt_type == PACKET_OUTGOING)
        skb_pull(skb, unsigned(skb_network_offset(skb)));
}

bool packet_accepts(const packet_socket* po, const sk_buff* skb, const net_device* dev)
{
    return (po->recv_type_mask & (1u << skb->pkt_type)) && net_eq(dev_net(dev), sock_net(&po->sk));
}

}  // namespace

// ---- VLAN helpers ---------------------------------------------------------------------------

namespace {

// Copies n bytes at off from the link-layer header, which may lie before
// the data start; false when they are not all in the buffer.
bool packet_read_from_mac(const sk_buff* skb, int off, void* to, int n)
{
    const unsigned char* p = skb_mac_header(skb) + off;
    if (p < skb->head)
        return false;
    if (p + n <= skb->data) {
        memcpy(to, p, size_t(n));
        return true;
    }
    if (p < skb->data)
        return false;
    return skb_copy_bits(skb, int(p - skb->data), to, n) == 0;
}

}  // namespace

u16 vlan_get_tci(sk_buff* skb, net_device* dev)
{
    if (!dev)
        return 0;
    // The outer tag follows a fixed-length link-layer header; a VLAN
    // device's header length may count its own tag, so its tag is read at
    // its minimum header length.
    unsigned header_len;
    if (dev->min_header_len == dev->hard_header_len)
        header_len = dev->hard_header_len;
    else if (is_vlan_dev(dev))
        header_len = dev->min_header_len;
    else
        return 0;
    unsigned char tag[4];
    if (!packet_read_from_mac(skb, int(header_len), tag, 4))
        return 0;
    return u16(tag[0] << 8 | tag[1]);
}

be16 vlan_get_protocol_dgram(sk_buff* skb)
{
    be16 proto = skb->protocol;
    if (!eth_type_is_vlan(proto))
        return proto;
    int off = skb->mac_len ? int(skb->mac_len) - 4 : 14;
    for (int depth = 0; depth < 7; depth++, off += 4) {
        unsigned char next[2];
        if (!packet_read_from_mac(skb, off + 2, next, 2))
            return be16{};
        u16 type = u16(next[0] << 8 | next[1]);
        if (type != ETH_P_8021Q && type != ETH_P_8021AD)
            return be16(cpu_to_be16(type));
    }
    return be16{};
}

// ---- Receive space ------------------------------------------------------------------------

int __packet_rcv_has_room(packet_socket* po, sk_buff* skb)
{
    struct sock* sk = &po->sk;
    if (po->rx_hook.func == tpacket_rcv)
        return packet_ring_has_room(po);
    int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
    int avail = rcvbuf - atomic_read(&sk->sk_backlog.rmem_alloc) - (skb ? int(skb->truesize) : 0);
    if (avail > (rcvbuf >> 2))
        return ROOM_NORMAL;
    if (avail > 0)
        return ROOM_LOW;
    return ROOM_NONE;
}

int packet_rcv_has_room(packet_socket* po, sk_buff* skb)
{
    int ret = __packet_rcv_has_room(po, skb);
    bool pressure = ret != ROOM_NORMAL;
    if (packet_flag(po, PKT_FLAG_PRESSURE) != pressure)
        packet_flag_set(po, PKT_FLAG_PRESSURE, pressure);
    return ret;
}

void __packet_rcv_try_clear_pressure(packet_socket* po)
{
    if (packet_flag(po, PKT_FLAG_PRESSURE) && __packet_rcv_has_room(po, nullptr) == ROOM_NORMAL)
        packet_flag_set(po, PKT_FLAG_PRESSURE, false);
}

// ---- Hooks ------------------------------------------------------------------------------------

int packet_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev)
{
    auto* sk = static_cast<struct sock*>(pt->af_packet_priv);
    packet_socket* po = pkt_sk(sk);
    skb_drop_reason reason = SKB_CONSUMED;
    saved_view view = {skb->data, skb->len};
    unsigned int snaplen;
    sockaddr_ll* sll;
    unsigned int origlen;

    if (!packet_accepts(po, skb, dev))
        goto drop;
    skb->dev = dev;
    packet_adjust_view(skb, dev, sk);
    origlen = skb->len;
    snaplen = packet_run_filter(skb, sk, origlen);
    if (!snaplen)
        goto drop_n_restore;
    if (snaplen > skb->len)
        snaplen = skb->len;
    if (atomic_read(&sk->sk_backlog.rmem_alloc) >= sk->sk_rcvbuf)
        goto drop_n_acct;
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb)
            goto drop_n_acct;
        if (view.data != skb->data) {
            skb->data = view.data;
            skb->len = view.len;
        }
        consume_skb(skb);
        skb = nskb;
    }
    sll = &PACKET_SKB_CB(skb)->sa.ll;
    sll->sll_hatype = dev->type;
    sll->sll_pkttype = skb->pkt_type;
    sll->sll_ifindex = packet_flag(po, PKT_FLAG_ORIGDEV) ? orig_dev->ifindex : dev->ifindex;
    sll->sll_halen = u8(packet_dev_parse_header(skb, dev, sll->sll_addr));
    // The family and protocol words hold the original length until recvmsg.
    PACKET_SKB_CB(skb)->sa.origlen = origlen;
    if (pskb_trim(skb, snaplen))
        goto drop_n_acct;
    skb_set_owner_r(skb, sk);
    skb->dev = nullptr;
    // A queued frame holds no route or tracking entry while it waits.
    skb_dst_drop(skb);
    nf_reset_ct(skb);  // the connection-tracking entry
    {
        spin_guard g(&sk->sk_receive_queue.lock);
        po->rx_stats.packets++;
        *sock_skb_dropcount(skb) = sock_flag(sk, SOCK_RXQ_OVFL) ? u32(atomic_read(&sk->sk_drops)) : 0;
        skb->tstamp = skb->mono_tstamp ? 0 : skb->tstamp;
        skb->mono_tstamp = 0;
        __skb_queue_tail(&sk->sk_receive_queue, skb);
    }
    sk->sk_data_ready(sk);
    return 0;

drop_n_acct:
    atomic_inc(&po->drop_count);
    sk_drops_add(sk);
    reason = SKB_DROP_REASON_PACKET_SOCK_ERROR;
drop_n_restore:
    view.restore_if_shared(skb);
drop:
    kfree_skb_reason(skb, reason);
    return 0;
}

int packet_rcv_spkt(sk_buff* skb, net_device* dev, packet_type* pt, net_device*)
{
    auto* sk = static_cast<struct sock*>(pt->af_packet_priv);
    packet_socket* po = pkt_sk(sk);
    if (!packet_accepts(po, skb, dev)) {
        consume_skb(skb);
        return 0;
    }
    if (skb_shared(skb)) {
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        consume_skb(skb);
        if (!nskb)
            return 0;
        skb = nskb;
    }
    skb_dst_drop(skb);
    nf_reset_ct(skb);  // the connection-tracking entry
    skb_push(skb, unsigned(skb->data - skb_mac_header(skb)));
    auto* spkt = reinterpret_cast<sockaddr_spkt*>(skb->cb);
    spkt->spkt_family = dev->type;
    // All 14 bytes may hold the name; a shorter one ends in the zeroes.
    memset(spkt->spkt_device, 0, sizeof(spkt->spkt_device));
    memcpy(spkt->spkt_device, dev->name, strnlen(dev->name, sizeof(spkt->spkt_device)));
    spkt->spkt_protocol = u16(skb->protocol);
    skb_drop_reason reason;
    if (sock_queue_rcv_skb_reason(sk, skb, &reason) == 0)
        return 0;
    kfree_skb_reason(skb, reason);
    return 0;
}

// ---- recvmsg --------------------------------------------------------------------------------

namespace {

void packet_put_auxdata(socket* sock, msghdr* msg, sk_buff* skb, u32 origlen)
{
    struct sock* sk = sock->sk;
    packet_auxdata aux = {};
    aux.tp_status = RING_STATUS_USER;
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        aux.tp_status |= RING_STATUS_CSUM_NOT_READY;
    else if (skb->pkt_type != PACKET_OUTGOING && packet_csum_unnecessary(skb))
        aux.tp_status |= RING_STATUS_CSUM_VALID;
    if (skb_is_gso(skb) && (skb_shinfo(skb)->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
        aux.tp_status |= RING_STATUS_GSO_TCP;
    aux.tp_len = origlen;
    aux.tp_snaplen = skb->len;
    aux.tp_mac = 0;
    aux.tp_net = u16(skb_network_offset(skb));
    if (skb->vlan_all) {
        aux.tp_vlan_tci = skb->vlan_tci;
        aux.tp_vlan_tpid = be16_to_cpu(skb->vlan_proto);
        aux.tp_status |= RING_STATUS_VLAN_VALID | RING_STATUS_VLAN_TPID_VALID;
    } else if (sock->type == SOCK_DGRAM && eth_type_is_vlan(skb->protocol)) {
        {
            rcu_read_guard rcu;
            net_device* dev = dev_get_by_index_rcu(sock_net(sk), PACKET_SKB_CB(skb)->sa.ll.sll_ifindex);
            aux.tp_vlan_tci = vlan_get_tci(skb, dev);
        }
        aux.tp_vlan_tpid = be16_to_cpu(skb->protocol);
        aux.tp_status |= RING_STATUS_VLAN_VALID | RING_STATUS_VLAN_TPID_VALID;
    }
    put_cmsg(msg, SOL_PACKET, PACKET_CMSG_AUXDATA, sizeof(aux), &aux);
}

}  // namespace

int packet_recvmsg(socket* sock, msghdr* msg, size_t len, int flags)
{
    struct sock* sk = sock->sk;
    packet_socket* po = pkt_sk(sk);
    if (flags & ~(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE))
        return -EINVAL;
    if (flags & MSG_ERRQUEUE)
        return sock_recv_errqueue(sk, msg, int(len), SOL_PACKET, PACKET_OPT_TX_TIMESTAMP);
    int err;
    sk_buff* skb = skb_recv_datagram(sk, unsigned(flags), &err);
    if (!skb)
        return err;
    if (packet_flag(po, PKT_FLAG_PRESSURE)) {
        local_bh_disable();
        __packet_rcv_try_clear_pressure(po);
        local_bh_enable();
    }
    unsigned vnet_hdr_len = READ_ONCE(po->vnet_hdr_len);
    size_t copied;
    u32 origlen = 0;
    if (vnet_hdr_len) {
        if (len < vnet_hdr_len) {
            err = -EINVAL;
            goto out_free;
        }
        len -= vnet_hdr_len;
        virtio_net_hdr_mrg_rxbuf hdr = {};
        if (virtio_net_hdr_from_skb(skb, &hdr.hdr)) {
            err = -EINVAL;
            goto out_free;
        }
        if (_copy_to_iter(&hdr, vnet_hdr_len, &msg->msg_iter) != vnet_hdr_len) {
            err = -EFAULT;
            goto out_free;
        }
    }
    copied = skb->len;
    if (copied > len) {
        copied = len;
        msg->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_msg(skb, 0, msg, int(copied));
    if (err)
        goto out_free;
    if (sock->type != SOCK_PACKET) {
        sockaddr_ll* sll = &PACKET_SKB_CB(skb)->sa.ll;
        origlen = PACKET_SKB_CB(skb)->sa.origlen;
        sll->sll_family = AF_PACKET;
        sll->sll_protocol = u16(sock->type == SOCK_DGRAM ? vlan_get_protocol_dgram(skb) : skb->protocol);
    }
    sock_recv_cmsgs(msg, sk, skb);
    if (msg->msg_name) {
        int copy_len;
        if (sock->type == SOCK_PACKET) {
            copy_len = int(sizeof(sockaddr_spkt));
            msg->msg_namelen = copy_len;
        } else {
            const sockaddr_ll* sll = &PACKET_SKB_CB(skb)->sa.ll;
            copy_len = int(offsetof(sockaddr_ll, sll_addr)) + sll->sll_halen;
            msg->msg_namelen = copy_len;
            if (copy_len < int(sizeof(sockaddr_ll))) {
                memset(static_cast<char*>(msg->msg_name) + offsetof(sockaddr_ll, sll_addr), 0, 8);
                msg->msg_namelen = int(sizeof(sockaddr_ll));
            }
        }
        memcpy(msg->msg_name, &PACKET_SKB_CB(skb)->sa, size_t(copy_len));
    }
    if (packet_flag(po, PKT_FLAG_AUXDATA))
        packet_put_auxdata(sock, msg, skb, origlen);
    err = int(vnet_hdr_len + ((flags & MSG_TRUNC) ? skb->len : copied));
out_free:
    skb_free_datagram(sk, skb);
    return err;
}

}  // namespace orvek
