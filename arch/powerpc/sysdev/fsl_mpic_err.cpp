// The MPIC's summary error interrupt (source 16), split into 32 individual
// error interrupts that drivers request like any other: error i is bit
// 31 - i of the summary and mask registers, and a set mask bit keeps it out
// of the summary interrupt.
#include <orvek/arch/mpic.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

const irq_chip fsl_mpic_err_chip = {
    .disable = fsl_mpic_mask_err,
    .mask = fsl_mpic_mask_err,
    .unmask = fsl_mpic_unmask_err,
};

u32 mpic_err_read(const mpic* m, u32 reg)
{
    return in_be32(reinterpret_cast<const volatile u32*>(static_cast<const u8*>(m->error_regs) + reg));
}

void mpic_err_write(mpic* m, u32 reg, u32 v)
{
    out_be32(reinterpret_cast<volatile u32*>(static_cast<u8*>(m->error_regs) + reg), v);
}

u32 mpic_err_bit(const mpic* m, const irq_data* d)
{
    return 0x80000000u >> (irqd_to_hwirq(d) - m->error_vectors[0]);
}

irqreturn_t fsl_error_int_handler(int, void* data)
{
    auto* m = static_cast<mpic*>(data);
    u32 summary = mpic_err_read(m, MPIC_ERR_INT_EISR);
    u32 mask = mpic_err_read(m, MPIC_ERR_INT_EIMR);
    if (!(summary & ~mask))
        return IRQ_RET_NONE;
    // Most significant (lowest-numbered) error first; every reported error is
    // dispatched, masked or not.
    while (summary) {
        unsigned int i = unsigned(__builtin_clz(summary));
        const u32 bit = 0x80000000u >> i;
        if (WARN_ON(generic_handle_domain_irq(m->domain, m->error_vectors[i]))) {
            mask |= bit;
            mpic_err_write(m, MPIC_ERR_INT_EIMR, mask);
        }
        summary &= ~bit;
    }
    return IRQ_RET_HANDLED;
}

}  // namespace

void fsl_mpic_mask_err(irq_data* d)
{
    auto* m = static_cast<mpic*>(irq_data_get_irq_chip_data(d));
    mpic_err_write(m, MPIC_ERR_INT_EIMR, mpic_err_read(m, MPIC_ERR_INT_EIMR) | mpic_err_bit(m, d));
}

void fsl_mpic_unmask_err(irq_data* d)
{
    auto* m = static_cast<mpic*>(irq_data_get_irq_chip_data(d));
    mpic_err_write(m, MPIC_ERR_INT_EIMR, mpic_err_read(m, MPIC_ERR_INT_EIMR) & ~mpic_err_bit(m, d));
}

int mpic_setup_error_int(mpic* m, int intvec)
{
    m->error_regs = ioremap(m->phys_base + MPIC_ERROR_BASE, MPIC_BANK_SIZE);
    if (!m->error_regs) {
        pr_err("could not map mpic error registers\n");
        return -ENOMEM;
    }
    m->error_chip = fsl_mpic_err_chip;
    m->error_chip.name = m->name;
    m->flags |= MPIC_ERROR_MASK_PRESENT;
    for (int i = 31; i >= 0; --i)
        m->error_vectors[i] = unsigned(intvec - (31 - i));
    return 0;
}

int mpic_map_error_int(mpic* m, unsigned int virq, unsigned long hw)
{
    if (!(m->flags & MPIC_ERROR_MASK_PRESENT) || hw < m->error_vectors[0] || hw > m->error_vectors[31])
        return 0;
    WARN_ON(m->flags & MPIC_CASCADED);
    irq_set_chip_data(virq, m);
    irq_set_chip_and_handler(virq, &m->error_chip, handle_level_irq);
    return 1;
}

void mpic_err_int_init(mpic* m, unsigned long irqnum)
{
    unsigned int virq = irq_create_mapping(m->domain, irqnum);
    if (!virq) {
        pr_err("Error interrupt setup failed\n");
        return;
    }
    // Every error stays masked until a driver asks for it.
    mpic_err_write(m, MPIC_ERR_INT_EIMR, ~0u);
    if (request_irq(virq, fsl_error_int_handler, IRQ_REQ_NO_THREAD, "mpic-error-int", m))
        pr_err("Failed to register error interrupt handler\n");
}

}  // namespace orvek
