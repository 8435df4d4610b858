// Spansion and Cypress parts: error clearing in status polling, 4-byte
// opcodes on large parts, and for the multi-die S25Hx-T, S28Hx-T and
// S25FS256T families the volatile registers reached by address (quad
// enable, address mode, page size, octal DTR), per die.
#include "core.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

constexpr u8 SPINOR_OP_RD_ANY_REG = 0x65;
constexpr u8 SPINOR_OP_WR_ANY_REG = 0x71;
// Base address of the volatile registers. The STR1 and CFRx values are offsets added to it or to a
// die's entry in vreg_offset, whereas ARCFN is used as a complete address.
constexpr u32 SPINOR_REG_CYPRESS_VREG = 0x00800000;
constexpr u32 SPINOR_REG_CYPRESS_STR1 = 0x0;
constexpr u32 SPINOR_REG_CYPRESS_CFR1 = 0x2;
constexpr u32 SPINOR_REG_CYPRESS_CFR2 = 0x3;
constexpr u32 SPINOR_REG_CYPRESS_CFR3 = 0x4;
constexpr u32 SPINOR_REG_CYPRESS_CFR5 = 0x6;
constexpr u32 SPINOR_REG_CYPRESS_ARCFN = 0x00000006;
constexpr u8 CFR1_QUAD_EN = 0x02;
constexpr u8 CFR2_ADRBYT = 0x80;
constexpr u8 CFR3_PGSZ = 0x10;
constexpr u8 SR_E_ERR = 0x20;
constexpr u8 SR_P_ERR = 0x40;

// Register access by address always moves data, one line each phase.
spi_mem_op any_reg_op(u8 opcode, u8 naddr, u32 addr, u8 ndummy, spi_mem_data_dir dir, unsigned nbytes, u8* buf)
{
    return spi_nor_make_op(opcode, naddr, addr, ndummy, dir, nbytes, buf);
}

// The address width is a parameter because mode detection has to try both 3 and 4 bytes before the
// right one is known.
int cypress_read_reg(spi_nor* nor, u8 naddr, u32 addr, u8 ndummy, u8* buf)
{
    spi_mem_op op = any_reg_op(SPINOR_OP_RD_ANY_REG, naddr, addr, ndummy, SPI_MEM_DATA_IN, 1, buf);
    return spi_nor_read_any_reg(nor, &op, nor->reg_proto);
}

int cypress_write_reg(spi_nor* nor, u32 addr, u8* buf)
{
    // Uses the chip's current address mode, so cypress_nor_set_addr_mode_nbytes must have settled
    // it first. The data pointer has to stay valid for the transfer, and callers pass the bounce
    // buffer.
    spi_mem_op op =
        any_reg_op(SPINOR_OP_WR_ANY_REG, nor->params->addr_mode_nbytes, addr, 0, SPI_MEM_DATA_OUT, 1, buf);
    return spi_nor_write_any_volatile_reg(nor, &op, nor->reg_proto);
}

void spansion_nor_clear_sr(spi_nor* nor)
{
    if (!nor->spimem) {
        spi_nor_controller_ops_write_reg(nor, SPINOR_OP_CLSR, nullptr, 0);
        return;
    }
    spi_mem_op op = {};
    // The opcode differs between parts and is read through priv, so priv must point to the byte
    // that spansion_nor_late_init stores.
    op.cmd = {1, 1, 0, *static_cast<const u8*>(nor->params->priv)};
    spi_nor_spimem_setup_op(nor, &op, nor->reg_proto);
    spi_mem_exec_op(nor->spimem, &op);
}

// Returns 0 when neither error bit is set. If both are, the log names the erase error alone.
int spansion_check_errors(spi_nor* nor, u8 sr)
{
    if (!(sr & (SR_E_ERR | SR_P_ERR)))
        return 0;
    if (sr & SR_E_ERR)
        dev_err(nor->dev, "Erase Error occurred\n");
    else
        dev_err(nor->dev, "Programming Error occurred\n");
    // Clearing the error does not end the failed operation's write enable state, so that is
    // dropped as well. A failure to do so is returned in place of -EIO.
    spansion_nor_clear_sr(nor);
    int ret = spi_nor_write_disable(nor);
    return ret ? ret : -EIO;
}

int spansion_nor_sr_ready_and_clear(spi_nor* nor)
{
    int ret = spi_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    ret = spansion_check_errors(nor, nor->bouncebuf[0]);
    if (ret)
        return ret;
    // Yields 1 when ready and 0 while busy, with negative values for errors. The error bits are
    // checked first, so a failed operation is reported even if the busy bit is still set.
    return !(nor->bouncebuf[0] & SR_WIP);
}

// Polls the dice in turn and reports ready once none is busy. The first busy die ends the round
// with 0, and the next poll starts again from die 0.
int cypress_nor_sr_ready_and_clear(spi_nor* nor)
{
    spi_nor_flash_parameter* params = nor->params;
    for (unsigned i = 0; i < params->n_dice; i++) {
        u32 addr = params->vreg_offset[i] + SPINOR_REG_CYPRESS_STR1;
        spi_mem_op op =
            any_reg_op(SPINOR_OP_RD_ANY_REG, params->addr_mode_nbytes, addr, 0, SPI_MEM_DATA_IN, 1, nor->bouncebuf);
        // In octal DTR mode the register read needs a different frame: the address width of normal
        // operation, the dummy count from SFDP, and two data bytes, since one clock carries two.
        // The status is taken from the first byte.
        if (nor->reg_proto == SNOR_PROTO_8_8_8_DTR) {
            op.addr.nbytes = nor->addr_nbytes;
            op.dummy.nbytes = params->rdsr_dummy;
            op.dummy.buswidth = 1;
            op.data.nbytes = 2;
        }
        int ret = spi_nor_read_any_reg(nor, &op, nor->reg_proto);
        if (ret)
            return ret;
        ret = spansion_check_errors(nor, nor->bouncebuf[0]);
        if (ret)
            return ret;
        if (nor->bouncebuf[0] & SR_WIP)
            return 0;
    }
    return 1;
}

// Finds out whether the chip expects 3 or 4 address bytes by reading the same status register in
// different ways. The plain status read needs no address and serves as the reference, and the
// width whose addressed read agrees with it is the one in use.
int cypress_nor_set_addr_mode_nbytes(spi_nor* nor)
{
    u8* buf = nor->bouncebuf;
    // Sets the write enable latch so the status has a known bit set and is less easily confused
    // with an idle bus. Each normal exit below clears it again.
    int ret = spi_nor_write_enable(nor);
    if (ret)
        return ret;
    ret = spi_nor_read_sr(nor, &buf[1]);
    if (ret)
        return ret;
    u32 addr = SPINOR_REG_CYPRESS_VREG + SPINOR_REG_CYPRESS_STR1;
    ret = cypress_read_reg(nor, 3, addr, 0, &buf[0]);
    if (ret)
        return ret;
    bool addr_mode_3b = buf[0] == buf[1];
    ret = cypress_read_reg(nor, 4, addr, 0, &buf[0]);
    if (ret)
        return ret;
    bool addr_mode_4b = buf[0] == buf[1];
    // Both widths matching, or neither, proves nothing, so 4-byte mode is forced. With a reference
    // of 0x02, reads of 0x02 and 0xff settle on 3 bytes, while 0x02 twice ends up here.
    if (addr_mode_3b == addr_mode_4b) {
        ret = spi_nor_set_4byte_addr_mode(nor, true);
        if (ret)
            return ret;
        return spi_nor_write_disable(nor);
    }
    ret = spi_nor_write_disable(nor);
    if (ret)
        return ret;
    u8 nbytes = addr_mode_3b ? 3 : 4;
    ret = cypress_read_reg(nor, nbytes, SPINOR_REG_CYPRESS_VREG + SPINOR_REG_CYPRESS_CFR2, 0, &buf[0]);
    if (ret)
        return ret;
    // Cross-checks the guess against the chip's own mode bit. If 3 bytes seemed right but the bit
    // is set, the guess is dropped and 4-byte mode is forced.
    if (bool(buf[0] & CFR2_ADRBYT) != addr_mode_4b)
        return spi_nor_set_4byte_addr_mode(nor, true);
    nor->params->addr_nbytes = nor->params->addr_mode_nbytes = nbytes;
    return 0;
}

// Sets the quad bit in each die's volatile register and skips dice that have it already. An error
// stops the loop, leaving earlier dice switched.
int cypress_nor_quad_enable_volatile(spi_nor* nor)
{
    spi_nor_flash_parameter* params = nor->params;
    u8* buf = nor->bouncebuf;
    for (unsigned i = 0; i < params->n_dice; i++) {
        u32 addr = params->vreg_offset[i] + SPINOR_REG_CYPRESS_CFR1;
        int ret = cypress_read_reg(nor, params->addr_mode_nbytes, addr, 0, buf);
        if (ret)
            return ret;
        if (buf[0] & CFR1_QUAD_EN)
            continue;
        // Kept apart from buf because the read-back below overwrites it. The whole byte is
        // compared, so a change in any other bit also fails the test.
        u8 want = u8(buf[0] | CFR1_QUAD_EN);
        buf[0] = want;
        ret = cypress_write_reg(nor, addr, buf);
        if (ret)
            return ret;
        ret = cypress_read_reg(nor, params->addr_mode_nbytes, addr, 0, buf);
        if (ret)
            return ret;
        if (buf[0] != want) {
            dev_err(nor->dev, "CFR1: Read back test failed\n");
            return -EIO;
        }
    }
    return 0;
}

int cypress_nor_get_page_size(spi_nor* nor)
{
    spi_nor_flash_parameter* params = nor->params;
    // Starts from the smaller size and moves to 512 when no die reports 256. With register values
    // 0x10 and 0x00 on two dice the result is 256, since a program must not exceed the smallest
    // page.
    params->page_size = 256;
    for (unsigned i = 0; i < params->n_dice; i++) {
        int ret = cypress_read_reg(nor, params->addr_mode_nbytes, params->vreg_offset[i] + SPINOR_REG_CYPRESS_CFR3, 0,
                                   nor->bouncebuf);
        if (ret)
            return ret;
        if (!(nor->bouncebuf[0] & CFR3_PGSZ))
            return 0;
    }
    params->page_size = 512;
    return 0;
}

// Switches each die into or out of 8D-8D-8D and then reads the id in the new mode to confirm it.
// On entry the latency register comes before CFR5, because after the CFR5 write the die no longer
// understands single-line commands.
int cypress_nor_set_octal_dtr(spi_nor* nor, bool enable)
{
    spi_nor_flash_parameter* params = nor->params;
    u8* buf = nor->bouncebuf;
    int ret;
    for (unsigned i = 0; i < params->n_dice; i++) {
        if (enable) {
            u32 cfr2 = params->vreg_offset[i] + SPINOR_REG_CYPRESS_CFR2;
            ret = cypress_read_reg(nor, params->addr_mode_nbytes, cfr2, 0, buf);
            if (ret)
                return ret;
            // Replaces the low four bits and keeps the upper four, among them the address mode
            // bit: 0x88 becomes 0x8b.
            buf[0] = u8((buf[0] & ~0xf) | 0xb);
            ret = cypress_write_reg(nor, cfr2, buf);
            if (ret)
                return ret;
            nor->read_dummy = 24;
            buf[0] = 0x43;
            ret = cypress_write_reg(nor, params->vreg_offset[i] + SPINOR_REG_CYPRESS_CFR5, buf);
        } else {
            // The die still speaks DTR here, so two bytes are sent to fill the clock cycle, with
            // the first holding the new register value. The operation uses the 8D-8D-8D protocol
            // and the address width of normal operation.
            buf[0] = 0x40;
            buf[1] = 0x00;
            spi_mem_op op = any_reg_op(SPINOR_OP_WR_ANY_REG, nor->addr_nbytes,
                                       params->vreg_offset[i] + SPINOR_REG_CYPRESS_CFR5, 0, SPI_MEM_DATA_OUT, 2, buf);
            ret = spi_nor_write_any_volatile_reg(nor, &op, SNOR_PROTO_8_8_8_DTR);
        }
        if (ret)
            return ret;
    }
    if (enable)
        return spi_nor_check_id(nor, nor->addr_nbytes, 3, SNOR_PROTO_8_8_8_DTR);
    return spi_nor_check_id(nor, 0, 0, SNOR_PROTO_1_1_1);
}

void cypress_nor_ecc_init(spi_nor* nor)
{
    // ECC is computed over 16-byte units, so the write size is raised to match and rewriting part
    // of a unit is avoided.
    nor->params->writesize = 16;
    nor->flags |= SNOR_F_ECC;
}

int s25hx_t_post_bfpt_fixup(spi_nor* nor, const sfdp_parameter_header*, const u32*)
{
    int ret = cypress_nor_set_addr_mode_nbytes(nor);
    if (ret)
        return ret;
    // Runs after the basic table has chosen a quad enable routine and replaces it with the one
    // that handles each die.
    nor->params->quad_enable = cypress_nor_quad_enable_volatile;
    return 0;
}

int cypress_post_sfdp_common(spi_nor* nor, const char* hook)
{
    spi_nor_flash_parameter* params = nor->params;
    // The per-die helpers index vreg_offset up to n_dice, so a chip whose SFDP supplied neither is
    // refused here instead of failing in the middle of a register access.
    if (!params->n_dice || !params->vreg_offset) {
        dev_err(nor->dev, "%s failed. The volatile register offset could not be retrieved from SFDP.\n", hook);
        return -EOPNOTSUPP;
    }
    if (params->size == 256u * 1024 * 1024)
        params->n_dice = 2;
    return 0;
}

int s25hx_t_post_sfdp_fixup(spi_nor* nor)
{
    int ret = cypress_post_sfdp_common(nor, "s25hx_t_post_sfdp_fixup");
    if (ret)
        return ret;
    for (spi_nor_erase_type& t : nor->params->erase_map.erase_type) {
        // Replaces the 3-byte erase opcodes with their 4-byte forms. Other values, including those
        // already converted by the 4-byte address table, pass unchanged. The page size is read
        // afterwards because it needs the die count.
        if (t.opcode == SPINOR_OP_BE_4K)
            t.opcode = 0x21;
        else if (t.opcode == SPINOR_OP_SE)
            t.opcode = 0xdc;
    }
    return cypress_nor_get_page_size(nor);
}

int s25hx_t_late_init(spi_nor* nor)
{
    nor->params->reads[1].num_mode_clocks = 8;
    nor->params->ready = cypress_nor_sr_ready_and_clear;
    cypress_nor_ecc_init(nor);
    return 0;
}

int s28hx_t_post_bfpt_fixup(spi_nor* nor, const sfdp_parameter_header*, const u32*)
{
    return cypress_nor_set_addr_mode_nbytes(nor);
}

int s28hx_t_post_sfdp_fixup(spi_nor* nor)
{
    int ret = cypress_post_sfdp_common(nor, "s28hx_t_post_sfdp_fixup");
    if (ret)
        return ret;
    spi_nor_flash_parameter* params = nor->params;
    // Entry 15 is the slot the xSPI profile parser fills. An opcode of 0 means the profile gave
    // none, so a default is used, while the dummy count found there is kept.
    if (params->reads[15].opcode == 0)
        params->reads[15].opcode = 0xee;
    spi_nor_set_pp_settings(&params->page_programs[0], 0x12, SNOR_PROTO_1_1_1);
    spi_nor_set_pp_settings(&params->page_programs[7], 0x12, SNOR_PROTO_8_8_8_DTR);
    params->rdsr_addr_nbytes = 4;
    return cypress_nor_get_page_size(nor);
}

int s28hx_t_late_init(spi_nor* nor)
{
    nor->params->set_octal_dtr = cypress_nor_set_octal_dtr;
    nor->params->ready = cypress_nor_sr_ready_and_clear;
    cypress_nor_ecc_init(nor);
    return 0;
}

int s25fs256t_post_bfpt_fixup(spi_nor* nor, const sfdp_parameter_header*, const u32*)
{
    int ret = cypress_nor_set_addr_mode_nbytes(nor);
    if (ret)
        return ret;
    // The address width has just been settled, which this read depends on. A non-zero result stops
    // the SFDP parse with -ENODEV.
    ret = cypress_read_reg(nor, nor->params->addr_mode_nbytes, SPINOR_REG_CYPRESS_ARCFN, 1, nor->bouncebuf);
    if (ret)
        return ret;
    // Only the uniform-sector configuration is driven.
    return nor->bouncebuf[0] ? -ENODEV : 0;
}

int s25fs256t_post_sfdp_fixup(spi_nor* nor)
{
    spi_nor_flash_parameter* params = nor->params;
    // This part does not rely on the register map tables: it supplies its own one-entry array with
    // the standard base and one die, which the page size read below needs.
    params->vreg_offset = static_cast<u32*>(devm_kmalloc(nor->dev, sizeof(u32), GFP_KERNEL));
    if (!params->vreg_offset)
        return -ENOMEM;
    params->vreg_offset[0] = SPINOR_REG_CYPRESS_VREG;
    params->n_dice = 1;
    params->hwcaps |= SNOR_HWCAPS_PP_1_1_4;
    spi_nor_set_pp_settings(&params->page_programs[1], 0x34, SNOR_PROTO_1_1_4);
    return cypress_nor_get_page_size(nor);
}

int s25fs256t_late_init(spi_nor* nor)
{
    cypress_nor_ecc_init(nor);
    return 0;
}

int s25fs_s_nor_post_bfpt_fixups(spi_nor* nor, const sfdp_parameter_header*, const u32*)
{
    // The table says 512-byte pages; the chips program 256 bytes at a time.
    nor->params->page_size = 256;
    return 0;
}

int spansion_nor_late_init(spi_nor* nor)
{
    spi_nor_flash_parameter* params = nor->params;
    // Three address bytes reach 2^24 bytes, or 16 MiB. Larger parts get the 4-byte opcodes and
    // erase whole sectors, while a part of exactly 16 MiB keeps its settings.
    if (params->size > 16 * 1024 * 1024) {
        nor->flags |= SNOR_F_4B_OPCODES;
        nor->erase_opcode = SPINOR_OP_SE;
        nor->mtd.erasesize = nor->info->sector_size;
    }
    if (nor->info->mfr_flags & (USE_CLSR | USE_CLPEF)) {
        // Stored in device-managed memory because the status polling reads it through priv long
        // after this function returns. If both flags are set, CLSR is chosen.
        auto* opcode = static_cast<u8*>(devm_kmalloc(nor->dev, 1, GFP_KERNEL));
        if (!opcode)
            return -ENOMEM;
        *opcode = (nor->info->mfr_flags & USE_CLSR) ? SPINOR_OP_CLSR : SPINOR_OP_CLPEF;
        params->priv = opcode;
        params->ready = spansion_nor_sr_ready_and_clear;
    }
    return 0;
}

}  // namespace

// Hooks not named in these tables are null, and the callers test for that before each call. The
// post_bfpt and post_sfdp hooks run during SFDP parsing, at the end of the basic table and after
// the optional ones.
const spi_nor_fixups spansion_nor_fixups = {.late_init = spansion_nor_late_init};
const spi_nor_fixups s25fs_s_nor_fixups = {.post_bfpt = s25fs_s_nor_post_bfpt_fixups};
const spi_nor_fixups s25hx_t_fixups = {
    .post_bfpt = s25hx_t_post_bfpt_fixup, .post_sfdp = s25hx_t_post_sfdp_fixup, .late_init = s25hx_t_late_init};
const spi_nor_fixups s28hx_t_fixups = {
    .post_bfpt = s28hx_t_post_bfpt_fixup, .post_sfdp = s28hx_t_post_sfdp_fixup, .late_init = s28hx_t_late_init};
const spi_nor_fixups s25fs256t_fixups = {
    .post_bfpt = s25fs256t_post_bfpt_fixup, .post_sfdp = s25fs256t_post_sfdp_fixup, .late_init = s25fs256t_late_init};

}  // namespace orvek
