// Xilinx in-system flash (DataFlash with 264- or 528-byte pages): its own
// status command, erase and program opcodes, and addresses made of a page
// number and an offset unless the chip runs in power-of-two page mode.
#include "core.h"

namespace orvek {

namespace {

constexpr u8 XSR_PAGESIZE = 0x01;
constexpr u8 XSR_RDY = 0x80;

int xilinx_nor_read_sr(spi_nor* nor, u8* sr)
{
    if (nor->spimem) {
        spi_mem_op op = {};
        op.cmd = {1, 1, 0, SPINOR_OP_XRDSR};
        op.data.buswidth = 1;
        op.data.dir = SPI_MEM_DATA_IN;
        op.data.nbytes = 1;
        op.data.buf.in = sr;
        spi_nor_spimem_setup_op(nor, &op, nor->reg_proto);
        return spi_mem_exec_op(nor->spimem, &op);
    }
    return spi_nor_controller_ops_read_reg(nor, SPINOR_OP_XRDSR, sr, 1);
}

u32 s3an_nor_convert_addr(spi_nor* nor, u32 addr)
{
    u32 page_size = nor->params->page_size;
    u32 page = addr / page_size;
    u32 offset = addr % page_size;
    return (page << (page_size > 512 ? 10 : 9)) | offset;
}

int xilinx_nor_setup(spi_nor* nor, u32)
{
    int ret = xilinx_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    nor->erase_opcode = SPINOR_OP_XSE;
    nor->program_opcode = SPINOR_OP_XPP;
    nor->read_opcode = SPINOR_OP_READ;
    nor->flags |= SNOR_F_NO_OP_CHIP_ERASE;
    if (nor->bouncebuf[0] & XSR_PAGESIZE) {
        u32 page_size = nor->params->page_size == 264 ? 256 : 512;
        nor->params->page_size = page_size;
        nor->mtd.writebufsize = page_size;
        nor->params->size = u64(8) * page_size * nor->info->n_sectors;
        nor->mtd.erasesize = 8 * page_size;
        // The erase map follows the smaller pages, so that it ends with the chip.
        spi_nor_erase_map* map = &nor->params->erase_map;
        spi_nor_set_erase_type(&map->erase_type[0], 8 * page_size, SPINOR_OP_XSE);
        map->uniform_region.size = nor->params->size;
    } else {
        nor->params->convert_addr = s3an_nor_convert_addr;
        nor->mtd.erasesize = nor->info->sector_size;
    }
    return 0;
}

int xilinx_nor_sr_ready(spi_nor* nor)
{
    int ret = xilinx_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    return !!(nor->bouncebuf[0] & XSR_RDY);
}

int xilinx_nor_late_init(spi_nor* nor)
{
    nor->params->setup = xilinx_nor_setup;
    nor->params->ready = xilinx_nor_sr_ready;
    return 0;
}

}  // namespace

const spi_nor_fixups xilinx_nor_fixups = {.late_init = xilinx_nor_late_init};

}  // namespace orvek
