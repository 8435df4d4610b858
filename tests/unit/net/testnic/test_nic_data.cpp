// The test NIC's data side: receive rings polled by NAPI behind an
// interrupt of the board's MPIC model, transmit rings with byte queue
// limits and completion, and the wire the transmitted frames land on.
#include "test_nic.h"

#include <orvek/arch/io.h>
#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/irq.h>
#include <orvek/irqdomain.h>
#include <orvek/irqflags.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/xdp.h>

namespace test_nic {

using namespace orvek;

namespace {

// ---- The interrupt controller --------------------------------------------------------------

constexpr u32 VP_MASK = 0x80000000;
constexpr u32 VP_SENSE_LEVEL = 0x00400000;
constexpr unsigned SPURIOUS = 0xff;
// Sizes the held table, the mapped source registers and the interrupt domain alike, so LAST_SOURCE
// must stay below it.
constexpr unsigned SOURCES = 256;

// One controller state shared by all test NICs. The pointers are null until pic_start fills them,
// and a non-null domain marks it as started.
struct pic {
    u32* sources = nullptr;
    u32* cpu = nullptr;
    irq_domain* domain = nullptr;
    bool held[SOURCES] = {};  // the sources a NIC's ring holds
};
pic the_pic;

// The NICs' receive lines: sources 100 to 249, taken in turn from after the
// last one taken, skipping those a NIC still holds (one that lives on through
// many others' lives keeps its line). 0 when every one is held.
constexpr unsigned FIRST_SOURCE = 100, LAST_SOURCE = 249;
unsigned take_source()
{
    static unsigned next_source = FIRST_SOURCE;
    // Runs 150 times at most (100 to 249), so each line is tried once before giving up.
    for (unsigned n = 0; n <= LAST_SOURCE - FIRST_SOURCE; n++) {
        unsigned s = next_source;
        // The cursor moves on whether or not the line is free, so a line just given back is not
        // the next one handed out. After 249 it wraps to 100.
        next_source = next_source >= LAST_SOURCE ? FIRST_SOURCE : next_source + 1;
        if (!the_pic.held[s]) {
            the_pic.held[s] = true;
            return s;
        }
    }
    return 0;
}

// Each source has 0x20 bytes of registers, and the division by 4 turns bytes into u32 steps:
// source 100 is at word 800, byte 0xc80.
u32* vp(unsigned s) { return the_pic.sources + s * 0x20 / 4; }
u32* vp_of(irq_data* d) { return vp(unsigned(d->hwirq)); }
// Reads the register back first so that only the mask bit changes and the vector and priority in
// the same word survive.
void pic_mask(irq_data* d) { out_be32(vp_of(d), in_be32(vp_of(d)) | VP_MASK); }
void pic_unmask(irq_data* d) { out_be32(vp_of(d), in_be32(vp_of(d)) & ~VP_MASK); }
void pic_eoi(irq_data*) { out_be32(the_pic.cpu + 0xb0 / 4, 0); }
int pic_set_type(irq_data* d, unsigned type)
{
    // The level bit is cleared before the choice, so a line can also go from level back to edge.
    u32 v = in_be32(vp_of(d)) & ~VP_SENSE_LEVEL;
    out_be32(vp_of(d), (type & IRQ_TYPE_LEVEL_MASK) ? v | VP_SENSE_LEVEL : v);
    return 0;
}
constexpr irq_chip pic_chip = {
    .name = "test-nic-mpic",
    .startup = nullptr,
    .mask = pic_mask,
    .unmask = pic_unmask,
    .eoi = pic_eoi,
    .set_type = pic_set_type,
};
int pic_map(irq_domain*, unsigned virq, unsigned long)
{
    // The fasteoi flow ends each interrupt through the chip's eoi hook, which is why pic_eoi is
    // filled in.
    irq_set_chip_and_handler(virq, &pic_chip, handle_fasteoi_irq);
    return 0;
}
constexpr irq_domain_ops pic_ops = {.map = pic_map, .xlate = irq_domain_xlate_twocell};

unsigned pic_get_irq()
{
    // The value read is the vector, which pic_start made equal to the source number, so it can be
    // looked up in the domain directly. SPURIOUS becomes 0, meaning no interrupt.
    unsigned v = in_be32(the_pic.cpu + 0xa0 / 4) & 0x7ff;
    return v == SPURIOUS ? 0 : irq_find_mapping(the_pic.domain, v);
}

// Starts the board's MPIC model as the board code would: every source
// masked with its number as vector, delivered to CPU 0.
void pic_start()
{
    // Each data_setup call comes through here, but only the first one maps and programs the
    // controller.
    if (the_pic.domain)
        return;
    the_pic.sources = static_cast<u32*>(ioremap(HOST_MPIC_BASE + 0x10000, SOURCES * 0x20));
    the_pic.cpu = static_cast<u32*>(ioremap(HOST_MPIC_BASE + 0x20000, 0x1000));
    auto* global = static_cast<u32*>(ioremap(HOST_MPIC_BASE + 0x1000, 0x1000));
    out_be32(global + 0xe0 / 4, SPURIOUS);
    iounmap(global);
    for (unsigned s = 64; s < SOURCES; ++s) {
        // For source 100 this writes 0x80080064: masked, 8 in the bits from 16 up, and vector
        // 0x64.
        out_be32(vp(s), VP_MASK | (8 << 16) | s);
        out_be32(vp(s) + 4, 1);
    }
    out_be32(the_pic.cpu + 0x80 / 4, 0);
    the_pic.domain = irq_domain_create_linear(nullptr, SOURCES, &pic_ops, nullptr);
    // Installed last, because pic_get_irq uses both the mapped registers and the domain.
    host_irq = {.get_irq = pic_get_irq, .handle_irq = nullptr};
}

// ---- Receive -----------------------------------------------------------------------------------

rx_ring* ring_of(napi_struct* napi) { return reinterpret_cast<rx_ring*>(napi); }

nic* priv_of(net_device* dev) { return *static_cast<nic**>(netdev_priv(dev)); }

irqreturn_t rx_interrupt(int, void* arg)
{
    rx_ring* r = static_cast<rx_ring*>(arg);
    r->interrupts++;
    // The NIC masks its ring's interrupt until the poll completes.
    r->irq_masked = true;
    // The line is level-triggered, so it has to drop before the handler returns or the same
    // interrupt would fire again.
    host_mpic_set_line(host_board_mpic(), r->source, false);
    napi_schedule(&r->napi);
    return IRQ_RET_HANDLED;
}

void raise_line(rx_ring* r)
{
    // While the ring is masked, a new frame just waits in it: the running poll takes it, or
    // nic_poll raises the line after completing. Source 0 means the ring got no line.
    if (!r->irq_masked && r->source)
        host_mpic_set_line(host_board_mpic(), r->source, true);
}

void add_page_frag(sk_buff* skb, const uint8_t* bytes, unsigned len, unsigned off)
{
    page* p = alloc_page(GFP_ATOMIC);
    memcpy(static_cast<char*>(page_address(p)) + off, bytes, len);
    // The current fragment count is the index of the next free slot. The buffer takes over the
    // page and is charged for all of it, however short the fragment.
    skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, p, int(off), int(len), unsigned(PAGE_SIZE));
}

// Builds the frame as the NIC's DMA left it: all in the head, or the
// Ethernet header in the head and the rest in one or three page fragments.
sk_buff* build_skb_of(napi_struct* napi, const rx_slot& s)
{
    unsigned len = unsigned(s.bytes.size());
    // A frame shorter than 14 bytes goes wholly into the head, which leaves no rest and so no
    // fragments.
    unsigned head = s.how == layout::linear ? len : (len < 14 ? len : 14);
    sk_buff* skb = __napi_alloc_skb(napi, head, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    memcpy(skb_put(skb, head), s.bytes.data(), head);
    unsigned rest = len - head;
    if (rest && s.how == layout::frag0) {
        add_page_frag(skb, s.bytes.data() + head, rest, 0);
    } else if (rest) {
        // A 100-byte frame leaves 86 bytes after the header, split 28, 28 and 30 at page offsets
        // 0, 64 and 128. With a rest of 2, a and b are 0 and one fragment carries both bytes; c is
        // never 0, since it takes the remainder.
        unsigned a = rest / 3, b = rest / 3;
        unsigned c = rest - a - b;
        const uint8_t* p = s.bytes.data() + head;
        if (a)
            add_page_frag(skb, p, a, 0);
        if (b)
            add_page_frag(skb, p + a, b, 64);
        add_page_frag(skb, p + a + b, c, 128);
    }
    if (s.hash)
        skb_set_hash(skb, s.hash, true);
    // Needs the Ethernet header in the head, as it reads the type there and pulls the header off
    // the data.
    skb->protocol = eth_type_trans(skb, napi->dev);
    return skb;
}

int nic_poll(napi_struct* napi, int budget)
{
    // The cast in ring_of works only while napi is the first member of rx_ring.
    rx_ring* r = ring_of(napi);
    data_path* d = priv_of(napi->dev)->data;
    r->polls++;
    int work = 0;
    while (work < budget && !r->frames.empty()) {
        // The slot leaves the ring before the stack sees the frame, so code called from here on
        // may add frames to the ring.
        rx_slot s = std::move(r->frames.front());
        r->frames.pop_front();
        sk_buff* skb = build_skb_of(napi, s);
        if (skb) {
            skb_record_rx_queue(skb, r->index);
            if (d->use_gro)
                napi_gro_receive(napi, skb);
            else
                netif_receive_skb(skb);
        }
        // A frame whose buffer could not be allocated is dropped but still counts, so the loop
        // stays within the budget.
        work++;
        if (r->after_frame)
            r->after_frame(r, work, r->after_frame_arg);
    }
    r->poll_work.push_back(work);
    // A poll that used its whole budget must not complete: with 64 frames taken at weight 64, NAPI
    // polls again and the ring stays masked. It also stays masked when napi_complete_done returns
    // false.
    if (work < budget && napi_complete_done(napi, work)) {
        r->irq_masked = false;
        // Frames that came in after the loop ended found the ring masked and raised no line, so it
        // is raised for them here.
        if (!r->frames.empty())
            raise_line(r);
    }
    return work;
}

// ---- Transmit ----------------------------------------------------------------------------------

int data_open(net_device* dev)
{
    // The plain operation records the call and supplies the test's error; on failure no ring has
    // been enabled yet.
    if (int err = ops.ndo_open(dev))
        return err;
    data_path* d = priv_of(dev)->data;
    for (auto& r : d->rx) {
        r->irq_masked = false;
        // NAPI is enabled before the interrupt, because a line raised earlier can fire at once and
        // its handler schedules the poll.
        napi_enable(&r->napi);
        if (r->virq)
            enable_irq(r->virq);
    }
    for (unsigned q = 0; q < dev->num_tx_queues; q++)
        netdev_tx_reset_queue(netdev_get_tx_queue(dev, q));
    return 0;
}

int data_stop(net_device* dev)
{
    data_path* d = priv_of(dev)->data;
    for (auto& r : d->rx) {
        // The reverse of data_open: with the interrupt off first, no handler can schedule the
        // context while it is being disabled.
        if (r->virq)
            disable_irq(r->virq);
        napi_disable(&r->napi);
    }
    // Frees the frames still held on each queue, so none outlives the stop.
    for (unsigned q = 0; q < d->tx_ring.size(); q++)
        complete_tx(dev, q);
    return ops.ndo_stop(dev);
}

// Unregistration: the rings' interrupts and contexts go.
void data_uninit(net_device* dev)
{
    data_path* d = priv_of(dev)->data;
    for (auto& r : d->rx) {
        if (r->virq) {
            // Freed with the same ring pointer that request_irq was given, and before the source
            // is released for another NIC to take.
            free_irq(r->virq, r.get());
            r->virq = 0;
        }
        if (r->source) {
            the_pic.held[r->source] = false;
            r->source = 0;
        }
        __netif_napi_del(&r->napi);
    }
    ops.ndo_uninit(dev);
}

int data_start_xmit(sk_buff* skb, net_device* dev)
{
    data_path* d = priv_of(dev)->data;
    // Busy answers count too: with busy_at holding 1, the first call is refused and the retry,
    // call 2, goes through. A refused frame stays with the caller and leaves no trace on the wire.
    int call = ++d->xmit_calls;
    if (d->busy_at.count(call))
        return NETDEV_TX_BUSY;
    unsigned q = skb->queue_mapping;
    netdev_queue* txq = netdev_get_tx_queue(dev, q);
    std::vector<uint8_t> bytes(skb->len);
    skb_copy_bits(skb, 0, bytes.data(), int(skb->len));
    if (skb->vlan_all) {
        // The hardware inserts the tag behind the addresses.
        d->xmit_with_tag++;
        uint16_t proto = be16_to_cpu(skb->vlan_proto);
        uint8_t tag[4] = {uint8_t(proto >> 8), uint8_t(proto), uint8_t(skb->vlan_tci >> 8), uint8_t(skb->vlan_tci)};
        // Offset 12 is just past the two 6-byte addresses. Protocol 0x8100 with tag value 5
        // inserts 81 00 00 05, so a 60-byte frame is 64 bytes on the wire while skb->len stays 60.
        bytes.insert(bytes.begin() + 12, tag, tag + 4);
    }
    d->wire.push_back(std::move(bytes));
    // The hook runs when wire already holds the frame but wire_queue and more_hint have no entry
    // for it yet.
    if (d->on_wire)
        d->on_wire(d->wire.back(), d->on_wire_arg);
    d->wire_queue.push_back(q);
    d->more_hint.push_back(netdev_xmit_more());
    // Counts skb->len, without the inserted tag, because complete_tx reports the same field and
    // the two totals must agree.
    netdev_tx_sent_queue(txq, skb->len);
    d->tx_ring[q].push_back(skb);
    // With a ring size of 256, the 256th held frame stops the queue; complete_tx wakes it once
    // there is room.
    if (d->tx_ring[q].size() >= d->tx_ring_size)
        netif_tx_stop_queue(txq);
    return NETDEV_TX_OK;
}

// Puts the frames it takes on the wire as their bytes (head, then the
// fragments) and gives their buffers back.
int data_xdp_xmit(net_device* dev, int n, xdp_frame** frames, u32 flags)
{
    data_path* d = priv_of(dev)->data;
    d->xdp_xmit_calls.emplace_back(n, flags);
    // Of 8 frames, a limit of 3 takes 3, while a limit of 10 or a negative one takes all 8. Frames
    // past the limit are not touched and remain the caller's.
    int taken = d->xdp_xmit_accept < 0 || d->xdp_xmit_accept > n ? n : d->xdp_xmit_accept;
    for (int i = 0; i < taken; i++) {
        xdp_frame* f = frames[i];
        auto* data = static_cast<const uint8_t*>(f->data);
        std::vector<uint8_t> bytes(data, data + f->len);
        if (f->flags & XDP_FLAGS_HAS_FRAGS) {
            // The fragment list sits at the very end of the frame's buffer, so it is found from
            // the record's address and the buffer size.
            auto* sh = reinterpret_cast<skb_shared_info*>(reinterpret_cast<uint8_t*>(f) + f->frame_sz -
                                                          SKB_SHINFO_SIZE);
            for (unsigned j = 0; j < sh->nr_frags; j++) {
                auto* p = static_cast<const uint8_t*>(skb_frag_address(&sh->frags[j]));
                bytes.insert(bytes.end(), p, p + skb_frag_size(&sh->frags[j]));
            }
        }
        // Kept for comparing addresses only, as the frame is given back below.
        d->xdp_frames.push_back(f);
        d->wire.push_back(std::move(bytes));
        if (d->on_wire)
            d->on_wire(d->wire.back(), d->on_wire_arg);
        // This path has no transmit queue, so fixed values keep the per-frame lists in step with
        // wire.
        d->wire_queue.push_back(0);
        d->more_hint.push_back(false);
        xdp_return_frame(f);
    }
    return taken;
}

}  // namespace

// Copies the plain table and replaces the operations that touch the rings. The replacements for
// open, stop and uninit call the plain ones, so those calls are still recorded.
extern const net_device_ops data_ops = [] {
    net_device_ops o = ops;
    o.ndo_open = data_open;
    o.ndo_stop = data_stop;
    o.ndo_uninit = data_uninit;
    o.ndo_start_xmit = data_start_xmit;
    return o;
}();

// Has to stay below data_ops, since initialisers in one file run in the order they are written.
extern const net_device_ops xdp_data_ops = [] {
    net_device_ops o = data_ops;
    o.ndo_xdp_xmit = reinterpret_cast<void*>(data_xdp_xmit);
    return o;
}();

// Sets up the data side of a NIC being allocated (from its setup hook).
void data_setup(net_device* dev, nic* n, const data_options& o)
{
    pic_start();
    // Kept until the program ends, as the NIC's state is.
    static std::vector<std::unique_ptr<data_path>> all_paths;
    all_paths.push_back(std::make_unique<data_path>());
    data_path* d = all_paths.back().get();
    n->data = d;
    d->dev = dev;
    d->rx_ring_size = o.rx_ring_size;
    d->tx_ring_size = o.tx_ring_size;
    d->use_gro = o.use_gro;
    dev->netdev_ops = o.xdp ? &xdp_data_ops : &data_ops;
    if (o.xdp)
        dev->xdp_features = NETDEV_XDP_ACT_NDO_XMIT | NETDEV_XDP_ACT_NDO_XMIT_SG;
    dev->features |= NETIF_F_SG | NETIF_F_GRO;
    dev->hw_features |= NETIF_F_SG | NETIF_F_GRO;
    dev->gso_max_segs = 65535;
    d->tx_ring.resize(dev->num_tx_queues);
    for (unsigned i = 0; i < dev->num_rx_queues; i++) {
        auto r = std::make_unique<rx_ring>();
        r->index = i;
        // A NIC frees its lines when it goes.
        r->source = take_source();
        // The context is registered before the interrupt is requested, because the handler
        // schedules it.
        netif_napi_add_weight(dev, &r->napi, nic_poll, o.weight);
        if (r->source) {
            r->virq = irq_create_mapping(the_pic.domain, r->source);
            irq_set_irq_type(r->virq, IRQ_TYPE_LEVEL_HIGH);
            // A requested interrupt starts enabled, so it is turned off until data_open enables
            // it. On failure virq becomes 0, which makes open, stop and uninit skip it.
            if (request_irq(r->virq, rx_interrupt, 0, "test-nic-rx", r.get()) == 0)
                disable_irq(r->virq);
            else
                r->virq = 0;
        }
        // Moving the unique_ptr leaves the ring at its address, so the pointer given to
        // request_irq stays good.
        d->rx.push_back(std::move(r));
    }
}

data_path& data(net_device* dev) { return *priv_of(dev)->data; }

bool receive(net_device* dev, unsigned q, std::vector<uint8_t> bytes, layout how, uint32_t hash)
{
    data_path* d = priv_of(dev)->data;
    // A queue number out of range throws here instead of reading past the rings.
    rx_ring* r = d->rx.at(q).get();
    if (r->frames.size() >= d->rx_ring_size)
        return false;
    r->frames.push_back({std::move(bytes), how, hash});
    // The frame goes in first, since raising the line may run the interrupt and the poll at once.
    raise_line(r);
    return true;
}

int complete_tx(net_device* dev, unsigned q, int n)
{
    data_path* d = priv_of(dev)->data;
    netdev_queue* txq = netdev_get_tx_queue(dev, q);
    int done = 0;
    unsigned bytes = 0;
    // Holding off bottom halves delays any transmit work the wake causes until local_bh_enable,
    // after the counts are settled.
    local_bh_disable();
    while (!d->tx_ring[q].empty() && (n < 0 || done < n)) {
        sk_buff* skb = d->tx_ring[q].front();
        d->tx_ring[q].pop_front();
        bytes += skb->len;
        dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
        done++;
    }
    netdev_tx_completed_queue(txq, unsigned(done), bytes);
    // Wakes only a stopped queue whose ring has room again: at size 256, completing one of 256
    // frames is enough.
    if (done && netif_tx_queue_stopped(txq) && d->tx_ring[q].size() < d->tx_ring_size)
        netif_tx_wake_queue(txq);
    local_bh_enable();
    return done;
}

void run_pending()
{
    unsigned long flags = local_irq_save();
    local_irq_enable();
    // With interrupts already on, pending handlers can raise their softirqs first; the disable and
    // enable pair then makes the kernel run them.
    local_bh_disable();
    local_bh_enable();
    local_irq_restore(flags);
}

}  // namespace test_nic
