// Winbond parts: security-register OTP, the extended address register
// reset when 4-byte mode is left, and the W25Q256 4-byte opcodes.
#include "core.h"

namespace orvek {

namespace {

int winbond_nor_write_ear(spi_nor* nor, u8 ear)
{
    nor->bouncebuf[0] = ear;
    if (nor->spimem) {
        spi_mem_op op = {};
        op.cmd = {1, 1, 0, SPINOR_OP_WREAR};
        op.data.buswidth = 1;
        op.data.dir = SPI_MEM_DATA_OUT;
        op.data.nbytes = 1;
        op.data.buf.out = nor->bouncebuf;
        spi_nor_spimem_setup_op(nor, &op, nor->reg_proto);
        return spi_mem_exec_op(nor->spimem, &op);
    }
    return spi_nor_controller_ops_write_reg(nor, SPINOR_OP_WREAR, nor->bouncebuf, 1);
}

// Leaving 4-byte mode also clears the extended address register, so that
// 3-byte reads start at 0 again.
int winbond_nor_set_4byte_addr_mode(spi_nor* nor, bool enable)
{
    int ret = spi_nor_set_4byte_addr_mode_en4b_ex4b(nor, enable);
    if (ret || enable)
        return ret;
    ret = spi_nor_write_enable(nor);
    if (ret)
        return ret;
    ret = winbond_nor_write_ear(nor, 0);
    if (ret)
        return ret;
    return spi_nor_write_disable(nor);
}

constexpr spi_nor_otp_ops winbond_nor_otp_ops = {
    .read = spi_nor_otp_read_secr,
    .write = spi_nor_otp_write_secr,
    .lock = spi_nor_otp_lock_sr2,
    .erase = spi_nor_otp_erase_secr,
    .is_locked = spi_nor_otp_is_locked_sr2,
};

int winbond_nor_late_init(spi_nor* nor)
{
    if (nor->params->otp.org->n_regions)
        nor->params->otp.ops = &winbond_nor_otp_ops;
    nor->params->set_4byte_addr_mode = winbond_nor_set_4byte_addr_mode;
    return 0;
}

int w25q256_post_bfpt_fixups(spi_nor* nor, const sfdp_parameter_header* header, const u32*)
{
    if (header->major == 1 && header->minor == 5)
        nor->flags |= SNOR_F_4B_OPCODES;
    return 0;
}

}  // namespace

const spi_nor_fixups winbond_nor_fixups = {.late_init = winbond_nor_late_init};
const spi_nor_fixups w25q256_fixups = {.post_bfpt = w25q256_post_bfpt_fixups};

}  // namespace orvek
