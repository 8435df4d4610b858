// Random frames classified by eth_type_trans on an Ethernet device, then
// through the LLC receive path (with 802.2, SNAP and Spanning Tree
// receivers registered, so that every dispatch is reached) and, on a copy,
// straight into the SNAP receive function. Nothing may read outside the
// frame or keep it: every frame is freed by the path that takes it.
//
// Input: a layout byte (bit 0: the payload in a page fragment), then the
// frame's bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/datalink.h>
#include <orvek/etherdevice.h>
#include <orvek/llc.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/start.h>
#include <orvek/stp.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_frame {
    const u8* p;
    size_t n;
};

net_device* dev;
packet_type llc_pt;

int client_rcv(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    // Read every byte the receiver is given.
    volatile u8 sum = 0;
    u8 b[2048];
    unsigned len = skb->len < sizeof b ? skb->len : unsigned(sizeof b);
    if (skb_copy_bits(skb, 0, b, int(len)))
        std::abort();
    for (unsigned i = 0; i < len; i++)
        sum = u8(sum + b[i]);
    kfree_skb(skb);
    return 0;
}

void stp_rcv(const stp_proto*, sk_buff* skb, net_device* d) { client_rcv(skb, d, nullptr, d); }

stp_proto generic_stp = {{0, 0, 0, 0, 0, 0}, stp_rcv, nullptr};
stp_proto garp = {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x21}, stp_rcv, nullptr};

void setup(void*)
{
    dev = alloc_etherdev(0);
    if (!dev)
        std::abort();
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    rtnl_lock();
    eth_hw_addr_set(dev, mac);
    rtnl_unlock();
    const unsigned char snap_id[5] = {0x00, 0x00, 0x00, 0x80, 0xf3};
    if (!register_snap_client(snap_id, client_rcv) || !register_8022_client(0xe0, client_rcv) ||
        stp_proto_register(&generic_stp) || stp_proto_register(&garp))
        std::abort();
    llc_pt.type = cpu_to_be16(ETH_P_802_2);
}

sk_buff* build(const u8* b, size_t len, bool frag)
{
    unsigned head = frag && len > 17 ? 17 : unsigned(len);
    sk_buff* skb = alloc_skb(head + 64, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    std::memcpy(skb_put(skb, head), b, head);
    if (len > head) {
        page* p = alloc_page(GFP_ATOMIC);
        if (!p) {
            kfree_skb(skb);
            return nullptr;
        }
        std::memcpy(page_address(p), b + head, len - head);
        skb_add_rx_frag(skb, 0, p, 0, int(len - head), PAGE_SIZE);
    }
    return skb;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_frame*>(arg);
    bool frag = in->p[0] & 1;
    const u8* b = in->p + 1;
    size_t len = in->n - 1;
    local_bh_disable();
    if (sk_buff* skb = build(b, len, frag)) {
        skb->protocol = eth_type_trans(skb, dev);
        skb_reset_network_header(skb);
        llc_rcv(skb, dev, &llc_pt, dev);
    }
    if (sk_buff* skb = build(b, len, frag)) {
        skb->protocol = eth_type_trans(skb, dev);
        skb_reset_network_header(skb);
        if (pskb_may_pull(skb, 3))
            skb_pull(skb, 3);
        skb_reset_transport_header(skb);
        snap_rcv(skb, dev, &llc_pt, dev);
    }
    local_bh_enable();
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
    if (size < 2 || size > 1600)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_frame in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
