// Received frames into the UCC Ethernet driver's receive poll, with BD
// lengths and error statuses from the input: the QE model's Ethernet
// microcode writes each frame (and its FCS) into the open device's receive
// ring, the last BD's length and error bits replaced as the input says, and
// the poll takes them. Nothing may be read outside the buffers (the
// sanitizers), no frame longer than a buffer less its FCS is passed up, a
// whole error-free frame is passed up once, and every receive BD is back in
// service with a buffer after each input.
//
// Input: records of a status byte (its low 6 bits are the last BD's error
// bits), a 16-bit big-endian length (0xffff: the frame's own), a 16-bit
// big-endian byte count (at most 4000) and that many bytes of frame (its
// type is made the local experimental one, which no protocol parses).
#include <cstdlib>
#include <cstring>

#include <orvek/delay.h>
#include <orvek/etherdevice.h>
#include <orvek/host/qe_model.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/start.h>

#include "fuzz_boot.h"
#include "qe_private.h"
#include "support/board_mpic.h"
#include "ucc_geth.h"

namespace orvek {

// Address configuration's device notifier (IPv6 start-up registers it).
extern notifier_block ipv6_dev_notf;

namespace {

constexpr phys_addr_t QE_BASE = 0xe0100000;
constexpr unsigned QEIC_HIGH = 60, QEIC_LOW = 61;

host_qe qe;
host_qe_uec uec;
net_device* ndev;
ucc_geth_priv* ug;
packet_type tap;
unsigned long too_long, tapped;

int tap_func(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    // The port's own frames (the IPv6 state it gets when it registers
    // sends group reports and solicitations) reach the tap too: only what
    // it received counts.
    if (skb->pkt_type == PACKET_OUTGOING) {
        kfree_skb(skb);
        return 0;
    }
    unsigned mrblr = ug->ug_info->uf_info.max_rx_buf_length;
    ++tapped;
    if (skb->len + ETH_HLEN > mrblr - 4)
        ++too_long;
    // Every byte is read: one outside the buffer is a sanitizer report.
    u8 sink[4096];
    if (skb->len <= sizeof(sink) && skb_copy_bits(skb, 0, sink, int(skb->len)))
        __builtin_trap();
    kfree_skb(skb);
    return 0;
}

void setup(void*)
{
    // The port is a receive fixture whose transmit side the model does not
    // complete: without IPv6 state it sends nothing of its own (no group
    // reports or solicitations that would wait for the transmit watchdog).
    unregister_netdevice_notifier(&ipv6_dev_notf);
    if (!early_init_dt_verify(const_cast<void*>(host_dtb()), 0))
        std::abort();
    unflatten_device_tree();
    if (host_qe_attach(&qe, QE_BASE, 0x10000, 0x6000))
        std::abort();
    qe_reset();
    // The port's events reach the MPIC through the QE interrupt
    // controller's low output.
    if (!test_support::board_mpic::start({QEIC_HIGH, QEIC_LOW}))
        std::abort();
    device_node* ic = of_find_node_by_path("/qe@e0100000/qeic@80");
    if (!ic || !of_platform_device_create(ic, nullptr, nullptr))
        std::abort();
    host_qe_ic_connect(&qe, 0x80, host_board_mpic(), QEIC_LOW, QEIC_HIGH);
    host_qe_uec_attach(&qe, &uec, 2, nullptr, 0, nullptr, nullptr);
    host_qe_uec_via_qeic(&uec, 34);
    device_node* np = of_find_node_by_path("/qe@e0100000/ucc@2200");
    if (!np)
        std::abort();
    platform_device* pdev = of_platform_device_create(np, nullptr, nullptr);
    of_node_put(np);
    ndev = pdev ? static_cast<net_device*>(dev_get_drvdata(&pdev->dev)) : nullptr;
    if (!ndev)
        std::abort();
    ug = static_cast<ucc_geth_priv*>(netdev_priv(ndev));
    rtnl_lock();
    int err = dev_open(ndev, nullptr);
    rtnl_unlock();
    if (err)
        std::abort();
    msleep(1100);
    tap.type = cpu_to_be16(ETH_P_ALL);
    tap.dev = ndev;
    tap.func = tap_func;
    dev_add_pack(&tap);
}

struct fuzz_input {
    const u8* p;
    size_t n;
};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    const u8* p = in->p;
    size_t n = in->n;
    static u8 frame[4000];
    while (n >= 5) {
        u8 status = p[0];
        unsigned length = unsigned(p[1]) << 8 | p[2];
        unsigned count = unsigned(p[3]) << 8 | p[4];
        p += 5;
        n -= 5;
        if (count > n)
            count = unsigned(n);
        if (count > sizeof(frame))
            count = sizeof(frame);
        std::memcpy(frame, p, count);
        p += count;
        n -= count;
        // Each buffer the frame fills starts as a frame of the local type:
        // a later frame the controller reports longer than what it wrote
        // passes up what an earlier one left in its buffer, which must stay
        // off the protocol stacks too.
        const unsigned mrblr = ug->ug_info->uf_info.max_rx_buf_length;
        for (unsigned off = 0; off + 14 <= count; off += mrblr) {
            frame[off + 12] = 0x88;
            frame[off + 13] = 0xb5;
        }
        uec.rx_extra_status = u32(status & 0x3f) << 16;
        uec.rx_length = length == 0xffff ? -1 : int(length);
        unsigned long before = tapped;
        int ret = host_qe_uec_receive(&uec, frame, count);
        msleep(1);
        // A whole, error-free frame the ring took is passed up once.
        bool whole = ret == 0 && !(status & 0x3f) && length == 0xffff && count >= 14 &&
                     count + 4 <= ug->ug_info->uf_info.max_rx_buf_length;
        if (whole && tapped != before + 1)
            std::abort();
    }
    msleep(2);
    if (too_long)
        std::abort();  // a frame longer than its buffer was passed up
    for (unsigned i = 0; i < ug->ug_info->bd_ring_len_rx; ++i)
        if (!ug->rx_skbuff[i])
            std::abort();  // a BD left without a buffer
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_FUZZ_QE_DTB, orvek::BOOT_STAGE_INITCALLS);
    orvek::host_run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 5 || size > 65536)
        return -1;
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
