// The board's PCI host controllers: one `pci_controller` ("hose") per
// controller node, its configuration access, windows and hooks, and the
// helpers around them (device-tree scanning, early configuration access,
// port translation, legacy I/O).
#pragma once

#include <orvek/arch/pgtable_e500.h>
#include <orvek/arch/udbg.h>
#include <orvek/compiler.h>
#include <orvek/ioport.h>
#include <orvek/list.h>
#include <orvek/pci.h>

namespace orvek {

struct device_node;
struct vm_area_struct;

enum pci_probe_mode { pci_probe_normal = 0, pci_probe_devtree = 1 };

struct pci_controller;

// A controller's optional operations; an empty slot means the default.
struct pci_controller_hooks {
    void (*dev_dma_setup)(pci_dev* dev);
    void (*bus_dma_setup)(pci_bus* bus);
    bool (*bypass_query)(pci_dev* dev, u64 mask);
    int (*scan_mode)(pci_bus* bus);
    bool (*enable_veto)(pci_dev* dev);
    void (*dev_disable)(pci_dev* dev);
    void (*dev_release)(pci_dev* dev);
    resource_size_t (*align_window)(pci_bus* bus, unsigned long type);
    void (*bridge_setup)(pci_bus* bus, unsigned long type);
    void (*secondary_reset)(pci_dev* dev);
    void (*controller_shutdown)(pci_controller* hose);
    void* (*group_of_device)(pci_controller* hose, pci_dev* dev);
};

struct pci_controller {
    pci_bus* root_bus;
    u8 slab_allocated;
    device_node* dt_node;
    list_head controller_link;   // on pci_controller_list
    device* parent_dev;
    int first_bus, last_bus, self_bus;
    resource bus_numbers;
    void __iomem* io_virt_base;
    u32 io_phys_base;            // CPU physical address of port 0
    u32 io_space_size;           // 0: no I/O window yet
    u32 low_mem_phys, low_mem_size;  // a memory window at PCI address 0
    pci_controller_hooks hooks;
    pci_config_ops* config_ops;
    volatile u32 __iomem* cfg_addr;
    volatile u8 __iomem* cfg_data;
    u32 indirect_type;           // the access flags word (PPC_INDIRECT_TYPE_*)
    resource io_resource;        // the I/O window as a port range
    resource mem_resources[3];   // CPU physical addresses
    u32 mem_offset[3];           // CPU address minus PCI address
    int global_number;           // the PCI domain
    u32 dma_window_base_cur, dma_window_size;
    void* private_data;          // the mapped register block
};

// The access flags of `indirect_type`.
constexpr u32 PPC_INDIRECT_TYPE_SET_CFG_TYPE = 0x01;
constexpr u32 PPC_INDIRECT_TYPE_EXT_REG = 0x02;
constexpr u32 PPC_INDIRECT_TYPE_SURPRESS_PRIMARY_BUS = 0x04;
constexpr u32 PPC_INDIRECT_TYPE_NO_PCIE_LINK = 0x08;
constexpr u32 PPC_INDIRECT_TYPE_BIG_ENDIAN = 0x10;
constexpr u32 PPC_INDIRECT_TYPE_BROKEN_MRM = 0x20;
constexpr u32 PPC_INDIRECT_TYPE_FSL_CFG_REG_LINK = 0x40;

inline pci_controller* pci_bus_to_host(const pci_bus* bus) { return static_cast<pci_controller*>(bus->sysdata); }

ORVEK_C_BEGIN
extern list_head pci_controller_list;
extern resource_size_t pci_dram_offset;
extern bool pci_renumber_buses;
extern unsigned int pci_bus_number_step;

// ---- Controller life cycle (pci-common.cpp) ----
pci_controller* pcibios_alloc_controller(device_node* dev);
void pcibios_free_controller(pci_controller* phb);
void pcibios_free_controller_deferred(pci_host_bridge* bridge);
void pci_process_bridge_OF_ranges(pci_controller* hose, device_node* dev, int primary);
void pcibios_scan_phb(pci_controller* hose);
pci_controller* pci_find_hose_for_OF_device(device_node* node);
resource_size_t pcibios_io_space_offset(pci_controller* hose);
void pcibios_setup_phb_io_space(pci_controller* hose);
void pcibios_setup_bus_self(pci_bus* bus);
int pcibios_init();
void pcibios_resource_survey();
// Puts the windows of bus and of the buses below it into the resource
// tree; a window that fits nowhere is reported and cleared.
void pcibios_allocate_bus_resources(pci_bus* bus);
void pcibios_claim_one_bus(pci_bus* bus);
void pcibios_finish_adding_to_bus(pci_bus* bus);

// ---- Device-tree scanning (pci_of_scan.cpp) ----
unsigned int pci_parse_of_flags(u32 addr0, int bridge);
pci_dev* of_create_pci_dev(device_node* node, pci_bus* bus, int devfn);
void of_scan_bus(device_node* node, pci_bus* bus);
void of_rescan_bus(device_node* node, pci_bus* bus);
void of_scan_pci_bridge(pci_dev* dev);

// ---- Early configuration access, ports and legacy I/O (pci_io.cpp) ----
int early_read_config_byte(pci_controller* hose, int bus, int devfn, int offset, u8* val);
int early_read_config_word(pci_controller* hose, int bus, int devfn, int offset, u16* val);
int early_read_config_dword(pci_controller* hose, int bus, int devfn, int offset, u32* val);
int early_write_config_byte(pci_controller* hose, int bus, int devfn, int offset, u8 val);
int early_write_config_word(pci_controller* hose, int bus, int devfn, int offset, u16 val);
int early_write_config_dword(pci_controller* hose, int bus, int devfn, int offset, u32 val);
int early_find_capability(pci_controller* hose, int bus, int devfn, int cap);
bool pcibios_vaddr_is_ioport(void __iomem* address);
long ksys_pciconfig_iobase(long which, unsigned long bus, unsigned long devfn);

// ---- Indirect configuration access (indirect_pci.cpp) ----
void setup_indirect_pci(pci_controller* hose, resource_size_t cfg_addr, resource_size_t cfg_data, u32 flags);
int indirect_read_config(pci_bus* bus, unsigned int devfn, int offset, int len, u32* val);
int __indirect_read_config(pci_controller* hose, unsigned char bus_number, unsigned int devfn, int offset, int len,
                           u32* val);
int indirect_write_config(pci_bus* bus, unsigned int devfn, int offset, int len, u32 val);
ORVEK_C_END

}  // namespace orvek
