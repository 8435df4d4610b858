// IPv4 forwarding between two eTSEC controller models against lwIP
// forwarding the same frames, in the same run.
//
// The kernel: two controllers of the fixture tree (ethernet@81000 on
// 192.168.1.1/24, ethernet@88000 on 192.168.2.1/24), forwarding on, the far
// host's neighbour entry in place. Each round puts a batch of frames from
// 192.168.1.2 to 192.168.2.2 into the first controller's receive ring and
// lets the board run a millisecond of virtual time: the interrupt, NAPI,
// GRO, input routing, forwarding, neighbour output, the default queue and
// the second controller's transmit ring and completion. Only frames that
// leave on the second wire count. The batch arrives as a burst on the
// wire: the frames are in the ring before the processor takes the
// controller's interrupt, so one interrupt and one poll take them all.
// The same frames taken one by one as they arrive (each frame raises the
// interrupt, and its poll has run before the next frame comes) are
// measured too.
//
// A round without frames is measured too, so that the board's own cost
// per round can be told apart. The kernel's figures include the controller
// and interrupt controller models (descriptor walks, frame check sequences,
// the MPIC's source scans), which lwIP's do not.
//
// The same forwarding without the models' cost: the benchmark takes the
// controllers' part itself. It writes each frame as the first controller's
// DMA would (receive control block, pad, frame, FCS) into the buffer of the
// next EMPTY descriptor of the driver's receive ring and hands the
// descriptor over, then runs the driver's receive NAPI poll; the second
// controller holds what it is given (its model sends nothing), and the
// benchmark gives the transmit descriptors back, counting the frames, and
// runs the driver's transmit clean-up poll. No interrupt is raised and no
// frame check sequence computed; the driver's register writes still reach
// the models.
//
// lwIP: a router of two interfaces in one copy of lwIP (IP_FORWARD on),
// the same frames into its first interface's ethernet_input, counted as
// they leave its second.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/arch/time.h>
#include <orvek/arp.h>
#include <orvek/bottom_half.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/host/etsec_model.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/in6.h>
#include <orvek/if.h>
#include <orvek/in_abi.h>
#include <orvek/irqflags.h>
#include <orvek/inetdevice.h>
#include <orvek/jiffies.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/start.h>
#include <orvek/timekeeping.h>
#include <orvek/timer.h>

#include "gianfar.h"
#include "support/board_mpic.h"
#include "support/lwip/lwip_peer.h"
#include "../udp_frame.h"

namespace {

using namespace orvek;

constexpr unsigned BATCH = 32;  // frames per round (the ring holds 256)
const u8 HOST_A[6] = {2, 0, 0, 0, 0x0a, 2}, HOST_B[6] = {2, 0, 0, 0, 0x0b, 2};
const u8 ROUTER_A[6] = {2, 0, 0, 0, 0x1a, 1}, ROUTER_B[6] = {2, 0, 0, 0, 0x1b, 1};

struct controller {
    const char* path;
    phys_addr_t offset;
    unsigned lines[1][3];
    u32 addr;
    host_etsec m;
    net_device* dev = nullptr;
    gfar_ctrl* priv = nullptr;
    unsigned long sent = 0;  // UDP/IPv4 frames on the wire
};
controller ctl[2] = {
    {"/etsec-tests/ethernet@81000", 0x81000, {{35, 36, 37}}, 0xc0a80101, {}},
    {"/etsec-tests/ethernet@88000", 0x88000, {{53, 54, 55}}, 0xc0a80201, {}},
};

// The forwarded frames among what a controller sends (not its own address
// resolution, neighbour discovery or group reports).
bool forwarded_frame(const u8* f, size_t len) { return len >= 34 && f[12] == 0x08 && f[13] == 0 && f[23] == 17; }

void count_tx(void* ctx, const u8* f, size_t len)
{
    if (forwarded_frame(f, len))
        static_cast<controller*>(ctx)->sent++;
}

// An Ethernet frame of len bytes: UDP from 192.168.1.2 to 192.168.2.2 (no
// UDP checksum: forwarding does not look at it), to the router's MAC.
std::vector<u8> frame(const u8* router, size_t len)
{
    return bench_net::udp_frame({router, HOST_A, 0xc0a80102, 0xc0a80202, 4000, 5000}, len);
}

const char* board_error = "not started";

void set_address(net_device* dev, u32 addr)
{
    ifreq r{};
    std::strncpy(r.ifr_name, dev->name, IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = cpu_to_be32(addr);
    devinet_ioctl(&init_net, SIOCSIFADDR, &r);
}

// The two controllers probed, opened, addressed, forwarding on, and the far
// host's neighbour entry set: null, or what failed.
const char* start_router()
{
    if (!test_support::board_mpic::start({35, 36, 37, 53, 54, 55}))
        return "no interrupt domain";
    for (controller& c : ctl) {
        if (host_etsec_init(&c.m, HOST_CCSR_BASE + c.offset, 1, host_board_mpic(), c.lines, false, count_tx, &c))
            return "the controller model could not be placed";
        device_node* np = of_find_node_by_path(c.path);
        if (!np)
            return "no controller node in the tree";
        platform_device* pdev = of_platform_device_create(np, nullptr, nullptr);
        if (!pdev)
            return "no platform device";
        auto* priv = static_cast<gfar_ctrl*>(platform_get_drvdata(pdev));
        if (!priv)
            return "the driver did not bind";
        c.dev = priv->ndev;
        c.priv = priv;
        rtnl_lock();
        int err = dev_open(c.dev, nullptr);
        rtnl_unlock();
        if (err)
            return "the device did not open";
    }
    msleep(1100);  // the fixed links come up and link watch starts the queues
    for (controller& c : ctl)
        set_address(c.dev, c.addr);
    rtnl_lock();
    IPV4_DEVCONF_ALL(&init_net, FORWARDING) = 1;
    for (controller& c : ctl)
        IN_DEV_CONF_SET(__in_dev_get_rtnl(c.dev), FORWARDING, 1);
    rtnl_unlock();
    be32 far = cpu_to_be32(0xc0a80202);
    neighbour* n = __neigh_create(&arp_tbl, &far, ctl[1].dev, true);
    if (IS_ERR(n))
        return "no neighbour entry";
    neigh_update(n, HOST_B, NUD_PERMANENT, NEIGH_UPD_OVERRIDE | NEIGH_UPD_ADMIN, 0);
    neigh_release(n);
    return nullptr;
}

// BATCH frames a round into the first controller, as a burst (the
// processor takes the interrupt once they are all in the ring) or one by
// one (each taken as it arrives).
void kernel_forwards(benchmark::State& state, bool burst)
{
    if (board_error) {
        state.SkipWithError(board_error);
        return;
    }
    std::vector<u8> f = frame(ctl[0].dev->dev_addr, size_t(state.range(0)));
    unsigned long before = ctl[1].sent, offered = 0;
    for (auto _ : state) {
        if (burst)
            local_irq_disable();
        for (unsigned i = 0; i < BATCH; i++)
            host_etsec_receive(&ctl[0].m, f.data(), f.size());
        if (burst)
            local_irq_enable();
        offered += BATCH;
        msleep(1);
    }
    msleep(5);
    unsigned long forwarded = ctl[1].sent - before;
    state.SetItemsProcessed(int64_t(forwarded));
    state.counters["lost"] = double(offered) - double(forwarded);
    state.counters["pps"] = benchmark::Counter(double(forwarded), benchmark::Counter::kIsRate);
}

void BM_KernelForwards(benchmark::State& state) { kernel_forwards(state, true); }
void BM_KernelForwardsFrameByFrame(benchmark::State& state) { kernel_forwards(state, false); }

u32 lstatus(const gfar_bd* bd) { return be32_to_cpu(bd->lstatus); }

// The driver's receive ring filled by the benchmark, its transmit ring
// emptied by the benchmark, and its NAPI polls run, BATCH frames a round.
void BM_KernelForwardsFromPreparedRing(benchmark::State& state)
{
    if (board_error) {
        state.SkipWithError(board_error);
        return;
    }
    controller& in = ctl[0];
    controller& out = ctl[1];
    gfar_rxq* rxq = in.priv->rx_queue[0];
    gfar_txq* txq = out.priv->tx_queue[0];
    gfar_group* rx_grp = &in.priv->gfargrp[0];
    gfar_group* tx_grp = &out.priv->gfargrp[0];
    msleep(5);  // nothing left in flight on either controller
    out.m.tx_hold = true;
    // The bytes the first controller writes for a frame: the receive
    // control block (IP and UDP checksums checked and good) when the driver
    // asked for it, its pad, the frame and the FCS (zero: nobody checks).
    std::vector<u8> f = frame(in.dev->dev_addr, size_t(state.range(0)));
    if (f.size() < 60)
        f.resize(60);
    std::vector<u8> w(in.priv->uses_rxfcb ? GMAC_FCB_LEN : 0, 0);
    if (!w.empty())
        w[0] = u8(RXFCB_CIP >> 8);
    w.resize(w.size() + in.priv->padding, 0);
    w.insert(w.end(), f.begin(), f.end());
    w.insert(w.end(), 4, 0);
    unsigned rx_at = in.m.rx_cur[0], tx_at = out.m.tx_cur[0];
    unsigned long sent = 0, offered = 0, no_buffer = 0;
    for (auto _ : state) {
        for (unsigned i = 0; i < BATCH; i++) {
            gfar_bd* bd = &rxq->rx_bd_base[rx_at];
            u32 ls = lstatus(bd);
            if (!(ls & BD_LFLAG(RXBD_EMPTY))) {
                no_buffer++;
                continue;
            }
            std::memcpy(__va(be32_to_cpu(bd->bufPtr)), w.data(), w.size());
            ls &= BD_LFLAG(RXBD_WRAP | RXBD_INTERRUPT);
            bd->lstatus = cpu_to_be32(ls | BD_LFLAG(RXBD_FIRST | RXBD_LAST) | u32(w.size()));
            rx_at = (ls & BD_LFLAG(RXBD_WRAP)) ? 0 : rx_at + 1;
        }
        offered += BATCH;
        local_bh_disable();
        napi_schedule(&rx_grp->napi_rx);
        local_bh_enable();
        // What the second controller was given, sent, and the ring cleaned
        // up, until the queue has nothing more for it (each clean-up lets
        // the queue's byte limit through more).
        for (;;) {
            unsigned given = 0;
            for (;;) {
                gfar_bd* bd = &txq->tx_bd_base[tx_at];
                u32 ls = lstatus(bd);
                if (!(ls & BD_LFLAG(TXBD_READY)))
                    break;
                if (ls & BD_LFLAG(TXBD_LAST))
                    sent++;
                given++;
                bd->lstatus = cpu_to_be32(ls & ~BD_LFLAG(TXBD_READY));
                tx_at = (ls & BD_LFLAG(TXBD_WRAP)) ? 0 : tx_at + 1;
            }
            if (!given)
                break;
            local_bh_disable();
            napi_schedule(&tx_grp->napi_tx);
            local_bh_enable();
        }
    }
    // The models take over where the benchmark stopped.
    in.m.rx_cur[0] = rx_at;
    out.m.tx_cur[0] = tx_at;
    out.m.tx_hold = false;
    host_etsec_run_tx(&out.m);
    msleep(5);
    // A frame through the models again: both rings in step with them.
    unsigned long on_wire = out.sent;
    host_etsec_receive(&in.m, f.data(), f.size());
    msleep(5);
    if (out.sent != on_wire + 1)
        state.SkipWithError("the models did not take the rings back");
    state.SetItemsProcessed(int64_t(sent));
    state.counters["lost"] = double(offered) - double(sent);
    state.counters["no_buffer"] = double(no_buffer);
    state.counters["pps"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}

// What a round costs without frames: a millisecond of the board's virtual
// time (the tick, timers, idle interrupt checks), to be taken from a round
// of the kernel's forwarding when reading its figures.
void BM_BoardRoundWithoutFrames(benchmark::State& state)
{
    for (auto _ : state)
        msleep(1);
}

struct lwip_router {
    lwpeer* in = nullptr;
    lwpeer* out = nullptr;
    unsigned long sent = 0;
    static void drop(void*, const void*, size_t) {}
    static void count(void* ctx, const void*, size_t) { static_cast<lwip_router*>(ctx)->sent++; }
};
lwip_router lw;

void BM_LwipForwards(benchmark::State& state)
{
    if (!lw.in || !lw.out) {
        state.SkipWithError("lwIP's router did not start");
        return;
    }
    std::vector<u8> f = frame(ROUTER_A, size_t(state.range(0)));
    unsigned long before = lw.sent, offered = 0;
    for (auto _ : state) {
        for (unsigned i = 0; i < BATCH; i++)
            lwpeer_input(lw.in, f.data(), f.size());
        offered += BATCH;
        lwpeer_advance(1);
    }
    unsigned long forwarded = lw.sent - before;
    state.SetItemsProcessed(int64_t(forwarded));
    state.counters["lost"] = double(offered) - double(forwarded);
    state.counters["pps"] = benchmark::Counter(double(forwarded), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_KernelForwards)->Arg(64)->Arg(512)->Arg(1514);
BENCHMARK(BM_KernelForwardsFrameByFrame)->Arg(64)->Arg(512)->Arg(1514);
BENCHMARK(BM_KernelForwardsFromPreparedRing)->Arg(64)->Arg(512)->Arg(1514);
BENCHMARK(BM_BoardRoundWithoutFrames);
BENCHMARK(BM_LwipForwards)->Arg(64)->Arg(512)->Arg(1514);

void run(void*)
{
    // The live tree, which the simulated board's start-up leaves out.
    if (early_init_dt_verify(const_cast<void*>(host_dtb()), 0))
        unflatten_device_tree();
    board_error = start_router();
    lw.in = lwpeer_new(ROUTER_A, "192.168.1.1", "255.255.255.0", nullptr, 1500, lwip_router::drop, &lw);
    lw.out = lwpeer_new(ROUTER_B, "192.168.2.1", "255.255.255.0", nullptr, 1500, lwip_router::count, &lw);
    lwpeer_arp_add("192.168.2.2", HOST_B);
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    host_boot(ORVEK_HOST_DTB, BOOT_STAGE_INITCALLS);
    host_run_in_kernel(run, nullptr);
    benchmark::Shutdown();
    return 0;
}
