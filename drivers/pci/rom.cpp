// A function's expansion ROM: its decoder switched on and off, the ROM
// mapped for drivers and the "rom" file, and the true length of the code
// found by walking the images' headers (all fields little-endian). The
// walk trusts nothing it reads: every header it looks at must lie inside
// the mapping.
#include "pci.h"

#include <orvek/export.h>
#include <orvek/io.h>
#include <orvek/kstrtox.h>
#include <orvek/printk.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

constexpr u16 ROM_IMAGE_SIGNATURE = 0xaa55;
constexpr u32 ROM_DATA_SIGNATURE = 0x52494350;  // "PCIR"
constexpr size_t ROM_IMAGE_HEADER_LEN = 0x1a;   // through the data pointer
constexpr size_t ROM_DATA_HEADER_LEN = 0x0c;    // through the length field
constexpr unsigned ROM_DATA_MIN_LEN = 0x18;
constexpr unsigned ROM_DATA_MAX_LEN = 0xfffe;

bool rom_untouched(const resource* res)
{
    return res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW);
}

u16 rom_read16(const u8 __iomem* p) { return in_le16(reinterpret_cast<const volatile u16*>(p)); }
u32 rom_read32(const u8 __iomem* p) { return in_le32(reinterpret_cast<const volatile u32*>(p)); }

// An image header at `image` that may be read: 512-byte aligned, its first
// bytes before the end, and signed.
bool rom_image_ok(const u8 __iomem* rom, size_t size, const u8 __iomem* image, bool first)
{
    uintptr_t off = uintptr_t(image) - uintptr_t(rom);
    if (uintptr_t(image) & 0x1ff)
        return false;
    if (off >= size || size - off < ROM_IMAGE_HEADER_LEN)
        return false;
    u16 sig = rom_read16(image);
    if (sig == ROM_IMAGE_SIGNATURE)
        return true;
    if (first)
        pr_info("Invalid PCI ROM header signature: expecting %#06x, got %#06x\n", ROM_IMAGE_SIGNATURE, sig);
    else
        pr_info("No more images in PCI ROM\n");
    return false;
}

// The data structure of an image, `data_off` bytes from its start.
bool rom_data_ok(const u8 __iomem* rom, size_t size, const u8 __iomem* image, u16 data_off)
{
    uintptr_t off = uintptr_t(image) - uintptr_t(rom) + data_off;
    if (off & 3)
        return false;
    if (off >= size || size - off < ROM_DATA_HEADER_LEN)
        return false;
    const u8 __iomem* data = rom + off;
    u32 sig = rom_read32(data);
    if (sig != ROM_DATA_SIGNATURE) {
        pr_info("Invalid PCI ROM data signature: expecting %#010x, got %#010x\n", ROM_DATA_SIGNATURE, sig);
        return false;
    }
    unsigned len = rom_read16(data + 0x0a);
    return len >= ROM_DATA_MIN_LEN && len <= ROM_DATA_MAX_LEN && len <= size - off;
}

// The bytes of ROM code from the mapping's start to where the images end.
size_t pci_get_rom_size(const u8 __iomem* rom, size_t size)
{
    const u8 __iomem* image = rom;
    if (!rom_image_ok(rom, size, image, true))
        return 0;
    for (;;) {
        u16 data_off = rom_read16(image + 0x18);
        if (!rom_data_ok(rom, size, image, data_off))
            break;
        const u8 __iomem* data = image + data_off;
        size_t length = size_t(rom_read16(data + 0x10)) * 512;
        bool last = in_8(data + 0x15) & 0x80;
        // Never past the mapping: a length that points beyond it ends the
        // walk at the end of the window.
        size_t room = size - size_t(image - rom);
        image += length < room ? length : room;
        if (last || !length || !rom_image_ok(rom, size, image, false))
            break;
    }
    size_t found = size_t(image - rom);
    return found < size ? found : size;
}

}  // namespace

int pci_enable_rom(pci_dev* pdev)
{
    resource* res = &pdev->resource[PCI_ROM_RESOURCE];
    if (!res->flags)
        return -1;
    if (res->flags & IORESOURCE_ROM_SHADOW)
        return 0;
    pci_bus_region region;
    pcibios_resource_to_bus(pdev->bus, &region, res);
    u32 rom_addr;
    pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
    rom_addr &= ~PCI_ROM_ADDRESS_MASK;
    rom_addr |= u32(region.start) | PCI_ROM_ADDRESS_ENABLE;
    pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
    return 0;
}
EXPORT_SYMBOL_GPL(pci_enable_rom);

void pci_disable_rom(pci_dev* pdev)
{
    if (pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW)
        return;
    u32 rom_addr;
    pci_read_config_dword(pdev, pdev->rom_base_reg, &rom_addr);
    rom_addr &= ~PCI_ROM_ADDRESS_ENABLE;
    pci_write_config_dword(pdev, pdev->rom_base_reg, rom_addr);
}
EXPORT_SYMBOL_GPL(pci_disable_rom);

void __iomem* pci_map_rom(pci_dev* pdev, size_t* size)
{
    resource* res = &pdev->resource[PCI_ROM_RESOURCE];
    if (!res->parent && pci_assign_resource(pdev, PCI_ROM_RESOURCE))
        return nullptr;
    resource_size_t len = pci_resource_len(pdev, PCI_ROM_RESOURCE);
    *size = size_t(len);
    if (!len)
        return nullptr;
    if (pci_enable_rom(pdev))
        return nullptr;
    auto* rom = static_cast<u8 __iomem*>(ioremap(phys_addr_t(res->start), *size));
    if (rom) {
        *size = pci_get_rom_size(rom, *size);
        if (*size)
            return rom;
        iounmap(rom);
    }
    if (!rom_untouched(res))
        pci_disable_rom(pdev);
    return nullptr;
}
EXPORT_SYMBOL(pci_map_rom);

void pci_unmap_rom(pci_dev* pdev, void __iomem* rom)
{
    iounmap(rom);
    if (!rom_untouched(&pdev->resource[PCI_ROM_RESOURCE]))
        pci_disable_rom(pdev);
}
EXPORT_SYMBOL(pci_unmap_rom);

// ---- The "rom" file ----

namespace {

// Any boolean text switches reading on or off; the ROM is found when read.
ssize_t pci_write_rom(file*, kobject* kobj, bin_attribute*, char* buf, loff_t, size_t count)
{
    char text[8] = {};
    memcpy(text, buf, count < sizeof text - 1 ? count : sizeof text - 1);
    bool on;
    if (kstrtobool(text, &on))
        return -EINVAL;
    to_pci_dev(kobj_to_dev(kobj))->rom_attr_enabled = on;
    return ssize_t(count);
}

ssize_t pci_read_rom(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    pci_dev* pdev = to_pci_dev(kobj_to_dev(kobj));
    if (!pdev->rom_attr_enabled)
        return -EINVAL;
    pci_config_pm_runtime_get(pdev);
    size_t size;
    void __iomem* rom = pci_map_rom(pdev, &size);
    if (!rom) {
        pci_config_pm_runtime_put(pdev);
        return -EIO;
    }
    if (off < 0 || u64(off) >= size)
        count = 0;
    else if (u64(off) + count > size)
        count = size_t(size - u64(off));
    if (count)
        _memcpy_fromio(buf, static_cast<u8 __iomem*>(rom) + off, count);
    pci_unmap_rom(pdev, rom);
    pci_config_pm_runtime_put(pdev);
    return ssize_t(count);
}

bin_attribute bin_attr_rom = {{"rom", 0600}, 0, nullptr, nullptr, pci_read_rom, pci_write_rom, nullptr};
bin_attribute* rom_attrs[] = {&bin_attr_rom, nullptr};

umode_t rom_attr_is_visible(kobject* kobj, bin_attribute* a, int)
{
    pci_dev* pdev = to_pci_dev(kobj_to_dev(kobj));
    size_t len = size_t(pci_resource_len(pdev, PCI_ROM_RESOURCE));
    if (!len)
        return 0;
    a->size = len;
    return a->attr.mode;
}

}  // namespace

const attribute_group pci_dev_rom_attr_group = {nullptr, nullptr, rom_attr_is_visible, nullptr, rom_attrs};

}  // namespace orvek
