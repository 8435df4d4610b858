// Random bytes as IGMP messages into the IGMP receive handler on a device
// with any-source, source-specific and link-local groups joined, and as
// whole IPv4 packets into the packet check the bridge uses. Nothing may
// read outside the packet or keep it; the reports that queries schedule
// run in the timers' virtual time and leave through a driver that frees
// them (the fuzz board has no tick, so timers stay pending).
//
// Input: a flags byte (bit 0: version 2 forced, bit 1: received as
// unicast, bit 2: the rest is a whole IPv4 packet for the check, else an
// IGMP message for the handler), then the bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/igmp.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/start.h>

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
    const u8 mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    rtnl_lock();
    eth_hw_addr_set(dev, mac);
    if (register_netdevice(dev) || dev_open(dev, nullptr))
        std::abort();
    in_device* in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        std::abort();
    __ip_mc_inc_group(in_dev, in_aton("239.1.1.1"), GFP_KERNEL);
    __ip_mc_inc_group(in_dev, in_aton("224.0.0.251"), GFP_KERNEL);
    be32 g = in_aton("239.1.1.2");
    ____ip_mc_inc_group(in_dev, g, MCAST_INCLUDE, GFP_KERNEL);
    be32 srcs[2] = {in_aton("10.0.0.5"), in_aton("10.0.0.6")};
    ip_mc_add_src(in_dev, &g, MCAST_INCLUDE, 2, srcs, 1);
    for (u32 i = 0; i < 4; i++)
        __ip_mc_inc_group(in_dev, cpu_to_be32(0xEF020000u + i), GFP_KERNEL);
    rtnl_unlock();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u8 flags = in->p[0];
    const u8* b = in->p + 1;
    size_t len = in->n - 1;
    in_device* in_dev = __in_dev_get_rtnl(dev);
    IN_DEV_CONF_SET(in_dev, FORCE_IGMP_VERSION, (flags & 1) ? 2 : 0);
    sk_buff* skb = alloc_skb(unsigned(len + 64), GFP_ATOMIC);
    if (skb) {
        skb_reserve(skb, 32);
        std::memcpy(skb_put(skb, unsigned(len)), b, len);
        skb->dev = dev;
        skb->pkt_type = (flags & 2) ? PACKET_HOST : PACKET_MULTICAST;
        local_bh_disable();
        rcu_read_lock();
        if (flags & 4) {
            skb_reset_network_header(skb);
            (void)ip_mc_check_igmp(skb);
            kfree_skb(skb);
        } else {
            igmp_rcv(skb);
        }
        rcu_read_unlock();
        local_bh_enable();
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
    if (size < 2 || size > 1600)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
