// The "pcieport" driver: binds to PCIe root ports, switch ports and event
// collectors, works out the services a port offers and the system may
// control, and registers a child device for each on "pci_express" with the
// interrupt it is to use. This system has no service drivers, so the
// children stay unbound.
#include "portdrv.h"

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Turns one port into a set of child devices: a probe collects the services as a bit mask, gives
// each bit's index an interrupt number, and adds a child for every bit that is left. Removal and
// shutdown later walk the port's children and unregister those on the service bus, while a slot
// reset walks them to call the bound drivers. The flags set from the "pcie_ports=" option are
// shared by all of this: they stop the driver from registering, or override the host bridge's word
// on who controls a service.
bool pcie_ports_disabled;
bool pcie_ports_native;
bool pcie_ports_dpc_native;

namespace {

constexpr u16 PCI_EXP_SLTCTL_CCIE = 0x0010;
constexpr u16 PCI_EXP_SLTCTL_HPIE = 0x0020;

// The value is matched by prefix, so trailing text is accepted, and an unknown word leaves the
// flags alone. Returning 1 marks the option as handled in either case.
int pcie_port_setup(char* str)
{
    if (!strncmp(str, "compat", 6))
        pcie_ports_disabled = true;
    else if (!strncmp(str, "native", 6))
        pcie_ports_native = true;
    else if (!strncmp(str, "dpc-native", 10))
        pcie_ports_dpc_native = true;
    return 1;
}
__setup("pcie_ports=", pcie_port_setup);

// The services dev offers that the system may control.
u32 get_port_device_capability(pci_dev* dev)
{
    pci_host_bridge* host = pci_find_host_bridge(dev->bus);
    int type = pci_pcie_type(dev);
    u32 services = 0;
    // Control comes from the host bridge or is forced by "native". Both slot interrupts are
    // cleared below because they may be on already, with no handler yet to answer them.
    if (dev->is_hotplug_bridge && (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) &&
        (pcie_ports_native || host->native_pcie_hotplug)) {
        services |= PCIE_PORT_SERVICE_HP;
        // The hot-plug driver enables these once it runs.
        pcie_capability_clear_and_set_word_unlocked(dev, PCI_EXP_SLTCTL, PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_HPIE, 0);
    }
    bool root = type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
    if (root && dev->aer_cap && pci_aer_available() && (pcie_ports_native || host->native_aer))
        services |= PCIE_PORT_SERVICE_AER;
    if (root && (pcie_ports_native || host->native_pme))
        services |= PCIE_PORT_SERVICE_PME;
    // This test reads the AER bit set above, so it has to stay after it. "dpc-native" replaces the
    // need for that bit, but not for pci_aer_available().
    if (pci_find_ext_capability(dev, PCI_EXT_CAP_ID_DPC) && pci_aer_available() &&
        (pcie_ports_dpc_native || (services & PCIE_PORT_SERVICE_AER)))
        services |= PCIE_PORT_SERVICE_DPC;
    // Bandwidth notification asks for no grant from the host bridge; the port type and the link's
    // capability bit decide.
    if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM) {
        u32 linkcap;
        pcie_capability_read_dword(dev, PCI_EXP_LNKCAP, &linkcap);
        if (linkcap & PCI_EXP_LNKCAP_LBNC)
            services |= PCIE_PORT_SERVICE_BWNOTIF;
    }
    return services;
}

// The interrupt of each service: the port's legacy interrupt for all, or
// none; without one only hot-plug, which can poll, is kept.
int pcie_init_service_irqs(pci_dev* dev, int* irqs, u32* mask)
{
    for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
        irqs[i] = -1;
    // An irq of 0 means the port has none. A mask of 0x07 then shrinks to 0x04 and succeeds with
    // every irqs entry at -1, while 0x03 shrinks to 0 and gives -ENODEV.
    if (dev->irq) {
        for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++)
            irqs[i] = int(dev->irq);
        return 0;
    }
    *mask &= PCIE_PORT_SERVICE_HP;
    return *mask ? 0 : -ENODEV;
}

// Runs when the last reference to the embedded device is dropped, and frees the whole record
// around it.
void release_pcie_device(struct device* dev) { kfree(to_pcie_device(dev)); }

int pcie_device_init(pci_dev* pdev, u32 service, int irq)
{
    auto* pcie = static_cast<pcie_service_device*>(kzalloc(sizeof(pcie_service_device), GFP_KERNEL));
    if (!pcie)
        return -ENOMEM;
    pcie->port = pdev;
    pcie->irq = irq;
    pcie->service = service;
    struct device* device = &pcie->device;
    device_initialize(device);
    device->bus = &pcie_port_bus_type;
    device->release = release_pcie_device;
    // A root port (type 4) with AER (0x02) gets the suffix pcie002; a downstream port (type 6)
    // with hot-plug (0x04) gets pcie204.
    dev_set_name(device, "%s:pcie%03x", pci_name(pdev), unsigned(((pci_pcie_type(pdev) - 4) << 8) | int(service)));
    device->parent = &pdev->dev;
    device_enable_async_suspend(device);
    int retval = device_add(device);
    if (retval) {
        // After device_initialize the record belongs to its reference count, so it is dropped here
        // and freed by release_pcie_device, not by a direct kfree.
        put_device(device);
        return retval;
    }
    return 0;
}

int pcie_port_device_register(pci_dev* dev)
{
    int status = pci_enable_device(dev);
    if (status)
        return status;
    u32 capabilities = get_port_device_capability(dev);
    // A port without services still binds and stays enabled, so the probe goes on to save its
    // state.
    if (!capabilities)
        return 0;
    pci_set_master(dev);
    int irqs[PCIE_PORT_DEVICE_MAXSERVICES];
    status = pcie_init_service_irqs(dev, irqs, &capabilities);
    if (status) {
        pci_disable_device(dev);
        return status;
    }
    int nr_service = 0;
    for (int i = 0; i < PCIE_PORT_DEVICE_MAXSERVICES; i++) {
        u32 service = 1u << i;
        if (!(capabilities & service))
            continue;
        // A child that cannot be added is passed over; the port fails just when none could be
        // added.
        if (!pcie_device_init(dev, service, irqs[i]))
            nr_service++;
    }
    if (!nr_service) {
        pci_disable_device(dev);
        return -ENODEV;
    }
    return 0;
}

// PCI devices below the port are its children too, so the bus type is checked before
// unregistering. Returning 0 keeps the walk going.
int remove_iter(struct device* dev, void*)
{
    if (dev->bus == &pcie_port_bus_type)
        device_unregister(dev);
    return 0;
}

struct find_service_data {
    u32 service;
    struct device* found;
};

// Matches on the bound driver's service, so an unbound child is not found. Returning 1 ends the
// walk at the first match.
int find_service_device(struct device* device, void* data)
{
    auto* d = static_cast<find_service_data*>(data);
    if (device->bus == &pcie_port_bus_type && device->driver &&
        to_service_driver(device->driver)->service == d->service) {
        d->found = device;
        return 1;
    }
    return 0;
}

int pcie_portdrv_probe(pci_dev* dev, const pci_id_entry*)
{
    int type = pci_pcie_type(dev);
    if (!pci_is_pcie(dev) || (type != PCI_EXP_TYPE_ROOT_PORT && type != PCI_EXP_TYPE_UPSTREAM &&
                              type != PCI_EXP_TYPE_DOWNSTREAM && type != PCI_EXP_TYPE_RC_EC))
        return -ENODEV;
    if (type == PCI_EXP_TYPE_RC_EC)
        pcie_link_rcec(dev);
    int status = pcie_port_device_register(dev);
    if (status)
        return status;
    // The port's state as bound, for the slot-reset handler to restore.
    pci_save_state(dev);
    // The devices below depend on the port: its own suspend and resume
    // always run.
    dev_pm_set_driver_flags(&dev->dev, DPM_FLAG_NO_DIRECT_COMPLETE | DPM_FLAG_SMART_SUSPEND);
    (void)pci_bridge_d3_possible(dev);
    return 0;
}

void pcie_portdrv_remove(pci_dev* dev)
{
    device_for_each_child(&dev->dev, nullptr, remove_iter);
    pci_disable_device(dev);
}

void pcie_portdrv_shutdown(pci_dev* dev) { device_for_each_child(&dev->dev, nullptr, remove_iter); }

int pcie_portdrv_error_detected(pci_dev*, int error)
{
    return error == pci_channel_io_frozen ? PCI_ERS_RESULT_NEED_RESET : PCI_ERS_RESULT_CAN_RECOVER;
}

int pcie_portdrv_mmio_enabled(pci_dev*) { return PCI_ERS_RESULT_RECOVERED; }

int pcie_port_device_iter(struct device* device, void*)
{
    if (device->bus != &pcie_port_bus_type || !device->driver)
        return 0;
    pcie_service_driver* driver = to_service_driver(device->driver);
    if (driver->slot_reset)
        driver->slot_reset(to_pcie_device(device));
    return 0;
}

int pcie_portdrv_slot_reset(pci_dev* dev)
{
    device_for_each_child(&dev->dev, nullptr, pcie_port_device_iter);
    pci_restore_state(dev);
    // Restoring uses up the saved state, so it is saved again at once for the next reset.
    pci_save_state(dev);
    return PCI_ERS_RESULT_RECOVERED;
}

const pci_error_ops pcie_portdrv_err_handler = {
    pcie_portdrv_error_detected, pcie_portdrv_mmio_enabled, pcie_portdrv_slot_reset, nullptr, nullptr, nullptr,
    nullptr};

// Bridges of either decoding and event collectors, of any vendor.
const pci_id_entry port_pci_ids[] = {
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x060400, 0xffffffff, 0, 0},
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x060401, 0xffffffff, 0, 0},
    {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0x080700, 0xffffffff, 0, 0},
    {},
};

}  // namespace

constinit pci_driver pcie_portdriver = {
    .name = "pcieport",
    .id_table = port_pci_ids,
    .probe = pcie_portdrv_probe,
    .remove = pcie_portdrv_remove,
    .shutdown = pcie_portdrv_shutdown,
    .err_handler = &pcie_portdrv_err_handler,
};

// No reference is taken on the child that is returned.
struct device* pcie_port_find_device(pci_dev* port, u32 service)
{
    find_service_data data = {service, nullptr};
    device_for_each_child(&port->dev, &data, find_service_device);
    return data.found;
}

int pcie_portdrv_init()
{
    if (pcie_ports_disabled)
        return -EACCES;
    // Comes before the registration, which can probe ports already on the bus before it returns.
    pcie_aer_init();
    return __pci_register_driver(&pcie_portdriver, nullptr, "pcieportdrv");
}
device_initcall(pcie_portdrv_init);

EXPORT_SYMBOL(pcie_port_find_device);

}  // namespace orvek
