// Bridge forwarding with VLAN filtering off and on.
//
// A bridge with a trunk port and two access ports (device drivers that
// free what they are given). Each iteration hands one 802.1Q-tagged frame
// of VLAN 10 to the trunk port's receive path, addressed to a host learned
// behind the first access port: with filtering on the frame is admitted in
// VLAN 10, forwarded and leaves untagged; with filtering off it is
// forwarded unchanged. The difference is the cost of the VLAN rules per
// frame (ingress, learning, egress and tagging).
#include <cstring>

#include <benchmark/benchmark.h>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

#include "br_private.h"
#include "../booted_main.h"

namespace {

using namespace orvek;

constexpr int NPORTS = 3;
net_device* ports[NPORTS];
net_bridge* br;
u64 sent;

int port_open(net_device*) { return 0; }
int port_xmit(sk_buff* skb, net_device*)
{
    sent++;
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
const net_device_ops port_ops = {.ndo_open = port_open, .ndo_start_xmit = port_xmit};

const u8 host[6] = {0x02, 0x00, 0x5e, 0x20, 0x00, 0x01};
const u8 peer[6] = {0x02, 0x00, 0x5e, 0x20, 0x00, 0x02};

void setup()
{
    rtnl_lock();
    br_add_bridge(&init_net, "bbr0");
    net_device* brdev = __dev_get_by_name(&init_net, "bbr0");
    br = static_cast<net_bridge*>(netdev_priv(brdev));
    dev_change_flags(brdev, brdev->flags | IFF_UP, nullptr);
    for (int i = 0; i < NPORTS; i++) {
        ports[i] = alloc_netdev_mqs(0, "bport%d", NET_NAME_ENUM, ether_setup, 1, 1);
        ports[i]->netdev_ops = &port_ops;
        ports[i]->priv_flags |= IFF_NO_QUEUE;
        const u8 mac[6] = {0x02, 0xbb, 0, 0, 0, u8(i + 1)};
        eth_hw_addr_set(ports[i], mac);
        register_netdevice(ports[i]);
        dev_change_flags(ports[i], ports[i]->flags | IFF_UP, nullptr);
        br_add_if(br, ports[i], nullptr);
    }
    bool changed;
    // Port 0 is the trunk (VLAN 10 tagged), ports 1 and 2 access ports of
    // VLAN 10 (untagged PVID).
    nbp_vlan_add(br_port_get_rtnl(ports[0]), 10, 0, &changed, nullptr);
    for (int i = 1; i < NPORTS; i++)
        nbp_vlan_add(br_port_get_rtnl(ports[i]), 10, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED, &changed,
                     nullptr);
    rtnl_unlock();
}

void set_filtering(bool on)
{
    rtnl_lock();
    br_vlan_filter_toggle(br, on, nullptr);
    rtnl_unlock();
    // The host is learned behind port 1 in VLAN 10 (filtering on) and
    // without VLAN (off).
    local_bh_disable();
    br_fdb_update(br, br_port_get_rtnl(ports[1]), host, on ? 10 : 0, 0);
    local_bh_enable();
}

void BM_Forward(benchmark::State& state)
{
    const bool filtering = state.range(0);
    set_filtering(filtering);
    u8 frame[64] = {};
    std::memcpy(frame, host, 6);
    std::memcpy(frame + 6, peer, 6);
    const u8 tag[6] = {0x81, 0x00, 0x00, 10, 0x88, 0xb5};
    std::memcpy(frame + 12, tag, 6);
    const u64 start = sent;
    for (auto _ : state) {
        sk_buff* skb = netdev_alloc_skb(ports[0], sizeof frame + 2);
        skb_reserve(skb, 2);
        std::memcpy(skb_put(skb, sizeof frame), frame, sizeof frame);
        skb->protocol = eth_type_trans(skb, ports[0]);
        local_bh_disable();
        netif_receive_skb(skb);
        local_bh_enable();
    }
    if (sent - start != u64(state.iterations()))
        state.SkipWithError("a frame was not forwarded");
    state.SetItemsProcessed(state.iterations());
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void run_benchmarks(void*)
{
    setup();
    benchmark::RegisterBenchmark("BridgeForward/filtering", BM_Forward)->Arg(0)->Arg(1);
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks); }
