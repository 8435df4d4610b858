// The Integrated Flash Controller core: maps the controller, reads its
// version and bank count, enables and reports the address-decode error,
// captures NAND event status for the NAND driver from either interrupt, and
// creates the devices of the controller's child nodes.
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fsl_ifc.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/irqdomain.h>
#include <orvek/irqflags.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_irq.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/slab.h>

namespace orvek {

// Brings up the flash controller and shares its state through this pointer. Probe maps the
// registers, works out byte order, version, bank count and the place of the runtime block,
// installs the interrupt handlers and then creates the child devices, whose drivers find the
// controller here. At run time both handlers go through check_nand_stat, which saves the NAND
// event bits in nand_stat and wakes the sleeper on nand_wait. Remove takes the children down first
// and the mapping after the interrupts.
fsl_ifc_ctrl* fsl_ifc_ctrl_dev;

phys_addr_t convert_ifc_address(phys_addr_t addr) { return addr & ~phys_addr_t(0xffff); }

// Returns the index of the valid bank whose base address covers addr. Bits 31 to 16 are compared,
// so banks are told apart in 64 KiB units: 0x12345678 is looked up as 0x12340000.
int fsl_ifc_find(phys_addr_t addr)
{
    fsl_ifc_ctrl* ctrl = fsl_ifc_ctrl_dev;
    if (!ctrl || !ctrl->global_regs)
        return -ENODEV;
    for (int i = 0; i < ctrl->bank_count; ++i) {
        // The registers of neighbouring banks lie 12 bytes apart, so bank 2 is read at offset 24
        // from bank 0.
        u32 cspr = ifc_in32(ctrl, ctrl->global_regs, FSL_IFC_CSPR0 + 12 * u32(i));
        if ((cspr & FSL_IFC_CSPR_V) && (cspr & 0xffff0000) == (u32(convert_ifc_address(addr)) & 0xffff0000))
            return i;
    }
    return -ENOENT;
}

u32 check_nand_stat(fsl_ifc_ctrl* ctrl)
{
    unsigned long flags = local_irq_save();
    u32 stat = ifc_in32(ctrl, ctrl->runtime_regs, FSL_IFC_NAND_EVTER_STAT);
    if (stat) {
        // Writing back the value just read acknowledges exactly those events; one that arrives
        // after the read stays pending.
        ifc_out32(ctrl, ctrl->runtime_regs, FSL_IFC_NAND_EVTER_STAT, stat);
        // The status is stored before the wake-up because the sleeper tests nand_stat and would go
        // back to sleep on zero.
        ctrl->nand_stat = stat;
        wake_up(&ctrl->nand_wait);
    }
    local_irq_restore(flags);
    return stat;
}

namespace {

irqreturn_t fsl_ifc_nand_irq(int, void* data)
{
    return check_nand_stat(static_cast<fsl_ifc_ctrl*>(data)) ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

// Handles bank-decode errors as well as NAND events, since the latter arrive on this line when the
// controller has no NAND interrupt of its own. The line is shared, so IRQ_RET_NONE must be
// returned when neither source was pending.
irqreturn_t fsl_ifc_ctrl_irq(int, void* data)
{
    auto* ctrl = static_cast<fsl_ifc_ctrl*>(data);
    irqreturn_t ret = IRQ_RET_NONE;
    u32 status = ifc_in32(ctrl, ctrl->global_regs, FSL_IFC_CM_EVTER_STAT);
    if (status) {
        dev_err(ctrl->dev, "transaction sent to IFC is not mapped to any memory bank 0x%08X\n", status);
        ifc_out32(ctrl, ctrl->global_regs, FSL_IFC_CM_EVTER_STAT, FSL_IFC_CM_EVTER_CSER);
        u32 attr = ifc_in32(ctrl, ctrl->global_regs, FSL_IFC_CM_ERATTR0);
        u32 addr = ifc_in32(ctrl, ctrl->global_regs, FSL_IFC_CM_ERATTR1);
        if (attr & 0x80000000)
            dev_err(ctrl->dev, "Read transaction error CM_ERATTR0 0x%08X\n", attr);
        else
            dev_err(ctrl->dev, "Write transaction error CM_ERATTR0 0x%08X\n", attr);
        // Both IDs are byte fields of the attribute word: 0x81200300 is a read with AXI ID 0x12
        // and source ID 0x03.
        dev_err(ctrl->dev, "AXI ID of the error transaction 0x%08X\n", (attr >> 20) & 0xff);
        dev_err(ctrl->dev, "SRC ID of the error transaction 0x%08X\n", (attr >> 8) & 0xff);
        dev_err(ctrl->dev, "Transaction Address corresponding to error ERADDR 0x%08X\n", addr);
        ret = IRQ_RET_HANDLED;
    }
    if (check_nand_stat(ctrl))
        ret = IRQ_RET_HANDLED;
    return ret;
}

void fsl_ifc_ctrl_init(fsl_ifc_ctrl* ctrl)
{
    void __iomem* g = ctrl->global_regs;
    // A decode error left over from before the probe is cleared first, so that enabling the event
    // does not raise an interrupt for it.
    if (ifc_in32(ctrl, g, FSL_IFC_CM_EVTER_STAT) & FSL_IFC_CM_EVTER_CSER)
        ifc_out32(ctrl, g, FSL_IFC_CM_EVTER_STAT, FSL_IFC_CM_EVTER_CSER);
    ifc_out32(ctrl, g, FSL_IFC_CM_EVTER_EN, FSL_IFC_CM_EVTER_CSER);
    ifc_out32(ctrl, g, FSL_IFC_CM_EVTER_INTR_EN, FSL_IFC_CM_EVTER_CSER);
    ifc_out32(ctrl, g, FSL_IFC_CM_ERATTR0, 0);
    ifc_out32(ctrl, g, FSL_IFC_CM_ERATTR1, 0);
}

// A zero number means that no interrupt was mapped. The handlers must already be freed, because
// the mapping they were requested on goes away here.
void dispose_irqs(fsl_ifc_ctrl* ctrl)
{
    if (ctrl->nand_irq)
        irq_dispose_mapping(unsigned(ctrl->nand_irq));
    if (ctrl->irq)
        irq_dispose_mapping(unsigned(ctrl->irq));
}

int fsl_ifc_ctrl_probe(platform_device* pdev)
{
    device* dev = &pdev->dev;
    device_node* np = dev->of_node;
    dev_info(dev, "Freescale Integrated Flash Controller\n");
    auto* ctrl = static_cast<fsl_ifc_ctrl*>(devm_kzalloc(dev, sizeof(fsl_ifc_ctrl), GFP_KERNEL));
    if (!ctrl)
        return -ENOMEM;
    // The pointer is published before the probe has succeeded, so each later failure path resets
    // it before the device-managed record is released.
    fsl_ifc_ctrl_dev = ctrl;
    platform_set_drvdata(pdev, ctrl);
    ctrl->global_regs = of_iomap(np, 0);
    if (!ctrl->global_regs) {
        dev_err(dev, "failed to get memory region\n");
        fsl_ifc_ctrl_dev = nullptr;
        return -ENODEV;
    }
    // The byte order has to be known before the first register access below.
    ctrl->little_endian = of_property_read_bool(np, "little-endian");
    ctrl->version = ifc_in32(ctrl, ctrl->global_regs, FSL_IFC_REV) & FSL_IFC_VERSION_MASK;
    ctrl->bank_count = ctrl->version == FSL_IFC_VERSION_1_0_0 ? 4 : 8;
    // The major number is the top byte and the minor number the low four bits of the next one:
    // 0x01010000 prints as 1.1.
    dev_info(dev, "IFC version %d.%d, %d banks\n", int(ctrl->version >> 24), int((ctrl->version >> 16) & 0xf),
             ctrl->bank_count);
    // The runtime block sits one register page above the global one, and that page is 64 KiB from
    // version 2.0 on and 4 KiB before.
    ctrl->runtime_regs = static_cast<u8 __iomem*>(ctrl->global_regs) +
                         (ctrl->version >= FSL_IFC_VERSION_2_0_0 ? 0x10000 : 0x1000);
    ctrl->irq = int(irq_of_parse_and_map(np, 0));
    if (!ctrl->irq) {
        dev_err(dev, "failed to get irq resource for IFC\n");
        iounmap(ctrl->global_regs);
        ctrl->global_regs = nullptr;
        fsl_ifc_ctrl_dev = nullptr;
        return -ENODEV;
    }
    // This second interrupt is optional. When it is zero, NAND events are picked up by
    // fsl_ifc_ctrl_irq.
    ctrl->nand_irq = int(irq_of_parse_and_map(np, 1));
    // Both this field and the wait queue must be ready before request_irq, since a handler may run
    // at once and uses them for its messages and its wake-up.
    ctrl->dev = dev;
    fsl_ifc_ctrl_init(ctrl);
    init_waitqueue_head(&ctrl->nand_wait);
    int ret = request_irq(unsigned(ctrl->irq), fsl_ifc_ctrl_irq, IRQ_REQ_SHARED, "fsl-ifc", ctrl);
    if (ret) {
        dev_err(dev, "failed to install irq (%d)\n", ctrl->irq);
        goto err_unmap;
    }
    if (ctrl->nand_irq) {
        ret = request_irq(unsigned(ctrl->nand_irq), fsl_ifc_nand_irq, 0, "fsl-ifc-nand", ctrl);
        if (ret) {
            dev_err(dev, "failed to install irq (%d)\n", ctrl->nand_irq);
            goto err_free_irq;
        }
    }
    // Children on buses of their own are found too.
    ret = of_platform_default_populate(np, nullptr, dev);
    if (ret)
        goto err_free_nand_irq;
    return 0;

// The labels undo the steps in reverse order, and each failure jumps to the label of the last step
// that succeeded.
err_free_nand_irq:
    if (ctrl->nand_irq)
        free_irq(unsigned(ctrl->nand_irq), ctrl);
err_free_irq:
    free_irq(unsigned(ctrl->irq), ctrl);
err_unmap:
    dispose_irqs(ctrl);
    iounmap(ctrl->global_regs);
    ctrl->global_regs = nullptr;
    // The record goes with the failed probe: nothing may find it.
    fsl_ifc_ctrl_dev = nullptr;
    return ret;
}

int fsl_ifc_ctrl_remove(platform_device* pdev)
{
    auto* ctrl = static_cast<fsl_ifc_ctrl*>(platform_get_drvdata(pdev));
    // The children go first, while the registers, the interrupts and the shared record that their
    // drivers depend on still work.
    of_platform_depopulate(&pdev->dev);
    if (ctrl->nand_irq)
        free_irq(unsigned(ctrl->nand_irq), ctrl);
    free_irq(unsigned(ctrl->irq), ctrl);
    dispose_irqs(ctrl);
    iounmap(ctrl->global_regs);
    ctrl->global_regs = nullptr;
    platform_set_drvdata(pdev, nullptr);
    if (fsl_ifc_ctrl_dev == ctrl)
        fsl_ifc_ctrl_dev = nullptr;
    return 0;
}

const of_device_id fsl_ifc_match[] = {
    {"", "", "fsl,ifc", nullptr},
    {"", "", "", nullptr},
};

platform_driver fsl_ifc_ctrl_driver = {
    .probe = fsl_ifc_ctrl_probe,
    .remove = fsl_ifc_ctrl_remove,
    .driver = {.name = "fsl-ifc", .of_match_table = fsl_ifc_match},
    .no_probe_deferral = false,
};

// At the subsystem level, not as a built-in platform driver: the NAND
// driver of the banks (a device initcall) finds the controller through
// fsl_ifc_ctrl_dev when it probes, so the controller must be probed first.
int fsl_ifc_init() { return platform_driver_register(&fsl_ifc_ctrl_driver); }

}  // namespace

subsys_initcall(fsl_ifc_init);

EXPORT_SYMBOL(convert_ifc_address);
EXPORT_SYMBOL(fsl_ifc_ctrl_dev);
EXPORT_SYMBOL(fsl_ifc_find);

}  // namespace orvek
