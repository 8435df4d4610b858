// Option nests into the init and change hooks of fq_codel and the FIFO
// kinds on a device, then packets through the instance: enqueued, dequeued
// and peeked in an order from the input. Nothing may read outside the
// options, a refused change leaves the instance working, and every packet
// is sent or freed (the board's memory stays flat).
//
// Input: a kind byte (mod 4: fq_codel, pfifo, bfifo, pfifo_head_drop), a
// byte of options for init (bit 0) and change (bit 1), a count of
// operations, the operation bytes, then the option payload (the attributes
// inside TCA_OPTIONS for fq_codel, the limit record for the FIFOs).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/nlattr.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

net_device* dev;

int drop_xmit(sk_buff* skb, net_device*)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const net_device_ops fuzz_ops = {
    .ndo_start_xmit = drop_xmit,
};

void setup(void*)
{
    dev = alloc_etherdev(0);
    if (!dev)
        std::abort();
    dev->netdev_ops = &fuzz_ops;
    rtnl_lock();
    if (register_netdevice(dev))
        std::abort();
    rtnl_unlock();
}

Qdisc_ops* const KINDS[] = {&fq_codel_qdisc_ops, &pfifo_qdisc_ops, &bfifo_qdisc_ops, &pfifo_head_drop_qdisc_ops};

sk_buff* packet(u8 b, u32 n)
{
    unsigned len = 60 + (b & 0x3f) * 23u;
    sk_buff* skb = alloc_skb(len + 32, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    u8* p = static_cast<u8*>(skb_put(skb, len));
    std::memset(p, 0, len);
    p[12] = 0x08;
    p[14] = 0x45;
    p[15] = b & 3;  // ECN field: some packets can be marked
    p[23] = 17;
    p[34] = u8(n);
    p[35] = u8(b >> 6);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    skb->priority = (b & 0x80) ? TC_H_MAKE(0x10000, b & 0x0f) : 0;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    qdisc_skb_cb(skb)->pkt_len = len;
    return skb;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    Qdisc_ops* ops = KINDS[in->p[0] % 4];
    u8 when = in->p[1];
    size_t nops = std::min<size_t>(in->p[2], in->n - 3);
    const u8* opsb = in->p + 3;
    const u8* payload = opsb + nops;
    size_t plen = in->n - 3 - nops;
    std::vector<u8> nest(NLA_HDRLEN + plen);
    u16 len = u16(nest.size());
    u16 type = TCA_OPTIONS;
    std::memcpy(nest.data(), &len, 2);
    std::memcpy(nest.data() + 2, &type, 2);
    if (plen)
        std::memcpy(nest.data() + NLA_HDRLEN, payload, plen);
    auto* opt = reinterpret_cast<nlattr*>(nest.data());
    rtnl_lock();
    Qdisc* q = qdisc_alloc(netdev_get_tx_queue(dev, 0), ops, nullptr);
    if (IS_ERR(q))
        std::abort();
    q->handle = 0x10000;
    if (ops->init(q, (when & 1) ? opt : nullptr, nullptr)) {
        qdisc_put(q);
        rtnl_unlock();
        fuzz::settle();
        return;
    }
    if ((when & 2) && ops->change)
        ops->change(q, opt, nullptr);
    for (size_t i = 0; i < nops; i++) {
        u8 b = opsb[i];
        local_bh_disable();
        spin_lock(qdisc_lock(q));
        if ((b & 0x30) == 0x30) {
            if (sk_buff* skb = q->dequeue(q))
                kfree_skb(skb);
        } else if ((b & 0x3c) == 0x2c) {
            ops->peek(q);
        } else if (sk_buff* skb = packet(b, u32(i))) {
            sk_buff* to_free = nullptr;
            q->enqueue(skb, q, &to_free);
            kfree_skb_list(to_free);
        }
        spin_unlock(qdisc_lock(q));
        local_bh_enable();
    }
    if (when & 4) {
        sk_buff* skb = alloc_skb(1024, GFP_KERNEL);
        if (skb) {
            ops->dump(q, skb);
            kfree_skb(skb);
        }
    }
    qdisc_put(q);
    rtnl_unlock();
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
    if (size < 3 || size > 4096)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
