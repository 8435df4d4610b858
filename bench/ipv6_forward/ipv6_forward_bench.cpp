// IPv6 forwarding against lwIP on the same frames, in the same run.
// - This system: a UDP/IPv6 frame from 2001:db8::2 to 2001:db8:1::5 is
//   received on device A through netif_receive_skb, with bottom halves off
//   as the receive softirq runs it, and forwarded out of device B (the
//   route 2001:db8:1::/64 through it) to 2001:db8:1::5, a permanent
//   neighbour: the receive checks, input route lookup, the forward checks,
//   hop limit, the FORWARD hook (none, or one that accepts every packet),
//   output through the neighbour and the default FIFO discipline to B's
//   transmit function, which frees the frame.
// - lwIP: the same frames into lwIP's ethernet_input on its interface of
//   2001:db8::1/64, forwarded by ip6_forward to its interface of
//   2001:db8:1::1/64, whose neighbour entry for 2001:db8:1::5 is settled
//   by an advertisement first, to a link output that counts and drops them.
// Items are frames; both sides copy each frame once on the way in. Frames
// of 64 and 1514 bytes (IPv6 packets of 50 and 1500 bytes).
#include <benchmark/benchmark.h>

#include <orvek/addrconf.h>
#include <orvek/etherdevice.h>
#include <orvek/inet.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include <cstring>
#include <vector>

#include "../booted_main.h"
#include "../forward_bench.h"
#include "lwip_peer.h"

namespace {

using namespace orvek;

const unsigned char A_MAC[6] = {0x02, 0, 0, 0, 0, 0x0a};
const unsigned char B_MAC[6] = {0x02, 0, 0, 0, 0, 0x0b};
const unsigned char SENDER_MAC[6] = {0x02, 0, 0, 0, 0, 0x02};
const unsigned char TARGET_MAC[6] = {0x02, 0, 0, 0, 0, 0x05};
const uint8_t SENDER[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const uint8_t TARGET[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
const uint8_t LWIP_B[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

void put16(uint8_t* p, unsigned v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The transport checksum of an IPv6 packet's payload (next header nh).
unsigned l4_sum(const uint8_t* ip, unsigned nh, size_t len)
{
    unsigned long s = nh + len;
    for (int i = 8; i < 40; i += 2)
        s += unsigned(ip[i] << 8 | ip[i + 1]);
    const uint8_t* p = ip + 40;
    for (size_t i = 0; i + 1 < len; i += 2)
        s += unsigned(p[i] << 8 | p[i + 1]);
    if (len & 1)
        s += unsigned(p[len - 1]) << 8;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return ~unsigned(s) & 0xffff;
}

// An Ethernet frame of len bytes addressed to dst_mac holding a UDP/IPv6
// datagram 2001:db8::2:4000 -> 2001:db8:1::5:7000, hop limit 64, with its
// checksum.
std::vector<uint8_t> frame(size_t len)
{
    std::vector<uint8_t> f(len, 0);
    std::memcpy(&f[0], A_MAC, 6);
    std::memcpy(&f[6], SENDER_MAC, 6);
    put16(&f[12], 0x86DD);
    uint8_t* ip = &f[14];
    size_t plen = len - 14 - 40;
    ip[0] = 0x60;
    put16(ip + 4, unsigned(plen));
    ip[6] = 17;
    ip[7] = 64;
    std::memcpy(ip + 8, SENDER, 16);
    std::memcpy(ip + 24, TARGET, 16);
    uint8_t* uh = ip + 40;
    put16(uh, 4000);
    put16(uh + 2, 7000);
    put16(uh + 4, unsigned(plen));
    for (size_t i = 8; i < plen; i++)
        uh[i] = uint8_t(i);
    unsigned c = l4_sum(ip, 17, plen);
    put16(uh + 6, c ? c : 0xffff);
    return f;
}

// The target's solicited advertisement to lwIP's interface on B's side,
// with its link-layer address.
std::vector<uint8_t> advertisement()
{
    std::vector<uint8_t> f(14 + 40 + 32, 0);
    std::memcpy(&f[0], B_MAC, 6);
    std::memcpy(&f[6], TARGET_MAC, 6);
    put16(&f[12], 0x86DD);
    uint8_t* ip = &f[14];
    ip[0] = 0x60;
    put16(ip + 4, 32);
    ip[6] = 58;
    ip[7] = 255;
    std::memcpy(ip + 8, TARGET, 16);
    std::memcpy(ip + 24, LWIP_B, 16);
    uint8_t* na = ip + 40;
    na[0] = 136;
    na[4] = 0x60;  // solicited, override
    std::memcpy(na + 8, TARGET, 16);
    na[24] = 2;  // target link-layer address
    na[25] = 1;
    std::memcpy(na + 26, TARGET_MAC, 6);
    put16(na + 2, l4_sum(ip, 58, 32));
    return f;
}

// A sink device with IPv6 state of its own (the boot gives devices none
// yet).
net_device* sink_device(const char* name, const unsigned char mac[6])
{
    net_device* dev = benchfwd::sink_device(name, mac, [](net_device*) { return 0; });
    if (!dev)
        return nullptr;
    auto* idev = new inet6_dev{};
    idev->dev = dev;
    refcount_set(&idev->refcnt, 1);
    rwlock_init(&idev->lock);
    INIT_LIST_HEAD(&idev->addresses);
    INIT_LIST_HEAD(&idev->temp_addrs);
    idev->conf.hop_limit = 64;
    idev->conf.mtu = 1500;
    idev->conf.forwarding = 1;
    idev->nd_params = neigh_parms_alloc(dev, &nd_tbl);
    WRITE_ONCE(dev->ip6_ptr, idev);
    return dev;
}

net_device* dev_a;
net_device* dev_b;
ipv6_devconf all_conf;
nf_hook_ops accept_hook = benchfwd::accept_hook(NFPROTO_IPV6);

void BM_Ipv6Forward(benchmark::State& state)
{
    benchfwd::kernel_rounds(state, dev_a, dev_b, state.range(1) ? &accept_hook : nullptr, frame(size_t(state.range(0))));
}

long lwip_forwarded;
void lwip_count(void*, const void* frame, size_t len)
{
    // Only the forwarded datagrams: B's side also solicits its neighbour.
    const auto* f = static_cast<const uint8_t*>(frame);
    if (len > 14 + 40 && f[12] == 0x86 && f[13] == 0xdd && f[14 + 6] == 17)
        lwip_forwarded++;
}
void lwip_drop(void*, const void*, size_t) {}

void BM_LwipIp6Forward(benchmark::State& state)
{
    size_t len = size_t(state.range(0));
    lwpeer* a = lwpeer_new(A_MAC, "10.0.0.1", "255.255.255.0", nullptr, 1500, lwip_drop, nullptr);
    lwpeer* b = lwpeer_new(B_MAC, "10.1.0.1", "255.255.255.0", nullptr, 1500, lwip_count, nullptr);
    if (!a || !b || lwpeer_ip6_enable(a, 0) || lwpeer_ip6_enable(b, 0) || lwpeer_ip6_add(a, "2001:db8::1") < 1 ||
        lwpeer_ip6_add(b, "2001:db8:1::1") < 1) {
        state.SkipWithError("no lwIP peers");
        return;
    }
    for (int t = 0; t < 300; t++)
        lwpeer_advance(10);  // past duplicate detection
    std::vector<uint8_t> f = frame(len);
    // The first frame makes B's side solicit the target, whose answer
    // settles the entry and releases the frame.
    lwpeer_input(a, f.data(), f.size());
    std::vector<uint8_t> na = advertisement();
    lwpeer_input(b, na.data(), na.size());
    benchfwd::lwip_rounds(state, a, f, &lwip_forwarded);
    lwpeer_free(b);
    lwpeer_free(a);
}

// (frame bytes, accept-all FORWARD hooks)
BENCHMARK(BM_Ipv6Forward)->ArgsProduct({{64, 1514}, {0, 1}});
BENCHMARK(BM_LwipIp6Forward)->Arg(64)->Arg(1514);

void run_benchmarks(void*)
{
    // Forwarding on for the namespace (address configuration, which would
    // give the namespace its settings, does not run at boot yet).
    if (!init_net.ipv6.devconf_all)
        init_net.ipv6.devconf_all = &all_conf;
    init_net.ipv6.devconf_all->forwarding = 1;
    init_net.ipv6.devconf_all->hop_limit = 64;
    dev_a = sink_device("fwa0", A_MAC);
    dev_b = sink_device("fwb0", B_MAC);
    if (dev_b) {
        fib6_config cfg{};
        cfg.fc_table = RT_TABLE_MAIN;
        cfg.fc_metric = 1024;
        std::memcpy(cfg.fc_dst.s6_addr, TARGET, 16);
        cfg.fc_dst.s6_addr[15] = 0;
        cfg.fc_dst_len = 64;
        cfg.fc_ifindex = dev_b->ifindex;
        cfg.fc_flags = RTF_UP;
        cfg.fc_protocol = RTPROT_STATIC;
        cfg.fc_type = RTN_UNICAST;
        cfg.fc_nlinfo.nl_net = &init_net;
        rtnl_lock();
        int err = ip6_route_add(&cfg, GFP_KERNEL, nullptr);
        rtnl_unlock();
        in6_addr target;
        std::memcpy(target.s6_addr, TARGET, 16);
        neighbour* n = err ? nullptr : __neigh_create(&nd_tbl, &target, dev_b, true);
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

// Booted through the initcalls: the device core, the IPv6 layer with its
// route tables and ND table, the receive softirq and the default
// discipline.
int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks); }
