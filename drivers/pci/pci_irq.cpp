// A function's legacy interrupt: its pin swizzled through the bridges above
// it, and mapped to an interrupt number by its host bridge's hooks before a
// driver probes.
#include "pci.h"

#include <orvek/export.h>

namespace orvek {

u8 pci_swizzle_interrupt_pin(const pci_dev* dev, u8 pin)
{
    // Behind a port with ARI forwarding every function is device 0.
    int slot = pci_ari_enabled(dev->bus) ? 0 : int(PCI_SLOT(dev->devfn));
    return u8(((pin - 1 + slot) % 4) + 1);
}

u8 pci_common_swizzle(pci_dev* dev, u8* pinp)
{
    u8 pin = *pinp;
    while (!pci_is_root_bus(dev->bus)) {
        pin = pci_swizzle_interrupt_pin(dev, pin);
        dev = dev->bus->self;
    }
    *pinp = pin;
    return u8(PCI_SLOT(dev->devfn));
}

void pci_assign_irq(pci_dev* dev)
{
    pci_host_bridge* hbrg = pci_find_host_bridge(dev->bus);
    if (!hbrg->map_irq)
        return;
    u8 pin;
    pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
    // A pin beyond INTD is taken as INTA.
    if (pin > 4)
        pin = 1;
    int irq = 0;
    if (pin) {
        u8 slot = 0xff;
        if (hbrg->swizzle_irq)
            slot = hbrg->swizzle_irq(dev, &pin);
        irq = hbrg->map_irq(dev, slot, pin);
        if (irq == -1)
            irq = 0;
    }
    dev->irq = unsigned(irq);
    // The device never uses the line register, but its driver may read it.
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, u8(irq));
}

EXPORT_SYMBOL_GPL(pci_swizzle_interrupt_pin);
EXPORT_SYMBOL_GPL(pci_common_swizzle);

}  // namespace orvek
