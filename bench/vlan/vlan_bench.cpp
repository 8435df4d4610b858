// Tagged frames per second through a VLAN device on an eTSEC controller
// model, against the same frames untagged on the controller's own device
// and lwIP's tagged input, in the same run:
// - receive: the controller model takes a burst of 64 UDP/IPv4 frames
//   tagged with VID 100 (64, 512 or 1472 payload bytes) into its receive
//   ring as its MAC does, the tag left in the frame or, with the
//   controller's tag extraction on, moved into the receive control block;
//   one interrupt for the burst, NAPI and GRO hand them to the VLAN layer's
//   receive, which gives them to the VLAN device, and IPv4 and UDP to a
//   kernel socket bound to the VLAN device's address; every datagram is
//   read back out. Untagged: the same frames without the tag to a socket
//   on the controller's device address. lwIP: the tagged frames into its
//   ethernet_input on a peer of VID 100, to an open UDP port;
// - transmit: a burst of 64 frames built as a packet socket hands them to
//   the core, sent on the VLAN device (its transmit inserts the tag, or
//   leaves it to the controller with tag insertion on) and through the
//   controller's queue and transmit ring onto the wire; untagged: the same
//   frames sent on the controller's device.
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
#include <orvek/if.h>
#include <orvek/if_vlan.h>
#include <orvek/in6.h>
#include <orvek/in_abi.h>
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
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/start.h>
#include <orvek/timer.h>

#include "../booted_main.h"
#include "../lwip_udp.h"
#include "../udp_frame.h"
#include "gianfar.h"
#include "support/board_mpic.h"
#include "vlan.h"

namespace {

using namespace orvek;

constexpr int BATCH = 64;
constexpr unsigned PORT = 7000;
constexpr u16 VID = 100;
const u8 OUR_MAC[6] = {2, 0, 0, 0, 0, 2};  // the node's local-mac-address
const u8 PEER_MAC[6] = {2, 0, 0, 0, 0, 1};

struct controller {
    host_etsec model;
    net_device* ndev = nullptr;
    net_device* vdev = nullptr;
    socket* sock = nullptr;   // on the controller's device address
    socket* vsock = nullptr;  // on the VLAN device's
    unsigned long sent = 0;   // frames on the wire
} ctl;

void count_tx(void*, const u8*, size_t) { ctl.sent++; }

// A UDP/IPv4 frame from .2:sport to .1:PORT of the given /24 with payload
// bytes and both checksums right; tagged with VID 100 when tagged.
std::vector<u8> udp_frame(size_t payload, unsigned sport, bool tagged)
{
    u32 net = tagged ? 0x0a006400 : 0x0a000000;
    auto f = bench_net::udp_frame({OUR_MAC, PEER_MAC, net | 2, net | 1, sport, PORT, true}, 14 + 20 + 8 + payload);
    if (tagged) {
        const u8 tag[4] = {0x81, 0x00, u8(VID >> 8), u8(VID)};
        f.insert(f.begin() + 12, tag, tag + 4);
    }
    return f;
}

std::vector<std::vector<u8>> batch(size_t payload, bool tagged)
{
    std::vector<std::vector<u8>> v;
    for (int i = 0; i < BATCH; i++)
        v.push_back(udp_frame(payload, 1000 + unsigned(i), tagged));
    return v;
}

void set_address(net_device* dev, const char* addr)
{
    ifreq r{};
    std::strncpy(r.ifr_name, dev->name, IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = in_aton(addr);
    devinet_ioctl(&init_net, SIOCSIFADDR, &r);
}

socket* bound_socket(const char* addr)
{
    socket* s = nullptr;
    if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &s))
        return nullptr;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = cpu_to_be16(PORT);
    local.sin_addr.s_addr = in_aton(addr);
    int big = 1 << 22;
    (void)do_sock_setsockopt(s, false, SOL_SOCKET, SO_RCVBUF, KERNEL_SOCKPTR(&big), sizeof(big));
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local))) {
        sock_release(s);
        return nullptr;
    }
    return s;
}

// The VLAN device eth0.100 on the controller, made as the ioctl makes one.
net_device* add_vlan(net_device* real)
{
    net_device* dev = alloc_netdev_mqs(int(sizeof(vlan_dev_priv)), "eth0.100", NET_NAME_USER, vlan_setup, 1, 1);
    if (!dev)
        return nullptr;
    dev_net_set(dev, dev_net(real));
    dev->mtu = real->mtu;
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    vlan->vlan_proto = cpu_to_be16(ETH_P_8021Q);
    vlan->vlan_id = VID;
    vlan->real_dev = real;
    vlan->flags = VLAN_FLAG_REORDER_HDR;
    dev->rtnl_link_ops = &vlan_link_ops;
    if (register_vlan_dev(dev, nullptr)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

// The controller's tag extraction and insertion on or off.
bool set_tag_offload(bool on)
{
    constexpr netdev_features_t tags = NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX;
    if (bool(ctl.ndev->features & NETIF_F_HW_VLAN_CTAG_RX) == on &&
        bool(ctl.ndev->features & NETIF_F_HW_VLAN_CTAG_TX) == on)
        return true;
    rtnl_lock();
    if (on)
        ctl.ndev->wanted_features |= tags;
    else
        ctl.ndev->wanted_features &= ~tags;
    netdev_update_features(ctl.ndev);
    rtnl_unlock();
    msleep(5);
    return (ctl.ndev->features & tags) == (on ? tags : 0);
}

// The controller of the node at 0x81000 on its model, probed, opened, with
// 10.0.0.1/24, its VLAN device eth0.100 with 10.0.100.1/24 and a UDP socket
// on PORT of each address; false when any step fails.
bool bring_up()
{
    if (!early_init_dt_verify(const_cast<void*>(host_dtb()), 0))
        return false;
    unflatten_device_tree();
    if (!test_support::board_mpic::start({35, 36, 37}))
        return false;
    const unsigned lines[1][3] = {{35, 36, 37}};
    if (host_etsec_init(&ctl.model, HOST_CCSR_BASE + 0x81000, 1, host_board_mpic(), lines, false, count_tx, nullptr))
        return false;
    device_node* np = of_find_node_by_path("/etsec-tests/ethernet@81000");
    platform_device* pdev = np ? of_platform_device_create(np, nullptr, nullptr) : nullptr;
    of_node_put(np);
    auto* priv = pdev ? static_cast<gfar_ctrl*>(platform_get_drvdata(pdev)) : nullptr;
    if (!priv)
        return false;
    ctl.ndev = priv->ndev;
    rtnl_lock();
    int err = dev_open(ctl.ndev, nullptr);
    ctl.vdev = err ? nullptr : add_vlan(ctl.ndev);
    if (ctl.vdev)
        err = dev_open(ctl.vdev, nullptr);
    rtnl_unlock();
    if (err || !ctl.vdev)
        return false;
    msleep(1100);  // the fixed link comes up and link watch starts the queues
    set_address(ctl.ndev, "10.0.0.1");
    set_address(ctl.vdev, "10.0.100.1");
    ctl.sock = bound_socket("10.0.0.1");
    ctl.vsock = bound_socket("10.0.100.1");
    return ctl.sock && ctl.vsock && netif_carrier_ok(ctl.vdev);
}

// Reads every queued datagram; how many there were.
long drain(socket* s)
{
    static u8 buf[2048];
    long n = 0;
    for (;;) {
        msghdr m{};
        kvec v = {buf, sizeof(buf)};
        if (kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) < 0)
            return n;
        n++;
    }
}

void receive(benchmark::State& state, bool tagged)
{
    size_t payload = size_t(state.range(0));
    if (!set_tag_offload(state.range(1) != 0)) {
        state.SkipWithError("the controller's tag offloads could not be switched");
        return;
    }
    auto frames = batch(payload, tagged);
    socket* s = tagged ? ctl.vsock : ctl.sock;
    long got = 0;
    unsigned long missed = ctl.model.rx_no_buffer;
    for (auto _ : state) {
        // The burst lands while interrupts are off, as from a busy wire:
        // one interrupt, then NAPI polls the ring.
        local_irq_disable();
        for (const auto& f : frames)
            host_etsec_receive(&ctl.model, f.data(), f.size());
        local_irq_enable();
        local_bh_disable();
        local_bh_enable();
        got += drain(s);
    }
    if (got != long(state.iterations()) * BATCH || ctl.model.rx_no_buffer != missed)
        state.SkipWithError("frames went missing");
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.SetBytesProcessed(state.iterations() * BATCH * long(payload));
}

void BM_VlanReceive(benchmark::State& state) { receive(state, true); }
void BM_UntaggedReceive(benchmark::State& state) { receive(state, false); }

void transmit(benchmark::State& state, bool tagged)
{
    size_t payload = size_t(state.range(0));
    if (!set_tag_offload(state.range(1) != 0)) {
        state.SkipWithError("the controller's tag offloads could not be switched");
        return;
    }
    // The frames as the device's own header makes them: untagged, the VLAN
    // device adding its tag.
    auto frames = batch(payload, false);
    for (auto& f : frames)
        std::memcpy(&f[0], PEER_MAC, 6), std::memcpy(&f[6], OUR_MAC, 6);
    net_device* dev = tagged ? ctl.vdev : ctl.ndev;
    unsigned long before = ctl.sent;
    long refused = 0;
    for (auto _ : state) {
        for (const auto& f : frames) {
            sk_buff* skb = alloc_skb(unsigned(f.size() + 64), GFP_KERNEL);
            if (!skb) {
                refused++;
                continue;
            }
            skb_reserve(skb, 32);
            std::memcpy(skb_put(skb, unsigned(f.size())), f.data(), f.size());
            skb->dev = dev;
            skb->protocol = cpu_to_be16(ETH_P_IP);
            skb_reset_mac_header(skb);
            skb_set_network_header(skb, 14);
            if (dev_queue_xmit(skb))
                refused++;
        }
        // The completion interrupt's NAPI poll frees what the ring sent.
        local_bh_disable();
        local_bh_enable();
    }
    msleep(2);
    unsigned long sent = ctl.sent - before;
    if (refused || sent != static_cast<unsigned long>(state.iterations()) * BATCH)
        state.SkipWithError("frames went missing");
    state.SetItemsProcessed(int64_t(sent));
    state.SetBytesProcessed(int64_t(sent) * long(payload));
}

void BM_VlanTransmit(benchmark::State& state) { transmit(state, true); }
void BM_UntaggedTransmit(benchmark::State& state) { transmit(state, false); }

void drop_frame(void*, const void*, size_t) {}

void BM_LwipTaggedReceive(benchmark::State& state)
{
    size_t payload = size_t(state.range(0));
    lwpeer* peer = lwpeer_new(OUR_MAC, "10.0.100.1", "255.255.255.0", nullptr, 1500, drop_frame, nullptr);
    if (!peer || lwpeer_vlan(peer, VID, 0) || lwpeer_udp_open(peer, PORT)) {
        state.SkipWithError("no lwIP peer");
        return;
    }
    auto frames = batch(payload, true);
    bench_net::lwip_udp_receive(state, peer, frames);
    state.SetBytesProcessed(state.iterations() * BATCH * long(payload));
    lwpeer_free(peer);
}

// UDP payload bytes, and the controller's tag offloads off or on.
void sizes_and_offload(benchmark::internal::Benchmark* b)
{
    for (int offload : {0, 1})
        for (int payload : {64, 512, 1472})
            b->Args({payload, offload});
}

BENCHMARK(BM_VlanReceive)->Apply(sizes_and_offload);
BENCHMARK(BM_UntaggedReceive)->Apply(sizes_and_offload);
BENCHMARK(BM_LwipTaggedReceive)->Arg(64)->Arg(512)->Arg(1472);
BENCHMARK(BM_VlanTransmit)->Apply(sizes_and_offload);
BENCHMARK(BM_UntaggedTransmit)->Apply(sizes_and_offload);

void run(void*)
{
    if (!bring_up()) {
        std::fprintf(stderr, "bench_vlan: the controller and its VLAN device could not be brought up\n");
        std::exit(1);
    }
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

// Booted through the initcalls from the Ethernet tests' tree, whose eTSEC
// nodes nothing populates on its own.
int main(int argc, char** argv) { return benchboot::main(argc, argv, run, ORVEK_BENCH_ETH_DTB); }
