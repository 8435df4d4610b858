// PCI USB host controllers taken from the boot firmware before any USB
// driver sees them, and the chipset workarounds USB host drivers call.
//
// Firmware may leave a controller running with its legacy keyboard and mouse
// emulation (SMIs) on or still owned by the firmware. The final-pass fix-up
// of every serial-bus USB function asks the firmware to let go where the
// controller has an ownership protocol, turns every SMI source and interrupt
// off and stops (and for OHCI and UHCI resets) the controller. All memory
// registers are 32-bit little-endian; UHCI's are 16-bit little-endian ports.
#include <orvek/export.h>
#include <orvek/usb/hcd_pci_quirks.h>

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/jiffies.h>
#include <orvek/of.h>
#include <orvek/pci.h>
#include <orvek/printk.h>
#include <orvek/spinlock.h>

namespace orvek {

namespace {

// Programming interfaces of the serial-bus USB class.
constexpr u32 CLASS_UHCI = 0x0c0300;
constexpr u32 CLASS_OHCI = 0x0c0310;
constexpr u32 CLASS_EHCI = 0x0c0320;
constexpr u32 CLASS_XHCI = 0x0c0330;

// ---- Port and register helpers --------------------------------------------

u16 port_in16(unsigned long port)
{
    u16 v = 0xffff;
    arch_port_read16(port, &v);
    return v;
}
void port_out16(unsigned long port, u16 v) { arch_port_write16(port, v); }
u32 port_in32(unsigned long port)
{
    u32 v = 0xffffffff;
    arch_port_read32(port, &v);
    return v;
}
void port_out32(unsigned long port, u32 v) { arch_port_write32(port, v); }
u8 port_in8(unsigned long port)
{
    u8 v = 0xff;
    arch_port_read8(port, &v);
    return v;
}
void port_out8(unsigned long port, u8 v) { arch_port_write8(port, v); }

u32 reg_read(void __iomem* base, unsigned off)
{
    return in_le32(reinterpret_cast<volatile u32*>(static_cast<char __iomem*>(base) + off));
}
void reg_write(void __iomem* base, unsigned off, u32 v)
{
    out_le32(reinterpret_cast<volatile u32*>(static_cast<char __iomem*>(base) + off), v);
}
u8 reg_read8(void __iomem* base, unsigned off)
{
    return in_8(reinterpret_cast<volatile u8*>(static_cast<char __iomem*>(base) + off));
}

// Polls the register until (value & mask) == done, every delay_us, for up to
// wait_us: 0, or -ETIMEDOUT.
int handshake(void __iomem* base, unsigned off, u32 mask, u32 done, unsigned wait_us, unsigned delay_us)
{
    for (unsigned waited = 0;; waited += delay_us) {
        if ((reg_read(base, off) & mask) == done)
            return 0;
        if (waited >= wait_us)
            return -ETIMEDOUT;
        udelay(delay_us);
    }
}

// BAR 0 as a memory range the controller decodes: assigned, with memory
// decoding on.
bool bar0_mem_enabled(pci_dev* pdev)
{
    u16 cmd = 0;
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    unsigned long flags = pci_resource_flags(pdev, 0);
    return (cmd & PCI_COMMAND_MEMORY) && (flags & IORESOURCE_MEM) && !(flags & IORESOURCE_UNSET) &&
           pci_resource_start(pdev, 0) && pci_resource_len(pdev, 0);
}

// ---- UHCI ------------------------------------------------------------------

constexpr int UHCI_USBLEGSUP = 0xc0;
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00;  // the write-one-to-clear bits
constexpr u16 UHCI_USBLEGSUP_RO = 0x5040;   // the read-only bits
constexpr unsigned UHCI_USBCMD = 0;
constexpr unsigned UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x0001;
constexpr u16 UHCI_USBCMD_HCRESET = 0x0002;
constexpr u16 UHCI_USBCMD_EGSM = 0x0008;
constexpr u16 UHCI_USBCMD_CONFIGURE = 0x0040;
constexpr u16 UHCI_USBINTR_RESUME = 0x0002;

void quirk_usb_handoff_uhci(pci_dev* pdev)
{
    u16 cmd = 0;
    pci_read_config_word(pdev, PCI_COMMAND, &cmd);
    if (!(cmd & PCI_COMMAND_IO))
        return;
    for (int i = 0; i < PCI_STD_NUM_BARS; ++i)
        if (pci_resource_flags(pdev, i) & IORESOURCE_IO) {
            uhci_check_and_reset_hc(pdev, static_cast<unsigned long>(pci_resource_start(pdev, i)));
            return;
        }
}

// ---- OHCI ------------------------------------------------------------------

constexpr unsigned OHCI_CONTROL = 0x04;
constexpr unsigned OHCI_CMDSTATUS = 0x08;
constexpr unsigned OHCI_INTRENABLE = 0x10;
constexpr unsigned OHCI_INTRDISABLE = 0x14;
constexpr unsigned OHCI_FMINTERVAL = 0x34;
constexpr u32 OHCI_CTRL_IR = 1u << 8;    // interrupt routing: the firmware owns it
constexpr u32 OHCI_CTRL_RWC = 1u << 9;   // remote wake-up connected
constexpr u32 OHCI_HCR = 1u << 0;        // host-controller reset
constexpr u32 OHCI_OCR = 1u << 3;        // ownership-change request
constexpr u32 OHCI_INTR_OC = 1u << 30;   // ownership change

void quirk_usb_handoff_ohci(pci_dev* pdev)
{
    if (!bar0_mem_enabled(pdev))
        return;
    void __iomem* base = ioremap(phys_addr_t(pci_resource_start(pdev, 0)), size_t(pci_resource_len(pdev, 0)));
    if (!base)
        return;

    u32 control = reg_read(base, OHCI_CONTROL);
    if (control & OHCI_CTRL_IR) {
        reg_write(base, OHCI_INTRENABLE, OHCI_INTR_OC);
        reg_write(base, OHCI_CMDSTATUS, OHCI_OCR);
        // The bound is on time: a sleep lasts at least its length.
        unsigned long deadline = jiffies + msecs_to_jiffies(500);
        bool owned;
        while ((owned = reg_read(base, OHCI_CONTROL) & OHCI_CTRL_IR) && time_before(jiffies, deadline))
            msleep(10);
        if (owned)
            dev_warn(&pdev->dev, "OHCI: BIOS handoff failed (BIOS bug?) %08x\n", reg_read(base, OHCI_CONTROL));
    }

    // Interrupts off and the functional state "reset", keeping only the
    // remote-wakeup-connected bit.
    reg_write(base, OHCI_INTRDISABLE, 0xffffffff);
    reg_write(base, OHCI_CONTROL, reg_read(base, OHCI_CONTROL) & OHCI_CTRL_RWC);
    reg_read(base, OHCI_CONTROL);

    // A software reset clears the frame interval; one controller must not
    // have it touched at all.
    bool keep_fminterval = pdev->vendor == 0x10b9 && pdev->device == 0x5237;
    u32 fminterval = keep_fminterval ? 0 : reg_read(base, OHCI_FMINTERVAL);
    reg_write(base, OHCI_CMDSTATUS, OHCI_HCR);
    for (int cnt = 30; cnt > 0; --cnt) {
        if (!(reg_read(base, OHCI_CMDSTATUS) & OHCI_HCR))
            break;
        udelay(1);
    }
    if (!keep_fminterval)
        reg_write(base, OHCI_FMINTERVAL, fminterval);
    iounmap(base);
}

// ---- EHCI ------------------------------------------------------------------

constexpr unsigned EHCI_HCC_PARAMS = 0x08;
constexpr unsigned EHCI_USBCMD = 0x00;
constexpr unsigned EHCI_USBSTS = 0x04;
constexpr unsigned EHCI_USBINTR = 0x08;
constexpr unsigned EHCI_CONFIGFLAG = 0x40;
constexpr u32 EHCI_USBCMD_RUN = 1u << 0;
constexpr u32 EHCI_USBSTS_HALTED = 1u << 12;
constexpr u32 EHCI_USBLEGSUP_BIOS = 1u << 16;
constexpr unsigned EHCI_MAX_CAPS = 63;

void ehci_bios_handoff(pci_dev* pdev, void __iomem* op_reg_base, u32 cap, int offset)
{
    bool try_handoff = false;
    if (cap & EHCI_USBLEGSUP_BIOS) {
        // Set the OS-owned semaphore and wait for the firmware to clear its own.
        pci_write_config_byte(pdev, offset + 3, 1);
        try_handoff = true;
        unsigned long deadline = jiffies + msecs_to_jiffies(1000);
        while ((cap & EHCI_USBLEGSUP_BIOS) && time_before(jiffies, deadline)) {
            msleep(10);
            pci_read_config_dword(pdev, offset, &cap);
        }
        if (cap & EHCI_USBLEGSUP_BIOS) {
            dev_warn(&pdev->dev, "EHCI: BIOS handoff failed (BIOS bug?) %08x\n", cap);
            pci_write_config_byte(pdev, offset + 2, 0);
        }
    }
    // Every SMI off.
    pci_write_config_dword(pdev, offset + 4, 0);
    // The firmware may have left the ports routed to the controller.
    if (try_handoff)
        reg_write(op_reg_base, EHCI_CONFIGFLAG, 0);
}

void quirk_usb_disable_ehci(pci_dev* pdev)
{
    if (!bar0_mem_enabled(pdev))
        return;
    void __iomem* base = ioremap(phys_addr_t(pci_resource_start(pdev, 0)), size_t(pci_resource_len(pdev, 0)));
    if (!base)
        return;
    unsigned cap_length = reg_read8(base, 0);
    void __iomem* op = static_cast<char __iomem*>(base) + cap_length;

    int offset = (reg_read(base, EHCI_HCC_PARAMS) >> 8) & 0xff;
    if (pdev->vendor == 0x0014 && pdev->device == 0x7a14)
        offset = 0;
    for (unsigned n = 0; offset; ++n) {
        if (n == EHCI_MAX_CAPS) {
            dev_printk(KERN_DEBUG, &pdev->dev, "EHCI: capability loop?\n");
            break;
        }
        u32 cap = 0;
        pci_read_config_dword(pdev, offset, &cap);
        u8 id = u8(cap & 0xff);
        if (id == 1) {
            ehci_bios_handoff(pdev, op, cap, offset);
        } else {
            dev_warn(&pdev->dev, "EHCI: unrecognized capability %02x\n", id);
            if (id == 0)
                break;
        }
        offset = (cap >> 8) & 0xff;
    }

    // Stop the schedules and wait for the controller to halt.
    u32 hcc_sts = reg_read(op, EHCI_USBSTS);
    if (!(hcc_sts & EHCI_USBSTS_HALTED)) {
        reg_write(op, EHCI_USBCMD, reg_read(op, EHCI_USBCMD) & ~EHCI_USBCMD_RUN);
        for (int wait = 20; wait > 0; --wait) {
            reg_write(op, EHCI_USBSTS, 0x3f);
            udelay(100);
            hcc_sts = reg_read(op, EHCI_USBSTS);
            if (hcc_sts == 0xffffffff || (hcc_sts & EHCI_USBSTS_HALTED))
                break;
        }
    }
    reg_write(op, EHCI_USBINTR, 0);
    reg_write(op, EHCI_USBSTS, 0x3f);
    iounmap(base);
}

// ---- xHCI ------------------------------------------------------------------

constexpr unsigned XHCI_HCC_PARAMS1 = 0x10;
constexpr unsigned XHCI_OP_USBCMD = 0x00;
constexpr unsigned XHCI_OP_USBSTS = 0x04;
constexpr u32 XHCI_EXT_CAPS_LEGACY = 1;
constexpr u32 XHCI_HC_BIOS_OWNED = 1u << 16;
constexpr u32 XHCI_HC_OS_OWNED = 1u << 24;
constexpr u32 XHCI_LEGACY_DISABLE_SMI = 0x000e1fee;  // keeps only the bits that are not SMI enables
constexpr u32 XHCI_LEGACY_SMI_EVENTS = 0xe0000000;   // the three event bits, written one to clear
constexpr u32 XHCI_CMD_RUN = 1u << 0;
constexpr u32 XHCI_CMD_EIE = 1u << 2;
constexpr u32 XHCI_CMD_HSEIE = 1u << 3;
constexpr u32 XHCI_CMD_EWE = 1u << 10;
constexpr u32 XHCI_STS_HALT = 1u << 0;
constexpr u32 XHCI_STS_CNR = 1u << 11;
constexpr unsigned XHCI_MAX_HALT_USEC = 32000;

// The offset of the legacy-support capability: > 0 found, 0 none, -1 when
// the walk would leave the BAR.
long xhci_find_legacy_cap(void __iomem* base, unsigned long len)
{
    if (len < XHCI_HCC_PARAMS1 + 4)
        return -1;
    u32 hcc = reg_read(base, XHCI_HCC_PARAMS1);
    if (hcc == 0xffffffff || !(hcc >> 16))
        return 0;
    unsigned long offset = (hcc >> 16) << 2;
    for (;;) {
        // Bound-check before each read: a next pointer past BAR 0 must not
        // be followed outside the mapping.
        if (offset + 4 > len)
            return -1;
        u32 val = reg_read(base, unsigned(offset));
        if (val == 0xffffffff)
            return 0;
        if ((val & 0xff) == XHCI_EXT_CAPS_LEGACY)
            return long(offset);
        unsigned next = (val >> 8) & 0xff;
        if (!next)
            return 0;
        offset += next << 2;
    }
}

void quirk_usb_handoff_xhci(pci_dev* pdev)
{
    if (!bar0_mem_enabled(pdev))
        return;
    unsigned long len = static_cast<unsigned long>(pci_resource_len(pdev, 0));
    void __iomem* base = ioremap(phys_addr_t(pci_resource_start(pdev, 0)), len);
    if (!base)
        return;

    long ext = xhci_find_legacy_cap(base, len);
    unsigned cap_length = reg_read8(base, 0);
    if (ext < 0 || cap_length + XHCI_OP_USBSTS + 4 > len) {
        dev_warn(&pdev->dev, "xHCI controller failing to respond\n");
        iounmap(base);
        return;
    }
    if (ext > 0) {
        unsigned off = unsigned(ext);
        u32 val = reg_read(base, off);
        if ((pdev->vendor == 0x104c && pdev->device == 0x8241) || (pdev->vendor == 0x1912 && pdev->device == 0x0014)) {
            // These never hand over: take the controller outright.
            reg_write(base, off, (val | XHCI_HC_OS_OWNED) & ~XHCI_HC_BIOS_OWNED);
        } else if (val & XHCI_HC_BIOS_OWNED) {
            reg_write(base, off, val | XHCI_HC_OS_OWNED);
            if (handshake(base, off, XHCI_HC_BIOS_OWNED, 0, 1000000, 10)) {
                dev_warn(&pdev->dev, "xHCI BIOS handoff failed (BIOS bug ?) %08x\n", val);
                reg_write(base, off, val & ~XHCI_HC_BIOS_OWNED);
            }
        }
        // Every SMI enable off, the SMI events cleared.
        u32 ctl = reg_read(base, off + 4);
        reg_write(base, off + 4, (ctl & XHCI_LEGACY_DISABLE_SMI) | XHCI_LEGACY_SMI_EVENTS);
    }

    if (pdev->vendor == 0x8086)
        usb_enable_intel_xhci_ports(pdev);

    void __iomem* op = static_cast<char __iomem*>(base) + cap_length;
    if (handshake(op, XHCI_OP_USBSTS, XHCI_STS_CNR, 0, 5000000, 10))
        dev_warn(&pdev->dev, "xHCI HW not ready after 5 sec (HC bug?) status = 0x%x\n", reg_read(op, XHCI_OP_USBSTS));

    u32 cmd = reg_read(op, XHCI_OP_USBCMD);
    reg_write(op, XHCI_OP_USBCMD, cmd & ~(XHCI_CMD_RUN | XHCI_CMD_EIE | XHCI_CMD_HSEIE | XHCI_CMD_EWE));
    if (handshake(op, XHCI_OP_USBSTS, XHCI_STS_HALT, XHCI_STS_HALT, XHCI_MAX_HALT_USEC, 125))
        dev_warn(&pdev->dev, "xHCI HW did not halt within %d usec status = 0x%x\n", XHCI_MAX_HALT_USEC,
                 reg_read(op, XHCI_OP_USBSTS));
    iounmap(base);
}

// The bus's parent device's node, as the host bridge describes it.
const device_node* bus_parent_node(const pci_dev* pdev)
{
    const device* parent = pdev->bus ? pdev->bus->dev.parent : nullptr;
    return parent ? parent->of_node : nullptr;
}

void quirk_usb_early_handoff(pci_dev* pdev)
{
    // A virtual controller whose registers are not real hardware.
    if (pdev->vendor == 0x184e)
        return;
    // This controller's firmware is loaded by the host bridge's own set-up.
    if (pdev->vendor == 0x1106 && pdev->device == 0x3483 &&
        of_device_is_compatible(bus_parent_node(pdev), "brcm,bcm2711-pcie"))
        return;
    if (pdev->class_ != CLASS_UHCI && pdev->class_ != CLASS_OHCI && pdev->class_ != CLASS_EHCI &&
        pdev->class_ != CLASS_XHCI)
        return;
    if (pci_enable_device(pdev) < 0) {
        dev_warn(&pdev->dev, "Can't enable PCI device, BIOS handoff failed.\n");
        return;
    }
    if (pdev->class_ == CLASS_UHCI)
        quirk_usb_handoff_uhci(pdev);
    else if (pdev->class_ == CLASS_OHCI)
        quirk_usb_handoff_ohci(pdev);
    else if (pdev->class_ == CLASS_EHCI)
        quirk_usb_disable_ehci(pdev);
    else
        quirk_usb_handoff_xhci(pdev);
    pci_disable_device(pdev);
}

// ---- AMD chipsets --------------------------------------------------------

enum amd_chipset_gen {
    NOT_AMD_CHIPSET = 0,
    AMD_CHIPSET_SB600,
    AMD_CHIPSET_SB700,
    AMD_CHIPSET_SB800,
    AMD_CHIPSET_HUDSON2,
    AMD_CHIPSET_BOLTON,
    AMD_CHIPSET_YANGTZE,
    AMD_CHIPSET_TAISHAN,
    AMD_CHIPSET_UNKNOWN,
};

struct amd_chipset_info {
    pci_dev* nb_dev;
    pci_dev* smbus_dev;
    int nb_type;
    amd_chipset_gen gen;
    u8 rev;
    int isoc_reqs;
    int probe_count;
    bool need_pll_quirk;
};

amd_chipset_info amd_chipset;
raw_spinlock_t amd_lock;

// Finds the southbridge by its SMBus function: false when it is not AMD.
bool amd_chipset_sb_type_init(amd_chipset_info* info)
{
    info->gen = NOT_AMD_CHIPSET;
    info->smbus_dev = pci_get_device(0x1002, 0x4385, nullptr);
    if (info->smbus_dev) {
        u8 rev = info->smbus_dev->revision;
        info->gen = rev >= 0x10 && rev <= 0x1f   ? AMD_CHIPSET_SB600
                    : rev >= 0x30 && rev <= 0x3f ? AMD_CHIPSET_SB700
                    : rev >= 0x40 && rev <= 0x4f ? AMD_CHIPSET_SB800
                                                 : AMD_CHIPSET_UNKNOWN;
    } else if ((info->smbus_dev = pci_get_device(0x1022, 0x780b, nullptr))) {
        u8 rev = info->smbus_dev->revision;
        info->gen = rev >= 0x11 && rev <= 0x14   ? AMD_CHIPSET_HUDSON2
                    : rev >= 0x15 && rev <= 0x18 ? AMD_CHIPSET_BOLTON
                    : rev >= 0x39 && rev <= 0x3a ? AMD_CHIPSET_YANGTZE
                                                 : AMD_CHIPSET_UNKNOWN;
    } else if ((info->smbus_dev = pci_get_device(0x1022, 0x145c, nullptr))) {
        info->gen = AMD_CHIPSET_TAISHAN;
    } else {
        return false;
    }
    info->rev = info->smbus_dev->revision;
    return true;
}

// Takes one use of the chipset record when it is probed already, with its
// answer in *need: true. Otherwise commits `fresh` as the record (its first
// use) when given, with its answer, and returns false.
bool amd_chipset_use(bool* need, const amd_chipset_info* fresh = nullptr)
{
    unsigned long flags = raw_spin_lock_irqsave(&amd_lock);
    bool probed = amd_chipset.probe_count > 0;
    if (probed) {
        amd_chipset.probe_count++;
    } else if (fresh) {
        amd_chipset = *fresh;
        amd_chipset.probe_count = 1;
    }
    *need = amd_chipset.need_pll_quirk;
    raw_spin_unlock_irqrestore(&amd_lock, flags);
    return probed;
}

// The chipset record, probed on first use; whether the PLL quirk applies.
bool usb_amd_find_chipset_info()
{
    bool need;
    if (amd_chipset_use(&need))
        return need;

    amd_chipset_info info = {};
    if (amd_chipset_sb_type_init(&info)) {
        switch (info.gen) {
        case AMD_CHIPSET_SB700:
            info.need_pll_quirk = info.rev <= 0x3b;
            break;
        case AMD_CHIPSET_SB800:
        case AMD_CHIPSET_HUDSON2:
        case AMD_CHIPSET_BOLTON:
            info.need_pll_quirk = true;
            break;
        default:
            info.need_pll_quirk = false;
            break;
        }
        if (!info.need_pll_quirk) {
            pci_dev_put(info.smbus_dev);
            info.smbus_dev = nullptr;
        } else {
            if ((info.nb_dev = pci_get_device(0x1022, 0x9601, nullptr)))
                info.nb_type = 1;
            else if ((info.nb_dev = pci_get_device(0x1022, 0x1510, nullptr)))
                info.nb_type = 2;
            else if ((info.nb_dev = pci_get_device(0x1022, 0x9600, nullptr)))
                info.nb_type = 3;
            printk(KERN_DEBUG "QUIRK: Enable AMD PLL fix\n");
        }
    }

    // Another caller may have probed meanwhile: its answer stands.
    if (amd_chipset_use(&need, &info)) {
        pci_dev_put(info.nb_dev);
        pci_dev_put(info.smbus_dev);
    }
    return need;
}

// The northbridge's index/data pair.
constexpr int NB_PCIE_INDX_ADDR = 0xe0;
constexpr int NB_PCIE_INDX_DATA = 0xe4;
constexpr u32 PCIE_P_CNTL = 0x10040;
constexpr u32 BIF_NB = 0x10002;
constexpr u32 NB_PIF0_PWRDOWN_0 = 0x01100012;
constexpr u32 NB_PIF0_PWRDOWN_1 = 0x01100013;
constexpr u32 pif_regs[] = {NB_PIF0_PWRDOWN_0, NB_PIF0_PWRDOWN_1};

u32 nb_read(pci_dev* nb, u32 addr)
{
    u32 val = 0;
    pci_write_config_dword(nb, NB_PCIE_INDX_ADDR, addr);
    pci_read_config_dword(nb, NB_PCIE_INDX_DATA, &val);
    return val;
}
void nb_write(pci_dev* nb, u32 val) { pci_write_config_dword(nb, NB_PCIE_INDX_DATA, val); }

void usb_amd_quirk_pll(bool disable)
{
    unsigned long flags = raw_spin_lock_irqsave(&amd_lock);
    if (disable) {
        if (++amd_chipset.isoc_reqs > 1)
            goto out;
    } else {
        if (--amd_chipset.isoc_reqs > 0)
            goto out;
    }

    {
        unsigned long addr;
        if (amd_chipset.gen == AMD_CHIPSET_SB800 || amd_chipset.gen == AMD_CHIPSET_HUDSON2 ||
            amd_chipset.gen == AMD_CHIPSET_BOLTON) {
            // The A-link base through the power-management index/data ports.
            port_out8(0xcd6, 0xe0);
            unsigned long lo = port_in8(0xcd7);
            port_out8(0xcd6, 0xe1);
            unsigned long hi = port_in8(0xcd7);
            addr = hi << 8 | lo;
        } else if (amd_chipset.gen == AMD_CHIPSET_SB700 && amd_chipset.rev <= 0x3b) {
            u32 a = 0;
            pci_read_config_dword(amd_chipset.smbus_dev, 0xf0, &a);
            addr = a;
        } else {
            goto out;
        }
        port_out32(addr, 0x30);
        port_out32(addr + 4, 0x40);
        port_out32(addr, 0x34);
        u32 val = port_in32(addr + 4);
        if (disable)
            val = (val & ~0x08u) | (1u << 4) | (1u << 9);
        else
            val = (val | 0x08u) & ~((1u << 4) | (1u << 9));
        port_out32(addr + 4, val);

        pci_dev* nb = amd_chipset.nb_dev;
        if (nb && (amd_chipset.nb_type == 1 || amd_chipset.nb_type == 3)) {
            val = nb_read(nb, PCIE_P_CNTL);
            val &= ~(1u | (1u << 3) | (1u << 4) | (1u << 9) | (1u << 12));
            val |= disable ? (1u << 4) | (1u << 9) : 1u | (1u << 3) | (1u << 12);
            nb_write(nb, val);
            val = nb_read(nb, BIF_NB);
            val = disable ? val & ~(1u << 8) : val | (1u << 8);
            nb_write(nb, val);
        } else if (nb && amd_chipset.nb_type == 2) {
            for (u32 reg : pif_regs) {
                val = nb_read(nb, reg);
                val = disable ? val & ~(0x3fu << 7) : val | (0x3fu << 7);
                nb_write(nb, val);
            }
        }
    }
out:
    raw_spin_unlock_irqrestore(&amd_lock, flags);
}

}  // namespace

DECLARE_PCI_FIXUP_CLASS_FINAL(0xffff, 0xffff, 0x0c03, 8, quirk_usb_early_handoff);

int uhci_check_and_reset_hc(pci_dev* pdev, unsigned long base)
{
    // Legacy support with bits other than the read-only and write-one-to-
    // clear ones: firmware has emulation on.
    u16 legsup = 0;
    pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
    if (legsup & ~(UHCI_USBLEGSUP_RO | UHCI_USBLEGSUP_RWC))
        goto reset_needed;
    {
        u16 cmd = port_in16(base + UHCI_USBCMD);
        if ((cmd & UHCI_USBCMD_RUN) || !(cmd & UHCI_USBCMD_CONFIGURE) || !(cmd & UHCI_USBCMD_EGSM))
            goto reset_needed;
        u16 intr = port_in16(base + UHCI_USBINTR);
        if (intr & ~UHCI_USBINTR_RESUME)
            goto reset_needed;
    }
    return 0;

reset_needed:
    uhci_reset_hc(pdev, base);
    return 1;
}

void uhci_reset_hc(pci_dev* pdev, unsigned long base)
{
    // Legacy support, PIRQ and SMI off; status cleared.
    pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
    port_out16(base + UHCI_USBCMD, UHCI_USBCMD_HCRESET);
    mb();
    udelay(5);
    if (port_in16(base + UHCI_USBCMD) & UHCI_USBCMD_HCRESET)
        dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
    port_out16(base + UHCI_USBINTR, 0);
    port_out16(base + UHCI_USBCMD, 0);
}

bool usb_amd_quirk_pll_check() { return usb_amd_find_chipset_info(); }
void usb_amd_quirk_pll_disable() { usb_amd_quirk_pll(true); }
void usb_amd_quirk_pll_enable() { usb_amd_quirk_pll(false); }

bool usb_amd_hang_symptom_quirk()
{
    usb_amd_find_chipset_info();
    return amd_chipset.gen == AMD_CHIPSET_SB600 ||
           (amd_chipset.gen == AMD_CHIPSET_SB700 && (amd_chipset.rev == 0x3a || amd_chipset.rev == 0x3b));
}

bool usb_amd_prefetch_quirk()
{
    usb_amd_find_chipset_info();
    return amd_chipset.gen == AMD_CHIPSET_SB800;
}

bool usb_hcd_amd_remote_wakeup_quirk(pci_dev*)
{
    usb_amd_find_chipset_info();
    return amd_chipset.gen == AMD_CHIPSET_YANGTZE || amd_chipset.gen == AMD_CHIPSET_TAISHAN;
}

void usb_amd_dev_put()
{
    unsigned long flags = raw_spin_lock_irqsave(&amd_lock);
    amd_chipset.probe_count--;
    if (amd_chipset.probe_count > 0) {
        raw_spin_unlock_irqrestore(&amd_lock, flags);
        return;
    }
    pci_dev* nb = amd_chipset.nb_dev;
    pci_dev* smbus = amd_chipset.smbus_dev;
    amd_chipset = {};
    raw_spin_unlock_irqrestore(&amd_lock, flags);
    pci_dev_put(nb);
    pci_dev_put(smbus);
}

void sb800_prefetch(pci_dev* pdev, int on)
{
    u16 misc = 0;
    pci_read_config_word(pdev, 0x50, &misc);
    pci_write_config_word(pdev, 0x50, on ? u16(misc | 0x0300) : u16(misc & ~0x0300));
}

bool usb_amd_pt_check_port(pci_dev* pdev, int port)
{
    auto read_reg = [pdev](u16 reg) {
        u8 v = 0;
        pci_write_config_word(pdev, 0xe8, reg);
        pci_read_config_byte(pdev, 0xe4, &v);
        return v;
    };
    static constexpr struct {
        u16 reg;
        u8 value;
    } signature[] = {{0xa520, 0x78}, {0xa521, 0x56}, {0xa522, 0x34}, {0xa523, 0x12}};
    for (const auto& s : signature)
        if (read_reg(s.reg) != s.value)
            return false;

    u16 reg;
    int bit;
    switch (pdev->device) {
    case 0x43b9:
    case 0x43ba:
        reg = port > 6 ? 0xb522 : 0xb521;
        bit = port > 6 ? port - 7 : port + 1;
        break;
    case 0x43bb:
        reg = port > 2 ? 0xd521 : 0xd520;
        bit = port > 2 ? port - 3 : port + 5;
        break;
    case 0x43bc:
        reg = port > 3 ? 0xd523 : 0xd522;
        bit = port > 3 ? port - 4 : port + 4;
        break;
    default:
        return false;
    }
    // The port is disabled when its bit is clear; a bit beyond the byte
    // read is never set.
    if (bit < 0 || bit > 7)
        return true;
    return !(read_reg(reg) & (1u << bit));
}

namespace {

constexpr int ASMT_CONTROL_REG = 0xe0;
constexpr u8 ASMT_CONTROL_WRITE_BIT = 0x02;
constexpr int ASMT_DATA_WRITE0_REG = 0xf8;
constexpr int ASMT_DATA_WRITE1_REG = 0xfc;

int usb_asmedia_wait_write(pci_dev* pdev)
{
    for (int retry = 1000; retry > 0; --retry) {
        u8 value = 0;
        pci_read_config_byte(pdev, ASMT_CONTROL_REG, &value);
        if (value == 0xff) {
            dev_err(&pdev->dev, "%s: check_ready ERROR\n", __func__);
            return -EIO;
        }
        if (!(value & ASMT_CONTROL_WRITE_BIT))
            return 0;
        udelay(50);
    }
    dev_warn(&pdev->dev, "%s: check_write_ready timeout\n", __func__);
    return -ETIMEDOUT;
}

}  // namespace

void usb_asmedia_modifyflowcontrol(pci_dev* pdev)
{
    if (usb_asmedia_wait_write(pdev))
        return;
    pci_write_config_dword(pdev, ASMT_DATA_WRITE0_REG, 0x00010423);
    pci_write_config_dword(pdev, ASMT_DATA_WRITE1_REG, 0x0000fa30);
    pci_write_config_byte(pdev, ASMT_CONTROL_REG, ASMT_CONTROL_WRITE_BIT);
    if (usb_asmedia_wait_write(pdev))
        return;
    pci_write_config_dword(pdev, ASMT_DATA_WRITE0_REG, 0x000000ba);
    pci_write_config_dword(pdev, ASMT_DATA_WRITE1_REG, 0);
    pci_write_config_byte(pdev, ASMT_CONTROL_REG, ASMT_CONTROL_WRITE_BIT);
}

void usb_enable_intel_xhci_ports(pci_dev* xhci_pdev)
{
    if (xhci_pdev->subsystem_vendor == 0x104d && xhci_pdev->subsystem_device == 0x90a8)
        return;
    // Only with an Intel EHCI controller to take the ports from.
    bool ehci_found = false;
    pci_dev* companion = nullptr;
    while ((companion = pci_get_class(CLASS_EHCI, companion)))
        if (companion->vendor == 0x8086) {
            ehci_found = true;
            pci_dev_put(companion);
            break;
        }
    if (!ehci_found)
        return;

    u32 mask = 0;
    pci_read_config_dword(xhci_pdev, 0xdc, &mask);
    pci_write_config_dword(xhci_pdev, 0xd8, mask);
    pci_read_config_dword(xhci_pdev, 0xd8, &mask);
    pci_read_config_dword(xhci_pdev, 0xd4, &mask);
    pci_write_config_dword(xhci_pdev, 0xd0, mask);
    pci_read_config_dword(xhci_pdev, 0xd0, &mask);
}

void usb_disable_xhci_ports(pci_dev* xhci_pdev)
{
    pci_write_config_dword(xhci_pdev, 0xd8, 0);
    pci_write_config_dword(xhci_pdev, 0xd0, 0);
}

EXPORT_SYMBOL(sb800_prefetch);
EXPORT_SYMBOL(usb_amd_dev_put);
EXPORT_SYMBOL(usb_amd_hang_symptom_quirk);
EXPORT_SYMBOL(usb_amd_prefetch_quirk);
EXPORT_SYMBOL(usb_amd_pt_check_port);
EXPORT_SYMBOL(usb_amd_quirk_pll_check);
EXPORT_SYMBOL(usb_amd_quirk_pll_disable);
EXPORT_SYMBOL(usb_amd_quirk_pll_enable);
EXPORT_SYMBOL(usb_asmedia_modifyflowcontrol);
EXPORT_SYMBOL(usb_disable_xhci_ports);
EXPORT_SYMBOL(usb_enable_intel_xhci_ports);
EXPORT_SYMBOL(usb_hcd_amd_remote_wakeup_quirk);

}  // namespace orvek
