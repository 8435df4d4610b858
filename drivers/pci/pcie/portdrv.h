// The PCIe port services: one child device per service a port offers, on
// the "pci_express" bus, and the record a service driver registers.
#pragma once

#include "../pci.h"

#include <orvek/moduleparam.h>

namespace orvek {

// Service bits; a bit's index is the service's slot in a port's interrupts.
constexpr u32 PCIE_PORT_SERVICE_PME = 0x01;
constexpr u32 PCIE_PORT_SERVICE_AER = 0x02;
constexpr u32 PCIE_PORT_SERVICE_HP = 0x04;
constexpr u32 PCIE_PORT_SERVICE_DPC = 0x08;
constexpr u32 PCIE_PORT_SERVICE_BWNOTIF = 0x10;
constexpr int PCIE_PORT_DEVICE_MAXSERVICES = 5;

// One service of a port, named "<port>:pcie<id>" with the id
// ((port type - 4) << 8) | service bit.
struct pcie_service_device {
    int irq;        // the service's interrupt, -1 for none
    pci_dev* port;
    u32 service;
    void* priv_data;
    struct device device;
};

inline pcie_service_device* to_pcie_device(struct device* d) { return container_of(d, pcie_service_device, device); }

struct pcie_service_driver {
    const char* name;
    int (*probe)(pcie_service_device* dev);
    void (*remove)(pcie_service_device* dev);
    int (*suspend)(pcie_service_device* dev);
    int (*resume_noirq)(pcie_service_device* dev);
    int (*resume)(pcie_service_device* dev);
    int (*runtime_suspend)(pcie_service_device* dev);
    int (*runtime_resume)(pcie_service_device* dev);
    int (*slot_reset)(pcie_service_device* dev);
    int port_type;  // -1: any port, else a PCIe port type
    u32 service;    // one service bit
    device_driver driver;
};

inline pcie_service_driver* to_service_driver(device_driver* drv)
{
    return container_of(drv, pcie_service_driver, driver);
}

constexpr int PCIE_ANY_PORT = -1;

// What "pcie_ports=" set.
extern bool pcie_ports_disabled;
extern bool pcie_ports_native;
extern bool pcie_ports_dpc_native;

ORVEK_C_BEGIN
// The bound service child of port for service, or null.
struct device* pcie_port_find_device(pci_dev* port, u32 service);
ORVEK_C_END
// Links the root-complex integrated endpoints that the collector covers.
void pcie_link_rcec(pci_dev* rcec);
int pcie_portdrv_init();
// ASPM settings (pcie/aspm.cpp), and one link's record: the states both
// ends support, have enabled, may use within the endpoints' latencies
// (capable), the default, and those turned off.
struct aspm_link {
    pci_dev* pdev;        // the upstream end (the downstream port)
    pci_dev* downstream;  // function 0 below it
    aspm_link* root;
    aspm_link* parent;
    list_head sibling;
    u32 aspm_support : 7;
    u32 aspm_enabled : 7;
    u32 aspm_capable : 7;
    u32 aspm_default : 7;
    u32 aspm_disable : 7;
    u32 clkpm_capable : 1;
    u32 clkpm_enabled : 1;
    u32 clkpm_default : 1;
    u32 clkpm_disable : 1;
};

extern int aspm_policy;
extern bool aspm_disabled;
extern bool aspm_force;
extern bool aspm_support_enabled;
int pcie_aspm_set_policy(const char* val, const kernel_param* kp);
int pcie_aspm_get_policy(char* buffer, const kernel_param* kp);

// Error counters of a device, by bit of the status registers.
struct aer_stats {
    u64 dev_cor_errs[16];
    u64 dev_fatal_errs[32];
    u64 dev_nonfatal_errs[32];
    u64 dev_total_cor_errs;
    u64 dev_total_fatal_errs;
    u64 dev_total_nonfatal_errs;
    u64 rootport_total_cor_errs;
    u64 rootport_total_fatal_errs;
    u64 rootport_total_nonfatal_errs;
};

extern pci_driver pcie_portdriver;

}  // namespace orvek
