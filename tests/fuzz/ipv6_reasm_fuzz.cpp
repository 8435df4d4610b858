// Sequences of IPv6 fragments into reassembly, as the protocol walk hands
// them over, on two devices: few identifications and addresses so that
// queues fill, complete, overlap and collide, link-local and multicast
// destinations keyed per device. A joined datagram must be as long as its
// header says; at the end of each input every queue expires and the
// directory's memory must be back at 0.
//
// Input: records of a control byte (bits 0-1 identification, bit 2 more
// fragments, bits 3-4 destination: global, link-local, multicast, global;
// bit 5 device, bit 6 a hop-by-hop header in front, bit 7 checksum
// complete), the fragment offset in 8-byte units (2 bytes, 13 bits used),
// a next-header byte, a length byte (the data, in 8-byte units), then that
// many data bytes (fewer at the end of the input).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/etherdevice.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/inet_frag.h>
#include <orvek/ipv6.h>
#include <orvek/timer.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

net_device* devs[2];

int drop_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops fuzz_ops = {
    .ndo_start_xmit = drop_xmit,
};

in6_addr addr(const char* text)
{
    in6_addr a{};
    if (in6_pton(text, -1, a.s6_addr, -1, nullptr) != 1)
        std::abort();
    return a;
}

const char* const DSTS[4] = {"2001:db8::1", "fe80::1", "ff02::1", "2001:db8::1"};

void setup(void*)
{
    if (!init_net.ipv6.fqdir)
        std::abort();
    for (int i = 0; i < 2; i++) {
        net_device* dev = alloc_etherdev(0);
        if (!dev)
            std::abort();
        dev->netdev_ops = &fuzz_ops;
        const u8 mac[6] = {0x02, 0, 0, 0, 0, u8(0x10 + i)};
        rtnl_lock();
        eth_hw_addr_set(dev, mac);
        if (register_netdevice(dev) || dev_open(dev, nullptr))
            std::abort();
        rtnl_unlock();
        devs[i] = dev;
    }
}

void receive(u8 ctl, unsigned offset, u8 nexthdr, const u8* data, size_t len)
{
    bool hbh = ctl & 0x40;
    unsigned hdrs = 40 + (hbh ? 8 : 0) + 8;
    sk_buff* skb = alloc_skb(unsigned(64 + hdrs + len), GFP_ATOMIC);
    if (!skb)
        std::abort();
    skb_reserve(skb, 64);
    u8* p = static_cast<u8*>(skb_put(skb, unsigned(hdrs + len)));
    std::memset(p, 0, hdrs);
    auto* ip6 = reinterpret_cast<ipv6hdr*>(p);
    put_unaligned_be32(0x60000000 | (u32(ctl & 3) << 20), ip6);
    ip6->payload_len = cpu_to_be16(u16(hdrs - 40 + len));
    ip6->nexthdr = hbh ? NEXTHDR_HOP : NEXTHDR_FRAGMENT;
    ip6->hop_limit = 64;
    ip6->saddr = addr("2001:db8::2");
    ip6->daddr = addr(DSTS[(ctl >> 3) & 3]);
    unsigned fh = 40;
    if (hbh) {
        p[40] = NEXTHDR_FRAGMENT;
        p[42] = 1;  // PadN over the rest
        p[43] = 4;
        fh = 48;
    }
    auto* frag = reinterpret_cast<frag_hdr*>(p + fh);
    frag->nexthdr = nexthdr;
    frag->frag_off = cpu_to_be16(u16((offset << 3) | ((ctl & 4) ? IP6_MF : 0)));
    frag->identification = cpu_to_be32(0x100 + (ctl & 3));
    if (len)
        std::memcpy(p + hdrs, data, len);
    net_device* dev = devs[(ctl >> 5) & 1];
    skb->dev = dev;
    skb->protocol = cpu_to_be16(0x86DD);
    skb_reset_network_header(skb);
    if (ctl & 0x80) {
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum = csum_partial(skb->data, int(skb->len), 0);
    }
    std::memset(IP6CB(skb), 0, sizeof(inet6_skb_parm));
    IP6CB(skb)->iif = dev->ifindex;
    IP6CB(skb)->nhoff = u16(hbh ? 40 : 6);
    skb_pull(skb, fh);
    skb_reset_transport_header(skb);
    local_bh_disable();
    int r;
    {
        rcu_read_guard g;
        r = ipv6_frag_rcv(skb);
    }
    local_bh_enable();
    if (r == 1) {
        // A joined (or atomic) datagram: its header tells its length, and the
        // walk continues at a next-header byte inside the header chain.
        const ipv6hdr* h = ipv6_hdr(skb);
        unsigned total = unsigned(skb->len) - unsigned(skb_network_offset(skb));
        if (be16_to_cpu(h->payload_len) + 40u != total)
            std::abort();
        unsigned nh = IP6CB(skb)->nhoff;
        if (nh >= unsigned(skb_transport_offset(skb) - skb_network_offset(skb)))
            std::abort();
        if (!(IP6CB(skb)->flags & IP6SKB_FRAGMENTED))
            std::abort();
        kfree_skb(skb);
    }
}

void expire_all()
{
    rcu_read_guard g;
    std::vector<inet_frag_queue*> qs;
    rhashtable_iter it;
    rhashtable_walk_enter(&init_net.ipv6.fqdir->table, &it);
    rhashtable_walk_start(&it);
    for (void* q; (q = rhashtable_walk_next(&it));)
        if (!IS_ERR(q))
            qs.push_back(static_cast<inet_frag_queue*>(q));
    rhashtable_walk_stop(&it);
    rhashtable_walk_exit(&it);
    for (inet_frag_queue* q : qs) {
        local_bh_disable();
        if (timer_delete(&q->timer))
            ip6_frag_expire(&q->timer);
        local_bh_enable();
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    const u8* p = in->p;
    const u8* end = in->p + in->n;
    while (end - p >= 5) {
        u8 ctl = p[0];
        unsigned offset = unsigned((p[1] << 8 | p[2]) & 0x1fff);
        u8 nexthdr = p[3];
        size_t len = size_t(p[4]) * 8;
        p += 5;
        if (len > size_t(end - p))
            len = size_t(end - p);
        receive(ctl, offset, nexthdr, p, len);
        p += len;
    }
    // Every queue left expires: the board runs no tick here, so each armed
    // timer is taken back and its expiry run as the timer would.
    expire_all();
    fuzz::settle();
    if (fqdir_frag_mem(init_net.ipv6.fqdir) != 0)
        std::abort();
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
    if (size > 16384)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
