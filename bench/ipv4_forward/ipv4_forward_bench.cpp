// IPv4 forwarding against lwIP on the same frames, in the same run.
// - This system: a UDP/IPv4 frame from 10.0.0.2 to 10.1.0.5 is received on
//   device A (10.0.0.1/24) through netif_receive_skb, with bottom halves
//   off as the receive softirq runs it, and forwarded out of device B
//   (10.1.0.1/24) to 10.1.0.5, a permanent neighbour: input route lookup
//   (the route cached in its nexthop after the first frame), the forward
//   checks, TTL, the FORWARD hook (none, or one that accepts every packet),
//   output with the neighbour's cached header and the default FIFO
//   discipline to B's transmit function, which frees the frame.
// - lwIP: the same frames into lwIP's ethernet_input on its interface of
//   10.0.0.1/24, forwarded by ip4_forward to its interface of 10.1.0.1/24
//   with a static ARP entry for 10.1.0.5, to a link output that drops them.
// Items are frames; both sides copy each frame once on the way in. Frames
// of 64 and 1514 bytes (IPv4 packets of 50 and 1500 bytes).
#include <benchmark/benchmark.h>

#include <orvek/arp.h>
#include <orvek/etherdevice.h>
#include <orvek/inetdevice.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include <cstring>
#include <vector>

#include "lwip_peer.h"
#include "../booted_main.h"
#include "../forward_bench.h"
#include "../udp_frame.h"

namespace {

using namespace orvek;

const unsigned char A_MAC[6] = {0x02, 0, 0, 0, 0, 0x0a};
const unsigned char B_MAC[6] = {0x02, 0, 0, 0, 0, 0x0b};
const unsigned char SENDER_MAC[6] = {0x02, 0, 0, 0, 0, 0x02};
const unsigned char TARGET_MAC[6] = {0x02, 0, 0, 0, 0, 0x05};

be32 ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return cpu_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}

// A UDP/IPv4 frame of len bytes from 10.0.0.2:4000 to 10.1.0.5:7000
// addressed to A's MAC: IP checksum right, TTL 64, UDP checksum absent.
std::vector<uint8_t> frame(size_t len)
{
    return bench_net::udp_frame({A_MAC, SENDER_MAC, 0x0a000002, 0x0a010005, 4000, 7000}, len);
}

// A sink device with addr/24 and forwarding on.
net_device* sink_device(const char* name, const unsigned char mac[6], be32 addr)
{
    return benchfwd::sink_device(name, mac, [addr](net_device* dev) {
        in_device* in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev)
            return -ENODEV;
        in_ifaddr* ifa = inet_alloc_ifa();
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = ifa->ifa_address = addr;
        ifa->ifa_prefixlen = 24;
        ifa->ifa_mask = inet_make_mask(24);
        ifa->ifa_broadcast = be32(u32(addr) | ~u32(inet_make_mask(24)));
        std::memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
        int err = inet_insert_ifa(ifa);
        IN_DEV_CONF_SET(in_dev, FORWARDING, 1);
        return err;
    });
}

net_device* dev_a;
net_device* dev_b;
nf_hook_ops accept_hook = benchfwd::accept_hook(NFPROTO_IPV4);

// The input route is cached in its nexthop by the untimed round.
void BM_Ipv4Forward(benchmark::State& state)
{
    benchfwd::kernel_rounds(state, dev_a, dev_b, state.range(1) ? &accept_hook : nullptr, frame(size_t(state.range(0))));
}

long lwip_forwarded;
void lwip_count(void*, const void*, size_t) { lwip_forwarded++; }
void lwip_drop(void*, const void*, size_t) {}

void BM_LwipIp4Forward(benchmark::State& state)
{
    size_t len = size_t(state.range(0));
    lwpeer* a = lwpeer_new(A_MAC, "10.0.0.1", "255.255.255.0", nullptr, 1500, lwip_drop, nullptr);
    lwpeer* b = lwpeer_new(B_MAC, "10.1.0.1", "255.255.255.0", nullptr, 1500, lwip_count, nullptr);
    if (!a || !b || lwpeer_arp_add("10.1.0.5", TARGET_MAC) || lwpeer_arp_add("10.0.0.2", SENDER_MAC)) {
        state.SkipWithError("no lwIP peers");
        return;
    }
    benchfwd::lwip_rounds(state, a, frame(len), &lwip_forwarded);
    lwpeer_free(b);
    lwpeer_free(a);
}

// (frame bytes, accept-all FORWARD hooks)
BENCHMARK(BM_Ipv4Forward)->ArgsProduct({{64, 1514}, {0, 1}});
BENCHMARK(BM_LwipIp4Forward)->Arg(64)->Arg(1514);

void run_benchmarks(void*)
{
    IPV4_DEVCONF_ALL(&init_net, FORWARDING) = 1;
    dev_a = sink_device("fwa0", A_MAC, ip4(10, 0, 0, 1));
    dev_b = sink_device("fwb0", B_MAC, ip4(10, 1, 0, 1));
    if (dev_b) {
        be32 target = ip4(10, 1, 0, 5);
        neighbour* n = __neigh_create(&arp_tbl, &target, dev_b, true);
        if (!IS_ERR_OR_NULL(n)) {
            neigh_update(n, TARGET_MAC, NUD_PERMANENT, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0);
            neigh_release(n);
        } else {
            dev_b = nullptr;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

// Booted through the initcalls: the device core, the IPv4 layer with its
// FIB and ARP table, the receive softirq and the default discipline.
int main(int argc, char** argv)
{
    return benchboot::main(argc, argv, run_benchmarks);
}
