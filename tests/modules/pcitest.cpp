// The test module pcitest: a PCI driver with an id table (Intel's 82540EM,
// the e1000 of the reference board, with driver data 1; QEMU's NVMe
// controller for override only, data 2; an entry with data 3 for run-time
// ids, whose probe answers 1), that tells each bind and unbind.
#include <orvek/module.h>
#include <orvek/pci.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

const pci_id_entry pcitest_ids[] = {
    {0x8086, 0x100e, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 1, 0},
    {0x1b36, 0x0010, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 2, 1},
    {0x1234, 0x5678, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 3, 0},
    {},
};

int pcitest_probe(pci_dev* dev, const pci_id_entry* id)
{
    pr_info("pcitest: bound %s [%04x:%04x] data %lu\n", pci_name(dev), dev->vendor, dev->device, id->driver_data);
    // Data 3 answers 1, which the bus takes as success with a warning.
    return id->driver_data == 3 ? 1 : 0;
}

void pcitest_remove(pci_dev* dev) { pr_info("pcitest: unbound %s\n", pci_name(dev)); }

pci_driver pcitest_driver = {
    .node = {},
    .name = "pcitest",
    .id_table = pcitest_ids,
    .probe = pcitest_probe,
    .remove = pcitest_remove,
    .suspend = nullptr,
    .resume = nullptr,
    .shutdown = nullptr,
    .sriov_configure = nullptr,
    .sriov_set_msix_vec_count = nullptr,
    .sriov_get_vf_total_msix = nullptr,
    .err_handler = nullptr,
    .groups = nullptr,
    .dev_groups = nullptr,
    .driver = {},
    .dynids = {},
};

int pcitest_init() { return pci_register_driver(&pcitest_driver); }

void pcitest_exit() { pci_unregister_driver(&pcitest_driver); }

}  // namespace

module_init(pcitest_init)
module_exit(pcitest_exit)

}  // namespace orvek
