// Packet socket transmit: one buffer per sendmsg for raw and datagram
// sockets and for device-name sockets, the 802.1Q size allowance, the
// header parsing that fixes the buffer's protocol and network and
// transport headers, and the hand-over to the device's queueing discipline
// or straight to one of its transmit queues.
//
// A device reference is held from the lookup to the end of every send; no
// partial frame is ever sent.
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/netfilter.h>
#include <orvek/flow_dissector.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rcupdate.h>
#include <orvek/string.h>

#include "af_packet_internal.h"

namespace orvek {

namespace {

constexpr unsigned PKT_ALLOC_LINEAR_MAX = 4096;
constexpr unsigned PKT_PAGED_MAX = MAX_SKB_FRAGS * 32768;  // 17 fragments of order 3
constexpr int PKT_PAGE_ORDER_MAX = 3;

}  // namespace

unsigned packet_ll_reserved_space(const net_device* dev)
{
    return ((unsigned(dev->hard_header_len) + dev->needed_headroom) & ~15u) + 16;
}

bool packet_dev_validate_header(const net_device* dev, const char* ll_header, unsigned len)
{
    if (len >= dev->hard_header_len)
        return true;
    if (len < dev->min_header_len)
        return false;
    if (dev->header_ops && dev->header_ops->validate)
        return dev->header_ops->validate(ll_header, len);
    return false;
}

bool packet_extra_vlan_len_allowed(const net_device* dev, sk_buff* skb)
{
    if (dev->type != ARPHRD_ETHER)
        return false;
    skb_reset_mac_header(skb);
    unsigned char type[2];
    if (skb_copy_bits(skb, 12, type, 2))
        return false;
    return type[0] == 0x81 && type[1] == 0x00;
}

net_device* packet_cached_dev_get(packet_socket* po)
{
    rcu_read_guard rcu;
    net_device* dev = READ_ONCE(po->bound_dev);
    if (dev)
        dev_hold(dev);
    return dev;
}

namespace {

int packet_dev_hard_header(sk_buff* skb, net_device* dev, be16 proto, const unsigned char* daddr, unsigned len)
{
    if (!dev->header_ops || !dev->header_ops->create)
        return 0;
    return dev->header_ops->create(skb, dev, be16_to_cpu(proto), daddr, nullptr, len);
}

u16 packet_pick_tx(net_device* dev, sk_buff* skb)
{
    const net_device_ops* ops = dev->netdev_ops;
    if (!ops || !ops->ndo_select_queue)
        return netdev_pick_tx(dev, skb, nullptr);
    int queue = ops->ndo_select_queue(dev, skb, nullptr);
    if (unsigned(queue) >= dev->real_num_tx_queues) {
        pr_warn_ratelimited("af_packet: %s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
                            queue, int(dev->real_num_tx_queues));
        queue = 0;
    }
    return u16(queue);
}

// The datagram payload copied into the buffer, its header set and checked.
struct snd_plan {
    net_device* dev = nullptr;
    be16 proto{};
    const unsigned char* daddr = nullptr;
    int reserve = 0;
    int extra_len = 0;
    virtio_net_hdr vnet{};
    unsigned vnet_hdr_len = 0;
};

int packet_snd_vnet_parse(msghdr* msg, size_t* len, virtio_net_hdr* vnet, unsigned vnet_hdr_len)
{
    if (*len < vnet_hdr_len)
        return -EINVAL;
    *len -= vnet_hdr_len;
    if (copy_from_iter(vnet, sizeof(*vnet), &msg->msg_iter) != sizeof(*vnet))
        return -EFAULT;
    packet_snd_vnet_fix_hdrlen(vnet);
    if (vnet->hdr_len > *len)
        return -EINVAL;
    if (vnet_hdr_len > sizeof(*vnet))
        iov_iter_advance(&msg->msg_iter, vnet_hdr_len - sizeof(*vnet));
    return 0;
}

sk_buff* packet_alloc_skb(struct sock* sk, unsigned prepad, unsigned reserve, size_t len, size_t linear, int noblock,
                          int* err)
{
    if (prepad + len < PKT_ALLOC_LINEAR_MAX || !linear)
        linear = len;
    if (len - linear > PKT_PAGED_MAX)
        linear = len - PKT_PAGED_MAX;
    sk_buff* skb = sock_alloc_send_pskb(sk, prepad + linear, len - linear, noblock, err, PKT_PAGE_ORDER_MAX);
    if (!skb)
        return nullptr;
    // The paged part is already counted in the lengths; the linear part is
    // put by hand, as the buffer is no longer linear.
    skb_reserve(skb, int(reserve));
    skb->tail += linear;
    skb->len += unsigned(linear);
    return skb;
}

int packet_snd(socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    packet_socket* po = pkt_sk(sk);
    auto* saddr = static_cast<sockaddr_ll*>(msg->msg_name);
    snd_plan p;
    sk_buff* skb = nullptr;
    sockcm_cookie sockc = {0, sk->sk_mark, sk->sk_tsflags};
    int err;
    unsigned hlen, tlen, linear;
    int offset = 0;

    if (!saddr) {
        p.dev = packet_cached_dev_get(po);
        p.proto = READ_ONCE(po->bound_proto);
    } else {
        err = -EINVAL;
        if (msg->msg_namelen < int(sizeof(sockaddr_ll)))
            goto out;
        if (msg->msg_namelen < int(offsetof(sockaddr_ll, sll_addr)) + saddr->sll_halen)
            goto out;
        p.proto = be16(saddr->sll_protocol);
        p.dev = dev_get_by_index(sock_net(sk), saddr->sll_ifindex);
        if (sock->type == SOCK_DGRAM) {
            if (p.dev && msg->msg_namelen < int(offsetof(sockaddr_ll, sll_addr)) + p.dev->addr_len)
                goto out_unlock;
            p.daddr = saddr->sll_addr;
        }
    }
    err = -ENXIO;
    if (!p.dev)
        goto out_unlock;
    err = -ENETDOWN;
    if (!(p.dev->flags & IFF_UP))
        goto out_unlock;
    if (msg->msg_controllen) {
        err = sock_cmsg_send(sk, msg, &sockc);
        if (err)
            goto out_unlock;
    }
    if (sock->type == SOCK_RAW)
        p.reserve = p.dev->hard_header_len;
    p.vnet_hdr_len = READ_ONCE(po->vnet_hdr_len);
    if (p.vnet_hdr_len) {
        err = packet_snd_vnet_parse(msg, &len, &p.vnet, p.vnet_hdr_len);
        if (err)
            goto out_unlock;
    }
    if (sock_flag(sk, SOCK_NOFCS)) {
        // No device here can send frames without their check sequence.
        err = -EPROTONOSUPPORT;
        goto out_unlock;
    }
    err = -EMSGSIZE;
    if (!p.vnet.gso_type && len > p.dev->mtu + unsigned(p.reserve) + 4 + unsigned(p.extra_len))
        goto out_unlock;

    hlen = packet_ll_reserved_space(p.dev);
    tlen = p.dev->needed_tailroom;
    linear = p.vnet.hdr_len;
    {
        unsigned hh = len < p.dev->hard_header_len ? unsigned(len) : p.dev->hard_header_len;
        if (linear < hh)
            linear = hh;
    }
    skb = packet_alloc_skb(sk, hlen + tlen, hlen, len, linear, msg->msg_flags & MSG_DONTWAIT, &err);
    if (!skb)
        goto out_unlock;
    skb_reset_network_header(skb);

    err = -EINVAL;
    if (sock->type == SOCK_DGRAM) {
        offset = packet_dev_hard_header(skb, p.dev, p.proto, p.daddr, unsigned(len));
        if (offset < 0)
            goto out_free;
    } else if (p.reserve) {
        skb_reserve(skb, -p.reserve);
        if (len < unsigned(p.reserve) + 40 && p.dev->min_header_len != p.dev->hard_header_len)
            skb_reset_network_header(skb);
    }
    err = skb_copy_datagram_from_iter(skb, offset, &msg->msg_iter, int(len));
    if (err)
        goto out_free;
    err = -EINVAL;
    if ((sock->type == SOCK_RAW && !packet_dev_validate_header(p.dev, reinterpret_cast<char*>(skb->data), unsigned(len))) ||
        !len)
        goto out_free;
    __sock_tx_timestamp(sockc.tsflags, &skb_shinfo(skb)->tx_flags);
    if (!p.vnet.gso_type && len > p.dev->mtu + unsigned(p.reserve) + unsigned(p.extra_len) &&
        !packet_extra_vlan_len_allowed(p.dev, skb)) {
        err = -EMSGSIZE;
        goto out_free;
    }
    skb->protocol = p.proto;
    skb->dev = p.dev;
    skb->priority = READ_ONCE(sk->sk_priority);
    skb->mark = sockc.mark;
    skb->tstamp = s64(sockc.transmit_time);
    packet_parse_headers(skb, sock);
    if (p.vnet_hdr_len) {
        err = virtio_net_hdr_to_skb(skb, &p.vnet);
        if (err)
            goto out_free;
        len += p.vnet_hdr_len;
        if (skb->protocol == be16{}) {
            u8 t = p.vnet.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
            if (t == VIRTIO_NET_HDR_GSO_TCPV6)
                skb->protocol = cpu_to_be16(ETH_P_IPV6);
            else if (t)
                skb->protocol = cpu_to_be16(ETH_P_IP);
        }
    }
    err = packet_xmit(po, skb);
    // Congestion counts as sent; any other positive code is a lost frame,
    // and an error of the device core (a device with no queue that cannot
    // send) is the call's.
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err)
        goto out_unlock;
    dev_put(p.dev);
    return int(len);

out_free:
    kfree_skb(skb);
out_unlock:
    if (p.dev)
        dev_put(p.dev);
out:
    return err;
}

}  // namespace

// ---- Header parsing and hand-over -------------------------------------------------------

bool packet_find_transport(const sk_buff* skb, int* thoff, u8* ipproto)
{
    // The flow dissector's basic keys: the transport header behind the
    // network headers (extension headers and tunnels included).
    flow_keys_basic keys;
    if (!skb_flow_dissect_flow_keys_basic(nullptr, skb, &keys, nullptr, be16{}, 0, 0, 0))
        return false;
    *thoff = keys.control.thoff;
    *ipproto = keys.basic.ip_proto;
    return true;
}

void packet_parse_headers(sk_buff* skb, socket* sock)
{
    net_device* dev = skb->dev;
    skb_reset_mac_header(skb);
    if ((skb->protocol == be16{} || skb->protocol == cpu_to_be16(ETH_P_ALL)) && sock->type == SOCK_RAW) {
        u16 proto = 0;
        if (dev->header_ops && dev->header_ops->parse_protocol)
            proto = dev->header_ops->parse_protocol(skb);
        skb->protocol = be16(proto);
    }
    if (!skb_transport_header_was_set(skb)) {
        int thoff;
        u8 ipproto;
        if (packet_find_transport(skb, &thoff, &ipproto))
            skb_set_transport_header(skb, thoff);
    }
    if (dev->type == ARPHRD_ETHER &&
        (skb->protocol == cpu_to_be16(ETH_P_8021Q) || skb->protocol == cpu_to_be16(ETH_P_8021AD))) {
        skb->mac_len = 0;
        be16 inner = vlan_get_protocol_dgram(skb);
        int depth = 14;
        // Count the tags the walk crossed to place the network header.
        for (int i = 0; i < 7; i++) {
            unsigned char t[2];
            if (skb_copy_bits(skb, depth - 2, t, 2))
                break;
            u16 type = u16(t[0] << 8 | t[1]);
            if (type != ETH_P_8021Q && type != ETH_P_8021AD)
                break;
            depth += 4;
        }
        if (inner != be16{} && pskb_may_pull(skb, unsigned(depth)))
            skb_set_network_header(skb, depth);
    }
}

int packet_xmit(packet_socket* po, sk_buff* skb)
{
    if (!packet_flag(po, PKT_FLAG_QDISC_BYPASS))
        return dev_queue_xmit(skb);
    net_device* dev = skb->dev;
    // Frames that bypass the queueing discipline still pass the device's
    // netfilter egress hooks.
    if (atomic_read(&netdev_keys.egress) > 0 && !skb->nf_skip_egress) {
        int verdict;
        {
            rcu_read_guard rcu;
            const nf_hook_entries* e = rcu_dereference(dev->nf_hooks_egress);
            verdict = 1;
            if (e) {
                nf_hook_state state;
                nf_hook_state_init(&state, NF_NETDEV_EGRESS, NFPROTO_NETDEV, nullptr, dev, nullptr, dev_net(dev),
                                   nullptr);
                verdict = nf_hook_slow(skb, &state, e, 0);
            }
        }
        if (verdict != 1)
            return NET_XMIT_DROP;
    }
    skb_record_rx_queue(skb, 0);
    u16 queue = packet_pick_tx(dev, skb);
    skb->queue_mapping = queue;
    int ret = __dev_direct_xmit(skb, queue);
    if (!dev_xmit_complete(ret))
        kfree_skb(skb);
    return ret;
}

int packet_sendmsg(socket* sock, msghdr* msg, size_t len)
{
    packet_socket* po = pkt_sk(sock->sk);
    if (READ_ONCE(po->tx_ring.pg_vec))
        return tpacket_snd(po, msg);
    return packet_snd(sock, msg, len);
}

int packet_sendmsg_spkt(socket* sock, msghdr* msg, size_t len)
{
    struct sock* sk = sock->sk;
    auto* saddr = static_cast<sockaddr*>(msg->msg_name);
    if (!saddr)
        return -ENOTCONN;
    if (msg->msg_namelen < int(sizeof(sockaddr)))
        return -EINVAL;
    be16 proto{};
    if (msg->msg_namelen == int(sizeof(sockaddr_spkt)))
        proto = be16(reinterpret_cast<sockaddr_spkt*>(saddr)->spkt_protocol);
    saddr->sa_data[13] = 0;
    sockcm_cookie sockc = {0, sk->sk_mark, sk->sk_tsflags};
    sk_buff* skb = nullptr;
    net_device* dev;
    int err;
    int extra_len = 0;
retry:
    rcu_read_lock();
    dev = dev_get_by_name_rcu(sock_net(sk), saddr->sa_data);
    err = -ENODEV;
    if (!dev)
        goto out_unlock;
    err = -ENETDOWN;
    if (!(dev->flags & IFF_UP))
        goto out_unlock;
    if (sock_flag(sk, SOCK_NOFCS)) {
        err = -EPROTONOSUPPORT;
        goto out_unlock;
    }
    err = -EMSGSIZE;
    if (len > dev->mtu + dev->hard_header_len + 4u + unsigned(extra_len))
        goto out_unlock;
    if (!skb) {
        unsigned reserved = packet_ll_reserved_space(dev);
        unsigned tlen = dev->needed_tailroom;
        unsigned hhlen = dev->header_ops ? dev->hard_header_len : 0;
        dev_hold(dev);
        rcu_read_unlock();
        skb = sock_wmalloc(sk, len + reserved + tlen, 0, GFP_KERNEL);
        dev_put(dev);
        if (!skb)
            return -ENOBUFS;
        skb_reserve(skb, int(reserved));
        skb_reset_network_header(skb);
        if (hhlen) {
            skb->data -= hhlen;
            skb->tail -= hhlen;
            if (len < hhlen)
                skb_reset_network_header(skb);
        }
        err = memcpy_from_msg(skb_put(skb, unsigned(len)), msg, int(len));
        if (err)
            goto out_free;
        goto retry;
    }
    err = -EINVAL;
    if (!packet_dev_validate_header(dev, reinterpret_cast<char*>(skb->data), unsigned(len)) || !len)
        goto out_unlock;
    if (len > dev->mtu + dev->hard_header_len + unsigned(extra_len) && !packet_extra_vlan_len_allowed(dev, skb)) {
        err = -EMSGSIZE;
        goto out_unlock;
    }
    if (msg->msg_controllen) {
        err = sock_cmsg_send(sk, msg, &sockc);
        if (err)
            goto out_unlock;
    }
    skb->protocol = proto;
    skb->dev = dev;
    skb->priority = READ_ONCE(sk->sk_priority);
    skb->mark = sockc.mark;
    skb->tstamp = s64(sockc.transmit_time);
    __sock_tx_timestamp(sockc.tsflags, &skb_shinfo(skb)->tx_flags);
    packet_parse_headers(skb, sock);
    dev_queue_xmit(skb);
    rcu_read_unlock();
    return int(len);
out_unlock:
    rcu_read_unlock();
out_free:
    kfree_skb(skb);
    return err;
}

}  // namespace orvek
