// The Freescale DDR controller's ECC error reporting: the controller's rows
// from its chip-select bounds, the error registers taken over from the
// boot loader, and each single- or multi-bit error decoded (the faulty data
// or ECC bit of a single-bit error found from the ECC check table) and
// reported to the memory-controller core.
#include <orvek/edac.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/ioport.h>
#include <orvek/mm.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>

#include "fsl_ddr_edac.h"

namespace orvek {

namespace {

// Byte offsets into the register block mapped at mc_vbase. The bounds registers start at CS_BNDS_0
// and lie 8 bytes apart, so row 3 is read at 0x018.
constexpr u32 CS_BNDS_0 = 0x000;
constexpr u32 SDRAM_CFG = 0x110;
constexpr u32 CAPTURE_DATA_HI = 0xe20;
constexpr u32 CAPTURE_DATA_LO = 0xe24;
constexpr u32 CAPTURE_ECC = 0xe28;
constexpr u32 ERR_DETECT = 0xe40;
constexpr u32 ERR_DISABLE = 0xe44;
constexpr u32 ERR_INT_EN = 0xe48;
constexpr u32 CAPTURE_ADDRESS = 0xe50;
constexpr u32 CAPTURE_EXT_ADDRESS = 0xe54;
constexpr u32 ERR_SBE = 0xe58;

constexpr u32 DSC_ECC_EN = 0x20000000;
constexpr u32 DSC_RD_EN = 0x10000000;
constexpr u32 DSC_SDTYPE_MASK = 0x07000000;
constexpr u32 DSC_SDTYPE_DDR = 0x02000000;
constexpr u32 DSC_SDTYPE_DDR2 = 0x03000000;
constexpr u32 DSC_SDTYPE_DDR3 = 0x07000000;
constexpr u32 DSC_SDTYPE_DDR4 = 0x05000000;
constexpr u32 DSC_DBW_MASK = 0x00180000;
constexpr u32 DSC_X32_EN = 0x00000020;

constexpr u32 DDR_EDE_SBE = 0x4;
constexpr u32 DDR_EDE_MBE = 0x8;
constexpr u32 DDR_EIE_SBEE = 0x4;
constexpr u32 DDR_EIE_MBEE = 0x8;
constexpr u32 CSBNDS_SA = 0xffff0000;
constexpr u32 CSBNDS_EA = 0x0000ffff;

const char* const EDAC_MOD_STR = "fsl_ddr_edac";

u32 orig_ddr_err_disable;
u32 orig_ddr_err_sbe;
int edac_mc_idx;

// The ECC check table: ECC bit i is the parity of (high AND pair i's first
// mask) XOR (low AND pair i's second mask).
constexpr u32 ecc_table[16] = {
    0xf00fe11e, 0xc33c0ff7, 0x00ff00ff, 0x00fff0ff, 0x0f0f0f0f, 0x0f0fff00, 0x11113333, 0x7777000f,
    0x22224444, 0x8888222f, 0x44448888, 0xffff4441, 0x8888ffff, 0x11118882, 0xffff1111, 0x22221114,
};

// Reads one register in the controller's byte order, which need not be the CPU's. Both mc_vbase
// and little_endian must be set before the first call; the probe does so.
u32 ddr_in32(fsl_mc_pdata* pdata, u32 off)
{
    auto* p = reinterpret_cast<volatile u32*>(static_cast<u8*>(pdata->mc_vbase) + off);
    return pdata->little_endian ? in_le32(p) : in_be32(p);
}

void ddr_out32(fsl_mc_pdata* pdata, u32 off, u32 value)
{
    auto* p = reinterpret_cast<volatile u32*>(static_cast<u8*>(pdata->mc_vbase) + off);
    if (pdata->little_endian)
        out_le32(p, value);
    else
        out_be32(p, value);
}

// The syndrome of data bit `bit` (0 to 63; 32 to 63 in the high word).
u8 syndrome_from_bit(unsigned bit)
{
    u8 syndromes = 0;
    for (unsigned i = 0; i < 8; i++) {
        // Bits 32 to 63 are looked up in the first mask of each pair, bits 0 to 31 in the second.
        // Data bit 0 is in the second masks of pairs 0, 1, 3, 4 and 5, so its syndrome is 0x3b;
        // data bit 32 is in the first masks of pairs 1, 2, 3, 6 and 7, giving 0xce.
        u32 mask = bit >= 32 ? ecc_table[i * 2] : ecc_table[i * 2 + 1];
        if (mask & (1u << (bit % 32)))
            syndromes |= u8(1u << i);
    }
    return syndromes;
}

// Sets at most one of the two outputs. Both stay -1 when the computed and captured ECC agree,
// because every data bit is in at least one mask and so has a non-zero syndrome.
void sbe_ecc_decode(u32 cap_high, u32 cap_low, u32 cap_ecc, int* bad_data_bit, int* bad_ecc_bit)
{
    *bad_data_bit = -1;
    *bad_ecc_bit = -1;
    // A wrong data bit changes exactly the ECC bits whose masks contain it, so the XOR of both ECC
    // values is that bit's syndrome: a difference of 0x3b points to data bit 0.
    u8 syndrome = u8(fsl_ddr_calculate_ecc(cap_high, cap_low) ^ cap_ecc);
    for (unsigned i = 0; i < 64; i++) {
        if (syndrome == syndrome_from_bit(i)) {
            *bad_data_bit = int(i);
            return;
        }
    }
    // No data bit matches, so the difference is put down to the ECC byte itself, lowest set bit
    // first: 0x04 gives ECC bit 2.
    for (unsigned i = 0; i < 8; i++) {
        if ((syndrome >> i) & 1) {
            *bad_ecc_bit = int(i);
            return;
        }
    }
}

// The line is requested as shared, so an interrupt that finds the detect register empty is left to
// the other devices on it.
irqreturn_t fsl_mc_isr(int, void* dev_id)
{
    auto* mci = static_cast<mem_ctl_info*>(dev_id);
    auto* pdata = static_cast<fsl_mc_pdata*>(mci->pvt_info);
    if (!ddr_in32(pdata, ERR_DETECT))
        return IRQ_RET_NONE;
    fsl_mc_check(mci);
    return IRQ_RET_HANDLED;
}

// Fills the rows before the controller is registered; fsl_mc_check later finds the failing row by
// these page ranges. Type and width come from one register, so all populated rows share them.
void fsl_ddr_init_csrows(mem_ctl_info* mci)
{
    auto* pdata = static_cast<fsl_mc_pdata*>(mci->pvt_info);
    u32 sdram_ctl = ddr_in32(pdata, SDRAM_CFG);
    mem_type mtype;
    switch (sdram_ctl & DSC_SDTYPE_MASK) {
    case DSC_SDTYPE_DDR: mtype = (sdram_ctl & DSC_RD_EN) ? MEM_RDDR : MEM_DDR; break;
    case DSC_SDTYPE_DDR2: mtype = (sdram_ctl & DSC_RD_EN) ? MEM_RDDR2 : MEM_DDR2; break;
    case DSC_SDTYPE_DDR3: mtype = (sdram_ctl & DSC_RD_EN) ? MEM_RDDR3 : MEM_DDR3; break;
    case DSC_SDTYPE_DDR4: mtype = (sdram_ctl & DSC_RD_EN) ? MEM_RDDR4 : MEM_DDR4; break;
    default: mtype = MEM_UNKNOWN; break;
    }
    for (unsigned index = 0; index < mci->nr_csrows; index++) {
        csrow_info* csrow = mci->csrows[index];
        dimm_info* dimm = csrow->channels[0]->dimm;
        u32 cs_bnds = ddr_in32(pdata, CS_BNDS_0 + index * 8);
        u32 start = (cs_bnds & CSBNDS_SA) >> 16;
        u32 end = cs_bnds & CSBNDS_EA;
        if (start == end)
            continue;
        // 16 MiB units become 4 KiB pages.
        csrow->first_page = start << 12;
        // The end bound is inclusive, so the low 12 bits are filled with ones. Bounds of
        // 0x0020003f give pages 0x20000 to 0x3ffff, which is 0x20000 pages or 512 MiB.
        csrow->last_page = (end << 12) | 0xfff;
        dimm->nr_pages = u32(csrow->last_page - csrow->first_page + 1);
        dimm->grain = 8;
        dimm->mtype = mtype;
        dimm->dtype = (sdram_ctl & DSC_X32_EN) ? DEV_X32 : DEV_UNKNOWN;
        dimm->edac_mode = EDAC_SECDED;
    }
}

const attribute_group* fsl_ddr_dev_groups[] = {nullptr, nullptr};
attribute* fsl_ddr_dev_attrs[] = {nullptr};
const attribute_group fsl_ddr_dev_group = {.attrs = fsl_ddr_dev_attrs};

}  // namespace

u8 fsl_ddr_calculate_ecc(u32 high, u32 low)
{
    u8 ecc = 0;
    for (unsigned i = 0; i < 8; i++) {
        // XOR keeps the combined parity of the two masked words, so one popcount covers all 64
        // data bits. High 0 with low 1 yields 0x3b, the syndrome of data bit 0.
        u32 bits = (high & ecc_table[i * 2]) ^ (low & ecc_table[i * 2 + 1]);
        ecc |= u8((__builtin_popcount(bits) & 1) << i);
    }
    return ecc;
}

void fsl_mc_check(mem_ctl_info* mci)
{
    auto* pdata = static_cast<fsl_mc_pdata*>(mci->pvt_info);
    u32 err_detect = ddr_in32(pdata, ERR_DETECT);
    if (!err_detect)
        return;
    printk(KERN_ERR "EDAC FSL_DDR MC%d: Err Detect Register: %#8.8x\n", mci->mc_idx, err_detect);
    if (!(err_detect & (DDR_EDE_SBE | DDR_EDE_MBE))) {
        ddr_out32(pdata, ERR_DETECT, err_detect);
        return;
    }
    u32 syndrome = ddr_in32(pdata, CAPTURE_ECC);
    bool bus_64 = (ddr_in32(pdata, SDRAM_CFG) & DSC_DBW_MASK) == 0;
    // For a 64-bit bus 8 ECC bits are kept. Otherwise 16 are kept and the bit search below is
    // skipped, as the check table describes a 64-bit word.
    syndrome &= bus_64 ? 0xff : 0xffff;
    // The extension register supplies address bits 32 and up: 0x1 and 0x23456789 make 0x123456789,
    // which with 4 KiB pages is page 0x123456, offset 0x789.
    u64 err_addr = (u64(ddr_in32(pdata, CAPTURE_EXT_ADDRESS)) << 32) | ddr_in32(pdata, CAPTURE_ADDRESS);
    u32 pfn = u32(err_addr >> PAGE_SHIFT);
    // The row ranges were built in 4 KiB pages and are compared with pfn directly. If none
    // contains it, row_index ends at nr_csrows.
    unsigned row_index = 0;
    for (; row_index < mci->nr_csrows; row_index++) {
        csrow_info* csrow = mci->csrows[row_index];
        if (pfn >= csrow->first_page && pfn <= csrow->last_page)
            break;
    }
    u32 cap_high = ddr_in32(pdata, CAPTURE_DATA_HI);
    u32 cap_low = ddr_in32(pdata, CAPTURE_DATA_LO);
    if (bus_64 && (err_detect & DDR_EDE_SBE)) {
        int bad_data_bit, bad_ecc_bit;
        sbe_ecc_decode(cap_high, cap_low, syndrome, &bad_data_bit, &bad_ecc_bit);
        // Starts from the captured values and flips the bit found, which gives what should have
        // been read: data bit 35 flips bit 3 of the high word.
        u32 expected_high = cap_high, expected_low = cap_low, expected_ecc = syndrome;
        if (bad_data_bit != -1) {
            printk(KERN_ERR "EDAC FSL_DDR MC%d: Faulty Data bit: %d\n", mci->mc_idx, bad_data_bit);
            if (bad_data_bit >= 32)
                expected_high ^= 1u << (bad_data_bit - 32);
            else
                expected_low ^= 1u << bad_data_bit;
        } else if (bad_ecc_bit != -1) {
            printk(KERN_ERR "EDAC FSL_DDR MC%d: Faulty ECC bit: %d\n", mci->mc_idx, bad_ecc_bit);
            expected_ecc ^= 1u << bad_ecc_bit;
        }
        printk(KERN_ERR "EDAC FSL_DDR MC%d: Expected Data / ECC:\t%#8.8x_%08x / %#2.2x\n", mci->mc_idx,
               expected_high, expected_low, expected_ecc);
    }
    printk(KERN_ERR "EDAC FSL_DDR MC%d: Captured Data / ECC:\t%#8.8x_%08x / %#2.2x\n", mci->mc_idx, cap_high, cap_low,
           syndrome);
    printk(KERN_ERR "EDAC FSL_DDR MC%d: Err addr: %#8.8llx\n", mci->mc_idx, static_cast<unsigned long long>(err_addr));
    printk(KERN_ERR "EDAC FSL_DDR MC%d: PFN: %#8.8x\n", mci->mc_idx, pfn);
    if (row_index == mci->nr_csrows)
        printk(KERN_ERR "EDAC FSL_DDR MC%d: PFN out of range!\n", mci->mc_idx);
    // Both kinds can be latched at once, so the two tests are independent and each reports one
    // error, on channel 0, the only one.
    if (err_detect & DDR_EDE_SBE)
        edac_mc_handle_error(HW_EVENT_ERR_CORRECTED, mci, 1, pfn, err_addr & ~PAGE_MASK, syndrome, int(row_index), 0,
                             -1, mci->ctl_name, "");
    if (err_detect & DDR_EDE_MBE)
        edac_mc_handle_error(HW_EVENT_ERR_UNCORRECTED, mci, 1, pfn, err_addr & ~PAGE_MASK, syndrome,
                             int(row_index), 0, -1, mci->ctl_name, "");
    // Written back after the capture registers were read and reported. The value holds only the
    // bits seen at the start, so a different cause that appears meanwhile is not acknowledged
    // here.
    ddr_out32(pdata, ERR_DETECT, err_detect);
}

int fsl_mc_err_probe(platform_device* op)
{
    // The region, mapping and interrupt taken from here on join this group, so the error path can
    // drop them with a single call.
    void* group = devres_open_group(&op->dev, reinterpret_cast<void*>(fsl_mc_err_probe), GFP_KERNEL);
    if (!group)
        return -ENOMEM;
    // Four chip selects by one channel. fsl_ddr_init_csrows relies on this shape when it takes
    // channel 0 of each row.
    edac_mc_layer layers[2] = {{EDAC_MC_LAYER_CHIP_SELECT, 4, true}, {EDAC_MC_LAYER_CHANNEL, 1, false}};
    mem_ctl_info* mci = edac_mc_alloc(unsigned(edac_mc_idx), 2, layers, sizeof(fsl_mc_pdata));
    if (!mci) {
        devres_release_group(&op->dev, group);
        return -ENOMEM;
    }
    auto* pdata = static_cast<fsl_mc_pdata*>(mci->pvt_info);
    pdata->name = "fsl_mc_err";
    mci->pdev = &op->dev;
    pdata->edac_idx = edac_mc_idx++;
    dev_set_drvdata(mci->pdev, mci);
    mci->ctl_name = pdata->name;
    mci->dev_name = pdata->name;
    pdata->little_endian = of_property_read_bool(op->dev.of_node, "little-endian");

    resource r;
    int res = of_address_to_resource(op->dev.of_node, 0, &r);
    if (res) {
        printk(KERN_ERR "%s: Unable to get resource for MC err regs\n", "fsl_mc_err_probe");
        goto err;
    }
    if (!__devm_request_region(&op->dev, &iomem_resource, r.start, resource_size(&r), pdata->name)) {
        printk(KERN_ERR "%s: Error while requesting mem region\n", "fsl_mc_err_probe");
        res = -EBUSY;
        goto err;
    }
    pdata->mc_vbase = devm_ioremap(&op->dev, r.start, resource_size(&r));
    if (!pdata->mc_vbase) {
        printk(KERN_ERR "%s: Unable to setup MC err regs\n", "fsl_mc_err_probe");
        res = -ENOMEM;
        goto err;
    }
    // The first register access, so it needs both the mapping and the byte order set above. With
    // ECC off the probe ends with -ENODEV.
    if (!(ddr_in32(pdata, SDRAM_CFG) & DSC_ECC_EN)) {
        printk(KERN_WARNING "%s: No ECC DIMMs discovered\n", "fsl_mc_err_probe");
        res = -ENODEV;
        goto err;
    }
    mci->mtype_cap = (1ul << MEM_DDR) | (1ul << MEM_RDDR) | (1ul << MEM_DDR2) | (1ul << MEM_RDDR2) |
                     (1ul << MEM_DDR3) | (1ul << MEM_RDDR3) | (1ul << MEM_DDR4) | (1ul << MEM_RDDR4);
    mci->edac_ctl_cap = EDAC_FLAG_NONE | EDAC_FLAG_SECDED;
    mci->edac_cap = EDAC_FLAG_SECDED;
    mci->mod_name = EDAC_MOD_STR;
    if (edac_op_state == EDAC_OPSTATE_POLL)
        mci->edac_check = fsl_mc_check;
    mci->ctl_page_to_phys = nullptr;
    mci->scrub_mode = SCRUB_SW_SRC;
    fsl_ddr_init_csrows(mci);

    // The old value must be read before 0 replaces it. Errors latched so far are then cleared, so
    // that the first report is not a leftover from before the probe.
    orig_ddr_err_disable = ddr_in32(pdata, ERR_DISABLE);
    ddr_out32(pdata, ERR_DISABLE, 0);
    ddr_out32(pdata, ERR_DETECT, ~0u);

    fsl_ddr_dev_groups[0] = &fsl_ddr_dev_group;
    res = edac_mc_add_mc_with_groups(mci, fsl_ddr_dev_groups);
    if (res)
        goto err;

    if (edac_op_state == EDAC_OPSTATE_INT) {
        ddr_out32(pdata, ERR_INT_EN, DDR_EIE_MBEE | DDR_EIE_SBEE);
        // Only the field under 0xff0000 is kept for remove; 0x10000 then puts 1 into that field
        // and 0 into the rest of the register.
        orig_ddr_err_sbe = ddr_in32(pdata, ERR_SBE) & 0xff0000;
        ddr_out32(pdata, ERR_SBE, 0x10000);
        pdata->irq = platform_get_irq(op, 0);
        res = pdata->irq < 0 ? pdata->irq
                             : devm_request_threaded_irq(&op->dev, unsigned(pdata->irq), fsl_mc_isr, nullptr,
                                                         IRQ_REQ_SHARED, "[EDAC] MC err", mci);
        if (res < 0) {
            printk(KERN_ERR "%s: Unable to request irq %d for FSL DDR DRAM ERR\n", "fsl_mc_err_probe", pdata->irq);
            res = -ENODEV;
            // The controller is already registered here, so it must leave the core before the
            // common error path frees its record.
            edac_mc_del_mc(&op->dev);
            goto err;
        }
        printk(KERN_INFO "%s acquired irq %d for MC\n", EDAC_MOD_STR, pdata->irq);
    }
    devres_remove_group(&op->dev, group);
    printk(KERN_INFO "%s MC err registered\n", EDAC_MOD_STR);
    return 0;
err:
    // The managed resources go while mci still exists, because its private part holds the address
    // of the mapping.
    devres_release_group(&op->dev, group);
    edac_mc_free(mci);
    return res;
}

int fsl_mc_err_remove(platform_device* op)
{
    auto* mci = static_cast<mem_ctl_info*>(dev_get_drvdata(&op->dev));
    auto* pdata = static_cast<fsl_mc_pdata*>(mci->pvt_info);
    // Interrupts are turned off at the controller before the handler is released. The register
    // writes all come before edac_mc_free, since pdata is part of the record.
    if (edac_op_state == EDAC_OPSTATE_INT)
        ddr_out32(pdata, ERR_INT_EN, 0);
    // The handler's record goes below: the line is released first.
    if (pdata->irq > 0)
        devm_free_irq(&op->dev, unsigned(pdata->irq), mci);
    ddr_out32(pdata, ERR_DISABLE, orig_ddr_err_disable);
    // The threshold was saved and replaced only when interrupts were used.
    if (edac_op_state == EDAC_OPSTATE_INT)
        ddr_out32(pdata, ERR_SBE, orig_ddr_err_sbe);
    edac_mc_del_mc(&op->dev);
    edac_mc_free(mci);
    return 0;
}

}  // namespace orvek
