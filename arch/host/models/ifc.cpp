// Model of the Integrated Flash Controller's global and runtime registers,
// its two interrupt lines, and the NAND sequencer with its buffer memory
// and ECC (see <orvek/host/ifc_model.h>).
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>

#include <orvek/arch/time.h>
#include <orvek/host/ifc_model.h>
#include <orvek/host/models.h>
#include <orvek/host/nand_model.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Interprets the NAND opcode sequence that software loads into the registers and drives the chip
// model of the selected bank with it. A write to the start register leads through start_sequence
// to run_sequence, which either reaches finish or schedules seq_event and later resumes at the
// saved pc. Page data passes through the shared sram buffer, which software reaches through the
// attached windows. finish latches the outcome in nand_evter_stat, and update_irqs turns latched
// bits into line levels.
constexpr u32 CSER = 0x80000000;
constexpr u32 NAND_OPC = 1u << 31;
constexpr u32 NAND_FTOER = 1u << 27;
constexpr u32 NAND_WPER = 1u << 26;
constexpr u32 SRAM_INIT = 1u << 29;
constexpr u64 SRAM_INIT_NS = 20000;

void update_irqs(host_ifc* m);
void run_sequence(host_ifc* m);

// ---- NAND sequencer ---------------------------------------------------------

u32 opcode_at(const host_ifc* m, unsigned pc)
{
    // Five 6-bit opcodes per register, from the top bits down: pc 0 is bits 31-26 of fir0, and pc
    // 7 is fir1 shifted right by 14.
    u32 reg = pc < 5 ? m->fir0 : m->fir1;
    return (reg >> (26 - 6 * (pc % 5))) & 0x3f;
}

// Command 0 is the top byte: with fcr0 at 0x00300000, n = 1 gives 0x30. n must be 0 to 3.
u8 cmd_byte(const host_ifc* m, unsigned n) { return u8(m->fcr0 >> (24 - 8 * n)); }

u32 ifc_page_size(const host_ifc* m, unsigned bank)
{
    static constexpr u32 sizes[] = {512, 2048, 4096, 8192};
    return sizes[(m->csor[bank] >> 19) & 3];
}

bool large_page(const host_ifc* m, unsigned bank) { return ifc_page_size(m, bank) > 512; }

// Buffer slots: 8 KiB of pages, twice that from version 2.0.
unsigned slots(const host_ifc* m, unsigned bank)
{
    // The count stays a power of two, which the row masks rely on. Pages of 2048 bytes give 4
    // slots, or 8 from revision 2.
    unsigned n = 8192 / ifc_page_size(m, bank);
    return ((m->revision >> 24) & 0xf) >= 2 ? 2 * n : n;
}

bool ecc_on(const host_ifc* m, unsigned bank) { return m->csor[bank] & (1u << 26); }
unsigned ecc_strength(const host_ifc* m, unsigned bank) { return (m->csor[bank] >> 28) & 3 ? 8 : 4; }
unsigned ecc_bytes(const host_ifc* m, unsigned bank) { return ecc_strength(m, bank) == 4 ? 8 : 16; }

// The check code of one sector: never all-0xff, so erased cells never carry
// a valid one.
void ecc_code(const u8* data, u8* code, unsigned n)
{
    // A 32-bit FNV-1a hash of the 512 data bytes fills the first four code bytes, low byte first.
    // The rest stay zero, and this padding is what keeps a code from being all 0xff.
    u32 h = 2166136261u;
    for (unsigned i = 0; i < 512; ++i)
        h = (h ^ data[i]) * 16777619u;
    memset(code, 0, n);
    for (unsigned i = 0; i < 4; ++i)
        code[i] = u8(h >> (8 * i));
}

bool is_opcode_wait(u32 op)
{
    // Commands with ready wait, and data reads after the chip went busy.
    return op == 0x11 || op == 0x12 || op == 0x13 || op == 0x14 || op == 0x1a || op == 0x21;
}

bool is_array_change(u8 cmd) { return cmd == 0x10 || cmd == 0xd0 || cmd == 0x80 || cmd == 0x60; }

void finish(host_ifc* m, u32 events)
{
    // Gives the chip back the write-protect state that start_sequence saved, and reports a program
    // or erase command that was issued under protection.
    if (host_nand* n = m->chips[m->bank]; n && m->write_protect) {
        n->write_protect = m->chip_wp;
        if (m->wp_hit)
            events |= NAND_WPER;
    }
    m->running = false;
    m->nand_evter_stat |= events;
    update_irqs(m);
}

u32 column_offset(const host_ifc* m, unsigned bank)
{
    // Each slot spans two page sizes, main data first and spare area after it; the top bit of col0
    // selects the spare part. With 2048-byte pages, 8 slots, row 5 and spare column 4 the offset
    // is 5 * 4096 + 2048 + 4 = 0x5804. With 4 slots, row 5 falls into slot 1 and gives 0x1804.
    u32 slot = m->row0 & (slots(m, bank) - 1);
    u32 col = m->col0 & 0x7fffffff;
    return slot * 2 * ifc_page_size(m, bank) + ((m->col0 & 0x80000000) ? ifc_page_size(m, bank) : 0) + col;
}

void send_column(host_ifc* m, host_nand* n, unsigned bank)
{
    u32 col = m->col0 & 0x7fffffff;
    if (large_page(m, bank)) {
        if (m->col0 & 0x80000000)
            col += ifc_page_size(m, bank);
        // A 16-bit chip counts columns in words: the spare area of a 2048-byte page starts at
        // column 0x800 on an 8-bit chip and at 0x400 here.
        if (n->g.bus16)
            col /= 2;
        host_nand_addr(n, u8(col));
        host_nand_addr(n, u8(col >> 8));
    } else {
        host_nand_addr(n, u8(n->g.bus16 ? col / 2 : col));
    }
    m->offset = column_offset(m, bank);
}

// Bytes a data opcode moves: the byte count, or (0) the rest of the page
// with its OOB from the column.
u32 data_count(const host_ifc* m, unsigned bank, const host_nand* n)
{
    if (m->fbcr)
        return m->fbcr;
    // Position inside the slot. For a 2048 + 64 byte page, column 0 leaves 2112 bytes and the
    // start of the spare area leaves 64; a start past the end leaves none.
    u32 start = (m->offset % (2 * ifc_page_size(m, bank)));
    u32 total = ifc_page_size(m, bank) + n->g.oobsize;
    return start < total ? total - start : 0;
}

bool whole_page(const host_ifc* m, unsigned bank)
{
    // Codes cover full 512-byte sectors, so only a transfer of the entire page from column 0
    // generates or checks them.
    return !m->fbcr && !(m->col0 & 0x80000000) && !(m->col0 & 0x7fffffff) && ecc_on(m, bank);
}

void write_data(host_ifc* m, host_nand* n, unsigned bank)
{
    u32 count = data_count(m, bank, n);
    u8* p = m->sram + m->offset % HOST_IFC_SRAM_SIZE;
    if (whole_page(m, bank)) {
        u32 ps = ifc_page_size(m, bank);
        unsigned eb = ecc_bytes(m, bank);
        // Codes go into the buffer before it is streamed, replacing what software left in those
        // spare bytes. A sector whose code would run past the spare area gets none: with 64 spare
        // bytes and 16-byte codes, sector 3 would end at 72 and is left out.
        for (u32 s = 0; s < ps / 512; ++s) {
            if (8 + (s + 1) * eb <= n->g.oobsize)
                ecc_code(p + s * 512, p + ps + 8 + s * eb, eb);
        }
    }
    for (u32 i = 0; i < count; i += n->g.bus16 ? 2 : 1) {
        u32 at = (m->offset + i) % HOST_IFC_SRAM_SIZE;
        // The lower buffer address travels on the high half of a 16-bit bus: bytes 12 34 go out as
        // 0x1234.
        u16 v = n->g.bus16 ? u16(m->sram[at] << 8 | m->sram[(at + 1) % HOST_IFC_SRAM_SIZE]) : m->sram[at];
        host_nand_write_data(n, v, false);
    }
    m->offset += count;
}

void set_sector_status(host_ifc* m, unsigned sector, unsigned value)
{
    if (sector >= 32)
        return;
    // Four sectors share a register, the first in the top byte and each using the low four bits of
    // its byte. Sector 5 lands in eccstat[1] at shift 16.
    unsigned shift = (3 - sector % 4) * 8;
    m->eccstat[sector / 4] = (m->eccstat[sector / 4] & ~(0xfu << shift)) | (value & 0xf) << shift;
}

// Checks and corrects each sector of the page just read into its slot.
void check_ecc(host_ifc* m, host_nand* n, unsigned bank)
{
    u32 ps = ifc_page_size(m, bank);
    unsigned eb = ecc_bytes(m, bank), strength = ecc_strength(m, bank);
    u32 slot = m->row0 & (slots(m, bank) - 1);
    u8* got = m->sram + slot * 2 * ps;
    u32 row = m->row0;
    bool in_array = row < n->g.blocks * n->g.pages_per_block;
    // The array contents serve as the reference: the buffer may hold bits flipped on the way out,
    // and comparing the two counts the errors without a real decoder.
    const u8* cells = in_array ? host_nand_page(n, row) : nullptr;
    for (u32 s = 0; s < ps / 512; ++s) {
        // Status is numbered across the whole buffer: slot 2 of 2048-byte pages, sector 1, is
        // sector 9.
        unsigned sector = slot * (ps / 512) + s;
        u8 code[16];
        bool fits = 8 + (s + 1) * eb <= n->g.oobsize;
        if (!cells || !fits) {
            set_sector_status(m, sector, 15);
            continue;
        }
        const u8* stored = cells + ps + 8 + s * eb;
        ecc_code(cells + s * 512, code, eb);
        // The array itself carries no matching code, as on an erased page or one written without
        // ECC, so the sector is reported as 15, uncorrectable.
        if (memcmp(code, stored, eb)) {
            set_sector_status(m, sector, 15);
            continue;
        }
        unsigned flips = 0;
        for (u32 i = 0; i < 512; ++i)
            flips += unsigned(__builtin_popcount(got[s * 512 + i] ^ cells[s * 512 + i]));
        for (u32 i = 0; i < eb; ++i)
            flips += unsigned(__builtin_popcount(got[ps + 8 + s * eb + i] ^ stored[i]));
        // Flips in the data and in the code count together. Above the strength the buffer keeps
        // its bad bits; at or below it the sector is repaired and the status is the number of
        // flips.
        if (flips > strength) {
            set_sector_status(m, sector, 15);
            continue;
        }
        memcpy(got + s * 512, cells + s * 512, 512);
        memcpy(got + ps + 8 + s * eb, stored, eb);
        set_sector_status(m, sector, flips);
    }
}

void read_data(host_ifc* m, host_nand* n, unsigned bank, bool bytes)
{
    u32 count = data_count(m, bank, n);
    // Fixed before the loop, but acted on only once the page is in the buffer. ID and status style
    // reads are never checked.
    bool check = !bytes && whole_page(m, bank);
    for (u32 i = 0; i < count;) {
        u32 at = (m->offset + i) % HOST_IFC_SRAM_SIZE;
        if (!n->g.bus16) {
            m->sram[at] = u8(host_nand_read_data(n, false));
            i += 1;
            continue;
        }
        // Page data two bytes a cycle; ID and status bytes on the low lines.
        u16 v = host_nand_read_data(n, bytes);
        // On a 16-bit chip each ID or status byte takes two buffer bytes, a zero and then the
        // value.
        m->sram[at] = u8(bytes ? 0 : v >> 8);
        m->sram[(at + 1) % HOST_IFC_SRAM_SIZE] = u8(v);
        i += 2;
    }
    m->offset += count;
    if (check)
        check_ecc(m, n, bank);
}

void run_opcode(host_ifc* m, host_nand* n, u32 op)
{
    unsigned bank = m->bank;
    switch (op) {
    case 0x01: send_column(m, n, bank); break;
    case 0x05:
        // Row address goes out low byte first: row 0x12345 over three cycles is 0x45, 0x23, 0x01.
        for (u32 i = 0; i < n->g.row_cycles; ++i)
            host_nand_addr(n, u8(m->row0 >> (8 * i)));
        m->offset = column_offset(m, bank);
        break;
    case 0x09: case 0x0a: case 0x0b: case 0x0c:
        host_nand_cmd(n, cmd_byte(m, op - 0x09));
        break;
    // Same four command bytes as the group above; the difference is that run_sequence holds these
    // back until the chip is ready.
    case 0x11: case 0x12: case 0x13: case 0x14:
        host_nand_cmd(n, cmd_byte(m, op - 0x11));
        break;
    case 0x19: write_data(m, n, bank); break;
    case 0x1a: read_data(m, n, bank, false); break;
    // The status byte belongs in the top byte of fsr.
    case 0x1c: m->fsr = u32(u8(host_nand_read_data(n, true))) << 24; break;
    case 0x20:
        host_nand_addr(n, u8(m->row3));
        m->offset = column_offset(m, bank);
        break;
    case 0x21: read_data(m, n, bank, true); break;
    default: break;
    }
}

// The extra tick keeps even a zero wait in the future. At a 100 MHz timebase, 1000 ns becomes 101
// ticks.
u64 ns_to_ticks(u64 ns) { return ns * (HOST_TB_FREQ / 1000000) / 1000 + 1; }

// Runs opcodes until the sequence ends or waits for the chip.
void run_sequence(host_ifc* m)
{
    host_nand* n = m->chips[m->bank];
    if (!n) {
        // Without a chip on the bank the sequence ends at once, with completion and timeout
        // reported together.
        finish(m, NAND_OPC | NAND_FTOER);
        return;
    }
    while (m->pc < 10) {
        u32 op = opcode_at(m, m->pc);
        if (op == 0)
            break;
        // The wait comes before the opcode runs, and pc is not advanced, so the event handler
        // retries this same opcode.
        if (is_opcode_wait(op) && (m->timeout_next || !host_nand_ready(n))) {
            u64 now = sched_clock();
            // Zero means no wait is in progress; the start time is kept across retries so that
            // they add up towards one timeout.
            if (!m->wait_start_ns)
                m->wait_start_ns = now;
            if (m->timeout_next || now - m->wait_start_ns >= m->flash_timeout_ns) {
                m->timeout_next = false;
                finish(m, NAND_OPC | NAND_FTOER);
                return;
            }
            // Wakes when the chip says it will be ready, or polls after 1000 ns if that time has
            // already passed. The cap below makes sure the timeout is noticed on time.
            u64 until = n->busy_until_ns > now ? n->busy_until_ns : now + 1000;
            if (until > m->wait_start_ns + m->flash_timeout_ns)
                until = m->wait_start_ns + m->flash_timeout_ns;
            host_event_schedule(&m->seq_event, get_tb() + ns_to_ticks(until - now));
            return;
        }
        // The next wait gets a full timeout of its own.
        m->wait_start_ns = 0;
        if (m->write_protect && ((op >= 0x09 && op <= 0x0c) || (op >= 0x11 && op <= 0x14)) &&
            is_array_change(cmd_byte(m, op >= 0x11 ? op - 0x11 : op - 0x09)))
            m->wp_hit = true;
        run_opcode(m, n, op);
        m->pc++;
    }
    finish(m, NAND_OPC);
}

void seq_event_fn(host_event* ev)
{
    // The event is embedded in host_ifc, so stepping back by its offset recovers the model.
    auto* m = reinterpret_cast<host_ifc*>(reinterpret_cast<u8*>(ev) - offsetof(host_ifc, seq_event));
    if (m->running)
        run_sequence(m);
}

void sram_event_fn(host_event* ev)
{
    auto* m = reinterpret_cast<host_ifc*>(reinterpret_cast<u8*>(ev) - offsetof(host_ifc, sram_event));
    m->ncfgr &= ~SRAM_INIT;
}

void start_sequence(host_ifc* m)
{
    m->sequences++;
    // A refused start is still counted in sequences. With hang set nothing is run or scheduled, so
    // no completion event ever comes from it.
    if (m->hang || m->running)
        return;
    m->running = true;
    m->pc = 0;
    // Bits 28-26 select the bank: 0x08000000 is bank 2.
    m->bank = (m->csel >> 26) & 7;
    m->offset = column_offset(m, m->bank);
    m->wait_start_ns = 0;
    for (u32& r : m->eccstat)
        r = 0;
    // The write-protect line reaches the chip while the sequence runs.
    m->wp_hit = false;
    if (host_nand* n = m->chips[m->bank]; n && m->write_protect) {
        // The chip's own setting is saved before it is overridden, and finish puts it back. This
        // must come before run_sequence, which can finish before it returns.
        m->chip_wp = n->write_protect;
        n->write_protect = true;
    }
    run_sequence(m);
}

// NAND registers of the runtime block: a pointer to the register, or none.
u32* nand_reg(host_ifc* m, u32 off)
{
    if (off >= 0x1e8 && off < 0x1e8 + 4 * 8 && off % 4 == 0)
        return &m->eccstat[(off - 0x1e8) / 4];
    switch (off) {
    case 0x000: return &m->ncfgr;
    case 0x014: return &m->fcr0;
    case 0x03c: return &m->row0;
    case 0x044: return &m->col0;
    case 0x06c: return &m->row3;
    case 0x108: return &m->fbcr;
    case 0x110: return &m->fir0;
    case 0x114: return &m->fir1;
    case 0x15c: return &m->csel;
    case 0x180: return &m->nand_evter_en;
    case 0x18c: return &m->nand_evter_intr_en;
    case 0x1e0: return &m->fsr;
    default: return nullptr;
    }
}

void nand_write(host_ifc* m, u32 off, u32 v)
{
    if (off == 0x164) {
        if (v & 0x80000000)
            start_sequence(m);
        return;
    }
    // Only a 0 to 1 change starts the initialisation, so this test needs the old ncfgr and must
    // precede the store below. The bit clears itself after 20000 ns unless sram_stuck suppresses
    // the event.
    if (off == 0x000 && (v & SRAM_INIT) && !(m->ncfgr & SRAM_INIT)) {
        m->sram_inits++;
        if (!m->sram_stuck)
            host_event_schedule(&m->sram_event, get_tb() + ns_to_ticks(SRAM_INIT_NS));
    }
    // nand_reg also resolves the ECC status registers for reads, so writes have to be stopped
    // here.
    if (off >= 0x1e8 && off < 0x1e8 + 4 * 8)
        return;  // read-only
    if (u32* r = nand_reg(m, off))
        *r = v;
}

u32 sram_read(void* dev, u32 off, unsigned size)
{
    auto* m = static_cast<host_ifc*>(dev);
    u32 v = 0;
    // Big-endian view, wrapping at the end of the buffer. The bank plays no part: all windows show
    // the same memory.
    for (unsigned i = 0; i < size; ++i)
        v = v << 8 | m->sram[(off + i) % HOST_IFC_SRAM_SIZE];
    return v;
}

void sram_write(void* dev, u32 off, unsigned size, u32 v)
{
    auto* m = static_cast<host_ifc*>(dev);
    for (unsigned i = 0; i < size; ++i)
        m->sram[(off + i) % HOST_IFC_SRAM_SIZE] = u8(v >> (8 * (size - 1 - i)));
}

constexpr host_mmio_ops sram_ops = {.read = sram_read, .write = sram_write};

// ---- Registers --------------------------------------------------------------

void update_irqs(host_ifc* m)
{
    if (!m->mpic)
        return;
    bool err = (m->evter_stat & m->evter_en & m->evter_intr_en & CSER) != 0;
    bool nand = m->nand_evter_stat != 0;
    // A zero nand_source merges both causes into the first line.
    if (m->nand_source) {
        host_mpic_set_line(m->mpic, m->source, err);
        host_mpic_set_line(m->mpic, m->nand_source, nand);
    } else {
        host_mpic_set_line(m->mpic, m->source, err || nand);
    }
}

u32 ifc_read(void* dev, u32 off, unsigned)
{
    auto* m = static_cast<host_ifc*>(dev);
    if (off == 0)
        return m->revision;
    if (off >= 0x010 && off < 0x010 + 12 * 8 && (off - 0x010) % 12 == 0)
        return m->cspr[(off - 0x010) / 12];
    // Two register sets are interleaved with a 12-byte stride: bank 1 has csor at 0x13c and
    // csor_ext at 0x140.
    if (off >= 0x130 && off < 0x130 + 12 * 8 && (off - 0x130) % 12 == 0)
        return m->csor[(off - 0x130) / 12];
    if (off >= 0x134 && off < 0x134 + 12 * 8 && (off - 0x134) % 12 == 0)
        return m->csor_ext[(off - 0x134) / 12];
    switch (off) {
    case 0x418: return m->evter_stat;
    case 0x424: return m->evter_en;
    case 0x430: return m->evter_intr_en;
    case 0x43c: return m->erattr0;
    case 0x440: return m->eraddr;
    default: break;
    }
    if (off == m->runtime_offset + 0x16c)
        return m->nand_evter_stat;
    if (off >= m->runtime_offset)
        if (u32* r = nand_reg(m, off - m->runtime_offset))
            return *r;
    return 0;
}

void ifc_write(void* dev, u32 off, unsigned, u32 v)
{
    auto* m = static_cast<host_ifc*>(dev);
    m->writes++;
    if (off >= 0x010 && off < 0x010 + 12 * 8 && (off - 0x010) % 12 == 0) {
        m->cspr[(off - 0x010) / 12] = v;
        return;
    }
    if (off >= 0x130 && off < 0x130 + 12 * 8 && (off - 0x130) % 12 == 0) {
        m->csor[(off - 0x130) / 12] = v;
        return;
    }
    if (off >= 0x134 && off < 0x134 + 12 * 8 && (off - 0x134) % 12 == 0) {
        m->csor_ext[(off - 0x134) / 12] = v;
        return;
    }
    switch (off) {
    case 0x418: m->evter_stat &= ~(v & CSER); break;
    case 0x424: m->evter_en = v; break;
    case 0x430: m->evter_intr_en = v; break;
    case 0x43c: m->erattr0 = v; break;
    case 0x440: m->eraddr = v; break;
    default:
        // The event register lies inside the runtime range, so it must be matched before the
        // general case, which would not clear bits.
        if (off == m->runtime_offset + 0x16c)
            m->nand_evter_stat &= ~v;  // write one to clear
        else if (off >= m->runtime_offset)
            nand_write(m, off - m->runtime_offset, v);
        break;
    }
    update_irqs(m);
}

constexpr host_mmio_ops ifc_ops = {.read = ifc_read, .write = ifc_write};

}  // namespace

int host_ifc_init(host_ifc* ifc, phys_addr_t base, u32 revision, host_mpic* mpic, unsigned source,
                  unsigned nand_source)
{
    // Chips and windows are wiped too, so NAND chips are attached after init, not before.
    memset(ifc, 0, sizeof *ifc);
    ifc->base = base;
    ifc->revision = revision;
    ifc->runtime_offset = ((revision >> 24) & 0xf) >= 2 ? 0x10000 : 0x1000;
    ifc->mpic = mpic;
    ifc->source = source;
    ifc->nand_source = nand_source;
    ifc->seq_event.fn = seq_event_fn;
    ifc->sram_event.fn = sram_event_fn;
    ifc->flash_timeout_ns = 100000000;
    memset(ifc->sram, 0xff, sizeof ifc->sram);
    return host_mmio_register(base, 0x20000, &ifc_ops, ifc);
}

void host_ifc_release(host_ifc* ifc)
{
    if (ifc->mpic) {
        host_mpic_set_line(ifc->mpic, ifc->source, false);
        if (ifc->nand_source)
            host_mpic_set_line(ifc->mpic, ifc->nand_source, false);
    }
    // Both events live inside the model and would call back into it, so they are cancelled before
    // its owner can reuse the memory.
    host_event_cancel(&ifc->seq_event);
    host_event_cancel(&ifc->sram_event);
    for (unsigned b = 0; b < 8; ++b) {
        // An address of 0 marks a bank without a window.
        if (ifc->window[b])
            host_mmio_unregister(ifc->window[b]);
    }
    host_mmio_unregister(ifc->base);
}

int host_ifc_attach_nand(host_ifc* ifc, unsigned bank, host_nand* chip, phys_addr_t window, u32 size)
{
    // The window is registered first, so a failure leaves the bank unchanged. bank indexes the
    // arrays directly and must be 0 to 7. The chip is kept by pointer and has to outlive its use
    // here.
    int ret = host_mmio_register(window, size, &sram_ops, ifc);
    if (ret)
        return ret;
    ifc->chips[bank] = chip;
    ifc->window[bank] = window;
    return 0;
}

void host_ifc_decode_error(host_ifc* ifc, bool read, u32 addr, u8 axi_id, u8 src_id)
{
    // With detection off the error leaves no trace; otherwise the newest one replaces the recorded
    // attributes and address.
    if (!(ifc->evter_en & CSER))
        return;
    ifc->evter_stat |= CSER;
    ifc->erattr0 = (read ? 0x80000000u : 0) | u32(axi_id) << 20 | u32(src_id) << 8;
    ifc->eraddr = addr;
    update_irqs(ifc);
}

void host_ifc_nand_event(host_ifc* ifc, u32 bits)
{
    // Adds to bits already latched, independent of any running sequence; they stay until software
    // writes ones to them.
    ifc->nand_evter_stat |= bits;
    update_irqs(ifc);
}

}  // namespace orvek
