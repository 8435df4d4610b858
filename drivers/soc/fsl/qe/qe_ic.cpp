// The QUICC Engine interrupt controller (QEIC): 64 sources of the QE's
// blocks, demultiplexed from one or two lines of the SoC's controller (high
// and low priority).
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/iomap.h>
#include <orvek/irqdomain.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>

namespace orvek {

namespace {

constexpr u32 QEIC_CICR = 0x00;
constexpr u32 QEIC_CIVEC = 0x04;
constexpr u32 QEIC_CIMR = 0x20;
constexpr u32 QEIC_CRIMR = 0x24;
constexpr u32 QEIC_CHIVEC = 0x60;
constexpr unsigned NR_QE_IC_INTS = 64;
constexpr unsigned QE_IC_VALID_SOURCES = 44;  // 44 and above are refused

struct qe_ic {
    u32 __iomem* regs;
    irq_domain* irqhost;
    irq_chip hc_irq;
    int virq_high;
    int virq_low;
};

struct qe_ic_info {
    u32 mask;      // 0: reserved
    u32 mask_reg;
};

// The mask register and bit of each source below 44.
constexpr qe_ic_info make_qe_ic_entry(unsigned src)
{
    if (src >= 1 && src <= 3)
        return {0x00008000u >> (src - 1), QEIC_CIMR};
    if (src >= 10 && src <= 15)
        return {0x00000040u >> (src - 10), QEIC_CIMR};
    if (src == 20)
        return {0x10000000, QEIC_CRIMR};
    if (src >= 25 && src <= 28)
        return {0x00800000u >> (src - 25), QEIC_CRIMR};
    if (src >= 32 && src <= 36)
        return {0x80000000u >> (src - 32), QEIC_CIMR};
    if (src >= 40 && src <= 43)
        return {0x00800000u >> (src - 40), QEIC_CIMR};
    return {0, 0};
}

struct qe_ic_table {
    qe_ic_info e[QE_IC_VALID_SOURCES];
    constexpr qe_ic_table() : e{}
    {
        for (unsigned i = 0; i < QE_IC_VALID_SOURCES; ++i)
            e[i] = make_qe_ic_entry(i);
    }
    constexpr const qe_ic_info& operator[](unsigned long i) const { return e[i]; }
};

constexpr qe_ic_table qe_ic_info;

spinlock_t qe_ic_lock;

u32 __iomem* qe_ic_reg(qe_ic* ic, u32 off) { return ic->regs + off / 4; }

void qe_ic_unmask_irq(irq_data* d)
{
    auto* ic = static_cast<qe_ic*>(irq_data_get_irq_chip_data(d));
    const auto& info = qe_ic_info[d->hwirq];
    spin_irqsave_guard guard(&qe_ic_lock);
    u32 __iomem* reg = qe_ic_reg(ic, info.mask_reg);
    out_be32(reg, in_be32(reg) | info.mask);
}

void qe_ic_mask_irq(irq_data* d)
{
    auto* ic = static_cast<qe_ic*>(irq_data_get_irq_chip_data(d));
    const auto& info = qe_ic_info[d->hwirq];
    spin_irqsave_guard guard(&qe_ic_lock);
    u32 __iomem* reg = qe_ic_reg(ic, info.mask_reg);
    out_be32(reg, in_be32(reg) & ~info.mask);
    // The mask must reach the controller before interrupts are enabled
    // again, or the source fires once more.
    mb();
}

const irq_chip qe_ic_irq_chip = {
    .name = "QEIC",
    .mask = qe_ic_mask_irq,
    .mask_ack = qe_ic_mask_irq,
    .unmask = qe_ic_unmask_irq,
};

int qe_ic_host_match(irq_domain* h, device_node* node, int)
{
    device_node* of_node = to_of_node(h->fwnode);
    return of_node == nullptr || of_node == node;
}

int qe_ic_host_map(irq_domain* h, unsigned int virq, unsigned long hw)
{
    auto* ic = static_cast<qe_ic*>(h->host_data);
    if (hw >= QE_IC_VALID_SOURCES) {
        pr_err("%s: Invalid hw irq number for QEIC\n", "qe_ic_host_map");
        return -EINVAL;
    }
    if (!qe_ic_info[hw].mask) {
        pr_err("Can't map reserved IRQ\n");
        return -EINVAL;
    }
    irq_set_chip_data(virq, ic);
    irq_set_status_flags(virq, IRQ_LEVEL);
    irq_set_chip_and_handler(virq, &ic->hc_irq, handle_level_irq);
    return 0;
}

const irq_domain_ops qe_ic_host_ops = {
    .match = qe_ic_host_match,
    .map = qe_ic_host_map,
    .xlate = irq_domain_xlate_onetwocell,
};

unsigned int qe_ic_vector_irq(qe_ic* ic, u32 reg)
{
    BUG_ON(ic == nullptr);
    u32 source = in_be32(qe_ic_reg(ic, reg)) >> 26;
    if (!source)
        return 0;
    return irq_find_mapping(ic->irqhost, source);
}

void qe_ic_eoi_parent(irq_desc* desc)
{
    const irq_chip* chip = irq_desc_get_chip(desc);
    if (chip && chip->eoi)
        chip->eoi(irq_desc_get_irq_data(desc));
}

void qe_ic_cascade_low(irq_desc* desc)
{
    auto* ic = static_cast<qe_ic*>(irq_desc_get_handler_data(desc));
    unsigned int irq = qe_ic_vector_irq(ic, QEIC_CIVEC);
    if (irq)
        generic_handle_irq(irq);
    qe_ic_eoi_parent(desc);
}

void qe_ic_cascade_high(irq_desc* desc)
{
    auto* ic = static_cast<qe_ic*>(irq_desc_get_handler_data(desc));
    unsigned int irq = qe_ic_vector_irq(ic, QEIC_CHIVEC);
    if (irq)
        generic_handle_irq(irq);
    qe_ic_eoi_parent(desc);
}

// One line for both priorities: the high vector first.
void qe_ic_cascade_muxed_mpic(irq_desc* desc)
{
    auto* ic = static_cast<qe_ic*>(irq_desc_get_handler_data(desc));
    unsigned int irq = qe_ic_vector_irq(ic, QEIC_CHIVEC);
    if (!irq)
        irq = qe_ic_vector_irq(ic, QEIC_CIVEC);
    if (irq)
        generic_handle_irq(irq);
    qe_ic_eoi_parent(desc);
}

int qe_ic_init(platform_device* pdev)
{
    device* dev = &pdev->dev;
    resource* res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!res) {
        dev_err(dev, "no memory resource defined\n");
        return -ENODEV;
    }
    auto* ic = static_cast<qe_ic*>(devm_kzalloc(dev, sizeof(qe_ic), GFP_KERNEL));
    if (!ic)
        return -ENOMEM;
    ic->regs = static_cast<u32 __iomem*>(devm_ioremap(dev, res->start, resource_size(res)));
    if (!ic->regs) {
        dev_err(dev, "failed to ioremap() registers\n");
        return -ENODEV;
    }
    ic->hc_irq = qe_ic_irq_chip;
    ic->virq_high = platform_get_irq(pdev, 0);
    ic->virq_low = platform_get_irq(pdev, 1);
    if (ic->virq_low <= 0)
        return -ENODEV;

    irq_flow_handler_t low_handler, high_handler;
    if (ic->virq_high > 0 && ic->virq_high != ic->virq_low) {
        low_handler = qe_ic_cascade_low;
        high_handler = qe_ic_cascade_high;
    } else {
        low_handler = qe_ic_cascade_muxed_mpic;
        high_handler = nullptr;
    }

    ic->irqhost = irq_domain_add_linear(dev->of_node, NR_QE_IC_INTS, &qe_ic_host_ops, ic);
    if (!ic->irqhost) {
        dev_err(dev, "failed to add irq domain\n");
        return -ENODEV;
    }

    out_be32(qe_ic_reg(ic, QEIC_CICR), 0);
    irq_set_chained_handler_and_data(unsigned(ic->virq_low), low_handler, ic);
    if (high_handler)
        irq_set_chained_handler_and_data(unsigned(ic->virq_high), high_handler, ic);
    return 0;
}

const of_device_id qe_ic_ids[] = {
    {"", "", "fsl,qe-ic", nullptr},
    {"", "", "", nullptr},
};

platform_driver qe_ic_driver = {
    .probe = qe_ic_init,
    .driver = {.name = "qe-ic", .of_match_table = qe_ic_ids},
    .no_probe_deferral = false,
};

int qe_ic_of_init() { return platform_driver_register(&qe_ic_driver); }
subsys_initcall(qe_ic_of_init);

}  // namespace

}  // namespace orvek
