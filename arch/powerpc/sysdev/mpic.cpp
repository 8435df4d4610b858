// The Freescale MPIC: controller set-up, the interrupt-chip operations of its
// sources and global timers, the IRQ domain that turns device-tree interrupt
// specifiers into its hardware numbers, and the acknowledge entry points.
#include <orvek/arch/machdep.h>
#include <orvek/arch/mpic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/cpumask.h>
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/irqflags.h>
#include <orvek/of.h>
#include <orvek/of_irq.h>
#include <orvek/of_address.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Takes an interrupt controller from discovery to acknowledge. mpic_alloc reads the device tree,
// maps the register banks, registers the IRQ domain and links the controller into mpic_list;
// mpic_assign_isu adds source banks where the caller gave a bank size, and mpic_init then programs
// vectors, priorities and destinations. Mapping an interrupt ties a virtual number to the chip
// copies held in the controller's struct, and the chip callbacks find that struct again through
// the chip data. At run time an entry point obtains a vector, mpic_resolve_source turns it into a
// virtual number, and the chip's eoi ends it.
ORVEK_C_BEGIN
mpic* mpic_list;
// Null until mpic_alloc sets up a controller without MPIC_CASCADED; a later one of that kind
// replaces it. The get-irq entry points and the teardown stop with BUG_ON while it is null.
mpic* primary_mpic;
ORVEK_C_END

namespace {

// This build runs on one CPU, the boot CPU, with physical id 0.
constexpr unsigned int mpic_boot_cpu = 0;
// Bounds the read-back loop of mpic_set_mask_polled, so a source that never shows the new mask
// state costs an error line, not a hang.
constexpr unsigned int MPIC_MASK_POLL_LIMIT = 100000;

// A template: mpic_alloc copies it into each controller's source_chip and adds the name, the
// affinity callback and the wake flag there, so two controllers can differ.
const irq_chip mpic_irq_chip = {
    .mask = mpic_mask_irq,
    .unmask = mpic_unmask_irq,
    .eoi = mpic_end_irq,
    .set_type = mpic_set_irq_type,
};

// Timers get no set_type callback, and mpic_host_map returns for them before it asks for a trigger
// type.
const irq_chip mpic_tm_chip = {
    .mask = mpic_mask_tm,
    .unmask = mpic_unmask_tm,
    .eoi = mpic_end_irq,
};

const irq_domain_ops mpic_domain_ops = {
    .match = mpic_host_match,
    .map = mpic_host_map,
    .xlate = mpic_host_xlate,
};

// Trigger types of the 2-bit sense code of an interrupt specifier.
constexpr unsigned int mpic_sense_types[4] = {IRQ_TYPE_EDGE_RISING, IRQ_TYPE_LEVEL_LOW, IRQ_TYPE_LEVEL_HIGH,
                                              IRQ_TYPE_EDGE_FALLING};

// Stops the kernel when the mapping fails, so callers use the result without a check.
void __iomem* mpic_map(phys_addr_t phys, u32 size)
{
    void __iomem* p = ioremap(phys, size);
    BUG_ON(!p);
    return p;
}

u32 mpic_global_read(const struct mpic* m, u32 reg) { return _mpic_read(m->big_endian_access, m->global_regs, reg); }
void mpic_global_write(struct mpic* m, u32 reg, u32 v) { _mpic_write(m->big_endian_access, m->global_regs, reg, v); }

// Both arms give 0 in this build, which matches the one entry of cpu_regs that mpic_alloc maps.
unsigned int mpic_cpu_index(const struct mpic* m) { return (m->flags & MPIC_CASCADED) ? 0 : mpic_boot_cpu; }

u32 mpic_cpu_read(const struct mpic* m, u32 reg)
{
    return _mpic_read(m->big_endian_access, m->cpu_regs[mpic_cpu_index(m)], reg);
}
void mpic_cpu_write(struct mpic* m, u32 reg, u32 v)
{
    _mpic_write(m->big_endian_access, m->cpu_regs[mpic_cpu_index(m)], reg, v);
}

// Splits a source number into bank and slot. With 16 sources per ISU the shift is 4 and the mask
// 0xf, so source 37 is slot 5 of ISU 2. That ISU must already be mapped, by mpic_alloc or
// mpic_assign_isu.
void __iomem* mpic_irq_reg_base(const struct mpic* m, unsigned int src)
{
    return static_cast<u8*>(m->isu_regs[src >> m->isu_shift]) + (src & m->isu_mask) * MPIC_IRQ_STRIDE;
}
u32 _mpic_irq_read(const struct mpic* m, unsigned int src, u32 reg)
{
    return _mpic_read(m->big_endian_access, mpic_irq_reg_base(m, src), reg);
}
void _mpic_irq_write(struct mpic* m, unsigned int src, u32 reg, u32 v)
{
    _mpic_write(m->big_endian_access, mpic_irq_reg_base(m, src), reg, v);
}

// Timers are 0x40 apart and groups of four 0x1000 apart: timer 5 is the second of the second
// group, at 0x40 + 0x1000 = 0x1040.
u32 mpic_timer_offset(unsigned int tm) { return (tm & 3) * 0x40 + (tm >> 2) * 0x1000; }
u32 mpic_tm_read(const struct mpic* m, unsigned int tm, u32 reg)
{
    return _mpic_read(m->big_endian_access, m->timer_regs, mpic_timer_offset(tm) + reg);
}
void mpic_tm_write(struct mpic* m, unsigned int tm, u32 reg, u32 v)
{
    _mpic_write(m->big_endian_access, m->timer_regs, mpic_timer_offset(tm) + reg, v);
}

// IPI vector/priority reads; some controllers never byte-reverse them.
u32 mpic_ipi_read(const struct mpic* m, unsigned int ipi)
{
    unsigned int be = m->big_endian_access;
    // The probe in mpic_init sets the flag. A controller accessed big-endian already reads these
    // registers the right way round, so only little-endian access switches.
    if ((m->flags & MPIC_IPI_REGS_REVERSED) && !be)
        be = 1;
    return _mpic_read(be, m->global_regs, MPIC_GREG_IPI_VECTOR_PRI_0 + ipi * MPIC_GREG_IPI_STRIDE);
}
void mpic_ipi_write(struct mpic* m, unsigned int ipi, u32 v)
{
    mpic_global_write(m, MPIC_GREG_IPI_VECTOR_PRI_0 + ipi * MPIC_GREG_IPI_STRIDE, v);
}

struct mpic* mpic_from_irq_data(const irq_data* d) { return static_cast<struct mpic*>(irq_data_get_irq_chip_data(d)); }

// Comparing with the two ends is enough because mpic_alloc hands out the IPI vectors, and likewise
// the timer vectors, as unbroken runs.
bool mpic_is_ipi(const struct mpic* m, unsigned long hw) { return hw >= m->ipi_vectors[0] && hw <= m->ipi_vectors[3]; }
bool mpic_is_tm(const struct mpic* m, unsigned long hw)
{
    return hw >= m->timer_vectors[0] && hw <= m->timer_vectors[7];
}

// The bitmap exists only if the device tree lists protected sources, and it has spurious_vector +
// 1 bits. The range test must precede test_bit, or a larger number would be looked up past its
// end.
bool mpic_is_protected(const struct mpic* m, unsigned long hw)
{
    return m->protected_sources && hw <= m->spurious_vector && test_bit(hw, m->protected_sources);
}

// Sets or clears the mask bit and waits until the source reports it, up to
// the poll limit.
void mpic_set_mask_polled(struct mpic* m, unsigned int src, bool masked, const char* func)
{
    u32 v = _mpic_irq_read(m, src, MPIC_IRQ_VECTOR_PRI);
    // Writes back the value just read with one bit changed, so vector, priority and sense survive.
    _mpic_irq_write(m, src, MPIC_IRQ_VECTOR_PRI, masked ? v | MPIC_VECPRI_MASK : v & ~MPIC_VECPRI_MASK);
    for (unsigned int tries = MPIC_MASK_POLL_LIMIT; tries; --tries) {
        bool now = _mpic_irq_read(m, src, MPIC_IRQ_VECTOR_PRI) & MPIC_VECPRI_MASK;
        if (now == masked)
            return;
    }
    // A timeout is only logged; the callers get no result to test.
    pr_err("%s: timeout on hwirq %u\n", func, src);
}

// The default arm stands for the pattern that mpic_type_to_vecpri writes as
// MPIC_VECPRI_SENSE_LEVEL, so each of the four single types survives a round trip through both
// functions.
unsigned int mpic_type_from_vecpri(u32 vecpri)
{
    switch (vecpri & MPIC_VECPRI_SENSE_MASK) {
    case MPIC_VECPRI_POLARITY_POSITIVE:
        return IRQ_TYPE_EDGE_RISING;
    case 0:
        return IRQ_TYPE_EDGE_FALLING;
    case MPIC_VECPRI_SENSE_MASK:
        return IRQ_TYPE_LEVEL_HIGH;
    default:
        return IRQ_TYPE_LEVEL_LOW;
    }
}

// Returns the sense bits alone, for merging into a register value. Both edges share the
// falling-edge code, and a type not listed is treated as level low.
u32 mpic_type_to_vecpri(unsigned int type)
{
    switch (type & IRQ_TYPE_SENSE_MASK) {
    case IRQ_TYPE_EDGE_RISING:
        return MPIC_VECPRI_POLARITY_POSITIVE;
    case IRQ_TYPE_EDGE_FALLING:
    case IRQ_TYPE_EDGE_BOTH:
        return 0;
    case IRQ_TYPE_LEVEL_HIGH:
        return MPIC_VECPRI_SENSE_MASK;
    default:
        return MPIC_VECPRI_SENSE_LEVEL;
    }
}

const char* mpic_version_text(u32 feature)
{
    switch (feature & 0xff) {
    case 1:
        return "1.0";
    case 2:
        return "1.2";
    case 3:
        return "1.3";
    default:
        return "<unknown>";
    }
}

// The virtual number of an acknowledged source: 0 for the spurious vector
// (with an end of interrupt first when the controller wants one) and for a
// source firmware owns, which is ended here only when eoi_protected is set.
unsigned int mpic_resolve_source(struct mpic* m, unsigned int src, bool eoi_protected)
{
    if (src == m->spurious_vector) {
        if (m->flags & MPIC_EOI_ON_SPURIOUS)
            mpic_cpu_write(m, MPIC_CPU_EOI, 0);
        return 0;
    }
    if (mpic_is_protected(m, src)) {
        pr_warn_ratelimited("%s: Got protected source %d !\n", m->name, int(src));
        if (eoi_protected)
            mpic_cpu_write(m, MPIC_CPU_EOI, 0);
        return 0;
    }
    // The vector can be looked up directly because mpic_init and mpic_host_map write each source's
    // own number into its vector field. A source without a mapping also gives 0.
    return irq_find_mapping(m->domain, src);
}

// Reading reg is the acknowledge itself and changes the controller's state, so it is read just
// once per call. The read also puts a protected source in service, and as no handler will run for
// it, true has it ended here.
unsigned int _mpic_get_one_irq(struct mpic* m, u32 reg)
{
    return mpic_resolve_source(m, mpic_cpu_read(m, reg) & MPIC_VECPRI_VECTOR_MASK, true);
}

// The source number the e500 external proxy delivered with the interrupt.
u32 mpic_read_epr()
{
#if defined(ORVEK_PPC)
    u32 v;
    __asm__ __volatile__("mfspr %0, 702" : "=r"(v));
    return v;
#else
    // Without ORVEK_PPC the result is a constant, which mpic_get_coreint_irq resolves as source 0.
    return 0;
#endif
}

}  // namespace

// Clears the two low offset bits so that the access is an aligned word, and returns the value in
// CPU order. big_endian must be the setting of the controller that owns base, or the fields come
// out byte-swapped.
u32 _mpic_read(unsigned int big_endian, const void __iomem* base, u32 offset)
{
    auto* addr = reinterpret_cast<const volatile u32*>(static_cast<const u8*>(base) + (offset & ~3u));
    return big_endian ? in_be32(addr) : in_le32(addr);
}

void _mpic_write(unsigned int big_endian, void __iomem* base, u32 offset, u32 value)
{
    auto* addr = reinterpret_cast<volatile u32*>(static_cast<u8*>(base) + (offset & ~3u));
    if (big_endian)
        out_be32(addr, value);
    else
        out_le32(addr, value);
}

void mpic_mask_irq(irq_data* d)
{
    mpic_set_mask_polled(mpic_from_irq_data(d), unsigned(irqd_to_hwirq(d)), true, "mpic_mask_irq");
}

void mpic_unmask_irq(irq_data* d)
{
    mpic_set_mask_polled(mpic_from_irq_data(d), unsigned(irqd_to_hwirq(d)), false, "mpic_unmask_irq");
}

void mpic_mask_tm(irq_data* d)
{
    struct mpic* m = mpic_from_irq_data(d);
    // Timers lie outside the source banks, so the hardware number becomes an index first: with
    // timer_vectors[0] at 243, number 245 is timer 2.
    unsigned int tm = unsigned(irqd_to_hwirq(d)) - m->timer_vectors[0];
    mpic_tm_write(m, tm, MPIC_TIMER_VECTOR_PRI, mpic_tm_read(m, tm, MPIC_TIMER_VECTOR_PRI) | MPIC_VECPRI_MASK);
    // The read back pushes the write out to the controller before the function returns.
    mpic_tm_read(m, tm, MPIC_TIMER_VECTOR_PRI);
}

void mpic_unmask_tm(irq_data* d)
{
    struct mpic* m = mpic_from_irq_data(d);
    unsigned int tm = unsigned(irqd_to_hwirq(d)) - m->timer_vectors[0];
    mpic_tm_write(m, tm, MPIC_TIMER_VECTOR_PRI, mpic_tm_read(m, tm, MPIC_TIMER_VECTOR_PRI) & ~MPIC_VECPRI_MASK);
    mpic_tm_read(m, tm, MPIC_TIMER_VECTOR_PRI);
}

// The register takes no source number: the write ends the highest-priority interrupt in service on
// this CPU. That is why sources and timers can share this callback.
void mpic_end_irq(irq_data* d) { mpic_cpu_write(mpic_from_irq_data(d), MPIC_CPU_EOI, 0); }

int mpic_set_irq_type(irq_data* d, unsigned int flow_type)
{
    struct mpic* m = mpic_from_irq_data(d);
    unsigned int src = unsigned(irqd_to_hwirq(d));
    // A number past the sources has no slot of its own in the banks, so it is refused before any
    // register access.
    if (src >= m->num_sources)
        return -EINVAL;
    u32 vold = _mpic_irq_read(m, src, MPIC_IRQ_VECTOR_PRI);
    unsigned int type = flow_type & IRQ_TYPE_SENSE_MASK;
    // No type and the all-ones default both mean "keep what the hardware has". The type decoded
    // here encodes back to the same bits, so the register write below is then skipped.
    if (type == IRQ_TYPE_NONE || type == IRQ_TYPE_SENSE_MASK)
        type = mpic_type_from_vecpri(vold);
    d->common->state = (d->common->state & ~IRQ_TYPE_SENSE_MASK) | type | IRQ_DATA_TRIGGER_SET;
    u32 vnew = (vold & ~MPIC_VECPRI_SENSE_MASK) | mpic_type_to_vecpri(type);
    if (vnew != vold)
        _mpic_irq_write(m, src, MPIC_IRQ_VECTOR_PRI, vnew);
    // Tells the IRQ core that the trigger type is already stored in the interrupt's data, as done
    // above, so it need not copy it.
    return IRQ_SET_MASK_OK_NOCOPY;
}

int mpic_set_affinity(irq_data* d, const cpumask* mask, bool)
{
    struct mpic* m = mpic_from_irq_data(d);
    unsigned int src = unsigned(irqd_to_hwirq(d));
    // One CPU is online: the chooser can only pick the boot CPU.
    unsigned long online = mask->bits[0] & cpu_possible_mask->bits[0];
    u32 dest;
    // With this flag exactly one destination bit is set, whatever the mask asks for. Otherwise bit
    // 0 of the requested mask, cut down to the possible CPUs, becomes the destination.
    if (m->flags & MPIC_ONE_DEST_CPU)
        dest = 1u << mpic_boot_cpu;
    else
        dest = u32(online & 1) << mpic_boot_cpu;
    _mpic_irq_write(m, src, MPIC_IRQ_DESTINATION, dest);
    return 0;
}

// A domain without a node of its own accepts any node.
int mpic_host_match(irq_domain* h, device_node* node, int)
{
    device_node* of_node = to_of_node(h->fwnode);
    return !of_node || of_node == node;
}

// The order of the tests matters. Spurious and protected numbers are refused first, then timer and
// error numbers are claimed, and only what is left meets the range check, since those special
// numbers can lie past num_sources.
int mpic_host_map(irq_domain* h, unsigned int virq, unsigned long hw)
{
    struct mpic* m = static_cast<struct mpic*>(h->host_data);
    if (hw == m->spurious_vector)
        return -EINVAL;
    if (mpic_is_protected(m, hw)) {
        pr_warn("mpic: Mapping of source 0x%x failed, source protected by firmware !\n", unsigned(hw));
        return -EPERM;
    }
    if (mpic_is_tm(m, hw)) {
        // Only warns; the mapping still goes through.
        WARN_ON(m->flags & MPIC_CASCADED);
        irq_set_chip_data(virq, m);
        irq_set_chip_and_handler(virq, &m->timer_chip, handle_fasteoi_irq);
        return 0;
    }
    if (mpic_map_error_int(m, virq, hw))
        return 0;
    if (hw >= m->num_sources) {
        pr_warn("mpic: Mapping of source 0x%x failed, source out of range !\n", unsigned(hw));
        return -EINVAL;
    }
    // The chip data must be in place before irq_set_irq_type below, because mpic_set_irq_type
    // finds the controller through it.
    irq_set_chip_data(virq, m);
    irq_set_chip_and_handler(virq, &m->source_chip, handle_fasteoi_irq);
    // The default type reads the sense the source has now.
    irq_set_irq_type(virq, IRQ_TYPE_SENSE_MASK);
    // With MPIC_SKIP_RESET mpic_init leaves the sources alone, so each one gets its vector,
    // destination and priority here when it is mapped. The 8 matches what mpic_init gives sources
    // otherwise.
    if ((m->flags & MPIC_SKIP_RESET) && !mpic_is_ipi(m, hw)) {
        mpic_set_vector(virq, unsigned(hw));
        _mpic_irq_write(m, unsigned(hw), MPIC_IRQ_DESTINATION, 1u << mpic_cpu_index(m));
        mpic_irq_set_priority(virq, 8);
    }
    return 0;
}

// Cell 0 is the number and cell 1 the sense; with four cells on a Freescale controller, cell 2
// decides whether cell 0 is a source or an index into a vector table. With timer_vectors[0] at
// 0x7f3, the specifier {2, 0, 3, 0} becomes 0x7f5, rising edge.
int mpic_host_xlate(irq_domain* h, device_node*, const u32* intspec, unsigned int intsize,
                    unsigned long* out_hwirq, unsigned int* out_flags)
{
    struct mpic* m = static_cast<struct mpic*>(h->host_data);
    *out_hwirq = intspec[0];
    if (intsize >= 4 && (m->flags & MPIC_FREESCALE)) {
        switch (intspec[2]) {
        case 0:
            break;
        case 1:  // error interrupt
            // Without error masking the source in cell 0 stands and cell 3 is not used.
            if (!(m->flags & MPIC_ERROR_MASK_PRESENT))
                break;
            if (intspec[3] >= ARRAY_SIZE(m->error_vectors))
                return -EINVAL;
            *out_hwirq = m->error_vectors[intspec[3]];
            break;
        case 2:  // IPI
            if (intspec[0] >= ARRAY_SIZE(m->ipi_vectors))
                return -EINVAL;
            *out_hwirq = m->ipi_vectors[intspec[0]];
            break;
        case 3:  // global timer
            if (intspec[0] >= ARRAY_SIZE(m->timer_vectors))
                return -EINVAL;
            *out_hwirq = m->timer_vectors[intspec[0]];
            break;
        default:
            return -EINVAL;
        }
        *out_flags = mpic_sense_types[intspec[1] & 3];
    } else if (intsize > 1) {
        *out_flags = mpic_sense_types[intspec[1] & 3];
    } else {
        *out_flags = IRQ_TYPE_NONE;
    }
    return 0;
}

// Returns null when the node, the address, memory, the error interrupts or the domain cannot be
// had; a failed register mapping stops the kernel instead. The device tree only adds to the
// caller's flags. With a nonzero isu_size, mpic_assign_isu must follow before mpic_init.
mpic* mpic_alloc(device_node* node, phys_addr_t phys_addr, unsigned int flags, unsigned int isu_size,
                 unsigned int irq_count, const char* name)
{
    if (!node) {
        node = of_find_node_by_type(nullptr, "open-pic");
        if (!node)
            node = of_find_compatible_node(nullptr, nullptr, "open-pic");
        if (!node)
            return nullptr;
    }
    // An address from the caller wins, and then the dcr-reg property is not looked at either.
    if (!phys_addr) {
        if (of_property_present(node, "dcr-reg")) {
            flags |= MPIC_DCR_ACCESS;
        } else {
            resource r;
            if (of_address_to_resource(node, 0, &r))
                return nullptr;
            phys_addr = r.start;
        }
    }
    if (of_property_present(node, "big-endian"))
        flags |= MPIC_BIG_ENDIAN;
    if (of_property_present(node, "pic-no-reset"))
        flags |= MPIC_SKIP_RESET;
    if (of_property_present(node, "single-cpu-affinity"))
        flags |= MPIC_ONE_DEST_CPU;
    if (of_device_is_compatible(node, "fsl,mpic"))
        flags |= MPIC_FREESCALE | MPIC_WIDE_VECTORS;

    auto* m = static_cast<struct mpic*>(kzalloc(sizeof(struct mpic), GFP_KERNEL));
    if (!m)
        return nullptr;
    m->name = name;
    m->node = node;
    m->phys_base = phys_addr;
    m->flags = flags;
    m->source_chip = mpic_irq_chip;
    m->source_chip.name = name;
    if (!(flags & MPIC_CASCADED))
        m->source_chip.set_affinity = mpic_set_affinity;
    m->timer_chip = mpic_tm_chip;
    m->timer_chip.name = name;
    if (flags & MPIC_FREESCALE) {
        // Wake-up requests need no chip call on these controllers.
        m->source_chip.flags |= CHIP_SKIP_SET_WAKE;
        m->timer_chip.flags |= CHIP_SKIP_SET_WAKE;
    }

    // Carves the special vectors from the top of the number space. With top 255, the spurious
    // vector is 255, the IPIs 251 to 254 and the timers 243 to 250; with top 2047 they are 2047,
    // 2043 to 2046 and 2035 to 2042. mpic_is_ipi and mpic_is_tm rely on these runs staying
    // contiguous.
    const unsigned int top = (flags & MPIC_WIDE_VECTORS) ? 0x7ff : 0xff;
    m->spurious_vector = top;
    for (unsigned int i = 0; i < 4; ++i)
        m->ipi_vectors[i] = top - 4 + i;
    for (unsigned int i = 0; i < 8; ++i)
        m->timer_vectors[i] = top - 12 + i;

    int psize;
    const auto* psrc = static_cast<const be32*>(of_get_property(node, "protected-sources", &psize));
    if (psrc) {
        // One bit per vector, top included. Listed numbers above top are dropped, as they would
        // fall outside the bitmap.
        m->protected_sources = bitmap_zalloc(top + 1, GFP_KERNEL);
        BUG_ON(!m->protected_sources);
        for (int i = 0; i < psize / 4; ++i) {
            u32 src = be32_to_cpu(psrc[i]);
            if (src <= top)
                __set_bit(src, m->protected_sources);
        }
    }

    // Must be set before the first register access, since each access below picks its byte order
    // from it.
    m->big_endian_access = (flags & MPIC_BIG_ENDIAN) ? 1 : 0;
    // Registers are reached through memory mappings only, so a controller found by dcr-reg stops
    // here, before a missing address would be mapped.
    BUG_ON(flags & MPIC_DCR_ACCESS);

    m->global_regs = mpic_map(phys_addr + MPIC_GLOBAL_BASE, MPIC_BANK_SIZE);
    m->timer_regs = mpic_map(phys_addr + MPIC_TIMER_BASE, MPIC_BANK_SIZE);

    u32 version = 0;
    if (flags & MPIC_FREESCALE) {
        // fsl_mpic_get_version reads through this bank, so it is mapped first.
        m->this_cpu_regs = mpic_map(phys_addr + MPIC_THIS_CPU_BASE, MPIC_BANK_SIZE);
        version = fsl_mpic_get_version(m);
        // Passes top - 13, the first number below the timers, whose lowest vector is top - 12.
        if (version >= 0x401 && mpic_setup_error_int(m, int(top) - 13))
            return nullptr;
    }
    // The external proxy that mpic_get_coreint_irq reads needs version 0x400. Below that, and on
    // controllers not marked MPIC_FREESCALE, whose version stays 0, the hook becomes the INTACK
    // read.
    if (version < 0x400 && (flags & MPIC_CORE_INT))
        ppc_md.get_irq = mpic_get_irq;

    // The controller clears the reset bit when it is done, and the wait has no limit. Resetting
    // comes before the configuration bits below, which it would otherwise undo.
    if (!(m->flags & MPIC_SKIP_RESET)) {
        pr_debug("mpic: Resetting\n");
        mpic_global_write(m, MPIC_GREG_GLOBAL_CONF_0,
                          mpic_global_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GCONF_RESET);
        while (mpic_global_read(m, MPIC_GREG_GLOBAL_CONF_0) & MPIC_GCONF_RESET)
            mb();
    }
    if (m->flags & MPIC_CORE_INT)
        mpic_global_write(m, MPIC_GREG_GLOBAL_CONF_0,
                          mpic_global_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GCONF_COREINT);
    if (m->flags & MPIC_MCHECK_ROUTING)
        mpic_global_write(m, MPIC_GREG_GLOBAL_CONF_0,
                          mpic_global_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GCONF_MCK);

    m->cpu_regs[mpic_boot_cpu] =
        mpic_map(phys_addr + MPIC_CPU_BASE + MPIC_CPU_STRIDE * mpic_boot_cpu, MPIC_BANK_SIZE);

    const u32 feature = mpic_global_read(m, MPIC_GREG_FEATURE_0);
    // Each later word on the last source overrides the earlier ones: the feature register, the
    // size of 32 full ISUs, the device-tree property, then irq_count. A missing property leaves
    // the value as it was.
    u32 last = (feature >> 16) & 0x7ff;
    if (isu_size)
        last = isu_size * 32 - 1;
    of_property_read_u32(node, "last-interrupt-source", &last);
    if (irq_count)
        last = irq_count - 1;
    // Without an ISU size all sources form one bank, mapped here: a last source of 79 gives 80
    // sources. With one, num_sources stays 0 until mpic_assign_isu raises it.
    if (!isu_size) {
        isu_size = last + 1;
        m->num_sources = isu_size;
        m->isu_regs[0] = mpic_map(phys_addr + MPIC_IRQ_BASE, isu_size * MPIC_IRQ_STRIDE);
    }
    m->isu_size = isu_size;
    // Counts the bits a slot number needs: 80 sources give 32 - clz(79) = 7 and a mask of 0x7f.
    // Size 1 is handled apart because __builtin_clz(0) is undefined.
    m->isu_shift = isu_size > 1 ? 32 - __builtin_clz(isu_size - 1) : 0;
    m->isu_mask = (1u << m->isu_shift) - 1;

    // Covers 0 to top - 1, which takes in the IPI and timer vectors and leaves out the spurious
    // vector, top.
    m->domain = __irq_domain_add(of_fwnode_handle(node), top, top, 0, &mpic_domain_ops, m);
    if (!m->domain)
        return nullptr;

    pr_info("mpic: Setting up MPIC \"%s\" version %s at %llx, max %d CPUs\n", name, mpic_version_text(feature),
            static_cast<unsigned long long>(phys_addr), 1);
    pr_info("mpic: ISU size: %d, shift: %d, mask: %x\n", int(m->isu_size), int(m->isu_shift), m->isu_mask);

    m->next = mpic_list;
    mpic_list = m;
    if (!(m->flags & MPIC_CASCADED)) {
        primary_mpic = m;
        irq_set_default_host(m->domain);
    }
    return m;
}

// num_sources only grows, so ISUs may come in any order: with 16 sources each, ISU 2 alone raises
// it to 48. Unless MPIC_SKIP_RESET is set, mpic_init writes to the sources below that count, so no
// ISU in between may still be unmapped by then.
void mpic_assign_isu(mpic* m, unsigned int isu_num, phys_addr_t paddr)
{
    BUG_ON(isu_num > 31);
    m->isu_regs[isu_num] = mpic_map(paddr, m->isu_size * MPIC_IRQ_STRIDE);
    unsigned int end = isu_num * m->isu_size + m->isu_size;
    if (end > m->num_sources)
        m->num_sources = end;
}

void mpic_init(mpic* m)
{
    BUG_ON(m->num_sources == 0);
    pr_info("mpic: Initializing for %d sources\n", int(m->num_sources));
    const unsigned int cpu = mpic_cpu_index(m);
    // 0xf is the highest task priority, so nothing is delivered to this CPU while the registers
    // are half programmed.
    mpic_cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0xf);

    // Only Freescale controllers above version 0x300 get the second group of four timers
    // programmed.
    const unsigned int timers = ((m->flags & MPIC_FREESCALE) && fsl_mpic_get_version(m) > 0x300) ? 8 : 4;
    for (unsigned int i = 0; i < timers; ++i) {
        mpic_tm_write(m, i, MPIC_TIMER_DESTINATION, 1u << mpic_boot_cpu);
        mpic_tm_write(m, i, MPIC_TIMER_VECTOR_PRI,
                      MPIC_VECPRI_MASK | (9u << MPIC_VECPRI_PRIORITY_SHIFT) | (m->timer_vectors[0] + i));
    }

    // Some controllers never byte-reverse their IPI registers: a mask bit
    // written big-endian then reads back in the low byte.
    mpic_ipi_write(m, 0, MPIC_VECPRI_MASK);
    if (mpic_global_read(m, MPIC_GREG_IPI_VECTOR_PRI_0) == 0x00000080) {
        pr_info("mpic: Detected reversed IPI registers\n");
        m->flags |= MPIC_IPI_REGS_REVERSED;
    }
    // Replaces the probe value with the real set-up: masked, at priority 10, above the timers' 9
    // and the sources' 8.
    for (unsigned int i = 0; i < 4; ++i)
        mpic_ipi_write(m, i, MPIC_VECPRI_MASK | (10u << MPIC_VECPRI_PRIORITY_SHIFT) | (m->ipi_vectors[0] + i));

    if (!(m->flags & MPIC_SKIP_RESET)) {
        for (unsigned int src = 0; src < m->num_sources; ++src) {
            if (mpic_is_protected(m, src))
                continue;
            // Giving each source its own number as vector is what lets an acknowledged vector
            // serve as the hardware number. The source stays masked until the chip's unmask runs.
            _mpic_irq_write(m, src, MPIC_IRQ_VECTOR_PRI, MPIC_VECPRI_MASK | (8u << MPIC_VECPRI_PRIORITY_SHIFT) | src);
            _mpic_irq_write(m, src, MPIC_IRQ_DESTINATION, 1u << cpu);
        }
    }

    // This is the value mpic_resolve_source compares with to tell that nothing was pending.
    mpic_global_write(m, MPIC_GREG_SPURIOUS, m->spurious_vector);
    if (!(m->flags & MPIC_KEEP_PASSTHROUGH))
        mpic_global_write(m, MPIC_GREG_GLOBAL_CONF_0,
                          mpic_global_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GCONF_8259_PTHROU_DIS);
    if (m->flags & MPIC_DISABLE_BIAS)
        mpic_global_write(m, MPIC_GREG_GLOBAL_CONF_0,
                          mpic_global_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GCONF_NO_BIAS);

    // Opens delivery only now that vectors, priorities and destinations are in place.
    mpic_cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0);

    if (m->flags & MPIC_CASCADED) {
        unsigned int virq = irq_of_parse_and_map(m->node, 0);
        if (virq) {
            pr_info("%pOF: hooking up to IRQ %d\n", m->node, int(virq));
            // The handler data goes in first, because mpic_cascade uses it on its first interrupt,
            // which can come as soon as the handler is installed.
            irq_set_handler_data(virq, m);
            irq_set_chained_handler(virq, mpic_cascade);
        }
    }

    if (m->flags & MPIC_ERROR_MASK_PRESENT)
        mpic_err_int_init(m, MPIC_ERROR_INT_HWIRQ);
}

// Gives 0 for other controllers, so a test for a minimum version fails for them without a separate
// flag check.
u32 fsl_mpic_get_version(mpic* m)
{
    if (!(m->flags & MPIC_FREESCALE))
        return 0;
    return _mpic_read(m->big_endian_access, m->this_cpu_regs, MPIC_BRR1) & 0xffff;
}

// Does nothing for an interrupt that has no controller attached yet. It writes to the source
// banks, so the interrupt must be an ordinary source, not an IPI or a timer.
void mpic_set_vector(unsigned int virq, unsigned int vector)
{
    irq_data* d = irq_get_irq_data(virq);
    if (!d || !d->chip_data)
        return;
    struct mpic* m = mpic_from_irq_data(d);
    unsigned int src = unsigned(irqd_to_hwirq(d));
    u32 v = _mpic_irq_read(m, src, MPIC_IRQ_VECTOR_PRI);
    _mpic_irq_write(m, src, MPIC_IRQ_VECTOR_PRI, (v & ~MPIC_VECPRI_VECTOR_MASK) | (vector & MPIC_VECPRI_VECTOR_MASK));
}

void mpic_irq_set_priority(unsigned int virq, unsigned int pri)
{
    // Virtual numbers below 16 keep their priority, also when mpic_host_map is the caller.
    if (virq < 16)
        return;
    irq_data* d = irq_get_irq_data(virq);
    if (!d || !d->chip_data)
        return;
    struct mpic* m = mpic_from_irq_data(d);
    unsigned long hw = irqd_to_hwirq(d);
    const u32 bits = (pri << MPIC_VECPRI_PRIORITY_SHIFT) & MPIC_VECPRI_PRIORITY_MASK;
    // Keeps an interrupt on this CPU from changing the register between the read and the write
    // below.
    unsigned long flags = local_irq_save();
    // IPIs, timers and sources keep the priority in different register banks, so the hardware
    // number selects the bank. Only the priority field changes; mask and vector are written back
    // as read.
    if (mpic_is_ipi(m, hw)) {
        unsigned int ipi = unsigned(hw - m->ipi_vectors[0]);
        mpic_ipi_write(m, ipi, (mpic_ipi_read(m, ipi) & ~MPIC_VECPRI_PRIORITY_MASK) | bits);
    } else if (mpic_is_tm(m, hw)) {
        unsigned int tm = unsigned(hw - m->timer_vectors[0]);
        mpic_tm_write(m, tm, MPIC_TIMER_VECTOR_PRI,
                      (mpic_tm_read(m, tm, MPIC_TIMER_VECTOR_PRI) & ~MPIC_VECPRI_PRIORITY_MASK) | bits);
    } else {
        unsigned int src = unsigned(hw);
        _mpic_irq_write(m, src, MPIC_IRQ_VECTOR_PRI,
                        (_mpic_irq_read(m, src, MPIC_IRQ_VECTOR_PRI) & ~MPIC_VECPRI_PRIORITY_MASK) | bits);
    }
    local_irq_restore(flags);
}

// Takes this CPU out of the sources' destinations, then raises the task priority to block further
// delivery. The final write ends an interrupt that may still be in service, since one left open
// holds back later ones of the same or lower priority.
void mpic_teardown_this_cpu(int)
{
    struct mpic* m = primary_mpic;
    BUG_ON(!m);
    unsigned long flags = local_irq_save();
    const u32 me = 1u << mpic_boot_cpu;
    for (unsigned int src = 0; src < m->num_sources; ++src)
        _mpic_irq_write(m, src, MPIC_IRQ_DESTINATION, _mpic_irq_read(m, src, MPIC_IRQ_DESTINATION) & ~me);
    mpic_cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0xf);
    mpic_cpu_write(m, MPIC_CPU_EOI, 0);
    local_irq_restore(flags);
}

unsigned int mpic_get_irq()
{
    BUG_ON(!primary_mpic);
    return _mpic_get_one_irq(primary_mpic, MPIC_CPU_INTACK);
}

// Takes the same path as mpic_get_irq but acknowledges through the machine-check register.
unsigned int mpic_get_mcirq()
{
    BUG_ON(!primary_mpic);
    return _mpic_get_one_irq(primary_mpic, MPIC_CPU_MCACK);
}

// With the external proxy the interrupt is already acknowledged on delivery, so INTACK is not read
// here; doing so would acknowledge another one.
unsigned int mpic_get_coreint_irq()
{
    BUG_ON(!primary_mpic);
    return mpic_resolve_source(primary_mpic, mpic_read_epr() & MPIC_VECPRI_VECTOR_MASK, false);
}

void mpic_cascade(irq_desc* desc)
{
    struct mpic* m = static_cast<struct mpic*>(irq_desc_get_handler_data(desc));
    BUG_ON(!(m->flags & MPIC_CASCADED));
    // Takes one interrupt from the cascaded controller per parent interrupt; 0 means there is
    // nothing to handle.
    unsigned int virq = _mpic_get_one_irq(m, MPIC_CPU_INTACK);
    if (virq)
        generic_handle_irq(virq);
    const irq_chip* chip = irq_desc_get_chip(desc);
    // The parent interrupt is ended last, and also when the cascaded controller had nothing to
    // report, as it would otherwise stay in service.
    chip->eoi(&desc->irq_data);
}

}  // namespace orvek
