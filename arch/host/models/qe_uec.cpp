// The UCC Ethernet microcode personality of the QE model (see
// <orvek/host/qe_model.h>).
#include <orvek/host/qe_model.h>

#include <orvek/crc.h>
#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/page_layout.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Plays the part of an Ethernet controller's microcode on top of the QE model's registers and
// muram. An init command makes init_record read the parameter addresses from muram, after which
// host_qe_uec_run_tx and host_qe_uec_receive walk buffer descriptor rings in main memory. Both
// refuse to work until that init has succeeded, the direction is enabled in GUMR and it is not
// stopped. Events collect in UCCE through raise, and update_line drives the interrupt from UCCE
// and UCCM, either directly or through the QE interrupt controller.
constexpr u32 GUMR = 0x00, UCCE = 0x10, UCCM = 0x14;
constexpr u32 GUMR_ENT = 0x10, GUMR_ENR = 0x20;
constexpr u32 EV_GRA = 0x20000000, EV_BSY = 0x08000000, EV_RXF0 = 0x00010000, EV_TXB0 = 0x00000001;
constexpr u32 BD_READY = 0x80000000, BD_WRAP = 0x20000000, BD_INT = 0x10000000, BD_LAST = 0x08000000;
constexpr u32 BD_FIRST = 0x04000000;
constexpr u32 PTR_MASK = 0x00ffffc0;
constexpr unsigned MAX_BDS = 4096;  // a ring without a wrap BD is read no further

// Odd and even units sit in separate 0x1000 banks: ucc 0 is at 0x2000, 1 at 0x3000, 2 at 0x2200
// and 3 at 0x3200.
u32 block(const host_qe_uec* u) { return 0x2000 + 0x1000 * (u->ucc % 2) + 0x200 * (u->ucc / 2); }
u32 reg(const host_qe_uec* u, u32 off) { return host_qe_read(u->qe, block(u) + off, 4); }
void set_reg(host_qe_uec* u, u32 off, u32 v) { host_qe_write(u->qe, block(u) + off, 4, v); }

u32 muram_rd(const host_qe_uec* u, u32 off, unsigned size)
{
    const host_qe* qe = u->qe;
    u32 v = 0;
    for (unsigned i = 0; i < size; ++i)
        v = v << 8 | (off + i < qe->muram_size ? qe->muram[off + i] : 0);
    return v;
}

void muram_wr8(host_qe_uec* u, u32 off, u8 v)
{
    if (off < u->qe->muram_size)
        u->qe->muram[off] = v;
}

u8* mem(u32 phys) { return static_cast<u8*>(__va(phys)); }
u32 rd_be32(const u8* p) { return u32(p[0]) << 24 | u32(p[1]) << 16 | u32(p[2]) << 8 | p[3]; }
void put_be32(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

void update_line(host_qe_uec* u)
{
    bool want = (reg(u, UCCE) & reg(u, UCCM)) != 0;
    if (u->qeic_source) {
        if (want == u->asserted)
            return;
        u->asserted = want;
        // Source 0 has no mask bit, so raising it withdraws the pending source and lets the output
        // drop.
        host_qe_ic_raise(u->qe, false, want ? u->qeic_source : 0);
        return;
    }
    if (!u->mpic || want == u->asserted)
        return;
    // Noted first: the interrupt may be taken inside the call.
    u->asserted = want;
    host_mpic_set_line(u->mpic, u->line, want);
}

void raise(host_qe_uec* u, u32 ev)
{
    set_reg(u, UCCE, reg(u, UCCE) | ev);
    update_line(u);
}

void init_record(host_qe_uec* u, u32 at)
{
    ++u->inits;
    bool ok = muram_rd(u, at, 4) == 0x0630ff00 && muram_rd(u, at + 4, 2) == 1024;
    if (!ok) {
        ++u->bad_inits;
        return;
    }
    // One word packs two thread codes and a 64-byte aligned pointer: 0x12001040 gives receive code
    // 1, transmit code 2 and rx_glbl 0x1040.
    u32 rg = muram_rd(u, at + 8, 4);
    u->rx_thread_code = rg >> 28;
    u->tx_thread_code = (rg >> 24) & 0xf;
    u->rx_glbl = rg & PTR_MASK;
    u->tx_glbl = muram_rd(u, at + 56, 4) & PTR_MASK;
    u->rx_entries = u->tx_entries = 0;
    for (unsigned i = 0; i < 9; ++i)
        u->rx_entries += muram_rd(u, at + 12 + 4 * i, 4) != 0;
    for (unsigned i = 0; i < 8; ++i)
        u->tx_entries += muram_rd(u, at + 60 + 4 * i, 4) != 0;
    u->initialised = true;
    u->tx_pos = u->rx_pos = 0;
    u->tx_stopped = u->rx_stopped = false;
}

u32 tx_ring(const host_qe_uec* u)
{
    u32 sq = muram_rd(u, u->tx_glbl + 0x38, 4);
    // Two steps: the global parameters point to a queue record in muram, whose first word is the
    // ring's address in main memory.
    return muram_rd(u, sq, 4);
}

u32 rx_ring(const host_qe_uec* u)
{
    u32 q = muram_rd(u, u->rx_glbl + 0x48, 4);
    return muram_rd(u, q + 8, 4);
}

}  // namespace

void host_qe_uec_attach(host_qe* qe, host_qe_uec* uec, unsigned ucc, host_mpic* mpic, unsigned line,
                        host_qe_uec_tx_fn tx, void* ctx)
{
    memset(uec, 0, sizeof(*uec));
    uec->qe = qe;
    uec->ucc = ucc;
    uec->mpic = mpic;
    uec->line = line;
    uec->tx = tx;
    uec->tx_ctx = ctx;
    // A negative value means no override, since zero is a length a caller may want to report.
    uec->rx_length = -1;
    qe->uec = uec;
}

void host_qe_uec_detach(host_qe* qe)
{
    host_qe_uec* u = qe->uec;
    // An asserted interrupt is withdrawn before the link is cut, because afterwards nothing would
    // lower it.
    if (u && u->asserted) {
        if (u->qeic_source)
            host_qe_ic_raise(qe, false, 0);
        else if (u->mpic)
            host_mpic_set_line(u->mpic, u->line, false);
    }
    qe->uec = nullptr;
}

void host_qe_uec_via_qeic(host_qe_uec* uec, unsigned source) { uec->qeic_source = source; }

void host_qe_uec_command(host_qe_uec* u, u32 cecr, u32 cecdr)
{
    // Commands for other units are ignored. The unit field starts at 0x02000000 for ucc 0, so ucc
    // 3 answers to 0x02600000.
    if ((cecr & 0x03e00000) != 0x02000000 + 0x00200000 * u->ucc)
        return;
    if ((cecr & 0x3f) < 32)
        ++u->commands[cecr & 0x3f];
    switch (cecr & 0x3f) {
    case 0:
        init_record(u, cecdr);
        break;
    case 5:
        u->tx_stopped = true;
        if (!u->gra_stuck)
            raise(u, EV_GRA);
        break;
    case 6:
        u->tx_stopped = false;
        break;
    case 8:
        ++u->group_addresses;
        // The address lies in muram last byte first: halfwords 0x0605, 0x0403, 0x0201 become 01 02
        // 03 04 05 06 in last_group.
        for (unsigned i = 0; i < 3; ++i) {
            u32 w = muram_rd(u, u->rx_glbl + 0x92 + 2 * i, 2);
            u->last_group[5 - 2 * i] = u8(w >> 8);
            u->last_group[4 - 2 * i] = u8(w);
        }
        break;
    case 26:
        u->rx_stopped = true;
        // A receive stop is acknowledged by a bit in the global parameters, not by an event as for
        // transmit. With gra_stuck set, neither acknowledgement appears.
        if (!u->gra_stuck)
            muram_wr8(u, u->rx_glbl + 0x23, u8(muram_rd(u, u->rx_glbl + 0x23, 1) | 1));
        break;
    case 27:
        u->rx_stopped = false;
        break;
    default:
        break;
    }
}

bool host_qe_uec_register_write(host_qe_uec* u, u32 off, unsigned size, u32 value)
{
    u32 b = block(u);
    if (off == b + UCCE && size == 4) {
        // Writing ones clears events. set_reg stores the result directly, so it does not come back
        // through this hook.
        set_reg(u, UCCE, reg(u, UCCE) & ~value);
        update_line(u);
        return true;
    }
    if (off == b + UCCM && size == 4) {
        set_reg(u, UCCM, value);
        update_line(u);
        return true;
    }
    return false;
}

void host_qe_uec_raise(host_qe_uec* u, u32 events) { raise(u, events); }

void host_qe_uec_run_tx(host_qe_uec* u)
{
    if (!u->initialised || u->tx_stopped || !(reg(u, GUMR) & GUMR_ENT))
        return;
    u32 ring = tx_ring(u);
    // Frames are gathered here across BDs. The tx callback gets a pointer into this one shared
    // buffer, which the next frame overwrites.
    static u8 frame[65536];
    size_t len = 0;
    for (unsigned n = 0; n < MAX_BDS; ++n) {
        u8* bd = mem(ring + 8 * u->tx_pos);
        u32 st = rd_be32(bd);
        if (!(st & BD_READY))
            break;
        size_t blen = st & 0xffff;
        if (len + blen <= sizeof(frame)) {
            memcpy(frame + len, mem(rd_be32(bd + 4)), blen);
            len += blen;
        }
        // The BD is handed back and tx_pos moved on before the callback and the event, so a
        // handler that runs inside them sees the buffer as finished.
        put_be32(bd, st & ~BD_READY);
        u->tx_pos = (st & BD_WRAP) ? 0 : u->tx_pos + 1;
        if (st & BD_LAST) {
            ++u->tx_frames;
            if (u->tx)
                u->tx(u->tx_ctx, frame, len);
            len = 0;
            if (st & BD_INT)
                raise(u, EV_TXB0);
        }
    }
}

int host_qe_uec_receive(host_qe_uec* u, const u8* frame, size_t len)
{
    if (!u->initialised || u->rx_stopped || !(reg(u, GUMR) & GUMR_ENR)) {
        ++u->rx_refused;
        return -ENODEV;
    }
    static u8 data[65536 + 4];
    if (len > 65536)
        return -EINVAL;
    memcpy(data, frame, len);
    // The frame check sequence is the inverted CRC-32, appended low byte first, and it counts
    // towards the received length.
    u32 fcs = ~crc32_le(~0u, frame, len);
    for (unsigned i = 0; i < 4; ++i)
        data[len + i] = u8(fcs >> (8 * i));
    size_t total = len + 4;
    u32 mrblr = muram_rd(u, u->rx_glbl + 0x46, 2);
    if (!mrblr)
        return -EINVAL;
    u32 ring = rx_ring(u);
    // Rounds up: a 1514-byte frame plus 4 CRC bytes with 512-byte buffers needs (1518 + 511) / 512
    // = 3 BDs.
    size_t need = (total + mrblr - 1) / mrblr;
    // Enough EMPTY BDs from the current one on, or the frame is dropped.
    unsigned pos = u->rx_pos;
    for (size_t i = 0; i < need; ++i) {
        u32 st = rd_be32(mem(ring + 8 * pos));
        // On receive the same top bit means EMPTY. This pass only looks, so a dropped frame leaves
        // every BD and rx_pos untouched.
        if (!(st & BD_READY)) {
            ++u->rx_busy;
            raise(u, EV_BSY);
            return -EBUSY;
        }
        pos = (st & BD_WRAP) ? 0 : pos + 1;
    }
    size_t done = 0;
    for (size_t i = 0; i < need; ++i) {
        u8* bd = mem(ring + 8 * u->rx_pos);
        u32 st = rd_be32(bd);
        size_t chunk = total - done < mrblr ? total - done : mrblr;
        memcpy(mem(rd_be32(bd + 4)), data + done, chunk);
        done += chunk;
        bool last = i + 1 == need;
        // Keeps the ring's own wrap and interrupt bits and leaves EMPTY out, which gives the BD to
        // software.
        u32 out = (st & (BD_WRAP | BD_INT)) | (i == 0 ? BD_FIRST : 0);
        u32 length = u32(chunk);
        if (last) {
            out |= BD_LAST | u->rx_extra_status;
            // The last BD reports the whole frame, the earlier ones just their chunk: 512, 512,
            // then 1518 in the example above.
            length = u32(total);
            if (u->rx_length >= 0)
                length = u32(u->rx_length);
            // The overrides serve one delivered frame; a frame dropped earlier leaves them armed
            // for the next.
            u->rx_extra_status = 0;
            u->rx_length = -1;
        }
        put_be32(bd, out | (length & 0xffff));
        u->rx_pos = (st & BD_WRAP) ? 0 : u->rx_pos + 1;
        if (last && (st & BD_INT))
            raise(u, EV_RXF0);
    }
    ++u->rx_frames;
    return 0;
}

}  // namespace orvek
