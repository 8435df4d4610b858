// Models of the eTSEC's MII management block and of the controller: see
// <orvek/host/etsec_model.h>.
#include <orvek/arch/time.h>
#include <orvek/crc.h>
#include <orvek/errno.h>
#include <orvek/host/etsec_model.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/page_layout.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Emulates in host memory two register blocks that a network driver programs through memory-mapped
// reads and writes. The first turns management register accesses into PHY reads and writes and
// fakes the busy time that a driver polls for. The second walks descriptor rings in emulated RAM:
// register writes that enable or restart transmission run the rings at once and hand frames to a
// callback, while host_etsec_receive filters a frame, picks a queue and fills its ring. Both
// directions end in per-group event bits, and update_lines turns these into interrupt levels. An
// init function must register a model before the driver touches it, and the model must stay in
// place until removed.
constexpr u32 MIIMCFG = 0x00, MIIMCOM = 0x04, MIIMADD = 0x08, MIIMCON = 0x0c, MIIMSTAT = 0x10, MIIMIND = 0x14;
constexpr u32 CFG_RESET = 0x80000000u, COM_READ = 0x1, IND_BUSY = 0x1, IND_NOTVALID = 0x4;

// The TBI address is compared first, so it hides a PHY at the same address on the external bus.
// Null means nobody answers there.
host_phy* target(host_etsec_mii* m, unsigned addr)
{
    if (m->tbi && addr == (m->tbipa & 0x1f))
        return m->tbi;
    return m->bus ? m->bus->phy[addr] : nullptr;
}

void start_cycle(host_etsec_mii* m, bool read)
{
    // The address register holds the PHY address in bits 8 to 12 and the register number in bits 0
    // to 4: 0x0302 is register 2 of PHY 3.
    unsigned addr = (m->miimadd >> 8) & 0x1f, reg = m->miimadd & 0x1f;
    host_phy* phy = target(m, addr);
    if (read) {
        m->read_cycles++;
        // An absent PHY or a failed read gives all ones, as an undriven management bus would.
        int v = phy ? host_phy_read(phy, int(reg)) : 0xffff;
        m->miimstat = v < 0 ? 0xffff : u32(v) & 0xffff;
    } else {
        m->write_cycles++;
        if (phy)
            host_phy_write(phy, int(reg), u16(m->miimcon));
    }
    // The transfer is already done here; only its visible completion is delayed, by busy_reads
    // polls of the indicator register. With busy_reads at 0 the first poll already sees it idle.
    m->busy_left = m->busy_reads;
    m->miimind = m->busy_left ? (IND_BUSY | (read ? IND_NOTVALID : 0)) : 0;
}

u32 ind_value(host_etsec_mii* m)
{
    m->ind_reads++;
    // The value is taken before the countdown, so exactly busy_reads polls see the cycle in
    // progress: with 2, the first two reads return busy and the third returns 0. The stuck flags
    // are ORed into the returned copy only, so clearing them lets the true state show again.
    u32 v = m->miimind;
    if (m->busy_left && --m->busy_left == 0)
        m->miimind = 0;
    if (m->stuck_busy)
        v |= IND_BUSY;
    if (m->stuck_notvalid)
        v |= IND_NOTVALID;
    return v;
}

u32 mii_read(void* dev, u32 off, unsigned)
{
    auto* m = static_cast<host_etsec_mii*>(dev);
    // This register is tested ahead of the management window, so it wins if a layout places it
    // inside. Offsets handled by neither land in the 64 plain words of other, and reads beyond
    // these give 0.
    if (off == m->tbipa_offset)
        return m->tbipa;
    if (off >= m->mii_offset && off < m->mii_offset + 0x18) {
        switch (off - m->mii_offset) {
        case MIIMCFG: return m->miimcfg;
        case MIIMCOM: return m->miimcom;
        case MIIMADD: return m->miimadd;
        case MIIMCON: return m->miimcon;
        case MIIMSTAT: return m->miimstat;
        case MIIMIND: return ind_value(m);
        }
    }
    return off / 4 < 64 ? m->other[off / 4] : 0;
}

void mii_write(void* dev, u32 off, unsigned, u32 v)
{
    auto* m = static_cast<host_etsec_mii*>(dev);
    if (off == m->tbipa_offset) {
        m->tbipa = v & 0x1f;
        m->tbipa_writes++;
        return;
    }
    if (off >= m->mii_offset && off < m->mii_offset + 0x18) {
        switch (off - m->mii_offset) {
        case MIIMCFG:
            // Reset drops any cycle in progress along with the address and data registers. With
            // reset_stuck the busy bit stays set while busy_left is 0, so polling alone never
            // clears it. The reset bit itself is not stored and reads back as 0.
            if (v & CFG_RESET) {
                m->resets++;
                m->miimcom = m->miimadd = m->miimcon = m->miimstat = 0;
                m->busy_left = 0;
                m->miimind = m->reset_stuck ? IND_BUSY : 0;
            }
            m->miimcfg = v & ~CFG_RESET;
            return;
        case MIIMCOM:
            // A read cycle starts only when the READ bit goes from 0 to 1. A driver must therefore
            // write 0 before asking for the next read; writing 1 twice gives a single cycle.
            if ((v & COM_READ) && !(m->miimcom & COM_READ))
                start_cycle(m, true);
            m->miimcom = v;
            return;
        case MIIMADD:
            m->miimadd = v & 0x1f1f;
            return;
        case MIIMCON:
            m->miimcon = v & 0xffff;
            // Writing the data register starts the write cycle immediately, so the address
            // register must have been set before it.
            start_cycle(m, false);
            return;
        default:
            return;  // status and indicators are read-only
        }
    }
    if (off / 4 < 64)
        m->other[off / 4] = v;
}

const host_mmio_ops mii_ops = {mii_read, mii_write};

}  // namespace

int host_etsec_mii_init(host_etsec_mii* m, phys_addr_t base, u32 size, u32 mii_offset, u32 tbipa_offset,
                        host_mdio_bus* bus, host_phy* tbi)
{
    // Everything is zeroed here, so the knobs for busy and stuck behaviour must be set after this
    // call. Registration comes last, when the fields that the handlers use are filled in, and its
    // error is returned as it is.
    memset(m, 0, sizeof *m);
    m->base = base;
    m->size = size;
    m->mii_offset = mii_offset;
    m->tbipa_offset = tbipa_offset;
    m->bus = bus;
    m->tbi = tbi;
    return host_mmio_register(base, size, &mii_ops, m);
}

void host_etsec_mii_remove(host_etsec_mii* m) { host_mmio_unregister(m->base); }

}  // namespace orvek

// ---- The controller -----------------------------------------------------------

namespace orvek {

namespace {

// Registers the model acts on.
constexpr u32 R_IEVENT = 0x010, R_IMASK = 0x014, R_DMACTRL = 0x02c, R_TSTAT = 0x104, R_TXIC = 0x110,
              R_TQUEUE = 0x114, R_TBASE = 0x204, R_RCTRL = 0x300, R_RSTAT = 0x304, R_RXIC = 0x310,
              R_RQUEUE = 0x314, R_MRBLR = 0x340, R_RBASE = 0x404, R_MACCFG1 = 0x500, R_MACCFG2 = 0x504,
              R_MAXFRM = 0x510, R_MACADDR = 0x540, R_RMON = 0x680, R_CAR1 = 0x730, R_CAR2 = 0x734,
              R_IGADDR = 0x800, R_GADDR = 0x880, R_INTSTAT = 0xd1c, R_RXICN = 0xed0, R_RQFAR = 0x334,
              R_RQFCR = 0x338, R_RQFPR = 0x33c,
              R_TXICN = 0xf10;
// EV_TX and EV_RX are the groups of bits that go to the transmit and receive interrupt lines.
// Events outside both, such as EV_BSY and the two graceful stop events, go to the third line.
constexpr u32 EV_GTSC = 0x02000000, EV_GRSC = 0x00000100, EV_TXF = 0x00100000, EV_RXF = 0x00000080,
              EV_BSY = 0x20000000, EV_TX = 0x00300000, EV_RX = 0x00008080 | 0x10;
constexpr u32 DMA_GRS = 0x10, DMA_GTS = 0x08;
constexpr u32 CFG1_RESET = 0x80000000, CFG1_RX_EN = 0x04, CFG1_TX_EN = 0x01;
// The same status bits serve both directions. On a receive descriptor BD_READY is the EMPTY bit:
// in either ring, set means that the controller owns the descriptor.
constexpr u16 BD_READY = 0x8000, BD_WRAP = 0x2000, BD_INT = 0x1000, BD_LAST = 0x0800, BD_FIRST = 0x0400,
              BD_TOE = 0x0002, BD_LARGE = 0x0020;
// RMON words.
constexpr unsigned C_TR64 = 0, C_RBYT = 7, C_RPKT = 8, C_RMCA = 10, C_RBCA = 11, C_RDRP = 23, C_TBYT = 24,
                   C_TPKT = 25, C_TMCA = 26, C_TBCA = 27;

// Takes a byte offset, as the register constants are. This array is shared by both groups; the
// event and mask registers are the exception and live in ievent and imask.
u32& reg(host_etsec* m, u32 off) { return m->regs[off / 4]; }

// Bus address to RAM, or null outside it.
u8* dma_ptr(u32 addr, size_t len)
{
    // The first page is refused so that a zero or nearly zero descriptor or buffer address shows
    // up as a fault. The sum is done in 64 bits because a high address plus a length could wrap in
    // 32.
    if (addr < 0x1000 || u64(addr) + len > host_ram_size)
        return nullptr;
    return static_cast<u8*>(__va(addr));
}

// A descriptor is eight big-endian bytes: status in the upper half of the first word, length in
// the lower half, then the buffer address. Assembling it by bytes keeps the model independent of
// the host's byte order.
u32 bd_word(const u8* bd) { return u32(bd[0]) << 24 | u32(bd[1]) << 16 | u32(bd[2]) << 8 | bd[3]; }
u32 bd_buf(const u8* bd) { return u32(bd[4]) << 24 | u32(bd[5]) << 16 | u32(bd[6]) << 8 | bd[7]; }
void put_word(u8* p, u32 v)
{
    p[0] = u8(v >> 24), p[1] = u8(v >> 16), p[2] = u8(v >> 8), p[3] = u8(v);
}

// With two groups, even queues report to group 0 and odd queues to group 1.
unsigned group_of(const host_etsec* m, unsigned q) { return m->groups > 1 ? q % m->groups : 0; }

void update_lines(host_etsec* m)
{
    if (!m->mpic)
        return;
    // Levels are recomputed from scratch out of the pending and unmasked events, so every change
    // to ievent or imask must be followed by this call, or a line keeps its old level.
    for (unsigned g = 0; g < m->groups; g++) {
        u32 act = m->ievent[g] & m->imask[g];
        if (m->single_line) {
            host_mpic_set_line(m->mpic, m->lines[g][0], act != 0);
            continue;
        }
        host_mpic_set_line(m->mpic, m->lines[g][0], (act & EV_TX) != 0);
        host_mpic_set_line(m->mpic, m->lines[g][1], (act & EV_RX) != 0);
        host_mpic_set_line(m->mpic, m->lines[g][2], (act & ~(EV_TX | EV_RX)) != 0);
    }
}

void count(host_etsec* m, unsigned word, u32 n = 1)
{
    u32& c = m->regs[R_RMON / 4 + word];
    // The addition wraps modulo 2^32, so a sum smaller than the old value means a carry. Only the
    // dropped-frame counter records its carry, which stays in CAR1 until software writes the bit
    // back.
    u32 before = c;
    c += n;
    if (word == C_RDRP && c < before)
        reg(m, R_CAR1) |= 1;  // RDRP carried
}

// The coalescing register of a queue's direction.
u32 coal_value(host_etsec* m, unsigned q, bool tx)
{
    // A nonzero per-queue register takes precedence; zero falls back to the register shared by the
    // whole direction.
    u32 per_queue = reg(m, (tx ? R_TXICN : R_RXICN) + 4 * q);
    return per_queue ? per_queue : reg(m, tx ? R_TXIC : R_RXIC);
}

// Tick length at the speed the MAC interface field selects.
u64 tick_ns(host_etsec* m) { return (reg(m, R_MACCFG2) & 0x300) == 0x200 ? 512 : 2560; }

void coal_fire(host_event* ev)
{
    // The cast relies on ev being at the start of host_etsec_coal. Besides the timer, frame_event
    // calls this directly on reaching the frame threshold; with nothing pending it raises no
    // event.
    auto* c = reinterpret_cast<host_etsec_coal*>(ev);
    if (!c->pending)
        return;
    c->pending = 0;
    c->m->ievent[c->group] |= c->tx ? EV_TXF : EV_RXF;
    update_lines(c->m);
}

// One frame event for queue q: raised at once, or after the frame-count
// threshold or the time threshold when coalescing is on.
void frame_event(host_etsec* m, unsigned q, bool tx)
{
    unsigned g = group_of(m, q);
    u32 v = coal_value(m, q, tx);
    // Bit 31 turns coalescing on, bits 21 to 28 hold the frame threshold and the low 16 bits the
    // time threshold. For example, 0x80400010 means 2 frames or 16 ticks.
    unsigned frames = (v >> 21) & 0xff, ticks = v & 0xffff;
    // The pending count belongs to a group and direction, not to a queue, so queues of one group
    // add to the same count.
    host_etsec_coal* c = &m->coal[g][tx];
    if (!(v & 0x80000000) || frames <= 1) {
        m->ievent[g] |= tx ? EV_TXF : EV_RXF;
        update_lines(m);
        return;
    }
    if (++c->pending >= frames) {
        // The timer is cancelled first; otherwise it would still be running when the next batch
        // starts and could cut that batch short.
        host_event_cancel(&c->ev);
        coal_fire(&c->ev);
        return;
    }
    // Only the first frame of a batch starts the timer, so later frames cannot postpone the
    // interrupt. At 512 ns a tick, 16 ticks are 8192 ns, or 1024 timebase ticks. With a time
    // threshold of 0 only the frame count can raise the event.
    if (c->pending == 1 && ticks) {
        u64 ns = ticks * tick_ns(m);
        // Timebase at 125 MHz: 8 ns a tick.
        host_event_schedule(&c->ev, get_tb() + (ns + 7) / 8);
    }
}

u16 etsec_csum_add(u32 sum, const u8* p, size_t len)
{
    // Adds big-endian 16-bit words, with an odd last byte counting as the high half of a word,
    // then folds the carries back in. The result is not complemented: a caller that builds a
    // checksum inverts it, and one that verifies data including its checksum expects 0xffff.
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += u32(p[i]) << 8 | p[i + 1];
    if (len & 1)
        sum += u32(p[len - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return u16(sum);
}

// The transmit control block's offloads on the frame (behind the block).
void apply_tx_fcb(const u8* fcb, u8* frame, size_t& len, size_t cap)
{
    u8 flags = fcb[0];
    if ((flags & 0x12) == 0x12) {
        // The block gives the network header's offset in byte 3 and that header's length in byte
        // 2. With 14 and 20, layer 4 starts at 34, so the checksum field is at 50 for TCP and 40
        // for UDP.
        size_t l3 = fcb[3], l4 = l3 + fcb[2];
        bool udp = flags & 0x08;
        size_t field = l4 + (udp ? 6 : 16);
        if (field + 2 <= len && l3 + 20 <= len) {
            u32 sum;
            // Software may supply the pseudo-header sum in bytes 4 and 5. Otherwise it is built
            // from the IPv4 addresses, the protocol and the layer 4 length.
            if (flags & 0x01) {
                sum = u32(fcb[4]) << 8 | fcb[5];
            } else {
                const u8* ip = frame + l3;
                sum = etsec_csum_add(0, ip + 12, 8) + ip[9] + u32(len - l4);
            }
            // The field lies inside the summed range, so it must be zero while the sum is taken.
            frame[field] = frame[field + 1] = 0;
            u16 c = u16(~etsec_csum_add(sum, frame + l4, len - l4));
            // A UDP checksum of 0 means that none was computed, so a computed 0 is sent as its
            // equivalent 0xffff.
            if (udp && c == 0)
                c = 0xffff;
            frame[field] = u8(c >> 8), frame[field + 1] = u8(c);
        }
    }
    // The tag goes in after the checksum because it shifts everything behind the addresses by 4
    // bytes, which would make the offsets computed above wrong. The caller sees the longer frame
    // through len.
    if ((flags & 0x80) && len + 4 <= cap && len >= 12) {
        memmove(frame + 16, frame + 12, len - 12);
        frame[12] = 0x81, frame[13] = 0x00, frame[14] = fcb[6], frame[15] = fcb[7];
        len += 4;
    }
}

bool tx_runnable(host_etsec* m, unsigned q)
{
    // Tested again before each frame, since sending one uses up credit and the callback may change
    // the model's state. The enable bit of queue q counts down from bit 15 and its halt bit from
    // bit 31.
    return !m->tx_hold && (!m->tx_paced || m->tx_credit > 0) && (reg(m, R_MACCFG1) & CFG1_TX_EN) && (reg(m, R_TQUEUE) & (0x8000u >> q)) &&
           !(reg(m, R_TSTAT) & (0x80000000u >> q)) && !(reg(m, R_DMACTRL) & DMA_GTS);
}

// Sends the frames of queue q whose descriptors are all READY.
void run_tx_queue(host_etsec* m, unsigned q)
{
    // One buffer serves all models and queues, and the callback gets a pointer into it, so a
    // receiver that needs the data later has to copy it.
    static u8 frame[16384];
    u32 base = reg(m, R_TBASE + 8 * q);
    while (tx_runnable(m, q)) {
        // Find the frame's descriptors: READY through LAST.
        unsigned idx = m->tx_cur[q], n = 0;
        size_t len = 0;
        bool complete = false, toe = false;
        u8* fcb = nullptr;
        for (;;) {
            u8* bd = dma_ptr(base + 8 * idx, 8);
            // A bad address stops the queue's run with tx_cur unmoved and the descriptors still
            // READY, so the next run meets the same frame again.
            if (!bd) {
                m->ownership_faults++;
                return;
            }
            u32 w = bd_word(bd);
            u16 st = u16(w >> 16), blen = u16(w);
            if (!(st & BD_READY))
                break;
            u8* buf = dma_ptr(bd_buf(bd), blen);
            if (!buf || len + blen > sizeof frame) {
                m->ownership_faults++;
                return;
            }
            // Only the first descriptor can announce a control block. Its address in RAM is kept
            // because a time stamp may have to be written back behind it.
            if (n == 0 && (st & BD_TOE)) {
                toe = true;
                fcb = buf;
            }
            memcpy(frame + len, buf, blen);
            len += blen;
            n++;
            idx = (st & BD_WRAP) ? 0 : idx + 1;
            if (st & BD_LAST) {
                complete = true;
                break;
            }
            // Ends the walk on a ring whose descriptors are all READY but none marked LAST, which
            // would otherwise go round until the frame buffer filled up, or forever with empty
            // buffers.
            if (n > 256)
                return;
        }
        // Nothing has been changed up to here, so the same descriptors are gathered again on the
        // next run. An empty ring leaves the loop this way too.
        if (!complete)
            return;  // the rest of the frame is not handed over yet
        size_t off = 0;
        u8 fcb_copy[8] = {};
        if (toe && len >= 8) {
            memcpy(fcb_copy, frame, 8);
            off = 8;
            // The stamp is stored most significant byte first, at the address 16 bytes past the
            // block rounded down to a multiple of 8.
            if (fcb_copy[1] == 1) {
                // Time stamp into the area behind the block; the frame
                // proper starts 24 bytes into the buffer.
                u8* ts = reinterpret_cast<u8*>(uintptr_t(fcb + 16) & ~uintptr_t(7));
                for (int i = 0; i < 8; i++)
                    ts[i] = u8(m->tx_timestamp >> (56 - 8 * i));
                off = 8;  // the area itself is not in any descriptor
            }
        }
        // The frame proper starts behind the control block.
        u8* out = frame + off;
        size_t flen = len - off;
        if (toe)
            apply_tx_fcb(fcb_copy, out, flen, sizeof frame - off);
        // Padding follows the offloads so that the added zeros are not counted in the layer 4
        // length.
        if (flen < 60 && (reg(m, R_MACCFG2) & 0x04)) {
            memset(out + flen, 0, 60 - flen);
            flen = 60;
        }
        // Give the descriptors back.
        unsigned i = m->tx_cur[q];
        bool irq = false;
        // Only the status half is rewritten, so the length and the WRAP bit survive for software.
        // The walk restarts at tx_cur and follows the same wraps as the gathering loop; only the
        // last descriptor's INT bit asks for an interrupt.
        for (unsigned k = 0; k < n; k++) {
            u8* bd = dma_ptr(base + 8 * i, 8);
            u16 st = u16(bd[0] << 8 | bd[1]);
            if (k == n - 1 && (st & BD_INT))
                irq = true;
            st &= u16(~BD_READY);
            bd[0] = u8(st >> 8), bd[1] = u8(st);
            i = (st & BD_WRAP) ? 0 : i + 1;
        }
        m->tx_cur[q] = idx;
        m->tx_frames++;
        // A frame is charged its length plus 24, so 60 bytes cost 84. The credit may go negative,
        // because tx_runnable only wants it above 0 before a frame starts.
        if (m->tx_paced)
            m->tx_credit -= long(flen + 24);
        count(m, C_TPKT);
        // The byte counter includes the 4 FCS bytes, although the callback receives the frame
        // without them.
        count(m, C_TBYT, u32(flen + 4));
        if (out[0] & 1)
            count(m, (out[0] == 0xff) ? C_TBCA : C_TMCA);
        if (m->tx)
            m->tx(m->tx_ctx, out, flen);
        if (irq)
            frame_event(m, q, true);
    }
}

void run_tx(host_etsec* m)
{
    // Only the queues that can send: enabled and not halted, while the
    // transmitter runs.
    if (m->tx_hold || !(reg(m, R_MACCFG1) & CFG1_TX_EN) || (reg(m, R_DMACTRL) & DMA_GTS))
        return;
    // Moves the enable bits from 15..8 up to 31..24, where they line up with the halt bits: an
    // enable value of 0x8000 becomes 0x80000000, queue 0. run_tx_queue repeats the tests for each
    // frame.
    u32 ready = ((reg(m, R_TQUEUE) & 0xff00u) << 16) & ~reg(m, R_TSTAT);
    for (unsigned q = 0; q < HOST_ETSEC_QUEUES; q++)
        if (ready & (0x80000000u >> q))
            run_tx_queue(m, q);
}

// The big-endian (most significant bit first) CRC-32 of the address, with
// each byte taken least significant bit first as the wire sends it.
u32 hash_crc(const u8* a)
{
    u32 crc = 0xffffffff;
    for (int i = 0; i < 6; i++) {
        for (int b = 0; b < 8; b++) {
            u32 bit = (a[i] >> b) & 1;
            u32 top = crc >> 31;
            crc <<= 1;
            if (top ^ bit)
                crc ^= 0x04c11db7;
        }
    }
    return crc;
}

bool station_match(host_etsec* m, unsigned n, const u8* a)
{
    // The registers hold the address with its last byte on top: 00:11:22:33:44:55 is 0x55443322 in
    // the first word and 0x11000000 in the second.
    u32 w1 = reg(m, R_MACADDR + 8 * n), w2 = reg(m, R_MACADDR + 8 * n + 4);
    u8 s[6] = {u8(w2 >> 16), u8(w2 >> 24), u8(w1), u8(w1 >> 8), u8(w1 >> 16), u8(w1 >> 24)};
    // An all-zero extra slot counts as unused, so it cannot match an all-zero destination. Slot 0
    // is always compared.
    if (n && !(w1 | w2))
        return false;
    return memcmp(s, a, 6) == 0;
}

bool address_ok(host_etsec* m, const u8* da)
{
    u32 rctrl = reg(m, R_RCTRL);
    // Tests run from the broadest to the narrowest: accept everything, broadcast, the 16 station
    // slots, then the hash table. The hash applies to individual and group addresses alike.
    if (rctrl & 0x8)
        return true;
    if (memcmp(da, "\xff\xff\xff\xff\xff\xff", 6) == 0)
        return true;
    for (unsigned n = 0; n < 16; n++)
        if (station_match(m, n, da))
            return true;
    bool ext = rctrl & 0x2;
    unsigned width = ext ? 9 : 8;
    // The top bits of the CRC choose one bit of the table, counted from the most significant end.
    // With 8 bits, a hash of 165 selects the sixth GADDR register (165 / 32 = 5) and its bit
    // 0x04000000 (165 mod 32 = 5). The extended form uses 9 bits, and values below 256 go to the
    // IGADDR bank.
    u32 h = hash_crc(da) >> (32 - width);
    u32 regoff = ext ? (h < 256 ? R_IGADDR : R_GADDR) + 4 * ((h & 0xff) >> 5) : R_GADDR + 4 * (h >> 5);
    return reg(m, regoff) & (0x80000000u >> (h & 31));
}

// The receive control block's checks.
u16 rx_checks(host_etsec* m, const u8* f, size_t len)
{
    u32 rctrl = reg(m, R_RCTRL);
    u16 flags = 0;
    size_t l3 = 14;
    if (len >= 18 && f[12] == 0x81 && f[13] == 0)
        l3 = 18;
    if (len < l3 + 20 || f[l3 - 2] != 0x08 || f[l3 - 1] != 0x00 || (f[l3] >> 4) != 4)
        return 0;
    const u8* ip = f + l3;
    size_t ihl = (ip[0] & 0xf) * 4u, tot = u32(ip[2]) << 8 | ip[3];
    // The IP total length must fit in the frame, which bounds the sums below. Everything after it,
    // such as Ethernet padding, stays out of the checksum.
    if (ihl < 20 || l3 + tot > len || tot < ihl)
        return 0;
    // For each layer one bit says that it was checked and another that the check failed: 0x0800
    // and 0x0200 for the IP header, 0x0400 and 0x0100 for TCP or UDP. A result of 0 thus means
    // unchecked, not correct.
    if (rctrl & 0x200) {
        flags |= 0x0800;
        if (etsec_csum_add(0, ip, ihl) != 0xffff)
            flags |= 0x0200;
    }
    // The mask covers the more-fragments bit and the upper offset bits but leaves out
    // don't-fragment. A fragment does not hold the whole segment, so its layer 4 sum cannot be
    // verified.
    bool frag = (ip[6] & 0x3f) || ip[7];
    if ((rctrl & 0x100) && !frag && (ip[9] == 6 || ip[9] == 17)) {
        const u8* l4 = ip + ihl;
        size_t l4len = tot - ihl;
        // A UDP checksum field of 0 means that the sender computed none, so the datagram is
        // reported as unchecked.
        bool skip = ip[9] == 17 && l4len >= 8 && !(l4[6] | l4[7]);
        if (!skip) {
            flags |= 0x0400;
            u32 sum = etsec_csum_add(0, ip + 12, 8) + ip[9] + u32(l4len);
            if (etsec_csum_add(sum, l4, l4len) != 0xffff)
                flags |= 0x0100;
        }
    }
    return flags;
}

// ---- The receive filer ------------------------------------------------------

// The properties of a frame (without FCS) the filer compares, by property
// identifier: 1 parse result, 2 the four bytes RBIFX selects (the first
// four of layer 4), 3-6 the destination and source address halves, 7 the
// EtherType behind any VLAN tag, 8-9 the tag's id and priority, 0xA-0xF
// the IPv4 type of service, protocol, addresses and the TCP/UDP ports.
void filer_properties(const u8* f, size_t len, u32 prop[16])
{
    // Properties that do not apply stay 0, and a table entry can still match that 0. The fixed
    // offsets up to byte 13 are read without a length test; host_etsec_receive passes at least 60
    // bytes.
    memset(prop, 0, 16 * sizeof(u32));
    auto be16 = [](const u8* p) { return u32(p[0]) << 8 | p[1]; };
    auto be32 = [&](const u8* p) { return be16(p) << 16 | be16(p + 2); };
    u32 parse = 0;
    if (memcmp(f, "\xff\xff\xff\xff\xff\xff", 6) == 0)
        parse |= 0x8000;
    prop[3] = u32(f[0]) << 16 | u32(f[1]) << 8 | f[2];
    prop[4] = u32(f[3]) << 16 | u32(f[4]) << 8 | f[5];
    prop[5] = u32(f[6]) << 16 | u32(f[7]) << 8 | f[8];
    prop[6] = u32(f[9]) << 16 | u32(f[10]) << 8 | f[11];
    size_t l3 = 14;
    u32 type = be16(f + 12);
    if (type == 0x8100 && len >= 18) {
        u32 tci = be16(f + 14);
        parse |= 0x4000 | ((tci & 0x1000) ? 0x2000 : 0);
        prop[8] = tci & 0xfff;
        prop[9] = tci >> 13;
        type = be16(f + 16);
        l3 = 18;
    }
    prop[7] = type;
    if (type == 0x86dd)
        parse |= 0x0100;
    if (type == 0x0800 && len >= l3 + 20 && (f[l3] >> 4) == 4) {
        const u8* ip = f + l3;
        size_t ihl = (ip[0] & 0xf) * 4u;
        parse |= 0x0200;
        prop[0xa] = ip[1];
        prop[0xb] = ip[9];
        prop[0xc] = be32(ip + 16);
        prop[0xd] = be32(ip + 12);
        bool frag = (ip[6] & 0x3f) || ip[7];
        // Fragments and truncated headers leave the ports and the first four layer 4 bytes at 0,
        // while the addresses and protocol are still filled in.
        if (ihl >= 20 && !frag && len >= l3 + ihl + 4) {
            const u8* l4 = ip + ihl;
            prop[2] = be32(l4);
            if (ip[9] == 6 || ip[9] == 17) {
                parse |= ip[9] == 6 ? 0x0020 : 0x0010;
                prop[0xf] = be16(l4);
                prop[0xe] = be16(l4 + 2);
            }
        }
    }
    prop[1] = parse;
}

// The filer's verdict on a frame: the queue it goes to, or -1 when an
// entry rejects it. The model's reading of the table: entries are taken in
// index order; an entry with property 0 and the exact comparison loads the
// mask register (all ones at the start of each frame) and holds; any other
// exact comparison holds when the property and the entry's value agree in
// the mask's bits; comparison 0x20 always holds and 0x60 never does. An
// entry with AND joins the next one; the entry that ends a chain (no AND)
// decides when every entry of the chain held: reject, or its queue. A
// cluster is read as the chain of its entries. A frame no chain takes goes
// to queue 0.
int filer_verdict(host_etsec* m, const u8* f, size_t len)
{
    u32 prop[16];
    filer_properties(f, len, prop);
    // The mask carries over from one chain to the next within a frame; only another entry with
    // property 0 changes it, even one in a chain that has already failed.
    u32 mask = 0xffffffff;
    bool chain = true;
    for (unsigned w = 0; w < 256 / 32; w++) {
        // Visits only the entries marked in filer_live. Taking the lowest set bit and then
        // clearing it keeps them in index order, on which the first match depends.
        for (u32 live = m->filer_live[w]; live; live &= live - 1) {
            unsigned i = w * 32 + unsigned(__builtin_ctz(live));
            u32 ctrl = m->filer_ctrl[i], val = m->filer_prop[i];
            unsigned pid = ctrl & 0xf, cmp = ctrl & 0x60;
            bool holds;
            if (cmp == 0x20)
                holds = true;
            else if (cmp != 0)
                holds = false;
            else if (pid == 0) {
                mask = val;
                holds = true;
            } else {
                holds = (prop[pid] & mask) == (val & mask);
            }
            chain = chain && holds;
            if (ctrl & 0x80)
                continue;
            // The queue number is in bits 10 to 15: a control word of 0x0c20 always holds and
            // sends the frame to queue 3, while adding 0x100 would reject it.
            if (chain)
                return (ctrl & 0x100) ? -1 : int((ctrl >> 10) & 0x3f);
            chain = true;
        }
    }
    return 0;
}

// Whether entry i of the filer can make a difference (see filer_live).
bool filer_entry_live(const host_etsec* m, unsigned i)
{
    u32 ctrl = m->filer_ctrl[i];
    // An entry that never holds can be skipped only when it stands alone. With AND set it makes
    // its chain fail, and after a joined entry it ends the chain, so skipping it would merge
    // neighbouring chains.
    bool never = (ctrl & 0x60) != 0x20 && (ctrl & 0x60) != 0;
    bool after_join = i > 0 && (m->filer_ctrl[i - 1] & 0x80);
    return !never || (ctrl & 0x80) || after_join;
}

void note_filer_entry(host_etsec* m, unsigned i)
{
    // The next entry is examined as well, because its liveness depends on this entry's AND bit.
    for (unsigned k = i; k <= i + 1 && k < 256; k++) {
        u32 bit = 1u << (k & 31);
        if (filer_entry_live(m, k))
            m->filer_live[k >> 5] |= bit;
        else
            m->filer_live[k >> 5] &= ~bit;
    }
}

int first_rx_queue(host_etsec* m)
{
    u32 rq = reg(m, R_RQUEUE);
    for (unsigned q = 0; q < HOST_ETSEC_QUEUES; q++)
        if (rq & (0x00800000u >> q))
            return int(q);
    return -1;
}

bool rx_ready(host_etsec* m) { return (reg(m, R_MACCFG1) & CFG1_RX_EN) && !(reg(m, R_DMACTRL) & DMA_GRS); }

// Writes data into queue q's ring; false when the ring had too few EMPTY
// descriptors (nothing is written then).
bool rx_write(host_etsec* m, unsigned q, const u8* data, size_t len, size_t frame_len, u32 extra)
{
    // The buffer size is taken in multiples of 64 bytes. A size of 0 returns false, so callers
    // count the frame as dropped for want of buffers.
    u32 base = reg(m, R_RBASE + 8 * q), mrblr = reg(m, R_MRBLR) & 0xffc0;
    if (!mrblr)
        return false;
    unsigned need = unsigned((len + mrblr - 1) / mrblr), idx = m->rx_cur[q];
    // The first pass only checks ownership, so a frame that needs more descriptors than are EMPTY
    // leaves the ring untouched. With 1536-byte buffers, 2000 bytes need two.
    for (unsigned k = 0; k < need; k++) {
        u8* bd = dma_ptr(base + 8 * idx, 8);
        if (!bd || !(bd_word(bd) & 0x80000000u))
            return false;
        idx = (bd_word(bd) & 0x20000000u) ? 0 : idx + 1;
    }
    idx = m->rx_cur[q];
    size_t done = 0;
    bool irq = false;
    for (unsigned k = 0; k < need; k++) {
        u8* bd = dma_ptr(base + 8 * idx, 8);
        u16 st = u16(bd_word(bd) >> 16);
        size_t chunk = len - done < mrblr ? len - done : mrblr;
        u8* buf = dma_ptr(bd_buf(bd), chunk);
        if (!buf) {
            m->ownership_faults++;
            return true;
        }
        memcpy(buf, data + done, chunk);
        done += chunk;
        // WRAP and INT belong to software and are kept; ownership, the frame boundary bits and the
        // old error bits are cleared.
        st &= u16(~(BD_READY | BD_LAST | BD_FIRST | 0x3f));
        u16 blen = u16(chunk);
        if (k == 0)
            st |= BD_FIRST;
        if (k == need - 1) {
            st |= BD_LAST | u16(extra & 0x3f);
            // The last descriptor carries the length of everything written, not of its own piece:
            // 2000 bytes in 1536-byte buffers give lengths of 1536 and then 2000.
            blen = u16(len);
            if (frame_len > reg(m, R_MAXFRM) && !(reg(m, R_MACCFG2) & 0x20))
                st |= BD_LARGE;
        }
        if (st & BD_INT)
            irq = true;
        // This store hands the descriptor to software, so it comes after the data has been copied.
        put_word(bd, u32(st) << 16 | blen);
        idx = (st & BD_WRAP) ? 0 : idx + 1;
    }
    m->rx_cur[q] = idx;
    m->rx_frames++;
    if (irq)
        frame_event(m, q, false);
    return true;
}

void rx_drop_busy(host_etsec* m, unsigned q)
{
    m->rx_no_buffer++;
    count(m, C_RDRP);
    // The busy event goes to the queue's group and is raised without coalescing.
    m->ievent[group_of(m, q)] |= EV_BSY;
    update_lines(m);
}

u32 ctrl_read(host_etsec* m, unsigned g, u32 off)
{
    // Only the event and mask registers differ between the groups; other offsets read the shared
    // array, and those past the block read 0.
    switch (off) {
    case R_IEVENT: return m->ievent[g];
    case R_IMASK: return m->imask[g];
    case R_INTSTAT: return m->d1c_equal ? 0x12341234 : 0x12340000;
    default: return off < HOST_ETSEC_BLOCK ? m->regs[off / 4] : 0;
    }
}

void dmactrl_write(host_etsec* m, u32 v)
{
    reg(m, R_DMACTRL) = v;
    // Frames are sent synchronously, so a graceful stop is complete as soon as it is requested and
    // its events go to each group. With stop_stuck the bits still halt traffic but no completion
    // is reported.
    if ((v & (DMA_GRS | DMA_GTS)) && !m->stop_stuck) {
        m->graceful_stops++;
        for (unsigned g = 0; g < m->groups; g++)
            m->ievent[g] |= (v & DMA_GRS ? EV_GRSC : 0) | (v & DMA_GTS ? EV_GTSC : 0);
        update_lines(m);
    }
    if (!(v & DMA_GTS))
        run_tx(m);
}

void ctrl_write(host_etsec* m, unsigned g, u32 off, u32 v)
{
    if (off >= HOST_ETSEC_BLOCK)
        return;
    switch (off) {
    // Event, halt and carry registers are cleared by writing ones; zeros leave bits alone.
    // Clearing a transmit halt bit also restarts the queues, which is how a driver announces new
    // descriptors.
    case R_IEVENT: m->ievent[g] &= ~v; update_lines(m); return;
    case R_IMASK: m->imask[g] = v; update_lines(m); return;
    case R_DMACTRL: dmactrl_write(m, v); return;
    case R_TSTAT: reg(m, R_TSTAT) &= ~v; run_tx(m); return;
    case R_RSTAT: reg(m, R_RSTAT) &= ~v; return;
    case R_CAR1: case R_CAR2: m->regs[off / 4] &= ~v; return;
    case R_RQFAR:
        // The index field is 8 bits wide: 256 entries.
        if (v > 0xff)
            m->filer_index_faults++;
        // The index is cut to 8 bits because it selects the table slot used by the two registers
        // below. A driver must set it before each entry, as it does not advance by itself.
        reg(m, R_RQFAR) = v & 0xff;
        return;
    case R_RQFCR:
        m->filer_ctrl[reg(m, R_RQFAR)] = v;
        // Must follow the store into filer_ctrl, from which the liveness of this entry and the
        // next is worked out.
        note_filer_entry(m, reg(m, R_RQFAR));
        reg(m, R_RQFCR) = v;
        return;
    case R_RQFPR:
        m->filer_prop[reg(m, R_RQFAR)] = v;
        reg(m, R_RQFPR) = v;
        return;
    case R_MACCFG1:
        // Reset rewinds the ring positions but leaves the other registers as they are.
        if (v & CFG1_RESET)
            for (unsigned q = 0; q < HOST_ETSEC_QUEUES; q++)
                m->tx_cur[q] = m->rx_cur[q] = 0;
        reg(m, R_MACCFG1) = v;
        run_tx(m);
        return;
    default: break;
    }
    // Writing a ring base, even with an unchanged value, moves the queue back to its first
    // descriptor, so the driver must restart its own index too.
    if (off >= R_TBASE && off < R_TBASE + 8 * HOST_ETSEC_QUEUES && (off - R_TBASE) % 8 == 0)
        m->tx_cur[(off - R_TBASE) / 8] = 0;
    if (off >= R_RBASE && off < R_RBASE + 8 * HOST_ETSEC_QUEUES && (off - R_RBASE) % 8 == 0)
        m->rx_cur[(off - R_RBASE) / 8] = 0;
    m->regs[off / 4] = v;
    if (off == R_TQUEUE)
        run_tx(m);
}

// The register callbacks are not told which group was addressed, so each group has its own pair
// that supplies the number.
u32 g0_read(void* dev, u32 off, unsigned) { return ctrl_read(static_cast<host_etsec*>(dev), 0, off); }
void g0_write(void* dev, u32 off, unsigned, u32 v) { ctrl_write(static_cast<host_etsec*>(dev), 0, off, v); }
u32 g1_read(void* dev, u32 off, unsigned) { return ctrl_read(static_cast<host_etsec*>(dev), 1, off); }
void g1_write(void* dev, u32 off, unsigned, u32 v) { ctrl_write(static_cast<host_etsec*>(dev), 1, off, v); }
const host_mmio_ops g0_ops = {g0_read, g0_write};
const host_mmio_ops g1_ops = {g1_read, g1_write};

}  // namespace

int host_etsec_init(host_etsec* m, phys_addr_t base, unsigned groups, host_mpic* mpic,
                    const unsigned lines[][3], bool single_line, host_etsec_tx_fn tx, void* ctx)
{
    memset(m, 0, sizeof *m);
    // Any count other than 2 becomes a single group.
    m->groups = groups == 2 ? 2 : 1;
    m->mpic = mpic;
    m->single_line = single_line;
    m->tx = tx;
    m->tx_ctx = ctx;
    for (unsigned g = 0; g < m->groups; g++) {
        for (int i = 0; i < 3; i++)
            m->lines[g][i] = lines ? lines[g][i] : 0;
        for (int d = 0; d < 2; d++) {
            m->coal[g][d].m = m;
            m->coal[g][d].group = g;
            m->coal[g][d].tx = d;
            m->coal[g][d].ev.fn = coal_fire;
        }
        m->base[g] = base + g * HOST_ETSEC_BLOCK;
    }
    // The table starts zeroed, and a control word of 0 is an entry that holds, so every entry
    // starts live. An unprogrammed table therefore sends each frame to queue 0 at its first entry.
    memset(m->filer_live, 0xff, sizeof m->filer_live);
    // Reset values: halted queues, statistics masked.
    reg(m, R_TSTAT) = 0xff000000;
    reg(m, R_RSTAT) = 0x00ff0000;
    int err = host_mmio_register(m->base[0], HOST_ETSEC_BLOCK, &g0_ops, m);
    if (err || m->groups == 1)
        return err;
    err = host_mmio_register(m->base[1], HOST_ETSEC_BLOCK, &g1_ops, m);
    // If the second block cannot be registered the first is withdrawn, so a failed init leaves no
    // handlers pointing at the model.
    if (err)
        host_mmio_unregister(m->base[0]);
    return err;
}

void host_etsec_remove(host_etsec* m)
{
    for (unsigned g = 0; g < m->groups; g++) {
        // Pending coalescing timers point into the model, so they must be cancelled before its
        // owner can release it.
        host_event_cancel(&m->coal[g][0].ev);
        host_event_cancel(&m->coal[g][1].ev);
        if (m->mpic)
            for (int i = 0; i < 3; i++)
                host_mpic_set_line(m->mpic, m->lines[g][i], false);
        host_mmio_unregister(m->base[g]);
    }
}

void host_etsec_receive(host_etsec* m, const u8* frame, size_t len)
{
    static u8 buf[16384];
    int q = first_rx_queue(m);
    // Frames are dropped without being counted when no queue is enabled, the receiver is off or
    // stopping, or the length is out of range. The 14-byte minimum covers the Ethernet header read
    // below, and the maximum keeps the frame and its additions within buf.
    if (q < 0 || !rx_ready(m) || len < 14 || len > 9700)
        return;
    if (!address_ok(m, frame)) {
        m->rx_filtered++;
        return;
    }
    u32 rctrl = reg(m, R_RCTRL);
    if (rctrl & 0x1000) {
        // The filer picks the queue, or rejects the frame. It reads a
        // short frame as the wire carries it, padded with zeros to 60
        // bytes; the padding is its own copy, never read past the frame.
        u8 padded[60] = {};
        const u8* seen = frame;
        if (len < sizeof padded) {
            memcpy(padded, frame, len);
            seen = padded;
        }
        int v = filer_verdict(m, seen, len < 60 ? 60 : len);
        // A verdict for a queue that is not enabled counts as a rejection.
        if (v < 0 || !(reg(m, R_RQUEUE) & (0x00800000u >> v))) {
            m->rx_filer_rejected++;
            return;
        }
        q = v;
    }
    // What the controller writes, built in place: the receive control block
    // and pad when asked for, the frame (padded to 60 bytes), its FCS.
    size_t pad = (rctrl >> 16) & 0x1f;
    bool fcb = rctrl & 0xc0;
    // With a control block and a pad of 2, the frame starts at byte 10, which puts the IP header
    // behind a 14-byte Ethernet header at byte 24.
    size_t at = fcb ? 8 + pad : pad;
    memset(buf, 0, at);
    u8* body = buf + at;
    size_t blen = len < 60 ? 60 : len;
    memcpy(body, frame, len);
    if (len < blen)
        memset(body + len, 0, blen - len);
    if (fcb) {
        u8* f = buf;
        u16 flags = 0;
        if ((rctrl & 0x2000) && blen >= 18 && body[12] == 0x81 && body[13] == 0x00) {
            flags |= 0x8000;
            f[6] = body[14], f[7] = body[15];
            // Extraction moves the tag's value into the control block and closes the gap, so a
            // 60-byte frame becomes 56 bytes. It must precede the checks and the FCS, which both
            // work on the shortened frame.
            memmove(body + 12, body + 16, blen - 16);
            blen -= 4;
        }
        flags |= rx_checks(m, body, blen);
        f[0] = u8(flags >> 8), f[1] = u8(flags);
        f[2] = u8(q);
        // The time stamp occupies the first 8 pad bytes, most significant first, and is left out
        // when the pad is smaller.
        if ((rctrl & 0x01000000) && pad >= 8)
            for (int i = 0; i < 8; i++)
                f[8 + i] = u8(m->rx_timestamp >> (56 - 8 * i));
    }
    u32 fcs = ~crc32_le(0xffffffff, body, blen);
    at += blen;
    // The FCS is stored least significant byte first, the order in which Ethernet sends it.
    for (int i = 0; i < 4; i++)
        buf[at++] = u8(fcs >> (8 * i));
    u32 extra = m->rx_extra_status;
    // The extra status applies to one frame only and is used up even if the ring turns out to be
    // full.
    m->rx_extra_status = 0;
    // The length compared with the maximum frame size is the frame plus its FCS, without the
    // control block and pad.
    if (!rx_write(m, unsigned(q), buf, at, blen + 4, extra)) {
        rx_drop_busy(m, unsigned(q));
        return;
    }
    count(m, C_RPKT);
    count(m, C_RBYT, u32(blen + 4));
    if (frame[0] & 1)
        count(m, frame[0] == 0xff ? C_RBCA : C_RMCA);
    (void)C_TR64;
}

void host_etsec_receive_raw(host_etsec* m, const u8* data, size_t len, u32 status)
{
    int q = first_rx_queue(m);
    if (q < 0 || !rx_ready(m))
        return;
    // The bytes go into the ring exactly as given: no address filter, filer, padding, control
    // block, FCS or receive counters. The low 6 bits of status reach the last descriptor.
    if (!rx_write(m, unsigned(q), data, len, len, status))
        rx_drop_busy(m, unsigned(q));
}

// Changing tx_hold or tx_credit does not start transmission by itself, so call this afterwards to
// send what is waiting.
void host_etsec_run_tx(host_etsec* m) { run_tx(m); }

u32 host_etsec_rmon(const host_etsec* m, unsigned i) { return m->regs[R_RMON / 4 + i]; }
u32 host_etsec_reg(const host_etsec* m, u32 off) { return m->regs[off / 4]; }

void host_etsec_raise(host_etsec* m, unsigned group, u32 events)
{
    // The events stay pending even while masked, and the line rises once the mask lets them
    // through.
    m->ievent[group] |= events;
    update_lines(m);
}

}  // namespace orvek
