// Bytes as IPv4 packets through the IPv4 receive-coalescing and
// segmentation dispatch: each record is one packet handed to GRO receive
// against the packets held so far (some of them completed), or to GSO with
// the segmentation type the record asks for. A test transport at protocol
// 253 (and IP-in-IP at 4, GRE at 47, whose inner packets reach it too)
// takes what passes the IPv4 checks; the sanitizers and the memory check
// watch the rest.
//
// Input: records of a control byte (bit 0: GSO instead of GRO; bits 1-2:
// the segmentation type - none, UDP fragmentation, fixed identification,
// IP-in-IP; bit 3: hold the packet after GRO; bit 4: complete the first
// held packet), a length byte, then that many packet bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/gro.h>
#include <orvek/ip.h>
#include <orvek/netdevice.h>
#include <orvek/skbuff.h>
#include <orvek/start.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

sk_buff* t_gro_receive(list_head*, sk_buff*) { return nullptr; }
int t_gro_complete(sk_buff*, int) { return 0; }
// Two segments: the headers before the transport header copied in front of
// each half of the payload.
sk_buff* t_gso_segment(sk_buff* skb, netdev_features_t)
{
    unsigned hdr = unsigned(skb->data - skb_mac_header(skb));
    unsigned half = skb->len / 2;
    sk_buff* first = nullptr;
    sk_buff** tail = &first;
    for (unsigned i = 0; i < 2; i++) {
        unsigned size = i ? skb->len - half : half;
        sk_buff* s = alloc_skb(hdr + size + 16, GFP_ATOMIC);
        if (!s)
            break;
        s->mac_header = u16(s->data - s->head);
        auto* p = static_cast<u8*>(skb_put(s, hdr + size));
        std::memcpy(p, skb_mac_header(skb), hdr);
        if (skb_copy_bits(skb, int(i ? half : 0), p + hdr, int(size)))
            std::abort();
        *tail = s;
        tail = &s->next;
    }
    return first;
}

const net_offload t_offload = {
    .callbacks = {.gso_segment = t_gso_segment, .gro_receive = t_gro_receive, .gro_complete = t_gro_complete},
};

// The device the packets arrive on, as GRO always has one: no receive
// offload features, so UDP packets are not merged here.
net_device* rx_dev;

void rx_dev_setup(net_device*) {}

void setup(void*)
{
    if (inet_add_offload(&t_offload, 253))
        std::abort();
    rx_dev = alloc_netdev_mqs(0, "ioff%d", NET_NAME_ENUM, rx_dev_setup, 1, 1);
    if (!rx_dev)
        std::abort();
}

struct fuzz_input {
    const u8* p;
    size_t n;
};

void free_list(sk_buff* segs)
{
    while (segs) {
        sk_buff* next = segs->next;
        segs->next = nullptr;
        kfree_skb(segs);
        segs = next;
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    list_head held;
    INIT_LIST_HEAD(&held);
    int nheld = 0;
    while (in->n >= 2) {
        u8 ctl = in->p[0];
        size_t len = in->p[1];
        in->p += 2;
        in->n -= 2;
        if (len > in->n)
            len = in->n;
        sk_buff* skb = alloc_skb(unsigned(len) + 32, GFP_KERNEL);
        if (!skb)
            break;
        std::memcpy(skb_put(skb, unsigned(len)), in->p, len);
        in->p += len;
        in->n -= len;
        std::memset(skb->cb, 0, sizeof(skb->cb));
        skb->dev = rx_dev;
        if (ctl & 1) {
            static const u32 types[] = {0, SKB_GSO_UDP, SKB_GSO_TCP_FIXEDID, SKB_GSO_IPXIP4};
            skb->mac_header = u16(skb->data - skb->head);
            skb_shinfo(skb)->gso_type = types[(ctl >> 1) & 3];
            skb_shinfo(skb)->gso_size = 100;
            sk_buff* segs = ((ctl >> 1) & 3) == 3 ? ipip_gso_segment(skb, 0) : inet_gso_segment(skb, 0);
            if (!IS_ERR_OR_NULL(segs))
                free_list(segs);
            skb_shinfo(skb)->gso_size = 0;
            kfree_skb(skb);
            continue;
        }
        if (((ctl >> 1) & 3) == 3)
            ipip_gro_receive(&held, skb);
        else
            inet_gro_receive(&held, skb);
        // GRO keeps only packets it was not told to flush.
        if ((ctl & 8) && nheld < 8 && !NAPI_GRO_CB(skb)->flush) {
            NAPI_GRO_CB(skb)->same_flow = 1;
            list_add_tail(&skb->list, &held);
            nheld++;
        } else {
            kfree_skb(skb);
        }
        if ((ctl & 16) && !list_empty(&held)) {
            sk_buff* p = list_entry(held.next, sk_buff, list);
            // Completion needs the header the receive path checked.
            if (p->len >= sizeof(iphdr) && NAPI_GRO_CB(p)->proto)
                inet_gro_complete(p, 0);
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
