// The enhanced local bus controller: its transaction errors are reported
// from an interrupt, which also wakes the waiters of the controller's flash
// command machine; local-bus device drivers look up their bank and run
// patterns on the user-programmable machines through it.
#include <orvek/arch/fsl_lbc.h>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/irqflags.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_irq.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

// Drives one local bus controller, reached through this pointer by the lookup and pattern
// functions and through the interrupt's data argument by the handler. The probe allocates the
// state, maps the registers, clears old errors, installs the handler and enables the events last.
// A user-programmable machine is used in two steps: fsl_upm_find fills in an fsl_upm from the bank
// that decodes an address, then fsl_upm_run_pattern works with its width. The handler saves the
// status in irq_status and wakes the sleepers on irq_wait. Handler and pattern runs exclude each
// other with the controller's lock.
fsl_lbc_ctrl* fsl_lbc_ctrl_dev;

namespace {

volatile u32 __iomem* reg(void __iomem* regs, unsigned off)
{
    return reinterpret_cast<volatile u32 __iomem*>(static_cast<char __iomem*>(regs) + off);
}
u32 lbc_read(void __iomem* regs, unsigned off) { return in_be32(reg(regs, off)); }
void lbc_write(void __iomem* regs, unsigned off, u32 v) { out_be32(reg(regs, off), v); }

// Errors cleared and all detected; on the eLBC the bus monitor gets its
// longest time-out.
void fsl_lbc_ctrl_init(fsl_lbc_ctrl* ctrl, device_node* node)
{
    void __iomem* r = ctrl->regs;
    lbc_write(r, LBC_LTESR, 0xffffffff);
    lbc_write(r, LBC_LTEATR, 0);
    lbc_write(r, LBC_LTEAR, 0);
    lbc_write(r, LBC_LTECCR, 0xffffffff);
    lbc_write(r, LBC_LTEDR, 0);
    // Two fields are replaced and the other bits kept: a low half of 0x1234 becomes 0x0030 after
    // the mask and 0x003f after the OR.
    if (of_device_is_compatible(node, "fsl,elbc"))
        lbc_write(r, LBC_LBCR, (lbc_read(r, LBC_LBCR) & ~0x0000ff0fu) | 0xf);
}

int fsl_lbc_ctrl_probe(platform_device* pdev)
{
    device_node* np = pdev->dev.of_node;
    if (!np) {
        dev_err(&pdev->dev, "Device OF-Node is NULL\n");
        return -EFAULT;
    }
    auto* ctrl = static_cast<fsl_lbc_ctrl*>(kzalloc(sizeof(fsl_lbc_ctrl), GFP_KERNEL));
    if (!ctrl)
        return -ENOMEM;
    // The pointer is set before the registers are mapped, which is why fsl_lbc_find and
    // fsl_upm_run_pattern test regs as well as the pointer.
    fsl_lbc_ctrl_dev = ctrl;
    dev_set_drvdata(&pdev->dev, ctrl);
    ctrl->dev = &pdev->dev;
    init_waitqueue_head(&ctrl->irq_wait);
    spin_lock_init(&ctrl->lock);

    int ret;
    ctrl->regs = of_iomap(np, 0);
    if (!ctrl->regs) {
        dev_err(&pdev->dev, "failed to get memory region\n");
        ret = -ENODEV;
        goto err;
    }
    ctrl->irq[0] = int(irq_of_parse_and_map(np, 0));
    if (!ctrl->irq[0]) {
        dev_err(&pdev->dev, "failed to get irq resource\n");
        ret = -ENODEV;
        goto err;
    }

    // Old errors are cleared before the handler is installed, so that the first interrupt does not
    // report something left over from before the probe.
    fsl_lbc_ctrl_init(ctrl, np);

    ret = request_irq(unsigned(ctrl->irq[0]), fsl_lbc_ctrl_irq, 0, "fsl-lbc", ctrl);
    if (ret) {
        dev_err(&pdev->dev, "failed to install irq (%d)\n", ctrl->irq[0]);
        goto err;
    }
    // The second interrupt is optional: a mapping of 0 leaves the controller with the first line
    // alone. When present it gets the same handler and data, and as it may be shared, the handler
    // has to return IRQ_RET_NONE when no status bit is set.
    ctrl->irq[1] = int(irq_of_parse_and_map(np, 1));
    if (ctrl->irq[1]) {
        ret = request_irq(unsigned(ctrl->irq[1]), fsl_lbc_ctrl_irq, IRQ_REQ_SHARED, "fsl-lbc-err", ctrl);
        if (ret) {
            dev_err(&pdev->dev, "failed to install irq (%d)\n", ctrl->irq[1]);
            // The exit path below releases no interrupts, so the first one is given back here,
            // before the state its handler uses is freed.
            free_irq(unsigned(ctrl->irq[0]), ctrl);
            goto err;
        }
    }

    // Every event interrupts.
    lbc_write(ctrl->regs, LBC_LTEIR, LTESR_MASK);
    return 0;

err:
    if (ctrl->regs)
        iounmap(ctrl->regs);
    kfree(ctrl);
    fsl_lbc_ctrl_dev = nullptr;
    return ret;
}

const of_device_id fsl_lbc_match[] = {
    {.compatible = "fsl,elbc"},
    {.compatible = "fsl,pq3-localbus"},
    {.compatible = "fsl,pq2-localbus"},
    {.compatible = "fsl,pq2pro-localbus"},
    {},
};

platform_driver fsl_lbc_ctrl_driver = {
    .probe = fsl_lbc_ctrl_probe,
    .driver = {.name = "fsl-lbc", .of_match_table = fsl_lbc_match},
};

__init int fsl_lbc_init() { return platform_driver_register(&fsl_lbc_ctrl_driver); }
subsys_initcall(fsl_lbc_init);

}  // namespace

// Returns the number of the first valid bank whose base address, reduced by the bank's own address
// mask, equals the converted address; -ENODEV before the controller is ready, -ENOENT when no bank
// matches.
int fsl_lbc_find(phys_addr_t addr_base)
{
    if (!fsl_lbc_ctrl_dev || !fsl_lbc_ctrl_dev->regs)
        return -ENODEV;
    void __iomem* r = fsl_lbc_ctrl_dev->regs;
    for (unsigned i = 0; i < LBC_BANKS; ++i) {
        u32 br = lbc_read(r, LBC_BR(i));
        u32 orr = lbc_read(r, LBC_OR(i));
        if ((br & BR_V) && (br & orr & BR_BA) == fsl_lbc_addr(addr_base))
            return int(i);
    }
    return -ENOENT;
}

// Fills in upm from the bank at addr_base. A bank not run by one of the three user-programmable
// machines, or with another port size, gives -EINVAL; upm is written only once both checks have
// passed.
int fsl_upm_find(phys_addr_t addr_base, fsl_upm* upm)
{
    int bank = fsl_lbc_find(addr_base);
    if (bank < 0)
        return bank;
    void __iomem* r = fsl_lbc_ctrl_dev->regs;
    u32 br = lbc_read(r, LBC_BR(unsigned(bank)));
    unsigned mode;
    switch (br & BR_MSEL) {
    case BR_MS_UPMA:
        mode = LBC_MAMR;
        break;
    case BR_MS_UPMB:
        mode = LBC_MBMR;
        break;
    case BR_MS_UPMC:
        mode = LBC_MCMR;
        break;
    default:
        return -EINVAL;
    }
    switch (br & BR_PS) {
    case BR_PS_8:
        upm->width = 8;
        break;
    case BR_PS_16:
        upm->width = 16;
        break;
    case BR_PS_32:
        upm->width = 32;
        break;
    default:
        return -EINVAL;
    }
    upm->mxmr = static_cast<char __iomem*>(r) + mode;
    return 0;
}

// A dummy write of 0 to io_base starts the access, in the width found by fsl_upm_find. The address
// register and the write go under one lock, or another caller could change the register between
// them.
int fsl_upm_run_pattern(fsl_upm* upm, void __iomem* io_base, u32 mar)
{
    if (!fsl_lbc_ctrl_dev || !fsl_lbc_ctrl_dev->regs)
        return -ENODEV;
    int ret = 0;
    unsigned long flags = spin_lock_irqsave(&fsl_lbc_ctrl_dev->lock);
    lbc_write(fsl_lbc_ctrl_dev->regs, LBC_MAR, mar);
    switch (upm->width) {
    case 8:
        out_8(static_cast<volatile u8 __iomem*>(io_base), 0);
        break;
    case 16:
        out_be16(static_cast<volatile u16 __iomem*>(io_base), 0);
        break;
    case 32:
        out_be32(static_cast<volatile u32 __iomem*>(io_base), 0);
        break;
    default:
        ret = -EINVAL;
        break;
    }
    spin_unlock_irqrestore(&fsl_lbc_ctrl_dev->lock, flags);
    return ret;
}

irqreturn_t fsl_lbc_ctrl_irq(int, void* data)
{
    auto* ctrl = static_cast<fsl_lbc_ctrl*>(data);
    void __iomem* r = ctrl->regs;
    unsigned long flags = spin_lock_irqsave(&ctrl->lock);
    u32 status = lbc_read(r, LBC_LTESR);
    if (!status) {
        spin_unlock_irqrestore(&ctrl->lock, flags);
        return IRQ_RET_NONE;
    }
    // Status and error attributes are cleared before the reports, so an error that comes in
    // meanwhile is recorded anew. The reports work from the saved copy.
    lbc_write(r, LBC_LTESR, 0xffffffff);
    lbc_write(r, LBC_LTEATR, 0);
    lbc_write(r, LBC_LTEAR, 0);
    // Stored before any wake-up below, so that a woken waiter can read the events that woke it.
    ctrl->irq_status = status;

    device* dev = ctrl->dev;
    // The tests are independent: one interrupt with several bits set reports each of them.
    if (status & LTESR_BM)
        dev_err(dev, "Local bus monitor time-out: LTESR 0x%08X\n", status);
    if (status & LTESR_WP)
        dev_err(dev, "Write protect error: LTESR 0x%08X\n", status);
    if (status & LTESR_ATMW)
        dev_err(dev, "Atomic write error: LTESR 0x%08X\n", status);
    if (status & LTESR_ATMR)
        dev_err(dev, "Atomic read error: LTESR 0x%08X\n", status);
    if (status & LTESR_CS)
        dev_err(dev, "Chip select error: LTESR 0x%08X\n", status);
    if (status & LTESR_FCT) {
        dev_err(dev, "FCM command time-out: LTESR 0x%08X\n", status);
        wake_up(&ctrl->irq_wait);
    }
    if (status & LTESR_PAR) {
        dev_err(dev, "Parity or Uncorrectable ECC error: LTESR 0x%08X\n", status);
        wake_up(&ctrl->irq_wait);
    }
    // Normal completion: waiters are woken without a message.
    if (status & LTESR_CC)
        wake_up(&ctrl->irq_wait);
    if (status & ~LTESR_MASK)
        dev_err(dev, "Unknown error: LTESR 0x%08X\n", status);
    spin_unlock_irqrestore(&ctrl->lock, flags);
    return IRQ_RET_HANDLED;
}

}  // namespace orvek
