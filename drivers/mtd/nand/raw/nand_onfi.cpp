// The ONFI and JEDEC parameter pages: reading the redundant copies,
// validating them by CRC-16 (with bit-wise majority recovery for ONFI),
// and filling the chip's organisation, ECC requirement and feature
// knowledge from the page, plus the short ONFI summary the timing choice
// uses.
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internals.h"
#include "nand_makers.h"

namespace orvek {

namespace {

// Both detection routines probe the chip with READ ID and, when the signature matches, read up to
// three copies of a parameter page, accept one whose CRC holds and decode it into the chip's
// organisation, options, ECC requirement and parameters. They share the copy reader, the model
// string step and the geometry filling; the ONFI path can also rebuild a page from three bad
// copies, lets the maker code adjust it and may go on to the extended page. Each returns 1 when
// the chip was identified, 0 when it was not, and -ENOMEM when an allocation fails.
constexpr unsigned ONFI_PAGE = 256;
constexpr unsigned JEDEC_PAGE = 512;

// Each byte is widened to u32 before its shift; a plain u8 would promote to int, and a top byte of
// 0x80 or more shifted by 24 would not fit.
u32 le32_at(const u8* p, unsigned off)
{
    return u32(p[off]) | u32(p[off + 1]) << 8 | u32(p[off + 2]) << 16 | u32(p[off + 3]) << 24;
}

// Rounds down to a power of two: 100 has 25 leading zeros, so the result is 1 << 6 = 64. Zero is
// handled apart because __builtin_clz(0) is undefined.
u32 pow2_floor(u32 v) { return v ? 1u << (31 - __builtin_clz(v)) : 0; }

void set_feature(unsigned long* list, int f) { list[f / BITS_PER_LONG] |= 1ul << (f % BITS_PER_LONG); }

// Copy n of a parameter page: the first comes with READ PARAMETER PAGE, the
// others continue the data stream (or are reached by a column change).
int read_param_copy(nand_chip* chip, u8 addr, u8* buf, unsigned size, unsigned n)
{
    if (n == 0)
        return nand_read_param_page_op(chip, addr, buf, size);
    // Continuing the stream relies on the previous copy having been read just before. Otherwise
    // the copy is addressed by its column, so ONFI copy 2 starts at 256 * 2 = 512.
    if (!nand_has_exec_op(chip) || chip->controller->supported_op.data_only_read)
        return nand_read_data_op(chip, buf, size, true, false);
    return nand_change_read_column_op(chip, size * n, buf, size, true);
}

// The model string from the page's 20 bytes of model text.
int take_model(nand_chip* chip, u8* page)
{
    sanitize_string(page + 32, 12);
    sanitize_string(page + 44, 20);
    // The duplicate outlives the page buffer, which the detection routines free before returning;
    // the chip keeps it in parameters.model.
    char* model = kstrdup(reinterpret_cast<char*>(page + 44), GFP_KERNEL);
    if (!model)
        return -ENOMEM;
    chip->parameters.model = model;
    return 0;
}

// Organisation common to both pages.
void fill_geometry(nand_chip* chip, const u8* p, u32 planes_shift)
{
    nand_memory_organization& m = chip->base.memorg;
    mtd_device* mtd = nand_to_mtd(chip);
    m.pagesize = le32_at(p, 80);
    mtd->writesize = m.pagesize;
    m.pages_per_eraseblock = pow2_floor(le32_at(p, 92));
    mtd->erasesize = m.pages_per_eraseblock * m.pagesize;
    m.oobsize = get_unaligned_le16(p + 84);
    mtd->oobsize = m.oobsize;
    m.luns_per_target = p[100];
    m.planes_per_lun = 1u << (planes_shift & 31);
    m.eraseblocks_per_lun = pow2_floor(le32_at(p, 96));
    // The cell kind is the page's too: nothing else gives it for chips
    // identified by their parameter page.
    m.bits_per_cell = p[102];
    // Bit 0 of the feature word marks a 16-bit bus; from then on nand_fill_column_cycles counts
    // columns in words.
    if (get_unaligned_le16(p + 6) & 1)
        chip->options |= NAND_OPT_BUS16;
}

// The ECC section of the ONFI extended parameter page.
int onfi_ext_page(nand_chip* chip, const u8* p)
{
    // The length field counts units of 16 bytes, so 3 means 48. Below 32 there is no room for the
    // header and section table, which end where the first section starts.
    unsigned len = unsigned(get_unaligned_le16(p + 12)) * 16;
    if (len < 32)
        return -EINVAL;
    u8* ep = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    if (!ep)
        return -ENOMEM;
    // The extended page lies behind all the redundant copies: with p[14] = 3 it starts at column
    // 768.
    int ret = nand_change_read_column_op(chip, ONFI_PAGE * p[14], ep, len, true);
    if (ret)
        goto out;
    ret = -EINVAL;
    if (onfi_crc16(0x4f4e, ep + 2, len - 2) != get_unaligned_le16(ep + 0) || memcmp(ep + 2, "EPPS", 4))
        goto out;
    {
        unsigned off = 32;
        // The table at byte 16 holds eight pairs of type and length, the length again in 16-byte
        // units. Sections lie back to back, so skipped ones must still advance off.
        for (unsigned i = 0; i < 8; ++i) {
            u8 type = ep[16 + 2 * i];
            unsigned slen = unsigned(ep[17 + 2 * i]) * 16;
            if (off + slen > len)
                goto out;
            if (type == 2) {
                const u8* ecc = ep + off;
                if (slen < 8 || !ecc[1])
                    goto out;
                // The codeword size is stored as an exponent: 9 gives 512 and 10 gives 1024. An
                // exponent of 32 or more becomes 0, since the shift would be undefined.
                nand_set_ecc_requirement(chip, ecc[0], ecc[1] < 32 ? 1u << ecc[1] : 0);
                ret = 0;
                goto out;
            }
            off += slen;
        }
    }
out:
    kfree(ep);
    return ret;
}

}  // namespace

u16 onfi_crc16(u16 crc, const u8* p, size_t len)
{
    while (len--) {
        // The CRC runs from the top bit down with no final inversion. From crc 0 and the single
        // byte 0x01, seven shifts reach 0x8000 and the eighth yields 0x8005.
        crc = u16(crc ^ (u16(*p++) << 8));
        for (int i = 0; i < 8; ++i)
            crc = u16((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
    }
    return crc;
}

int nand_onfi_detect(nand_chip* chip)
{
    u8 sig[4];
    if (nand_readid_op(chip, 0x20, sig, 4) || memcmp(sig, "ONFI", 4))
        return 0;
    // All three copies stay in memory together because the majority vote needs them side by side.
    u8* pages = static_cast<u8*>(kzalloc(3 * ONFI_PAGE, GFP_KERNEL));
    if (!pages)
        return -ENOMEM;
    int ret = 0;
    u8* p = nullptr;
    for (unsigned i = 0; i < 3; ++i) {
        u8* copy = pages + i * ONFI_PAGE;
        if (read_param_copy(chip, 0, copy, ONFI_PAGE, i))
            goto free_pages;
        if (onfi_crc16(0x4f4e, copy, 254) == get_unaligned_le16(copy + 254)) {
            p = copy;
            break;
        }
    }
    if (!p) {
        pr_warn("nand: Could not find a valid ONFI parameter page, trying bit-wise majority to recover it\n");
        // A bit survives when at least two copies have it: 1100, 1010 and 1001 give 1000. The
        // result replaces the first copy and must pass the CRC itself, as two copies can share a
        // wrong bit.
        for (unsigned j = 0; j < ONFI_PAGE; ++j) {
            u8 a = pages[j], b = pages[ONFI_PAGE + j], c = pages[2 * ONFI_PAGE + j];
            pages[j] = u8((a & b) | (a & c) | (b & c));
        }
        if (onfi_crc16(0x4f4e, pages, 254) != get_unaligned_le16(pages + 254)) {
            pr_err("nand: ONFI parameter recovery failed, aborting\n");
            goto free_pages;
        }
        p = pages;
    }
    {
        // The maker hook runs before any field is decoded, and the CRC is not checked again after
        // it.
        const nand_manufacturer_desc* maker = chip->manufacturer.desc;
        if (maker && maker->ops && maker->ops->fixup_onfi_param_page)
            maker->ops->fixup_onfi_param_page(chip, p);
    }
    {
        u16 rev = get_unaligned_le16(p + 4);
        // The highest revision bit set wins: 0x0e has bits 1, 2 and 3 and yields 21.
        int version = rev & (1 << 5)   ? 23
                      : rev & (1 << 4) ? 22
                      : rev & (1 << 3) ? 21
                      : rev & (1 << 2) ? 20
                      : rev & (1 << 1) ? 10
                                       : 0;
        if (!version) {
            pr_info("nand: unsupported ONFI version: %d\n", rev);
            goto free_pages;
        }
        ret = take_model(chip, p);
        if (ret)
            goto free_pages;
        fill_geometry(chip, p, p[113]);
        chip->base.memorg.max_bad_eraseblocks_per_lun = le32_at(p, 96);
        u16 features = get_unaligned_le16(p + 6);
        // A value of 0xff here sends the search to the extended page; a failure there is only
        // logged and the chip still counts as detected.
        if (p[112] != 0xff) {
            nand_set_ecc_requirement(chip, p[112], 512);
        } else if (version >= 21 && (features & (1 << 7))) {
            nand_legacy_adjust_cmdfunc(chip);
            if (onfi_ext_page(chip, p))
                pr_warn("nand: Failed to detect ONFI extended param page\n");
        } else {
            pr_warn("nand: Could not retrieve ONFI ECC requirements\n");
        }
        u16 opt = get_unaligned_le16(p + 8);
        if (opt & (1 << 2)) {
            chip->parameters.supports_set_get_features = true;
            set_feature(chip->parameters.set_feature_list, ONFI_FEATURE_ADDR_TIMING_MODE);
            set_feature(chip->parameters.get_feature_list, ONFI_FEATURE_ADDR_TIMING_MODE);
        }
        if (opt & (1 << 1))
            chip->parameters.supports_read_cache = true;
        onfi_params* op = static_cast<onfi_params*>(kzalloc(sizeof(onfi_params), GFP_KERNEL));
        if (!op) {
            // The model string was already handed to the chip, so it is taken back before failing.
            kfree(chip->parameters.model);
            chip->parameters.model = nullptr;
            ret = -ENOMEM;
            goto free_pages;
        }
        op->version = version;
        op->tPROG = get_unaligned_le16(p + 133);
        op->tBERS = get_unaligned_le16(p + 135);
        op->tR = get_unaligned_le16(p + 137);
        op->tCCS = get_unaligned_le16(p + 139);
        op->fast_tCAD = p[143] & 1;
        op->sdr_timing_modes = get_unaligned_le16(p + 129);
        op->nvddr_timing_modes = (features & (1 << 5)) ? p[141] : 0;
        op->vendor_revision = get_unaligned_le16(p + 164);
        memcpy(op->vendor, p + 166, sizeof op->vendor);
        chip->parameters.onfi = op;
        ret = 1;
    }
free_pages:
    kfree(pages);
    return ret;
}

int nand_jedec_detect(nand_chip* chip)
{
    u8 sig[5];
    if (nand_readid_op(chip, 0x40, sig, 5) || memcmp(sig, "JEDEC", 5))
        return 0;
    u8* p = static_cast<u8*>(kzalloc(JEDEC_PAGE, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    int ret = 0;
    bool valid = false;
    // One buffer is enough here, because a bad copy is simply overwritten by the next and no vote
    // takes place.
    for (unsigned i = 0; i < 3 && !valid; ++i) {
        if (read_param_copy(chip, 0x40, p, JEDEC_PAGE, i))
            goto out;
        valid = onfi_crc16(0x4f4e, p, 510) == get_unaligned_le16(p + 510);
    }
    if (!valid) {
        pr_err("nand: Could not find valid JEDEC parameter page; aborting\n");
        goto out;
    }
    {
        u16 rev = get_unaligned_le16(p + 4);
        if (!(rev & ((1 << 1) | (1 << 2)))) {
            pr_info("nand: unsupported JEDEC version: %d\n", rev);
            goto out;
        }
        ret = take_model(chip, p);
        if (ret)
            goto out;
        if (get_unaligned_le16(p + 8) & (1 << 1))
            chip->parameters.supports_read_cache = true;
        fill_geometry(chip, p, p[104]);
        const u8* ecc = p + 211;
        // Exponents below 9, meaning codewords under 512 bytes, are rejected with a warning, yet
        // detection still succeeds.
        if (ecc[1] >= 9)
            nand_set_ecc_requirement(chip, ecc[0], ecc[1] < 32 ? 1u << ecc[1] : 0);
        else
            pr_warn("nand: Invalid codeword size\n");
        ret = 1;
    }
out:
    kfree(p);
    return ret;
}

}  // namespace orvek
