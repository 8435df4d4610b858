// Model of the SoC's MPIC interrupt controller (Freescale OpenPIC flavour,
// block revision 2.0 unless a test sets another, 256 sources, one CPU).
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstdio>
#include <cstdlib>

#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Emulates an interrupt controller as a memory-mapped register block that drives one external
// interrupt input. Lines and latches feed a bitmap of raised sources; best_source picks the one to
// deliver, and update_output passes the result to the core. Reading the acknowledge register
// pushes that source on a stack of sources in service, which blocks equal and lower priorities
// until an end-of-interrupt write pops it. Code that changes a line or latch must call note_source
// and then update_output, because the selection looks only at the bitmap.
constexpr u32 VP_MASK = 0x80000000;
constexpr u32 VP_ACTIVITY = 0x40000000;
constexpr u32 VP_SENSE_LEVEL = 0x00400000;
constexpr u32 VP_PRIORITY = 0x000f0000;
constexpr u32 VP_VECTOR = 0x7ff;
constexpr u32 GCR_RESET = 0x80000000;
// The field holds the highest source number, not the count: 256 sources give 0x00ff0002.
constexpr u32 FRR_VALUE = ((HOST_MPIC_SOURCES - 1) << 16) | 0x02;

unsigned priority_of(u32 vp) { return (vp & VP_PRIORITY) >> 16; }

bool pending(const host_mpic* m, unsigned s)
{
    // A level source is pending as long as its line is high, while an edge source stays pending
    // through its latch after the line has fallen.
    return (m->vp[s] & VP_SENSE_LEVEL) ? m->line[s] : m->latched[s];
}

unsigned serving_priority(const host_mpic* m)
{
    return m->nr_in_service ? priority_of(m->vp[m->in_service[m->nr_in_service - 1]]) : 0;
}

constexpr unsigned WORDS = HOST_MPIC_SOURCES / 32;

// Keeps source s's bit of the raised set in step with its line and latch.
void note_source(host_mpic* m, unsigned s)
{
    u32 bit = 1u << (s & 31);
    if (m->line[s] || m->latched[s])
        m->raised[s >> 5] |= bit;
    else
        m->raised[s >> 5] &= ~bit;
}

// The deliverable source with the highest priority (lowest number on a tie),
// or -1. Only raised sources can be pending.
int best_source(const host_mpic* m)
{
    // A source must beat both the task priority and the one in service: with ctpr 3 and priority 5
    // in service, only 6 and above pass. Priority 0 is never delivered, as the floor is at least
    // 0.
    unsigned floor = m->ctpr > serving_priority(m) ? m->ctpr : serving_priority(m);
    int best = -1;
    for (unsigned w = 0; w < WORDS; ++w) {
        // Each step clears the lowest set bit, so sources come in rising order; the strict
        // comparison below then lets the lowest number win a tie.
        for (u32 bits = m->raised[w]; bits; bits &= bits - 1) {
            unsigned s = w * 32 + unsigned(__builtin_ctz(bits));
            u32 vp = m->vp[s];
            if ((vp & VP_MASK) || !(m->dest[s] & 1) || !pending(m, s) || priority_of(vp) <= floor)
                continue;
            if (best < 0 || priority_of(vp) > priority_of(m->vp[best]))
                best = int(s);
        }
    }
    return best;
}

// The output to the core, and the activity bit of every source: set while
// it is pending. A source neither raised nor shown has the bit clear already.
void update_output(host_mpic* m)
{
    bool out = best_source(m) >= 0;
    for (unsigned w = 0; w < WORDS; ++w) {
        u32 now = 0;
        // Sources shown last time are visited too, or one that has dropped out of the raised set
        // would keep its activity bit. Masked sources are included, since masking stops delivery
        // and not activity.
        for (u32 bits = m->raised[w] | m->shown[w]; bits; bits &= bits - 1) {
            unsigned b = unsigned(__builtin_ctz(bits)), s = w * 32 + b;
            if (pending(m, s)) {
                m->vp[s] |= VP_ACTIVITY;
                now |= 1u << b;
            } else {
                m->vp[s] &= ~VP_ACTIVITY;
            }
        }
        m->shown[w] = now;
    }
    m->output = out;
    host_set_external_interrupt(out);
}

void reset(host_mpic* m)
{
    m->gcr = 0;
    for (u32& v : m->ipi_vp)
        v = VP_MASK;
    m->spurious = 0xff;
    memset(m->timer, 0, sizeof m->timer);
    memset(m->timer_control, 0, sizeof m->timer_control);
    for (auto& t : m->timer)
        t[2] = VP_MASK;
    for (unsigned s = 0; s < HOST_MPIC_SOURCES; ++s) {
        m->vp[s] = VP_MASK;
        m->dest[s] = 0;
        m->latched[s] = false;
        // Lines are not cleared here, so a line still held high puts its source back in the raised
        // set.
        note_source(m, s);
    }
    memset(m->shown, 0, sizeof m->shown);
    // The highest task priority blocks every source until software lowers it.
    m->ctpr = 0xf;
    m->nr_in_service = 0;
    m->eisr = 0;
    m->eimr = 0;
    m->eoi_count = 0;
}

bool has_error_bank(const host_mpic* m) { return (m->brr1 & 0xffff) >= 0x401; }

// The error bank drives the summary source as a level line.
void update_error_line(host_mpic* m)
{
    // Bits set in eimr are masked: eisr 0x5 with eimr 0x1 leaves 0x4 active.
    bool active = (m->eisr & ~m->eimr) != 0;
    // The latch is set only on the rising step, so a source configured as edge sees one event for
    // it.
    if (active && !m->line[HOST_MPIC_ERROR_SOURCE])
        m->latched[HOST_MPIC_ERROR_SOURCE] = true;
    m->line[HOST_MPIC_ERROR_SOURCE] = active;
    note_source(m, HOST_MPIC_ERROR_SOURCE);
}

[[noreturn]] void unmodelled(const host_mpic* m, const char* what, u32 offset)
{
    // Stopping here makes an access the model lacks visible at once, where a made-up value could
    // go unnoticed.
    std::fprintf(stderr, "orvek: MPIC model at 0x%08x: %s of unmodelled register 0x%05x\n", unsigned(m->base),
                 what, unsigned(offset));
    std::abort();
}

u32* timer_reg(host_mpic* m, u32 offset)
{
    // Timers 0-3 at 0x1100, 4-7 at 0x2100, 0x40 apart, four registers each.
    u32 off = offset - 0x1100;
    u32 group = off >> 12, in_group = off & 0xfff;
    if (group > 1 || in_group >= 0x100 || (in_group & 0xf))
        return nullptr;
    // Offset 0x2150 gives group 1 and in_group 0x50, so timer 5, register 1.
    return &m->timer[group * 4 + (in_group >> 6)][(in_group >> 4) & 3];
}

u32* reg(host_mpic* m, u32 offset)
{
    if (offset == 0x1020)
        return &m->gcr;
    if (offset >= 0x10a0 && offset < 0x10e0 && !(offset & 0xf))
        return &m->ipi_vp[(offset - 0x10a0) >> 4];
    if (offset == 0x10e0)
        return &m->spurious;
    if ((offset >= 0x1100 && offset < 0x1200) || (offset >= 0x2100 && offset < 0x2200))
        return timer_reg(m, offset);
    if (offset == 0x1300 || offset == 0x2300)  // timer group control
        return &m->timer_control[(offset >> 12) - 1];
    if (offset >= 0x10000 && offset < 0x10000 + 0x20 * HOST_MPIC_SOURCES) {
        // Each source takes 0x20 bytes: offset 0x10050 is source 2 with r 0x10, its destination
        // register.
        u32 s = (offset - 0x10000) >> 5, r = offset & 0x1f;
        if (r == 0x00)
            return &m->vp[s];
        if (r == 0x10)
            return &m->dest[s];
        return nullptr;
    }
    if (offset == 0x20080)
        return &m->ctpr;
    return nullptr;
}

u32 acknowledge(host_mpic* m)
{
    int s = best_source(m);
    // With nothing deliverable, or with the service stack full, software gets the spurious vector
    // and no state changes, so no end of interrupt is due.
    if (s < 0 || m->nr_in_service == sizeof m->in_service / sizeof m->in_service[0])
        return m->spurious & VP_VECTOR;
    // Taking the interrupt uses up the edge. A new edge during service latches again and waits,
    // while a level source stays pending but is held back by its own priority in service.
    m->latched[s] = false;
    note_source(m, unsigned(s));
    m->in_service[m->nr_in_service++] = s;
    u32 vector = m->vp[s] & VP_VECTOR;
    update_output(m);
    return vector;
}

u32 mpic_read(void* dev, u32 offset, unsigned size)
{
    auto* m = static_cast<host_mpic*>(dev);
    if (size != 4 || (offset & 3))
        unmodelled(m, "non-word read", offset);
    if (has_error_bank(m) && offset == 0x3900)
        return m->eisr;
    if (has_error_bank(m) && offset == 0x3910)
        return m->eimr;
    switch (offset) {
    case 0x00000:
        return m->brr1;
    case 0x01000:
        return FRR_VALUE;
    case 0x200a0:
        return acknowledge(m);
    case 0x200b0:
        return 0;
    case 0x200c0:
        return m->spurious & VP_VECTOR;
    }
    u32* r = reg(m, offset);
    if (!r)
        unmodelled(m, "read", offset);
    return *r;
}

void mpic_write(void* dev, u32 offset, unsigned size, u32 value)
{
    auto* m = static_cast<host_mpic*>(dev);
    if (size != 4 || (offset & 3))
        unmodelled(m, "non-word write", offset);
    if (has_error_bank(m) && (offset == 0x3900 || offset == 0x3910)) {
        // Writing a 1 clears that error bit. The summary line has to be recomputed before the
        // output, which depends on it.
        if (offset == 0x3900)
            m->eisr &= ~value;
        else
            m->eimr = value;
        update_error_line(m);
        update_output(m);
        return;
    }
    if (offset == 0x200b0) {  // end of interrupt: the innermost source is done
        ++m->eoi_count;
        // A surplus end of interrupt is counted but pops nothing, so the unsigned depth cannot
        // wrap.
        if (m->nr_in_service)
            --m->nr_in_service;
        update_output(m);
        return;
    }
    if (offset == 0x1020) {
        // reset sets gcr to 0, so the reset bit already reads back clear on the next access.
        if (value & GCR_RESET)
            reset(m);
        else
            m->gcr = value;
        update_output(m);
        return;
    }
    u32* r = reg(m, offset);
    if (!r)
        unmodelled(m, "write", offset);
    // Writes to the frozen source's vector/priority register are ignored, while its destination
    // register still accepts them.
    if (m->frozen_source >= 0 && offset == 0x10000 + 0x20 * u32(m->frozen_source))
        return;
    if (offset >= 0x10000 && offset < 0x20000 && !(offset & 0x1f))
        value &= ~VP_ACTIVITY;  // read-only
    if (offset == 0x20080)
        value &= 0xf;
    *r = value;
    update_output(m);
}

constexpr host_mmio_ops mpic_ops = {.read = mpic_read, .write = mpic_write};

}  // namespace

int host_mpic_init(host_mpic* mpic, phys_addr_t base)
{
    memset(mpic, 0, sizeof *mpic);
    mpic->base = base;
    mpic->brr1 = HOST_MPIC_BRR1_DEFAULT;
    // The memset left 0 here, which would freeze source 0; -1 means none.
    mpic->frozen_source = -1;
    reset(mpic);
    return host_mmio_register(base, HOST_MPIC_SIZE, &mpic_ops, mpic);
}

void host_mpic_reset(host_mpic* m)
{
    // Unlike a reset through the register, this drops the input lines too, and does so before
    // reset rebuilds the raised set from them.
    for (bool& l : m->line)
        l = false;
    reset(m);
    update_output(m);
}

void host_mpic_report_errors(host_mpic* m, u32 bits)
{
    m->eisr |= bits;
    update_error_line(m);
    update_output(m);
}

void host_mpic_set_line(host_mpic* m, unsigned source, bool active)
{
    if (source >= HOST_MPIC_SOURCES)
        return;
    // A line held where it is changes nothing the controller shows.
    if (m->line[source] == active)
        return;
    // Only the rising step latches, and the fall does not undo it, so a short pulse on an edge
    // source is still delivered.
    if (active)
        m->latched[source] = true;
    m->line[source] = active;
    note_source(m, source);
    update_output(m);
}

}  // namespace orvek
