// Bytes as TCP-over-IPv6 packets through TCP's IPv6 receive aggregation and
// segmentation: each record is one packet (an IPv6 header and what follows)
// handed to the receive merge against the packets held so far (some of
// them completed), or a large buffer cut by segmentation with the type bits
// and segment size the record asks for (frag-list aggregates chained from
// the following records). The sanitizers and the memory check watch.
//
// Input: records of a control byte (bit 0: segmentation instead of merge;
// bit 1: frag list (its segment size the head's payload), bit 2: untrusted
// source, bit 3: not TCP over IPv6 - for segmentation; bit 3: hold the packet after the merge, bit 4: complete and
// hand up the first held packet - for the merge; bit 4: a device that sums
// and gathers - for segmentation; bits 5-7: the segment size in 100s, or
// the number of packets chained to a frag list), a length byte, then that
// many packet bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/err.h>
#include <orvek/gro.h>
#include <orvek/ipv6.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/tcp.h>
#include <orvek/tcp6.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr unsigned IP6 = sizeof(ipv6hdr);

net_device* rx_dev;

void rx_dev_setup(net_device*) {}

void setup(void*)
{
    rx_dev = alloc_netdev_mqs(0, "t6off%d", NET_NAME_ENUM, rx_dev_setup, 1, 1);
    if (!rx_dev)
        std::abort();
    // Forwarded flows are chained as lists.
    rx_dev->features |= NETIF_F_GRO_FRAGLIST;
}

struct fuzz_input {
    const u8* p;
    size_t n;
};

// The next record's packet, from its IPv6 header on, or null at the end.
sk_buff* next_packet(fuzz_input* in, u8* ctl)
{
    if (in->n < 2)
        return nullptr;
    *ctl = in->p[0];
    size_t len = in->p[1];
    in->p += 2;
    in->n -= 2;
    if (len > in->n)
        len = in->n;
    sk_buff* skb = alloc_skb(unsigned(len) + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, unsigned(len)), in->p, len);
    in->p += len;
    in->n -= len;
    std::memset(skb->cb, 0, sizeof(skb->cb));
    skb->dev = rx_dev;
    skb->protocol = cpu_to_be16(0x86dd);  // IPv6
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    return skb;
}

void free_list(sk_buff* segs)
{
    while (segs) {
        sk_buff* next = segs->next;
        segs->next = nullptr;
        kfree_skb(segs);
        segs = next;
    }
}

void segment(fuzz_input* in, u8 ctl, sk_buff* skb)
{
    if (skb->len < IP6) {
        kfree_skb(skb);
        return;
    }
    skb_set_transport_header(skb, int(IP6));
    skb_pull(skb, IP6);
    u32 type = (ctl & 8) ? SKB_GSO_TCPV4 : SKB_GSO_TCPV6;
    if (ctl & 2)
        type |= SKB_GSO_FRAGLIST;
    if (ctl & 4)
        type |= SKB_GSO_DODGY;
    skb_shinfo(skb)->gso_type = type;
    unsigned arg = ctl >> 5;
    skb_shinfo(skb)->gso_size = u16(arg ? arg * 100 : 1);
    if ((ctl & 2) && skb->len >= sizeof(tcphdr)) {
        // An aggregate as the merge builds one: the segment size is the
        // head's payload, and whole packets of the following records with
        // the same payload size are chained, their headers pulled as
        // merging leaves them (a shorter one ends the list).
        unsigned hlen = __tcp_hdrlen(tcp_hdr(skb));
        unsigned mss = skb->len > hlen ? skb->len - hlen : 0;
        if (!mss) {
            kfree_skb(skb);
            return;
        }
        skb_shinfo(skb)->gso_size = u16(mss);
        sk_buff** link = &skb_shinfo(skb)->frag_list;
        for (unsigned i = 0; i < arg; i++) {
            u8 c;
            sk_buff* m = next_packet(in, &c);
            if (!m)
                break;
            if (m->len < IP6 + sizeof(tcphdr)) {
                kfree_skb(m);
                break;
            }
            skb_set_transport_header(m, int(IP6));
            unsigned mh = IP6 + __tcp_hdrlen(tcp_hdr(m));
            if (m->len <= mh || m->len - mh > mss) {
                kfree_skb(m);
                break;
            }
            bool last = m->len - mh < mss;
            skb_pull(m, mh);
            *link = m;
            link = &m->next;
            skb->len += m->len;
            skb->data_len += m->len;
            skb->truesize += m->truesize;
            skb_shinfo(skb)->gso_segs = u16(i + 2);
            if (last)
                break;
        }
    }
    sk_buff* segs = tcp6_gso_segment(skb, (ctl & 16) ? NETIF_F_SG | NETIF_F_HW_CSUM : 0);
    // A frag list cut back is the buffer itself, with one more reference.
    if (!IS_ERR_OR_NULL(segs))
        free_list(segs);
    kfree_skb(skb);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    list_head held;
    INIT_LIST_HEAD(&held);
    int nheld = 0;
    u8 ctl;
    while (sk_buff* skb = next_packet(in, &ctl)) {
        if (ctl & 1) {
            segment(in, ctl, skb);
            continue;
        }
        // The IPv6 layer's part: a bare header carrying TCP.
        const auto* iph = reinterpret_cast<const ipv6hdr*>(skb->data);
        if (skb->len < IP6 + sizeof(tcphdr) || iph->nexthdr != IPPROTO_TCP) {
            kfree_skb(skb);
            continue;
        }
        NAPI_GRO_CB(skb)->count = 1;
        NAPI_GRO_CB(skb)->same_flow = 0;
        for (sk_buff& h : list_entries<&sk_buff::list>(&held)) {
            const auto* iph2 = reinterpret_cast<const ipv6hdr*>(h.data);
            NAPI_GRO_CB(&h)->same_flow =
                ipv6_addr_equal(&iph->saddr, &iph2->saddr) && ipv6_addr_equal(&iph->daddr, &iph2->daddr);
        }
        skb_gro_pull(skb, IP6);
        skb->transport_header = u16(skb->data + IP6 - skb->head);
        sk_buff* pp = tcp6_gro_receive(&held, skb);
        if (pp) {
            // A held packet the merge ended: completed and handed up.
            list_del(&pp->list);
            pp->next = pp->prev = nullptr;
            tcp6_gro_complete(pp, int(IP6));
            kfree_skb(pp);
            nheld--;
        }
        if (NAPI_GRO_CB(skb)->same_flow) {
            // Merged: its data now belongs to the held packet, as the device
            // core leaves it.
            if (NAPI_GRO_CB(skb)->free == NAPI_GRO_FREE_STOLEN_HEAD)
                napi_skb_free_stolen_head(skb);
            else if (NAPI_GRO_CB(skb)->free)
                kfree_skb(skb);
        } else if ((ctl & 8) && nheld < 8 && !NAPI_GRO_CB(skb)->flush) {
            NAPI_GRO_CB(skb)->same_flow = 1;
            list_add_tail(&skb->list, &held);
            nheld++;
        } else {
            kfree_skb(skb);
        }
        if ((ctl & 16) && !list_empty(&held)) {
            sk_buff* p = list_entry(held.next, sk_buff, list);
            list_del(&p->list);
            p->next = p->prev = nullptr;
            tcp6_gro_complete(p, int(IP6));
            kfree_skb(p);
            nheld--;
        }
    }
    while (!list_empty(&held)) {
        sk_buff* p = list_entry(held.next, sk_buff, list);
        list_del(&p->list);
        p->next = p->prev = nullptr;
        kfree_skb(p);
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
