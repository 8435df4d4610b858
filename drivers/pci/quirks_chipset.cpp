// Fixups for chipsets that firmware left in an unsuitable state: register
// corrections, functions made visible again, the I/O regions south bridges
// decode outside their BARs, and the limits on direct transfers between
// devices that bus-mastering drivers consult.
#include "quirks.h"

#include "pci.h"

#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/export.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/printk.h>

namespace orvek {

// Corrects PCI chipsets by reading a configuration register, testing a bit or an ID, and then
// writing the register back or recording the result in the pci_dev. A few variables tie together
// functions that otherwise stand alone. pci_pci_problems, exported here, collects transfer-limit
// bits, and nothing below clears one. quirk_via_bridge sets the device range quirk_via_vlink
// tests, so it has to run first; asus_hides_smbus_hostbridge must likewise run before the
// functions that check asus_hides_smbus. asus_rcba_base carries a mapping from the ICH6 suspend
// step to the resume step.
unsigned int pci_pci_problems;
EXPORT_SYMBOL(pci_pci_problems);

namespace {

constexpr u16 PCI_VENDOR_ID_VIA = 0x1106;
constexpr u16 PCI_COMMAND_FAST_BACK = 0x200;

// The devices behind a VIA south bridge's internal link, by device number.
int via_vlink_dev_lo = -1;
// Upper end of an inclusive range. It stays 18 for bridges where quirk_via_bridge sets only the
// lower end; for device 0x0686 both ends become the bridge's own slot. While the lower end is
// still -1, quirk_via_vlink does nothing.
int via_vlink_dev_hi = 18;

// Set when the board hides the south bridge's SMBus function.
bool asus_hides_smbus;
// Mapping of a 0x4000-byte register block: made by asus_hides_smbus_lpc_ich6_suspend, released and
// set back to null by asus_hides_smbus_lpc_ich6_resume. Null means no mapping is held, and both
// resume steps return early on it.
void __iomem* asus_rcba_base;

// ---- Legacy I/O regions ---------------------------------------------------------

// The region a south bridge decodes at the 16-bit register pos, size bytes
// long, claimed in resource slot nr under name.
void quirk_io_region(pci_dev* dev, int port, unsigned size, int nr, const char* name)
{
    u16 region;
    pci_read_config_word(dev, u16(port), &region);
    // Drops the bits below size, so size has to be a power of two. A register holding 0x1001 with
    // size 64 gives 0x1000. If nothing is left, no region was programmed and the resource slot is
    // not touched.
    region &= u16(~(size - 1));
    if (!region)
        return;
    resource* res = &dev->resource[nr];
    res->name = pci_name(dev);
    res->flags = IORESOURCE_IO;
    // The end is inclusive: 0x1000 with size 64 covers 0x1000 to 0x103f. The register holds a bus
    // address, so it is converted to a CPU-side resource before it is claimed.
    pci_bus_region bus_region = {region, u64(region) + size - 1};
    pcibios_bus_to_resource(dev->bus, res, &bus_region);
    // pci_claim_resource returns zero on success, so the message appears only when the region was
    // really reserved.
    if (!pci_claim_resource(dev, nr))
        pci_info(dev, "quirk: %pR claimed by %s\n", res, name);
}

// A fixed I/O BAR whose register holds an address the header misdescribes.
void quirk_io(pci_dev* dev, int pos, unsigned size, const char* name)
{
    u32 region;
    pci_read_config_dword(dev, u16(PCI_BASE_ADDRESS_0 + (pos << 2)), &region);
    if (!region)
        return;
    resource* res = &dev->resource[pos];
    res->name = pci_name(dev);
    // The BAR's low flag bits are taken here, before region is rounded down to a multiple of size;
    // the other way round they would be lost.
    res->flags = region & ~PCI_BASE_ADDRESS_IO_MASK;
    // IORESOURCE_PCI_FIXED marks the range as one that resource assignment must not move, since
    // the device decodes it at a fixed place.
    res->flags |= IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_SIZEALIGN;
    region &= ~(size - 1);
    pci_bus_region bus_region = {region, u64(region) + size - 1};
    pcibios_bus_to_resource(dev->bus, res, &bus_region);
    pci_info(dev, "[Firmware Bug]: %s %pR: %s quirk\n", pci_resource_name(dev, unsigned(pos)), res, name);
}

// The decoded size: halved from size while the half is not wholly inside
// the mask of address bits the device ignores.
u32 piix4_size(u32 size, u32 mask)
{
    for (;;) {
        u32 bit = size >> 1;
        // From size 16, mask 3 rejects 8 and 4, accepts 2 and returns 4; mask 15 accepts 8 at once
        // and returns 16. Mask 0 goes down to size 1, where the half is 0 and passes for any mask,
        // so the loop always ends.
        if ((bit & mask) == bit)
            return size;
        size = bit;
    }
}

// A PIIX4 device resource decoded at a dword register: reported, not
// claimed. The 4-bit mask says which low address bits are ignored.
void piix4_io_quirk(pci_dev* dev, const char* name, unsigned int port, unsigned int enable)
{
    u32 devres;
    pci_read_config_dword(dev, u16(port), &devres);
    // All bits of enable must be set: with 3 << 21, one of the two bits alone does not count as
    // enabled.
    if ((devres & enable) != enable)
        return;
    // Bits 16 to 19 hold the mask and the low 16 bits the port. A value of 0x00630200 has mask 3
    // and base 0x0200, so piix4_size returns 4 and the range is logged as 0200-0203.
    u32 mask = (devres >> 16) & 15;
    u32 base = devres & 0xffff;
    u32 size = 16;
    size = piix4_size(size, mask);
    // size is a power of two, so -size is a mask that clears exactly the address bits below it.
    base &= -size;
    pci_info(dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

// Memory counterpart of piix4_io_quirk: it logs the range and claims nothing.
void piix4_mem_quirk(pci_dev* dev, const char* name, unsigned int port, unsigned int enable)
{
    u32 devres;
    pci_read_config_dword(dev, u16(port), &devres);
    if ((devres & enable) != enable)
        return;
    u32 base = devres & 0xffff0000;
    u32 mask = (devres & 0x3f) << 16;
    // The mask reaches only bits 16 to 21, so this starting value is halved at least once. A full
    // mask of 0x3f ends at 64 << 16, a 4 MB range.
    u32 size = 128 << 16;
    size = piix4_size(size, mask);
    base &= -size;
    pci_info(dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

// Shared by the ICH6 and ICH7 fixups. Each base register counts only when the enable bit in its
// separate control byte is set; otherwise the address in it is ignored and the resource slot left
// as it was.
void ich6_lpc_acpi_gpio(pci_dev* dev)
{
    u8 enable;
    pci_read_config_byte(dev, 0x44, &enable);
    if (enable & 0x80)
        quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
    pci_read_config_byte(dev, 0x4c, &enable);
    if (enable & 0x10)
        quirk_io_region(dev, 0x48, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

// Logs one decode window and claims nothing; bit 0 of the register is the enable. dynsize picks
// between two fixed layouts: nonzero means 128 bytes on a 128-byte boundary, zero 16 bytes on a
// 16-byte boundary. With dynsize 1, 0x0a81 is logged as 0a80-0aff.
void ich6_lpc_generic_decode(pci_dev* dev, unsigned int reg, const char* name, int dynsize)
{
    u32 val;
    pci_read_config_dword(dev, u16(reg), &val);
    if (!(val & 1))
        return;
    u32 base, size;
    if (dynsize) {
        base = val & 0xff80;
        size = 128;
    } else {
        base = val & 0xfff0;
        size = 16;
    }
    pci_info(dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void ich7_lpc_generic_decode(pci_dev* dev, unsigned int reg, const char* name)
{
    u32 val;
    pci_read_config_dword(dev, u16(reg), &val);
    if (!(val & 1))
        return;
    u32 base = val & 0xfffc;
    // Register bits 18 to 23 become mask bits 2 to 7, and the two lowest are forced on because the
    // base has dword granularity. 0x00fc0801 is logged as port 0800 with mask 00ff.
    u32 mask = ((val >> 16) & 0xfc) | 3;
    pci_info(dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

// A transfer-limit bit: logged and set once.
void set_pci_problem(pci_dev* dev, unsigned bit, unsigned extra, const char* msg)
{
    // Only bit is tested, so extra goes in without a message of its own. After quirk_alimagik has
    // set PCIPCI_TRITON as its extra, a later quirk_triton neither logs nor changes anything.
    if (pci_pci_problems & bit)
        return;
    pci_info(dev, "%s", msg);
    pci_pci_problems |= bit | extra;
}

}  // namespace

void quirk_ali7101_acpi(pci_dev* dev)
{
    quirk_io_region(dev, 0xe0, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
    quirk_io_region(dev, 0xe2, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

// Claims the ACPI and SMB regions, but only logs device resources B to J.
void quirk_piix4_acpi(pci_dev* dev)
{
    quirk_io_region(dev, 0x40, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
    quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
    u32 res_a;
    pci_read_config_dword(dev, 0x5c, &res_a);
    piix4_io_quirk(dev, "PIIX4 devres B", 0x60, 3 << 21);
    piix4_io_quirk(dev, "PIIX4 devres C", 0x64, 3 << 21);
    if (res_a & (1 << 29)) {
        piix4_io_quirk(dev, "PIIX4 devres E", 0x68, 1 << 20);
        piix4_mem_quirk(dev, "PIIX4 devres F", 0x6c, 1 << 7);
    }
    if (res_a & (1 << 30)) {
        piix4_io_quirk(dev, "PIIX4 devres G", 0x70, 1 << 20);
        piix4_mem_quirk(dev, "PIIX4 devres H", 0x74, 1 << 7);
    }
    piix4_io_quirk(dev, "PIIX4 devres I", 0x78, 1 << 20);
    piix4_io_quirk(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}

// Works like ich6_lpc_acpi_gpio with other registers: bit 4 of byte 0x44 enables the first region
// here, where the ICH6 helper tests bit 7, and the GPIO pair sits at 0x58 and 0x5c.
void quirk_ich4_lpc_acpi(pci_dev* dev)
{
    u8 enable;
    pci_read_config_byte(dev, 0x44, &enable);
    if (enable & 0x10)
        quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
    pci_read_config_byte(dev, 0x5c, &enable);
    if (enable & 0x10)
        quirk_io_region(dev, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}

void quirk_ich6_lpc(pci_dev* dev)
{
    ich6_lpc_acpi_gpio(dev);
    ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 1);
    ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 0);
}

void quirk_ich7_lpc(pci_dev* dev)
{
    ich6_lpc_acpi_gpio(dev);
    ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
    ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
    ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
    ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}

void quirk_vt8235_acpi(pci_dev* dev)
{
    quirk_io_region(dev, 0x88, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
    quirk_io_region(dev, 0xd0, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

void quirk_vt82c586_acpi(pci_dev* dev)
{
    if (dev->revision & 0x10)
        quirk_io_region(dev, 0x48, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}

// The first bridge slot is left to quirk_vt82c586_acpi, which fills it only when bit 4 of the
// revision is set. The two regions here use the next slots and do not depend on the revision.
void quirk_vt82c686_acpi(pci_dev* dev)
{
    quirk_vt82c586_acpi(dev);
    quirk_io_region(dev, 0x70, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
    quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

// The CS5536's ISA bridge reports its fixed I/O ranges with wrong sizes.
void quirk_cs5536_vsa(pci_dev* dev)
{
    static const char* name = "CS5536 ISA bridge";
    // BAR 0 is 8 bytes long in a correct header, so any other length means the header is wrong and
    // all three BARs are rebuilt with known sizes. Once BAR 0 is rebuilt, a second call finds
    // length 8 and does nothing.
    if (pci_resource_len(dev, 0) != 8) {
        quirk_io(dev, 0, 8, name);
        quirk_io(dev, 1, 256, name);
        quirk_io(dev, 2, 64, name);
        pci_info(dev, "%s bug detected (incorrect header); workaround applied\n", name);
    }
}

void quirk_ati_exploding_mce(pci_dev* dev)
{
    pci_info(dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
    // Holding the ports keeps code that asks for regions from probing them. 0x0c ports from 0x3b0
    // end at 0x3bb; the second call takes the single port 0x3d3. Nothing here gives them back.
    request_region(0x3b0, 0x0c, "RadeonIGP");
    request_region(0x3d3, 0x01, "RadeonIGP");
}

void quirk_tigerpoint_bm_sts(pci_dev* dev)
{
    u32 pmbase;
    pci_read_config_dword(dev, 0x40, &pmbase);
    pmbase &= 0xff80;
    u16 pm1a;
    if (!arch_port_read16(pmbase, &pm1a))
        pm1a = 0xffff;
    if (pm1a & 0x10) {
        pci_info(dev, "[Firmware Bug]: Tiger Point LPC.BM_STS cleared\n");
        // Status bits in this register are cleared by writing one, so only bit 4 is written.
        // Writing pm1a back would also clear other events that happen to be pending.
        arch_port_write16(pmbase, 0x0010);
    }
}

// ---- Limits on direct transfers ---------------------------------------------------

void quirk_nopcipci(pci_dev* dev) { set_pci_problem(dev, PCIPCI_FAIL, 0, "Disabling direct PCI/PCI transfers\n"); }

void quirk_triton(pci_dev* dev) { set_pci_problem(dev, PCIPCI_TRITON, 0, "Limiting direct PCI/PCI transfers\n"); }

void quirk_natoma(pci_dev* dev) { set_pci_problem(dev, PCIPCI_NATOMA, 0, "Limiting direct PCI/PCI transfers\n"); }

void quirk_viaetbf(pci_dev* dev) { set_pci_problem(dev, PCIPCI_VIAETBF, 0, "Limiting direct PCI/PCI transfers\n"); }

void quirk_vsfx(pci_dev* dev) { set_pci_problem(dev, PCIPCI_VSFX, 0, "Limiting direct PCI/PCI transfers\n"); }

void quirk_alimagik(pci_dev* dev)
{
    set_pci_problem(dev, PCIPCI_ALIMAGIK, PCIPCI_TRITON, "Limiting direct PCI/PCI transfers\n");
}

void quirk_nopciamd(pci_dev* dev)
{
    u8 rev;
    pci_read_config_byte(dev, PCI_CLASS_REVISION, &rev);
    // Only revision 0x13 is affected. The bit is ORed in, so limits recorded by other fixups stay.
    if (rev == 0x13) {
        pci_info(dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
        pci_pci_problems |= PCIAGP_FAIL;
    }
}

// ---- Chipset register fixes ---------------------------------------------------------

void quirk_passive_release(pci_dev* dev)
{
    pci_dev* d = nullptr;
    // pci_get_device drops the reference on the device passed in and takes one on the next, so
    // running until null leaves none held; leaving the loop early would leak one. dev itself is
    // not touched and only triggers the scan.
    while ((d = pci_get_device(PCI_VENDOR_ID_INTEL, 0x7000, d))) {
        u8 dlc;
        pci_read_config_byte(d, 0x82, &dlc);
        if (!(dlc & 1 << 1)) {
            pci_info(d, "PIIX3: Enabling Passive Release\n");
            dlc |= 1 << 1;
            pci_write_config_byte(d, 0x82, dlc);
        }
    }
}

void quirk_mediagx_master(pci_dev* dev)
{
    u8 reg;
    pci_read_config_byte(dev, 0x41, &reg);
    if (reg & 2) {
        reg &= u8(~2u);
        pci_info(dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
        pci_write_config_byte(dev, 0x41, reg);
    }
}

namespace {

// Whether a VIA south bridge of device id with a revision in [lo, hi]
// exists; *any is set when one of that id exists at all.
bool via_bridge_in(u16 id, u8 lo, u8 hi, bool* any)
{
    pci_dev* p = pci_get_device(PCI_VENDOR_ID_VIA, id, nullptr);
    *any = p != nullptr;
    // Only the first device with this ID is looked at. Its revision has to be read before
    // pci_dev_put, because the reference is what keeps p valid.
    bool in = p && p->revision >= lo && p->revision <= hi;
    pci_dev_put(p);
    return in;
}

}  // namespace

// Some VIA south bridges hang a bus master under a long PCI latency unless
// the north bridge's byte 0x76 is set up the other way.
void quirk_vialatency(pci_dev* dev)
{
    bool any;
    // The 0x8231 is tried only when no 0x0686 exists. A 0x0686 of revision 0x41 leads straight to
    // the register change, while one of revision 0x43 ends the function without looking further.
    if (!via_bridge_in(0x0686, 0x40, 0x42, &any)) {
        if (any)
            return;
        if (!via_bridge_in(0x8231, 0x10, 0x12, &any))
            return;
    }
    u8 busarb;
    pci_read_config_byte(dev, 0x76, &busarb);
    busarb &= u8(~(1u << 5));
    busarb |= 1 << 4;
    pci_write_config_byte(dev, 0x76, busarb);
    pci_info(dev, "Applying VIA southbridge workaround\n");
}

void quirk_via_cx700_pci_parking_caching(pci_dev* dev)
{
    // Only on the CX700 itself, which has two of these functions.
    pci_dev* first = pci_get_device(PCI_VENDOR_ID_VIA, 0x3104, nullptr);
    if (!first)
        return;
    // pci_get_device releases the device it starts from, so it is given an extra reference to
    // consume. The pci_dev_put that follows releases the original one, which keeps the count
    // balanced.
    pci_dev* second = pci_get_device(PCI_VENDOR_ID_VIA, 0x3104, pci_dev_get(first));
    pci_dev_put(first);
    if (!second)
        return;
    pci_dev_put(second);
    u8 b;
    // Zero means the read succeeded, and only then is b meaningful. Bit 6 is known to be set at
    // this point, so the XOR clears it and leaves the other bits alone.
    if (pci_read_config_byte(dev, 0x76, &b) == 0 && (b & 0x40)) {
        pci_write_config_byte(dev, 0x76, b ^ 0x40);
        pci_info(dev, "Disabling VIA CX700 PCI parking\n");
    }
    if (pci_read_config_byte(dev, 0x72, &b) == 0 && b != 0) {
        pci_write_config_byte(dev, 0x72, 0x0);
        pci_write_config_byte(dev, 0x75, 0x1);
        pci_write_config_byte(dev, 0x77, 0x0);
        pci_info(dev, "Disabling VIA CX700 PCI caching\n");
    }
}

void quirk_vt82c598_id(pci_dev* dev)
{
    // The write has to come first: the device ID is read again after it, so that dev->device
    // agrees with what the device now reports.
    pci_write_config_byte(dev, 0xfc, 0);
    pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}

// Sets the range for quirk_via_vlink from the bridge's ID. An ID not listed leaves the range
// unchanged, and if several bridges match, the last one decides.
void quirk_via_bridge(pci_dev* dev)
{
    switch (dev->device) {
    case 0x0686:
        via_vlink_dev_lo = int(PCI_SLOT(dev->devfn));
        via_vlink_dev_hi = int(PCI_SLOT(dev->devfn));
        break;
    case 0x3227:
    case 0x3337:
        via_vlink_dev_lo = 15;
        break;
    case 0x3177:
        via_vlink_dev_lo = 16;
        break;
    case 0x3074:
    case 0x3109:
    case 0x3147:
    case 0x8231:
        via_vlink_dev_lo = 17;
        break;
    }
}

// Devices behind the VIA internal link take their interrupt from the
// Interrupt Line register, which must hold the routed number.
void quirk_via_vlink(pci_dev* dev)
{
    if (via_vlink_dev_lo == -1)
        return;
    int new_irq = int(dev->irq);
    // Only 1 to 15, the legacy interrupt numbers, are written to the register; 0 means the device
    // has no interrupt.
    if (!new_irq || new_irq > 15)
        return;
    int slot = int(PCI_SLOT(dev->devfn));
    // Both ends are included. With a lower end of 17 and an upper end of 18, only slots 17 and 18
    // on bus 0 get past this test.
    if (dev->bus->number != 0 || slot > via_vlink_dev_hi || slot < via_vlink_dev_lo)
        return;
    u8 irq;
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
    if (new_irq != irq) {
        pci_info(dev, "VIA VLink IRQ fixup, from %d to %d\n", irq, new_irq);
        udelay(15);
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, u8(new_irq));
    }
}

void quirk_via_acpi(pci_dev* d)
{
    u8 irq;
    pci_read_config_byte(d, 0x42, &irq);
    irq &= 0xf;
    // Zero means nothing is routed, and 2 is the cascade input of the legacy interrupt
    // controllers, which no device can use. In both cases dev->irq keeps its value.
    if (irq && irq != 2)
        d->irq = irq;
}

void quirk_xio2000a(pci_dev* dev)
{
    pci_warn(dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
    if (!dev->subordinate)
        return;
    // The list holds the devices directly on the secondary bus; devices behind a further bridge
    // are not visited.
    for (pci_dev& pdev : list_entries<&pci_dev::bus_list>(&dev->subordinate->devices)) {
        u16 command;
        pci_read_config_word(&pdev, PCI_COMMAND, &command);
        if (command & PCI_COMMAND_FAST_BACK)
            pci_write_config_word(&pdev, PCI_COMMAND, command & u16(~PCI_COMMAND_FAST_BACK));
    }
}

void quirk_amd_ordering(pci_dev* dev)
{
    u32 pcic;
    pci_read_config_dword(dev, 0x4c, &pcic);
    // Both bits must be set, so a value with only one of them still counts as not enabled.
    // Register 0x84 is changed on this path only: if 0x4c is already right, it is left alone.
    if ((pcic & 6) != 6) {
        pcic |= 6;
        pci_warn(dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
        pci_write_config_dword(dev, 0x4c, pcic);
        pci_read_config_dword(dev, 0x84, &pcic);
        pcic |= 1 << 23;
        pci_write_config_dword(dev, 0x84, pcic);
    }
}

void quirk_cardbus_legacy(pci_dev* dev) { pci_write_config_dword(dev, 0x44, 0); }

void quirk_amd_8131_mmrbc(pci_dev* dev)
{
    if (dev->subordinate && dev->revision <= 0x12) {
        pci_info(dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
        // The limit is recorded on the secondary bus because it concerns the devices behind the
        // bridge, not the bridge itself.
        dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
    }
}

void quirk_disable_pxb(pci_dev* pdev)
{
    if (pdev->revision != 0x04)
        return;
    u16 config;
    pci_read_config_word(pdev, 0x40, &config);
    if (config & (1 << 6)) {
        config &= u16(~(1u << 6));
        pci_write_config_word(pdev, 0x40, config);
        pci_info(pdev, "C0 revision 450NX. Disabling PCI restreaming\n");
    }
}

// SB600/SB700 SATA in IDE mode: switched to AHCI.
void quirk_amd_ide_mode(pci_dev* pdev)
{
    u8 tmp;
    pci_read_config_byte(pdev, PCI_CLASS_DEVICE, &tmp);
    if (tmp == 0x01) {
        // tmp now holds byte 0x40 instead of the subclass. Bit 0 is set around the writes to class
        // bytes 0x09 and 0x0a, and the original value goes back last, so the order matters. The
        // cached class_ then matches the bytes written: subclass 6, interface 1.
        pci_read_config_byte(pdev, 0x40, &tmp);
        pci_write_config_byte(pdev, 0x40, tmp | 1);
        pci_write_config_byte(pdev, 0x09, 1);
        pci_write_config_byte(pdev, 0x0a, 6);
        pci_write_config_byte(pdev, 0x40, tmp);
        pdev->class_ = 0x010601;
        pci_info(pdev, "set SATA to AHCI mode\n");
    }
}

void quirk_svwks_csb5ide(pci_dev* pdev)
{
    u8 prog;
    pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
    // Acts when either bit is set, and so also when both are, unlike quirk_ide_samemode, which
    // leaves a matching pair alone.
    if (prog & 5) {
        prog &= u8(~5u);
        pdev->class_ &= ~5u;
        pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
    }
}

void quirk_ide_samemode(pci_dev* pdev)
{
    u8 prog;
    pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
    // Bits 0 and 2 tell whether the primary and secondary channel run in native mode. 0x85 has
    // both and stays; 0x81 has only one, so both are cleared and 0x80 is written. The interface
    // byte is the low byte of class_, hence the same mask there.
    if (((prog & 1) && !(prog & 4)) || ((prog & 4) && !(prog & 1))) {
        pci_info(pdev, "IDE mode mismatch; forcing legacy mode\n");
        prog &= u8(~5u);
        pdev->class_ &= ~5u;
        pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
    }
}

void quirk_jmicron_ata(pci_dev* pdev)
{
    if (PCI_FUNC(pdev->devfn))
        return;
    u32 conf1, conf5;
    pci_read_config_dword(pdev, 0x40, &conf1);
    pci_read_config_dword(pdev, 0x80, &conf5);
    conf1 &= ~0x00cff302u;
    conf5 &= ~(1u << 24);
    switch (pdev->device) {
    case 0x2360:
    case 0x2362:
    case 0x2364:
        conf1 |= 0x0002a100;
        break;
    case 0x2365:
    case 0x2366:
        // These two IDs need bit 24, cleared above, set again, and also the 0x40 value of the next
        // group, which is why the case falls through.
        conf5 |= 1u << 24;
        [[fallthrough]];
    case 0x2361:
    case 0x2363:
    case 0x2369:
        conf1 |= 0x00c2a1b3;
        break;
    case 0x2368:
        conf1 |= 0x00c00000;
        break;
    }
    pci_write_config_dword(pdev, 0x40, conf1);
    pci_write_config_dword(pdev, 0x80, conf5);
    u8 hdr;
    // The new settings can change what the header reports, so the header type, the multifunction
    // flag and the class are read again to replace the cached copies.
    pci_read_config_byte(pdev, PCI_HEADER_TYPE, &hdr);
    pdev->hdr_type = hdr & PCI_HEADER_TYPE_MASK;
    pdev->multifunction = (hdr & PCI_HEADER_TYPE_MFD) != 0;
    u32 cls;
    pci_read_config_dword(pdev, PCI_CLASS_REVISION, &cls);
    // The low byte is the revision, so it is shifted out: 0x01060103 becomes class 0x010601.
    pdev->class_ = cls >> 8;
}

void quirk_sis_96x_smbus(pci_dev* dev)
{
    u8 val = 0;
    pci_read_config_byte(dev, 0x77, &val);
    if (val & 0x10) {
        pci_info(dev, "Enabling SiS 96x SMBus\n");
        pci_write_config_byte(dev, 0x77, val & u8(~0x10u));
    }
}

// The SiS 503 LPC bridge hides the 96x south bridge's real ID (and its
// SMBus) unless bit 6 of byte 0x40 is set.
void quirk_sis_503(pci_dev* dev)
{
    u8 reg;
    pci_read_config_byte(dev, 0x40, &reg);
    // The bit is set before the ID is read, since only then does the real ID show. If that ID is
    // neither 0x0960 to 0x096f nor 0x0018, the old byte is restored and dev->device is left alone.
    pci_write_config_byte(dev, 0x40, reg | (1 << 6));
    u16 devid;
    pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
    if (((devid & 0xfff0) != 0x0960) && (devid != 0x0018)) {
        pci_write_config_byte(dev, 0x40, reg);
        return;
    }
    dev->device = devid;
    quirk_sis_96x_smbus(dev);
}

void quirk_unhide_mch_dev6(pci_dev* dev)
{
    u8 reg;
    if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
        pci_info(dev, "Enabling MCH 'Overflow' Device\n");
        pci_write_config_byte(dev, 0xf4, reg | 0x02);
    }
}

void quirk_nvidia_ck804_pcie_aer_ext_cap(pci_dev* dev)
{
    u8 b;
    // Offset 0xf41 lies in extended configuration space, beyond the first 256 bytes, so the write
    // depends on the read having succeeded.
    if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
        pci_write_config_byte(dev, 0xf41, b | 0x20);
        pci_info(dev, "Linking AER extended capability\n");
    }
}

void quirk_nvidia_hda(pci_dev* gpu)
{
    if (gpu->device < 0x0aa0)
        return;
    u32 val;
    if (pci_read_config_dword(gpu, 0x488, &val))
        return;
    if (!(val & (1u << 25))) {
        pci_info(gpu, "Enabling HDA controller\n");
        pci_write_config_dword(gpu, 0x488, val | (1u << 25));
        u8 hdr_type;
        // Turning on the extra function can make the GPU a multifunction device. The header type
        // is therefore read after the write, so that the cached flag lets the further functions be
        // found.
        pci_read_config_byte(gpu, PCI_HEADER_TYPE, &hdr_type);
        gpu->multifunction = (hdr_type & PCI_HEADER_TYPE_MFD) != 0;
    }
}

// The PI7C9X2G switches corrupt redirected requests in cut-through mode:
// with ACS redirection on below it, the port switches to store-forward.
void pci_fixup_pericom_acs_store_forward(pci_dev* pdev)
{
    if (pci_pcie_type(pdev) != PCI_EXP_TYPE_DOWNSTREAM || pci_is_root_bus(pdev->bus))
        return;
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ACS);
    if (!pos)
        return;
    u16 ctrl;
    pci_read_config_word(pdev, u16(pos + PCI_ACS_CTRL), &ctrl);
    // Acts on what the ACS control register holds now. If request redirection is turned on later,
    // this has to run again to have any effect.
    if (!(ctrl & PCI_ACS_RR))
        return;
    pci_dev* upstream = pci_upstream_bridge(pdev);
    if (!upstream)
        return;
    u16 val;
    pci_read_config_word(upstream, 0x74, &val);
    if (!(val & 1)) {
        pci_info(upstream, "Setting PI7C9X2Gxxx store-forward mode to avoid ACS erratum\n");
        pci_write_config_word(upstream, 0x74, val | 1);
    }
}

// ---- Hidden SMBus and AC'97 functions --------------------------------------------------

namespace {

struct hidden_smbus_board {
    u16 vendor, device;  // subsystem IDs of the host bridge
    u16 bridge;          // the host bridge's device ID
};

// A row matches only when all three IDs agree. The pair 0x1043, 0x8070 is listed twice, once for
// bridge 0x1a30 and once for 0x255d; on any other bridge that pair does not match.
constexpr hidden_smbus_board hidden_smbus_boards[] = {
    {0x1043, 0x1626, 0x1a30}, {0x1043, 0x8025, 0x1a30}, {0x1043, 0x8070, 0x1a30}, {0x1043, 0x8088, 0x1a30},
    {0x1043, 0x8030, 0x2530}, {0x1043, 0x80c9, 0x254c}, {0x1043, 0x8070, 0x255d}, {0x1043, 0x8093, 0x2560},
    {0x1043, 0x80b1, 0x2560}, {0x1043, 0x80b2, 0x2560}, {0x1043, 0x80f2, 0x2570}, {0x1043, 0x1882, 0x2590},
    {0x1043, 0x1977, 0x2590}, {0x1043, 0x184b, 0x3340}, {0x1043, 0x186a, 0x3340}, {0x1043, 0x1751, 0x3580},
    {0x1043, 0x1821, 0x3580}, {0x1043, 0x1897, 0x3580}, {0x103c, 0x088c, 0x3340}, {0x103c, 0x0890, 0x3340},
    {0x103c, 0x006a, 0x2570}, {0x103c, 0x12bc, 0x2570}, {0x103c, 0x12bd, 0x2570}, {0x103c, 0x12bf, 0x2578},
    {0x144d, 0xc00c, 0x3340}, {0x0e11, 0x0058, 0x3340}, {0x0e11, 0xb16c, 0x7123}, {0x0e11, 0x00b8, 0x24c2},
    {0x0e11, 0x00b9, 0x24c2}, {0x0e11, 0x00ba, 0x24c2}, {0x0e11, 0x001a, 0x1132},
};

}  // namespace

void asus_hides_smbus_hostbridge(pci_dev* dev)
{
    for (const hidden_smbus_board& b : hidden_smbus_boards) {
        if (dev->subsystem_vendor == b.vendor && dev->subsystem_device == b.device && dev->device == b.bridge) {
            asus_hides_smbus = true;
            return;
        }
    }
}

void asus_hides_smbus_lpc(pci_dev* dev)
{
    if (!asus_hides_smbus)
        return;
    u16 val;
    pci_read_config_word(dev, 0xf2, &val);
    if (val & 0x8) {
        pci_write_config_word(dev, 0xf2, val & u16(~0x8u));
        // The register is read back because the write may not stick; the second test picks the
        // message.
        pci_read_config_word(dev, 0xf2, &val);
        if (val & 0x8)
            pci_info(dev, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n", val);
        else
            pci_info(dev, "Enabled i801 SMBus device\n");
    }
}

void asus_hides_ac97_lpc(pci_dev* dev)
{
    if (dev->subsystem_vendor != 0x1043)
        return;
    u8 val;
    pci_read_config_byte(dev, 0x50, &val);
    if (val & 0xc0) {
        pci_write_config_byte(dev, 0x50, val & u8(~0xc0u));
        pci_read_config_byte(dev, 0x50, &val);
        if (val & 0xc0)
            pci_info(dev, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n", val);
        else
            pci_info(dev, "Enabled onboard AC97/MC97 devices\n");
    }
}

// The ICH6 hides its SMBus through a register of the root complex block.
void asus_hides_smbus_lpc_ich6_suspend(pci_dev* dev)
{
    if (!asus_hides_smbus)
        return;
    u32 rcba;
    pci_read_config_dword(dev, 0xf0, &rcba);
    // The mask drops the low 14 bits, matching the 0x4000-byte block: 0xfed1c001 maps from
    // 0xfed1c000.
    void __iomem* base = ioremap(rcba & 0xffffc000, 0x4000);
    // A mapping still held here means this step ran twice with no resume between. The old one is
    // released, so that overwriting the pointer does not leak it.
    if (WARN_ON(asus_rcba_base))
        iounmap(asus_rcba_base);
    asus_rcba_base = base;
}

// Relies on the mapping left by the suspend step and makes none itself. It has to run before
// asus_hides_smbus_lpc_ich6_resume, which unmaps the block.
void asus_hides_smbus_lpc_ich6_resume_early(pci_dev*)
{
    if (!asus_hides_smbus || !asus_rcba_base)
        return;
    auto* reg = reinterpret_cast<volatile u32*>(static_cast<u8*>(asus_rcba_base) + 0x3418);
    out_le32(reg, in_le32(reg) & ~0x8u);
}

void asus_hides_smbus_lpc_ich6_resume(pci_dev* dev)
{
    if (!asus_hides_smbus || !asus_rcba_base)
        return;
    iounmap(asus_rcba_base);
    asus_rcba_base = nullptr;
    pci_info(dev, "Enabled ICH6/i801 SMBus device\n");
}

// Runs the three steps back to back: map, clear the bit, unmap. If the mapping fails the pointer
// is null and the last two steps return without doing anything.
void asus_hides_smbus_lpc_ich6(pci_dev* dev)
{
    asus_hides_smbus_lpc_ich6_suspend(dev);
    asus_hides_smbus_lpc_ich6_resume_early(dev);
    asus_hides_smbus_lpc_ich6_resume(dev);
}

}  // namespace orvek
