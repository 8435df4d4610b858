// The parity scan over every PCI function: latched parity and system-error
// bits of each primary status, and of each bridge's secondary status, are
// read, cleared (they are write-one-to-clear) and counted.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/edac.h>
#include <orvek/irqflags.h>
#include <orvek/moduleparam.h>
#include <orvek/pci.h>
#include <orvek/pci_regs.h>
#include <orvek/printk.h>

#include "edac_module.h"

namespace orvek {

// Finds PCI parity and system errors by walking the PCI functions and reading their status
// registers. One walk at start-up clears what is latched without reporting it; later scans, which
// run while check_pci_errors is non-zero, clear, log and add to two global totals. If the parity
// total moved during a scan and edac_pci_panic_on_pe is set, the scan ends in a panic.
int check_pci_errors;
int edac_pci_panic_on_pe;
atomic_t pci_parity_count;
atomic_t pci_nonparity_count;

module_param_prefixed("edac_core.", check_pci_errors, check_pci_errors, int, 0644);
module_param_prefixed("edac_core.", edac_pci_panic_on_pe, edac_pci_panic_on_pe, int, 0644);

namespace {

constexpr u16 STATUS_DETECTED_PARITY = 0x8000;
constexpr u16 STATUS_SIG_SYSTEM_ERROR = 0x4000;
constexpr u16 STATUS_PARITY = 0x0100;
constexpr u16 STATUS_ERROR_BITS = STATUS_DETECTED_PARITY | STATUS_SIG_SYSTEM_ERROR | STATUS_PARITY;
constexpr int SEC_STATUS = 0x1e;

// Reads the status at `where` and clears its error bits; 0 for a function
// that is gone (status and ID all ones).
u16 get_pci_parity_status(pci_dev* dev, int where)
{
    u16 status = 0;
    pci_read_config_word(dev, where, &status);
    if (status == 0xffff) {
        u32 id = 0;
        pci_read_config_dword(dev, PCI_VENDOR_ID, &id);
        if (id == 0xffffffff)
            return 0;
    }
    // Writing back the masked value clears just the error bits that were seen set: 0x8110 & 0xc100
    // gives 0x8100, and other write-one-to-clear bits are left alone.
    status &= STATUS_ERROR_BITS;
    if (status)
        pci_write_config_word(dev, where, status);
    return status;
}

u8 header_type(pci_dev* dev)
{
    u8 type = 0;
    pci_read_config_byte(dev, PCI_HEADER_TYPE, &type);
    return type;
}

void edac_pci_dev_parity_clear(pci_dev* dev)
{
    irq_save_guard irqs;
    get_pci_parity_status(dev, PCI_STATUS);
    // Bit 7 of the header type flags a multi-function device, so it is masked off: 0x81 is still a
    // bridge.
    if ((header_type(dev) & 0x7f) == PCI_HEADER_TYPE_BRIDGE)
        get_pci_parity_status(dev, SEC_STATUS);
}

void report(pci_dev* dev, u16 status, const char* kind)
{
    // A device marked broken_parity_status has had its bits cleared by now but is neither logged
    // nor counted. Otherwise one status may count twice: 0x8100 adds two to pci_parity_count.
    if (!status || dev->broken_parity_status)
        return;
    if (status & STATUS_SIG_SYSTEM_ERROR) {
        printk(KERN_CRIT "EDAC PCI: %sSignaled System Error on %s\n", kind, pci_name(dev));
        atomic_inc(&pci_nonparity_count);
    }
    if (status & STATUS_PARITY) {
        printk(KERN_CRIT "EDAC PCI: %sMaster Data Parity Error on %s\n", kind, pci_name(dev));
        atomic_inc(&pci_parity_count);
    }
    if (status & STATUS_DETECTED_PARITY) {
        printk(KERN_CRIT "EDAC PCI: %sDetected Parity Error on %s\n", kind, pci_name(dev));
        atomic_inc(&pci_parity_count);
    }
}

void edac_pci_dev_parity_test(pci_dev* dev)
{
    u16 status, sec_status = 0;
    u8 type;
    {
        // Interrupts are off just for the config accesses; the logging in report runs after they
        // are restored.
        irq_save_guard irqs;
        status = get_pci_parity_status(dev, PCI_STATUS);
        type = header_type(dev);
    }
    report(dev, status, "");
    if ((type & 0x7f) == PCI_HEADER_TYPE_BRIDGE) {
        {
            irq_save_guard irqs;
            sec_status = get_pci_parity_status(dev, SEC_STATUS);
        }
        report(dev, sec_status, "Bridge ");
    }
}

template <typename Fn>
void for_each_function(Fn fn)
{
    pci_dev* dev = nullptr;
    // pci_get_device drops the reference on the device passed in and takes one on the device it
    // returns, so running to null leaves none held. Leaving the loop early would need a
    // pci_dev_put.
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
        fn(dev);
}

}  // namespace

void edac_pci_clear_parity_errors()
{
    for_each_function(edac_pci_dev_parity_clear);
}

void edac_pci_do_parity_check()
{
    if (!check_pci_errors)
        return;
    // A system error alone does not move this total and so does not lead to the panic.
    int before = atomic_read(&pci_parity_count);
    for_each_function(edac_pci_dev_parity_test);
    if (edac_pci_panic_on_pe && atomic_read(&pci_parity_count) != before)
        panic("EDAC: PCI Parity Error");
}

}  // namespace orvek
