// The SoC GPIO controller ("gpio-mpc8xxx"): the 32-line GPIO blocks of the
// PowerQUICC and QorIQ SoCs, driven through the generic memory-mapped
// provider (line n is register bit 31 - n), with a cascaded interrupt
// controller for the lines: the block's one interrupt reports the pending
// and enabled events, each handled on its line's interrupt.
//
// Register read-modify-writes run with local interrupts off (the
// controller's lock); the cascade runs in hard interrupt context.
#include <orvek/bitops.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/find.h>
#include <orvek/gpio_driver.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/property.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

constexpr unsigned MPC8XXX_GPIO_PINS = 32;

// Register offsets.
constexpr unsigned GPIO_DIR = 0x00;
constexpr unsigned GPIO_DAT = 0x08;
constexpr unsigned GPIO_IER = 0x0c;  // events, write 1 to clear
constexpr unsigned GPIO_IMR = 0x10;  // interrupt mask, 1 = enabled
constexpr unsigned GPIO_ICR = 0x14;  // 1 = falling edge only, 0 = both edges
constexpr unsigned GPIO_ICR2 = 0x18;  // MPC512x: lines 16-31
constexpr unsigned GPIO_IBE = 0x18;   // QorIQ: input buffer enable

struct mpc8xxx_gpio {
    gpio_chip gc;
    u8 __iomem* regs;
    spinlock_t lock;  // guards the read-modify-write of the registers at regs
    int (*direction_output)(gpio_chip* gc, unsigned offset, int value);  // the generic one
    irq_domain* irq;
    int irqn;
};

struct mpc8xxx_gpio_devtype {
    int (*gpio_dir_out)(gpio_chip* gc, unsigned offset, int value);
    int (*gpio_get)(gpio_chip* gc, unsigned offset);
    int (*irq_set_type)(irq_data* d, unsigned flow_type);
};

u32 mpc_pin2mask(unsigned offset) { return 0x80000000u >> offset; }

void __iomem* reg(mpc8xxx_gpio* c, unsigned offset) { return c->regs + offset; }

mpc8xxx_gpio* to_mpc(gpio_chip* gc) { return static_cast<mpc8xxx_gpio*>(gpiochip_get_data(gc)); }

// The 8572's data register reads 0 for output lines: their levels come
// from the data shadow.
int mpc8572_gpio_get(gpio_chip* gc, unsigned gpio)
{
    mpc8xxx_gpio* c = to_mpc(gc);
    unsigned long dir = gc->read_reg(reg(c, GPIO_DIR));
    unsigned long val = gc->read_reg(reg(c, GPIO_DAT)) & ~dir;
    unsigned long out_shadow = gc->data_shadow & dir;
    return !!((val | out_shadow) & mpc_pin2mask(gpio));
}

// MPC5121 lines 28-31 and MPC5125 lines 0-3 are inputs only.
int mpc5121_gpio_dir_out(gpio_chip* gc, unsigned gpio, int val)
{
    if (gpio >= 28)
        return -EINVAL;
    return to_mpc(gc)->direction_output(gc, gpio, val);
}

int mpc5125_gpio_dir_out(gpio_chip* gc, unsigned gpio, int val)
{
    if (gpio <= 3)
        return -EINVAL;
    return to_mpc(gc)->direction_output(gc, gpio, val);
}

int mpc8xxx_gpio_to_irq(gpio_chip* gc, unsigned offset)
{
    mpc8xxx_gpio* c = to_mpc(gc);
    if (c->irq && offset < MPC8XXX_GPIO_PINS)
        return int(irq_create_mapping(c->irq, offset));
    return -ENXIO;
}

irqreturn_t mpc8xxx_gpio_irq_cascade(int, void* data)
{
    auto* c = static_cast<mpc8xxx_gpio*>(data);
    gpio_chip* gc = &c->gc;
    unsigned long mask = gc->read_reg(reg(c, GPIO_IER)) & gc->read_reg(reg(c, GPIO_IMR));
    unsigned i;
    for_each_set_bit(i, &mask, MPC8XXX_GPIO_PINS)
        generic_handle_domain_irq(c->irq, 31 - i);
    return IRQ_RET_HANDLED;
}

mpc8xxx_gpio* irq_to_mpc(irq_data* d) { return static_cast<mpc8xxx_gpio*>(irq_data_get_irq_chip_data(d)); }

void mpc8xxx_irq_unmask(irq_data* d)
{
    mpc8xxx_gpio* c = irq_to_mpc(d);
    gpio_chip* gc = &c->gc;
    spin_irqsave_guard guard(&c->lock);
    gc->write_reg(reg(c, GPIO_IMR), gc->read_reg(reg(c, GPIO_IMR)) | mpc_pin2mask(unsigned(irqd_to_hwirq(d))));
}

void mpc8xxx_irq_mask(irq_data* d)
{
    mpc8xxx_gpio* c = irq_to_mpc(d);
    gpio_chip* gc = &c->gc;
    spin_irqsave_guard guard(&c->lock);
    gc->write_reg(reg(c, GPIO_IMR), gc->read_reg(reg(c, GPIO_IMR)) & ~mpc_pin2mask(unsigned(irqd_to_hwirq(d))));
}

void mpc8xxx_irq_ack(irq_data* d)
{
    mpc8xxx_gpio* c = irq_to_mpc(d);
    c->gc.write_reg(reg(c, GPIO_IER), mpc_pin2mask(unsigned(irqd_to_hwirq(d))));
}

// The block tells falling edges (control bit set) or both edges.
int mpc8xxx_irq_set_type(irq_data* d, unsigned flow_type)
{
    mpc8xxx_gpio* c = irq_to_mpc(d);
    gpio_chip* gc = &c->gc;
    u32 mask = mpc_pin2mask(unsigned(irqd_to_hwirq(d)));
    spin_irqsave_guard guard(&c->lock);
    switch (flow_type) {
    case IRQ_TYPE_EDGE_FALLING:
    case IRQ_TYPE_LEVEL_LOW:
        gc->write_reg(reg(c, GPIO_ICR), gc->read_reg(reg(c, GPIO_ICR)) | mask);
        return 0;
    case IRQ_TYPE_EDGE_BOTH:
        gc->write_reg(reg(c, GPIO_ICR), gc->read_reg(reg(c, GPIO_ICR)) & ~mask);
        return 0;
    default:
        return -EINVAL;
    }
}

// The 512x's two-bit fields: 2 falling, 1 rising, 0 both.
int mpc512x_irq_set_type(irq_data* d, unsigned flow_type)
{
    mpc8xxx_gpio* c = irq_to_mpc(d);
    gpio_chip* gc = &c->gc;
    unsigned long gpio = irqd_to_hwirq(d);
    void __iomem* r = reg(c, gpio < 16 ? GPIO_ICR : GPIO_ICR2);
    unsigned shift = 2 * (15 - (gpio % 16));
    unsigned long field;
    switch (flow_type) {
    case IRQ_TYPE_EDGE_FALLING:
    case IRQ_TYPE_LEVEL_LOW:
        field = 2;
        break;
    case IRQ_TYPE_EDGE_RISING:
    case IRQ_TYPE_LEVEL_HIGH:
        field = 1;
        break;
    case IRQ_TYPE_EDGE_BOTH:
        field = 0;
        break;
    default:
        return -EINVAL;
    }
    spin_irqsave_guard guard(&c->lock);
    gc->write_reg(r, (gc->read_reg(r) & ~(3ul << shift)) | (field << shift));
    return 0;
}

// One record for every controller: a 512x match replaces its set_type for
// the whole system.
irq_chip mpc8xxx_irq_chip = {
    .name = "mpc8xxx-gpio",
    .ack = mpc8xxx_irq_ack,
    .mask = mpc8xxx_irq_mask,
    .unmask = mpc8xxx_irq_unmask,
    .set_type = mpc8xxx_irq_set_type,
};

int mpc8xxx_gpio_irq_map(irq_domain* h, unsigned int irq, unsigned long)
{
    irq_set_chip_data(irq, h->host_data);
    irq_set_chip_and_handler(irq, &mpc8xxx_irq_chip, handle_edge_irq);
    return 0;
}

const irq_domain_ops mpc8xxx_gpio_irq_ops = {
    .map = mpc8xxx_gpio_irq_map,
    .xlate = irq_domain_xlate_twocell,
};

const mpc8xxx_gpio_devtype mpc512x_gpio_devtype = {mpc5121_gpio_dir_out, nullptr, mpc512x_irq_set_type};
const mpc8xxx_gpio_devtype mpc5125_gpio_devtype = {mpc5125_gpio_dir_out, nullptr, mpc512x_irq_set_type};
const mpc8xxx_gpio_devtype mpc8572_gpio_devtype = {nullptr, mpc8572_gpio_get, mpc8xxx_irq_set_type};
const mpc8xxx_gpio_devtype mpc8xxx_gpio_devtype_default = {nullptr, nullptr, mpc8xxx_irq_set_type};

const of_device_id mpc8xxx_gpio_ids[] = {
    {"", "", "fsl,mpc8349-gpio", nullptr},
    {"", "", "fsl,mpc8572-gpio", &mpc8572_gpio_devtype},
    {"", "", "fsl,mpc8610-gpio", nullptr},
    {"", "", "fsl,mpc5121-gpio", &mpc512x_gpio_devtype},
    {"", "", "fsl,mpc5125-gpio", &mpc5125_gpio_devtype},
    {"", "", "fsl,pq3-gpio", nullptr},
    {"", "", "fsl,ls1028a-gpio", &mpc8xxx_gpio_devtype_default},
    {"", "", "fsl,ls1088a-gpio", &mpc8xxx_gpio_devtype_default},
    {"", "", "fsl,qoriq-gpio", nullptr},
    {"", "", "", nullptr},
};

bool has_input_buffer_enable(const device_node* np)
{
    return of_device_is_compatible(np, "fsl,qoriq-gpio") || of_device_is_compatible(np, "fsl,ls1028a-gpio") ||
           of_device_is_compatible(np, "fsl,ls1088a-gpio");
}

void mpc8xxx_apply_devtype(platform_device* pdev, mpc8xxx_gpio* c)
{
    gpio_chip* gc = &c->gc;
    auto* devtype = static_cast<const mpc8xxx_gpio_devtype*>(device_get_match_data(&pdev->dev));
    if (!devtype)
        devtype = &mpc8xxx_gpio_devtype_default;
    if (devtype->irq_set_type)
        mpc8xxx_irq_chip.set_type = devtype->irq_set_type;
    if (devtype->gpio_dir_out)
        gc->direction_output = devtype->gpio_dir_out;
    if (devtype->gpio_get)
        gc->get = devtype->gpio_get;
    gc->to_irq = mpc8xxx_gpio_to_irq;
}

int mpc8xxx_probe(platform_device* pdev)
{
    device_node* np = pdev->dev.of_node;
    auto* c = static_cast<mpc8xxx_gpio*>(devm_kzalloc(&pdev->dev, sizeof(mpc8xxx_gpio), GFP_KERNEL));
    if (!c)
        return -ENOMEM;
    platform_set_drvdata(pdev, c);
    void* regs = devm_platform_ioremap_resource(pdev, 0);
    if (IS_ERR(regs))
        return int(PTR_ERR(regs));
    c->regs = static_cast<u8*>(regs);
    gpio_chip* gc = &c->gc;
    gc->parent = &pdev->dev;
    unsigned long flags = MMIO_GPIO_BITS_REVERSED;
    if (!device_property_present(&pdev->dev, "little-endian"))
        flags |= MMIO_GPIO_BIG_ENDIAN_REGS;
    int ret = bgpio_init(gc, &pdev->dev, 4, reg(c, GPIO_DAT), nullptr, nullptr, reg(c, GPIO_DIR), nullptr, flags);
    if (ret)
        return ret;
    c->direction_output = gc->direction_output;
    mpc8xxx_apply_devtype(pdev, c);

    // Inputs read 0 until their buffers are on; the levels of outputs the
    // boot loader set are kept.
    if (has_input_buffer_enable(np)) {
        gc->write_reg(reg(c, GPIO_IBE), 0xffffffff);
        gc->data_shadow = gc->read_reg(reg(c, GPIO_DAT)) & gc->read_reg(reg(c, GPIO_DIR));
    }

    ret = devm_gpiochip_add_data(&pdev->dev, gc, c);
    if (ret) {
        dev_err(&pdev->dev, "GPIO chip registration failed with status %d\n", ret);
        return ret;
    }
    c->irqn = platform_get_irq(pdev, 0);
    if (c->irqn < 0)
        return c->irqn;
    c->irq = irq_domain_create_linear(__dev_fwnode(&pdev->dev), MPC8XXX_GPIO_PINS, &mpc8xxx_gpio_irq_ops, c);
    if (!c->irq)
        return 0;
    gc->write_reg(reg(c, GPIO_IER), 0xffffffff);
    gc->write_reg(reg(c, GPIO_IMR), 0);
    ret = devm_request_threaded_irq(&pdev->dev, unsigned(c->irqn), mpc8xxx_gpio_irq_cascade, nullptr,
                                    IRQ_REQ_NO_THREAD | IRQ_REQ_SHARED, "gpio-cascade", c);
    if (ret) {
        dev_err(&pdev->dev, "failed to devm_request_irq(%d), ret = %d\n", c->irqn, ret);
        irq_domain_remove(c->irq);
        c->irq = nullptr;
        return ret;
    }
    return 0;
}

int mpc8xxx_remove(platform_device* pdev)
{
    auto* c = static_cast<mpc8xxx_gpio*>(platform_get_drvdata(pdev));
    if (c->irq) {
        // The cascade is an interrupt action of the device's: it goes
        // before the domain it hands events to.
        devm_free_irq(&pdev->dev, unsigned(c->irqn), c);
        irq_domain_remove(c->irq);
        c->irq = nullptr;
    }
    return 0;
}

platform_driver mpc8xxx_plat_driver = {
    .probe = mpc8xxx_probe,
    .remove = mpc8xxx_remove,
    .driver = {.name = "gpio-mpc8xxx", .of_match_table = mpc8xxx_gpio_ids},
    .no_probe_deferral = false,
};

// Before the "device" level, so that the other drivers of the board find
// the SoC's lines at their first probe.
__init int mpc8xxx_init() { return platform_driver_register(&mpc8xxx_plat_driver); }
arch_initcall(mpc8xxx_init);

}  // namespace

}  // namespace orvek
