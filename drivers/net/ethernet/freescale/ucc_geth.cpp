// The QUICC Engine's UCC Ethernet controller: probe, the MAC and parameter
// RAM set-up at open, graceful stops, link changes, addresses and the
// transmit time-out recovery; the rings and the packet path.
#include "ucc_geth.h"

#include <initializer_list>

#include <orvek/arch/barrier.h>
#include <orvek/byteorder.h>
#include <orvek/delay.h>
#include <orvek/dma_mapping.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/moduleparam.h>
#include <orvek/net.h>
#include <orvek/errqueue.h>
#include <orvek/pkt_sched.h>
#include <orvek/pm_wakeup.h>
#include <orvek/sprintf.h>
#include <orvek/ctype.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_irq.h>
#include <orvek/of_mdio.h>
#include <orvek/of_net.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The raw level reaches ucc_geth_msg_bits at probe, so the default -1 turns on all six message
// classes (mask 63). Permission 0 keeps it out of sysfs; it is set at boot or load time.
int debug = -1;
module_param_prefixed("ucc_geth.", debug, debug, int, 0);

// Prints if the device's msg_enable holds a bit of the given class. It reads ug, so code that runs
// before the private area exists has to call pr_err directly. The do/while wrapper makes the macro
// one statement, so it can stand under an if without braces.
#define ugeth_err(ug, cls, fmt, ...)                    \
    do {                                                \
        if ((ug)->msg_enable & (cls))                   \
            pr_err(fmt, ##__VA_ARGS__);                 \
    } while (0)

constexpr const char* DRV = "ucc_geth_driver";

// The template every device's configuration starts from.
constexpr ucc_geth_config make_template()
{
    // The value-initialised struct leaves each option not named below at zero, and the set-up
    // relies on that: the queue tables l2qt and l3qt must be zero to pass ucc_struct_init, and
    // extended filtering stays off.
    ucc_geth_config t{};
    t.uf_info.rx_clock = QE_CLK_NONE;
    t.uf_info.tx_clock = QE_CLK_NONE;
    t.uf_info.rx_sync = QE_CLK_NONE;
    t.uf_info.tx_sync = QE_CLK_NONE;
    // Has to stay a non-zero multiple of 128 or ucc_struct_init refuses it; 1536 is 12 x 128. The
    // receive path also takes it as the longest frame it accepts.
    t.uf_info.max_rx_buf_length = 1536;
    t.uf_info.urfs = 512;
    t.uf_info.urfet = 256;
    t.uf_info.urfset = 384;
    t.uf_info.utfs = 512;
    t.uf_info.utfet = 256;
    t.uf_info.utftt = 256;
    t.uf_info.ufpt = 256;
    t.uf_info.mode = UCC_FAST_GUMR_MODE_ETHERNET;
    t.typeorlen = 3072;
    t.ipg_part1 = 0x40;
    t.ipg_part2 = 0x60;
    t.min_ifg_enforcement = 0x50;
    t.b2b_ipg = 0x60;
    t.alt_beb_truncation = 10;
    t.excess_defer = 1;
    t.max_retransmission = 15;
    t.collision_window = 55;
    t.receive_flow_control = 1;
    t.transmit_flow_control = 1;
    t.pause_period = 0xf000;
    t.prel = 7;
    t.max_frame_length = 1534;
    t.min_frame_length = 64;
    t.max_d1_length = 1536;
    t.max_d2_length = 1536;
    t.vlantype = 0x8100;
    // uccm_mask below must carry the same events. The interrupt handler looks just at events that
    // are enabled in the mask register, so an event left out here is not acted upon.
    t.event_reg_mask = (UCCE_OTHER & UCCE_OTHER) | UCCE_RXF0 | UCCE_TXB0;
    t.uf_info.uccm_mask = t.event_reg_mask;
    t.rx_int_coalescing_max = 1;
    // Ring lengths count BDs. The receive length must be a multiple of 4 and at least 8, the
    // transmit length at least 2. Neither needs to be a power of two, because the packet path
    // wraps on BD_WRAP and by modulo.
    t.bd_ring_len_tx = 16;
    t.bd_ring_len_rx = 32;
    t.statistics_mode = UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE | UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX |
                        UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX;
    t.mac_cfg2_option = 4;
    // These are codes for threads_of_code, not counts: code 1 means one thread, while code 0 means
    // four. Probe replaces them for gigabit interfaces.
    t.num_threads_tx = 1;
    t.num_threads_rx = 1;
    // The bits go into the low end of each thread entry and mark it as filled in. ucc_struct_init
    // widens both to 0xf when the QE reports four RISCs.
    t.risc_tx = 3;
    t.risc_rx = 3;
    return t;
}

constexpr ucc_geth_config ugeth_template = make_template();

// Thread-count codes: 0 4 threads, 1 one, 2 two, 3 six, 4 eight.
int threads_of_code(int code)
{
    // The table is indexed by the code itself, so code 3 gives 6 threads. An unknown code yields
    // -1, which the set-up turns into -EINVAL before the number sizes any allocation.
    static constexpr int n[] = {4, 1, 2, 6, 8};
    return code >= 0 && code < 5 ? n[code] : -1;
}

// Offsets are in bytes, because ug_regs is a byte pointer; the cast to a word pointer comes after
// the addition. ug_regs must be mapped, which holds from ucc_struct_init until ucc_geth_memclean.
u32 __iomem* reg(ucc_geth_priv* ug, u32 off) { return reinterpret_cast<u32 __iomem*>(ug->ug_regs + off); }
u32 rd(ucc_geth_priv* ug, u32 off) { return in_be32(reg(ug, off)); }
void wr(ucc_geth_priv* ug, u32 off, u32 v) { out_be32(reg(ug, off), v); }
// A plain read, change and write without a lock of its own. Two callers changing the same register
// at once could lose one change, so callers have to be serialised.
void setbits(ucc_geth_priv* ug, u32 off, u32 bits) { wr(ug, off, rd(ug, off) | bits); }
void clrbits(ucc_geth_priv* ug, u32 off, u32 bits) { wr(ug, off, rd(ug, off) & ~bits); }

u32 __iomem* upsmr(ucc_geth_priv* ug) { return &ug->uccf->uf_regs->upsmr; }

// The helpers below write the parameter RAM big-endian at byte offsets within one area. They don't
// test m.addr, so muram_get must have succeeded first.
void m32(const ugeth_muram& m, u32 off, u32 v) { out_be32(reinterpret_cast<u32 __iomem*>(m.addr + off), v); }
void m16(const ugeth_muram& m, u32 off, u16 v) { out_be16(reinterpret_cast<u16 __iomem*>(m.addr + off), v); }
void m8(const ugeth_muram& m, u32 off, u8 v) { out_8(m.addr + off, v); }
u8 r8(const ugeth_muram& m, u32 off) { return in_8(m.addr + off); }

// A negative offset marks an area as not allocated, and a failure leaves the area in that state. A
// caller can therefore return at once and let ucc_geth_memclean release what earlier calls
// obtained.
bool muram_get(ucc_geth_priv* ug, ugeth_muram* m, unsigned long size, unsigned long align, const char* what)
{
    m->offset = qe_muram_alloc(size, align);
    if (m->offset < 0) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Can not allocate DPRAM memory for %s\n", DRV, what);
        m->addr = nullptr;
        return false;
    }
    m->addr = static_cast<u8 __iomem*>(qe_muram_addr((unsigned long)m->offset));
    return true;
}

// Offset 0 counts as a real allocation, which is why the test is >= 0. Resetting to -1 makes a
// second call do nothing, and ucc_geth_memclean may well run twice over the same device.
void muram_put(ugeth_muram* m)
{
    if (m->offset >= 0)
        qe_muram_free(m->offset);
    m->offset = -1;
    m->addr = nullptr;
}

// BDs: word 0 status and length, word 1 the buffer's address.
// The rings are ordinary memory the microcode reads and writes: every
// access is a single volatile big-endian word, ordered by barriers.
u32 bd_word(const u8* bd, unsigned w)
{
    return be32_to_cpu(be32(*reinterpret_cast<const volatile u32*>(bd + 4 * w)));
}
void bd_set_word(u8* bd, unsigned w, u32 v) { *reinterpret_cast<volatile u32*>(bd + 4 * w) = u32(cpu_to_be32(v)); }
u32 bd_status(const u8* bd)
{
    u32 v = bd_word(bd, 0);
    // The status is read before anything it vouches for. Without the barrier the buffer address or
    // the frame data could be fetched ahead of the ownership bit and be stale.
    rmb();
    return v;
}
void bd_set_status(u8* bd, u32 v)
{
    // The buffer's address is visible before the BD changes hands.
    wmb();
    bd_set_word(bd, 0, v);
}
u32 bd_buf(const u8* bd) { return bd_word(bd, 1); }
void bd_set_buf(u8* bd, u32 v) { bd_set_word(bd, 1, v); }

// Asks the microcode to finish the current frame and stop, then waits for the GRA event. It
// sleeps, so it can't be called from interrupt context or under a spinlock.
void ugeth_graceful_stop_tx(ucc_geth_priv* ug)
{
    ucc_fast_channel* uccf = ug->uccf;
    // GRA is masked so that the event doesn't raise an interrupt, and then cleared by writing a
    // one. An event left from an earlier stop would otherwise end the wait below at once.
    out_be32(uccf->p_uccm, in_be32(uccf->p_uccm) & ~UCCE_GRA);
    out_be32(uccf->p_ucce, UCCE_GRA);
    qe_issue_cmd(QE_GRACEFUL_STOP_TX, ucc_fast_get_qe_cr_subblock(ug->ug_info->uf_info.ucc_num),
                 QE_CR_PROTOCOL_ETHERNET, 0);
    // Up to ten sleeps of 10 ms, so roughly 100 ms at least when no event comes. stopped_tx is set
    // in either case, and ugeth_enable uses it to decide on a restart command.
    for (int i = 0; i < 10; ++i) {
        msleep(10);
        if (in_be32(uccf->p_ucce) & UCCE_GRA)
            break;
    }
    uccf->stopped_tx = 1;
}

// The receive side reports through a byte in its parameter RAM rather than an event. Bit 0 is
// cleared first so that an old acknowledgement isn't taken for a new one. The command is issued
// again on each pass, up to ten times, until the bit appears.
void ugeth_graceful_stop_rx(ucc_geth_priv* ug)
{
    ucc_fast_channel* uccf = ug->uccf;
    m8(ug->rx_glbl, RXG_RXGSTPACK, r8(ug->rx_glbl, RXG_RXGSTPACK) & ~0x1);
    for (int i = 0; i < 10; ++i) {
        qe_issue_cmd(QE_GRACEFUL_STOP_RX, ucc_fast_get_qe_cr_subblock(ug->ug_info->uf_info.ucc_num),
                     QE_CR_PROTOCOL_ETHERNET, 0);
        msleep(10);
        if (r8(ug->rx_glbl, RXG_RXGSTPACK) & 0x1)
            break;
    }
    uccf->stopped_rx = 1;
}

// Counterpart of ugeth_disable. A direction that was gracefully stopped first gets a restart
// command for the microcode, and after that the hardware is switched on. On the first enable after
// set-up no stop has been recorded, so that command is skipped.
int ugeth_enable(ucc_geth_priv* ug, comm_dir mode)
{
    ucc_fast_channel* uccf = ug->uccf;
    int num = ug->ug_info->uf_info.ucc_num;
    // The number picks the QE command subblock, so it is checked before any command goes out.
    // Accepted values run from 0 to UCC_MAX_NUM - 1; probe derives them from cell-index less one.
    if (num < 0 || num > UCC_MAX_NUM - 1) {
        ugeth_err(ug, UGETH_MSG_PROBE, "%s: ucc_num out of range\n", DRV);
        return -EINVAL;
    }
    if ((mode & COMM_DIR_TX) && !uccf->enabled_tx && uccf->stopped_tx) {
        qe_issue_cmd(QE_RESTART_TX, ucc_fast_get_qe_cr_subblock(num), QE_CR_PROTOCOL_ETHERNET, 0);
        uccf->stopped_tx = 0;
    }
    if ((mode & COMM_DIR_RX) && !uccf->enabled_rx && uccf->stopped_rx) {
        qe_issue_cmd(QE_RESTART_RX, ucc_fast_get_qe_cr_subblock(num), QE_CR_PROTOCOL_ETHERNET, 0);
        uccf->stopped_rx = 0;
    }
    ucc_fast_enable(uccf, mode);
    return 0;
}

void ugeth_disable(ucc_geth_priv* ug, comm_dir mode)
{
    ucc_fast_channel* uccf = ug->uccf;
    int num = ug->ug_info->uf_info.ucc_num;
    if (num < 0 || num > UCC_MAX_NUM - 1) {
        ugeth_err(ug, UGETH_MSG_PROBE, "%s: ucc_num out of range\n", DRV);
        return;
    }
    // A graceful stop is requested just for a direction that runs and isn't stopped yet, so a
    // repeated call doesn't sit through the wait again. The hardware is switched off after the
    // microcode has been asked to stop, which lets a frame in progress end.
    if ((mode & COMM_DIR_TX) && uccf->enabled_tx && !uccf->stopped_tx)
        ugeth_graceful_stop_tx(ug);
    if ((mode & COMM_DIR_RX) && uccf->enabled_rx && !uccf->stopped_rx)
        ugeth_graceful_stop_rx(ug);
    ucc_fast_disable(uccf, mode);
}

// The directions that run, for a pause around a change.
comm_dir running_dirs(ucc_geth_priv* ug)
{
    int d = 0;
    if (ug->uccf->enabled_tx)
        d |= COMM_DIR_TX;
    if (ug->uccf->enabled_rx)
        d |= COMM_DIR_RX;
    return comm_dir(d);
}

// An entry of group_hash_q or ind_hash_q. Taking it off the list passes ownership to the caller,
// who releases it with kfree, so entries must come from the matching allocator.
struct hash_entry {
    list_head node;
    u8 addr[ETH_ALEN];
};

// Interrupts are off on this CPU while the list is tested and changed. It returns null on an empty
// list, which ends the callers' drain loops.
hash_entry* dequeue(list_head* lh)
{
    irq_save_guard irqs;
    if (list_empty(lh))
        return nullptr;
    hash_entry* e = list_first_entry(lh, hash_entry, node);
    list_del(&e->node);
    return e;
}

enum enet_addr_type { ENET_ADDR_TYPE_INDIVIDUAL, ENET_ADDR_TYPE_GROUP };

// Empties one of the two hash filters: the 64-bit hash in parameter RAM, the list behind it and
// its count. These have to change together, or the list would describe addresses the hardware no
// longer accepts.
void ugeth_82xx_filtering_clear_all_addr_in_hash(ucc_geth_priv* ug, enet_addr_type type)
{
    // The filter words are changed with the controller paused. When neither direction runs, as can
    // be the case during set-up, dirs is 0 and the controller is neither stopped nor started here.
    comm_dir dirs = running_dirs(ug);
    if (dirs)
        ugeth_disable(ug, dirs);
    list_head* q;
    if (type == ENET_ADDR_TYPE_GROUP) {
        m32(ug->rx_glbl, RXG_GADDR_H, 0);
        m32(ug->rx_glbl, RXG_GADDR_L, 0);
        q = &ug->group_hash_q;
        ug->num_group_hash = 0;
    } else {
        m32(ug->rx_glbl, RXG_IADDR_H, 0);
        m32(ug->rx_glbl, RXG_IADDR_L, 0);
        q = &ug->ind_hash_q;
        ug->num_ind_hash = 0;
    }
    while (hash_entry* e = dequeue(q))
        kfree(e);
    if (dirs)
        ugeth_enable(ug, dirs);
}

// Used by the set-up and, through ucc_geth_init_flow_control, from outside. It reads pause time
// and the two direction flags from the configuration, so those must be filled in before the call.
void init_flow_control_params(ucc_geth_priv* ug)
{
    ucc_geth_config* ui = ug->ug_info;
    wr(ug, UGETH_UEMPR, u32(ui->pause_period) << 16 | ui->extension_field);
    out_be32(upsmr(ug), in_be32(upsmr(ug)) | ui->aufc);
    if (ui->receive_flow_control)
        setbits(ug, UGETH_MACCFG1, MACCFG1_RX_FLOW);
    if (ui->transmit_flow_control)
        setbits(ug, UGETH_MACCFG1, MACCFG1_TX_FLOW);
}

// The address goes in with its last byte first. For 02:11:22:33:44:55 the first register gets
// 0x55443322 and the second 0x11020000, whose low half is unused. Callers must have the registers
// mapped.
void write_station_address(ucc_geth_priv* ug, const u8* a)
{
    wr(ug, UGETH_MACSTNADDR1, u32(a[5]) << 24 | u32(a[4]) << 16 | u32(a[3]) << 8 | a[2]);
    wr(ug, UGETH_MACSTNADDR2, u32(a[1]) << 24 | u32(a[0]) << 16);
}

// ---- Receive buffers ------------------------------------------------------

sk_buff* get_new_skb(ucc_geth_priv* ug, u8* bd)
{
    unsigned mrblr = ug->ug_info->uf_info.max_rx_buf_length;
    // The extra alignment bytes leave room to move the data start forward to an aligned address.
    sk_buff* skb = __netdev_alloc_skb(ug->ndev, mrblr + UCC_GETH_RX_DATA_BUF_ALIGNMENT, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    unsigned mis = unsigned(uintptr_t(skb->data) & (UCC_GETH_RX_DATA_BUF_ALIGNMENT - 1));
    // With alignment A and misalignment m this reserves (A - m) & (A - 1) bytes. If m is A - 8
    // that is 8; if m is 0 the mask turns A into 0, so an aligned buffer isn't shifted.
    skb_reserve(skb, int(UCC_GETH_RX_DATA_BUF_ALIGNMENT - mis) & int(UCC_GETH_RX_DATA_BUF_ALIGNMENT - 1));
    dma_addr_t a = dma_map_single(ug->dev, skb->data, mrblr + UCC_GETH_RX_DATA_BUF_ALIGNMENT, DMADIR_FROM_DEVICE);
    bd_set_buf(bd, u32(a));
    // Only BD_WRAP survives from the old status. Losing it on the last BD would send both the
    // hardware and ucc_geth_rx past the end of the ring. The old length and error bits are
    // dropped, and bd_set_status makes the address visible before ownership moves.
    bd_set_status(bd, (bd_status(bd) & BD_WRAP) | BD_READY_EMPTY | BD_INTERRUPT);
    return skb;
}

// A failure part way leaves the earlier buffers recorded in rx_skbuff. The set-up then fails as a
// whole, and ucc_geth_memclean unmaps and frees them.
int rx_bd_buffer_set(ucc_geth_priv* ug)
{
    for (unsigned i = 0; i < ug->ug_info->bd_ring_len_rx; ++i) {
        u8* bd = ug->rx_ring + UCC_GETH_SIZEOFBD * i;
        sk_buff* skb = get_new_skb(ug, bd);
        if (!skb)
            return -ENOMEM;
        ug->rx_skbuff[i] = skb;
    }
    return 0;
}

// ---- Clean-up and stop ----------------------------------------------------

void ucc_geth_memclean(ucc_geth_priv* ug)
{
    ucc_geth_config* ui = ug->ug_info;
    if (ug->uccf) {
        ucc_fast_free(ug->uccf);
        ug->uccf = nullptr;
    }
    for (ugeth_muram* m : {&ug->tx_glbl, &ug->thread_data_tx, &ug->send_q, &ug->tx_fw_stats, &ug->rx_glbl,
                           &ug->thread_data_rx, &ug->rx_fw_stats, &ug->irq_coalescing, &ug->rx_bd_qs,
                           &ug->exf_glbl})
        muram_put(m);
    // Thread entries pack a serial number in the top byte, a parameter RAM offset in the middle
    // and the RISC bits at the bottom. The shadow copy is the one record of these resources, so
    // they are given back from it.
    if (ug->init_enet_valid) {
        auto give_back = [&](unsigned at, unsigned n, u32 risc) {
            for (unsigned i = 0; i < n; ++i) {
                const u8* p = ug->init_enet_shadow + at + 4 * i;
                u32 e = u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3];
                // An entry that was not filled in is still zero from the memset and doesn't match
                // the non-zero RISC bits, so it is skipped. This is how a set-up that failed half
                // way through the threads returns just what it took.
                if ((e & ENET_INIT_PARAM_RISC_MASK) != risc)
                    continue;
                qe_put_snum(u8(e >> 24));
                // The first receive entry is created with offset 0 because it has no page of its
                // own. It returns its serial number but has no memory to free.
                if (e & ENET_INIT_PARAM_PTR_MASK)
                    qe_muram_free(s32(e & ENET_INIT_PARAM_PTR_MASK));
            }
        };
        give_back(ENET_INIT_RX_THREADS, ENET_INIT_RX_ENTRIES, ui->risc_rx);
        give_back(ENET_INIT_TX_THREADS, ENET_INIT_TX_ENTRIES, ui->risc_tx);
        ug->init_enet_valid = false;
    }
    // The byte queue accounting is reset because frames still in the ring are dropped below
    // without being reported as completed.
    netdev_tx_reset_queue(netdev_get_tx_queue(ug->ndev, 0));
    unsigned mrblr = ui->uf_info.max_rx_buf_length;
    // The buffer's bus address and length are read from the BDs, so the ring must outlive this
    // loop. The set-up allocates the ring before the array, so a non-null array implies a ring.
    if (ug->tx_skbuff) {
        for (unsigned i = 0; i < ug->ug_info->bd_ring_len_tx; ++i) {
            sk_buff* skb = ug->tx_skbuff[i];
            if (!skb)
                continue;
            u8* bd = ug->tx_ring + UCC_GETH_SIZEOFBD * i;
            dma_unmap_page_attrs(ug->dev, bd_buf(bd), bd_status(bd) & BD_LENGTH_MASK, DMADIR_TO_DEVICE, 0);
            dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            ug->tx_skbuff[i] = nullptr;
        }
        kfree(ug->tx_skbuff);
        ug->tx_skbuff = nullptr;
    }
    kfree(ug->tx_ring);
    ug->tx_ring = nullptr;
    if (ug->rx_skbuff) {
        for (unsigned i = 0; i < ug->ug_info->bd_ring_len_rx; ++i) {
            sk_buff* skb = ug->rx_skbuff[i];
            if (!skb)
                continue;
            u8* bd = ug->rx_ring + UCC_GETH_SIZEOFBD * i;
            // The size must equal the one get_new_skb mapped, alignment bytes included, not the
            // length of a received frame.
            dma_unmap_page_attrs(ug->dev, bd_buf(bd), mrblr + UCC_GETH_RX_DATA_BUF_ALIGNMENT, DMADIR_FROM_DEVICE, 0);
            dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            ug->rx_skbuff[i] = nullptr;
        }
        kfree(ug->rx_skbuff);
        ug->rx_skbuff = nullptr;
    }
    kfree(ug->rx_ring);
    ug->rx_ring = nullptr;
    while (hash_entry* e = dequeue(&ug->group_hash_q))
        kfree(e);
    while (hash_entry* e = dequeue(&ug->ind_hash_q))
        kfree(e);
    if (ug->ug_regs) {
        iounmap(ug->ug_regs);
        ug->ug_regs = nullptr;
    }
}

// Brings the device down from any stage of set-up: PHY first, then the controller, then the
// memory. It is shared by close, the failed set-up and the time-out's rebuild. It can sleep in the
// graceful stops.
void ucc_geth_stop(ucc_geth_priv* ug)
{
    net_device* dev = ug->ndev;
    // Only a PHY that runs is stopped: a set-up failing at open finds it
    // not started yet, and one failing in the time-out's rebuild finds it
    // halted by the stop before; phy_stop refuses both with a warning.
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    if (phydev && phydev->state != PHY_READY && phydev->state != PHY_HALTED)
        phy_stop(phydev);
    // ucc_struct_init can fail with the channel made but the registers not mapped, so both are
    // tested before either is touched.
    if (ug->uccf && ug->ug_regs) {
        ugeth_disable(ug, COMM_DIR_RX_AND_TX);
        // Events are masked before the pending ones are cleared by writing ones. In the other
        // order, an event arriving between the two writes could still raise an interrupt.
        out_be32(ug->uccf->p_uccm, 0);
        out_be32(ug->uccf->p_ucce, 0xffffffff);
        clrbits(ug, UGETH_MACCFG1, MACCFG1_RX_EN | MACCFG1_TX_EN);
    }
    ucc_geth_memclean(ug);
}

// ---- Set-up ---------------------------------------------------------------

int ucc_struct_init(ucc_geth_priv* ug)
{
    ucc_geth_config* ui = ug->ug_info;
    const char* bad = nullptr;
    if (ui->bd_ring_len_rx < 8 || ui->bd_ring_len_rx % 4)
        bad = "Rx BD ring length must be multiple of 4, no smaller than 8";
    else if (ui->bd_ring_len_tx < 2)
        bad = "Tx BD ring length must be no smaller than 2";
    else if (!ui->uf_info.max_rx_buf_length || ui->uf_info.max_rx_buf_length % 128)
        bad = "max_rx_buf_length must be non-zero multiple of 128";
    if (!bad)
        for (u8 v : ui->l2qt)
            if (v)
                bad = "VLAN priority table entry must not be larger than number of Rx queues";
    if (!bad)
        for (u8 v : ui->l3qt)
            if (v)
                bad = "IP priority table entry must not be larger than number of Rx queues";
    if (!bad && ui->cam_mode && !ui->ecamptr)
        bad = "If cam mode is chosen, must supply cam ptr";
    if (!bad && ui->num_station_addresses && ui->rx_extended_filtering)
        bad = "Number of station addresses greater than 1 not allowed in extended parsing mode";
    if (bad) {
        ugeth_err(ug, UGETH_MSG_PROBE, "%s: %s\n", DRV, bad);
        return -EINVAL;
    }
    if (qe_get_num_of_risc() == 4) {
        ui->risc_tx = 0xf;
        ui->risc_rx = 0xf;
    }
    if (ucc_fast_init(&ui->uf_info, &ug->uccf)) {
        ugeth_err(ug, UGETH_MSG_PROBE, "%s: Failed to init uccf\n", DRV);
        return -ENOMEM;
    }
    ug->ug_regs = static_cast<u8 __iomem*>(ioremap(ui->uf_info.regs, UGETH_REGS_SIZE));
    if (!ug->ug_regs) {
        ugeth_err(ug, UGETH_MSG_PROBE, "%s: Failed to ioremap regs\n", DRV);
        return -ENOMEM;
    }
    return 0;
}

// Fills n thread entries of the shadow record from offset at. Each gets a serial number and,
// except for a skipped first one, a page of parameter RAM. On failure the finished entries stay in
// the shadow, where ucc_geth_memclean finds them.
int fill_init_enet_entries(ucc_geth_priv* ug, unsigned at, unsigned n, unsigned long size, unsigned long align,
                           u32 risc, bool skip_first)
{
    for (unsigned i = 0; i < n; ++i) {
        int snum = qe_get_snum();
        if (snum < 0) {
            ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Can not get SNUM\n", DRV);
            return snum;
        }
        s32 offset = 0;
        if (i || !skip_first) {
            offset = qe_muram_alloc(size, align);
            if (offset < 0) {
                ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Can not allocate DPRAM memory\n", DRV);
                // This serial number isn't in the shadow yet, so ucc_geth_memclean couldn't return
                // it. It is given back here.
                qe_put_snum(u8(snum));
                return -ENOMEM;
            }
        }
        // The page alignment of 64 or 128 leaves the low bits of the offset free for the RISC
        // bits. Serial number 0x04, offset 0x1280 and RISC bits 0x3 give 0x04001283, which is
        // stored big-endian below.
        u32 e = u32(snum) << 24 | u32(offset) | risc;
        u8* p = ug->init_enet_shadow + at + 4 * i;
        p[0] = u8(e >> 24);
        p[1] = u8(e >> 16);
        p[2] = u8(e >> 8);
        p[3] = u8(e);
    }
    return 0;
}

// Rings in ordinary memory: ring length x 8 bytes, rounded up to a power of
// two, at least 32.
u8* alloc_ring(unsigned len, size_t* size)
{
    // 16 BDs need 128 bytes and get 128; 20 BDs need 160 and get 256. The ring still ends at its
    // own length, since BD_WRAP is set on its last BD and not at the end of the allocation.
    size_t want = size_t(len) * UCC_GETH_SIZEOFBD;
    size_t s = 32;
    while (s < want)
        s <<= 1;
    *size = s;
    return static_cast<u8*>(kzalloc(s, GFP_KERNEL));
}

// Runs the set-up in the order the later steps depend on: checks and mapping, MAC registers,
// rings, parameter RAM that points to the rings, the init record that points to the parameter RAM,
// and the QE command that reads it. It returns at the first error without undoing anything;
// ucc_geth_init_mac does that. struct_stage tells that caller which message to print.
int ucc_geth_init_mac_steps(ucc_geth_priv* ug, bool* struct_stage)
{
    ucc_geth_config* ui = ug->ug_info;
    *struct_stage = true;
    int err = ucc_struct_init(ug);
    if (err)
        return err;
    *struct_stage = false;

    // The codes are turned into counts once and kept in ug, because the counts size the thread
    // data areas and the number of init entries. The record itself takes the codes.
    int rx_threads = threads_of_code(ui->num_threads_rx);
    if (rx_threads < 0) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Bad number of Rx threads value\n", DRV);
        return -EINVAL;
    }
    int tx_threads = threads_of_code(ui->num_threads_tx);
    if (tx_threads < 0) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Bad number of Tx threads value\n", DRV);
        return -EINVAL;
    }
    ug->num_threads_rx = unsigned(rx_threads);
    ug->num_threads_tx = unsigned(tx_threads);
    ug->extended_rx_features = ui->r1 || ui->r4 || ui->num_station_addresses || ui->m1 || ui->m2;
    ug->extended_filtering = ui->rx_extended_filtering;

    // Step 4: mode and MAC configuration.
    u32 __iomem* mode = upsmr(ug);
    // Both registers start from known values here, so settings from an earlier open or from before
    // a time-out don't carry over.
    out_be32(mode, UPSMR_INIT);
    wr(ug, UGETH_MACCFG1, 0);
    wr(ug, UGETH_MACCFG2, MACCFG2_INIT);
    u32 up = UPSMR_INIT;
    if (ui->flag_b)
        up |= UPSMR_B;
    if (ui->flag_s)
        up |= UPSMR_S;
    if (ui->promiscuous)
        up |= UPSMR_PRO;
    out_be32(mode, up);
    init_flow_control_params(ug);
    // This enables the MAC alone. The UCC channel is switched on by ugeth_enable in the last step,
    // after rings and parameter RAM are ready.
    setbits(ug, UGETH_MACCFG1, MACCFG1_TX_EN | MACCFG1_RX_EN);

    // Steps 5-6: gaps and half duplex.
    if (ui->ipg_part1 > ui->ipg_part2 || ui->ipg_part1 >= 128 || ui->ipg_part2 >= 128 || ui->b2b_ipg >= 128) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: IPGIFG initialization parameter too large\n", DRV);
        return -EINVAL;
    }
    wr(ug, UGETH_IPGIFG,
       u32(ui->ipg_part1) << 24 | u32(ui->ipg_part2) << 16 | u32(ui->min_ifg_enforcement) << 8 | ui->b2b_ipg);
    // The same holds here: a larger value would spill into the neighbouring field. The template's
    // values give 0x00a1f037, made of 10 << 20, the excess defer bit 0x10000, 15 << 12 and 55.
    if (ui->alt_beb_truncation > 15 || ui->max_retransmission > 15 || ui->collision_window > 63) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Half Duplex initialization parameter too large\n", DRV);
        return -EINVAL;
    }
    wr(ug, UGETH_HAFDUP,
       u32(ui->alt_beb_truncation) << 20 | (ui->alt_beb ? 0x80000 : 0) | (ui->back_pressure_no_backoff ? 0x40000 : 0) |
           (ui->no_backoff ? 0x20000 : 0) | (ui->excess_defer ? 0x10000 : 0) | u32(ui->max_retransmission) << 12 |
           ui->collision_window);

    // Step 7.
    (void)rd(ug, UGETH_IFSTAT);
    wr(ug, UGETH_UEMPR, 0);
    if (ui->statistics_mode & UCC_GETH_STATISTICS_GATHERING_MODE_HARDWARE)
        out_be32(mode, in_be32(mode) | UPSMR_HSE);
    out_be16(reinterpret_cast<u16 __iomem*>(ug->ug_regs + UGETH_UESCR),
             u16(in_be16(reinterpret_cast<u16 __iomem*>(ug->ug_regs + UGETH_UESCR)) | 0x4000));

    // Step 8: rings and buffer arrays.
    ug->tx_ring = alloc_ring(ui->bd_ring_len_tx, &ug->tx_ring_size);
    if (!ug->tx_ring) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Can not allocate memory for Tx bd rings\n", DRV);
        return -ENOMEM;
    }
    ug->tx_skbuff = static_cast<sk_buff**>(kcalloc(ui->bd_ring_len_tx, sizeof(sk_buff*), GFP_KERNEL));
    if (!ug->tx_skbuff) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Could not allocate tx_skbuff\n", DRV);
        return -ENOMEM;
    }
    // Slots and BDs begin at 0 together and advance together. ucc_geth_tx relies on slot
    // skb_dirtytx belonging to BD conf_tx.
    ug->skb_curtx = ug->skb_dirtytx = 0;
    ug->cur_tx = ug->conf_tx = 0;
    for (unsigned i = 0; i < ui->bd_ring_len_tx; ++i) {
        u8* bd = ug->tx_ring + UCC_GETH_SIZEOFBD * i;
        bd_set_buf(bd, 0);
        // Exactly the last BD carries BD_WRAP, and the packet path keeps that bit whenever it
        // rewrites a status. No BD is ready yet, so the hardware finds nothing to send.
        bd_set_status(bd, i == ui->bd_ring_len_tx - 1u ? BD_WRAP : 0);
    }
    ug->rx_ring = alloc_ring(ui->bd_ring_len_rx, &ug->rx_ring_size);
    if (!ug->rx_ring) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Can not allocate memory for Rx bd rings\n", DRV);
        return -ENOMEM;
    }
    ug->rx_skbuff = static_cast<sk_buff**>(kcalloc(ui->bd_ring_len_rx, sizeof(sk_buff*), GFP_KERNEL));
    if (!ug->rx_skbuff) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Could not allocate rx_skbuff\n", DRV);
        return -ENOMEM;
    }
    ug->skb_currx = 0;
    ug->cur_rx = 0;
    for (unsigned i = 0; i < ui->bd_ring_len_rx; ++i) {
        u8* bd = ug->rx_ring + UCC_GETH_SIZEOFBD * i;
        bd_set_buf(bd, 0);
        // BD_READY_EMPTY is left clear until rx_bd_buffer_set has given each BD a buffer, so the
        // hardware can't write to address 0.
        bd_set_status(bd, i == ui->bd_ring_len_rx - 1u ? BD_WRAP : BD_INTERRUPT);
    }

    // Step 9: the parameter RAM.
    if (!muram_get(ug, &ug->tx_glbl, 192, 128, "p_tx_glbl_pram"))
        return -ENOMEM;
    for (unsigned i = 0; i < 8; ++i) {
        m8(ug->tx_glbl, TXG_IPHOFFSET + i, ui->iphoffset[i]);
        m32(ug->tx_glbl, TXG_VTAGTABLE + 4 * i, ui->weightfactor[i]);
    }
    // A single thread gets 32 bytes more: 104 + 32 = 136 bytes. Four threads, the gigabit setting,
    // get 4 x 104 = 416.
    if (!muram_get(ug, &ug->thread_data_tx, 104 * ug->num_threads_tx + (ug->num_threads_tx == 1 ? 32 : 0), 256,
                   "p_thread_data_tx"))
        return -ENOMEM;
    m32(ug->tx_glbl, TXG_TQPTR, u32(ug->thread_data_tx.offset));
    if (!muram_get(ug, &ug->send_q, 64, 32, "p_send_q_mem_reg"))
        return -ENOMEM;
    m32(ug->tx_glbl, TXG_SQPTR, u32(ug->send_q.offset));
    // The queue entry takes the physical addresses of the first and the last BD, not of the end of
    // the ring. With 16 BDs the second lies 15 x 8 = 120 bytes after the first.
    m32(ug->send_q, 0x00, u32(__pa(ug->tx_ring)));
    m32(ug->send_q, 0x0c, u32(__pa(ug->tx_ring + UCC_GETH_SIZEOFBD * (ui->bd_ring_len_tx - 1u))));
    u16 temoder = 0xc000;
    // The statistics area exists just when the firmware gathers transmit counters, and the mode
    // bit must be set together with the pointer. With the template's settings temoder ends as
    // 0xc100.
    if (ui->statistics_mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_TX) {
        if (!muram_get(ug, &ug->tx_fw_stats, 48, 4, "p_tx_fw_statistics_pram"))
            return -ENOMEM;
        m32(ug->tx_glbl, TXG_TXRMONBASEPTR, u32(ug->tx_fw_stats.offset));
        temoder |= 0x0100;
    }
    if (ui->tx_option)
        temoder |= 0x0400;
    m16(ug->tx_glbl, TXG_TEMODER, temoder);
    m32(ug->tx_glbl, TXG_TSTATE, 0x30000000);

    if (!muram_get(ug, &ug->rx_glbl, 256, 256, "p_rx_glbl_pram"))
        return -ENOMEM;
    if (!muram_get(ug, &ug->thread_data_rx, 40 * ug->num_threads_rx, 256, "p_thread_data_rx"))
        return -ENOMEM;
    m32(ug->rx_glbl, RXG_RQPTR, u32(ug->thread_data_rx.offset));
    m16(ug->rx_glbl, RXG_TYPEORLEN, ui->typeorlen);
    u32 remoder = 0;
    if (ui->statistics_mode & UCC_GETH_STATISTICS_GATHERING_MODE_FIRMWARE_RX) {
        if (!muram_get(ug, &ug->rx_fw_stats, 92, 4, "p_rx_fw_statistics_pram"))
            return -ENOMEM;
        m32(ug->rx_glbl, RXG_RXRMONBASEPTR, u32(ug->rx_fw_stats.offset));
        remoder |= 0x1000;
    }
    if (!muram_get(ug, &ug->irq_coalescing, 12, 64, "p_rx_irq_coalescing_tbl"))
        return -ENOMEM;
    m32(ug->rx_glbl, RXG_INTCOALESCINGPTR, u32(ug->irq_coalescing.offset));
    m32(ug->irq_coalescing, 0, ui->rx_int_coalescing_max);
    m32(ug->irq_coalescing, 4, ui->rx_int_coalescing_max);
    m16(ug->rx_glbl, RXG_MRBLR, ui->uf_info.max_rx_buf_length);
    m16(ug->rx_glbl, RXG_MFLR, ui->max_frame_length);
    // The minimum is kept only below the largest buffer less the FCS.
    if (ui->min_frame_length < ui->uf_info.max_rx_buf_length - 4)
        m16(ug->rx_glbl, RXG_MINFLR, ui->min_frame_length);
    m16(ug->rx_glbl, RXG_MAXD1, ui->max_d1_length);
    m16(ug->rx_glbl, RXG_MAXD2, ui->max_d2_length);
    // Eight 4-bit queue numbers go into one word, entry 0 in the top four bits and entry 7 in the
    // lowest. The 64 entries of l3qt follow the same pattern over eight words, so entry 9 lands in
    // word 1 at shift 24.
    u32 l2 = 0;
    for (unsigned i = 0; i < 8; ++i)
        l2 |= u32(ui->l2qt[i] & 0xf) << (28 - 4 * i);
    m32(ug->rx_glbl, RXG_L2QT, l2);
    for (unsigned w = 0; w < 8; ++w) {
        u32 v = 0;
        for (unsigned i = 0; i < 8; ++i)
            v |= u32(ui->l3qt[8 * w + i] & 0xf) << (28 - 4 * i);
        m32(ug->rx_glbl, RXG_L3QT + 4 * w, v);
    }
    m16(ug->rx_glbl, RXG_VLANTYPE, ui->vlantype);
    m16(ug->rx_glbl, RXG_VLANTCI, ui->vlantci);
    m32(ug->rx_glbl, RXG_ECAMPTR, ui->ecamptr);
    if (!muram_get(ug, &ug->rx_bd_qs, 48, 8, "p_rx_bd_qs_tbl"))
        return -ENOMEM;
    m32(ug->rx_glbl, RXG_RBDQPTR, u32(ug->rx_bd_qs.offset));
    m32(ug->rx_bd_qs, 0x08, u32(__pa(ug->rx_ring)));
    if (ug->extended_rx_features)
        remoder |= 0x80000000;
    if (ug->extended_filtering)
        remoder |= 0x800;
    // The mode word is put together first and written once, after the pointers it enables are in
    // place. With the template's settings it holds just the firmware statistics bit, 0x1000.
    remoder |= (ui->r2 ? 0x8 : 0) | (ui->r3 ? 0x4 : 0) | u32(ui->m1) << 22 | u32(ui->m2) << 21 | u32(ui->m3) << 16 |
               (ui->r1 ? 0x2 : 0) | (ui->r4 ? 0x1 : 0);
    m32(ug->rx_glbl, RXG_REMODER, remoder);
    m8(ug->rx_glbl, RXG_RSTATE, 0x30);

    // Step 10: filtering.
    if (ug->extended_filtering) {
        if (!ui->ext_filtering_chain_ptr) {
            ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Null Extended Filtering Chain Pointer\n", DRV);
            return -EINVAL;
        }
        if (!muram_get(ug, &ug->exf_glbl, 16, 8, "p_exf_glbl_param"))
            return -ENOMEM;
        m32(ug->rx_glbl, RXG_EXFGLOBALPARAM, u32(ug->exf_glbl.offset));
        m32(ug->exf_glbl, 0, ui->ext_filtering_chain_ptr);
    } else {
        for (unsigned k = 0; k < 4; ++k) {
            ug->ind_hash_q_used[k] = false;
            for (unsigned w = 0; w < 3; ++w)
                m16(ug->rx_glbl, RXG_STATION0 + 8 * k + 2 * w, 0xffff);
        }
        ugeth_82xx_filtering_clear_all_addr_in_hash(ug, ENET_ADDR_TYPE_GROUP);
        ugeth_82xx_filtering_clear_all_addr_in_hash(ug, ENET_ADDR_TYPE_INDIVIDUAL);
    }

    // Step 11: the init record.
    memset(ug->init_enet_shadow, 0, sizeof(ug->init_enet_shadow));
    ug->init_enet_valid = true;
    u8* rec = ug->init_enet_shadow;
    rec[0] = 0x06;
    rec[1] = 0x30;
    rec[2] = 0xff;
    rec[3] = 0x00;
    // 1024 is stored big-endian, as the bytes 4 and 0. rec[6] keeps the zero from the memset.
    rec[4] = 1024 >> 8;
    rec[5] = 1024 & 0xff;
    int key = ui->largest_external_lookup_key_size;
    // The key size goes into the record and also chooses the receive page size below, which has
    // cases for just these three values.
    if (key != 0 && key != 63 && key != 95) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Invalid largest External Lookup Key Size\n", DRV);
        return -EINVAL;
    }
    rec[7] = u8(key);
    // The thread codes take the top two half-bytes, and the RISC bits share the low end with the
    // offset. The 256-byte alignment of rx_glbl keeps those low bits clear.
    put_unaligned_be32(u32(ui->num_threads_rx) << 28 | u32(ui->num_threads_tx) << 24 | u32(ug->rx_glbl.offset) |
                           ui->risc_rx,
                       rec + ENET_INIT_RGFTGFRX);
    unsigned long rx_page = ug->extended_filtering ? (key == 0 ? 192 : key == 63 ? 256 : 288) : 128;
    // One entry more than there are receive threads is made, and the first gets a serial number
    // but no page. Four threads thus take five serial numbers and four pages. Transmit entries
    // match the threads one to one.
    err = fill_init_enet_entries(ug, ENET_INIT_RX_THREADS, ug->num_threads_rx + 1, rx_page, 128, ui->risc_rx, true);
    if (!err) {
        put_unaligned_be32(u32(ug->tx_glbl.offset) | ui->risc_tx, rec + ENET_INIT_TXGLOBAL);
        err = fill_init_enet_entries(ug, ENET_INIT_TX_THREADS, ug->num_threads_tx, 64, 64, ui->risc_tx, false);
    }
    if (err) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Can not fill p_init_enet_param_shadow\n", DRV);
        return err;
    }

    // Step 12: receive buffers.
    if (rx_bd_buffer_set(ug)) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Can not fill Rx bds with buffers\n", DRV);
        return -ENOMEM;
    }

    // Step 13: the QE reads the record.
    ugeth_muram pram{-1, nullptr};
    if (!muram_get(ug, &pram, ENET_INIT_SIZE, 4, "p_init_enet_pram"))
        return -ENOMEM;
    for (unsigned i = 0; i < ENET_INIT_SIZE; ++i)
        m8(pram, i, rec[i]);
    qe_issue_cmd(QE_INIT_TX_RX, ucc_fast_get_qe_cr_subblock(ui->uf_info.ucc_num), QE_CR_PROTOCOL_ETHERNET,
                 u32(pram.offset));
    muram_put(&pram);

    // Step 14: the interface.
    u32 cfg2 = rd(ug, UGETH_MACCFG2) & ~MACCFG2_INTERFACE_MASK;
    // This is a starting point based on the interface's highest speed. adjust_link rewrites the
    // field once the PHY reports the real speed.
    cfg2 |= ug->max_speed == 1000 ? MACCFG2_INTERFACE_BYTE : MACCFG2_INTERFACE_NIBBLE;
    cfg2 |= ui->mac_cfg2_option;
    wr(ug, UGETH_MACCFG2, cfg2);
    // The mode bits of other interfaces are cleared before the right ones are added. RGMII at 100
    // ends with RPM and RMM, at 10 with R10M as well, and at 1000 with RPM alone.
    u32 m = in_be32(mode) & ~(UPSMR_RMM | UPSMR_TBIM | UPSMR_R10M | UPSMR_RPM);
    phy_interface_t pi = ug->phy_interface;
    bool rgmii = pi == PHY_INTERFACE_MODE_RGMII || pi == PHY_INTERFACE_MODE_RGMII_ID ||
                 pi == PHY_INTERFACE_MODE_RGMII_RXID || pi == PHY_INTERFACE_MODE_RGMII_TXID;
    if (pi == PHY_INTERFACE_MODE_RMII) {
        m |= UPSMR_RMM;
        if (ug->max_speed == 10)
            m |= UPSMR_R10M;
    } else if (rgmii) {
        m |= UPSMR_RPM;
        if (ug->max_speed == 100)
            m |= UPSMR_RMM;
        else if (ug->max_speed == 10)
            m |= UPSMR_RMM | UPSMR_R10M;
    } else if (pi == PHY_INTERFACE_MODE_RTBI) {
        m |= UPSMR_RPM | UPSMR_TBIM;
        if (ug->max_speed == 10)
            m |= UPSMR_R10M;
    } else if (pi == PHY_INTERFACE_MODE_TBI) {
        m |= UPSMR_TBIM;
    } else if (pi == PHY_INTERFACE_MODE_SGMII) {
        m |= UPSMR_SGMM;
    }
    out_be32(mode, m);

    // Step 15: the TBI PHY.
    if (pi == PHY_INTERFACE_MODE_TBI || pi == PHY_INTERFACE_MODE_RTBI) {
        if (!ui->tbi_node) {
            pr_warn("%s: TBI mode requires that the device tree specify a tbi-handle\n", DRV);
        } else if (phy_device* tbi = of_phy_find_device(ui->tbi_node)) {
            int v = phy_read(tbi, 0);
            // Bit 0x1000 of MII register 0 enables auto-negotiation and is cleared here. A
            // negative value is a failed read, and writing it back would load rubbish, so the
            // write is skipped.
            if (v >= 0)
                phy_write(tbi, 0, u16(v & ~0x1000));
            // of_phy_find_device took a reference on the PHY's device, and this drops it.
            put_device(&tbi->mdio.dev);
        } else {
            pr_warn("%s: Could not get TBI device\n", DRV);
        }
    }

    // Step 16: length check and preamble.
    cfg2 = rd(ug, UGETH_MACCFG2);
    if (ui->length_check_rx)
        cfg2 |= MACCFG2_LC;
    else
        cfg2 &= ~MACCFG2_LC;
    // The length is shifted into a field of MACCFG2 that a larger value would overrun. The
    // register isn't written when the check fails.
    if (ui->prel < 3 || ui->prel > 7) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s: Preamble length must be between 3 and 7 inclusive\n", DRV);
        return -EINVAL;
    }
    cfg2 = (cfg2 & ~MACCFG2_PREL_MASK) | u32(ui->prel) << MACCFG2_PREL_SHIFT;
    wr(ug, UGETH_MACCFG2, cfg2);

    // Step 17.
    write_station_address(ug, ug->ndev->dev_addr);
    err = ugeth_enable(ug, COMM_DIR_RX_AND_TX);
    if (err) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "Cannot enable net device, aborting\n");
        return err;
    }
    return 0;
}

}  // namespace

// Set-up as open and the time-out's rebuild see it: on success the controller runs, and on error
// ucc_geth_stop has already released everything. A caller must not clean up again for this error,
// just for what it did itself.
int ucc_geth_init_mac(ucc_geth_priv* ug)
{
    bool struct_stage = false;
    int err = ucc_geth_init_mac_steps(ug, &struct_stage);
    if (err) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "%s", struct_stage ? "Cannot configure internal struct, aborting\n"
                                                           : "Cannot configure net device, aborting\n");
        ucc_geth_stop(ug);
    }
    return err;
}

void ucc_geth_init_flow_control(ucc_geth_priv* ug) { init_flow_control_params(ug); }

// Turns a level into a mask with that many low bits set: 3 gives 7 and 0 gives no messages.
// Negative values and those from 32 up give 63; the upper bound also keeps the shift below the
// width of the word.
u32 ucc_geth_msg_bits(int debug_value)
{
    if (debug_value < 0 || debug_value >= 32)
        return 63;
    return debug_value ? (1u << debug_value) - 1 : 0;
}

namespace {

// ---- Link -----------------------------------------------------------------

void adjust_link(net_device* dev)
{
    ucc_geth_priv* ug = priv_of(dev);
    auto* phydev = static_cast<phy_device*>(dev->phydev);
    // A rebuild that failed leaves no registers and no channel, and the accesses below need both.
    if (!ug->ug_regs || !ug->uccf)
        return;
    bool changed = false;
    if (phydev->link) {
        // Both registers are read first and changed in local copies. They are written together
        // further down, while nothing is running.
        u32 cfg2 = rd(ug, UGETH_MACCFG2);
        u32 mode = in_be32(upsmr(ug));
        if (phydev->duplex != ug->oldduplex) {
            changed = true;
            if (phydev->duplex)
                cfg2 |= MACCFG2_FDX;
            else
                cfg2 &= ~MACCFG2_FDX;
            ug->oldduplex = phydev->duplex;
        }
        if (phydev->speed != ug->oldspeed) {
            changed = true;
            switch (phydev->speed) {
            case 1000:
                cfg2 = (cfg2 & ~MACCFG2_INTERFACE_MASK) | MACCFG2_INTERFACE_BYTE;
                break;
            case 100:
            case 10:
                cfg2 = (cfg2 & ~MACCFG2_INTERFACE_MASK) | MACCFG2_INTERFACE_NIBBLE;
                if (ug->phy_interface == PHY_INTERFACE_MODE_RMII || phy_interface_mode_is_rgmii(ug->phy_interface)) {
                    if (phydev->speed == 10)
                        mode |= UPSMR_R10M;
                    else
                        mode &= ~UPSMR_R10M;
                }
                break;
            default:
                // An unknown speed leaves the interface field as it was but is still recorded
                // below, so the warning isn't repeated until the speed changes again.
                if (ug->msg_enable & UGETH_MSG_LINK)
                    pr_warn("%s: %s: Ack!  Speed (%d) is not 10/100/1000!", DRV, dev->name, phydev->speed);
                break;
            }
            ug->oldspeed = phydev->speed;
        }
        if (!ug->oldlink) {
            changed = true;
            ug->oldlink = 1;
        }
        if (changed) {
            // The controller is paused around the change.
            netif_tx_stop_all_queues(dev);
            // New frames are held off first, then the interrupt, then the poll, and just then is
            // the controller stopped. Both disable_irq and napi_disable wait for work in progress,
            // so this needs a context that may sleep. The way back runs in reverse order.
            disable_irq(unsigned(ug->ug_info->uf_info.irq));
            napi_disable(&ug->napi);
            ugeth_disable(ug, COMM_DIR_RX_AND_TX);
            wr(ug, UGETH_MACCFG2, cfg2);
            out_be32(upsmr(ug), mode);
            ugeth_enable(ug, COMM_DIR_RX_AND_TX);
            napi_enable(&ug->napi);
            enable_irq(unsigned(ug->ug_info->uf_info.irq));
            netif_tx_wake_all_queues(dev);
            __netdev_watchdog_up(dev);
        }
    } else if (ug->oldlink) {
        changed = true;
        // The values return to those set at open, so the next link up reprograms speed and duplex
        // even if they are the same as before.
        ug->oldlink = 0;
        ug->oldspeed = 0;
        ug->oldduplex = -1;
    }
    if (changed && (ug->msg_enable & UGETH_MSG_LINK))
        phy_print_status(phydev);
}

// ---- Packet path ----------------------------------------------------------

int ucc_geth_start_xmit(sk_buff* skb, net_device* dev)
{
    ucc_geth_priv* ug = priv_of(dev);
    ucc_geth_config* ui = ug->ug_info;
    netdev_queue* txq = netdev_get_tx_queue(dev, 0);
    // Reported before the BD is handed over, so that ucc_geth_tx can't report a frame as completed
    // ahead of its being reported as sent.
    netdev_tx_sent_queue(txq, skb->len);
    irq_save_guard irqs;
    dev->stats.tx_bytes += skb->len;
    ug->tx_skbuff[ug->skb_curtx] = skb;
    // Slots and BDs step together and wrap at the ring's length, which
    // need not be a power of two.
    ug->skb_curtx = (ug->skb_curtx + 1) % ui->bd_ring_len_tx;
    u8* bd = ug->tx_ring + UCC_GETH_SIZEOFBD * ug->cur_tx;
    dma_addr_t a = dma_map_single(ug->dev, skb->data, skb->len, DMADIR_TO_DEVICE);
    bd_set_buf(bd, u32(a));
    u32 st = bd_status(bd);
    // Setting the ready bit gives the BD to the hardware, so this write comes after the address
    // and after the slot is filled. BD_WRAP is carried over from the old status. BD_LAST marks the
    // frame as complete in a single BD.
    bd_set_status(bd, (st & BD_WRAP) | BD_READY_EMPTY | BD_INTERRUPT | BD_LAST | (skb->len & BD_LENGTH_MASK));
    unsigned next = (st & BD_WRAP) ? 0 : ug->cur_tx + 1;
    // The ring is full when the next BD to use is the oldest one not yet cleaned. With 16 BDs,
    // nothing cleaned and conf_tx at 0, the sixteenth frame moves next from 15 to 0 and stops the
    // queue. ucc_geth_tx wakes it.
    if (next == ug->conf_tx)
        netif_tx_stop_queue(txq);
    ug->cur_tx = next;
    skb_tx_timestamp(skb);
    return NETDEV_TX_OK;
}

// Walks from the oldest BD not yet cleaned, frees the frames the hardware has sent and reports
// them in one batch to the byte queue accounting. ucc_geth_poll calls it with ug->lock held.
void ucc_geth_tx(ucc_geth_priv* ug)
{
    net_device* dev = ug->ndev;
    netdev_queue* txq = netdev_get_tx_queue(dev, 0);
    unsigned len = ug->ug_info->bd_ring_len_tx;
    unsigned pkts = 0, bytes = 0;
    unsigned bd = ug->conf_tx;
    while (true) {
        u8* p = ug->tx_ring + UCC_GETH_SIZEOFBD * bd;
        u32 st = bd_status(p);
        sk_buff* skb = ug->tx_skbuff[ug->skb_dirtytx];
        // Equal indices can mean a full or an empty ring, so they aren't compared here. A ready BD
        // is still with the hardware, and an empty slot means nothing was queued there; either one
        // ends the walk.
        if ((st & BD_READY_EMPTY) || !skb)
            break;
        dev->stats.tx_packets++;
        ++pkts;
        bytes += skb->len;
        dma_unmap_page_attrs(ug->dev, bd_buf(p), st & BD_LENGTH_MASK, DMADIR_TO_DEVICE, 0);
        dev_kfree_skb_any_reason(skb, SKB_CONSUMED);
        ug->tx_skbuff[ug->skb_dirtytx] = nullptr;
        ug->skb_dirtytx = (ug->skb_dirtytx + 1) % len;
        if (netif_tx_queue_stopped(txq))
            netif_tx_wake_queue(txq);
        bd = (st & BD_WRAP) ? 0 : bd + 1;
    }
    ug->conf_tx = bd;
    // The completion is reported once, with totals for the whole pass, and skipped when nothing
    // was sent.
    if (bytes)
        netdev_tx_completed_queue(txq, pkts, bytes);
}

// Passes up to budget frames to the stack and refills each BD as it goes. BDs are taken in ring
// order until one is still empty. The return value counts delivered frames, not dropped ones, and
// ucc_geth_poll uses it to decide whether polling is done.
int ucc_geth_rx(ucc_geth_priv* ug, int budget)
{
    net_device* dev = ug->ndev;
    unsigned len = ug->ug_info->bd_ring_len_rx;
    unsigned mrblr = ug->ug_info->uf_info.max_rx_buf_length;
    int howmany = 0;
    unsigned bd = ug->cur_rx;
    while (howmany < budget) {
        u8* p = ug->rx_ring + UCC_GETH_SIZEOFBD * bd;
        u32 st = bd_status(p);
        if (st & BD_READY_EMPTY)
            break;
        sk_buff* skb = ug->rx_skbuff[ug->skb_currx];
        unsigned length = st & BD_LENGTH_MASK;
        if (skb)
            dma_unmap_page_attrs(ug->dev, bd_buf(p), mrblr + UCC_GETH_RX_DATA_BUF_ALIGNMENT, DMADIR_FROM_DEVICE, 0);
        // A missing skb means an earlier pass couldn't refill this BD. It goes through the error
        // branch, which leads to another attempt at a buffer.
        if (!skb || !(st & (BD_FIRST | BD_LAST)) || (st & BD_RX_ERRORS)) {
            if (ug->msg_enable & UGETH_MSG_RX_ERR)
                pr_err("%s: %d: ERROR!!! skb - 0x%08x\n", DRV, __LINE__, u32(uintptr_t(skb)));
            if (skb)
                dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            ug->rx_skbuff[ug->skb_currx] = nullptr;
            dev->stats.rx_dropped++;
        } else if (length < ETH_HLEN + 4 || length > mrblr) {
            // A length the buffer cannot hold, or shorter than a header and
            // its FCS, is never passed up.
            dev_kfree_skb_any_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
            ug->rx_skbuff[ug->skb_currx] = nullptr;
            dev->stats.rx_length_errors++;
            dev->stats.rx_dropped++;
        } else {
            dev->stats.rx_packets++;
            ++howmany;
            // The last four bytes are the frame check sequence and aren't passed on: a length of
            // 64 gives 60 bytes of data. The check above guarantees at least a full Ethernet
            // header.
            skb_put(skb, length - 4);
            skb->protocol = eth_type_trans(skb, dev);
            dev->stats.rx_bytes += length - 4;
            // The slot is emptied before the stack takes the buffer, because from then on the
            // frame no longer belongs to the driver.
            ug->rx_skbuff[ug->skb_currx] = nullptr;
            netif_receive_skb(skb);
        }
        sk_buff* fresh = get_new_skb(ug, p);
        if (!fresh) {
            if (ug->msg_enable & UGETH_MSG_RX_ERR)
                pr_warn("%s: No Rx Data Buffer\n", DRV);
            dev->stats.rx_dropped++;
            // Neither index moves on, so the next pass starts at this same BD. It is not marked
            // empty, so the hardware can't write to the buffer that was just given away.
            break;
        }
        ug->rx_skbuff[ug->skb_currx] = fresh;
        ug->skb_currx = (ug->skb_currx + 1) % len;
        bd = (st & BD_WRAP) ? 0 : bd + 1;
    }
    ug->cur_rx = bd;
    return howmany;
}

// Transmit clean-up isn't counted against the budget. Using the whole budget keeps the device on
// the poll list with the receive and transmit events still masked.
int ucc_geth_poll(napi_struct* napi, int budget)
{
    ucc_geth_priv* ug = container_of(napi, ucc_geth_priv, napi);
    {
        spin_irqsave_guard guard(&ug->lock);
        ucc_geth_tx(ug);
    }
    int howmany = ucc_geth_rx(ug, budget);
    if (howmany < budget) {
        // NAPI is completed before the events are unmasked, so that an interrupt arriving right
        // after the unmasking finds the poll free to be scheduled again.
        napi_complete_done(napi, howmany);
        out_be32(ug->uccf->p_uccm, in_be32(ug->uccf->p_uccm) | UCCE_RX_TX_EVENTS);
    }
    return howmany;
}

irqreturn_t ucc_geth_irq_handler(int, void* info)
{
    auto* dev = static_cast<net_device*>(info);
    ucc_geth_priv* ug = priv_of(dev);
    ucc_fast_channel* uccf = ug->uccf;
    // Just the enabled events are looked at and acknowledged; a write of ones clears them. Events
    // that are masked, such as GRA during a graceful stop, stay in the register for whoever polls
    // them.
    u32 events = in_be32(uccf->p_ucce) & in_be32(uccf->p_uccm);
    out_be32(uccf->p_ucce, events);
    if ((events & UCCE_RX_TX_EVENTS) && napi_schedule_prep(&ug->napi)) {
        // The receive and transmit events stay masked until ucc_geth_poll has caught up, so a busy
        // link doesn't raise an interrupt per frame.
        out_be32(uccf->p_uccm, in_be32(uccf->p_uccm) & ~UCCE_RX_TX_EVENTS);
        __napi_schedule(&ug->napi);
    }
    if (events & UCCE_OTHER) {
        if (events & UCCE_BSY)
            dev->stats.rx_errors++;
        if (events & UCCE_TXE)
            dev->stats.tx_errors++;
    }
    return IRQ_RET_HANDLED;
}

// Lets netconsole and the like make progress when interrupts can't be relied on. It runs the
// normal handler by hand, with the line disabled so that the two don't overlap.
void ucc_netpoll(net_device* dev)
{
    ucc_geth_priv* ug = priv_of(dev);
    unsigned irq = unsigned(ug->ug_info->uf_info.irq);
    disable_irq(irq);
    ucc_geth_irq_handler(int(irq), dev);
    enable_irq(irq);
}

// ---- net_device operations --------------------------------------------------

void ucc_geth_set_multi(net_device* dev)
{
    ucc_geth_priv* ug = priv_of(dev);
    // The stack may set the receive mode while the controller isn't set up, and then there is
    // neither a channel nor parameter RAM to write to.
    if (!ug->uccf || !ug->rx_glbl.addr)
        return;
    u32 __iomem* mode = upsmr(ug);
    if (dev->flags & IFF_PROMISC) {
        out_be32(mode, in_be32(mode) | UPSMR_PRO);
        return;
    }
    out_be32(mode, in_be32(mode) & ~UPSMR_PRO);
    // All 64 hash bits set lets each group address through, so the list needn't be walked.
    if (dev->flags & IFF_ALLMULTI) {
        m32(ug->rx_glbl, RXG_GADDR_H, 0xffffffff);
        m32(ug->rx_glbl, RXG_GADDR_L, 0xffffffff);
        return;
    }
    m32(ug->rx_glbl, RXG_GADDR_H, 0);
    m32(ug->rx_glbl, RXG_GADDR_L, 0);
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &dev->mc_list.list, list) {
        // The microcode computes the hash bit itself from the address placed in TADDR, one command
        // per address. The bytes go in reversed: 01:00:5e:00:00:fb is written as 0xfb00, 0x005e
        // and 0x0001.
        const u8* a = ha->addr;
        m16(ug->rx_glbl, RXG_TADDR_H, u16(a[5] << 8 | a[4]));
        m16(ug->rx_glbl, RXG_TADDR_M, u16(a[3] << 8 | a[2]));
        m16(ug->rx_glbl, RXG_TADDR_L, u16(a[1] << 8 | a[0]));
        qe_issue_cmd(QE_SET_GROUP_ADDRESS, ucc_fast_get_qe_cr_subblock(ug->ug_info->uf_info.ucc_num),
                     QE_CR_PROTOCOL_ETHERNET, 0);
    }
}

int ucc_geth_set_mac_addr(net_device* dev, void* p)
{
    auto* addr = static_cast<sockaddr*>(p);
    auto* a = reinterpret_cast<const u8*>(addr->sa_data);
    if (!is_valid_ether_addr(a))
        return -EADDRNOTAVAIL;
    // The address is stored even when the interface is down, and the set-up at the next open
    // writes it to the MAC. While the interface runs, the registers are updated at once under the
    // lock.
    eth_hw_addr_set(dev, a);
    if (!netif_running(dev))
        return 0;
    ucc_geth_priv* ug = priv_of(dev);
    spin_irqsave_guard guard(&ug->lock);
    if (ug->ug_regs)
        write_station_address(ug, dev->dev_addr);
    return 0;
}

int ucc_geth_ioctl(net_device* dev, ifreq* rq, int cmd)
{
    if (!netif_running(dev))
        return -EINVAL;
    if (!dev->phydev)
        return -ENODEV;
    return phy_mii_ioctl(static_cast<phy_device*>(dev->phydev), rq, cmd);
}

void ucc_geth_timeout_work(work_struct* work)
{
    ucc_geth_priv* ug = container_of(work, ucc_geth_priv, timeout_work);
    net_device* dev = ug->ndev;
    dev->stats.tx_errors++;
    if (dev->flags & IFF_UP) {
        // The rebuild runs with the PHY halted, which keeps adjust_link
        // off the controller: ucc_geth_stop halts the PHY first (phy_stop
        // waits under the PHY's lock for a link change in progress, and
        // none runs after it), and the PHY starts again only after the
        // last step here, so the link change it reports comes after the
        // whole rebuild. A rebuild that fails leaves the queue stopped (its
        // rings are gone, and adjust_link leaves a controller without its
        // registers alone) until the device is closed.
        netif_tx_stop_all_queues(dev);
        ucc_geth_stop(ug);
        if (!ucc_geth_init_mac(ug)) {
            netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
            netif_schedule_queue(netdev_get_tx_queue(dev, 0));
        }
        if (dev->phydev)
            phy_start(static_cast<phy_device*>(dev->phydev));
        return;
    }
    netif_schedule_queue(netdev_get_tx_queue(dev, 0));
}

// The watchdog calls this from a timer, where sleeping isn't allowed. The rebuild sleeps in the
// graceful stops, so it is left to a work item.
void ucc_geth_timeout(net_device* dev, unsigned int)
{
    schedule_work(&priv_of(dev)->timeout_work);
}

// Attaches the PHY, sets up the MAC, requests the interrupt and then starts the PHY, the poll and
// the queue. Frames are accepted from the stack just at the end, when the rings and the handler
// are in place.
int ucc_geth_open(net_device* dev)
{
    ucc_geth_priv* ug = priv_of(dev);
    if (is_multicast_ether_addr(dev->dev_addr)) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "Multicast address used for station address - is this what you wanted?\n");
        return -EINVAL;
    }
    ug->oldlink = 0;
    ug->oldspeed = 0;
    ug->oldduplex = -1;
    phy_device* phydev = of_phy_connect(dev, ug->ug_info->phy_node, adjust_link, 0, ug->phy_interface);
    if (!phydev) {
        dev_err(&dev->dev, "Could not attach to PHY\n");
        ugeth_err(ug, UGETH_MSG_IFDOWN, "Cannot initialize PHY, aborting\n");
        return -ENODEV;
    }
    if (ug->phy_interface == PHY_INTERFACE_MODE_SGMII) {
        if (!ug->ug_info->tbi_node) {
            dev_warn(&dev->dev, "SGMII mode requires that the device tree specify a tbi-handle\n");
        } else if (phy_device* tbi = of_phy_find_device(ug->ug_info->tbi_node)) {
            int v = phy_read(tbi, 1);
            // Register 1 is the standard MII status register, and bit 0x4 says that the link is
            // up. A TBI PHY that already has its link is left alone, and so is one whose read
            // failed.
            if (v >= 0 && !(v & 0x4)) {
                phy_write(tbi, 4, 0x01a0);
                phy_write(tbi, 17, 0x0020);
                // In the MII control register 0x9140 means reset, auto-negotiation on, full duplex
                // and 1000 Mbit/s. It comes last, after the registers the negotiation uses have
                // been written.
                phy_write(tbi, 0, 0x9140);
            }
            put_device(&tbi->mdio.dev);
        } else {
            dev_err(&dev->dev, "error: Could not get TBI device\n");
        }
    }
    phy_set_max_speed(phydev, u32(ug->max_speed));
    // On failure this has already run ucc_geth_stop, so just the PHY is left to release. A failed
    // request_irq below comes after a successful set-up and has to call ucc_geth_stop itself.
    int err = ucc_geth_init_mac(ug);
    if (err) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "Cannot initialize MAC, aborting\n");
        goto out_phy;
    }
    err = request_irq(unsigned(ug->ug_info->uf_info.irq), ucc_geth_irq_handler, 0, "UCC Geth", dev);
    if (err) {
        ugeth_err(ug, UGETH_MSG_IFDOWN, "Cannot get IRQ for net device, aborting\n");
        ucc_geth_stop(ug);
        goto out_phy;
    }
    phy_start(phydev);
    napi_enable(&ug->napi);
    netdev_tx_reset_queue(netdev_get_tx_queue(dev, 0));
    netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
    // The device can wake the system just if the PHY has an interrupt of its own. Whether it does
    // so follows the saved wol_en.
    device_set_wakeup_capable(&ug->ndev->dev, phy_interrupt_is_valid(phydev));
    device_set_wakeup_enable(&ug->ndev->dev, ug->wol_en);
    return 0;

out_phy:
    // A failed open leaves the PHY free for the next one.
    phy_disconnect(phydev);
    return err;
}

// The poll is stopped first because it uses the rings and registers that ucc_geth_stop releases.
// cancel_work_sync waits for a rebuild in progress, which could otherwise allocate everything
// again after the release.
int ucc_geth_close(net_device* dev)
{
    ucc_geth_priv* ug = priv_of(dev);
    napi_disable(&ug->napi);
    cancel_work_sync(&ug->timeout_work);
    ucc_geth_stop(ug);
    phy_disconnect(static_cast<phy_device*>(dev->phydev));
    free_irq(unsigned(ug->ug_info->uf_info.irq), dev);
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    netdev_tx_reset_queue(netdev_get_tx_queue(dev, 0));
    return 0;
}

const net_device_ops ucc_geth_netdev_ops = [] {
    net_device_ops o{};
    o.ndo_open = ucc_geth_open;
    o.ndo_stop = ucc_geth_close;
    o.ndo_start_xmit = ucc_geth_start_xmit;
    o.ndo_validate_addr = eth_validate_addr;
    o.ndo_set_mac_address = ucc_geth_set_mac_addr;
    o.ndo_set_rx_mode = ucc_geth_set_multi;
    o.ndo_tx_timeout = ucc_geth_timeout;
    o.ndo_eth_ioctl = ucc_geth_ioctl;
    o.ndo_poll_controller = ucc_netpoll;
    o.ndo_change_carrier = fixed_phy_change_carrier;
    return o;
}();

// ---- Probe ----------------------------------------------------------------

int ucc_geth_parse_clock(device_node* np, const char* which, int* clock)
{
    char prop[24];
    snprintf(prop, sizeof(prop), "%s-clock-name", which);
    const char* name = nullptr;
    if (of_property_read_string(np, prop, &name) == 0) {
        *clock = qe_clock_source(name);
    } else {
        snprintf(prop, sizeof(prop), "%s-clock", which);
        // A number too large for an int becomes -1 instead of wrapping in the cast, and the range
        // check then judges it. That check accepts QE_CLK_NONE up to the 24th clock counted from
        // QE_CLK1.
        u32 v;
        if (of_property_read_u32(np, prop, &v)) {
            pr_err("%s: missing %s-clock-name property\n", DRV, which);
            return -EINVAL;
        }
        *clock = v > 0x7fffffff ? -1 : int(v);
    }
    if (*clock < QE_CLK_NONE || *clock > QE_CLK1 + 23) {
        pr_err("%s: invalid %s property\n", DRV, prop);
        return -EINVAL;
    }
    return 0;
}

struct iface_speed {
    phy_interface_t iface;
    int speed;
};

// The connection type on the controller's node comes first, then the numeric "interface" property
// on the PHY's node. An unknown name, or neither property, gives MII at 100. The speed is the
// interface's maximum and not the current link speed.
iface_speed interface_of(device_node* np, device_node* phy)
{
    const char* s = nullptr;
    if (of_property_read_string(np, "phy-connection-type", &s) == 0) {
        static const struct {
            const char* name;
            phy_interface_t iface;
            int speed;
        } names[] = {
            {"mii", PHY_INTERFACE_MODE_MII, 100},        {"rmii", PHY_INTERFACE_MODE_RMII, 100},
            {"gmii", PHY_INTERFACE_MODE_GMII, 1000},     {"tbi", PHY_INTERFACE_MODE_TBI, 1000},
            {"rgmii", PHY_INTERFACE_MODE_RGMII, 1000},   {"rgmii-id", PHY_INTERFACE_MODE_RGMII_ID, 1000},
            {"rgmii-txid", PHY_INTERFACE_MODE_RGMII_TXID, 1000},
            {"rgmii-rxid", PHY_INTERFACE_MODE_RGMII_RXID, 1000},
            {"rtbi", PHY_INTERFACE_MODE_RTBI, 1000},     {"sgmii", PHY_INTERFACE_MODE_SGMII, 1000},
        };
        for (const auto& n : names)
            if (!strcasecmp(s, n.name))
                return {n.iface, n.speed};
        return {PHY_INTERFACE_MODE_MII, 100};
    }
    static const iface_speed by_index[] = {
        {PHY_INTERFACE_MODE_MII, 10},    {PHY_INTERFACE_MODE_RMII, 10},   {PHY_INTERFACE_MODE_RGMII, 10},
        {PHY_INTERFACE_MODE_MII, 100},   {PHY_INTERFACE_MODE_RMII, 100},  {PHY_INTERFACE_MODE_RGMII, 100},
        {PHY_INTERFACE_MODE_GMII, 1000}, {PHY_INTERFACE_MODE_RGMII, 1000}, {PHY_INTERFACE_MODE_TBI, 1000},
        {PHY_INTERFACE_MODE_RTBI, 1000},
    };
    u32 idx;
    // The table has ten entries, so the index must be below 10; index 7, for instance, is RGMII at
    // 1000. The phy test covers a device tree without a PHY handle.
    if (phy && of_property_read_u32(phy, "interface", &idx) == 0 && idx < 10)
        return by_index[idx];
    return {PHY_INTERFACE_MODE_MII, 100};
}

int ucc_geth_probe(platform_device* ofdev)
{
    device* device = &ofdev->dev;
    device_node* np = device->of_node;
    u32 val;
    // "device-id" is read just when "cell-index" is missing. Either one counts from 1 to 8, and
    // ucc_num below counts from 0 to 7.
    if (of_property_read_u32(np, "cell-index", &val) && of_property_read_u32(np, "device-id", &val))
        return -ENODEV;
    if (val < 1 || val > 8)
        return -ENODEV;
    auto* ug_info = static_cast<ucc_geth_config*>(kmalloc(sizeof(ucc_geth_config), GFP_KERNEL));
    if (!ug_info)
        return -ENOMEM;
    *ug_info = ugeth_template;
    ucc_fast_config* uf = &ug_info->uf_info;
    uf->ucc_num = int(val) - 1;
    int err = ucc_geth_parse_clock(np, "rx", &uf->rx_clock);
    if (!err)
        err = ucc_geth_parse_clock(np, "tx", &uf->tx_clock);
    resource res;
    if (!err)
        err = of_address_to_resource(np, 0, &res);
    if (err) {
        kfree(ug_info);
        return err;
    }
    uf->regs = u32(res.start);
    uf->irq = int(irq_of_parse_and_map(np, 0));
    ug_info->phy_node = of_parse_phandle(np, "phy-handle", 0);
    bool fixed = false;
    if (!ug_info->phy_node && of_phy_is_fixed_link(np)) {
        err = of_phy_register_fixed_link(np);
        if (err) {
            kfree(ug_info);
            return err;
        }
        fixed = true;
        // The fixed link has no PHY node, so the controller's own node stands in for it. The extra
        // reference lets the error path and remove drop phy_node in the same way as a parsed
        // handle.
        ug_info->phy_node = of_node_get(np);
    }
    ug_info->tbi_node = of_parse_phandle(np, "tbi-handle", 0);
    iface_speed is = interface_of(np, ug_info->phy_node);
    if (is.speed == 1000) {
        uf->urfs = 4096;
        uf->urfet = 2048;
        uf->urfset = 3072;
        uf->utfs = 4096;
        uf->utfet = 2048;
        uf->utftt = 4096;
        // Gigabit uses code 0, four transmit threads. Receive gets code 3, six threads, when the
        // QE has 76 or 46 serial numbers, and four threads otherwise. Six receive threads take
        // seven serial numbers.
        ug_info->num_threads_tx = 0;
        unsigned snums = qe_get_num_of_snums();
        ug_info->num_threads_rx = (snums == 76 || snums == 46) ? 3 : 0;
    }
    u32 msg = ucc_geth_msg_bits(debug);
    if (msg & UGETH_MSG_PROBE)
        pr_info("%s: UCC%1d at 0x%8llx (irq = %d)\n", DRV, uf->ucc_num + 1, (unsigned long long)res.start, uf->irq);

    net_device* dev = alloc_etherdev_mqs(sizeof(ucc_geth_priv), 1, 1);
    if (!dev) {
        err = -ENOMEM;
        goto err_info;
    }
    {
        ucc_geth_priv* ug = priv_of(dev);
        dev_set_drvdata(device, dev);
        dev->dev.parent = device;
        dev->base_addr = (unsigned long)res.start;
        dev->netdev_ops = &ucc_geth_netdev_ops;
        uec_set_ethtool_ops(dev);
        dev->watchdog_timeo = HZ;
        INIT_WORK(&ug->timeout_work, ucc_geth_timeout_work);
        netif_napi_add_weight(dev, &ug->napi, ucc_geth_poll, 64);
        dev->mtu = 1500;
        dev->max_mtu = 1518;
        ug->msg_enable = msg;
        ug->phy_interface = is.iface;
        ug->max_speed = is.speed;
        ug->ug_info = ug_info;
        ug->dev = device;
        ug->ndev = dev;
        ug->node = np;
        INIT_LIST_HEAD(&ug->group_hash_q);
        INIT_LIST_HEAD(&ug->ind_hash_q);
        // Each area starts at -1, since muram_put takes an offset of 0 for an allocation and would
        // free it.
        for (ugeth_muram* m : {&ug->tx_glbl, &ug->thread_data_tx, &ug->send_q, &ug->tx_fw_stats, &ug->rx_glbl,
                               &ug->thread_data_rx, &ug->rx_fw_stats, &ug->irq_coalescing, &ug->rx_bd_qs,
                               &ug->exf_glbl})
            *m = {-1, nullptr};
        netif_carrier_off(dev);
        err = register_netdev(dev);
        if (err) {
            if (msg & UGETH_MSG_PROBE)
                pr_err("%s: %s: Cannot register net device, aborting\n", DRV, dev->name);
            free_netdev(dev);
            goto err_info;
        }
        of_get_ethdev_address(np, dev);
    }
    return 0;

err_info:
    // Undoes probe's own steps for failures after the device tree was read. The net_device, if
    // there was one, has already been freed, and ug_info goes last because the node pointers are
    // read from it.
    if (fixed)
        of_phy_deregister_fixed_link(np);
    of_node_put(ug_info->tbi_node);
    of_node_put(ug_info->phy_node);
    kfree(ug_info);
    return err;
}

int ucc_geth_remove(platform_device* ofdev)
{
    auto* dev = static_cast<net_device*>(dev_get_drvdata(&ofdev->dev));
    ucc_geth_priv* ug = priv_of(dev);
    device_node* np = ofdev->dev.of_node;
    // Unregistering closes the interface if it is up, so the controller is stopped and its memory
    // released before the clean-up below. ug lives inside the net_device, which is why free_netdev
    // comes last.
    unregister_netdev(dev);
    ucc_geth_memclean(ug);
    if (of_phy_is_fixed_link(np))
        of_phy_deregister_fixed_link(np);
    of_node_put(ug->ug_info->tbi_node);
    of_node_put(ug->ug_info->phy_node);
    kfree(ug->ug_info);
    free_netdev(dev);
    return 0;
}

const of_device_id ucc_geth_match[] = {
    {"", "network", "ucc_geth", nullptr},
    {"", "", "", nullptr},
};

platform_driver ucc_geth_driver = {
    .probe = ucc_geth_probe,
    .remove = ucc_geth_remove,
    .driver = {.name = "ucc_geth", .of_match_table = ucc_geth_match},
    .no_probe_deferral = false,
};

int ucc_geth_init()
{
    // Bit 0 of the parameter itself (the default -1 has it).
    if (debug & 1)
        pr_info("ucc_geth_driver: QE UCC Gigabit Ethernet Controller\n");
    return platform_driver_register(&ucc_geth_driver);
}
device_initcall(ucc_geth_init);

}  // namespace

}  // namespace orvek
