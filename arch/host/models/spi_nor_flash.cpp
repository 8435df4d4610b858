// Model of serial NOR flash chips on an eSPI chip select (see
// <orvek/host/models.h>). Operations complete lazily: every byte and every
// chip-select change first settles what has finished by the chip's clock.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>

#include <orvek/arch/time.h>
#include <orvek/host/models.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Emulates a serial NOR flash one byte at a time. spinor_exchange collects the opcode, address and
// data and answers reads, while most commands take effect in finish, when spinor_select sees the
// chip select released. Program and erase are only recorded in op; settle applies them to mem once
// the chip's clock reaches busy_until, so an operation can still be cut halfway by
// host_spinor_power_cut. Code that looks at SR_WIP or mem therefore has to settle first. The
// type's flags choose between vendor dialects that give one opcode different meanings.
constexpr u8 SR_WIP = 0x01, SR_WEL = 0x02, SR_SRWD = 0x80;
constexpr u8 SR_E_ERR = 0x20, SR_P_ERR = 0x40;
constexpr u8 FSR_READY = 0x80, FSR_E_ERR = 0x20, FSR_P_ERR = 0x10, FSR_PT_ERR = 0x02;
constexpr u8 SR2_LB_MASK = 0x38;
constexpr u64 BYTE_TICKS = 20;  // 8 clocks at 50 MHz on the 125 MHz timebase
constexpr u8 OP_NONE = 0, OP_PROGRAM = 1, OP_ERASE = 2;

bool has(const host_spinor* c, u32 flag) { return c->type->flags & flag; }

u8 bp_mask(const host_spinor* c) { return has(c, HOST_SPINOR_BP4) ? 0x3c : 0x1c; }
u8 tb_bit(const host_spinor* c)
{
    if (!has(c, HOST_SPINOR_TB))
        return 0;
    // Zero means the type has no such bit. 0x20 also lies inside the four-bit protect mask, so a
    // type with both BP4 and TB needs TB6 to keep the fields apart.
    return has(c, HOST_SPINOR_TB6) ? 0x40 : 0x20;
}

// The protected range of the block-protect bits: unit << (bp - 1) bytes at
// the top, or at the bottom with the TB bit set.
void protected_range(const host_spinor* c, u64* start, u64* end)
{
    // With sr1 = 0x0c, bp is 3; a 64 KiB unit then protects 256 KiB, which on a 16 MiB chip is
    // 0xfc0000 up to the end.
    unsigned bp = (c->sr1 & bp_mask(c)) >> 2;
    u64 size = c->type->size;
    if (!bp) {
        *start = *end = 0;
        return;
    }
    u64 len = bp - 1 >= 40 ? size : u64(c->type->prot_unit) << (bp - 1);
    if (len > size)
        len = size;
    bool bottom = tb_bit(c) && (c->sr1 & tb_bit(c));
    *start = bottom ? 0 : size - len;
    *end = *start + len;
}

bool is_protected(const host_spinor* c, u64 addr, u64 len)
{
    u64 s, e;
    protected_range(c, &s, &e);
    // Both ranges are half-open, so touching ends do not overlap, and the empty range 0..0 matches
    // nothing.
    return addr < e && addr + len > s;
}

void apply_op(host_spinor* c, u32 limit)
{
    // A limit below op.len applies just the front part of the operation, which is how a power cut
    // leaves a half-done page or block.
    u32 n = limit < c->op.len ? limit : c->op.len;
    if (c->op.kind == OP_PROGRAM) {
        // Programming can only clear bits: 0x3c written over 0xf0 leaves 0x30. Setting bits again
        // takes an erase.
        for (u32 i = 0; i < n; i++)
            c->mem[(c->op.addr + i) % c->type->size] &= c->op.data[i];
    } else if (c->op.kind == OP_ERASE) {
        memset(c->mem + c->op.addr, 0xff, n);
    }
    c->op.kind = OP_NONE;
}

void settle(host_spinor* c)
{
    u64 now = get_tb();
    // The clock never runs backwards. It may be ahead of the timebase, because each exchanged byte
    // adds to it.
    if (now > c->clock)
        c->clock = now;
    if (c->clock >= c->busy_until) {
        // The data lands before SR_WIP clears, so a chip that reports ready already shows the new
        // contents.
        if (c->op.kind != OP_NONE)
            apply_op(c, c->op.len);
        c->sr1 &= u8(~SR_WIP);
    }
}

void start_busy(host_spinor* c, u32 ticks)
{
    // A duration of zero becomes one tick, so busy_until lies past the clock and the command
    // leaves the chip busy.
    c->busy_until = c->clock + (ticks ? ticks : 1);
    c->sr1 |= SR_WIP;
}

// Address bytes of a command in the current mode.
unsigned naddr(const host_spinor* c, u8 op)
{
    switch (op) {
    case 0x13: case 0x0c: case 0x3c: case 0x12: case 0x21: case 0xdc:
        return 4;
    case 0x5a: case 0x48: case 0x42: case 0x44:
        return 3;
    case 0x03: case 0x0b: case 0x3b: case 0x02: case 0x20: case 0xd8: case 0x52:
        return c->four_byte ? 4 : 3;
    case 0xad:
        // The first pair of a sequence carries an address; later pairs are opcode and data only
        // and continue from c->addr.
        return c->aai ? 0 : 3;
    case 0x82: case 0x50:
        return has(c, HOST_SPINOR_DATAFLASH) ? 3 : 0;
    case 0x65: case 0x71:
        return has(c, HOST_SPINOR_ANY_REG) ? (c->four_byte ? 4 : 3) : 0;
    default:
        return 0;
    }
}

unsigned ndummy(const host_spinor* c, u8 op)
{
    switch (op) {
    case 0x0b: case 0x0c: case 0x3b: case 0x3c: case 0x5a: case 0x48:
        return 1;
    default:
        return 0;
    }
}

bool is_read(const host_spinor* c, u8 op)
{
    return op == 0x03 || op == 0x0b || op == 0x3b || op == 0x13 || op == 0x0c || op == 0x3c;
}

// The linear address of the command's address bytes.
u32 decode_addr(host_spinor* c, u8 op)
{
    unsigned n = naddr(c, op);
    u32 a = 0;
    for (unsigned i = 0; i < n; i++)
        a = a << 8 | c->cmd[1 + i];
    if (op == 0x65 || op == 0x71)
        return a;
    // A three-byte array address takes its top byte from the extended address register: ear 1 with
    // 0x000100 gives 0x01000100. The excluded opcodes address other spaces.
    if (n == 3 && op != 0x5a && op != 0x48 && op != 0x42 && op != 0x44 && !has(c, HOST_SPINOR_DATAFLASH))
        a |= u32(c->ear) << 24;
    if (has(c, HOST_SPINOR_DATAFLASH) && !has(c, HOST_SPINOR_POW2_PAGES)) {
        unsigned shift = c->type->page_size > 512 ? 10 : 9;
        // Here the address is a page number above a byte offset, and pages are not a power of two.
        // With 264-byte pages, 0x605 is page 3, offset 5, so linear 3 * 264 + 5 = 797.
        a = (a >> shift) * c->type->page_size + (a & ((1u << shift) - 1));
    }
    return u32(a % c->type->size);
}

// A volatile register by address; 0xff where there is none.
u8 any_reg(const host_spinor* c, u32 addr)
{
    if (addr == 0x800000)
        return c->sr1;
    // cfr is indexed from 1: 0x800002 is cfr[1] and 0x800006 is cfr[5].
    if (addr >= 0x800002 && addr <= 0x800006)
        return addr - 0x800002 + 1 <= 5 ? c->cfr[addr - 0x800002 + 1] : 0xff;
    return 0xff;
}

u8 data_out(host_spinor* c, u8 op, unsigned idx)
{
    if (is_read(c, op))
        return c->mem[(c->addr + idx) % c->type->size];
    switch (op) {
    case 0x9f:
        return idx < 6 ? c->type->id[idx] : 0;
    case 0x05:
        return c->sr1;
    case 0x35:
        return has(c, HOST_SPINOR_CR) ? c->sr2 : 0xff;
    case 0x70:
        if (!has(c, HOST_SPINOR_FSR))
            return 0xff;
        // The ready bit is derived from SR_WIP on each read, so the two status registers cannot
        // disagree.
        return u8((c->fsr & ~FSR_READY) | ((c->sr1 & SR_WIP) ? 0 : FSR_READY));
    case 0x16:
        return c->bank;
    case 0xd7:
        if (!has(c, HOST_SPINOR_DATAFLASH))
            return 0xff;
        return u8((c->sr1 & SR_WIP ? 0 : 0x80) | 0x0c | (has(c, HOST_SPINOR_POW2_PAGES) ? 0x01 : 0));
    case 0x65:
        return has(c, HOST_SPINOR_ANY_REG) ? any_reg(c, c->addr + idx) : 0xff;
    case 0x5a: {
        u32 a = c->addr + idx;
        return c->type->sfdp && a < c->type->sfdp_len ? c->type->sfdp[a] : 0xff;
    }
    case 0x48: {
        // Address bits 12 to 15 number the registers from 1: 0x2010 is r = 1, byte 0x10. Number 0
        // wraps to a huge unsigned value and fails r < 3.
        unsigned r = ((c->addr >> 12) & 0xf) - 1;
        return r < 3 ? c->secr[r][(c->addr + idx) & 0xff] : 0xff;
    }
    default:
        return 0xff;
    }
}

void program_error(host_spinor* c, bool erase)
{
    // A refused operation changes no memory and does not make the chip busy; it shows in this
    // count and, on types that have them, in sticky error bits.
    c->ignored++;
    if (has(c, HOST_SPINOR_FSR))
        c->fsr |= u8((erase ? FSR_E_ERR : FSR_P_ERR) | FSR_PT_ERR);
    if (has(c, HOST_SPINOR_SPANSION_ERR))
        c->sr1 |= erase ? SR_E_ERR : SR_P_ERR;
}

void start_program(host_spinor* c, u32 addr, const u8* data, unsigned len, bool wrap)
{
    if (is_protected(c, addr, len)) {
        program_error(c, false);
        return;
    }
    u32 page = c->type->page_size;
    c->op.kind = OP_PROGRAM;
    c->op.len = len > page ? page : len;
    c->op.addr = addr;
    if (wrap) {
        // Bytes past the page end wrap to its start; later bytes win.
        u32 base = addr - addr % page;
        // The whole page is staged with 0xff, which leaves untouched bytes as they are when ANDed.
        // With 256-byte pages, 4 bytes at 0x1fe go to 0x1fe, 0x1ff, 0x100 and 0x101.
        c->op.addr = base;
        c->op.len = page;
        memset(c->op.data, 0xff, page);
        for (unsigned i = 0; i < len; i++)
            c->op.data[(addr - base + i) % page] = data[i];
    } else {
        memcpy(c->op.data, data, c->op.len);
    }
    c->programs++;
    start_busy(c, c->type->program_ticks);
}

void start_erase(host_spinor* c, u32 addr, u32 size)
{
    // The chip decodes only its own address bits, and a block larger than
    // the chip (a command a table chose for a small part) erases the chip.
    const u32 chip = u32(c->type->size);
    addr %= chip;
    if (size > chip)
        size = chip;
    // Any address inside a block selects it: 0x12345 with size 4096 erases from 0x12000. The
    // protection test comes after this, so it covers the whole block.
    addr -= addr % size;
    if (is_protected(c, addr, size)) {
        program_error(c, true);
        return;
    }
    c->op.kind = OP_ERASE;
    c->op.addr = addr;
    c->op.len = size;
    // Judged by size, not opcode: a sector erase that covers the chip counts and takes time as a
    // chip erase.
    if (size == c->type->size) {
        c->chip_erases++;
        start_busy(c, c->type->chip_erase_ticks);
    } else {
        c->erases++;
        start_busy(c, c->type->erase_ticks);
    }
}

void write_status(host_spinor* c, unsigned nbytes)
{
    // SRWD with WP asserted freezes the status registers.
    if ((c->sr1 & SR_SRWD) && c->wp)
        return;
    // These bits belong to the chip and survive a status write. On types without the Spansion
    // error flags, 0x20 and 0x40 are ordinary writable bits.
    u8 keep = SR_WIP | SR_WEL | SR_E_ERR | SR_P_ERR;
    if (has(c, HOST_SPINOR_SPANSION_ERR))
        c->sr1 = u8((c->sr1 & keep) | (c->cmd[1] & ~keep));
    else
        c->sr1 = u8((c->sr1 & (SR_WIP | SR_WEL)) | (c->cmd[1] & ~(SR_WIP | SR_WEL)));
    // The bits in SR2_LB_MASK can be set but not cleared: with 0x08 set, writing 0x00 leaves 0x08.
    // They lock the security registers against program and erase.
    if (nbytes >= 2 && has(c, HOST_SPINOR_CR))
        c->sr2 = u8((c->cmd[2] & ~SR2_LB_MASK) | ((c->sr2 | c->cmd[2]) & SR2_LB_MASK));
    // No operation is recorded in op, so when the time is up settle just clears SR_WIP.
    start_busy(c, 100);
}

// Everything a command does when its chip select goes inactive.
void finish(host_spinor* c)
{
    if (!c->pos)
        return;
    u8 op = c->cmd[0];
    // Worked out before the switch, since commands below change four_byte and aai, on which the
    // header length depends.
    unsigned hdr = 1 + naddr(c, op) + ndummy(c, op);
    unsigned data = c->pos > hdr ? c->pos - hdr : 0;
    bool busy = c->sr1 & SR_WIP;
    bool wel = c->sr1 & SR_WEL;
    bool dataflash = has(c, HOST_SPINOR_DATAFLASH);
    if (busy && op != 0x05 && op != 0x70 && op != 0xd7 && op != 0x65)
        return;  // a busy chip only answers status reads
    // The way out of a case matters: break reaches the tail that clears the write enable latch,
    // while return leaves the latch as the case set it.
    switch (op) {
    case 0x06:
        c->sr1 |= SR_WEL;
        return;
    case 0x04:
        c->sr1 &= u8(~SR_WEL);
        c->aai = false;
        return;
    case 0x01:
        if (wel && data)
            write_status(c, data);
        break;
    case 0xb7:
    case 0xe9:
        if (has(c, HOST_SPINOR_EN4B)) {
            c->four_byte = op == 0xb7;
            c->cfr[2] = u8((c->cfr[2] & 0x7f) | (c->four_byte ? 0x80 : 0));
        }
        return;
    case 0x17:
        if (has(c, HOST_SPINOR_BANK_REG) && data) {
            c->bank = c->cmd[1];
            c->four_byte = c->bank & 0x80;
        }
        return;
    case 0xc5:
        if (wel && data)
            c->ear = c->cmd[1];
        break;
    case 0x50:
        // One opcode, two meanings: an erase on DataFlash, and clearing the error flags on types
        // with a flag status register.
        if (dataflash) {
            u32 a = decode_addr(c, op);
            start_erase(c, a, c->type->sector_size);
        } else if (has(c, HOST_SPINOR_FSR)) {
            c->fsr &= FSR_READY;
        }
        break;
    case 0x30:
        if (has(c, HOST_SPINOR_SPANSION_ERR))
            c->sr1 &= u8(~(SR_E_ERR | SR_P_ERR));
        return;
    case 0x66:
        return;
    case 0x99:
        c->four_byte = false;
        c->ear = c->bank = 0;
        c->sr1 &= u8(~SR_WEL);
        return;
    case 0x02:
    case 0x12:
    case 0x82:
        if (op == 0x82 && !dataflash) {
            // Clear program and erase errors (the other Spansion opcode).
            if (has(c, HOST_SPINOR_SPANSION_ERR))
                c->sr1 &= u8(~(SR_E_ERR | SR_P_ERR));
            return;
        }
        if (wel && data) {
            if (has(c, HOST_SPINOR_SST_AAI)) {
                // These parts program a single byte with this opcode; a longer transfer programs
                // nothing but still uses up the latch.
                if (data == 1)
                    start_program(c, c->addr, c->prog, 1, false);
            } else {
                start_program(c, c->addr, c->prog, data, !dataflash);
            }
        }
        break;
    case 0xad:
        if (has(c, HOST_SPINOR_SST_AAI) && wel && data == 2) {
            start_program(c, c->addr, c->prog, 2, false);
            // Must follow start_program, which uses the current address. Later pairs send none, so
            // this is where the next one will go.
            c->addr += 2;
            c->aai = true;
            c->sr1 |= SR_WEL;  // the latch holds through the sequence
            return;
        }
        break;
    case 0x20:
    case 0x21:
        // The chip select must rise right after the last address byte; with a byte missing or
        // extra, nothing is erased.
        if (wel && c->pos == hdr)
            start_erase(c, decode_addr(c, op), 4096);
        break;
    case 0x52:
        if (wel && c->pos == hdr)
            start_erase(c, decode_addr(c, op), 32768);
        break;
    case 0xd8:
    case 0xdc:
        if (wel && c->pos == hdr)
            start_erase(c, decode_addr(c, op), c->type->sector_size);
        break;
    case 0xc7:
    case 0x60:
        if (wel && c->pos == 1) {
            // Any protect bit blocks a chip erase, whatever range it stands for.
            if (c->sr1 & bp_mask(c))
                program_error(c, true);
            else
                start_erase(c, 0, u32(c->type->size));
        }
        break;
    case 0x42: {
        unsigned r = ((c->addr >> 12) & 0xf) - 1;
        // Lock bit 0x08 << r guards register r, so r = 1 is blocked by 0x10. The bytes are changed
        // at once here, not through op; only the busy time is modelled.
        if (wel && has(c, HOST_SPINOR_SECR) && r < 3 && !(c->sr2 & (0x08 << r))) {
            for (unsigned i = 0; i < data; i++)
                c->secr[r][(c->addr + i) & 0xff] &= c->prog[i];
            start_busy(c, c->type->program_ticks);
        }
        break;
    }
    case 0x44: {
        unsigned r = ((c->addr >> 12) & 0xf) - 1;
        if (wel && has(c, HOST_SPINOR_SECR) && r < 3 && !(c->sr2 & (0x08 << r))) {
            memset(c->secr[r], 0xff, 256);
            start_busy(c, c->type->erase_ticks);
        }
        break;
    }
    case 0x71:
        if (wel && data && has(c, HOST_SPINOR_ANY_REG) && c->addr >= 0x800002 && c->addr <= 0x800006) {
            c->cfr[c->addr - 0x800002 + 1] = c->prog[0];
            // Bit 7 of cfr[2] is the address width, so a write there also switches the mode,
            // matching what 0xb7 and 0xe9 store.
            if (c->addr == 0x800003)
                c->four_byte = c->prog[0] & 0x80;
        }
        break;
    case 0x98:
        if (wel)
            c->sr1 &= u8(~bp_mask(c));
        break;
    default:
        return;
    }
    // Writes clear the latch (outside a byte-pair sequence).
    if (op != 0x05 && op != 0x70 && op != 0xd7 && !(c->aai && op == 0xad))
        c->sr1 &= u8(~SR_WEL);
}

u8 spinor_exchange(host_espi_slave* hw, u8 out, bool dual)
{
    auto* c = reinterpret_cast<host_spinor*>(hw);
    // Each byte moves time on, so a status polling loop ends even if the timebase stands still.
    c->clock += BYTE_TICKS;
    settle(c);
    unsigned idx = c->pos;
    if (dual)
        c->dual_seen = true;
    if (idx < sizeof c->cmd)
        c->cmd[idx] = out;
    c->pos++;
    u8 op = c->cmd[0];
    unsigned hdr = 1 + naddr(c, op) + ndummy(c, op);
    // Runs once, on the last header byte. Commands without an address skip it, which keeps c->addr
    // intact between the pairs of a 0xad sequence.
    if (c->pos == hdr && naddr(c, op)) {
        c->addr = decode_addr(c, op);
        if (c->log_len && c->log_len <= sizeof c->log)
            c->log_addr[c->log_len - 1] = c->addr;
    }
    if (idx < hdr)
        return 0xff;
    unsigned d = idx - hdr;
    if (c->log_len && c->log_len <= sizeof c->log)
        c->log_bytes[c->log_len - 1]++;
    if (op == 0x02 || op == 0x12 || op == 0xad || op == 0x42 || (op == 0x82 && has(c, HOST_SPINOR_DATAFLASH)) ||
        op == 0x71 ||
        op == 0x01 || op == 0x17 || op == 0xc5) {
        // Bytes past the buffer are not stored, although pos goes on counting them.
        if (d < sizeof c->prog)
            c->prog[d] = out;
        if (op == 0x01 || op == 0x17 || op == 0xc5) {
            if (1 + d < sizeof c->cmd)
                c->cmd[1 + d] = out;
        }
        return 0xff;
    }
    // While busy, everything but the status and register reads sees 0xff, so array data cannot be
    // read mid-operation.
    if (c->sr1 & SR_WIP && op != 0x05 && op != 0x70 && op != 0xd7 && op != 0x65)
        return 0xff;
    return data_out(c, op, d);
}

void spinor_select(host_espi_slave* hw, bool active)
{
    auto* c = reinterpret_cast<host_spinor*>(hw);
    settle(c);
    if (active) {
        c->pos = 0;
        c->transactions++;
        if (c->log_len < sizeof c->log)
            c->log_bytes[c->log_len] = c->log_addr[c->log_len] = 0;
        // Counts on past the log's capacity, which is why users of log_len - 1 check it against
        // the array size first.
        c->log_len++;
        return;
    }
    // The opcode is logged on release, once it is known that a byte was sent. log_len can be zero
    // here if the log was cleared with the chip still selected.
    if (c->pos && c->log_len && c->log_len <= sizeof c->log)
        c->log[c->log_len - 1] = c->cmd[0];
    finish(c);
    c->pos = 0;
}

}  // namespace

void host_spinor_init(host_spinor* chip, const host_spinor_type* type, u8* mem)
{
    // Built in place: the record is too large for a kernel stack.
    memset(static_cast<void*>(chip), 0, sizeof *chip);
    chip->hw = {spinor_exchange, spinor_select};
    chip->type = type;
    // The array is used in place and not cleared, so what it holds is the chip's initial content.
    // It must span type->size bytes and outlive the chip, as must type.
    chip->mem = mem;
    chip->fsr = FSR_READY;
    chip->clock = get_tb();
    memset(chip->secr, 0xff, sizeof chip->secr);
}

void host_spinor_power_cut(host_spinor* chip)
{
    // An operation whose time has already passed is completed in full; only one still running is
    // cut to its first half, 128 bytes of a 256-byte page.
    settle(chip);
    if (chip->op.kind != OP_NONE)
        apply_op(chip, chip->op.len / 2);
    // Only volatile state is lost: the protect bits in sr1 and the array contents stay.
    chip->sr1 &= u8(~(SR_WIP | SR_WEL));
    chip->busy_until = 0;
    chip->four_byte = false;
    chip->ear = chip->bank = 0;
    chip->aai = false;
    chip->pos = 0;
}

bool host_spinor_busy(host_spinor* chip)
{
    // SR_WIP is only cleared by settling, so without this call a finished chip would still look
    // busy.
    settle(chip);
    return chip->sr1 & SR_WIP;
}

void host_spinor_clear_log(host_spinor* chip)
{
    chip->log_len = 0;
    chip->programs = chip->erases = chip->chip_erases = chip->transactions = chip->ignored = 0;
}

}  // namespace orvek
