// The eTSEC data path: the buffer-descriptor rings the controller's DMA
// reads and writes, transmission with frame control blocks, transmit
// completion, receive into half-page buffers, the interrupt handlers and
// netpoll.
//
// Ownership: a transmit descriptor with READY and a receive descriptor with
// EMPTY belong to the controller; the driver touches neither until the
// controller hands it back. The status word is written last, between
// barriers, so one store publishes a descriptor. A queue's transmit ring is
// filled by gfar_start_xmit (under the core's queue lock) and reclaimed by
// the transmit NAPI poll; the free count they share is changed with bottom
// halves disabled. A receive ring is only touched by its NAPI poll. IMASK
// is changed read-modify-write with local interrupts disabled.
#include <orvek/atomic64.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/bottom_half.h>
#include <orvek/dma_mapping.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/etherdevice.h>
#include <orvek/if_vlan.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/ip.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/netdevice.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "gianfar.h"

namespace orvek {

namespace {

// The controller leaves the frame check sequence at the end of a received frame.
// gfar_process_frame trims it, and gfar_min_rx_len counts it so that the trim cannot reach into
// the Ethernet header.
constexpr unsigned GFAR_FCS_LEN = 4;

// Positions of the ethtool error counters.
enum gfar_extra_stat {
    // Each value indexes priv->extra_stats, running from 0 here to 12 for TX_TIMEOUT. A value
    // inserted in the middle shifts the position of the counters after it.
    RX_ALLOC_ERR,
    RX_LARGE,
    RX_SHORT,
    RX_NONOCTET,
    RX_CRCERR,
    RX_OVERRUN,
    RX_BSY,
    RX_BABR,
    RX_TRUNC,
    ETH_BUS_ERR,
    TX_BABT,
    TX_UNDERRUN,
    TX_TIMEOUT,
};

void stat_inc(gfar_ctrl* priv, gfar_extra_stat s) { atomic64_inc(&priv->extra_stats[s]); }

gfar_ctrl* priv_of(net_device* dev) { return static_cast<gfar_ctrl*>(netdev_priv(dev)); }

// Flags and length share one big-endian word: BD_LFLAG places the flags above the bits that
// BD_LENGTH_MASK selects. The controller rewrites this word on its own, so it is loaded once as a
// whole and flags and length come from the same moment.
u32 bd_lstatus(const gfar_bd* bd) { return be32_to_cpu(READ_ONCE(bd->lstatus)); }
void bd_set_lstatus(gfar_bd* bd, u32 v) { WRITE_ONCE(bd->lstatus, cpu_to_be32(v)); }
u32 bd_buf(const gfar_bd* bd) { return be32_to_cpu(bd->bufPtr); }
// A plain store is enough for the address, because the controller does not look at it until the
// status word hands the descriptor over, and a barrier stands before that store.
void bd_set_buf(gfar_bd* bd, u32 v) { bd->bufPtr = cpu_to_be32(v); }

// Steps one descriptor on. In a ring of 256, the successor of entry 255 is entry 0. It compares
// with the ring end, so this step alone does not need a power-of-two ring size.
gfar_bd* next_txbd(gfar_bd* bdp, gfar_bd* base, unsigned ring_size)
{
    gfar_bd* n = bdp + 1;
    return n == base + ring_size ? base : n;
}

// Jumps several descriptors with at most one wrap, so stride must not exceed ring_size. In a ring
// of 256, entry 254 with a stride of 3 gives 257, which becomes entry 1.
gfar_bd* skip_txbd(gfar_bd* bdp, unsigned stride, gfar_bd* base, unsigned ring_size)
{
    gfar_bd* n = bdp + stride;
    return n >= base + ring_size ? n - ring_size : n;
}

bool mapping_failed(dma_addr_t a) { return a == DMA_ADDR_INVALID; }

// Headroom for a control block that the frame may be written into.
int gfar_cow_head(sk_buff* skb, unsigned needed)
{
    // Enough headroom is not sufficient by itself: a cloned header is shared with another skb, and
    // writing a control block in front of it would show up there. In that case delta is 0 and
    // pskb_expand_head still makes a private copy. With 10 bytes of headroom and 24 needed, the
    // missing 14 are rounded up to a multiple of RXBUF_ALIGNMENT.
    unsigned head = skb_headroom(skb);
    if (head >= needed && !skb_header_cloned(skb))
        return 0;
    unsigned delta = head < needed ? needed - head : 0;
    delta = (delta + RXBUF_ALIGNMENT - 1) & ~(RXBUF_ALIGNMENT - 1);
    return pskb_expand_head(skb, int(delta), 0, GFP_ATOMIC);
}

// The argument names the bits that survive, not the ones to clear, so callers pass a mask with the
// unwanted interrupts already left out. imask_set, by contrast, takes the bits to turn on.
void imask_clear(gfar_group* grp, u32 keep)
{
    irq_save_guard guard;
    gfar_write(grp->regs, GFAR_IMASK, gfar_read(grp->regs, GFAR_IMASK) & keep);
}

void imask_set(gfar_group* grp, u32 bits)
{
    irq_save_guard guard;
    gfar_write(grp->regs, GFAR_IMASK, gfar_read(grp->regs, GFAR_IMASK) | bits);
}

}  // namespace

// ---- Rings --------------------------------------------------------------------------

void gfar_rx_alloc_err(gfar_rxq* rx_queue)
{
    // Counts both kinds of receive shortage: no page for a ring slot in gfar_alloc_rx_buffs, and
    // no skb for a filled buffer in gfar_get_next_rxbuff.
    gfar_ctrl* priv = priv_of(rx_queue->ndev);
    netdev_err(rx_queue->ndev, "Can't alloc RX buffers\n");
    stat_inc(priv, RX_ALLOC_ERR);
}

namespace {

// Maps the whole page once although a buffer uses half of it; the mapping stays while the halves
// are used in turn. On failure the slot is left as it was, with pg still null, so a later refill
// tries it again. The allocation may draw on the emergency reserves, which is why
// gfar_get_next_rxbuff checks for such pages before recycling one.
bool gfar_new_page(gfar_rxq* rxq, gfar_rx_slot* slot)
{
    page* pg = alloc_page(GFP_ATOMIC | __GFP_NOWARN | __GFP_MEMALLOC);
    if (!pg)
        return false;
    dma_addr_t addr = dma_map_page_attrs(rxq->dev, pg, 0, PAGE_SIZE, DMADIR_FROM_DEVICE, 0);
    if (mapping_failed(addr)) {
        __free_page(pg);
        return false;
    }
    slot->dma = addr;
    slot->pg = pg;
    slot->page_offset = 0;
    return true;
}

// Rewrites the entire status word, so the wrap mark has to be put back each time the ring's last
// descriptor is filled. The barrier keeps the controller from seeing EMPTY together with the old
// buffer address.
void gfar_init_rxbdp(gfar_rxq* rxq, gfar_bd* bdp, dma_addr_t buf)
{
    u32 lstatus = BD_LFLAG(RXBD_EMPTY | RXBD_INTERRUPT);
    bd_set_buf(bdp, u32(buf));
    if (bdp == rxq->rx_bd_base + rxq->rx_ring_size - 1)
        lstatus |= BD_LFLAG(RXBD_WRAP);
    wmb();
    bd_set_lstatus(bdp, lstatus);
}

}  // namespace

// Posts up to alloc_cnt buffers starting at next_to_use; callers pass no more than the number of
// unused descriptors. A slot that already holds a page was recycled by gfar_reuse_rx_page and only
// needs its descriptor written. If three buffers were consumed and two pages recycled, the first
// two slots are reposted and the third gets a new page.
void gfar_alloc_rx_buffs(gfar_rxq* rx_queue, int alloc_cnt)
{
    unsigned i = rx_queue->next_to_use;
    gfar_bd* bdp = &rx_queue->rx_bd_base[i];
    gfar_rx_slot* slot = &rx_queue->rx_buff[i];
    while (alloc_cnt--) {
        if (!slot->pg && !gfar_new_page(rx_queue, slot)) {
            gfar_rx_alloc_err(rx_queue);
            // The slot that got no page becomes the new next_to_use. gfar_rxbd_unused then counts
            // it as unfilled, so the next poll asks for it again.
            break;
        }
        // The controller writes RXBUF_ALIGNMENT bytes into the half page. The skb_reserve in
        // gfar_get_next_rxbuff and the fragment offset in gfar_add_rx_frag use the same distance
        // and must change together with this one.
        gfar_init_rxbdp(rx_queue, bdp, slot->dma + slot->page_offset + RXBUF_ALIGNMENT);
        bdp++;
        slot++;
        if (++i == rx_queue->rx_ring_size) {
            i = 0;
            bdp = rx_queue->rx_bd_base;
            slot = rx_queue->rx_buff;
        }
    }
    rx_queue->next_to_use = u16(i);
    // next_to_alloc runs ahead of next_to_use while pages are being recycled. After a refill the
    // slots between them have been posted, so both meet again.
    rx_queue->next_to_alloc = u16(i);
}

namespace {

void free_skb_tx_queue(gfar_txq* tx_queue)
{
    gfar_ctrl* priv = priv_of(tx_queue->dev);
    gfar_bd* txbdp = tx_queue->tx_bd_base;
    for (unsigned i = 0; i < tx_queue->tx_ring_size; i++) {
        sk_buff* skb = tx_queue->tx_skbuff[i];
        if (!skb)
            continue;
        dma_unmap_page_attrs(priv->dev, bd_buf(txbdp), bd_lstatus(txbdp) & BD_LENGTH_MASK, DMADIR_TO_DEVICE, 0);
        bd_set_lstatus(txbdp, 0);
        for (unsigned j = 0; j < skb_shinfo(skb)->nr_frags; j++) {
            txbdp++;
            dma_unmap_page_attrs(priv->dev, bd_buf(txbdp), bd_lstatus(txbdp) & BD_LENGTH_MASK, DMADIR_TO_DEVICE,
                                 0);
        }
        txbdp++;
        dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        tx_queue->tx_skbuff[i] = nullptr;
    }
    kfree(tx_queue->tx_skbuff);
    tx_queue->tx_skbuff = nullptr;
}

void free_skb_rx_queue(gfar_rxq* rx_queue)
{
    // A frame whose last buffer had not arrived when polling stopped is still parked here, and its
    // pages belong to the skb and no longer to the slots.
    if (rx_queue->skb)
        kfree_skb(rx_queue->skb);
    rx_queue->skb = nullptr;
    for (unsigned i = 0; i < rx_queue->rx_ring_size; i++) {
        gfar_rx_slot* slot = &rx_queue->rx_buff[i];
        bd_set_lstatus(&rx_queue->rx_bd_base[i], 0);
        bd_set_buf(&rx_queue->rx_bd_base[i], 0);
        // A slot is without a page when its buffer went up the stack and was not replaced, or when
        // the refill found no memory.
        if (!slot->pg)
            continue;
        dma_unmap_page_attrs(rx_queue->dev, slot->dma, PAGE_SIZE, DMADIR_FROM_DEVICE, 0);
        __free_page(slot->pg);
        slot->pg = nullptr;
    }
    kfree(rx_queue->rx_buff);
    rx_queue->rx_buff = nullptr;
}

void gfar_init_bds(net_device* ndev)
{
    gfar_ctrl* priv = priv_of(ndev);
    u8 __iomem* regs = priv->gfargrp[0].regs;
    for (unsigned i = 0; i < priv->num_tx_queues; i++) {
        gfar_txq* q = priv->tx_queue[i];
        q->num_txbdfree = q->tx_ring_size;
        q->dirty_tx = q->tx_bd_base;
        q->cur_tx = q->tx_bd_base;
        q->skb_curtx = 0;
        q->skb_dirtytx = 0;
        for (unsigned j = 0; j < q->tx_ring_size; j++) {
            bd_set_lstatus(&q->tx_bd_base[j], 0);
            bd_set_buf(&q->tx_bd_base[j], 0);
        }
        // Marks the end of the ring for the controller. Later writers of this descriptor start
        // from its old status word or mask it down to the wrap bit, because nothing else would set
        // the mark again.
        bd_set_lstatus(&q->tx_bd_base[q->tx_ring_size - 1], BD_LFLAG(TXBD_WRAP));
    }
    for (unsigned i = 0; i < priv->num_rx_queues; i++) {
        gfar_rxq* q = priv->rx_queue[i];
        q->next_to_clean = q->next_to_use = q->next_to_alloc = 0;
        // One descriptor stays unfilled: equal values of next_to_clean and next_to_use mean that
        // nothing is posted, so a completely full ring could not be told from an empty one. A
        // shortage of pages is not an error here; the ring starts with fewer buffers and later
        // polls try to fill it up.
        gfar_alloc_rx_buffs(q, q->rx_ring_size - 1);
        q->rfbptr = reinterpret_cast<u32 __iomem*>(regs + GFAR_RFBPTR0 + 8 * i);
    }
}

}  // namespace

// Places all rings in one coherent block, transmit rings first and receive rings after them. With
// one ring of 256 descriptors each way, the receive ring starts 256 descriptors into the block.
// The block's address is therefore the base of transmit queue 0, which free_skb_resources uses to
// release it.
int gfar_alloc_skb_resources(net_device* ndev)
{
    gfar_ctrl* priv = priv_of(ndev);
    device* dev = priv->dev;
    u8 __iomem* regs = priv->gfargrp[0].regs;
    // The totals are stored, not just computed, because free_skb_resources must pass the same size
    // to dma_free_attrs that was allocated here.
    priv->total_tx_ring_size = 0;
    for (unsigned i = 0; i < priv->num_tx_queues; i++)
        priv->total_tx_ring_size += priv->tx_queue[i]->tx_ring_size;
    priv->total_rx_ring_size = 0;
    for (unsigned i = 0; i < priv->num_rx_queues; i++)
        priv->total_rx_ring_size += priv->rx_queue[i]->rx_ring_size;

    dma_addr_t addr;
    size_t size = sizeof(gfar_bd) * (priv->total_tx_ring_size + priv->total_rx_ring_size);
    void* vaddr = dma_alloc_attrs(dev, size, &addr, GFP_KERNEL, 0);
    if (!vaddr)
        return -ENOMEM;
    auto* bd = static_cast<gfar_bd*>(vaddr);
    for (unsigned i = 0; i < priv->num_tx_queues; i++) {
        gfar_txq* q = priv->tx_queue[i];
        q->tx_bd_base = bd;
        q->tx_bd_dma_base = addr;
        q->dev = ndev;
        addr += sizeof(gfar_bd) * q->tx_ring_size;
        bd += q->tx_ring_size;
    }
    for (unsigned i = 0; i < priv->num_rx_queues; i++) {
        gfar_rxq* q = priv->rx_queue[i];
        q->rx_bd_base = bd;
        q->rx_bd_dma_base = addr;
        q->ndev = ndev;
        q->dev = dev;
        addr += sizeof(gfar_bd) * q->rx_ring_size;
        bd += q->rx_ring_size;
    }
    for (unsigned i = 0; i < priv->num_tx_queues; i++) {
        gfar_txq* q = priv->tx_queue[i];
        // Zeroed memory is required: a null entry means no frame in the slot. The completion loop
        // stops at such an entry, and the cleanup path skips it.
        q->tx_skbuff = static_cast<sk_buff**>(kcalloc(q->tx_ring_size, sizeof(sk_buff*), GFP_KERNEL));
        if (!q->tx_skbuff)
            goto cleanup;
    }
    for (unsigned i = 0; i < priv->num_rx_queues; i++) {
        gfar_rxq* q = priv->rx_queue[i];
        q->rx_buff = static_cast<gfar_rx_slot*>(kcalloc(q->rx_ring_size, sizeof(gfar_rx_slot), GFP_KERNEL));
        if (!q->rx_buff)
            goto cleanup;
    }
    // Descriptors are put in order before the controller learns the ring addresses, so it cannot
    // start from a ring with undefined contents.
    gfar_init_bds(ndev);
    for (unsigned i = 0; i < priv->num_tx_queues; i++)
        gfar_write(regs, GFAR_TBASE0 + 8 * i, u32(priv->tx_queue[i]->tx_bd_dma_base));
    for (unsigned i = 0; i < priv->num_rx_queues; i++)
        gfar_write(regs, GFAR_RBASE0 + 8 * i, u32(priv->rx_queue[i]->rx_bd_dma_base));
    return 0;

cleanup:
    free_skb_resources(priv);
    return -ENOMEM;
}

// Copes with a partial allocation: arrays that are still null are skipped, and the pointers
// released here are cleared, so a second call finds nothing to free. The controller's DMA has to
// be stopped by then, or it could write into pages that have been given back.
void free_skb_resources(gfar_ctrl* priv)
{
    bool had_rings = priv->num_tx_queues && priv->tx_queue[0]->tx_bd_base;
    for (unsigned i = 0; i < priv->num_tx_queues; i++) {
        gfar_txq* q = priv->tx_queue[i];
        if (!q->tx_skbuff)
            continue;
        free_skb_tx_queue(q);
        netdev_queue* txq = netdev_get_tx_queue(q->dev, q->qindex);
        // The frames just freed are not reported through netdev_tx_completed_queue. Without the
        // reset the queue's byte accounting would wait for them for ever and could hold the queue
        // back.
        netdev_tx_reset_queue(txq);
    }
    for (unsigned i = 0; i < priv->num_rx_queues; i++)
        if (priv->rx_queue[i]->rx_buff)
            free_skb_rx_queue(priv->rx_queue[i]);
    if (!had_rings)
        return;
    // This comes after the per-queue cleanup, which still reads and writes descriptors in the
    // block.
    size_t size = sizeof(gfar_bd) * (priv->total_tx_ring_size + priv->total_rx_ring_size);
    dma_free_attrs(priv->dev, size, priv->tx_queue[0]->tx_bd_base, priv->tx_queue[0]->tx_bd_dma_base, 0);
    for (unsigned i = 0; i < priv->num_tx_queues; i++)
        priv->tx_queue[i]->tx_bd_base = nullptr;
    for (unsigned i = 0; i < priv->num_rx_queues; i++)
        priv->rx_queue[i]->rx_bd_base = nullptr;
}

// ---- Transmit ---------------------------------------------------------------------

namespace {

// Checksum and VLAN in the control block. The offsets count from the frame
// start behind the block (and any time-stamp area).
void gfar_tx_checksum(sk_buff* skb, gfar_tx_fcb* fcb, unsigned fcb_length)
{
    // Any protocol other than 17 (UDP) is handled as TCP, and the protocol byte is taken from its
    // place in an IPv4 header, so the frame must be IPv4. With CHECKSUM_PARTIAL the stack has left
    // the pseudo-header sum in the checksum field, at byte 6 of a UDP header or byte 16 of a TCP
    // header; phcs receives it.
    u8 flags = TXFCB_DEFAULT;
    // Byte reads: the headers need not be aligned in the buffer.
    u8 protocol = skb_network_header(skb)[offsetof(iphdr, protocol)];
    if (protocol == 17) {
        flags |= TXFCB_UDP;
        memcpy(&fcb->phcs, skb_transport_header(skb) + 6, sizeof fcb->phcs);
    } else {
        memcpy(&fcb->phcs, skb_transport_header(skb) + 16, sizeof fcb->phcs);
    }
    // The control block is already pushed, so skb_network_offset includes it and fcb_length is
    // taken off again. A plain Ethernet frame gives 14 here, and l4os is 20 for an IPv4 header
    // without options.
    fcb->l3os = u8(skb_network_offset(skb) - int(fcb_length));
    fcb->l4os = u8(skb_transport_header(skb) - skb_network_header(skb));
    fcb->flags = flags;
}

void gfar_tx_vlan(sk_buff* skb, gfar_tx_fcb* fcb)
{
    // The flag is added, not assigned, because gfar_tx_checksum may already have filled in its own
    // flags.
    fcb->flags |= TXFCB_VLN;
    fcb->vlctl = cpu_to_be16(skb->vlan_tci);
}

gfar_tx_fcb* gfar_add_fcb(sk_buff* skb)
{
    // Moves skb->data back, so the caller must have made room with gfar_cow_head first; skb_push
    // does not enlarge the buffer. The block is cleared because headroom holds leftovers.
    auto* fcb = static_cast<gfar_tx_fcb*>(skb_push(skb, GMAC_FCB_LEN));
    memset(fcb, 0, GMAC_FCB_LEN);
    return fcb;
}

// Erratum 12: a control block too close to the end of a 32-byte line.
bool gfar_csum_errata_12(gfar_ctrl* priv, unsigned long fcb_addr)
{
    // The position inside the 32-byte line decides: an address ending in 0x38 gives 0x18 and
    // passes, while 0x39 to 0x3f give 0x19 to 0x1f and send the checksum to software.
    return (priv->errata & GFAR_ERRATA_12) && (fcb_addr % 0x20) > 0x18;
}

// Erratum 76: long frames with a hardware checksum.
bool gfar_csum_errata_76(gfar_ctrl* priv, unsigned len) { return (priv->errata & GFAR_ERRATA_76) && len > 2500; }

void unwind_fragments(gfar_ctrl* priv, gfar_txq* tx_queue, gfar_bd* first, bool ts)
{
    gfar_bd* txbdp = next_txbd(first, tx_queue->tx_bd_base, tx_queue->tx_ring_size);
    // A time-stamped frame uses a second descriptor for its head, and that one is written after
    // all fragments. When a fragment fails it is not READY yet, so without this step the walk
    // would end there and leave the mapped fragments behind. The head's mapping is released by the
    // caller.
    if (ts)
        txbdp = next_txbd(txbdp, tx_queue->tx_bd_base, tx_queue->tx_ring_size);
    for (;;) {
        u32 lstatus = bd_lstatus(txbdp);
        if (!(lstatus & BD_LFLAG(TXBD_READY)))
            break;
        bd_set_lstatus(txbdp, lstatus & ~BD_LFLAG(TXBD_READY));
        dma_unmap_page_attrs(priv->dev, bd_buf(txbdp), lstatus & BD_LENGTH_MASK, DMADIR_TO_DEVICE, 0);
        txbdp = next_txbd(txbdp, tx_queue->tx_bd_base, tx_queue->tx_ring_size);
    }
}

}  // namespace

// Turns one frame into a chain of descriptors: an optional control block is pushed in front, the
// head and each fragment are mapped, and the first descriptor is handed over last. NETDEV_TX_OK
// means the skb was consumed, even if it was dropped; NETDEV_TX_BUSY leaves it with the core,
// which offers it again.
int gfar_start_xmit(sk_buff* skb, net_device* dev)
{
    gfar_ctrl* priv = priv_of(dev);
    unsigned rq = skb->queue_mapping;
    gfar_txq* tx_queue = priv->tx_queue[rq];
    netdev_queue* txq = netdev_get_tx_queue(dev, rq);
    u8 __iomem* regs = tx_queue->grp->regs;

    bool do_csum = skb->ip_summed == CHECKSUM_PARTIAL;
    bool do_vlan = skb->vlan_all != 0;
    // Both the sender's request and the device setting are needed. The time stamp also requires a
    // control block, so fcb_len below covers block and stamp area whether or not a checksum or
    // VLAN tag is wanted.
    bool do_tstamp = (skb_shinfo(skb)->tx_flags & SKBTX_HW_TSTAMP) && priv->hwts_tx_en;
    unsigned fcb_len = 0;
    if (do_csum || do_vlan)
        fcb_len = GMAC_FCB_LEN;
    if (do_tstamp)
        fcb_len = GMAC_FCB_LEN + GMAC_TXPAL_LEN;

    if (fcb_len && gfar_cow_head(skb, fcb_len)) {
        dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        dev->stats.tx_errors++;
        return NETDEV_TX_OK;
    }
    unsigned nr_frags = skb_shinfo(skb)->nr_frags;
    // One descriptor for the head and one for each fragment. A time-stamped head is split over
    // two, so three fragments take 4 descriptors without a stamp and 5 with one.
    unsigned nr_txbds = do_tstamp ? nr_frags + 2 : nr_frags + 1;
    // A frame needing more descriptors than the whole ring holds could never
    // be taken: busy would stop the queue for good. Its fragments are pulled
    // into the linear part; a frame that still cannot fit (a time-stamped
    // frame on a ring of one) is dropped.
    if (nr_txbds > tx_queue->tx_ring_size) {
        unsigned linear_txbds = do_tstamp ? 2 : 1;
        if (linear_txbds > tx_queue->tx_ring_size || skb_linearize(skb)) {
            dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            dev->stats.tx_errors++;
            return NETDEV_TX_OK;
        }
        nr_frags = 0;
        nr_txbds = linear_txbds;
    }
    // The check has to come before the control block is pushed: a frame returned as busy is passed
    // in again, and a block already in front of it would be taken for frame data the second time.
    if (nr_txbds > tx_queue->num_txbdfree) {
        netif_tx_stop_queue(txq);
        dev->stats.tx_fifo_errors++;
        return NETDEV_TX_BUSY;
    }

    // The length is taken before control block and stamp area enlarge skb->len, and is kept in
    // skb->cb. Completion reports this same number, so the bytes announced as sent and as
    // completed balance.
    unsigned bytes_sent = skb->len;
    tx_queue->tx_bytes += bytes_sent;
    *reinterpret_cast<unsigned*>(skb->cb) = bytes_sent;
    tx_queue->tx_packets++;

    gfar_bd* base = tx_queue->tx_bd_base;
    unsigned ring = tx_queue->tx_ring_size;
    gfar_bd* txbdp = tx_queue->cur_tx;
    gfar_bd* txbdp_start = txbdp;
    // gfar_clean_tx_ring leaves nothing but the wrap mark in a reclaimed descriptor. Building on
    // the old word carries that mark over without testing for the end of the ring.
    u32 lstatus = bd_lstatus(txbdp);

    if (do_tstamp) {
        // The stamp area is pushed first and the control block after it, so in memory the block
        // comes first, then the area, then the Ethernet header.
        void* area = skb_push(skb, GMAC_TXPAL_LEN);
        memset(area, 0, GMAC_TXPAL_LEN);
    }
    gfar_tx_fcb* fcb = nullptr;
    if (fcb_len) {
        fcb = gfar_add_fcb(skb);
        lstatus |= BD_LFLAG(TXBD_TOE);
    }
    if (do_csum) {
        gfar_tx_checksum(skb, fcb, fcb_len);
        if (gfar_csum_errata_12(priv, reinterpret_cast<unsigned long>(fcb)) ||
            gfar_csum_errata_76(priv, skb->len)) {
            // The checksum is computed in software instead, with the block taken off so that
            // skb->data is at the same place as before it was added. If a VLAN tag or time stamp
            // still needs the block, a fresh zeroed one is pushed, which no longer asks for a
            // checksum; otherwise TOE is cleared and the frame goes out without a block.
            skb_pull(skb, GMAC_FCB_LEN);
            skb_checksum_help(skb);
            if (do_vlan || do_tstamp) {
                fcb = gfar_add_fcb(skb);
            } else {
                lstatus &= ~BD_LFLAG(TXBD_TOE);
                fcb = nullptr;
            }
        }
    }
    if (do_vlan)
        gfar_tx_vlan(skb, fcb);

    dma_addr_t bufaddr;
    // The error path reads this value to tell whether the head was mapped, so it must be set
    // before the first jump there.
    bufaddr = DMA_ADDR_INVALID;
    if (is_vmalloc_addr(skb->data)) {
        WARN_ONCE(true, "gianfar: vmalloc-area frame data cannot be mapped\n");
        goto dma_map_err;
    }
    {
        bufaddr = dma_map_single(priv->dev, skb->data, skb_headlen(skb), DMADIR_TO_DEVICE);
        if (mapping_failed(bufaddr))
            goto dma_map_err;
        // The address goes in, but the status word of this first descriptor is held back until
        // everything else is written.
        bd_set_buf(txbdp_start, u32(bufaddr));

        gfar_bd* txbdp_tstamp = nullptr;
        if (do_tstamp)
            txbdp_tstamp = txbdp = next_txbd(txbdp, base, ring);

        for (unsigned i = 0; i < nr_frags; i++) {
            const skb_frag* frag = &skb_shinfo(skb)->frags[i];
            unsigned size = skb_frag_size(frag);
            txbdp = next_txbd(txbdp, base, ring);
            // Fragments are marked READY at once. The controller works through the ring in order
            // and waits at the first descriptor, which is not READY yet, so it does not reach them
            // early.
            u32 fl = bd_lstatus(txbdp) | size | BD_LFLAG(TXBD_READY);
            // Only the frame's final descriptor carries LAST and INTERRUPT, which gives one
            // completion interrupt per frame however many fragments it has.
            if (i == nr_frags - 1)
                fl |= BD_LFLAG(TXBD_LAST | TXBD_INTERRUPT);
            dma_addr_t fa = dma_map_page_attrs(priv->dev, skb_frag_page(frag), skb_frag_off(frag), size,
                                               DMADIR_TO_DEVICE, 0);
            // Leaving before the status word is written keeps READY clear in this descriptor,
            // which is where unwind_fragments stops after a fragment fails.
            if (mapping_failed(fa))
                goto dma_map_err;
            bd_set_buf(txbdp, u32(fa));
            bd_set_lstatus(txbdp, fl);
        }

        if (!do_tstamp) {
            lstatus |= BD_LFLAG(TXBD_CRC | TXBD_READY) | skb_headlen(skb);
            if (!nr_frags)
                lstatus |= BD_LFLAG(TXBD_LAST | TXBD_INTERRUPT);
        } else {
            u32 lstatus_ts = bd_lstatus(txbdp_tstamp);
            // The head is one mapping shared by two descriptors: the first covers just the control
            // block, the second starts behind the stamp area at the Ethernet header. The bytes
            // between them are not sent as frame data.
            bd_set_buf(txbdp_tstamp, u32(bufaddr) + GMAC_TXTS_LEN);
            lstatus_ts |= BD_LFLAG(TXBD_READY) | (skb_headlen(skb) - GMAC_TXTS_LEN);
            if (!nr_frags)
                lstatus_ts |= BD_LFLAG(TXBD_LAST | TXBD_INTERRUPT);
            bd_set_lstatus(txbdp_tstamp, lstatus_ts);
            lstatus = (lstatus & ~BD_LENGTH_MASK) | BD_LFLAG(TXBD_CRC | TXBD_READY) | GMAC_FCB_LEN;
            // This mark tells gfar_clean_tx_ring that the frame took an extra descriptor. If it
            // were missing, the poll would count one too few and lose its place in the ring.
            skb_shinfo(skb)->tx_flags |= SKBTX_IN_PROGRESS;
            fcb->ptp = 1;
        }
    }
    // Both calls come before the frame is published. Once the completion poll can find it, the skb
    // may be freed at any moment, and its bytes must not be reported as completed before they were
    // reported as sent.
    skb_tx_timestamp(skb);
    netdev_tx_sent_queue(txq, bytes_sent);

    wmb();
    bd_set_lstatus(txbdp_start, lstatus);
    // The skb pointer must not become visible before READY does. The poll finds the frame by that
    // pointer, and for a frame of one descriptor it would read a missing READY as already sent and
    // free it.
    wmb();

    tx_queue->tx_skbuff[tx_queue->skb_curtx] = skb;
    // This index counts frames, not descriptors, and wraps with a mask, so the ring size must be a
    // power of two. A frame uses at least one descriptor, so the array has enough slots.
    tx_queue->skb_curtx = u16((tx_queue->skb_curtx + 1) & (ring - 1));
    tx_queue->cur_tx = next_txbd(txbdp, base, ring);
    local_bh_disable();
    tx_queue->num_txbdfree -= nr_txbds;
    local_bh_enable();
    if (!tx_queue->num_txbdfree) {
        netif_tx_stop_queue(txq);
        dev->stats.tx_fifo_errors++;
    }
    // Restarts a transmitter that halted when it ran out of READY descriptors. Each queue has its
    // own bit, with queue 0 at the top and queue 1 one position below.
    gfar_write(regs, GFAR_TSTAT, TSTAT_CLEAR_THALT >> tx_queue->qindex);
    return NETDEV_TX_OK;

dma_map_err:
    unwind_fragments(priv, tx_queue, txbdp_start, do_tstamp);
    // The head too, when a fragment failed after it was mapped (a bounce
    // buffer would otherwise stay taken).
    if (!mapping_failed(bufaddr))
        dma_unmap_page_attrs(priv->dev, bufaddr, skb_headlen(skb), DMADIR_TO_DEVICE, 0);
    wmb();
    dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    // The skb is already freed, so busy would make the core send a dead frame again.
    return NETDEV_TX_OK;
}

// ---- Transmit completion ------------------------------------------------------------

namespace {

// Walks the finished frames from the oldest on. skb_dirtytx steps by one per frame while bdp steps
// by one per descriptor, and both must advance by exactly what gfar_start_xmit used.
void gfar_clean_tx_ring(gfar_txq* tx_queue)
{
    net_device* dev = tx_queue->dev;
    netdev_queue* txq = netdev_get_tx_queue(dev, tx_queue->qindex);
    gfar_ctrl* priv = priv_of(dev);
    gfar_bd* base = tx_queue->tx_bd_base;
    unsigned ring = tx_queue->tx_ring_size;
    gfar_bd* bdp = tx_queue->dirty_tx;
    unsigned skb_dirtytx = tx_queue->skb_dirtytx;
    unsigned howmany = 0, bytes_sent = 0;
    sk_buff* skb;
    while ((skb = tx_queue->tx_skbuff[skb_dirtytx])) {
        // The frame's own mark: stamping may have been switched off since.
        bool do_tstamp = skb_shinfo(skb)->tx_flags & SKBTX_IN_PROGRESS;
        unsigned frags = skb_shinfo(skb)->nr_frags;
        unsigned nr_txbds = do_tstamp ? frags + 2 : frags + 1;
        // Looking at the last descriptor is enough, because the controller gives a frame's
        // descriptors back in order. A frame of 4 descriptors that starts at entry 254 of 256 is
        // judged by entry 1.
        gfar_bd* lbdp = skip_txbd(bdp, nr_txbds - 1, base, ring);
        u32 lstatus = bd_lstatus(lbdp);
        if ((lstatus & BD_LFLAG(TXBD_READY)) && (lstatus & BD_LENGTH_MASK))
            break;
        unsigned buflen;
        if (do_tstamp) {
            gfar_bd* next = next_txbd(bdp, base, ring);
            // The head was mapped in one piece but its length was split. The second descriptor
            // holds the head length less GMAC_TXTS_LEN, so adding that back gives the size that
            // was mapped.
            buflen = (bd_lstatus(next) & BD_LENGTH_MASK) + GMAC_TXTS_LEN;
        } else {
            buflen = bd_lstatus(bdp) & BD_LENGTH_MASK;
        }
        dma_unmap_page_attrs(priv->dev, bd_buf(bdp), buflen, DMADIR_TO_DEVICE, 0);
        if (do_tstamp) {
            // Finds the next 8-byte boundary beyond the control block. If the block ends at an
            // address ending in 0x0c the stamp is read at 0x10; if it ends at 0x10 it is read at
            // 0x18. The eight bytes are joined with the most significant first.
            auto* area = reinterpret_cast<u8*>(uintptr_t(skb->data + GMAC_FCB_LEN + 8) & ~uintptr_t(7));
            u64 ns = 0;
            for (int i = 0; i < 8; i++)
                ns = ns << 8 | area[i];
            skb_shared_hwtstamps shhwtstamps{};
            shhwtstamps.hwtstamp = ns;
            // Removes the control block and stamp area, so that what skb_tstamp_tx reports to the
            // sender begins with the Ethernet header.
            skb_pull(skb, GMAC_TXTS_LEN);
            skb_tstamp_tx(skb, &shhwtstamps);
            bd_set_lstatus(bdp, bd_lstatus(bdp) & BD_LFLAG(TXBD_WRAP));
            bdp = next_txbd(bdp, base, ring);
        }
        bd_set_lstatus(bdp, bd_lstatus(bdp) & BD_LFLAG(TXBD_WRAP));
        bdp = next_txbd(bdp, base, ring);
        for (unsigned i = 0; i < frags; i++) {
            dma_unmap_page_attrs(priv->dev, bd_buf(bdp), bd_lstatus(bdp) & BD_LENGTH_MASK, DMADIR_TO_DEVICE, 0);
            bd_set_lstatus(bdp, bd_lstatus(bdp) & BD_LFLAG(TXBD_WRAP));
            bdp = next_txbd(bdp, base, ring);
        }
        bytes_sent += *reinterpret_cast<unsigned*>(skb->cb);
        dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
        // The slot is cleared before the descriptors are counted as free. The other way round, a
        // new frame could be stored in this slot first and then be erased here, which would lose
        // it.
        tx_queue->tx_skbuff[skb_dirtytx] = nullptr;
        skb_dirtytx = (skb_dirtytx + 1) & (ring - 1);
        howmany++;
        local_bh_disable();
        tx_queue->num_txbdfree += nr_txbds;
        local_bh_enable();
    }
    // One free descriptor is enough to wake the queue; a frame that needs more is answered with
    // busy and stops it again. While the device is going down the queue stays stopped.
    if (tx_queue->num_txbdfree && netif_tx_queue_stopped(txq) && !test_bit(GFAR_DOWN, &priv->state))
        netif_tx_wake_queue(txq);
    tx_queue->skb_dirtytx = u16(skb_dirtytx);
    tx_queue->dirty_tx = bdp;
    netdev_tx_completed_queue(txq, howmany, bytes_sent);
}

}  // namespace

// Ignores the budget and handles every finished frame in one go, so it reports no work and
// completes each time. The event is acknowledged before the ring is read: a frame that finishes
// during the walk sets it again and raises a new interrupt after unmasking.
int gfar_poll_tx_sq(napi_struct* napi, int budget)
{
    gfar_group* gfargrp = container_of(napi, gfar_group, napi_tx);
    gfar_txq* tx_queue = gfargrp->tx_queue;
    gfar_write(gfargrp->regs, GFAR_IEVENT, IEVENT_TX_MASK);
    if (tx_queue->tx_skbuff && tx_queue->tx_skbuff[tx_queue->skb_dirtytx])
        gfar_clean_tx_ring(tx_queue);
    napi_complete(napi);
    // Must follow napi_complete. If the interrupt came while the poll still counted as scheduled,
    // gfar_transmit would merely acknowledge the event, and the frame would wait for some later
    // interrupt.
    imask_set(gfargrp, IEVENT_TX_MASK);
    return 0;
}

// ---- Receive --------------------------------------------------------------------

namespace {

unsigned gfar_rxbd_unused(const gfar_rxq* rxq)
{
    // Counts descriptors without a posted buffer, less the one kept free. In a ring of 256, clean
    // 10 and use 5 give 4; clean 5 and use 10 give 250; equal indices give 255, an entirely
    // unfilled ring.
    if (rxq->next_to_clean > rxq->next_to_use)
        return rxq->next_to_clean - rxq->next_to_use - 1u;
    return rxq->rx_ring_size + rxq->next_to_clean - rxq->next_to_use - 1u;
}

void count_errors(u32 lstatus, net_device* ndev)
{
    gfar_ctrl* priv = priv_of(ndev);
    net_device_stats* stats = &ndev->stats;
    // A truncated frame is counted as just that; its other error bits are not examined. Without
    // truncation one frame may raise several counters, though LARGE takes precedence over SHORT.
    if (lstatus & BD_LFLAG(RXBD_TRUNCATED)) {
        stats->rx_length_errors++;
        stat_inc(priv, RX_TRUNC);
        return;
    }
    if (lstatus & BD_LFLAG(RXBD_LARGE | RXBD_SHORT)) {
        stats->rx_length_errors++;
        stat_inc(priv, (lstatus & BD_LFLAG(RXBD_LARGE)) ? RX_LARGE : RX_SHORT);
    }
    if (lstatus & BD_LFLAG(RXBD_NONOCTET)) {
        stats->rx_frame_errors++;
        stat_inc(priv, RX_NONOCTET);
    }
    if (lstatus & BD_LFLAG(RXBD_CRCERR)) {
        stats->rx_crc_errors++;
        stat_inc(priv, RX_CRCERR);
    }
    if (lstatus & BD_LFLAG(RXBD_OVERRUN)) {
        stats->rx_over_errors++;
        stat_inc(priv, RX_OVERRUN);
    }
}

// Moves a page to the slot at next_to_alloc, where gfar_alloc_rx_buffs will find it and skip the
// allocation. The caller must have switched page_offset to the other half already, since that is
// the half handed to the device here.
void gfar_reuse_rx_page(gfar_rxq* rxq, const gfar_rx_slot* old)
{
    u16 nta = rxq->next_to_alloc;
    rxq->rx_buff[nta] = *old;
    nta++;
    rxq->next_to_alloc = nta < rxq->rx_ring_size ? nta : 0;
    dma_sync_single_for_device(rxq->dev, old->dma + old->page_offset, GFAR_RXB_TRUESIZE, DMADIR_FROM_DEVICE);
}

// Adds one buffer to the frame in progress; false when it is not attached
// (its page is then released by the caller). The controller writes at most
// GFAR_RXB_SIZE bytes into a buffer, so no more than that is taken from
// one, whatever its descriptor says; a frame with more buffers than a
// buffer can hold fragments gets no more. A frame cut short that way is
// shorter than its last descriptor's length and is dropped there.
bool gfar_add_rx_frag(gfar_rx_slot* slot, u32 lstatus, sk_buff* skb, bool first)
{
    int size = int(lstatus & BD_LENGTH_MASK);
    if (first) {
        // The first buffer is the skb's own linear area, so its bytes are claimed with skb_put;
        // later buffers are attached as page fragments.
        skb_put(skb, unsigned(min(size, min(int(GFAR_RXB_SIZE), skb_tailroom(skb)))));
        return true;
    }
    // The last descriptor gives the length of the whole frame, not of its own buffer. If 1536
    // bytes are already collected and it says 3000, this buffer contributes 1464.
    if (lstatus & BD_LFLAG(RXBD_LAST))
        size -= int(skb->len);
    if (size < 0) {
        pr_warn("gianfar: rx fragment size underflow\n");
        return false;
    }
    if (skb_shinfo(skb)->nr_frags >= MAX_SKB_FRAGS)
        return false;
    skb_add_rx_frag(skb, skb_shinfo(skb)->nr_frags, slot->pg, int(slot->page_offset + RXBUF_ALIGNMENT),
                    min(size, int(GFAR_RXB_SIZE)), GFAR_RXB_TRUESIZE);
    return true;
}

// Moves the buffer at next_to_clean into the frame, starting a new skb if none is in progress.
// Null is returned only when that skb cannot be built; slot and index are then untouched, so a
// later poll begins with the same descriptor.
sk_buff* gfar_get_next_rxbuff(gfar_rxq* rx_queue, u32 lstatus, sk_buff* skb)
{
    gfar_rx_slot* slot = &rx_queue->rx_buff[rx_queue->next_to_clean];
    page* pg = slot->pg;
    bool first = false;
    if (!skb) {
        void* buff_addr = static_cast<u8*>(page_address(pg)) + slot->page_offset;
        skb = build_skb(buff_addr, GFAR_RXB_TRUESIZE);
        if (!skb) {
            gfar_rx_alloc_err(rx_queue);
            return nullptr;
        }
        skb_reserve(skb, RXBUF_ALIGNMENT);
        first = true;
    }
    dma_sync_single_for_cpu(rx_queue->dev, slot->dma + slot->page_offset, GFAR_RXB_TRUESIZE, DMADIR_FROM_DEVICE);
    bool attached = gfar_add_rx_frag(slot, lstatus, skb, first);
    // A count of 1 means nobody holds the other half from an earlier round. The extra reference
    // taken below leaves one for the skb and one for the ring. Pages from the emergency reserve
    // are not recycled, so that they return to it soon.
    if (attached && page_ref_count(pg) == 1 && !page_is_pfmemalloc(pg)) {
        // The other half is free: hand the page back to the ring.
        slot->page_offset ^= GFAR_RXB_TRUESIZE;
        get_page(pg);
        gfar_reuse_rx_page(rx_queue, slot);
    } else {
        // The ring gives the page up. Its reference passes to the skb, or is dropped here if the
        // buffer was not attached.
        dma_unmap_page_attrs(rx_queue->dev, slot->dma, PAGE_SIZE, DMADIR_FROM_DEVICE, 0);
        if (!attached)
            put_page(pg);
    }
    // The slot no longer owns the page in either case. If it kept the pointer, the refill would
    // post a buffer that is in use elsewhere.
    slot->pg = nullptr;
    return skb;
}

void gfar_rx_checksum(sk_buff* skb, const gfar_rx_fcb* fcb)
{
    // The checksum counts as verified only if the masked bits are exactly these two. With any
    // other combination the stack checks the frame itself.
    if ((be16_to_cpu(fcb->flags) & RXFCB_CSUM_MASK) == (RXFCB_CIP | RXFCB_CTU))
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    else
        skb->ip_summed = CHECKSUM_NONE;
}

void gfar_process_frame(net_device* ndev, sk_buff* skb)
{
    gfar_ctrl* priv = priv_of(ndev);
    // Zeroed so that a device without receive control blocks reads as having no checksum result
    // and no VLAN tag.
    gfar_rx_fcb fcb{};
    if (priv->uses_rxfcb) {
        memcpy(&fcb, skb->data, sizeof fcb);
        skb_pull(skb, GMAC_FCB_LEN);
    }
    // The stamp is read in place and not pulled. It must lie within priv->padding, which is
    // removed just below, so the order of these two steps matters.
    if (priv->hwts_rx_en) {
        u64 ns = 0;
        for (int i = 0; i < 8; i++)
            ns = ns << 8 | skb->data[i];
        skb_shinfo(skb)->hw_tstamp = ns;
    }
    if (priv->padding)
        skb_pull(skb, priv->padding);
    pskb_trim(skb, skb->len - GFAR_FCS_LEN);
    if (ndev->features & NETIF_F_RXCSUM)
        gfar_rx_checksum(skb, &fcb);
    if ((ndev->features & NETIF_F_HW_VLAN_CTAG_RX) && (be16_to_cpu(fcb.flags) & RXFCB_VLN)) {
        skb->vlan_proto = cpu_to_be16(ETH_P_8021Q);
        skb->vlan_tci = be16_to_cpu(fcb.vlctl);
    }
}

// What the receive path reads from a frame's first buffer: the control
// block and pad the controller puts in front and the Ethernet header.
unsigned gfar_rx_head_len(const gfar_ctrl* priv)
{
    return (priv->uses_rxfcb ? GMAC_FCB_LEN : 0) + priv->padding + ETH_HLEN;
}

// The shortest frame the receive path can take apart: that and the FCS.
unsigned gfar_min_rx_len(const gfar_ctrl* priv) { return gfar_rx_head_len(priv) + GFAR_FCS_LEN; }

// A frame the receive path cannot take apart as the controller describes
// it: too short, shorter than its last descriptor says (bytes of it were
// left out, see gfar_add_rx_frag), or with a first buffer too short for
// what is read from it (the controller fills the first buffer before any
// other).
bool gfar_rx_bad_length(const gfar_ctrl* priv, const sk_buff* skb, u32 lstatus)
{
    // Without control block or padding the minimum is 14 + 4 = 18 bytes. The head is checked
    // separately because the total may be long enough while the first buffer alone is not, and
    // gfar_process_frame reads straight from skb->data.
    return skb->len < gfar_min_rx_len(priv) || skb->len < (lstatus & BD_LENGTH_MASK) ||
           skb_headlen(skb) < gfar_rx_head_len(priv);
}

// The limit counts buffers, not frames, so a frame in three buffers uses three units and may be
// split between two polls. The unfinished skb is then kept in rx_queue->skb.
int gfar_clean_rx_ring(gfar_rxq* rx_queue, int rx_work_limit)
{
    net_device* ndev = rx_queue->ndev;
    gfar_ctrl* priv = priv_of(ndev);
    unsigned i = rx_queue->next_to_clean;
    sk_buff* skb = rx_queue->skb;
    int howmany = 0;
    unsigned total_bytes = 0, total_pkts = 0;
    // Starts with what earlier refills could not fill, so a past shortage of memory is made up
    // here even if few buffers arrive now.
    unsigned cleaned_cnt = gfar_rxbd_unused(rx_queue);

    while (rx_work_limit--) {
        // Refilling in batches during the loop keeps the controller supplied in a long poll
        // without updating the ring for each buffer.
        if (cleaned_cnt >= GFAR_RX_BUFF_ALLOC) {
            gfar_alloc_rx_buffs(rx_queue, int(cleaned_cnt));
            cleaned_cnt = 0;
        }
        gfar_bd* bdp = &rx_queue->rx_bd_base[i];
        u32 lstatus = bd_lstatus(bdp);
        if (lstatus & BD_LFLAG(RXBD_EMPTY))
            break;
        if (skb && (lstatus & BD_LFLAG(RXBD_FIRST))) {
            // A new frame starts before the last one ended.
            kfree_skb(skb);
            skb = nullptr;
            rx_queue->rx_dropped++;
        }
        // The buffer must not be read ahead of the status word, or the data could date from before
        // the controller finished writing it.
        rmb();
        skb = gfar_get_next_rxbuff(rx_queue, lstatus, skb);
        if (!skb)
            break;
        cleaned_cnt++;
        howmany++;
        if (++i == rx_queue->rx_ring_size)
            i = 0;
        rx_queue->next_to_clean = u16(i);
        if (!(lstatus & BD_LFLAG(RXBD_LAST)))
            continue;
        // Errors are judged on the last descriptor, after its buffer was attached, so freeing the
        // skb releases the buffers collected for the frame.
        if (lstatus & BD_LFLAG(RXBD_ERR)) {
            count_errors(lstatus, ndev);
            kfree_skb(skb);
            skb = nullptr;
            rx_queue->rx_dropped++;
            continue;
        }
        if (gfar_rx_bad_length(priv, skb, lstatus)) {
            ndev->stats.rx_length_errors++;
            kfree_skb(skb);
            skb = nullptr;
            rx_queue->rx_dropped++;
            continue;
        }
        gfar_process_frame(ndev, skb);
        total_pkts++;
        // Counted after control block, padding and check sequence are gone but before
        // eth_type_trans pulls the Ethernet header, so the header is included.
        total_bytes += skb->len;
        skb_record_rx_queue(skb, rx_queue->qindex);
        skb->protocol = eth_type_trans(skb, ndev);
        napi_gro_receive(&rx_queue->grp->napi_rx, skb);
        skb = nullptr;
    }
    rx_queue->skb = skb;
    rx_queue->rx_packets += total_pkts;
    rx_queue->rx_bytes += total_bytes;
    if (cleaned_cnt)
        gfar_alloc_rx_buffs(rx_queue, int(cleaned_cnt));
    if (priv->tx_actual_en) {
        // Tells the controller which descriptor was posted last, the one before next_to_use. In a
        // ring of 256, next_to_use 5 gives 4 and 0 gives 255.
        unsigned last = rx_queue->next_to_use ? rx_queue->next_to_use - 1u : rx_queue->rx_ring_size - 1u;
        out_be32(rx_queue->rfbptr, u32(rx_queue->rx_bd_dma_base + last * sizeof(gfar_bd)));
    }
    return howmany;
}

}  // namespace

// Acknowledges the receive events before cleaning, so a frame that arrives during the loop sets
// them again. When the whole budget is used, NAPI stays scheduled and the interrupts stay masked
// until a later round ends below the budget.
int gfar_poll_rx_sq(napi_struct* napi, int budget)
{
    gfar_group* gfargrp = container_of(napi, gfar_group, napi_rx);
    gfar_rxq* rx_queue = gfargrp->rx_queue;
    gfar_write(gfargrp->regs, GFAR_IEVENT, IEVENT_RX_MASK);
    int work_done = gfar_clean_rx_ring(rx_queue, budget);
    if (work_done < budget) {
        napi_complete_done(napi, work_done);
        // Restarts a queue that halted for lack of empty descriptors. This follows the refill, so
        // there are buffers to use, and the interrupt is unmasked last, since gfar_receive would
        // only acknowledge an event while the poll was still scheduled.
        gfar_write(gfargrp->regs, GFAR_RSTAT, gfargrp->rstat);
        imask_set(gfargrp, IMASK_RX_DEFAULT);
    }
    return work_done;
}

// ---- Interrupts ----------------------------------------------------------------------

irqreturn_t gfar_receive(int, void* grp_id)
{
    auto* grp = static_cast<gfar_group*>(grp_id);
    u32 ievent = gfar_read(grp->regs, GFAR_IEVENT);
    // Only this one event is acknowledged. Receive events that are pending as well stay set and
    // are served by another interrupt.
    if (ievent & IEVENT_FGPI) {
        gfar_write(grp->regs, GFAR_IEVENT, IEVENT_FGPI);
        return IRQ_RET_HANDLED;
    }
    if (napi_schedule_prep(&grp->napi_rx)) {
        // Masking comes before scheduling, so that the poll's unmasking is the later of the two;
        // in the reverse order the interrupt could stay off after the poll had finished. The
        // counter-overflow bits are added to the kept ones because they are unrelated to
        // receiving.
        imask_clear(grp, IMASK_RX_DISABLED | grp->priv->rmon_overflow_imask);
        __napi_schedule(&grp->napi_rx);
    } else {
        gfar_write(grp->regs, GFAR_IEVENT, IEVENT_RX_MASK);
    }
    return IRQ_RET_HANDLED;
}

irqreturn_t gfar_transmit(int, void* grp_id)
{
    auto* grp = static_cast<gfar_group*>(grp_id);
    if (napi_schedule_prep(&grp->napi_tx)) {
        imask_clear(grp, IMASK_TX_DISABLED | grp->priv->rmon_overflow_imask);
        __napi_schedule(&grp->napi_tx);
    } else {
        // The poll is already scheduled and will look at the ring, so clearing the event is all
        // that is needed to quiet the line.
        gfar_write(grp->regs, GFAR_IEVENT, IEVENT_TX_MASK);
    }
    return IRQ_RET_HANDLED;
}

irqreturn_t gfar_error(int, void* grp_id)
{
    auto* gfargrp = static_cast<gfar_group*>(grp_id);
    gfar_ctrl* priv = gfargrp->priv;
    net_device* dev = priv->ndev;
    u32 events = gfar_read(gfargrp->regs, GFAR_IEVENT);
    // Writes back only the error bits that were just read. Receive and transmit events stay for
    // their own handlers, and an error that arises after the read remains pending.
    gfar_write(gfargrp->regs, GFAR_IEVENT, events & IEVENT_ERR_MASK);
    if (events & IEVENT_TXE) {
        dev->stats.tx_errors++;
        if (events & IEVENT_LC)
            dev->stats.tx_window_errors++;
        if (events & IEVENT_CRL)
            dev->stats.tx_aborted_errors++;
        if (events & IEVENT_XFUN) {
            dev->stats.tx_dropped++;
            stat_inc(priv, TX_UNDERRUN);
            // The restart is left to a work item, because it cannot be carried out in interrupt
            // context.
            schedule_work(&priv->reset_task);
        }
    }
    if (events & IEVENT_CARRY) {
        u8 __iomem* regs = priv->gfargrp[0].regs;
        // Bit 0 is the carry of one hardware counter; each carry is added up in rdrp_carries so
        // the count can go on past the counter's width. Writing the bit back clears it. The
        // register is reached through group 0 whichever group took the interrupt.
        if (gfar_read(regs, GFAR_CAR1) & 1) {
            priv->rdrp_carries++;
            gfar_write(regs, GFAR_CAR1, 1);
        }
    }
    if (events & IEVENT_BSY) {
        dev->stats.rx_over_errors++;
        stat_inc(priv, RX_BSY);
    }
    if (events & IEVENT_BABR) {
        dev->stats.rx_errors++;
        stat_inc(priv, RX_BABR);
    }
    if (events & IEVENT_EBERR)
        stat_inc(priv, ETH_BUS_ERR);
    if (events & IEVENT_BABT)
        stat_inc(priv, TX_BABT);
    return IRQ_RET_HANDLED;
}

// Serves devices with a single line, and netpoll. One read decides which handlers run, and each
// acknowledges its own events, so several causes can be handled in one interrupt.
irqreturn_t gfar_interrupt(int irq, void* grp_id)
{
    auto* gfargrp = static_cast<gfar_group*>(grp_id);
    u32 events = gfar_read(gfargrp->regs, GFAR_IEVENT);
    if (events & IEVENT_RX_MASK)
        gfar_receive(irq, grp_id);
    if (events & IEVENT_TX_MASK)
        gfar_transmit(irq, grp_id);
    if (events & IEVENT_ERR_MASK)
        gfar_error(irq, grp_id);
    return IRQ_RET_HANDLED;
}

// Runs the handlers by hand when normal interrupts cannot be relied on. All lines of a group are
// disabled first, so a real interrupt does not run the same handlers at the same time; they are
// enabled again in reverse order. With a single line, the GFAR_TX entry holds it.
void gfar_netpoll(net_device* dev)
{
    gfar_ctrl* priv = priv_of(dev);
    for (unsigned i = 0; i < priv->num_grps; i++) {
        gfar_group* grp = &priv->gfargrp[i];
        if (priv->device_flags & FSL_GIANFAR_DEV_HAS_MULTI_INTR) {
            disable_irq(grp->irqinfo[GFAR_TX]->irq);
            disable_irq(grp->irqinfo[GFAR_RX]->irq);
            disable_irq(grp->irqinfo[GFAR_ER]->irq);
            gfar_interrupt(int(grp->irqinfo[GFAR_TX]->irq), grp);
            enable_irq(grp->irqinfo[GFAR_ER]->irq);
            enable_irq(grp->irqinfo[GFAR_RX]->irq);
            enable_irq(grp->irqinfo[GFAR_TX]->irq);
        } else {
            disable_irq(grp->irqinfo[GFAR_TX]->irq);
            gfar_interrupt(int(grp->irqinfo[GFAR_TX]->irq), grp);
            enable_irq(grp->irqinfo[GFAR_TX]->irq);
        }
    }
}

}  // namespace orvek
