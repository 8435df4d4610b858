// Random receive descriptors into the eTSEC receive poll: the records of an
// input are written, as the controller's DMA would, into the EMPTY
// descriptors of the open device's receive ring (status bits, length and the
// bytes of the buffer the descriptor points to), and the receive NAPI poll
// takes them. Nothing may be read outside the buffers (the sanitizers and
// the allocators' poisoning), every frame that ends (at a LAST descriptor,
// or cut off by a FIRST one) is delivered or counted as dropped, the ring is
// given back whole, and nothing leaks. GRO is off on the device, so that
// each delivered frame reaches the tap alone; a receive handler consumes
// every frame after the tap.
//
// Input: a settings byte (bit 0 "rx-checksum", bit 1 "rx-vlan-hw-parse",
// bit 2 the controller prepends its 8-byte receive control block, bit 3 10
// bytes of pad, bit 4 receive time stamps), then records: a control byte
// (bit 0 FIRST, bit 1 LAST, bit 2 the length as the controller would write
// it - the bytes of this buffer, or on LAST those of the whole frame -
// instead of the record's), an error byte (its low 6 bits are the
// descriptor's error bits), a 16-bit big-endian length, a 16-bit big-endian
// byte count and that many bytes for the buffer (at most 1728 are written).
// Every input ends with a descriptor that drops whatever is left in progress.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/page_layout.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>

#include "fuzz_boot.h"
#include "gianfar_fuzz.h"

namespace orvek {
namespace {

using gfarfuzz::the_rig;

struct fuzz_input {
    const u8* p;
    size_t n;
};

// What the tap saw.
unsigned long tapped;
std::vector<std::vector<u8>> frames;  // this input's, from the MAC header on

int tap_func(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    // The controller's own frames (its IPv6 state sends group reports and
    // solicitations) reach the tap too: only what it received counts.
    if (skb->pkt_type == PACKET_OUTGOING) {
        kfree_skb(skb);
        return 0;
    }
    tapped++;
    // Every byte of the frame is read here, from the head and every
    // fragment: a buffer that reaches outside what the driver owns is a
    // sanitizer report.
    std::vector<u8> f(skb->data - skb_mac_header(skb) + skb->len);
    unsigned mac_len = unsigned(skb->data - skb_mac_header(skb));
    std::memcpy(f.data(), skb_mac_header(skb), mac_len);
    if (skb_copy_bits(skb, 0, f.data() + mac_len, int(skb->len)))
        __builtin_trap();
    frames.push_back(std::move(f));
    kfree_skb(skb);
    return 0;
}
packet_type tap = {};

rx_handler_result consume(sk_buff** pskb)
{
    consume_skb(*pskb);
    return RX_HANDLER_CONSUMED;
}

void extra_setup(void*)
{
    gfarfuzz::rig& r = the_rig();
    r.ndev->features &= ~NETIF_F_GRO;
    gfarfuzz::open_device();
    tap.type = cpu_to_be16(ETH_P_ALL);
    tap.dev = r.ndev;
    tap.func = tap_func;
    dev_add_pack(&tap);
    rtnl_lock();
    if (netdev_rx_handler_register(r.ndev, consume, nullptr))
        std::abort();
    rtnl_unlock();
}

gfar_rxq* rxq() { return the_rig().priv->rx_queue[0]; }

u32 lstatus_at(unsigned i) { return be32_to_cpu(READ_ONCE(rxq()->rx_bd_base[i].lstatus)); }

// Lets the receive poll take everything written so far.
void poll()
{
    gfar_group* grp = &the_rig().priv->gfargrp[0];
    local_bh_disable();
    napi_schedule(&grp->napi_rx);
    local_bh_enable();
    for (int i = 0; !(lstatus_at(rxq()->next_to_clean) & BD_LFLAG(RXBD_EMPTY)); i++) {
        if (i == 1000)
            __builtin_trap();  // the poll no longer takes the ring
        local_bh_disable();
        local_bh_enable();
    }
}

// The ring as the poll leaves it: every descriptor but the one the driver
// keeps back is EMPTY with a buffer in a page of its slot, and only the last
// descriptor has WRAP.
void check_ring()
{
    gfar_rxq* q = rxq();
    unsigned empty = 0;
    for (unsigned i = 0; i < q->rx_ring_size; i++) {
        u32 st = lstatus_at(i) >> 16;
        if (bool(st & RXBD_WRAP) != (i == q->rx_ring_size - 1u))
            __builtin_trap();
        if (!(st & RXBD_EMPTY))
            continue;
        empty++;
        const gfar_rx_slot& s = q->rx_buff[i];
        if (!s.pg || be32_to_cpu(q->rx_bd_base[i].bufPtr) != s.dma + s.page_offset + RXBUF_ALIGNMENT)
            __builtin_trap();
    }
    if (empty != q->rx_ring_size - 1u)
        __builtin_trap();
}

struct cursor {
    const u8* p;
    size_t n;
    bool take(size_t k) { return n >= k; }
    u8 u8_() { n--; return *p++; }
    u16 u16_() { u16 v = u16(p[0] << 8 | p[1]); p += 2; n -= 2; return v; }
};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    gfarfuzz::rig& r = the_rig();
    gfar_ctrl* priv = r.priv;
    gfar_rxq* q = rxq();
    cursor c{in->p, in->n};
    u8 settings = c.u8_();
    netdev_features_t saved = r.ndev->features;
    r.ndev->features &= ~(NETIF_F_RXCSUM | NETIF_F_HW_VLAN_CTAG_RX);
    if (settings & 0x01)
        r.ndev->features |= NETIF_F_RXCSUM;
    if (settings & 0x02)
        r.ndev->features |= NETIF_F_HW_VLAN_CTAG_RX;
    u16 saved_fcb = priv->uses_rxfcb, saved_pad = priv->padding;
    u32 saved_ts = priv->hwts_rx_en;
    priv->uses_rxfcb = (settings & 0x04) ? 1 : 0;
    priv->padding = (settings & 0x08) ? 10 : 0;
    priv->hwts_rx_en = (settings & 0x10) ? 1 : 0;

    frames.clear();
    unsigned long tapped_before = tapped;
    u64 dropped_before = q->rx_dropped, packets_before = q->rx_packets;
    unsigned long ends = 0;  // frames that end: each delivered or dropped
    bool in_frame = q->skb != nullptr;
    unsigned gathered = 0;  // bytes written for the frame in progress
    unsigned k = 0;         // descriptors written since the last poll
    // When every frame of the input is one buffer without error bits, with
    // the controller's own length and long enough to take apart, and none
    // has a VLAN header (which the core takes out, or drops the frame for),
    // every one arrives at the tap as written.
    std::vector<std::vector<u8>> exact;
    bool all_whole = !in_frame;
    unsigned front = (priv->uses_rxfcb ? GMAC_FCB_LEN : 0) + priv->padding;
    bool more = true;
    while (more) {
        u8 ctl, err;
        u16 len, count;
        const u8* data;
        if (c.take(6)) {
            ctl = c.u8_();
            err = c.u8_() & RXBD_ERR;
            len = c.u16_();
            count = c.u16_();
            if (count > c.n)
                count = u16(c.n);
            data = c.p;
            c.p += count, c.n -= count;
        } else {
            // The end: a FIRST and LAST descriptor with an error drops any
            // frame in progress and itself.
            ctl = 0x03, err = RXBD_TRUNCATED, len = 64, count = 0, data = nullptr;
            more = false;
        }
        unsigned pos = (q->next_to_clean + k) % q->rx_ring_size;
        if (!(lstatus_at(pos) & BD_LFLAG(RXBD_EMPTY))) {
            poll();
            k = 0;
            pos = q->next_to_clean;
        }
        gfar_bd* bd = &q->rx_bd_base[pos];
        u16 n = count < GFAR_RXB_SIZE ? count : u16(GFAR_RXB_SIZE);
        if (n)
            std::memcpy(__va(be32_to_cpu(bd->bufPtr)), data, n);
        u16 st = u16(lstatus_at(pos) >> 16) & (RXBD_WRAP | RXBD_INTERRUPT);
        if (ctl & 0x01)
            st |= RXBD_FIRST;
        if (ctl & 0x02)
            st |= RXBD_LAST;
        st |= err;
        if (in_frame && (ctl & 0x01)) {
            ends++;
            in_frame = false;
        }
        if (!in_frame)
            gathered = 0;
        in_frame = true;
        gathered += n;
        if (ctl & 0x04)
            len = (ctl & 0x02) ? u16(gathered) : n;
        if (ctl & 0x02) {
            ends++;
            in_frame = false;
            bool whole = (ctl & 0x05) == 0x05 && !err && gathered == n && n >= front + ETH_HLEN + 4;
            if (whole) {
                const u8* f = data + front;
                u16 type = u16(f[12] << 8 | f[13]);
                exact.emplace_back(f, f + (n - front - 4));
                if (type == 0x8100 || type == 0x88a8)
                    all_whole = false;
            } else if (more) {
                all_whole = false;
            }
        } else if (more) {
            all_whole = false;
        }
        wmb();
        WRITE_ONCE(bd->lstatus, cpu_to_be32(u32(st) << 16 | len));
        k++;
    }
    poll();

    // Every frame that ended was delivered or counted as dropped; the tap
    // saw no more than was delivered (the core drops VLAN frames too short
    // for their tag before it).
    unsigned long delivered = q->rx_packets - packets_before;
    u64 dropped = q->rx_dropped - dropped_before;
    if (delivered + dropped != ends || tapped - tapped_before > delivered || q->skb)
        __builtin_trap();
    if (all_whole && (frames.size() != exact.size() || frames != exact))
        __builtin_trap();
    check_ring();

    r.ndev->features = saved;
    priv->uses_rxfcb = saved_fcb;
    priv->padding = saved_pad;
    priv->hwts_rx_en = saved_ts;
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gfarfuzz::boot(orvek::extra_setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::quiet_log();
    orvek::host_run_in_kernel(orvek::run, &in);
    return 0;
}

