// The e500 SoCs' error reporters: the CPU L2 cache's ECC and parity errors
// as the EDAC device cpu0/L2 with its injection registers, the PCI and PCIe
// controllers' bus errors as EDAC PCI sources, and the start-up that fixes
// the module-wide operating state and registers these and the DDR driver.
#include <orvek/edac.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/ioport.h>
#include <orvek/irqdomain.h>
#include <orvek/kstrtox.h>
#include <orvek/moduleparam.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_irq.h>
#include <orvek/pci.h>
#include <orvek/pci_regs.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "fsl_ddr_edac.h"

namespace orvek {

// Set as mpc85xx_edac_mod.edac_op_state; with 0444 it can be read but not changed through sysfs. A
// value that is neither polling nor interrupt is replaced in mpc85xx_mc_init before the drivers
// are registered.
module_param_prefixed("mpc85xx_edac_mod.", edac_op_state, edac_op_state, int, 0444);

namespace {

const char* const EDAC_MOD_STR = "MPC85xx_edac";

constexpr u32 L2_ERRINJHI = 0x00;
constexpr u32 L2_ERRINJLO = 0x04;
constexpr u32 L2_ERRINJCTL = 0x08;
constexpr u32 L2_CAPTDATAHI = 0x20;
constexpr u32 L2_CAPTDATALO = 0x24;
constexpr u32 L2_CAPTECC = 0x28;
constexpr u32 L2_ERRDET = 0x40;
constexpr u32 L2_ERRDIS = 0x44;
constexpr u32 L2_ERRINTEN = 0x48;
constexpr u32 L2_ERRATTR = 0x4c;
constexpr u32 L2_ERRADDR = 0x50;

// The low bits are the correctable 0x4 and the uncorrectable 0x19 together, which make 0x1d. The
// top bit belongs to neither: on its own it gets the registers logged and the bit written back,
// but nothing counted.
constexpr u32 L2_EDE_MASK = 0x8000001d;
constexpr u32 L2_EDE_CE_MASK = 0x4;
constexpr u32 L2_EDE_UE_MASK = 0x19;
constexpr u32 L2_EIE_MASK = 0x1d;

struct mpc85xx_l2_pdata {
    const char* name;
    int edac_idx;
    void* l2_vbase;
    int irq;
};

u32 orig_l2_err_disable;
int edac_dev_idx;

// Registers are read as big-endian whatever the CPU's own order. l2_vbase already points at the
// error registers, so offsets count from there and not from the start of the controller's block.
u32 l2_in(mpc85xx_l2_pdata* p, u32 off)
{
    return in_be32(reinterpret_cast<volatile u32*>(static_cast<u8*>(p->l2_vbase) + off));
}
void l2_out(mpc85xx_l2_pdata* p, u32 off, u32 v)
{
    out_be32(reinterpret_cast<volatile u32*>(static_cast<u8*>(p->l2_vbase) + off), v);
}

mpc85xx_l2_pdata* l2_pdata(edac_device_ctl_info* ctl) { return static_cast<mpc85xx_l2_pdata*>(ctl->pvt_info); }

// The text is 10 characters long with no newline, as a 32-bit value fills exactly 8 digits after
// the 0x.
ssize_t show_inject(edac_device_ctl_info* ctl, char* buf, u32 off)
{
    return sprintf(buf, "0x%08x", l2_in(l2_pdata(ctl), off));
}

// A write starting with a decimal digit sets the register (any base
// prefix) and takes the whole write; any other takes nothing.
ssize_t store_inject(edac_device_ctl_info* ctl, const char* data, size_t count, u32 off)
{
    // Base 0 lets the prefix choose the base: 0x1f writes 31, 017 writes 15 and 17 writes 17. An
    // empty write or -1 never reaches the register.
    if (!count || data[0] < '0' || data[0] > '9')
        return 0;
    // The number the write begins with; what follows it is taken too.
    l2_out(l2_pdata(ctl), off, u32(simple_strtoul(data, nullptr, 0)));
    return ssize_t(count);
}

// These show and store functions only bind an offset: the callbacks get no argument that tells
// them which register they serve.
ssize_t inject_data_hi_show(edac_device_ctl_info* c, char* b) { return show_inject(c, b, L2_ERRINJHI); }
ssize_t inject_data_lo_show(edac_device_ctl_info* c, char* b) { return show_inject(c, b, L2_ERRINJLO); }
ssize_t inject_ctrl_show(edac_device_ctl_info* c, char* b) { return show_inject(c, b, L2_ERRINJCTL); }
ssize_t inject_data_hi_store(edac_device_ctl_info* c, const char* d, size_t n)
{
    return store_inject(c, d, n, L2_ERRINJHI);
}
ssize_t inject_data_lo_store(edac_device_ctl_info* c, const char* d, size_t n)
{
    return store_inject(c, d, n, L2_ERRINJLO);
}
ssize_t inject_ctrl_store(edac_device_ctl_info* c, const char* d, size_t n) { return store_inject(c, d, n, L2_ERRINJCTL); }

// Files for the injection registers, readable by everyone and writable by the owner. The entry
// with a null name ends the table, so new files go before it.
const edac_dev_sysfs_attribute mpc85xx_l2_sysfs_attributes[] = {
    {{"inject_data_hi", 0644}, inject_data_hi_show, inject_data_hi_store},
    {{"inject_data_lo", 0644}, inject_data_lo_show, inject_data_lo_store},
    {{"inject_ctrl", 0644}, inject_ctrl_show, inject_ctrl_store},
    {{nullptr, 0}, nullptr, nullptr},
};

// Called from mpc85xx_l2_isr or by the core's poll. The capture registers are read and logged
// first, then the detect bits are written back to clear them, and the counting comes last, from
// the saved value.
void mpc85xx_l2_check(edac_device_ctl_info* ctl)
{
    mpc85xx_l2_pdata* pdata = l2_pdata(ctl);
    u32 err_detect = l2_in(pdata, L2_ERRDET);
    if (!(err_detect & L2_EDE_MASK))
        return;
    printk(KERN_ERR "ECC Error in CPU L2 cache\n");
    printk(KERN_ERR "L2 Error Detect Register: 0x%08x\n", err_detect);
    printk(KERN_ERR "L2 Error Capture Data High Register: 0x%08x\n", l2_in(pdata, L2_CAPTDATAHI));
    printk(KERN_ERR "L2 Error Capture Data Lo Register: 0x%08x\n", l2_in(pdata, L2_CAPTDATALO));
    printk(KERN_ERR "L2 Error Syndrome Register: 0x%08x\n", l2_in(pdata, L2_CAPTECC));
    printk(KERN_ERR "L2 Error Attributes Capture Register: 0x%08x\n", l2_in(pdata, L2_ERRATTR));
    printk(KERN_ERR "L2 Error Address Capture Register: 0x%08x\n", l2_in(pdata, L2_ERRADDR));
    l2_out(pdata, L2_ERRDET, err_detect);
    // The two tests are independent: 0x5 holds both 0x4 and 0x1, so it adds one correctable and
    // one uncorrectable error. Instance 0 and block 0 are the only ones allocated.
    if (err_detect & L2_EDE_CE_MASK)
        edac_device_handle_ce_count(ctl, 1, 0, 0, ctl->ctl_name);
    if (err_detect & L2_EDE_UE_MASK)
        edac_device_handle_ue_count(ctl, 1, 0, 0, ctl->ctl_name);
}

irqreturn_t mpc85xx_l2_isr(int, void* dev_id)
{
    auto* ctl = static_cast<edac_device_ctl_info*>(dev_id);
    // The line is shared, so the mask that mpc85xx_l2_check uses also decides whether the
    // interrupt is taken; other bits alone are declined.
    if (!(l2_in(l2_pdata(ctl), L2_ERRDET) & L2_EDE_MASK))
        return IRQ_RET_NONE;
    mpc85xx_l2_check(ctl);
    return IRQ_RET_HANDLED;
}

int mpc85xx_l2_err_probe(platform_device* op)
{
    void* group = devres_open_group(&op->dev, reinterpret_cast<void*>(mpc85xx_l2_err_probe), GFP_KERNEL);
    if (!group)
        return -ENOMEM;
    // One instance named from "cpu" and one block named from "L", with block numbers starting at
    // 2, make up cpu0/L2.
    edac_device_ctl_info* edac_dev = edac_device_alloc_ctl_info(sizeof(mpc85xx_l2_pdata), "cpu", 1, "L", 1, 2,
                                                                nullptr, 0, edac_dev_idx);
    if (!edac_dev) {
        devres_release_group(&op->dev, group);
        return -ENOMEM;
    }
    mpc85xx_l2_pdata* pdata = l2_pdata(edac_dev);
    pdata->name = "mpc85xx_l2_err";
    edac_dev->dev = &op->dev;
    dev_set_drvdata(edac_dev->dev, edac_dev);
    edac_dev->ctl_name = pdata->name;
    edac_dev->dev_name = pdata->name;

    resource r;
    int res = of_address_to_resource(op->dev.of_node, 0, &r);
    if (res) {
        printk(KERN_ERR "%s: Unable to get resource for L2 err regs\n", "mpc85xx_l2_err_probe");
        goto err;
    }
    // The error registers start 0xe00 into the controller's block.
    r.start += 0xe00;
    // Only the start of r was moved, so resource_size has shrunk by 0xe00: a block of 0x1000 bytes
    // leaves 0x200 to claim and map.
    if (!__devm_request_region(&op->dev, &iomem_resource, r.start, resource_size(&r), pdata->name)) {
        printk(KERN_ERR "%s: Error while requesting mem region\n", "mpc85xx_l2_err_probe");
        res = -EBUSY;
        goto err;
    }
    pdata->l2_vbase = devm_ioremap(&op->dev, r.start, resource_size(&r));
    if (!pdata->l2_vbase) {
        printk(KERN_ERR "%s: Unable to setup L2 err regs\n", "mpc85xx_l2_err_probe");
        res = -ENOMEM;
        goto err;
    }
    // Errors latched earlier are dropped before detection is opened up, and the old disable mask
    // is read before 0 overwrites it, because remove writes it back.
    l2_out(pdata, L2_ERRDET, ~0u);
    orig_l2_err_disable = l2_in(pdata, L2_ERRDIS);
    l2_out(pdata, L2_ERRDIS, 0);

    edac_dev->mod_name = EDAC_MOD_STR;
    if (edac_op_state == EDAC_OPSTATE_POLL)
        edac_dev->edac_check = mpc85xx_l2_check;
    edac_dev->sysfs_attributes = mpc85xx_l2_sysfs_attributes;
    pdata->edac_idx = edac_dev_idx++;

    // The core answers 1 for a refusal: the probe fails with -EINVAL then.
    if (edac_device_add_device(edac_dev) > 0) {
        res = -EINVAL;
        goto err;
    }
    if (edac_op_state == EDAC_OPSTATE_INT) {
        pdata->irq = int(irq_of_parse_and_map(op->dev.of_node, 0));
        res = devm_request_threaded_irq(&op->dev, unsigned(pdata->irq), mpc85xx_l2_isr, nullptr, IRQ_REQ_SHARED,
                                        "[EDAC] L2 err", edac_dev);
        if (res < 0) {
            printk(KERN_ERR "%s: Unable to request irq %d for MPC85xx L2 err\n", "mpc85xx_l2_err_probe",
                   pdata->irq);
            // The mapping is not a managed resource, so a failed request has to dispose of it by
            // hand. The device is also registered by now and must be deleted before its record is
            // freed.
            irq_dispose_mapping(unsigned(pdata->irq));
            res = -ENODEV;
            edac_device_del_device(&op->dev);
            goto err;
        }
        printk(KERN_INFO "%s acquired irq %d for L2 Err\n", EDAC_MOD_STR, pdata->irq);
        edac_dev->op_state = OP_RUNNING_INTERRUPT;
        // Written last, so the cache can raise interrupts only once the handler and the record it
        // uses are in place.
        l2_out(pdata, L2_ERRINTEN, L2_EIE_MASK);
    }
    devres_remove_group(&op->dev, group);
    printk(KERN_INFO "%s L2 err registered\n", EDAC_MOD_STR);
    return 0;
err:
    // Releases the managed resources while edac_dev still exists, then frees the record itself,
    // which the group does not cover.
    devres_release_group(&op->dev, group);
    edac_device_free_ctl_info(edac_dev);
    return res;
}

int mpc85xx_l2_err_remove(platform_device* op)
{
    auto* edac_dev = static_cast<edac_device_ctl_info*>(dev_get_drvdata(&op->dev));
    mpc85xx_l2_pdata* pdata = l2_pdata(edac_dev);
    // Undoes the interrupt setup from the device outwards: the source is masked, the handler
    // removed, and only then the mapping disposed of. In polling mode none of this was set up.
    if (edac_op_state == EDAC_OPSTATE_INT) {
        l2_out(pdata, L2_ERRINTEN, 0);
        devm_free_irq(&op->dev, unsigned(pdata->irq), edac_dev);
        irq_dispose_mapping(unsigned(pdata->irq));
    }
    // The registers are still mapped here, as managed resources outlive this function; pdata goes
    // with edac_dev below.
    l2_out(pdata, L2_ERRDIS, orig_l2_err_disable);
    edac_device_del_device(&op->dev);
    edac_device_free_ctl_info(edac_dev);
    return 0;
}

// ---- PCI and PCIe controllers ----

constexpr u32 PCI_ERR_DR = 0x00;
constexpr u32 PCI_ERR_CAP_DR = 0x04;
constexpr u32 PCI_ERR_EN = 0x08;
constexpr u32 PCI_ERR_ATTRIB = 0x0c;
// On PCIe this offset serves as the capture-disable register: the probe saves and writes it there
// and remove restores it. On plain PCI mpc85xx_pci_check reads it as the error address.
constexpr u32 PCI_ERR_ADDR = 0x10;
constexpr u32 PCI_ERR_EXT_ADDR = 0x14;
constexpr u32 PCI_ERR_DL = 0x18;
constexpr u32 PCI_ERR_DH = 0x1c;
// The PCIe code uses this offset as the capture status: mpc85xx_pcie_check logs it under that name
// and sets bit 0 to re-arm.
constexpr u32 PCI_GAS_TIMR = 0x20;
constexpr u32 PCIE_ERR_CAP_R0 = 0x28;
constexpr u32 PCIE_ERR_CAP_R1 = 0x2c;
constexpr u32 PCIE_ERR_CAP_R2 = 0x30;
constexpr u32 PCIE_ERR_CAP_R3 = 0x34;

constexpr u32 PCI_EDE_MULTI_ERR = 0x80000000;
constexpr u32 PCI_EDE_MST_ABRT = 0x00000040;
constexpr u32 PCI_EDE_PERR_MASK = 0x00000580;
// The complement of the parity mask and the multiple-error bit together: 0x80000580 inverted is
// 0x7ffffa7f. Each bit of the detect register therefore falls into exactly one of the three.
constexpr u32 PCI_EDE_NPERR_MASK = 0x7ffffa7f;
constexpr u32 PCIE_ERR_DIS_ICCA = 0x00020000;

struct mpc85xx_pci_pdata {
    const char* name;
    bool is_pcie;
    int edac_idx;
    void* pci_vbase;
    int irq;
};

u32 orig_pci_err_cap_dr;
u32 orig_pci_err_en;
int edac_pci_idx;

u32 pci_in(mpc85xx_pci_pdata* p, u32 off)
{
    return in_be32(reinterpret_cast<volatile u32*>(static_cast<u8*>(p->pci_vbase) + off));
}
void pci_out(mpc85xx_pci_pdata* p, u32 off, u32 v)
{
    out_be32(reinterpret_cast<volatile u32*>(static_cast<u8*>(p->pci_vbase) + off), v);
}

mpc85xx_pci_pdata* pci_pdata(edac_pci_ctl_info* pci) { return static_cast<mpc85xx_pci_pdata*>(pci->pvt_info); }

void mpc85xx_pci_check(edac_pci_ctl_info* pci)
{
    mpc85xx_pci_pdata* pdata = pci_pdata(pci);
    u32 err_detect = pci_in(pdata, PCI_ERR_DR);
    // Master aborts happen during configuration cycles: on their own (or
    // with the multiple-error bit) they are cleared silently.
    if ((err_detect & ~(PCI_EDE_MULTI_ERR | PCI_EDE_MST_ABRT)) == 0) {
        // A zero register also ends up here, so polling a quiet controller logs nothing.
        pci_out(pdata, PCI_ERR_DR, err_detect);
        return;
    }
    printk(KERN_ERR "PCI error(s) detected\n");
    printk(KERN_ERR "PCI/X ERR_DR register: %#08x\n", err_detect);
    printk(KERN_ERR "PCI/X ERR_ATTRIB register: %#08x\n", pci_in(pdata, PCI_ERR_ATTRIB));
    printk(KERN_ERR "PCI/X ERR_ADDR register: %#08x\n", pci_in(pdata, PCI_ERR_ADDR));
    printk(KERN_ERR "PCI/X ERR_EXT_ADDR register: %#08x\n", pci_in(pdata, PCI_ERR_EXT_ADDR));
    printk(KERN_ERR "PCI/X ERR_DL register: %#08x\n", pci_in(pdata, PCI_ERR_DL));
    printk(KERN_ERR "PCI/X ERR_DH register: %#08x\n", pci_in(pdata, PCI_ERR_DH));
    pci_out(pdata, PCI_ERR_DR, err_detect);
    if (err_detect & PCI_EDE_PERR_MASK)
        edac_pci_handle_pe(pci, pci->ctl_name);
    // This mask still contains the master-abort bit: a value of 0xc0 is both a parity error (0x80)
    // and a non-parity one (0x40), and both handlers run.
    if (err_detect & PCI_EDE_NPERR_MASK)
        edac_pci_handle_npe(pci, pci->ctl_name);
}

// The PCIe counterpart of mpc85xx_pci_check, with its own capture registers. It logs and clears
// without calling the parity or non-parity handlers. In interrupt mode mpc85xx_pci_isr has already
// found the detect register non-zero.
void mpc85xx_pcie_check(edac_pci_ctl_info* pci)
{
    mpc85xx_pci_pdata* pdata = pci_pdata(pci);
    u32 err_detect = pci_in(pdata, PCI_ERR_DR);
    u32 err_cap_stat = pci_in(pdata, PCI_GAS_TIMR);
    printk(KERN_ERR "PCIe error(s) detected\n");
    printk(KERN_ERR "PCIe ERR_DR register: 0x%08x\n", err_detect);
    printk(KERN_ERR "PCIe ERR_CAP_STAT register: 0x%08x\n", err_cap_stat);
    printk(KERN_ERR "PCIe ERR_CAP_R0 register: 0x%08x\n", pci_in(pdata, PCIE_ERR_CAP_R0));
    printk(KERN_ERR "PCIe ERR_CAP_R1 register: 0x%08x\n", pci_in(pdata, PCIE_ERR_CAP_R1));
    printk(KERN_ERR "PCIe ERR_CAP_R2 register: 0x%08x\n", pci_in(pdata, PCIE_ERR_CAP_R2));
    printk(KERN_ERR "PCIe ERR_CAP_R3 register: 0x%08x\n", pci_in(pdata, PCIE_ERR_CAP_R3));
    pci_out(pdata, PCI_ERR_DR, err_detect);
    // Re-arm the capture for the next error.
    pci_out(pdata, PCI_GAS_TIMR, err_cap_stat | 0x1);
}

irqreturn_t mpc85xx_pci_isr(int, void* dev_id)
{
    auto* pci = static_cast<edac_pci_ctl_info*>(dev_id);
    mpc85xx_pci_pdata* pdata = pci_pdata(pci);
    // The line is shared, so a zero detect register leaves the interrupt to another device.
    // is_pcie then picks the reader, because the capture registers differ.
    if (!pci_in(pdata, PCI_ERR_DR))
        return IRQ_RET_NONE;
    if (pdata->is_pcie)
        mpc85xx_pcie_check(pci);
    else
        mpc85xx_pci_check(pci);
    return IRQ_RET_HANDLED;
}

// Whether the host bridge of this node is PCI Express: its root bus's own
// function has the PCI Express capability.
bool bridge_is_pcie(device_node* np)
{
    // A root bus has no bridge device in self, so only root buses are compared with the node. The
    // bus has to exist already: if none matches, the answer is false and the controller is handled
    // as plain PCI.
    for (pci_bus* bus = pci_find_next_bus(nullptr); bus; bus = pci_find_next_bus(bus)) {
        if (!bus->self && bus->dev.of_node == np)
            return pci_bus_find_capability(bus, 0, PCI_CAP_ID_EXP) != 0;
    }
    return false;
}

int mpc85xx_pci_err_probe(platform_device* op)
{
    void* group = devres_open_group(&op->dev, reinterpret_cast<void*>(mpc85xx_pci_err_probe), GFP_KERNEL);
    if (!group)
        return -ENOMEM;
    edac_pci_ctl_info* pci = edac_pci_alloc_ctl_info(sizeof(mpc85xx_pci_pdata), "mpc85xx_pci_err");
    if (!pci) {
        devres_release_group(&op->dev, group);
        return -ENOMEM;
    }
    // The same fallback as in mpc85xx_mc_init; it has to come before edac_op_state decides between
    // the poll hook and the interrupt below.
    if (edac_op_state != EDAC_OPSTATE_POLL && edac_op_state != EDAC_OPSTATE_INT)
        edac_op_state = EDAC_OPSTATE_INT;
    mpc85xx_pci_pdata* pdata = pci_pdata(pci);
    int res;
    resource r;
    // The bridge's device tree node arrives as platform data, as a pointer to a node pointer,
    // hence both null tests. The registers and the interrupt are looked up in that node and not in
    // op's own.
    auto* platdata = static_cast<device_node**>(dev_get_platdata(&op->dev));
    if (!platdata || !*platdata) {
        dev_err(&op->dev, "no platform data");
        res = -ENXIO;
        goto err;
    }
    pdata->is_pcie = bridge_is_pcie(*platdata);
    pdata->name = "mpc85xx_pci_err";
    dev_set_drvdata(&op->dev, pci);
    pci->dev = &op->dev;
    pci->mod_name = EDAC_MOD_STR;
    pci->ctl_name = pdata->name;
    pci->dev_name = dev_name(&op->dev);
    if (edac_op_state == EDAC_OPSTATE_POLL)
        pci->edac_check = pdata->is_pcie ? mpc85xx_pcie_check : mpc85xx_pci_check;
    pdata->edac_idx = edac_pci_idx++;

    res = of_address_to_resource(*platdata, 0, &r);
    if (res) {
        printk(KERN_ERR "%s: Unable to get resource for PCI err regs\n", "mpc85xx_pci_err_probe");
        goto err;
    }
    // The error registers start 0xe00 into the controller's block.
    r.start += 0xe00;
    if (!__devm_request_region(&op->dev, &iomem_resource, r.start, resource_size(&r), pdata->name)) {
        printk(KERN_ERR "%s: Error while requesting mem region\n", "mpc85xx_pci_err_probe");
        res = -EBUSY;
        goto err;
    }
    pdata->pci_vbase = devm_ioremap(&op->dev, r.start, resource_size(&r));
    if (!pdata->pci_vbase) {
        printk(KERN_ERR "%s: Unable to setup PCI err regs\n", "mpc85xx_pci_err_probe");
        res = -ENOMEM;
        goto err;
    }
    // PCIe stays quiet during setup, with capture fully disabled and no interrupt enabled; the
    // final masks are written near the end of the probe. Both old values are saved first for
    // remove.
    if (pdata->is_pcie) {
        orig_pci_err_cap_dr = pci_in(pdata, PCI_ERR_ADDR);
        pci_out(pdata, PCI_ERR_ADDR, ~0u);
        orig_pci_err_en = pci_in(pdata, PCI_ERR_EN);
        pci_out(pdata, PCI_ERR_EN, 0);
    } else {
        orig_pci_err_cap_dr = pci_in(pdata, PCI_ERR_CAP_DR);
        // Master aborts happen during configuration cycles: not captured,
        // not interrupting.
        pci_out(pdata, PCI_ERR_CAP_DR, 0x40);
        orig_pci_err_en = pci_in(pdata, PCI_ERR_EN);
        // 0x40 is PCI_EDE_MST_ABRT, so the enable value 0xffffffbf has every bit set but the one
        // for master aborts.
        pci_out(pdata, PCI_ERR_EN, ~0x40u);
    }
    // Discards what was latched before the masks were set, then arms the capture with the same bit
    // that mpc85xx_pcie_check uses.
    pci_out(pdata, PCI_ERR_DR, ~0u);
    pci_out(pdata, PCI_GAS_TIMR, 0x1);

    // The core answers 1 for a refusal: the probe fails with -EINVAL then.
    if (edac_pci_add_device(pci, pdata->edac_idx) > 0) {
        res = -EINVAL;
        goto err;
    }
    if (edac_op_state == EDAC_OPSTATE_INT) {
        pdata->irq = int(irq_of_parse_and_map(*platdata, 0));
        res = devm_request_threaded_irq(&op->dev, unsigned(pdata->irq), mpc85xx_pci_isr, nullptr, IRQ_REQ_SHARED,
                                        "[EDAC] PCI err", pci);
        if (res < 0) {
            printk(KERN_ERR "%s: Unable to request irq %d for MPC85xx PCI err\n", "mpc85xx_pci_err_probe",
                   pdata->irq);
            irq_dispose_mapping(unsigned(pdata->irq));
            res = -ENODEV;
            edac_pci_del_device(&op->dev);
            goto err;
        }
        printk(KERN_INFO "%s acquired irq %d for PCI Err\n", EDAC_MOD_STR, pdata->irq);
    }
    // Opened last; in interrupt mode the handler is installed by now. The same bit is cleared in
    // the enable register (0xfffdffff) and set in the capture-disable one, since the two have
    // opposite senses.
    if (pdata->is_pcie) {
        // Invalid configuration accesses neither interrupt nor capture.
        pci_out(pdata, PCI_ERR_EN, ~PCIE_ERR_DIS_ICCA);
        pci_out(pdata, PCI_ERR_ADDR, PCIE_ERR_DIS_ICCA);
    }
    devres_remove_group(&op->dev, group);
    printk(KERN_INFO "%s PCI err registered\n", EDAC_MOD_STR);
    return 0;
err:
    devres_release_group(&op->dev, group);
    edac_pci_free_ctl_info(pci);
    return res;
}

int mpc85xx_pci_err_remove(platform_device* op)
{
    auto* pci = static_cast<edac_pci_ctl_info*>(dev_get_drvdata(&op->dev));
    mpc85xx_pci_pdata* pdata = pci_pdata(pci);
    // The handler's record goes below: the line is released first.
    if (pdata->irq > 0)
        devm_free_irq(&op->dev, unsigned(pdata->irq), pci);
    // The probe saved a different register for each kind of controller, so is_pcie has to select
    // the same one here.
    pci_out(pdata, pdata->is_pcie ? PCI_ERR_ADDR : PCI_ERR_CAP_DR, orig_pci_err_cap_dr);
    pci_out(pdata, PCI_ERR_EN, orig_pci_err_en);
    edac_pci_del_device(&op->dev);
    edac_pci_free_ctl_info(pci);
    return 0;
}

const platform_id_entry mpc85xx_pci_err_ids[] = {
    {"mpc85xx-pci-edac", 0},
    {"", 0},
};

platform_driver mpc85xx_pci_err_driver = {
    .probe = mpc85xx_pci_err_probe,
    .remove = mpc85xx_pci_err_remove,
    .driver = {.name = "mpc85xx_pci_err", .no_bind_files = true},
    .id_table = mpc85xx_pci_err_ids,
    .no_probe_deferral = false,
};

// Compatible strings the L2 driver binds to; another SoC's cache controller needs its entry before
// the last one, which closes the table.
const of_device_id mpc85xx_l2_err_of_match[] = {
    {"", "", "fsl,mpc8536-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8540-l2-cache-controller", nullptr},
    {"", "", "fsl,mpc8541-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8544-l2-cache-controller", nullptr},
    {"", "", "fsl,mpc8548-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8555-l2-cache-controller", nullptr},
    {"", "", "fsl,mpc8560-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8568-l2-cache-controller", nullptr},
    {"", "", "fsl,mpc8569-l2-cache-controller", nullptr}, {"", "", "fsl,mpc8572-l2-cache-controller", nullptr},
    {"", "", "fsl,p1020-l2-cache-controller", nullptr},   {"", "", "fsl,p1021-l2-cache-controller", nullptr},
    {"", "", "fsl,p2020-l2-cache-controller", nullptr},   {"", "", "fsl,t2080-l2-cache-controller", nullptr},
    {"", "", "", nullptr},
};

platform_driver mpc85xx_l2_err_driver = {
    .probe = mpc85xx_l2_err_probe,
    .remove = mpc85xx_l2_err_remove,
    .driver = {.name = "mpc85xx_l2_err", .of_match_table = mpc85xx_l2_err_of_match},
    .no_probe_deferral = false,
};

const of_device_id mpc85xx_mc_err_of_match[] = {
    {"", "", "fsl,mpc8536-memory-controller", nullptr}, {"", "", "fsl,mpc8540-memory-controller", nullptr},
    {"", "", "fsl,mpc8541-memory-controller", nullptr}, {"", "", "fsl,mpc8544-memory-controller", nullptr},
    {"", "", "fsl,mpc8548-memory-controller", nullptr}, {"", "", "fsl,mpc8555-memory-controller", nullptr},
    {"", "", "fsl,mpc8560-memory-controller", nullptr}, {"", "", "fsl,mpc8568-memory-controller", nullptr},
    {"", "", "fsl,mpc8569-memory-controller", nullptr}, {"", "", "fsl,mpc8572-memory-controller", nullptr},
    {"", "", "fsl,mpc8349-memory-controller", nullptr}, {"", "", "fsl,p1020-memory-controller", nullptr},
    {"", "", "fsl,p1021-memory-controller", nullptr},   {"", "", "fsl,p2020-memory-controller", nullptr},
    {"", "", "fsl,qoriq-memory-controller", nullptr},   {"", "", "", nullptr},
};

// The probe and remove are the DDR driver's; this structure and the table above only tie them to
// the memory-controller nodes. Byte order is not encoded here: the probe reads it from the node.
platform_driver mpc85xx_mc_err_driver = {
    .probe = fsl_mc_err_probe,
    .remove = fsl_mc_err_remove,
    .driver = {.name = "mpc85xx_mc_err", .of_match_table = mpc85xx_mc_err_of_match},
    .no_probe_deferral = false,
};

platform_driver* const drivers[] = {
    &mpc85xx_mc_err_driver,
    &mpc85xx_l2_err_driver,
    &mpc85xx_pci_err_driver,
};

__init int mpc85xx_mc_init()
{
    printk(KERN_INFO "MPC85xx EDAC driver: DDR, L2 and PCI error reporting\n");
    // Must come before registration: probes can run while the drivers are being registered, and
    // they compare edac_op_state with just these two modes. Any other value becomes interrupt
    // mode.
    if (edac_op_state != EDAC_OPSTATE_POLL && edac_op_state != EDAC_OPSTATE_INT)
        edac_op_state = EDAC_OPSTATE_INT;
    int res = __platform_register_drivers(drivers, sizeof drivers / sizeof drivers[0], nullptr);
    if (res)
        printk(KERN_WARNING "%sdrivers fail to register\n", EDAC_MOD_STR);
    return 0;
}

}  // namespace

device_initcall(mpc85xx_mc_init);

}  // namespace orvek
