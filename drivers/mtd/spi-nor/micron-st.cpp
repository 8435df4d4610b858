// Micron and ST parts: status polling through the flag status register
// (with its error bits cleared before -EIO is returned) and the octal DTR
// switch of the MT35XU parts through their volatile registers.
#include "core.h"

#include <orvek/errno.h>

namespace orvek {

namespace {

constexpr u8 FSR_READY = 0x80;
constexpr u8 FSR_E_ERR = 0x20;
constexpr u8 FSR_P_ERR = 0x10;
constexpr u8 FSR_PT_ERR = 0x02;
constexpr u8 SPINOR_OP_MT_WR_ANY_REG = 0x81;

int micron_st_nor_read_fsr(spi_nor* nor, u8* fsr) { return spi_nor_read_status_reg(nor, SPINOR_OP_RDFSR, fsr); }

// Sends the clear through whichever access path the chip has. The result is dropped, as the caller
// is already reporting a failure.
void micron_st_nor_clear_fsr(spi_nor* nor)
{
    if (!nor->spimem) {
        spi_nor_controller_ops_write_reg(nor, SPINOR_OP_CLFSR, nullptr, 0);
        return;
    }
    spi_mem_op op = spi_nor_make_op(SPINOR_OP_CLFSR, 0, 0, 0, SPI_MEM_NO_DATA, 0, nullptr);
    spi_nor_spimem_setup_op(nor, &op, nor->reg_proto);
    spi_mem_exec_op(nor->spimem, &op);
}

int micron_st_nor_ready(spi_nor* nor)
{
    // Read first so that its answer is at hand if the flag status turns out to be unsupported.
    int sr_ready = spi_nor_sr_ready(nor);
    if (sr_ready < 0)
        return sr_ready;
    int ret = micron_st_nor_read_fsr(nor, nor->bouncebuf);
    if (ret) {
        // Controllers that cannot read the flag status leave the status register's answer.
        if (ret == -EOPNOTSUPP)
            return sr_ready;
        return ret;
    }
    // Copied out because later register calls may reuse the bounce buffer.
    u8 fsr = nor->bouncebuf[0];
    // For 0xa2 this logs a failed erase and a protected sector, clears the flags and returns -EIO.
    // If both error bits are set, only the erase message appears.
    if (fsr & (FSR_E_ERR | FSR_P_ERR)) {
        if (fsr & FSR_E_ERR)
            dev_err(nor->dev, "Erase operation failed.\n");
        else
            dev_err(nor->dev, "Program operation failed.\n");
        if (fsr & FSR_PT_ERR)
            dev_err(nor->dev, "Attempted to modify a protected sector.\n");
        micron_st_nor_clear_fsr(nor);
        // A failed erase or program leaves the write-enable latch set, so it is dropped here. If
        // that fails, its error is returned in place of -EIO.
        ret = spi_nor_write_disable(nor);
        if (ret)
            return ret;
        return -EIO;
    }
    // Both registers must agree: a ready status with flag status 0x00 gives 0, and polling goes
    // on.
    return sr_ready && (fsr & FSR_READY);
}

int micron_st_nor_set_octal_dtr(spi_nor* nor, bool enable)
{
    u8* buf = nor->bouncebuf;
    int ret;
    if (enable) {
        // The dummy cycle count must equal the 20 wait states that the post_sfdp hook puts into
        // reads[15]. It goes to address 1 before the mode changes, while the current protocol
        // still works.
        buf[0] = 20;
        spi_mem_op op = spi_nor_make_op(SPINOR_OP_MT_WR_ANY_REG, nor->params->addr_mode_nbytes, 1, 0, SPI_MEM_DATA_OUT, 1, buf);
        ret = spi_nor_write_any_volatile_reg(nor, &op, nor->reg_proto);
        if (ret)
            return ret;
        // Written to address 0 last, as the chip speaks 8D-8D-8D from then on. The ID read that
        // follows confirms the switch in the new protocol.
        buf[0] = 0xe7;
        op = spi_nor_make_op(SPINOR_OP_MT_WR_ANY_REG, nor->params->addr_mode_nbytes, 0, 0, SPI_MEM_DATA_OUT, 1, buf);
        ret = spi_nor_write_any_volatile_reg(nor, &op, nor->reg_proto);
        if (ret)
            return ret;
        return spi_nor_check_id(nor, 0, 8, SNOR_PROTO_8_8_8_DTR);
    }
    // In 8D-8D-8D data moves in byte pairs, so a one-byte write is not possible. The second byte
    // lands on address 1 and replaces the dummy count set on enabling.
    buf[0] = 0xff;
    buf[1] = 0x1f;
    spi_mem_op op = spi_nor_make_op(SPINOR_OP_MT_WR_ANY_REG, nor->addr_nbytes, 0, 0, SPI_MEM_DATA_OUT, 2, buf);
    // Sent in octal DTR because the chip is still in that mode; the ID check afterwards already
    // uses 1-1-1.
    ret = spi_nor_write_any_volatile_reg(nor, &op, SNOR_PROTO_8_8_8_DTR);
    if (ret)
        return ret;
    return spi_nor_check_id(nor, 0, 0, SNOR_PROTO_1_1_1);
}

void micron_st_nor_default_init(spi_nor* nor)
{
    nor->flags |= SNOR_F_HAS_LOCK;
    nor->flags &= ~SNOR_F_HAS_16BIT_SR;
    nor->params->quad_enable = nullptr;
}

int micron_st_nor_late_init(spi_nor* nor)
{
    // Rows without USE_FSR keep the ready method they had.
    if (nor->info->mfr_flags & USE_FSR)
        nor->params->ready = micron_st_nor_ready;
    if (!nor->params->set_4byte_addr_mode)
        nor->params->set_4byte_addr_mode = spi_nor_set_4byte_addr_mode_wren_en4b_ex4b;
    return 0;
}

void mt35xu512aba_default_init(spi_nor* nor) { nor->params->set_octal_dtr = micron_st_nor_set_octal_dtr; }

int mt35xu512aba_post_sfdp_fixup(spi_nor* nor)
{
    spi_nor_flash_parameter* params = nor->params;
    // The capability bit and reads[15] go together: the bit offers the mode, the slot says how to
    // run it.
    params->hwcaps |= SNOR_HWCAPS_READ_8_8_8_DTR;
    spi_nor_set_read_settings(&params->reads[15], 0, 20, 0xfd, SNOR_PROTO_8_8_8_DTR);
    nor->cmd_ext_type = SPI_NOR_EXT_REPEAT;
    // An octal DTR status read on this part takes 8 dummy bytes and no address.
    params->rdsr_dummy = 8;
    params->rdsr_addr_nbytes = 0;
    params->quad_enable = nullptr;
    return 0;
}

}  // namespace

const spi_nor_fixups micron_st_nor_fixups = {.default_init = micron_st_nor_default_init,
                                             .late_init = micron_st_nor_late_init};
// Its default_init sets only set_octal_dtr, which the manufacturer's default_init does not touch,
// so the two can run in either order.
const spi_nor_fixups mt35xu512aba_fixups = {.default_init = mt35xu512aba_default_init,
                                            .post_sfdp = mt35xu512aba_post_sfdp_fixup};

}  // namespace orvek
