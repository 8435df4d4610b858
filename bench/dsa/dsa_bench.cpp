// Frames per second through a DSA user device, against the same frames on
// a bare eTSEC in the same run:
// - receive: the controller model writes a burst of 32 QCA-tagged frames
//   (64 or 1500 bytes before the tag) into the conduit's receive ring; one
//   interrupt, the driver's NAPI poll hands them to the DSA packet handler,
//   the tagger strips the tag and names the port, and a handler bound to
//   the user device lan1 takes every frame. The bare figure: the same
//   frames without the tag into the second controller, to a handler bound
//   to that device;
// - transmit: 32 frames sent on lan1 go through the tagger and the
//   conduit's queue into its transmit ring and out to the model's wire;
//   the bare figure sends them on the second controller.
// Items are frames, bytes are frame bytes without the tag.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arch/time.h>
#include <orvek/bottom_half.h>
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/dsa.h>
#include <orvek/etherdevice.h>
#include <orvek/host/etsec_model.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/tag_qca.h>
#include <orvek/timer.h>

#include "../booted_main.h"
#include "gianfar.h"
#include "net/dsa/test_phys.h"
#include "support/board_mpic.h"

namespace {

using namespace orvek;

constexpr int BATCH = 32;            // frames per round (the rings hold 256)
constexpr u16 BENCH_PROTO = 0x88b5;  // the local experimental EtherType
const u8 PEER_MAC[6] = {2, 0, 0, 0, 0x0c, 1};

struct controller {
    const char* path;
    phys_addr_t offset;
    unsigned lines[1][3];
    host_etsec m;
    net_device* dev = nullptr;
    unsigned long sent = 0;  // frames on the wire
};
controller ctl[2] = {
    {"/etsec-tests/ethernet@81000", 0x81000, {{35, 36, 37}}, {}},
    {"/etsec-tests/ethernet@88000", 0x88000, {{53, 54, 55}}, {}},
};
controller& conduit = ctl[0];
controller& bare = ctl[1];

void count_tx(void* ctx, const u8*, size_t) { static_cast<controller*>(ctx)->sent++; }

// The switch: port 0 the CPU port on the first controller, 1-3 user ports
// lan1-lan3 with a PHY model each.
device swdev{};
dsa_chip_data cd{};
dsa_switch ds{};
const dsa_switch_ops sw_ops = [] {
    dsa_switch_ops o{};
    o.get_tag_protocol = [](dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; };
    o.setup = [](dsa_switch*) { return 0; };
    o.phy_read = dsatest::test_phy_read;
    o.phy_write = dsatest::test_phy_write;
    return o;
}();
net_device* lan1 = nullptr;

// Frames taken by the handlers, per device.
int64_t received[2];
int count_rcv(sk_buff* skb, net_device* dev, packet_type*, net_device*)
{
    received[dev == lan1 ? 0 : 1]++;
    consume_skb(skb);
    return 0;
}
packet_type handlers[2];

const char* board_error = "not started";

// Both controllers probed and opened, the switch registered on the first
// and lan1 up, a handler on lan1 and on the second controller: null, or
// what failed.
const char* start_board()
{
    if (!early_init_dt_verify(const_cast<void*>(host_dtb()), 0))
        return "no device tree";
    unflatten_device_tree();
    if (!test_support::board_mpic::start({35, 36, 37, 53, 54, 55}))
        return "no interrupt domain";
    for (controller& c : ctl) {
        if (host_etsec_init(&c.m, HOST_CCSR_BASE + c.offset, 1, host_board_mpic(), c.lines, false, count_tx, &c))
            return "the controller model could not be placed";
        device_node* np = of_find_node_by_path(c.path);
        platform_device* pdev = np ? of_platform_device_create(np, nullptr, nullptr) : nullptr;
        of_node_put(np);
        auto* priv = pdev ? static_cast<gfar_ctrl*>(platform_get_drvdata(pdev)) : nullptr;
        if (!priv)
            return "the driver did not bind";
        c.dev = priv->ndev;
    }
    device_initialize(&swdev);
    dev_set_name(&swdev, "benchsw");
    if (device_add(&swdev))
        return "no switch device";
    swdev.platform_data = &cd;
    cd.netdev[0] = &conduit.dev->dev;
    cd.port_names[0] = "cpu";
    cd.port_names[1] = "lan1";
    cd.port_names[2] = "lan2";
    cd.port_names[3] = "lan3";
    ds.dev = &swdev;
    ds.ops = &sw_ops;
    ds.num_ports = 4;
    // A gigabit partner on lan1's cable.
    host_phy_partner partner{};
    partner.present = true;
    partner.aneg = true;
    partner.adv = 0x01e1;       // 10/100 half and full, 802.3 selector
    partner.ctrl1000 = 0x0200;  // 1000 full
    host_phy_set_partner(dsatest::test_phy(1), &partner);
    if (dsa_register_switch(&ds))
        return "the switch did not register";
    lan1 = dsa_to_port(&ds, 1)->netdev;
    rtnl_lock();
    int err = dev_open(lan1, nullptr);
    if (!err)
        err = dev_open(bare.dev, nullptr);
    rtnl_unlock();
    if (err)
        return "a device did not open";
    // The fixed links come up, lan1's PHY is polled up, and link watch
    // starts the queues.
    for (int i = 0; i < 50 && !(netif_carrier_ok(lan1) && netif_carrier_ok(bare.dev)); i++)
        msleep(100);
    msleep(1100);
    if (!netif_carrier_ok(lan1))
        return "lan1 has no link";
    net_device* devs[2] = {lan1, bare.dev};
    for (int i = 0; i < 2; i++) {
        handlers[i].type = cpu_to_be16(BENCH_PROTO);
        handlers[i].dev = devs[i];
        handlers[i].func = count_rcv;
        dev_add_pack(&handlers[i]);
    }
    return nullptr;
}

// A frame of len bytes to dst from the peer, with the bench EtherType.
std::vector<u8> frame(const u8* dst, size_t len)
{
    std::vector<u8> f(len, 0x5a);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, PEER_MAC, 6);
    f[12] = u8(BENCH_PROTO >> 8);
    f[13] = u8(BENCH_PROTO);
    return f;
}

// The frame as the switch sends it to the CPU: the receive header of port
// 1 after the addresses.
std::vector<u8> tagged(std::vector<u8> f)
{
    u16 hdr = u16(QCA_HDR_VERSION << QCA_HDR_VERSION_SHIFT | 1);
    f.insert(f.begin() + 12, {u8(hdr >> 8), u8(hdr)});
    return f;
}

void receive_burst(benchmark::State& state, controller& c, const std::vector<u8>& f, int64_t& counter)
{
    if (board_error) {
        state.SkipWithError(board_error);
        return;
    }
    int64_t before = counter;
    for (auto _ : state) {
        local_irq_disable();
        for (int i = 0; i < BATCH; i++)
            host_etsec_receive(&c.m, f.data(), f.size());
        local_irq_enable();
        local_bh_disable();
        local_bh_enable();
    }
    if (counter - before != int64_t(state.iterations()) * BATCH)
        state.SkipWithError("frames went missing");
    state.SetItemsProcessed(state.iterations() * BATCH);
}

void BM_UserDeviceReceive(benchmark::State& state)
{
    size_t len = size_t(state.range(0));
    receive_burst(state, conduit, tagged(frame(lan1 ? lan1->dev_addr : PEER_MAC, len)), received[0]);
    state.SetBytesProcessed(state.iterations() * BATCH * int64_t(len));
}

void BM_BareConduitReceive(benchmark::State& state)
{
    size_t len = size_t(state.range(0));
    receive_burst(state, bare, frame(bare.dev ? bare.dev->dev_addr : PEER_MAC, len), received[1]);
    state.SetBytesProcessed(state.iterations() * BATCH * int64_t(len));
}

// Sends a round of frames on dev and lets the board run until the wire has
// them all (the conduit's completions free the buffers).
void transmit_rounds(benchmark::State& state, net_device* dev, controller& wire)
{
    if (board_error) {
        state.SkipWithError(board_error);
        return;
    }
    size_t len = size_t(state.range(0));
    std::vector<u8> f = frame(PEER_MAC, len);
    unsigned long before = wire.sent;
    int64_t offered = 0;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; i++) {
            sk_buff* skb = netdev_alloc_skb(dev, unsigned(len) + 32);
            if (!skb) {
                state.SkipWithError("no buffer");
                return;
            }
            skb_reserve(skb, 32);
            std::memcpy(skb_put(skb, unsigned(len)), f.data(), len);
            skb_reset_mac_header(skb);
            skb->protocol = cpu_to_be16(BENCH_PROTO);
            skb->dev = dev;
            dev_queue_xmit(skb);
        }
        offered += BATCH;
        local_bh_disable();
        local_bh_enable();
    }
    msleep(5);
    unsigned long sent = wire.sent - before;
    if (int64_t(sent) != offered)
        state.counters["lost"] = double(offered - int64_t(sent));
    state.SetItemsProcessed(int64_t(sent));
    state.SetBytesProcessed(int64_t(sent) * int64_t(len));
}

void BM_UserDeviceTransmit(benchmark::State& state) { transmit_rounds(state, lan1, conduit); }
void BM_BareConduitTransmit(benchmark::State& state) { transmit_rounds(state, bare.dev, bare); }

// Frame bytes before the tag.
BENCHMARK(BM_UserDeviceReceive)->Arg(64)->Arg(1500);
BENCHMARK(BM_BareConduitReceive)->Arg(64)->Arg(1500);
BENCHMARK(BM_UserDeviceTransmit)->Arg(64)->Arg(1500);
BENCHMARK(BM_BareConduitTransmit)->Arg(64)->Arg(1500);

void run(void*)
{
    board_error = start_board();
    if (board_error)
        std::fprintf(stderr, "bench_dsa: %s\n", board_error);
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

// Booted through the initcalls from the Ethernet tests' tree, whose eTSEC
// nodes nothing populates on its own.
int main(int argc, char** argv) { return benchboot::main(argc, argv, run, ORVEK_BENCH_ETH_DTB); }
