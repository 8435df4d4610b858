// The SPI-NOR command layer: every command built as an SPI memory operation
// (or sent through a controller's own hooks), register values carried in
// the bounce buffer, status and configuration writes verified by reading
// them back, the quad-enable and 4-byte address methods, ready polling, and
// the 3-byte to 4-byte opcode conversion. Callers hold the chip's lock.
#include "core.h"

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/string.h>
#include <orvek/arch/thread.h>

namespace orvek {

namespace {

int spi_nor_spimem_exec_op(spi_nor* nor, spi_mem_op* op)
{
    int ret = spi_mem_adjust_op_size(nor->spimem, op);
    if (ret)
        return ret;
    return spi_mem_exec_op(nor->spimem, op);
}

// Runs a register command for the register protocol: its few bytes need
// no size adjustment.
int spi_nor_reg_op(spi_nor* nor, spi_mem_op* op)
{
    spi_nor_spimem_setup_op(nor, op, nor->reg_proto);
    return spi_mem_exec_op(nor->spimem, op);
}

int spi_nor_read_reg(spi_nor* nor, u8 opcode, u8* buf, size_t len)
{
    if (nor->spimem) {
        spi_mem_op op = spi_nor_make_op(opcode, 0, 0, 0, SPI_MEM_DATA_IN, unsigned(len), buf);
        return spi_nor_reg_op(nor, &op);
    }
    return spi_nor_controller_ops_read_reg(nor, opcode, buf, len);
}

int spi_nor_write_reg(spi_nor* nor, u8 opcode, const u8* buf, size_t len)
{
    if (nor->spimem) {
        spi_mem_op op = spi_nor_make_op(opcode, 0, 0, 0, SPI_MEM_DATA_OUT, unsigned(len), const_cast<u8*>(buf));
        return spi_nor_reg_op(nor, &op);
    }
    return spi_nor_controller_ops_write_reg(nor, opcode, buf, len);
}

struct opcode_pair {
    u8 from, to;
};

u8 convert_opcode(u8 opcode, const opcode_pair* table, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].from == opcode)
            return table[i].to;
    return opcode;
}

constexpr opcode_pair read_3to4[] = {{0x03, 0x13}, {0x0b, 0x0c}, {0x3b, 0x3c}, {0xbb, 0xbc}, {0x6b, 0x6c}, {0xeb, 0xec},
                                     {0x8b, 0x7c}, {0xcb, 0xcc}, {0x0d, 0x0e}, {0xbd, 0xbe}, {0xed, 0xee}};
constexpr opcode_pair program_3to4[] = {{0x02, 0x12}, {0x32, 0x34}, {0x38, 0x3e}, {0x82, 0x84}, {0xc2, 0x8e}};
constexpr opcode_pair erase_3to4[] = {{0x20, 0x21}, {0x52, 0x5c}, {0xd8, 0xdc}};

// A direct mapping carries the command it was made for; a command changed
// since (the SFDP read, the SST pair program, security registers) goes out
// as an operation of its own.
bool spi_nor_dirmap_matches(const spi_mem_dirmap_desc* desc, const spi_mem_op* op)
{
    if (!desc)
        return false;
    const spi_mem_op& t = desc->info.op_tmpl;
    return t.cmd.opcode == op->cmd.opcode && t.addr.nbytes == op->addr.nbytes && t.dummy.nbytes == op->dummy.nbytes &&
           t.data.buswidth == op->data.buswidth;
}

}  // namespace

spi_mem_op spi_nor_make_op(u8 opcode, u8 naddr, u64 addr, u8 ndummy, spi_mem_data_dir dir, unsigned nbytes,
                           void* buf)
{
    spi_mem_op op = {};
    op.cmd = {1, 1, 0, opcode};
    op.addr = {naddr, u8(naddr ? 1 : 0), 0, addr};
    op.dummy = {ndummy, u8(ndummy ? 1 : 0), 0};
    op.data.buswidth = u8(nbytes ? 1 : 0);
    op.data.dir = nbytes ? dir : SPI_MEM_NO_DATA;
    op.data.nbytes = nbytes;
    op.data.buf.in = buf;
    return op;
}

u8 spi_nor_convert_3to4_read(u8 opcode) { return convert_opcode(opcode, read_3to4, sizeof read_3to4 / 2); }
u8 spi_nor_convert_3to4_program(u8 opcode) { return convert_opcode(opcode, program_3to4, sizeof program_3to4 / 2); }
u8 spi_nor_convert_3to4_erase(u8 opcode) { return convert_opcode(opcode, erase_3to4, sizeof erase_3to4 / 2); }

void spi_nor_spimem_setup_op(const spi_nor* nor, spi_mem_op* op, u32 proto)
{
    op->cmd.buswidth = spi_nor_get_protocol_inst_nbits(proto);
    if (op->addr.nbytes)
        op->addr.buswidth = spi_nor_get_protocol_addr_nbits(proto);
    if (op->dummy.nbytes)
        op->dummy.buswidth = spi_nor_get_protocol_addr_nbits(proto);
    if (op->data.nbytes)
        op->data.buswidth = spi_nor_get_protocol_data_nbits(proto);
    if (!spi_nor_protocol_is_dtr(proto))
        return;
    op->cmd.dtr = op->addr.dtr = op->dummy.dtr = op->data.dtr = 1;
    op->dummy.nbytes *= 2;
    u8 ext;
    switch (nor->cmd_ext_type) {
    case SPI_NOR_EXT_REPEAT:
        ext = u8(op->cmd.opcode);
        break;
    case SPI_NOR_EXT_INVERT:
        ext = u8(~op->cmd.opcode);
        break;
    default:
        dev_err(nor->dev, "Unknown command extension type\n");
        ext = 0;
        break;
    }
    op->cmd.opcode = u16(op->cmd.opcode << 8 | ext);
    op->cmd.nbytes = 2;
}

bool spi_nor_spimem_bounce(spi_nor* nor, spi_mem_op* op)
{
    uintptr_t p = uintptr_t(op->data.buf.in);
    uintptr_t stack = uintptr_t(current->stack);
    bool on_stack = stack && p >= stack && p < stack + THREAD_SIZE;
    bool linear = p >= PAGE_OFFSET && pfn_valid(__pa(reinterpret_cast<void*>(p)) >> PAGE_SHIFT);
    if (!on_stack && linear)
        return false;
    if (op->data.nbytes > nor->bouncebuf_size)
        op->data.nbytes = nor->bouncebuf_size;
    op->data.buf.in = nor->bouncebuf;
    return true;
}

namespace {

// The memory-operation read: the read direct mapping when it fits the
// operation, else one adjusted operation; through the bounce buffer when
// the caller's buffer cannot take a transfer.
ssize_t spi_nor_spimem_read_data(spi_nor* nor, loff_t from, size_t len, u8* buf)
{
    spi_mem_op op = spi_nor_make_op(nor->read_opcode, nor->addr_nbytes, u64(from), nor->read_dummy, SPI_MEM_DATA_IN,
                            unsigned(len), buf);
    spi_nor_spimem_setup_op(nor, &op, nor->read_proto);
    op.dummy.nbytes = u8(nor->read_dummy * op.dummy.buswidth / 8);
    if (spi_nor_protocol_is_dtr(nor->read_proto))
        op.dummy.nbytes *= 2;
    bool bounced = spi_nor_spimem_bounce(nor, &op);
    ssize_t nbytes;
    if (spi_nor_dirmap_matches(nor->dirmap.rdesc, &op)) {
        nbytes = spi_mem_dirmap_read(nor->dirmap.rdesc, op.addr.val, op.data.nbytes, op.data.buf.in);
    } else {
        int ret = spi_nor_spimem_exec_op(nor, &op);
        if (ret)
            return ret;
        nbytes = op.data.nbytes;
    }
    if (bounced && nbytes > 0)
        memcpy(buf, op.data.buf.in, size_t(nbytes));
    return nbytes;
}

// The memory-operation page program, as the read above.
ssize_t spi_nor_spimem_write_data(spi_nor* nor, loff_t to, size_t len, const u8* buf)
{
    u8 naddr = nor->addr_nbytes;
    if (nor->program_opcode == SPINOR_OP_AAI_WP && nor->sst_write_second)
        naddr = 0;
    spi_mem_op op = spi_nor_make_op(nor->program_opcode, naddr, u64(to), 0, SPI_MEM_DATA_OUT, unsigned(len),
                            const_cast<u8*>(buf));
    spi_nor_spimem_setup_op(nor, &op, nor->write_proto);
    if (spi_nor_spimem_bounce(nor, &op))
        memcpy(nor->bouncebuf, buf, op.data.nbytes);
    if (spi_nor_dirmap_matches(nor->dirmap.wdesc, &op))
        return spi_mem_dirmap_write(nor->dirmap.wdesc, op.addr.val, op.data.nbytes, op.data.buf.out);
    int ret = spi_nor_spimem_exec_op(nor, &op);
    if (ret)
        return ret;
    return op.data.nbytes;
}

}  // namespace

ssize_t spi_nor_read_data(spi_nor* nor, loff_t from, size_t len, u8* buf)
{
    if (!nor->spimem)
        return nor->controller_ops->read(nor, from, len, buf);
    return spi_nor_spimem_read_data(nor, from, len, buf);
}

ssize_t spi_nor_write_data(spi_nor* nor, loff_t to, size_t len, const u8* buf)
{
    if (!nor->spimem)
        return nor->controller_ops->write(nor, to, len, buf);
    return spi_nor_spimem_write_data(nor, to, len, buf);
}

int spi_nor_controller_ops_read_reg(spi_nor* nor, u8 opcode, u8* buf, size_t len)
{
    if (spi_nor_protocol_is_dtr(nor->reg_proto))
        return -EOPNOTSUPP;
    return nor->controller_ops->read_reg(nor, opcode, buf, len);
}

int spi_nor_controller_ops_write_reg(spi_nor* nor, u8 opcode, const u8* buf, size_t len)
{
    if (spi_nor_protocol_is_dtr(nor->reg_proto))
        return -EOPNOTSUPP;
    return nor->controller_ops->write_reg(nor, opcode, buf, len);
}

int spi_nor_send_cmd(spi_nor* nor, u8 opcode) { return spi_nor_write_reg(nor, opcode, nullptr, 0); }

int spi_nor_write_enable(spi_nor* nor) { return spi_nor_send_cmd(nor, SPINOR_OP_WREN); }
int spi_nor_write_disable(spi_nor* nor) { return spi_nor_send_cmd(nor, SPINOR_OP_WRDI); }

int spi_nor_read_id(spi_nor* nor, u8 naddr, u8 ndummy, u8* id, u32 proto)
{
    if (!nor->spimem)
        return spi_nor_controller_ops_read_reg(nor, SPINOR_OP_RDID, id, SPI_NOR_MAX_ID_LEN);
    spi_mem_op op = spi_nor_make_op(SPINOR_OP_RDID, naddr, 0, ndummy, SPI_MEM_DATA_IN, SPI_NOR_MAX_ID_LEN, id);
    spi_nor_spimem_setup_op(nor, &op, proto);
    return spi_mem_exec_op(nor->spimem, &op);
}

int spi_nor_read_status_reg(spi_nor* nor, u8 opcode, u8* buf)
{
    if (!nor->spimem)
        return spi_nor_controller_ops_read_reg(nor, opcode, buf, 1);
    spi_mem_op op = spi_nor_make_op(opcode, 0, 0, 0, SPI_MEM_DATA_IN, 1, buf);
    if (nor->reg_proto == SNOR_PROTO_8_8_8_DTR) {
        op.addr.nbytes = nor->params->rdsr_addr_nbytes;
        op.addr.buswidth = 1;
        op.dummy.nbytes = nor->params->rdsr_dummy;
        op.dummy.buswidth = 1;
        op.data.nbytes = 2;  // the second byte is ignored
    }
    return spi_nor_reg_op(nor, &op);
}

int spi_nor_read_sr(spi_nor* nor, u8* sr) { return spi_nor_read_status_reg(nor, SPINOR_OP_RDSR, sr); }

int spi_nor_check_id(spi_nor* nor, u8 naddr, u8 ndummy, u32 proto)
{
    int ret = spi_nor_read_id(nor, naddr, ndummy, nor->bouncebuf, proto);
    if (ret)
        return ret;
    return memcmp(nor->bouncebuf, nor->info->id, nor->info->id_len) ? -EINVAL : 0;
}

int spi_nor_read_cr(spi_nor* nor, u8* cr) { return spi_nor_read_reg(nor, SPINOR_OP_RDCR, cr, 1); }
int spi_nor_read_sr2(spi_nor* nor, u8* sr2) { return spi_nor_read_reg(nor, SPINOR_OP_RDSR2, sr2, 1); }

int spi_nor_write_sr(spi_nor* nor, const u8* sr, size_t len)
{
    int ret = spi_nor_write_enable(nor);
    if (ret)
        return ret;
    ret = spi_nor_write_reg(nor, SPINOR_OP_WRSR, sr, len);
    if (ret)
        return ret;
    return spi_nor_wait_till_ready(nor);
}

int spi_nor_write_sr1_and_check(spi_nor* nor, u8 sr1)
{
    nor->bouncebuf[0] = sr1;
    int ret = spi_nor_write_sr(nor, nor->bouncebuf, 1);
    if (ret)
        return ret;
    ret = spi_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    return nor->bouncebuf[0] == sr1 ? 0 : -EIO;
}

namespace {

// Writes the two bounce-buffer bytes as SR1 and CR/SR2 in one status write,
// then reads both back (CR only when the chip can read it): -EIO on a
// difference.
int spi_nor_write_sr_cr_and_check(spi_nor* nor)
{
    u8* sr_cr = nor->bouncebuf;
    const u8 sr_written = sr_cr[0], cr_written = sr_cr[1];
    int ret = spi_nor_write_sr(nor, sr_cr, 2);
    if (ret)
        return ret;
    ret = spi_nor_read_sr(nor, &sr_cr[0]);
    if (ret)
        return ret;
    if (sr_cr[0] != sr_written)
        return -EIO;
    if (nor->flags & SNOR_F_NO_READ_CR)
        return 0;
    ret = spi_nor_read_cr(nor, &sr_cr[1]);
    if (ret)
        return ret;
    return sr_cr[1] == cr_written ? 0 : -EIO;
}

// Writes SR1 together with the second register's byte, keeping it as it is.
int spi_nor_write_16bit_sr_and_check(spi_nor* nor, u8 sr1)
{
    u8* sr_cr = nor->bouncebuf;
    int ret;
    if (!(nor->flags & SNOR_F_NO_READ_CR)) {
        ret = spi_nor_read_cr(nor, &sr_cr[1]);
        if (ret)
            return ret;
    } else if (spi_nor_get_protocol_width(nor->read_proto) == 4 &&
               spi_nor_get_protocol_width(nor->write_proto) == 4 && nor->params->quad_enable) {
        sr_cr[1] = SR2_QUAD_EN_BIT1;
    } else {
        sr_cr[1] = 0;
    }
    sr_cr[0] = sr1;
    return spi_nor_write_sr_cr_and_check(nor);
}

}  // namespace

int spi_nor_write_sr_and_check(spi_nor* nor, u8 sr1)
{
    if (nor->flags & SNOR_F_HAS_16BIT_SR)
        return spi_nor_write_16bit_sr_and_check(nor, sr1);
    return spi_nor_write_sr1_and_check(nor, sr1);
}

int spi_nor_write_16bit_cr_and_check(spi_nor* nor, u8 cr)
{
    u8* sr_cr = nor->bouncebuf;
    int ret = spi_nor_read_sr(nor, &sr_cr[0]);
    if (ret)
        return ret;
    sr_cr[1] = cr;
    return spi_nor_write_sr_cr_and_check(nor);
}

int spi_nor_sr1_bit6_quad_enable(spi_nor* nor)
{
    int ret = spi_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    if (nor->bouncebuf[0] & SR1_QUAD_EN_BIT6)
        return 0;
    return spi_nor_write_sr1_and_check(nor, u8(nor->bouncebuf[0] | SR1_QUAD_EN_BIT6));
}

int spi_nor_sr2_bit1_quad_enable(spi_nor* nor)
{
    if (nor->flags & SNOR_F_NO_READ_CR)
        return spi_nor_write_16bit_cr_and_check(nor, SR2_QUAD_EN_BIT1);
    int ret = spi_nor_read_cr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    if (nor->bouncebuf[0] & SR2_QUAD_EN_BIT1)
        return 0;
    return spi_nor_write_16bit_cr_and_check(nor, u8(nor->bouncebuf[0] | SR2_QUAD_EN_BIT1));
}

int spi_nor_sr2_bit7_quad_enable(spi_nor* nor)
{
    u8* sr2 = nor->bouncebuf;
    int ret = spi_nor_read_sr2(nor, sr2);
    if (ret)
        return ret;
    if (*sr2 & SR2_QUAD_EN_BIT7)
        return 0;
    *sr2 |= SR2_QUAD_EN_BIT7;
    u8 written = *sr2;
    ret = spi_nor_write_enable(nor);
    if (ret)
        return ret;
    ret = spi_nor_write_reg(nor, SPINOR_OP_WRSR2, sr2, 1);
    if (ret)
        return ret;
    ret = spi_nor_wait_till_ready(nor);
    if (ret)
        return ret;
    ret = spi_nor_read_sr2(nor, sr2);
    if (ret)
        return ret;
    return *sr2 == written ? 0 : -EIO;
}

int spi_nor_set_4byte_addr_mode_en4b_ex4b(spi_nor* nor, bool enable)
{
    return spi_nor_send_cmd(nor, enable ? SPINOR_OP_EN4B : SPINOR_OP_EX4B);
}

int spi_nor_set_4byte_addr_mode_wren_en4b_ex4b(spi_nor* nor, bool enable)
{
    int ret = spi_nor_write_enable(nor);
    if (ret)
        return ret;
    ret = spi_nor_set_4byte_addr_mode_en4b_ex4b(nor, enable);
    if (ret)
        return ret;
    return spi_nor_write_disable(nor);
}

int spi_nor_set_4byte_addr_mode_brwr(spi_nor* nor, bool enable)
{
    nor->bouncebuf[0] = enable ? 0x80 : 0;
    return spi_nor_write_reg(nor, SPINOR_OP_BRWR, nor->bouncebuf, 1);
}

int spi_nor_set_4byte_addr_mode(spi_nor* nor, bool enable)
{
    int ret = nor->params->set_4byte_addr_mode(nor, enable);
    if (ret && ret != -ENOTSUPP)
        return ret;
    nor->params->addr_nbytes = nor->params->addr_mode_nbytes = enable ? 4 : 3;
    return 0;
}

int spi_nor_sr_ready(spi_nor* nor)
{
    int ret = spi_nor_read_sr(nor, nor->bouncebuf);
    if (ret)
        return ret;
    return !(nor->bouncebuf[0] & SR_WIP);
}

namespace {

int spi_nor_ready(spi_nor* nor)
{
    return nor->params->ready ? nor->params->ready(nor) : spi_nor_sr_ready(nor);
}

// With read-while-write the bus may be busy with a read of another bank:
// that counts as "busy" and the poll is tried again.
int spi_nor_rww_ready(spi_nor* nor)
{
    {
        mutex_guard guard(&nor->lock);
        if (nor->rww.ongoing_io || nor->rww.ongoing_rd)
            return 0;
        nor->rww.ongoing_io = nor->rww.ongoing_rd = true;
    }
    int ret = spi_nor_ready(nor);
    {
        mutex_guard guard(&nor->lock);
        nor->rww.ongoing_io = nor->rww.ongoing_rd = false;
    }
    wake_up(&nor->rww.wait);
    return ret;
}

}  // namespace

int spi_nor_wait_till_ready_with_timeout(spi_nor* nor, unsigned long timeout_jiffies)
{
    unsigned long deadline = jiffies + timeout_jiffies;
    for (;;) {
        bool timeout = time_after_eq(jiffies, deadline);
        int ret = (nor->flags & SNOR_F_RWW) ? spi_nor_rww_ready(nor) : spi_nor_ready(nor);
        if (ret < 0)
            return ret;
        if (ret)
            return 0;
        cond_resched();
        if (timeout)
            break;
    }
    dev_dbg(nor->dev, "flash operation timed out\n");
    return -ETIMEDOUT;
}

int spi_nor_wait_till_ready(spi_nor* nor)
{
    return spi_nor_wait_till_ready_with_timeout(nor, SPI_NOR_DEFAULT_TIMEOUT_TICKS);
}

int spi_nor_read_any_reg(spi_nor* nor, spi_mem_op* op, u32 proto)
{
    if (!nor->spimem)
        return -EOPNOTSUPP;
    spi_nor_spimem_setup_op(nor, op, proto);
    return spi_nor_spimem_exec_op(nor, op);
}

int spi_nor_write_any_volatile_reg(spi_nor* nor, spi_mem_op* op, u32 proto)
{
    if (!nor->spimem)
        return -EOPNOTSUPP;
    int ret = spi_nor_write_enable(nor);
    if (ret)
        return ret;
    spi_nor_spimem_setup_op(nor, op, proto);
    return spi_nor_spimem_exec_op(nor, op);
}

int spi_nor_global_block_unlock(spi_nor* nor)
{
    int ret = spi_nor_write_enable(nor);
    if (ret)
        return ret;
    ret = spi_nor_send_cmd(nor, SPINOR_OP_GBULK);
    if (ret)
        return ret;
    return spi_nor_wait_till_ready(nor);
}

int spi_nor_erase_chip(spi_nor* nor) { return spi_nor_send_cmd(nor, SPINOR_OP_CHIP_ERASE); }

int spi_nor_erase_sector(spi_nor* nor, u32 addr)
{
    if (nor->params->convert_addr)
        addr = nor->params->convert_addr(nor, addr);
    if (nor->spimem) {
        spi_mem_op op = spi_nor_make_op(nor->erase_opcode, nor->addr_nbytes, addr, 0, SPI_MEM_NO_DATA, 0, nullptr);
        return spi_nor_reg_op(nor, &op);
    }
    if (nor->controller_ops->erase) {
        if (spi_nor_protocol_is_dtr(nor->reg_proto))
            return -EOPNOTSUPP;
        return nor->controller_ops->erase(nor, addr);
    }
    for (int i = nor->addr_nbytes - 1; i >= 0; i--) {
        nor->bouncebuf[i] = u8(addr);
        addr >>= 8;
    }
    return spi_nor_controller_ops_write_reg(nor, nor->erase_opcode, nor->bouncebuf, nor->addr_nbytes);
}

void spi_nor_soft_reset(spi_nor* nor)
{
    int ret = spi_nor_send_cmd(nor, SPINOR_OP_SRSTEN);
    if (!ret)
        ret = spi_nor_send_cmd(nor, SPINOR_OP_SRST);
    if (ret) {
        dev_warn(nor->dev, "Software reset failed: %d\n", ret);
        return;
    }
    usleep_range(SPI_NOR_SRST_SLEEP_MIN, SPI_NOR_SRST_SLEEP_MAX);
}

}  // namespace orvek
