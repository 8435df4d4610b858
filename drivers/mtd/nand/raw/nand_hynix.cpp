// Hynix chips: geometry, OOB and ECC needs from the ID bytes (with the
// JEDEC-style and older encodings), marker pages, timing and pairing hooks
// per model, and read-retry from the table the chip keeps in its OTP area.
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

#include "internals.h"
#include "nand_makers.h"

namespace orvek {

namespace {

constexpr u8 HYNIX_CMD_SET_PARAMS = 0x36;
constexpr u8 HYNIX_CMD_APPLY_PARAMS = 0x16;
constexpr unsigned HYNIX_OTP_PAGE = 0x21f;
// Room for a 16-byte header and 8 pairs of value sets of up to 48 bytes each: 16 + 8 * 2 * 48 =
// 784. The limit of 48 in hynix_mlc_1xnm_rr_init depends on this size.
constexpr unsigned HYNIX_OTP_BYTES = 784;
constexpr unsigned HYNIX_MAX_REGS = 8;

// Register addresses in the column order of the retry table; a chip that reports fewer registers
// uses the first ones.
const u8 hynix_retry_regs[HYNIX_MAX_REGS] = {0xcc, 0xbf, 0xaa, 0xab, 0xcd, 0xad, 0xae, 0xaf};

// One allocation holds the header and the values, stored row by row with nregs bytes per retry
// mode. The regs pointer refers to a static array and is not freed with the table.
struct hynix_retry_table {
    int nregs;
    const u8* regs;
    u8 values[];
};

// Per-chip data hung on manufacturer.priv, which owns the retry table. The pointer stays null on
// chips without one.
struct hynix_mfr_data {
    hynix_retry_table* read_retry;
};

// A failed read counts as "no JEDEC ID", so the caller falls back to the older encodings.
bool hynix_nand_has_valid_jedecid(nand_chip* chip)
{
    u8 jedecid[5] = {};
    int ret = nand_readid_op(chip, 0x40, jedecid, sizeof jedecid);
    return !ret && !memcmp(jedecid, "JEDEC", sizeof jedecid);
}

// The legacy branch returns 0 because cmdfunc yields no status to pass on.
int hynix_nand_cmd_op(nand_chip* chip, u8 cmd)
{
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {nand_op_cmd(cmd, 0)};
        nand_operation op = nand_operation_of(chip, instrs, 1);
        return nand_exec_op(chip, &op);
    }
    chip->legacy.cmdfunc(chip, cmd, -1, -1);
    return 0;
}

int hynix_nand_reg_write_op(nand_chip* chip, u8 addr, u8 val)
{
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {nand_op_addr(1, &addr, 0), nand_op_data_out(1, &val, 0, true)};
        nand_operation op = nand_operation_of(chip, instrs, 2);
        return nand_exec_op(chip, &op);
    }
    // The address is put in both bytes of the column, 0xcc becoming 0xcccc, so a sequencer that
    // sends two column cycles on an 8-bit bus repeats the same address.
    chip->legacy.cmdfunc(chip, unsigned(NAND_CMD_NONE), (int(addr) << 8) | addr, -1);
    chip->legacy.write_byte(chip, val);
    return 0;
}

hynix_mfr_data* hynix_of(nand_chip* chip) { return static_cast<hynix_mfr_data*>(chip->manufacturer.priv); }

// Loads one row of the table into the chip's registers, between the command that opens parameter
// setting and the one that applies it. With 8 registers, mode 2 uses values 16 to 23. The mode
// must be below chip->read_retries, as it is not checked here, and the table must exist, which
// holds because the hook is installed together with it.
int hynix_nand_setup_read_retry(nand_chip* chip, int retry_mode)
{
    hynix_retry_table* rr = hynix_of(chip)->read_retry;
    const u8* values = rr->values + retry_mode * rr->nregs;
    int ret = hynix_nand_cmd_op(chip, HYNIX_CMD_SET_PARAMS);
    if (ret)
        return ret;
    for (int i = 0; i < rr->nregs; ++i) {
        ret = hynix_nand_reg_write_op(chip, rr->regs[i], values[i]);
        if (ret)
            return ret;
    }
    return hynix_nand_cmd_op(chip, HYNIX_CMD_APPLY_PARAMS);
}

// Reads the 784-byte read-retry area of the OTP.
int hynix_read_rr_otp(nand_chip* chip, u8* buf)
{
    // Each step runs only if those before it succeeded, so the first error is the one returned.
    int ret = nand_reset_op(chip);
    if (!ret)
        ret = hynix_nand_cmd_op(chip, HYNIX_CMD_SET_PARAMS);
    if (!ret)
        ret = hynix_nand_reg_write_op(chip, 0x38, 0x52);
    static const u8 otp_cmds[] = {0x16, 0x17, 0x04, 0x19};
    for (u8 c : otp_cmds)
        if (!ret)
            ret = hynix_nand_cmd_op(chip, c);
    if (!ret)
        ret = nand_read_page_op(chip, HYNIX_OTP_PAGE, 0, buf, HYNIX_OTP_BYTES);
    // The page is in the buffer by now; from here on the chip is reset, register 0x38 is written
    // back to 0 and applied, and page 0 is opened without transferring data.
    if (!ret)
        ret = nand_reset_op(chip);
    if (!ret)
        ret = hynix_nand_cmd_op(chip, HYNIX_CMD_SET_PARAMS);
    if (!ret)
        ret = hynix_nand_reg_write_op(chip, 0x38, 0x00);
    if (!ret)
        ret = hynix_nand_cmd_op(chip, HYNIX_CMD_APPLY_PARAMS);
    if (!ret)
        ret = nand_read_page_op(chip, 0, 0, nullptr, 0);
    return ret;
}

// One value from 8 copies at stride apart: the first of copies 0-3 that
// more than 4 of the copies after it repeat.
int hynix_get_majority(const u8* in, unsigned stride, u8* out)
{
    for (unsigned i = 0; i < 4; ++i) {
        unsigned same = 0;
        for (unsigned j = i + 1; j < 8; ++j)
            if (in[j * stride] == in[i * stride])
                same++;
        // For copy 0 this means five of the seven later copies agree, so the value occurs at least
        // six times in eight. Without such agreement the output is left untouched and -EIO
        // returned.
        if (same > 4) {
            *out = in[i * stride];
            return 0;
        }
    }
    return -EIO;
}

int hynix_mlc_1xnm_rr_value(const u8* buf, unsigned nmodes, unsigned nregs, unsigned mode, unsigned reg,
                            bool inv, u8* val)
{
    // After the 16-byte header come eight pairs of sets, each a plain set followed by its inverted
    // twin. With 6 modes of 8 registers a set is 48 bytes, and mode 1, register 2 has offset 10:
    // its second plain copy is at 16 + 96 + 10 = 122, the inverted one at 170.
    unsigned size = nmodes * nregs;
    unsigned off = mode * nregs + reg;
    u8 tmp[8];
    for (unsigned k = 0; k < 8; ++k) {
        unsigned at = 16 + 2 * k * size + off + (inv ? size : 0);
        tmp[k] = buf[at];
    }
    int ret = hynix_get_majority(tmp, 1, val);
    // The vote is taken on the stored bytes and the winner is then complemented, so a stored 0x5a
    // yields 0xa5.
    if (!ret && inv)
        *val = u8(~*val);
    return ret;
}

int hynix_mlc_1xnm_rr_init(nand_chip* chip)
{
    u8* buf = static_cast<u8*>(kmalloc(HYNIX_OTP_BYTES, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    // Null from the start, so that the shared exit can free it on every path.
    hynix_retry_table* rr = nullptr;
    u8 nmodes, nregs;
    int ret = hynix_read_rr_otp(chip, buf);
    if (ret)
        goto out;
    // The header holds eight copies of the mode count, then eight of the register count.
    ret = hynix_get_majority(buf, 1, &nmodes);
    if (!ret)
        ret = hynix_get_majority(buf + 8, 1, &nregs);
    if (ret)
        goto out;
    // The counts come from the chip: a table the area or the register list
    // cannot hold is refused.
    if (nregs > HYNIX_MAX_REGS || unsigned(nmodes) * nregs > 48) {
        ret = -EINVAL;
        goto out;
    }
    rr = static_cast<hynix_retry_table*>(kzalloc(sizeof(hynix_retry_table) + size_t(nmodes) * nregs, GFP_KERNEL));
    if (!rr) {
        ret = -ENOMEM;
        goto out;
    }
    for (unsigned i = 0; i < nmodes; ++i) {
        for (unsigned j = 0; j < nregs; ++j) {
            u8* val = &rr->values[i * nregs + j];
            ret = hynix_mlc_1xnm_rr_value(buf, nmodes, nregs, i, j, false, val);
            // The inverted copies are a second chance for a value whose plain copies disagree; the
            // table is given up only when both votes fail.
            if (ret)
                ret = hynix_mlc_1xnm_rr_value(buf, nmodes, nregs, i, j, true, val);
            if (ret)
                goto out;
        }
    }
    // The table and its hook are published only once every value is in, so a failed attempt leaves
    // the chip without read-retry rather than with a partial table.
    rr->nregs = nregs;
    rr->regs = hynix_retry_regs;
    hynix_of(chip)->read_retry = rr;
    chip->ops.setup_read_retry = hynix_nand_setup_read_retry;
    chip->read_retries = nmodes;
    // Ownership has passed to the chip data; clearing the local pointer keeps the exit path from
    // freeing the live table.
    rr = nullptr;
out:
    kfree(rr);
    kfree(buf);
    return ret;
}

// Clearing the pointer at the end makes a repeated call harmless, and an absent structure is
// accepted too.
void hynix_nand_cleanup(nand_chip* chip)
{
    hynix_mfr_data* h = hynix_of(chip);
    if (!h)
        return;
    kfree(h->read_retry);
    kfree(h);
    chip->manufacturer.priv = nullptr;
}

int h27ucg8t2atrbc_choose_interface_config(nand_chip* chip, nand_interface_config* iface)
{
    return nand_choose_sdr_mode(chip, iface, 4);
}

int hynix_nand_init(nand_chip* chip)
{
    if (nand_is_slc(chip))
        chip->options |= NAND_OPT_BBM_PAGE0 | NAND_OPT_BBM_PAGE1;
    else
        chip->options |= NAND_OPT_BBM_LASTPAGE;
    auto* h = static_cast<hynix_mfr_data*>(kzalloc(sizeof(hynix_mfr_data), GFP_KERNEL));
    if (!h)
        return -ENOMEM;
    // Must precede the read-retry set-up, which stores its table through this pointer.
    chip->manufacturer.priv = h;
    const char* model = chip->parameters.model;
    // Comparing 15 characters makes this a prefix match, so longer model strings with the same
    // start qualify.
    if (model && !strncmp(model, "H27UCG8T2ATR-BC", 15))
        chip->ops.choose_interface_config = h27ucg8t2atrbc_choose_interface_config;
    if (model && !strncmp(model, "H27UCG8T2ETR-BC", 15)) {
        nand_to_mtd(chip)->pairing = &dist3_pairing_scheme;
        chip->options |= NAND_OPT_SCRAMBLE;
    }
    // Other chips finish here successfully, with no retry table.
    if (!hynix_nand_has_valid_jedecid(chip) || (chip->id.data[5] >> 4) != 4)
        return 0;
    int ret = 0;
    // A failed attempt frees what it allocated, so the second one starts afresh. If both fail, the
    // whole init fails and its data is released.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ret = hynix_mlc_1xnm_rr_init(chip);
        if (!ret)
            return 0;
    }
    pr_warn("nand: failed to initialize read-retry infrastructure\n");
    hynix_nand_cleanup(chip);
    return ret;
}

void hynix_nand_extract_oobsize(nand_chip* chip, bool valid_jedecid)
{
    u8 e = chip->id.data[3];
    // Joins bits 2 and 3 of the byte with bit 6 as the top bit. For 0xda this is 2 + 4 = 6, which
    // is 640 bytes in the older encoding; 0xa7 gives 1, or 1664 bytes in the JEDEC one.
    unsigned code = ((e >> 2) & 3) | ((e >> 4) & 4);
    static const u16 jedec_oob[8] = {2048, 1664, 1024, 640, 0, 0, 0, 0};
    static const u16 other_oob[8] = {128, 224, 448, 64, 32, 16, 640, 0};
    u16 oob = valid_jedecid ? jedec_oob[code] : other_oob[code];
    if (!oob)
        WARN(1, "Invalid OOB size");
    else
        nand_set_oobsize(chip, oob);
    nand_to_mtd(chip)->oobsize = chip->base.memorg.oobsize;
    // For this device code the size read above counts per 8 KiB of page, so 640 on a 16 KiB page
    // becomes 1280.
    if (!valid_jedecid && chip->id.data[1] == 0xde)
        nand_set_oobsize(chip, chip->base.memorg.oobsize * (chip->base.memorg.pagesize / 8192));
}

void hynix_nand_extract_ecc_requirements(nand_chip* chip, bool valid_jedecid)
{
    const u8* id = chip->id.data;
    // Three bits whose meaning depends on the encoding. Level 4 stands for 40 bits per 1024 bytes
    // with a JEDEC ID, but for 16 or 8 bits per 512 without one, depending on the low bits of byte
    // 5.
    unsigned level = (id[4] >> 4) & 7;
    if (valid_jedecid) {
        static const u8 strength[] = {0, 4, 24, 32, 40, 50, 60};
        if (level == 0) {
            nand_set_ecc_requirement(chip, 0, 0);
        } else if (level == 7) {
            WARN(1, "Invalid ECC requirements");
            nand_set_ecc_requirement(chip, 0, 1024);
        } else {
            nand_set_ecc_requirement(chip, strength[level], 1024);
        }
        return;
    }
    unsigned tech = id[5] & 7;
    if (tech <= 2) {
        if (level <= 4)
            nand_set_ecc_requirement(chip, 1u << level, 512);
        else if (level == 5)
            nand_set_ecc_requirement(chip, 24, 2048);
        else if (level == 6)
            nand_set_ecc_requirement(chip, 24, 1024);
        else {
            WARN(1, "Invalid ECC requirements");
            nand_set_ecc_requirement(chip, 0, 0);
        }
        return;
    }
    // Levels 1 to 4 give 1, 2, 4 and 8 bits per 512 bytes; levels 5 to 7 give 24, 32 and 40 per
    // 1024.
    if (level == 0)
        nand_set_ecc_requirement(chip, 0, 0);
    else if (level <= 4)
        nand_set_ecc_requirement(chip, 1u << (level - 1), 512);
    else
        nand_set_ecc_requirement(chip, 8 * (level - 2), 1024);
}

void hynix_nand_decode_id(nand_chip* chip)
{
    // Short IDs lack byte 5, which the decoding below needs, and SLC chips use the common layout.
    if (chip->id.len < 6 || nand_is_slc(chip)) {
        nand_decode_ext_id(chip);
        return;
    }
    u8 e = chip->id.data[3];
    nand_set_pagesize(chip, 2048u << (e & 3));
    unsigned t = (e >> 4) & 3;
    u32 block;
    // Bit 7 selects the large range, 1 to 8 MiB; without it the sizes are 128, 256, 512 and, out
    // of step, 768 KiB. For 0xda the result is 1 MiB << 1 = 2 MiB.
    if (e & 0x80)
        block = (1024u * 1024) << t;
    else if (t == 3)
        block = 768u * 1024;
    else
        block = (128u * 1024) << t;
    nand_set_blocksize(chip, block);
    bool valid_jedecid = hynix_nand_has_valid_jedecid(chip);
    // The page size has to be set before this call, which may scale the OOB size by it.
    hynix_nand_extract_oobsize(chip, valid_jedecid);
    hynix_nand_extract_ecc_requirements(chip, valid_jedecid);
    const u8* id = chip->id.data;
    if (chip->base.memorg.bits_per_cell > 2 || (valid_jedecid && (id[5] >> 4)) ||
        (!valid_jedecid && (id[5] & 7) > 2))
        chip->options |= NAND_OPT_SCRAMBLE;
}

// ONFI keeps the supported timing modes as a bit mask starting at byte 129, with mode 0 in the
// lowest bit, so the OR adds that mode and leaves the others as reported.
void hynix_fixup_onfi_param_page(nand_chip*, void* page)
{
    // Mode 0 is always supported.
    static_cast<u8*>(page)[129] |= 1;
}

}  // namespace

const nand_manufacturer_ops hynix_nand_manuf_ops = {
    .detect = hynix_nand_decode_id,
    .init = hynix_nand_init,
    .cleanup = hynix_nand_cleanup,
    .fixup_onfi_param_page = hynix_fixup_onfi_param_page,
};

}  // namespace orvek
