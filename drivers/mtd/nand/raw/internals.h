// Private pieces of the raw NAND core shared by its files: timing lookups in
// the interface configuration in force, instruction builders, the continuous
// read's exec form and the legacy forms of the operations.
#pragma once

#include <orvek/kernel.h>
#include <orvek/mtd/rawnand.h>

namespace orvek {

enum class nand_timing { tBERS, tCCS, tPROG, tR, tADL, tFEAT, tRR, tRST, tWB };

// The named timing of the configuration in force, in picoseconds.
u64 nand_timing_ps(const nand_chip* chip, nand_timing t);
inline u32 nand_delay_ns(const nand_chip* chip, nand_timing t) { return u32((nand_timing_ps(chip, t) + 999) / 1000); }
inline u32 nand_timeout_ms(const nand_chip* chip, nand_timing t)
{
    return u32((nand_timing_ps(chip, t) + 999999999ull) / 1000000000ull);
}

constexpr nand_op_instr nand_op_cmd(u8 opcode, u32 delay_ns)
{
    nand_op_instr i{};
    i.type = NAND_OP_CMD_INSTR;
    i.ctx.cmd.opcode = opcode;
    i.delay_ns = delay_ns;
    return i;
}
constexpr nand_op_instr nand_op_addr(u32 n, const u8* addrs, u32 delay_ns)
{
    nand_op_instr i{};
    i.type = NAND_OP_ADDR_INSTR;
    i.ctx.addr.naddrs = n;
    i.ctx.addr.addrs = addrs;
    i.delay_ns = delay_ns;
    return i;
}
inline nand_op_instr nand_op_data_in(u32 len, void* buf, u32 delay_ns, bool force_8bit = false)
{
    nand_op_instr i{};
    i.type = NAND_OP_DATA_IN_INSTR;
    i.ctx.data.len = len;
    i.ctx.data.buf.in = buf;
    i.ctx.data.force_8bit = force_8bit;
    i.delay_ns = delay_ns;
    return i;
}
inline nand_op_instr nand_op_data_out(u32 len, const void* buf, u32 delay_ns, bool force_8bit = false)
{
    nand_op_instr i{};
    i.type = NAND_OP_DATA_OUT_INSTR;
    i.ctx.data.len = len;
    i.ctx.data.buf.out = buf;
    i.ctx.data.force_8bit = force_8bit;
    i.delay_ns = delay_ns;
    return i;
}
constexpr nand_op_instr nand_op_wait_rdy(u32 timeout_ms, u32 delay_ns)
{
    nand_op_instr i{};
    i.type = NAND_OP_WAITRDY_INSTR;
    i.ctx.waitrdy.timeout_ms = timeout_ms;
    i.delay_ns = delay_ns;
    return i;
}

// Runs an operation on the controller: -EINVAL for a target past the chip's.
int nand_exec_op(nand_chip* chip, const nand_operation* op);
inline nand_operation nand_operation_of(const nand_chip* chip, const nand_op_instr* instrs, u32 n)
{
    return nand_operation{.cs = u32(chip->cur_cs), .instrs = instrs, .ninstrs = n};
}

// The legacy hooks' ready wait after a page read.
void nand_legacy_wait_readrdy(nand_chip* chip);
// The tCCS wait of the legacy column changes.
void nand_ccs_delay(nand_chip* chip);
// The status-byte poll after a RESET without a ready line.
void nand_wait_status_ready(nand_chip* chip, unsigned long timeo_ms);

// The OOB-only write of one page (the write hook's, also used for markers);
// the caller holds the chip.
int nand_do_write_oob(nand_chip* chip, loff_t to, mtd_oob_ops* ops);

// Whether a whole-page transfer may use the caller's buffer directly: with
// DMA, only linearly mapped memory aligned to buf_align.
bool nand_buf_usable(nand_chip* chip, const void* buf);

// The bytes of the OOB a request may use per page: free bytes in auto mode.
u32 nand_oob_avail(nand_chip* chip, const mtd_oob_ops* ops);
inline u32 nand_writesize(nand_chip* chip) { return nand_to_mtd(chip)->writesize; }
inline u32 nand_oobsize(nand_chip* chip) { return nand_to_mtd(chip)->oobsize; }

}  // namespace orvek
