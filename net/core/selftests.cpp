// The generic network self-tests: carrier, the PHY, and loopback of test
// frames. A loopback test registers an IPv4 handler on the device, sends a
// frame with a signature (magic and a per-run id) straight to the driver,
// and waits up to its time-out for the handler to see the frame come back.
#include <orvek/checksum.h>
#include <orvek/completion.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/in_abi.h>
#include <orvek/jiffies.h>
#include <orvek/net_selftests.h>
#include <orvek/netdevice.h>
#include <orvek/phy.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/udp.h>

namespace orvek {

namespace {

// Runs a fixed table of device checks in order and stores one result per entry. The frame tests
// describe a packet in net_packet_attrs and hand it to __net_test_loopback, which registers a
// receive handler, builds and sends the frame, and waits. Sender and handler share a
// net_test_priv: the handler compares arriving frames with the same attributes, sets ok and wakes
// the sender. Table order matters, since loopback is switched on before the frame tests and off
// after them.
constexpr unsigned IP_HLEN = 20, TCP_HLEN = 20;
// Four version bytes, eight magic bytes and one id byte.
constexpr unsigned NET_TEST_HDR_LEN = 13;
constexpr u8 net_test_magic[8] = {0xDE, 0xAD, 0xCA, 0xFE, 0xCA, 0xFE, 0xDE, 0xAD};
constexpr unsigned long NET_LB_TIMEOUT = 20;  // ticks: 200 ms at 100 Hz

struct net_packet_attrs {
    // A null address leaves zeros in the frame and skips that comparison on receive.
    const u8* src;
    const u8* dst;
    u32 ip_src, ip_dst;  // host order
    bool tcp;
    u16 sport, dport;
    // In ticks; zero is replaced by NET_LB_TIMEOUT before waiting.
    unsigned long timeout;
    // Payload bytes after the signature.
    unsigned size;
    // Length to pad the whole frame to, Ethernet header included; zero means no padding.
    unsigned max_size;
    // Written by net_test_get_skb and compared by the handler; a value set by the caller is
    // overwritten.
    u8 id;
    u16 queue_mapping;
};

// Reached by the handler through pt.af_packet_priv, so it has to outlive the registration of pt.
struct net_test_priv {
    net_packet_attrs* packet;
    packet_type pt;
    completion comp;
    bool ok;
};

// Reset at the start of each run, raised for every frame built.
constinit u8 net_test_next_id = 0;

// The folded sum of the pseudo-header over saddr, daddr, protocol and len.
u16 pseudo_sum(u32 saddr, u32 daddr, u8 proto, unsigned len)
{
    u8 ph[12];
    put_unaligned_be32(saddr, ph);
    put_unaligned_be32(daddr, ph + 4);
    ph[8] = 0, ph[9] = proto;
    put_unaligned_be16(u16(len), ph + 10);
    return csum_fold16(csum_partial(ph, 12, 0));
}

sk_buff* net_test_get_skb(net_device* ndev, net_packet_attrs* attr)
{
    unsigned thlen = attr->tcp ? TCP_HLEN : UDP_HLEN;
    // With no payload, a UDP frame takes 14 + 20 + 13 + 8 = 55 bytes and a TCP frame 67.
    unsigned size = attr->size + ETH_HLEN + IP_HLEN + NET_TEST_HDR_LEN + thlen;
    if (attr->max_size && attr->max_size > size)
        size = attr->max_size;
    sk_buff* skb = netdev_alloc_skb(ndev, size);
    if (!skb)
        return nullptr;

    // Nothing has been put into the buffer yet, so the Ethernet header is pushed into the headroom
    // left by netdev_alloc_skb.
    auto* eth = static_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
    skb_reset_mac_header(skb);
    memset(eth, 0, ETH_HLEN);
    if (attr->dst)
        memcpy(eth->h_dest, attr->dst, ETH_ALEN);
    if (attr->src)
        memcpy(eth->h_source, attr->src, ETH_ALEN);
    eth->h_proto = cpu_to_be16(ETH_P_IP);

    // The offsets come from the length so far: 14 for the IP header, then 34 for the transport
    // header once the IP header is put.
    skb_set_network_header(skb, int(skb->len));
    u8* ihdr = static_cast<u8*>(skb_put(skb, IP_HLEN));
    skb_set_transport_header(skb, int(skb->len));
    u8* th = static_cast<u8*>(skb_put(skb, thlen));
    memset(th, 0, thlen);
    put_unaligned_be16(attr->sport, th);
    put_unaligned_be16(attr->dport, th + 2);
    if (attr->tcp) {
        // The header length in 32-bit words sits in the upper four bits: 20 / 4 = 5 gives 0x50.
        th[12] = u8((TCP_HLEN / 4) << 4);
    } else {
        // Counts the UDP header and all that follows. A max_size of 1500 gives 1466, with an IP
        // total length of 1486; an unpadded frame without payload gives 21 and 41.
        unsigned udp_len = attr->max_size ? attr->max_size - ETH_HLEN - IP_HLEN
                                          : UDP_HLEN + NET_TEST_HDR_LEN + attr->size;
        put_unaligned_be16(u16(udp_len), th + 4);
    }

    unsigned tot_len = attr->max_size ? attr->max_size - ETH_HLEN : IP_HLEN + NET_TEST_HDR_LEN + attr->size + thlen;
    memset(ihdr, 0, IP_HLEN);
    ihdr[0] = 0x45;
    put_unaligned_be16(u16(tot_len), ihdr + 2);
    ihdr[8] = 32;
    ihdr[9] = attr->tcp ? IPPROTO_TCP : IPPROTO_UDP;
    put_unaligned_be32(attr->ip_src, ihdr + 12);
    put_unaligned_be32(attr->ip_dst, ihdr + 16);
    // Computed last, when every other header field is in place and the checksum field itself is
    // still zero.
    put_unaligned_be16(csum_fold(csum_partial(ihdr, IP_HLEN, 0)), ihdr + 10);

    u8* shdr = static_cast<u8*>(skb_put(skb, NET_TEST_HDR_LEN));
    memset(shdr, 0, 4);  // version 0
    memcpy(shdr + 4, net_test_magic, 8);
    // The id is noted in attr before the counter moves on, so the handler expects the value this
    // frame carries. It tells frames of one run apart: if all are built, UDP gets 0, MTU 1 and TCP
    // 2.
    attr->id = net_test_next_id;
    shdr[12] = net_test_next_id++;

    if (attr->size)
        memset(skb_put(skb, attr->size), 0, attr->size);
    // Zero-fills up to max_size; for 1500 bytes over UDP that is 1445 after the 55 bytes above.
    if (attr->max_size && attr->max_size > skb->len)
        memset(skb_put(skb, attr->max_size - skb->len), 0, attr->max_size - skb->len);

    // The device completes the transport checksum over the pseudo-header
    // sum left in the checksum field; UDP's set-up is the transmit path's own.
    skb->csum = 0;
    if (attr->tcp) {
        // Read after all padding is added, because the pseudo-header needs the final segment
        // length: 67 - 34 = 33 for the plain TCP frame.
        unsigned tlen = skb->len - skb_transport_offset(skb);
        put_unaligned_be16(pseudo_sum(attr->ip_src, attr->ip_dst, IPPROTO_TCP, tlen), th + 16);
        skb->ip_summed = CHECKSUM_PARTIAL;
        // Counted from the buffer's head, while csum_offset is the place of the checksum field
        // within the TCP header.
        skb->csum_start = u16(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 16;
    } else {
        udp4_hwcsum(skb, cpu_to_be32(attr->ip_src), cpu_to_be32(attr->ip_dst));
    }

    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->pkt_type = PACKET_HOST;
    skb->dev = ndev;
    return skb;
}

// Sees the IPv4 frames received on the device, not just the test's own. A frame that doesn't match
// is dropped without waking the sender, which goes on waiting. The handler consumes the buffer on
// every path.
int net_test_loopback_validate(sk_buff* skb, net_device*, packet_type* pt, net_device*)
{
    auto* tpriv = static_cast<net_test_priv*>(pt->af_packet_priv);
    const net_packet_attrs* attr = tpriv->packet;
    // A shared buffer must not be linearized in place, so the handler gives up its reference and
    // works on a private copy. If the copy fails, this frame is simply not counted.
    if (skb_shared(skb)) {
        sk_buff* copy = skb_copy(skb, GFP_ATOMIC);
        kfree_skb(skb);
        skb = copy;
        if (!skb)
            return 0;
    }
    // The checks below read headers through plain pointers, so the data has to be in one piece.
    if (skb_linearize(skb) || skb_headlen(skb) <= 32)
        goto out;
    {
        const u8* mac = skb_mac_header(skb);
        if (attr->dst && memcmp(mac, attr->dst, ETH_ALEN))
            goto out;
        if (attr->src && memcmp(mac + ETH_ALEN, attr->src, ETH_ALEN))
            goto out;
        const u8* ihdr = skb_network_header(skb);
        if (ihdr[9] != (attr->tcp ? IPPROTO_TCP : IPPROTO_UDP))
            goto out;
        // Fixed offsets suffice because the test's own IP header carries no options.
        const u8* th = ihdr + IP_HLEN;
        if (get_unaligned_be16(th + 2) != attr->dport)
            goto out;
        const u8* shdr = th + (attr->tcp ? TCP_HLEN : UDP_HLEN);
        // The signature's end is checked against the data before any of it is read.
        if (shdr + NET_TEST_HDR_LEN > skb_tail_pointer(skb))
            goto out;
        if (memcmp(shdr + 4, net_test_magic, 8) || shdr[12] != attr->id)
            goto out;
        // Set before the wake-up, since the sender reads ok once its wait ends.
        tpriv->ok = true;
        complete(&tpriv->comp);
    }
out:
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    return 0;
}

// Sends one frame and waits for its return. Gives 0 when the handler recognised it, -ETIMEDOUT
// when it did not in time, and another negative error when the frame could not be built or sent.
int __net_test_loopback(net_device* ndev, net_packet_attrs* attr)
{
    auto* tpriv = static_cast<net_test_priv*>(kzalloc(sizeof(net_test_priv), GFP_KERNEL));
    if (!tpriv)
        return -ENOMEM;
    tpriv->ok = false;
    init_completion(&tpriv->comp);
    tpriv->pt.type = cpu_to_be16(ETH_P_IP);
    tpriv->pt.func = net_test_loopback_validate;
    tpriv->pt.dev = ndev;
    tpriv->pt.af_packet_priv = tpriv;
    tpriv->packet = attr;
    // Registered before sending, because a looped frame can arrive before the transmit call
    // returns.
    dev_add_pack(&tpriv->pt);

    int ret;
    sk_buff* skb = net_test_get_skb(ndev, attr);
    if (!skb) {
        ret = -ENOMEM;
        goto cleanup;
    }
    ret = __dev_direct_xmit(skb, attr->queue_mapping);
    if (ret < 0)
        goto cleanup;
    if (ret != NET_XMIT_SUCCESS) {
        // A frame the driver did not take (its queue stopped, or busy) is
        // still ours.
        if (!dev_xmit_complete(ret))
            kfree_skb(skb);
        ret = -ENETUNREACH;
        goto cleanup;
    }
    if (!attr->timeout)
        attr->timeout = NET_LB_TIMEOUT;
    wait_for_completion_timeout(&tpriv->comp, attr->timeout);
    // The outcome is taken from ok, so the wait's own return value is not needed.
    ret = tpriv->ok ? 0 : -ETIMEDOUT;
cleanup:
    // The handler is removed before its memory is freed; attr also lives on the calling test's
    // stack and must not be used after the return.
    dev_remove_pack(&tpriv->pt);
    kfree(tpriv);
    return ret;
}

// A missing link returns -ENOLINK, which counts as a failure, while the -EOPNOTSUPP of the PHY
// checks below does not.
int net_test_netif_carrier(net_device* ndev) { return netif_carrier_ok(ndev) ? 0 : -ENOLINK; }

int net_test_phy_phydev(net_device* ndev) { return ndev->phydev ? 0 : -EOPNOTSUPP; }

int net_test_phy_loopback_enable(net_device* ndev)
{
    if (!ndev->phydev)
        return -EOPNOTSUPP;
    return phy_loopback(static_cast<phy_device*>(ndev->phydev), true);
}

int net_test_phy_loopback_disable(net_device* ndev)
{
    if (!ndev->phydev)
        return -EOPNOTSUPP;
    return phy_loopback(static_cast<phy_device*>(ndev->phydev), false);
}

int net_test_phy_loopback_udp(net_device* ndev)
{
    // Everything but the destination stays zero: source address, IP addresses, ports and payload.
    // The handler then tells the frame by destination, protocol, port and signature.
    net_packet_attrs attr = {};
    attr.dst = ndev->dev_addr;
    return __net_test_loopback(ndev, &attr);
}

int net_test_phy_loopback_udp_mtu(net_device* ndev)
{
    net_packet_attrs attr = {};
    attr.dst = ndev->dev_addr;
    // Pads the frame to the MTU, with the Ethernet header counted inside that length.
    attr.max_size = ndev->mtu;
    return __net_test_loopback(ndev, &attr);
}

int net_test_phy_loopback_tcp(net_device* ndev)
{
    net_packet_attrs attr = {};
    attr.dst = ndev->dev_addr;
    attr.tcp = true;
    return __net_test_loopback(ndev, &attr);
}

struct net_test {
    char name[ETH_GSTRING_LEN];
    int (*fn)(net_device* ndev);
};

// The names are 30 characters, blank-padded.
constexpr net_test net_selftests[] = {
    {"Carrier                       ", net_test_netif_carrier},
    {"PHY dev is present            ", net_test_phy_phydev},
    {"PHY internal loopback, enable ", net_test_phy_loopback_enable},
    {"PHY internal loopback, UDP    ", net_test_phy_loopback_udp},
    {"PHY internal loopback, MTU    ", net_test_phy_loopback_udp_mtu},
    {"PHY internal loopback, TCP    ", net_test_phy_loopback_tcp},
    {"PHY internal loopback, disable", net_test_phy_loopback_disable},
};
constexpr int NET_SELFTESTS = int(sizeof(net_selftests) / sizeof(net_selftests[0]));

}  // namespace

int net_selftest_get_count() { return NET_SELFTESTS; }

// The buffer needs ETH_GSTRING_LEN bytes for each test. Numbering starts at 1, and snprintf cuts
// each text to fit its slot with a terminator.
void net_selftest_get_strings(u8* data)
{
    for (int i = 0; i < NET_SELFTESTS; i++)
        snprintf(reinterpret_cast<char*>(data + i * ETH_GSTRING_LEN), ETH_GSTRING_LEN, "%2d. %s", i + 1,
                 net_selftests[i].name);
}

void net_selftest(net_device* ndev, ethtool_test* etest, u64* buf)
{
    // Cleared first, so a refused run hands back zeros along with the failed flag.
    memset(buf, 0, sizeof(*buf) * NET_SELFTESTS);
    net_test_next_id = 0;
    // The flags must equal this one bit; a request with any further bit set is refused too.
    if (etest->flags != ETH_TEST_FL_OFFLINE) {
        netdev_err(ndev, "Only offline tests are supported\n");
        etest->flags |= ETH_TEST_FL_FAILED;
        return;
    }
    for (int i = 0; i < NET_SELFTESTS; i++) {
        // A failure does not end the loop, so the last entry still gets to switch loopback off.
        int ret = net_selftests[i].fn(ndev);
        buf[i] = u64(s64(ret));
        // An unsupported step keeps its code in buf but does not fail the run. The frame tests
        // don't look for a PHY, so they are tried even when the PHY steps are unsupported.
        if (ret && ret != -EOPNOTSUPP)
            etest->flags |= ETH_TEST_FL_FAILED;
    }
}

}  // namespace orvek
