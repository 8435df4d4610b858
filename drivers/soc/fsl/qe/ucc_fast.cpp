// Fast UCC channels: a UCC switched to fast mode, its FIFOs in MURAM, its
// general mode and its clocks routed, for a protocol driver to run on.
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/ucc_fast.h>

namespace orvek {

namespace {

void free_channel(ucc_fast_channel* uccf)
{
    cpm_muram_free(uccf->ucc_fast_tx_virtual_fifo_base_offset);
    cpm_muram_free(uccf->ucc_fast_rx_virtual_fifo_base_offset);
    if (uccf->uf_regs)
        iounmap(uccf->uf_regs);
    kfree(uccf);
}

bool aligned8(u16 v) { return v % UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT == 0; }

}  // namespace

void ucc_fast_transmit_on_demand(ucc_fast_channel* uccf) { out_be16(&uccf->uf_regs->utodr, UCC_FAST_TOD); }

void ucc_fast_enable(ucc_fast_channel* uccf, enum comm_dir mode)
{
    ucc_fast __iomem* regs = uccf->uf_regs;
    u32 gumr = in_be32(&regs->gumr);
    if (mode & COMM_DIR_TX) {
        gumr |= UCC_FAST_GUMR_ENT;
        uccf->enabled_tx = 1;
    }
    if (mode & COMM_DIR_RX) {
        gumr |= UCC_FAST_GUMR_ENR;
        uccf->enabled_rx = 1;
    }
    out_be32(&regs->gumr, gumr);
}

void ucc_fast_disable(ucc_fast_channel* uccf, enum comm_dir mode)
{
    ucc_fast __iomem* regs = uccf->uf_regs;
    u32 gumr = in_be32(&regs->gumr);
    if (mode & COMM_DIR_TX) {
        gumr &= ~UCC_FAST_GUMR_ENT;
        uccf->enabled_tx = 0;
    }
    if (mode & COMM_DIR_RX) {
        gumr &= ~UCC_FAST_GUMR_ENR;
        uccf->enabled_rx = 0;
    }
    out_be32(&regs->gumr, gumr);
}

u32 ucc_fast_get_qe_cr_subblock(int uccf_num)
{
    if (uccf_num < 0 || uccf_num >= UCC_MAX_NUM)
        return 0;
    return 0x02000000 + u32(uccf_num) * 0x00200000;
}

void ucc_fast_dump_regs(ucc_fast_channel* uccf)
{
    ucc_fast __iomem* r = uccf->uf_regs;
    pr_info("UCC%u Fast registers:\n", unsigned(uccf->uf_info->ucc_num));
    pr_info("Base address: 0x%p\n", (void*)r);
#define DUMP32(f) pr_info("%-6s: addr=0x%p, val=0x%08x\n", #f, (void*)&r->f, in_be32(&r->f))
#define DUMP16(f) pr_info("%-6s: addr=0x%p, val=0x%04x\n", #f, (void*)&r->f, unsigned(in_be16(&r->f)))
#define DUMP8(f) pr_info("%-6s: addr=0x%p, val=0x%02x\n", #f, (void*)&r->f, unsigned(in_8(&r->f)))
    DUMP32(gumr);
    DUMP32(upsmr);
    DUMP16(utodr);
    DUMP16(udsr);
    DUMP32(ucce);
    DUMP32(uccm);
    DUMP8(uccs);
    DUMP32(urfb);
    DUMP16(urfs);
    DUMP16(urfet);
    DUMP16(urfset);
    DUMP32(utfb);
    DUMP16(utfs);
    DUMP16(utfet);
    DUMP16(utftt);
    DUMP16(utpt);
    DUMP32(urtry);
    DUMP8(guemr);
#undef DUMP32
#undef DUMP16
#undef DUMP8
}

int ucc_fast_init(ucc_fast_config* uf_info, ucc_fast_channel** uccf_ret)
{
    static const char fn[] = "ucc_fast_init";
    if (!uf_info)
        return -EINVAL;
    const char* bad = nullptr;
    if (uf_info->ucc_num < 0 || uf_info->ucc_num > UCC_MAX_NUM - 1)
        bad = "illegal UCC number";
    else if (uf_info->max_rx_buf_length % UCC_FAST_MRBLR_ALIGNMENT)
        bad = "max_rx_buf_length not aligned";
    else if (uf_info->urfs < UCC_FAST_URFS_MIN_VAL)
        bad = "urfs is too small";
    else if (!aligned8(uf_info->urfs))
        bad = "urfs is not aligned";
    else if (!aligned8(uf_info->urfet))
        bad = "urfet is not aligned.";
    else if (!aligned8(uf_info->urfset))
        bad = "urfset is not aligned";
    else if (!aligned8(uf_info->utfs))
        bad = "utfs is not aligned";
    else if (!aligned8(uf_info->utfet))
        bad = "utfet is not aligned";
    else if (!aligned8(uf_info->utftt))
        bad = "utftt is not aligned";
    if (bad) {
        pr_err("%s: %s\n", fn, bad);
        return -EINVAL;
    }

    auto* uccf = static_cast<ucc_fast_channel*>(kzalloc(sizeof(ucc_fast_channel), GFP_KERNEL));
    if (!uccf) {
        pr_err("%s: Cannot allocate private data\n", fn);
        return -ENOMEM;
    }
    uccf->ucc_fast_tx_virtual_fifo_base_offset = -1;
    uccf->ucc_fast_rx_virtual_fifo_base_offset = -1;
    uccf->uf_info = uf_info;
    uccf->uf_regs = static_cast<ucc_fast __iomem*>(ioremap(uf_info->regs, UCC_FAST_REGS_SIZE));
    if (!uccf->uf_regs) {
        pr_err("%s: Cannot map UCC registers\n", fn);
        kfree(uccf);
        return -ENOMEM;
    }
    ucc_fast __iomem* regs = uccf->uf_regs;
    uccf->p_ucce = &regs->ucce;
    uccf->p_uccm = &regs->uccm;

    int ret = ucc_set_type(unsigned(uf_info->ucc_num), UCC_SPEED_TYPE_FAST);
    if (ret) {
        pr_err("%s: cannot set UCC type\n", fn);
        free_channel(uccf);
        return ret;
    }

    uccf->mrblr = uf_info->max_rx_buf_length;
    u32 gumr = uf_info->ttx_trx | uf_info->tcrc | uf_info->synl | uf_info->mode | uf_info->tenc | uf_info->renc;
    if (uf_info->tci)
        gumr |= UCC_FAST_GUMR_TCI;
    if (uf_info->cdp)
        gumr |= UCC_FAST_GUMR_CDP;
    if (uf_info->ctsp)
        gumr |= UCC_FAST_GUMR_CTSP;
    if (uf_info->cds)
        gumr |= UCC_FAST_GUMR_CDS;
    if (uf_info->ctss)
        gumr |= UCC_FAST_GUMR_CTSS;
    if (uf_info->txsy)
        gumr |= UCC_FAST_GUMR_TXSY;
    if (uf_info->rsyn)
        gumr |= UCC_FAST_GUMR_RSYN;
    if (uf_info->rtsm)
        gumr |= UCC_FAST_GUMR_RTSM;
    if (uf_info->revd)
        gumr |= UCC_FAST_GUMR_REVD;
    out_be32(&regs->gumr, gumr);

    uccf->ucc_fast_tx_virtual_fifo_base_offset = cpm_muram_alloc(uf_info->utfs, UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT);
    if (uccf->ucc_fast_tx_virtual_fifo_base_offset < 0) {
        pr_err("%s: cannot allocate MURAM for TX FIFO\n", fn);
        free_channel(uccf);
        return -ENOMEM;
    }
    uccf->ucc_fast_rx_virtual_fifo_base_offset =
        cpm_muram_alloc(uf_info->urfs + UCC_FAST_RECEIVE_VIRTUAL_FIFO_SIZE_FUDGE_FACTOR,
                        UCC_FAST_VIRT_FIFO_REGS_ALIGNMENT);
    if (uccf->ucc_fast_rx_virtual_fifo_base_offset < 0) {
        pr_err("%s: cannot allocate MURAM for RX FIFO\n", fn);
        free_channel(uccf);
        return -ENOMEM;
    }

    out_be16(&regs->urfs, uf_info->urfs);
    out_be16(&regs->urfet, uf_info->urfet);
    out_be16(&regs->urfset, uf_info->urfset);
    out_be16(&regs->utfs, uf_info->utfs);
    out_be16(&regs->utfet, uf_info->utfet);
    out_be16(&regs->utftt, uf_info->utftt);
    out_be32(&regs->utfb, u32(uccf->ucc_fast_tx_virtual_fifo_base_offset));
    out_be32(&regs->urfb, u32(uccf->ucc_fast_rx_virtual_fifo_base_offset));

    unsigned ucc = unsigned(uf_info->ucc_num);
    ucc_mux_set_grant_tsa_bkpt(ucc, uf_info->grant_support, UCC_GRANT_MASK);
    ucc_mux_set_grant_tsa_bkpt(ucc, uf_info->brkpt_support, UCC_BKPT_MASK);
    ucc_mux_set_grant_tsa_bkpt(ucc, uf_info->tsa, UCC_TSA_MASK);

    if (!uf_info->tsa) {
        if (uf_info->rx_clock != QE_CLK_NONE &&
            ucc_set_qe_mux_rxtx(ucc, qe_clock(uf_info->rx_clock), COMM_DIR_RX)) {
            pr_err("%s: illegal value for RX clock\n", fn);
            free_channel(uccf);
            return -EINVAL;
        }
        if (uf_info->tx_clock != QE_CLK_NONE &&
            ucc_set_qe_mux_rxtx(ucc, qe_clock(uf_info->tx_clock), COMM_DIR_TX)) {
            pr_err("%s: illegal value for TX clock\n", fn);
            free_channel(uccf);
            return -EINVAL;
        }
    } else {
        unsigned tdm = unsigned(uf_info->tdm_num);
        struct {
            int clock;
            bool sync;
            comm_dir dir;
        } routes[] = {
            {uf_info->rx_clock, false, COMM_DIR_RX},
            {uf_info->tx_clock, false, COMM_DIR_TX},
            {uf_info->rx_sync, true, COMM_DIR_RX},
            {uf_info->tx_sync, true, COMM_DIR_TX},
        };
        for (auto& r : routes) {
            if (r.clock == QE_CLK_NONE)
                continue;
            int err = r.sync ? ucc_set_tdm_rxtx_sync(tdm, qe_clock(r.clock), r.dir)
                             : ucc_set_tdm_rxtx_clk(tdm, qe_clock(r.clock), r.dir);
            if (err) {
                // Written without the line ending, as the UCC's own set-up
                // reports them.
                pr_err("%s: %s", fn, r.dir == COMM_DIR_RX ? "illegal value for RX clock" : "illegal value for TX clock");
                free_channel(uccf);
                return -EINVAL;
            }
        }
    }

    out_be32(&regs->uccm, uf_info->uccm_mask);
    out_be32(&regs->ucce, 0xffffffff);
    *uccf_ret = uccf;
    return 0;
}

void ucc_fast_free(ucc_fast_channel* uccf)
{
    if (!uccf)
        return;
    free_channel(uccf);
}

}  // namespace orvek
