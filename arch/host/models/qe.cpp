// The QUICC Engine register-space model (see <orvek/host/qe_model.h>).
#include <orvek/host/qe_model.h>

#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Emulates a register space held as big-endian bytes, with a muram window, a command register and
// an instruction RAM port that qe_read and qe_write pick out before falling back to the plain
// store. host_qe_read and host_qe_write are the raw path and have no side effects.
// host_qe_ic_raise and MMIO writes to the mask registers both end in ic_update, which works out
// the interrupt lines from the pending sources and masks. host_qe_attach zeroes the whole state,
// so interrupt and Ethernet hookups must come after it.
constexpr u32 CECR = 0x100;
constexpr u32 CECDR = 0x108;
constexpr u32 IADD = 0x000;
constexpr u32 IDATA = 0x004;
constexpr u32 CR_FLG = 0x00010000;
constexpr u32 IADD_AIE = 0x80000000;

constexpr u32 CIVEC = 0x04;
constexpr u32 CIMR = 0x20;
constexpr u32 CRIMR = 0x24;
constexpr u32 CHIVEC = 0x60;

// The mask register and bit of a QEIC source (0: no such source).
u32 ic_mask_bit(unsigned src, u32* reg)
{
    *reg = CIMR;
    // Each run of sources counts down from its first bit: source 33 gives 0x80000000 >> 1 =
    // 0x40000000 in CIMR, and source 27 gives 0x00200000 in CRIMR.
    if (src >= 1 && src <= 3)
        return 0x00008000u >> (src - 1);
    if (src >= 10 && src <= 15)
        return 0x00000040u >> (src - 10);
    if (src >= 32 && src <= 36)
        return 0x80000000u >> (src - 32);
    if (src >= 40 && src <= 43)
        return 0x00800000u >> (src - 40);
    *reg = CRIMR;
    if (src == 20)
        return 0x10000000;
    if (src >= 25 && src <= 28)
        return 0x00800000u >> (src - 25);
    return 0;
}

void ic_update(host_qe* qe)
{
    host_qe_ic& ic = qe->ic;
    if (!ic.mpic)
        return;
    bool want[2];
    for (int o = 0; o < 2; ++o) {
        u32 reg;
        u32 bit = ic_mask_bit(ic.pending[o], &reg);
        want[o] = bit && (host_qe_read(qe, ic.offset + reg, 4) & bit);
    }
    // The state is noted before the line moves: the interrupt may be taken
    // (and the source cleared) inside host_mpic_set_line.
    if (ic.line[0] == ic.line[1]) {
        // When both outputs share one line, the line is the OR of the two; otherwise one output
        // going idle would drop the other's interrupt.
        bool any = want[0] || want[1];
        if (any != ic.asserted[0]) {
            ic.asserted[0] = ic.asserted[1] = any;
            host_mpic_set_line(ic.mpic, ic.line[0], any);
        }
        return;
    }
    for (int o = 0; o < 2; ++o) {
        if (want[o] != ic.asserted[o]) {
            ic.asserted[o] = want[o];
            host_mpic_set_line(ic.mpic, ic.line[o], want[o]);
        }
    }
}

bool in_muram(const host_qe* qe, u32 off)
{
    return off >= qe->muram_offset && off - qe->muram_offset < qe->muram_size;
}

u32 qe_read(void* dev, u32 off, unsigned size)
{
    auto* qe = static_cast<host_qe*>(dev);
    if (in_muram(qe, off)) {
        u32 v = 0;
        for (unsigned i = 0; i < size; ++i)
            v = v << 8 | (in_muram(qe, off + i) ? qe->muram[off + i - qe->muram_offset] : 0);
        return v;
    }
    if (off == CECR) {
        ++qe->cecr_reads;
        return qe->cecr;
    }
    if (off == IDATA)
        return qe->iram_addr < HOST_QE_IRAM_WORDS ? qe->iram[qe->iram_addr] : 0;
    return host_qe_read(qe, off, size);
}

void qe_write(void* dev, u32 off, unsigned size, u32 value)
{
    auto* qe = static_cast<host_qe*>(dev);
    if (in_muram(qe, off)) {
        for (unsigned i = 0; i < size; ++i)
            if (in_muram(qe, off + i))
                qe->muram[off + i - qe->muram_offset] = u8(value >> (8 * (size - 1 - i)));
        return;
    }
    ++qe->writes;
    switch (off) {
    case CECR:
        // The log keeps the first HOST_QE_COMMAND_LOG commands while ncommands goes on counting,
        // so the count can exceed the stored entries. CECDR is sampled here, so it must be written
        // before CECR.
        if (qe->ncommands < HOST_QE_COMMAND_LOG)
            qe->commands[qe->ncommands] = {value, host_qe_reg(qe, CECDR)};
        ++qe->ncommands;
        // CR_FLG reads back clear at once, as for a finished command, unless stuck is set; then it
        // stays set and the command is not run.
        qe->cecr = qe->stuck ? value | CR_FLG : value & ~CR_FLG;
        if (qe->uec && !qe->stuck)
            host_qe_uec_command(qe->uec, value, host_qe_reg(qe, CECDR));
        return;
    case IADD:
        qe->iram_autoinc = value & IADD_AIE;
        // The low 16 bits are a byte address: 0x10 selects word 4.
        qe->iram_addr = (value & 0xffff) / 4;
        break;
    case IDATA:
        if (qe->iram_addr < HOST_QE_IRAM_WORDS)
            qe->iram[qe->iram_addr] = value;
        if (qe->iram_autoinc)
            ++qe->iram_addr;
        return;
    default:
        break;
    }
    if (qe->uec && host_qe_uec_register_write(qe->uec, off, size, value))
        return;
    host_qe_write(qe, off, size, value);
    if (qe->ic.mpic && (off == qe->ic.offset + CIMR || off == qe->ic.offset + CRIMR))
        ic_update(qe);
}

const host_mmio_ops qe_ops = {qe_read, qe_write};

}  // namespace

int host_qe_attach(host_qe* qe, phys_addr_t base, u32 muram_offset, u32 muram_size)
{
    // The window must fit the backing array and end inside the register space. Subtracting the
    // size keeps a huge offset from wrapping a sum.
    if (muram_size > HOST_QE_MURAM_MAX || muram_offset > HOST_QE_SIZE - muram_size)
        return -EINVAL;
    memset(qe, 0, sizeof(*qe));
    qe->base = base;
    qe->muram_offset = muram_offset;
    qe->muram_size = muram_size;
    // Must follow the zeroing above. Software that expects cleared muram reads 0xa5 bytes until it
    // writes there.
    memset(qe->muram, 0xa5, sizeof(qe->muram));
    return host_mmio_register(base, HOST_QE_SIZE, &qe_ops, qe);
}

void host_qe_detach(host_qe* qe) { host_mmio_unregister(qe->base); }

u32 host_qe_read(const host_qe* qe, u32 offset, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size && offset + i < HOST_QE_SIZE; ++i)
        v = v << 8 | qe->regs[offset + i];
    return v;
}

void host_qe_write(host_qe* qe, u32 offset, unsigned size, u32 value)
{
    for (unsigned i = 0; i < size && offset + i < HOST_QE_SIZE; ++i)
        qe->regs[offset + i] = u8(value >> (8 * (size - 1 - i)));
}

u32 host_qe_reg(const host_qe* qe, u32 offset) { return host_qe_read(qe, offset, 4); }

void host_qe_ic_connect(host_qe* qe, u32 offset, host_mpic* mpic, unsigned low, unsigned high)
{
    qe->ic = {offset, mpic, {low, high}, {0, 0}, {false, false}};
}

void host_qe_ic_raise(host_qe* qe, bool high, unsigned source)
{
    host_qe_ic& ic = qe->ic;
    ic.pending[high] = source;
    // The source sits in the top six bits, so source 33 is stored as 0x84000000. It is written
    // before ic_update because a handler may run inside the line change and read it.
    host_qe_write(qe, ic.offset + (high ? CHIVEC : CIVEC), 4, source << 26);
    ic_update(qe);
}

}  // namespace orvek
