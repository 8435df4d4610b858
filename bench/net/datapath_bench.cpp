// The device data path against lwIP on the same frames, in the same run:
// - receive: UDP/IPv4 frames of 64 and 1514 bytes, from 1 or 64 flows,
//   put in the test NIC's ring 64 at a time as its DMA would (one
//   interrupt a burst), taken by NAPI with GRO on or off, to a protocol
//   handler; beside lwIP's
//   ethernet_input taking the same frames to an open UDP port (its figure
//   includes its IP and UDP input, which this system's handler does not
//   yet have);
// - transmit: frames of both sizes from 1 or 64 flows through fq_codel,
//   pfifo_fast and pfifo to the test NIC, completed 64 at a time; beside
//   lwIP's ethernet_output of the same payloads.
// Items are frames; both sides copy each frame once on the way in.
#include <benchmark/benchmark.h>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>
#include <orvek/netdevice.h>
#include <orvek/pkt_sched.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/start.h>

#include <cstring>
#include <vector>

#include "../booted_main.h"
#include "../lwip_udp.h"
#include "../udp_frame.h"
#include "test_nic.h"

namespace {

using namespace orvek;

constexpr int BATCH = 64;
constexpr u16 ETHERTYPE_IPV4 = 0x0800;
const unsigned char NIC_MAC[6] = {0x02, 0, 0, 0, 0, 0x02};
const unsigned char PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x01};

// A UDP/IPv4 frame of len bytes from 10.0.0.1:sport to 10.0.0.2:7000, IP
// checksum right, UDP checksum absent.
std::vector<uint8_t> udp_frame(size_t len, unsigned sport)
{
    return bench_net::udp_frame({NIC_MAC, PEER_MAC, 0x0a000001, 0x0a000002, sport, 7000}, len);
}

std::vector<std::vector<uint8_t>> frames(size_t len, int flows)
{
    std::vector<std::vector<uint8_t>> v;
    for (int i = 0; i < BATCH; i++)
        v.push_back(udp_frame(len, 1000 + unsigned(i % flows)));
    return v;
}

long handled;
int count_frame(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    handled++;
    consume_skb(skb);
    return NET_RX_SUCCESS;
}
packet_type ip_handler = {};

net_device* open_nic(bool gro)
{
    test_nic::options o;
    o.data = true;
    o.data_opts.use_gro = gro;
    net_device* dev = test_nic::alloc(o);
    if (!dev || register_netdev(dev))
        return nullptr;
    eth_hw_addr_set(dev, NIC_MAC);
    test_nic::set_carrier(dev, true);
    rtnl_lock();
    int err = dev_open(dev, nullptr);
    rtnl_unlock();
    return err ? nullptr : dev;
}

void close_nic(net_device* dev)
{
    unregister_netdev(dev);
    free_netdev(dev);
}

void BM_NapiReceive(benchmark::State& state)
{
    size_t len = size_t(state.range(0));
    int flows = int(state.range(1));
    bool gro = state.range(2);
    net_device* dev = open_nic(gro);
    if (!dev) {
        state.SkipWithError("no test NIC");
        return;
    }
    auto batch = frames(len, flows);
    handled = 0;
    for (auto _ : state) {
        // The burst lands while interrupts are off, as from a busy wire:
        // one interrupt, then NAPI polls the ring.
        local_irq_disable();
        for (const auto& f : batch)
            test_nic::receive(dev, 0, f);
        local_irq_enable();
        test_nic::run_pending();
    }
    if (handled != long(state.iterations()) * BATCH)
        state.SkipWithError("frames went missing");
    state.SetItemsProcessed(state.iterations() * BATCH);
    close_nic(dev);
}

void drop_frame(void*, const void*, size_t) {}

void BM_LwipEthernetInput(benchmark::State& state)
{
    size_t len = size_t(state.range(0));
    int flows = int(state.range(1));
    lwpeer* peer = lwpeer_new(NIC_MAC, "10.0.0.2", "255.255.255.0", nullptr, 1500, drop_frame, nullptr);
    if (!peer || lwpeer_udp_open(peer, 7000)) {
        state.SkipWithError("no lwIP peer");
        return;
    }
    auto batch = frames(len, flows);
    bench_net::lwip_udp_receive(state, peer, batch);
    lwpeer_free(peer);
}

const char* const TX_KINDS[] = {"fq_codel", "pfifo_fast", "pfifo"};

void BM_QdiscTransmit(benchmark::State& state)
{
    const char* kind = TX_KINDS[state.range(0)];
    size_t len = size_t(state.range(1));
    int flows = int(state.range(2));
    state.SetLabel(kind);
    char saved[16];
    qdisc_get_default(saved, sizeof(saved));
    qdisc_set_default(kind);
    net_device* dev = open_nic(true);
    qdisc_set_default(saved);
    if (!dev) {
        state.SkipWithError("no test NIC");
        return;
    }
    auto batch = frames(len, flows);
    test_nic::data_path& dp = test_nic::data(dev);
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            sk_buff* skb = alloc_skb(unsigned(len) + NET_SKB_PAD, GFP_KERNEL);
            skb_reserve(skb, NET_SKB_PAD);
            std::memcpy(skb_put(skb, unsigned(len)), batch[size_t(i)].data(), len);
            skb_reset_mac_header(skb);
            skb_set_network_header(skb, 14);
            skb->protocol = cpu_to_be16(ETHERTYPE_IPV4);
            skb->dev = dev;
            dev_queue_xmit(skb);
        }
        test_nic::complete_tx(dev, 0);
        test_nic::run_pending();
        dp.wire.clear();
        dp.wire_queue.clear();
        dp.more_hint.clear();
    }
    state.SetItemsProcessed(state.iterations() * BATCH);
    close_nic(dev);
}

void BM_LwipEthernetOutput(benchmark::State& state)
{
    size_t len = size_t(state.range(0));
    lwpeer* peer = lwpeer_new(PEER_MAC, "10.0.0.1", "255.255.255.0", nullptr, 1500, drop_frame, nullptr);
    if (!peer) {
        state.SkipWithError("no lwIP peer");
        return;
    }
    std::vector<uint8_t> f = udp_frame(len, 1000);
    for (auto _ : state)
        for (int i = 0; i < BATCH; i++)
            lwpeer_eth_send(peer, NIC_MAC, 0x0800, f.data() + 14, len - 14);
    state.SetItemsProcessed(state.iterations() * BATCH);
    lwpeer_free(peer);
}

// (frame bytes, flows, GRO)
BENCHMARK(BM_NapiReceive)->ArgsProduct({{64, 1514}, {1, 64}, {0, 1}});
BENCHMARK(BM_LwipEthernetInput)->ArgsProduct({{64, 1514}, {1, 64}});
// (kind: fq_codel, pfifo_fast, pfifo; frame bytes; flows)
BENCHMARK(BM_QdiscTransmit)->ArgsProduct({{0, 1, 2}, {64, 1514}, {1, 64}});
BENCHMARK(BM_LwipEthernetOutput)->Arg(64)->Arg(1514);

void run_benchmarks(void*)
{
    ip_handler.type = cpu_to_be16(ETHERTYPE_IPV4);
    ip_handler.func = count_frame;
    dev_add_pack(&ip_handler);
    benchmark::RunSpecifiedBenchmarks();
    dev_remove_pack(&ip_handler);
}

}  // namespace

// Booted through the initcalls: the device core, the receive softirq and
// the default discipline are in place.
int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks); }
