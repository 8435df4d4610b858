// Frames per second received by an eTSEC through the whole receive path,
// against lwIP on the same frames in the same run:
// - the controller model writes a burst of 64 UDP/IPv4 frames (64, 512 or
//   1472 payload bytes) into the receive ring as its DMA does, each with
//   its receive control block (IP and UDP checksums checked), 10 bytes of
//   pad and its FCS; one interrupt for the burst, the driver's NAPI poll
//   hands them through GRO, IPv4 and UDP to a kernel socket bound to the
//   destination port, and the benchmark reads every datagram back out;
// - lwIP's ethernet_input takes the same frames (without control block, pad
//   and FCS) through its IPv4 and UDP input, checksums verified in
//   software, to an open UDP port, and every datagram is read back out.
// Items are frames, bytes are UDP payload bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arch/time.h>
#include <orvek/bottom_half.h>
#include <orvek/delay.h>
#include <orvek/etherdevice.h>
#include <orvek/host/etsec_model.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/inetdevice.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/rtnetlink.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/start.h>
#include <orvek/timer.h>

#include "../booted_main.h"
#include "../lwip_udp.h"
#include "../udp_frame.h"
#include "gianfar.h"
#include "support/board_mpic.h"

namespace {

using namespace orvek;

constexpr int BATCH = 64;
constexpr unsigned PORT = 7000;
const u8 OUR_MAC[6] = {2, 0, 0, 0, 0, 2};  // the node's local-mac-address
const u8 PEER_MAC[6] = {2, 0, 0, 0, 0, 1};

// A UDP/IPv4 frame from 10.0.0.2:sport to 10.0.0.1:PORT with payload bytes
// and both checksums right.
std::vector<u8> udp_frame(size_t payload, unsigned sport)
{
    return bench_net::udp_frame({OUR_MAC, PEER_MAC, 0x0a000002, 0x0a000001, sport, PORT, true}, 14 + 20 + 8 + payload);
}

// The bytes the controller writes for f: receive control block with both
// checksums checked and good, the 10-byte pad, the frame and its FCS.
std::vector<u8> as_written(const std::vector<u8>& f)
{
    std::vector<u8> d(18, 0);
    d[0] = 0x0c;  // IP and TCP/UDP checksums checked, no error
    d.insert(d.end(), f.begin(), f.end());
    d.insert(d.end(), 4, 0);
    return d;
}

struct controller {
    host_etsec model;
    gfar_ctrl* priv = nullptr;
    net_device* ndev = nullptr;
    socket* sock = nullptr;
} ctl;

void drop_wire(void*, const u8*, size_t) {}

// The controller of the node at 0x81000 on its model, probed, opened, with
// 10.0.0.1/24 and a UDP socket on PORT; false when any step fails.
bool bring_up()
{
    if (!early_init_dt_verify(const_cast<void*>(host_dtb()), 0))
        return false;
    unflatten_device_tree();
    if (!test_support::board_mpic::start({35, 36, 37}))
        return false;
    const unsigned lines[1][3] = {{35, 36, 37}};
    if (host_etsec_init(&ctl.model, HOST_CCSR_BASE + 0x81000, 1, host_board_mpic(), lines, false, drop_wire, nullptr))
        return false;
    device_node* np = of_find_node_by_path("/etsec-tests/ethernet@81000");
    platform_device* pdev = np ? of_platform_device_create(np, nullptr, nullptr) : nullptr;
    of_node_put(np);
    ctl.priv = pdev ? static_cast<gfar_ctrl*>(platform_get_drvdata(pdev)) : nullptr;
    if (!ctl.priv)
        return false;
    ctl.ndev = ctl.priv->ndev;
    rtnl_lock();
    int err = dev_open(ctl.ndev, nullptr);
    in_device* in_dev = err ? nullptr : __in_dev_get_rtnl(ctl.ndev);
    in_ifaddr* ifa = in_dev ? inet_alloc_ifa() : nullptr;
    if (ifa) {
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = ifa->ifa_address = in_aton("10.0.0.1");
        ifa->ifa_prefixlen = 24;
        ifa->ifa_mask = inet_make_mask(24);
        ifa->ifa_broadcast = in_aton("10.0.0.255");
        std::memcpy(ifa->ifa_label, ctl.ndev->name, IFNAMSIZ);
        set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        err = inet_insert_ifa(ifa);
    }
    rtnl_unlock();
    if (!ifa || err)
        return false;
    msleep(5);
    if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &ctl.sock))
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = cpu_to_be16(PORT);
    local.sin_addr.s_addr = in_aton("10.0.0.1");
    int big = 1 << 22;
    (void)do_sock_setsockopt(ctl.sock, false, SOL_SOCKET, SO_RCVBUF, KERNEL_SOCKPTR(&big), sizeof(big));
    return kernel_bind(ctl.sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
}

// Reads every queued datagram; how many there were.
long drain()
{
    static u8 buf[2048];
    long n = 0;
    for (;;) {
        msghdr m{};
        kvec v = {buf, sizeof(buf)};
        if (kernel_recvmsg(ctl.sock, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) < 0)
            return n;
        n++;
    }
}

std::vector<std::vector<u8>> batch(size_t payload)
{
    std::vector<std::vector<u8>> v;
    for (int i = 0; i < BATCH; i++)
        v.push_back(udp_frame(payload, 1000 + unsigned(i)));
    return v;
}

void BM_EtsecReceive(benchmark::State& state)
{
    size_t payload = size_t(state.range(0));
    std::vector<std::vector<u8>> written;
    for (const auto& f : batch(payload))
        written.push_back(as_written(f));
    long got = 0;
    for (auto _ : state) {
        // The burst lands while interrupts are off, as from a busy wire:
        // one interrupt, then NAPI polls the ring.
        local_irq_disable();
        for (const auto& d : written)
            host_etsec_receive_raw(&ctl.model, d.data(), d.size(), 0);
        local_irq_enable();
        local_bh_disable();
        local_bh_enable();
        got += drain();
    }
    if (got != long(state.iterations()) * BATCH || ctl.model.rx_no_buffer)
        state.SkipWithError("frames went missing");
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.SetBytesProcessed(state.iterations() * BATCH * long(payload));
}

void drop_frame(void*, const void*, size_t) {}

void BM_LwipReceive(benchmark::State& state)
{
    size_t payload = size_t(state.range(0));
    lwpeer* peer = lwpeer_new(OUR_MAC, "10.0.0.1", "255.255.255.0", nullptr, 1500, drop_frame, nullptr);
    if (!peer || lwpeer_udp_open(peer, PORT)) {
        state.SkipWithError("no lwIP peer");
        return;
    }
    auto frames = batch(payload);
    bench_net::lwip_udp_receive(state, peer, frames);
    state.SetBytesProcessed(state.iterations() * BATCH * long(payload));
    lwpeer_free(peer);
}

// UDP payload bytes.
BENCHMARK(BM_EtsecReceive)->Arg(64)->Arg(512)->Arg(1472);
BENCHMARK(BM_LwipReceive)->Arg(64)->Arg(512)->Arg(1472);

void run(void*)
{
    if (!bring_up()) {
        std::fprintf(stderr, "bench_etsec_rx: the controller could not be brought up\n");
        std::exit(1);
    }
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

// Booted through the initcalls from the Ethernet tests' tree, whose eTSEC
// nodes nothing populates on its own.
int main(int argc, char** argv) { return benchboot::main(argc, argv, run, ORVEK_BENCH_ETH_DTB); }
