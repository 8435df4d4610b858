// PCI: the function, bus and host-bridge records, configuration access,
// enumeration and the driver interface.
//
// Every function is a `pci_dev` on a `pci_bus`; every root bus hangs from a
// `pci_host_bridge`. Records are reference counted through their embedded
// `device`: lookups return a device with a reference the caller drops with
// pci_dev_put. The bus semaphore (pci_bus_sem) guards every bus's `devices`
// and `children` lists and `pci_root_buses`; rescans and removals run under
// the rescan/remove mutex (pci_lock_rescan_remove).
//
// Configuration accessors return PCIBIOS result codes (PCIBIOS_SUCCESSFUL,
// PCIBIOS_DEVICE_NOT_FOUND, ...), not error numbers; a failed read stores
// all ones of its width. Only the user-space accessors return error numbers.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/ioport.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/pci_regs.h>
#include <orvek/rwsem.h>

namespace orvek {

constexpr int PCI_STD_NUM_BARS = 6;
constexpr int PCI_ROM_RESOURCE = 6;
constexpr int PCI_BRIDGE_RESOURCES = 7;
constexpr int PCI_BRIDGE_RESOURCE_NUM = 4;
constexpr int PCI_BRIDGE_RESOURCE_END = 10;
constexpr int PCI_BRIDGE_IO_WINDOW = 7;
constexpr int PCI_BRIDGE_MEM_WINDOW = 8;
constexpr int PCI_BRIDGE_PREF_MEM_WINDOW = 9;
// A CardBus bridge's four windows.
constexpr int PCI_CB_BRIDGE_IO_0_WINDOW = 7;
constexpr int PCI_CB_BRIDGE_IO_1_WINDOW = 8;
constexpr int PCI_CB_BRIDGE_MEM_0_WINDOW = 9;
constexpr int PCI_CB_BRIDGE_MEM_1_WINDOW = 10;
constexpr int DEVICE_COUNT_RESOURCE = 11;  // 6 BARs, the ROM, 4 bridge windows
constexpr int PCI_BUS_NUM_RESOURCES = 4;
constexpr u32 PCI_ANY_ID = 0xffffffffu;

// Resource types compared between windows and failed resources.
constexpr unsigned long PCI_RES_TYPE_MASK =
    IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
constexpr unsigned long IORESOURCE_ROM_ENABLE = 0x00000001;
constexpr unsigned long IORESOURCE_ROM_SHADOW = 0x00000002;
constexpr unsigned long IORESOURCE_PCI_FIXED = 0x00000010;
constexpr unsigned long IORESOURCE_PCI_EA_BEI = 0x00000020;

// PCI BIOS result codes of the configuration accessors.
constexpr int PCIBIOS_SUCCESSFUL = 0x00;
constexpr int PCIBIOS_FUNC_NOT_SUPPORTED = 0x81;
constexpr int PCIBIOS_BAD_VENDOR_ID = 0x83;
constexpr int PCIBIOS_DEVICE_NOT_FOUND = 0x86;
constexpr int PCIBIOS_BAD_REGISTER_NUMBER = 0x87;
constexpr int PCIBIOS_SET_FAILED = 0x88;
constexpr int PCIBIOS_BUFFER_TOO_SMALL = 0x89;

// Channel states of `pci_dev::error_state`.
constexpr int pci_channel_io_normal = 1;
constexpr int pci_channel_io_frozen = 2;
constexpr int pci_channel_io_perm_failure = 3;

// Power states.
constexpr int PCI_POWER_ERROR = -1;
constexpr int PCI_D0 = 0;
constexpr int PCI_D1 = 1;
constexpr int PCI_D2 = 2;
constexpr int PCI_D3hot = 3;
constexpr int PCI_D3cold = 4;
constexpr int PCI_UNKNOWN = 5;

// Bus-speed codes.
constexpr u8 PCI_SPEED_UNKNOWN = 0xff;
constexpr u8 PCIE_SPEED_2_5GT = 0x14;
constexpr u8 PCIE_SPEED_5_0GT = 0x15;
constexpr u8 PCIE_SPEED_8_0GT = 0x16;
constexpr u8 PCIE_SPEED_16_0GT = 0x17;
constexpr u8 PCIE_SPEED_32_0GT = 0x18;
constexpr u8 PCIE_SPEED_64_0GT = 0x19;
constexpr u8 PCIE_LNK_WIDTH_UNKNOWN = 0xff;
constexpr unsigned PCIE_LINK_RETRAIN_TIMEOUT_MS = 1000;
constexpr unsigned MAX_NR_DEVFNS = 256;

// `pci_flags` bits.
constexpr int PCI_REASSIGN_ALL_RSRC = 0x00000001;
constexpr int PCI_REASSIGN_ALL_BUS = 0x00000002;
constexpr int PCI_PROBE_ONLY = 0x00000004;
constexpr int PCI_CAN_SKIP_ISA_ALIGN = 0x00000008;
constexpr int PCI_ENABLE_PROC_DOMAINS = 0x00000010;
constexpr int PCI_COMPAT_DOMAIN_0 = 0x00000020;
constexpr int PCI_SCAN_ALL_PCIE_DEVS = 0x00000040;

// `pci_bus::bus_flags` bits.
constexpr u16 PCI_BUS_FLAGS_NO_MSI = 0x1;
constexpr u16 PCI_BUS_FLAGS_NO_MMRBC = 0x2;
constexpr u16 PCI_BUS_FLAGS_NO_EXTCFG = 0x8;

// The MPS policy.
enum pcie_bus_config_types : int {
    PCIE_BUS_TUNE_OFF = 0,
    PCIE_BUS_DEFAULT = 1,
    PCIE_BUS_SAFE = 2,
    PCIE_BUS_PERFORMANCE = 3,
    PCIE_BUS_PEER2PEER = 4,
};

struct pci_bus;
struct pci_dev;
struct pci_driver;
struct pci_slot;
struct proc_dir_entry;
struct vm_area_struct;

// A bus's configuration access, supplied by the host controller code.
// read and write return a PCIBIOS code and never sleep.
struct pci_config_ops {
    int (*add_bus)(pci_bus* bus);
    void (*remove_bus)(pci_bus* bus);
    void __iomem* (*map_bus)(pci_bus* bus, unsigned int devfn, int where);
    int (*read)(pci_bus* bus, unsigned int devfn, int where, int size, u32* val);
    int (*write)(pci_bus* bus, unsigned int devfn, int where, int size, u32 val);
};

// A function's Vital Product Data: its accesses through the capability are
// serialised by `lock`; `len` is the data's length (0: not determined yet,
// PCI_VPD_SZ_INVALID: unusable); `cap` the capability's offset (0: none).
struct pci_vpd {
    mutex lock;
    unsigned int len;
    u8 cap;
};
constexpr unsigned int PCI_VPD_SZ_INVALID = 0xffffffffu;
constexpr unsigned int PCI_VPD_MAX_SIZE = 32768;

// One PCI function.
struct pci_dev {
    list_head bus_list;       // on bus->devices, under pci_bus_sem
    pci_bus* bus;             // its bus (a reference is held)
    pci_bus* subordinate;     // the bus behind a bridge
    void* sysdata;            // the host controller's record
    proc_dir_entry* procent;
    pci_slot* slot;
    unsigned int devfn;
    u16 vendor, device;
    u16 subsystem_vendor, subsystem_device;
    u32 class_;               // base class, subclass, programming interface
    u8 revision;
    u8 hdr_type;              // without the multifunction bit
    u16 aer_cap;
    u32 devcap;               // PCIe Device Capabilities, cached
    u8 pcie_cap;              // 0: not PCIe
    u8 msi_cap, msix_cap;
    u8 pcie_mpss : 3;
    u8 rom_base_reg;
    u8 pin;
    u16 pcie_flags_reg;
    pci_driver* driver;
    u64 dma_mask;
    device_dma_parameters dma_params;
    int current_state;
    bool mmio_always_on : 1;
    bool ltr_path : 1;
    bool is_probed : 1;
    bool transparent : 1;
    bool io_window : 1;
    bool pref_window : 1;
    bool pref_64_window : 1;
    bool multifunction : 1;
    bool block_cfg_access : 1;
    bool ari_enabled : 1;
    bool is_virtfn : 1;
    bool state_saved : 1;
    bool is_hotplug_bridge : 1;
    bool is_pciehp : 1;
    bool is_thunderbolt : 1;
    bool external_facing : 1;
    bool untrusted : 1;
    bool broken_intx_masking : 1;
    bool io_window_1k : 1;
    bool non_compliant_bars : 1;
    bool link_active_reporting : 1;
    bool rom_bar_overlap : 1;
    bool no_relaxed_ordering : 1;
    bool no_64bit_msi : 1;
    bool clear_retrain_link : 1;
    bool ignore_hotplug : 1;
    bool broken_parity_status : 1;
    u16 l1ss;
    u16 acs_cap;
    int error_state;
    struct device dev;        // named "%04x:%02x:%02x.%d"
    int cfg_size;             // 256 or 4096
    unsigned int irq;
    struct resource resource[DEVICE_COUNT_RESOURCE];
    struct resource driver_exclusive_resource;
    bool match_driver;        // drivers may bind (set when made visible)
    atomic_t enable_cnt;
    unsigned long priv_flags;  // bit PCI_DEV_ADDED
    char* driver_override;
    unsigned long* dma_alias_mask;

    // Enabling, power management and saved configuration state.
    bool is_busmaster : 1;     // bus mastering turned on by pci_set_master
    bool is_managed : 1;       // enabled by pcim_enable_device
    bool msi_enabled : 1;      // message interrupts in use (never here)
    bool msix_enabled : 1;
    bool pme_poll : 1;         // PME status is polled
    bool d1_support : 1;
    bool d2_support : 1;
    bool no_d1d2 : 1;          // never D1 or D2, for it and below it
    bool d3cold_allowed : 1;
    bool no_d3cold : 1;
    bool bridge_d3 : 1;        // the port may go to D3
    bool imm_ready : 1;        // no delay after reset or power-up
    bool wakeup_prepared : 1;
    u8 pm_cap;                 // the PM capability, 0: none
    u8 pme_support;            // bit n: PME from state n (D0..D3cold)
    unsigned int d3hot_delay;  // ms
    unsigned int d3cold_delay;  // ms
    u32 dev_flags;             // PCI_DEV_FLAGS_* quirk bits
    u32 saved_config_space[16];
    hlist_head saved_cap_space;  // pci_cap_buffer records, newest first
    u8 reset_methods[7];       // PCI_RESET_* in the order tried, 0 ends
    struct pci_managed_state* managed_state;  // pcim_enable_device's record while bound
    // PCIe port services and error reporting.
    struct rcec_range* rcec_info;  // the buses and devices an event collector covers
    pci_dev* rcec;             // the collector of an integrated endpoint
    struct aer_stats* aer_stats;
    struct aspm_link* link_state;  // the link below a downstream port
    bool no_msi : 1;           // drivers may not turn MSI on ("msi_bus")
    bool pasid_no_tlp : 1;     // uses PASID without the TLP prefix
    // The BAR files in sysfs ("resource%d", "resource%d_wc"), null: none.
    struct bin_attribute* res_attr[DEVICE_COUNT_RESOURCE];
    struct bin_attribute* res_attr_wc[DEVICE_COUNT_RESOURCE];
    struct pci_vpd vpd;
    bool rom_attr_enabled : 1;  // "rom" reads (switched by writing to it)
};

// Reset methods, by their index in the method table.
constexpr int PCI_RESET_DEV_SPECIFIC = 1;
constexpr int PCI_RESET_ACPI = 2;
constexpr int PCI_RESET_FLR = 3;
constexpr int PCI_RESET_AF_FLR = 4;
constexpr int PCI_RESET_PM = 5;
constexpr int PCI_RESET_BUS = 6;
constexpr int PCI_NUM_RESET_METHODS = 7;
constexpr int PCI_RESET_PROBE = 1;
constexpr int PCI_RESET_DO_RESET = 0;

// `pci_dev::dev_flags` bits.
constexpr u32 PCI_DEV_FLAGS_NO_D3 = 1u << 1;
constexpr u32 PCI_DEV_FLAGS_ACS_ENABLED_QUIRK = 1u << 3;
constexpr u32 PCI_DEV_FLAGS_PCIE_BRIDGE_ALIAS = 1u << 5;
constexpr u32 PCI_DEV_FLAGS_NO_BUS_RESET = 1u << 6;
constexpr u32 PCI_DEV_FLAGS_NO_PM_RESET = 1u << 7;
constexpr u32 PCI_DEV_FLAGS_VPD_REF_F0 = 1u << 8;
constexpr u32 PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT = 1u << 9;
constexpr u32 PCI_DEV_FLAGS_NO_FLR_RESET = 1u << 10;
constexpr u32 PCI_DEV_FLAGS_NO_RELAXED_ORDERING = 1u << 11;
constexpr u32 PCI_DEV_FLAGS_HAS_MSI_MASKING = 1u << 12;

constexpr int PCI_DEV_ADDED = 0;

inline pci_dev* to_pci_dev(device* dev) { return container_of(dev, pci_dev, dev); }
inline const pci_dev* to_pci_dev(const device* dev) { return to_pci_dev(const_cast<device*>(dev)); }
inline resource_size_t pci_resource_start(const pci_dev* pdev, int bar) { return pdev->resource[bar].start; }
inline resource_size_t pci_resource_end(const pci_dev* pdev, int bar) { return pdev->resource[bar].end; }
inline unsigned long pci_resource_flags(const pci_dev* pdev, int bar) { return pdev->resource[bar].flags; }
inline resource_size_t pci_resource_len(const pci_dev* pdev, int bar)
{
    const struct resource* r = &pdev->resource[bar];
    return r->end == 0 ? 0 : r->end - r->start + 1;
}
inline const char* pci_name(const pci_dev* pdev) { return dev_name(&pdev->dev); }
inline bool pci_is_pcie(const pci_dev* dev) { return dev->pcie_cap != 0; }
inline int pci_pcie_type(const pci_dev* dev) { return (dev->pcie_flags_reg & PCI_EXP_FLAGS_TYPE) >> 4; }
inline int pcie_cap_version(const pci_dev* dev) { return dev->pcie_flags_reg & PCI_EXP_FLAGS_VERS; }
inline bool pci_is_bridge(const pci_dev* dev)
{
    return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}
inline bool pcie_downstream_port(const pci_dev* dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCIE_BRIDGE;
}
inline bool pci_dev_is_disconnected(const pci_dev* dev) { return dev->error_state == pci_channel_io_perm_failure; }
inline bool pci_dev_is_added(const pci_dev* dev) { return (dev->priv_flags >> PCI_DEV_ADDED) & 1; }
inline bool pci_is_enabled(const pci_dev* dev) { return atomic_read(&dev->enable_cnt) > 0; }

// An entry of a bus's further windows.
struct bus_window_entry {
    list_head list;
    resource* res;
    unsigned int flags;  // PCI_SUBTRACTIVE_DECODE: inherited by a transparent bridge
};
constexpr unsigned int PCI_SUBTRACTIVE_DECODE = 0x1;

// One bus.
struct pci_bus {
    list_head node;           // on parent->children or pci_root_buses
    pci_bus* parent;
    list_head children;
    list_head devices;
    pci_dev* self;            // the bridge leading here; none for a root bus
    list_head slots;
    struct resource* resource[PCI_BUS_NUM_RESOURCES];
    list_head resources;      // bus_window_entry records
    struct resource busn_res;  // [secondary, subordinate]
    pci_config_ops* ops;
    void* sysdata;
    proc_dir_entry* procdir;
    u8 number;
    u8 primary;
    u8 max_bus_speed, cur_bus_speed;
    char name[48];
    u16 bridge_ctl;
    u16 bus_flags;
    device* bridge;           // the host bridge's or the bridge pci_dev's device (a reference)
    device dev;               // class "pci_bus", named "%04x:%02x"
    struct bin_attribute* legacy_io;   // "legacy_io" and "legacy_mem" (one allocation), null: none
    struct bin_attribute* legacy_mem;
    u8 scan_depth;            // bridge scans nested above this bus's scan in progress
    bool is_added : 1;
    bool unsafe_warn : 1;
    bool scanning : 1;        // a scan of this bus is on the stack
};

inline pci_bus* to_pci_bus(device* d) { return container_of(d, pci_bus, dev); }
inline bool pci_is_root_bus(const pci_bus* bus) { return !bus->parent; }
inline pci_dev* pci_upstream_bridge(pci_dev* dev)
{
    return pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self;
}
inline bool pci_ari_enabled(const pci_bus* bus) { return bus->self && bus->self->ari_enabled; }

// One host bridge, allocated with `priv` bytes of controller data after it.
struct pci_host_bridge {
    device dev;               // named "pci%04x:%02x"
    pci_bus* bus;
    pci_config_ops* ops;
    pci_config_ops* child_ops;
    void* sysdata;
    int busnr;
    int domain_nr;            // -1: not set
    list_head windows;        // resource_entry records
    list_head dma_ranges;
    u8 (*swizzle_irq)(pci_dev* dev, u8* pin);
    int (*map_irq)(const pci_dev* dev, u8 slot, u8 pin);
    void (*release_fn)(pci_host_bridge* bridge);
    void* release_data;
    bool ignore_reset_delay : 1;
    bool no_ext_tags : 1;
    bool no_inc_mrrs : 1;
    bool native_aer : 1;
    bool native_pcie_hotplug : 1;
    bool native_shpc_hotplug : 1;
    bool native_pme : 1;
    bool native_ltr : 1;
    bool native_dpc : 1;
    bool native_cxl_error : 1;
    bool preserve_config : 1;
    bool size_windows : 1;
    bool msi_domain : 1;
    alignas(8) unsigned long private_[];
};

inline pci_host_bridge* to_pci_host_bridge(device* d) { return container_of(d, pci_host_bridge, dev); }
inline void* pci_host_bridge_priv(pci_host_bridge* bridge) { return bridge->private_; }

// One id-table entry; a table ends with an entry whose vendor, subvendor
// and class_mask are all zero.
struct pci_id_entry {
    u32 vendor, device;
    u32 subvendor, subdevice;
    u32 class_, class_mask;
    unsigned long driver_data;
    u32 override_only;
};
static_assert(sizeof(pci_id_entry) == 32, "an id-table entry is eight words");

struct pci_dynamic_id {
    list_head node;
    pci_id_entry id;
};

// The verdicts error_detected, mmio_enabled and slot_reset return.
constexpr int PCI_ERS_RESULT_NONE = 1;
constexpr int PCI_ERS_RESULT_CAN_RECOVER = 2;
constexpr int PCI_ERS_RESULT_NEED_RESET = 3;
constexpr int PCI_ERS_RESULT_DISCONNECT = 4;
constexpr int PCI_ERS_RESULT_RECOVERED = 5;
constexpr int PCI_ERS_RESULT_NO_AER_DRIVER = 6;

struct pci_error_ops {
    int (*error_detected)(pci_dev* dev, int state);
    int (*mmio_enabled)(pci_dev* dev);
    int (*slot_reset)(pci_dev* dev);
    void (*reset_prepare)(pci_dev* dev);
    void (*reset_done)(pci_dev* dev);
    void (*resume)(pci_dev* dev);
    void (*cor_error_detected)(pci_dev* dev);
};

struct pci_driver {
    list_head node;
    const char* name;
    const pci_id_entry* id_table;
    int (*probe)(pci_dev* dev, const pci_id_entry* id);
    void (*remove)(pci_dev* dev);
    int (*suspend)(pci_dev* dev, int state);
    int (*resume)(pci_dev* dev);
    void (*shutdown)(pci_dev* dev);
    int (*sriov_configure)(pci_dev* dev, int num_vfs);
    int (*sriov_set_msix_vec_count)(pci_dev* vf, int msix_vec_count);
    u32 (*sriov_get_vf_total_msix)(pci_dev* pf);
    const pci_error_ops* err_handler;
    const attribute_group** groups;
    const attribute_group** dev_groups;
    device_driver driver;
    list_head dynids;
};

inline pci_driver* to_pci_driver(device_driver* drv) { return container_of(drv, pci_driver, driver); }

ORVEK_C_BEGIN
extern list_head pci_root_buses;
extern rwsem pci_bus_sem;
extern int pci_flags;
extern int mps_policy;
extern const bus_type pci_bus_type;
extern const bus_type pcie_port_bus_type;
extern const device_type pci_dev_type;
extern const device_class pcibus_class;
// The hot-plug bus reserve ("hpbussize="), 1 by default.
extern unsigned long hotplug_bus_reserve;
ORVEK_C_END

inline void pci_set_flags(int flags) { pci_flags = flags; }
inline void pci_add_flags(int flags) { pci_flags |= flags; }
inline void pci_clear_flags(int flags) { pci_flags &= ~flags; }
inline bool pci_has_flag(int flag) { return (pci_flags & flag) != 0; }

// Each resource of a bus: the four fixed pointers (empty ones skipped), then
// the list entries.
#define pci_bus_for_each_resource(bus, res)                                                     \
    for (unsigned __b = 0; (res = ::orvek::pci_bus_resource_n(bus, __b)) || __b < 4; __b++)   \
        if (res)

ORVEK_C_BEGIN

// ---- Records, hierarchy and lookups -------------------------------------
pci_bus* pci_bus_get(pci_bus* bus);
void pci_bus_put(pci_bus* bus);
// Calls cb(dev, data) for every device below top, each bridge before the
// bus behind it, under pci_bus_sem (read); stops at the first non-zero.
void pci_walk_bus(pci_bus* top, int (*cb)(pci_dev* dev, void* data), void* data);
void pci_walk_bus_locked(pci_bus* top, int (*cb)(pci_dev* dev, void* data), void* data);
resource* pci_bus_resource_n(const pci_bus* bus, unsigned n);
void pci_bus_add_resource(pci_bus* bus, resource* res, unsigned int flags);
void pci_bus_remove_resources(pci_bus* bus);
pci_host_bridge* pci_find_host_bridge(pci_bus* bus);
device* pci_get_host_bridge_device(pci_dev* dev);
void pci_put_host_bridge_device(device* dev);
void pci_set_host_bridge_release(pci_host_bridge* bridge, void (*release_fn)(pci_host_bridge*), void* release_data);
void pci_free_host_bridge(pci_host_bridge* bridge);
void pci_lock_rescan_remove();
void pci_unlock_rescan_remove();
bool no_pci_devices();
bool pcie_relaxed_ordering_enabled(pci_dev* dev);
const char* pci_speed_string(unsigned speed);
void pcie_update_link_speed(pci_bus* bus, u16 link_status);
extern const unsigned char pcie_link_speed[16];

pci_dev* pci_get_subsys(unsigned vendor, unsigned device, unsigned ss_vendor, unsigned ss_device, pci_dev* from);
pci_dev* pci_get_device(unsigned vendor, unsigned device, pci_dev* from);
pci_dev* pci_get_class(unsigned cls, pci_dev* from);
pci_dev* pci_get_base_class(unsigned base_class, pci_dev* from);
bool pci_dev_present(const pci_id_entry* ids);
pci_dev* pci_get_domain_bus_and_slot(int domain, unsigned bus, unsigned devfn);
pci_dev* pci_get_slot(pci_bus* bus, unsigned devfn);
pci_bus* pci_find_next_bus(const pci_bus* from);
pci_bus* pci_find_bus(int domain, int busnr);

// ---- Configuration access -------------------------------------------------
int pci_bus_read_config_byte(pci_bus* bus, unsigned devfn, int where, u8* val);
int pci_bus_read_config_word(pci_bus* bus, unsigned devfn, int where, u16* val);
int pci_bus_read_config_dword(pci_bus* bus, unsigned devfn, int where, u32* val);
int pci_bus_write_config_byte(pci_bus* bus, unsigned devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus* bus, unsigned devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus* bus, unsigned devfn, int where, u32 val);
pci_config_ops* pci_bus_set_ops(pci_bus* bus, pci_config_ops* ops);
int pci_read_config_byte(const pci_dev* dev, int where, u8* val);
int pci_read_config_word(const pci_dev* dev, int where, u16* val);
int pci_read_config_dword(const pci_dev* dev, int where, u32* val);
int pci_write_config_byte(const pci_dev* dev, int where, u8 val);
int pci_write_config_word(const pci_dev* dev, int where, u16 val);
int pci_write_config_dword(const pci_dev* dev, int where, u32 val);
// 0 or a negative error; they wait while the device's access is blocked.
int pci_user_read_config_byte(pci_dev* dev, int where, u8* val);
int pci_user_read_config_word(pci_dev* dev, int where, u16* val);
int pci_user_read_config_dword(pci_dev* dev, int where, u32* val);
int pci_user_write_config_byte(pci_dev* dev, int where, u8 val);
int pci_user_write_config_word(pci_dev* dev, int where, u16 val);
int pci_user_write_config_dword(pci_dev* dev, int where, u32 val);
// A PCIBIOS code as an error number (0 and negative values pass).
int pcibios_err_to_errno(int err);
void pci_cfg_access_lock(pci_dev* dev);
bool pci_cfg_access_trylock(pci_dev* dev);
void pci_cfg_access_unlock(pci_dev* dev);
int pci_generic_config_read(pci_bus* bus, unsigned devfn, int where, int size, u32* val);
int pci_generic_config_write(pci_bus* bus, unsigned devfn, int where, int size, u32 val);
int pci_generic_config_read32(pci_bus* bus, unsigned devfn, int where, int size, u32* val);
int pci_generic_config_write32(pci_bus* bus, unsigned devfn, int where, int size, u32 val);
int pcie_capability_read_word(pci_dev* dev, int pos, u16* val);
int pcie_capability_read_dword(pci_dev* dev, int pos, u32* val);
int pcie_capability_write_word(pci_dev* dev, int pos, u16 val);
int pcie_capability_write_dword(pci_dev* dev, int pos, u32 val);
int pcie_capability_clear_and_set_word_unlocked(pci_dev* dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_word_locked(pci_dev* dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(pci_dev* dev, int pos, u32 clear, u32 set);
bool pcie_cap_has_lnkctl2(const pci_dev* dev);
bool pcie_cap_has_rtctl(const pci_dev* dev);

// ---- Capabilities and link parameters ------------------------------------
u8 pci_bus_find_capability(pci_bus* bus, unsigned devfn, int cap);
u8 pci_find_capability(pci_dev* dev, int cap);
u8 pci_find_next_capability(pci_dev* dev, u8 pos, int cap);
u16 pci_find_next_ext_capability(pci_dev* dev, u16 start, int cap);
u16 pci_find_ext_capability(pci_dev* dev, int cap);
u16 pci_find_vsec_capability(pci_dev* dev, u16 vendor, int cap);
// The designated vendor-specific capability of that vendor and DVSEC ID.
u16 pci_find_dvsec_capability(pci_dev* dev, u16 vendor, u16 dvsec);
// The Device Serial Number, 0 without the capability.
u64 pci_get_dsn(pci_dev* dev);
u8 pci_find_ht_capability(pci_dev* dev, int ht_cap);
u8 pci_find_next_ht_capability(pci_dev* dev, u8 pos, int ht_cap);
// Speed codes (0x14..0x19, 0xff unknown) and widths (0xff unknown) the link
// is capable of, and its bandwidth in Mb/s (0 when either is unknown).
u8 pcie_get_speed_cap(pci_dev* dev);
u8 pcie_get_width_cap(pci_dev* dev);
u32 pcie_bandwidth_capable(pci_dev* dev, u8* speed, u8* width);
// The least bandwidth on the path to the root (the link nearest the root
// among equal ones), with that link's device, speed and width.
u32 pcie_bandwidth_available(pci_dev* dev, pci_dev** limiting_dev, u8* speed, u8* width);
void pcie_print_link_status(pci_dev* dev);
int pcie_get_mps(pci_dev* dev);
int pcie_set_mps(pci_dev* dev, int mps);
int pcie_get_readrq(pci_dev* dev);
int pcie_set_readrq(pci_dev* dev, int rq);
void pci_bridge_reconfigure_ltr(pci_dev* dev);
// The PCI-X maximum memory read byte count: -EINVAL without the capability;
// setting it -EINVAL, -E2BIG or -EIO.
int pcix_get_max_mmrbc(pci_dev* dev);
int pcix_get_mmrbc(pci_dev* dev);
int pcix_set_mmrbc(pci_dev* dev, int mmrbc);
// Lets an endpoint send AtomicOps when every port up to the root port
// routes them and the root port completes those of cap_mask: 0 or -EINVAL.
int pci_enable_atomic_ops_to_root(pci_dev* dev, u32 cap_mask);
// Retrains the link of a downstream port, waiting for Link Training to end
// (use_lt) or the link to be active: 0 or -ETIMEDOUT.
int pcie_retrain_link(pci_dev* pdev, bool use_lt);
bool pci_device_is_present(pci_dev* pdev);
// The Status register's error bits, cleared; -EIO when it cannot be read.
int pci_status_get_and_clear_errors(pci_dev* pdev);
void pci_disable_parity(pci_dev* dev);
void pci_ignore_hotplug(pci_dev* dev);
void pci_fixup_cardbus(pci_bus* bus);
// Marks nr_devfns device-and-function numbers from devfn_from as aliases of
// the device's DMA.
void pci_add_dma_alias(pci_dev* dev, unsigned int devfn_from, unsigned int nr_devfns);
unsigned char pci_bus_max_busnr(pci_bus* bus);
// Whether "pci=noats" turned Address Translation Services off.
bool pci_ats_disabled();
// The platform's way of routing VGA to a device (decode on or off, the
// Command bits to change, the change flags): 0 or an error, which stops
// the change.
using arch_set_vga_state_t = int (*)(pci_dev* pdev, bool decode, unsigned int command_bits, u32 flags);
void pci_register_set_vga_state(arch_set_vga_state_t func);

// ---- Host bridges and translation ------------------------------------------
pci_host_bridge* pci_alloc_host_bridge(size_t priv);
pci_host_bridge* devm_pci_alloc_host_bridge(device* parent, size_t priv);
pci_bus* pci_create_root_bus(device* parent, int bus, pci_config_ops* ops, void* sysdata, list_head* resources);
int pci_scan_root_bus_bridge(pci_host_bridge* bridge);
pci_bus* pci_scan_root_bus(device* parent, int bus, pci_config_ops* ops, void* sysdata, list_head* resources);
pci_bus* pci_scan_bus(int bus, pci_config_ops* ops, void* sysdata);
int pci_host_probe(pci_host_bridge* bridge);
void pci_add_resource(list_head* resources, resource* res);
void pci_add_resource_offset(list_head* resources, resource* res, resource_size_t offset);
void pci_free_resource_list(list_head* resources);
int devm_request_pci_bus_resources(device* dev, list_head* resources);
// A bus region: addresses as the PCI bus sees them.
struct pci_bus_region {
    u64 start, end;
};
void pcibios_resource_to_bus(pci_bus* bus, pci_bus_region* region, resource* res);
void pcibios_bus_to_resource(pci_bus* bus, resource* res, pci_bus_region* region);

// ---- Discovery and set-up ------------------------------------------------
pci_dev* pci_scan_single_device(pci_bus* bus, int devfn);
bool pci_bus_read_dev_vendor_id(pci_bus* bus, int devfn, u32* l, int timeout);
bool pci_bus_generic_read_dev_vendor_id(pci_bus* bus, int devfn, u32* l, int timeout);
pci_dev* pci_alloc_dev(pci_bus* bus);
int pci_setup_device(pci_dev* dev);
void pci_device_add(pci_dev* dev, pci_bus* bus);
int pci_cfg_space_size(pci_dev* dev);
void set_pcie_port_type(pci_dev* pdev);
void set_pcie_hotplug_bridge(pci_dev* pdev);
void pci_read_bridge_bases(pci_bus* child);
void pcie_bus_configure_settings(pci_bus* bus);
// A threaded interrupt on the device's vector nr (only 0 exists), shared,
// oneshot without a hard handler, named by fmt; 0 or the request's error.
int pci_request_irq(pci_dev* dev, unsigned int nr, unsigned int (*handler)(int, void*),
                    unsigned int (*thread_fn)(int, void*), void* dev_id, const char* fmt, ...) __printf(6, 7);
void pci_free_irq(pci_dev* dev, unsigned int nr, void* dev_id);

// ---- Scanning, numbering and lifetime --------------------------------------
unsigned int pci_scan_child_bus(pci_bus* bus);
int pci_scan_bridge(pci_bus* bus, pci_dev* dev, int max, int pass);
int pci_scan_slot(pci_bus* bus, int devfn);
pci_bus* pci_add_new_bus(pci_bus* parent, pci_dev* dev, int busnr);
bool pci_bus_insert_busn_res(pci_bus* b, int bus, int busmax);
int pci_bus_update_busn_res_end(pci_bus* b, int busmax);
void pci_bus_release_busn_res(pci_bus* b);
int pci_hp_add_bridge(pci_dev* dev);
void pci_bus_add_device(pci_dev* dev);
void pci_bus_add_devices(const pci_bus* bus);
unsigned int pci_rescan_bus(pci_bus* bus);
unsigned int pci_rescan_bus_bridge_resize(pci_dev* bridge);
void pci_stop_and_remove_bus_device(pci_dev* dev);
void pci_stop_and_remove_bus_device_locked(pci_dev* dev);
void pci_remove_bus(pci_bus* bus);
void pci_stop_root_bus(pci_bus* bus);
void pci_remove_root_bus(pci_bus* bus);
void pci_sort_breadthfirst();

// ---- Driver binding ------------------------------------------------------
int __pci_register_driver(pci_driver* drv, module* owner, const char* mod_name);
void pci_unregister_driver(pci_driver* drv);
pci_dev* pci_dev_get(pci_dev* dev);
void pci_dev_put(pci_dev* dev);
pci_driver* pci_dev_driver(const pci_dev* dev);
const pci_id_entry* pci_match_id(const pci_id_entry* ids, pci_dev* dev);
ssize_t pci_new_id_store(device_driver* driver, const char* buf, size_t count);
ssize_t pci_remove_id_store(device_driver* driver, const char* buf, size_t count);

// ---- Fixups ----------------------------------------------------------------
enum pci_fixup_pass : unsigned {
    pci_fixup_early = 0,
    pci_fixup_header = 1,
    pci_fixup_final = 2,
    pci_fixup_enable = 3,
    pci_fixup_resume = 4,
    pci_fixup_suspend = 5,
    pci_fixup_resume_early = 6,
    pci_fixup_suspend_late = 7,
};
void pci_fixup_device(unsigned pass, pci_dev* dev);
int pci_apply_final_quirks();
extern u8 pci_cache_line_size;

// ---- The platform's hooks (the host controller code) -----------------------
int pci_domain_nr(const pci_bus* bus);
int pcibios_root_bridge_prepare(pci_host_bridge* bridge);
void pcibios_fixup_bus(pci_bus* bus);
void pcibios_bus_add_device(pci_dev* dev);
// Called once a bus is registered and as it is removed; empty on this platform.
void pcibios_add_bus(pci_bus* bus);
void pcibios_remove_bus(pci_bus* bus);
// Asserts or deasserts a device's PCIe reset: 0, or -EINVAL where the
// platform cannot.
int pcibios_set_pcie_reset_state(pci_dev* dev, int state);
int pcibios_device_add(pci_dev* dev);
device_node* pcibios_get_phb_of_node(pci_bus* bus);
// The port number of a CPU address inside a host bridge's I/O window, or
// all ones when no window holds it.
unsigned long pci_address_to_pio(phys_addr_t address);
// The allocation callback of every assignment: the candidate start, an I/O
// start with bit 8 or 9 set rounded up to 1 KB (for the ISA aliases).
resource_size_t pcibios_align_resource(void* data, const resource* res, resource_size_t size, resource_size_t align);
// The host controller's window alignment, else 1.
resource_size_t pcibios_window_alignment(pci_bus* bus, unsigned long type);
void pcibios_setup_bridge(pci_bus* bus, unsigned long type);
resource_size_t pcibios_default_alignment();
// The controller's enable hook, then decoding for the BARs of the mask.
int pcibios_enable_device(pci_dev* dev, int mask);
void pcibios_disable_device(pci_dev* dev);
void pcibios_set_master(pci_dev* dev);
// A "pci=" sub-option the platform takes itself (none or empty), else it.
char* pcibios_setup(char* str);
// The controller's secondary-bus reset, else pci_reset_secondary_bus.
void pcibios_reset_secondary_bus(pci_dev* dev);

// ---- Resource claims and assignment -----------------------------------------
// A resource is usable once it sits in the resource tree under a window of
// its bus: claimed where firmware left it, or assigned a new address that is
// then written back into the BAR. A resource that cannot be placed keeps its
// size with IORESOURCE_UNSET.
resource* pci_find_parent_resource(const pci_dev* dev, resource* res);
// 0, -EINVAL (unset, no window) or -EBUSY (conflict); failures set unset.
int pci_claim_resource(pci_dev* dev, int resource);
// Claims bridge window i, clipped to the bus's windows and reprogrammed when
// it only partly fits: 0 or -EINVAL.
int pci_claim_bridge_resource(pci_dev* bridge, int i);
// 0 or a negative error; the BAR is written on success.
int pci_assign_resource(pci_dev* dev, int i);
void pci_release_resource(pci_dev* dev, int resno);
// Writes BAR or ROM resno (0..6) from its resource, checking the read-back.
void pci_update_resource(pci_dev* dev, int resno);
// Turns on the decoding the resources of mask need; -EINVAL when one of them
// is not assigned or claimed.
int pci_enable_resources(pci_dev* dev, int mask);
// Places res in one of the bus's windows matching type_mask: 0 or -ENOMEM.
int pci_bus_alloc_resource(pci_bus* bus, resource* res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask, resource_alignf alignf, void* alignf_data);
resource_size_t pcibios_retrieve_fw_addr(pci_dev* dev, int idx);
resource_size_t pci_cardbus_resource_alignment(const resource* res);
// Sizes every bridge window below bus (extras as required sizes).
void pci_bus_size_bridges(pci_bus* bus);
// One assignment pass below bus, without retries.
void pci_bus_assign_resources(const pci_bus* bus);
// Sizing and assignment with retries below every root bus, or one.
void pci_assign_unassigned_resources();
void pci_assign_unassigned_root_bus_resources(pci_bus* bus);
void pci_assign_unassigned_bus_resources(pci_bus* bus);
void pci_assign_unassigned_bridge_resources(pci_dev* bridge);
// Keeps firmware's assignments (probe-only).
void pci_bus_claim_resources(pci_bus* bus);
void pci_setup_cardbus(pci_bus* bus);
// Pulses the bridge's Secondary Bus Reset.
void pci_reset_secondary_bus(pci_dev* dev);
int pci_register_io_range(fwnode_handle* fwnode, phys_addr_t addr, resource_size_t size);
phys_addr_t pci_pio_to_address(unsigned long pio);

// ---- Interrupts and I/O space ----------------------------------------------------
// ((pin - 1 + slot) mod 4) + 1; the slot counts as 0 behind ARI forwarding.
u8 pci_swizzle_interrupt_pin(const pci_dev* dev, u8 pin);
// Swizzles up to the root bus: the final pin, and the slot of the device
// there.
u8 pci_common_swizzle(pci_dev* dev, u8* pinp);
// Maps the INTx pin through the host bridge's hooks into dev->irq and the
// Interrupt Line register.
void pci_assign_irq(pci_dev* dev);
// Maps an I/O window's ports (virtual addresses from 0 on this platform)
// onto its CPU address: 0 or a negative error.
int pci_remap_iospace(const resource* res, phys_addr_t phys_addr);
void pci_unmap_iospace(resource* res);
int devm_pci_remap_iospace(device* dev, const resource* res, phys_addr_t phys_addr);

// ---- Enabling, bus mastering and BAR regions --------------------------------
// Enabling counts: the hardware is set up on the first enable (power, the
// bridges above, decoding of the BARs of the flags, INTx) and shut down on
// the last disable. 0 or a negative error.
int pci_enable_device(pci_dev* dev);
int pci_enable_device_io(pci_dev* dev);
int pci_enable_device_mem(pci_dev* dev);
// Repeats the enable sequence of an enabled device for all its resources.
int pci_reenable_device(pci_dev* dev);
void pci_disable_device(pci_dev* dev);
// The managed enable, undone when the driver unbinds unless pinned.
int pcim_enable_device(pci_dev* dev);
void pcim_pin_device(pci_dev* dev);
void pcibios_release_device(pci_dev* dev);
void pci_set_master(pci_dev* dev);
void pci_clear_master(pci_dev* dev);
void pci_intx(pci_dev* dev, int enable);
// With the interrupt pending (mask) or not (unmask), sets or clears INTx
// Disable and returns true; else false.
bool pci_check_and_mask_intx(pci_dev* dev);
bool pci_check_and_unmask_intx(pci_dev* dev);
int pci_set_cacheline_size(pci_dev* dev);
int pci_set_mwi(pci_dev* dev);
int pci_try_set_mwi(pci_dev* dev);
int pcim_set_mwi(pci_dev* dev);
void pci_clear_mwi(pci_dev* dev);
// Routes VGA to the device: the Command bits of command_bits when flags has
// PCI_VGA_STATE_CHANGE_DECODES, the bridges' VGA Enable up to the root with
// PCI_VGA_STATE_CHANGE_BRIDGE.
constexpr u32 PCI_VGA_STATE_CHANGE_BRIDGE = 1u << 0;
constexpr u32 PCI_VGA_STATE_CHANGE_DECODES = 1u << 1;
int pci_set_vga_state(pci_dev* dev, bool decode, unsigned int command_bits, u32 flags);

// ---- Power states, wake-up and saved configuration state ----------------------
// States are PCI_D0..PCI_D3cold (PCI_UNKNOWN, PCI_POWER_ERROR); a D3cold
// request ends in D3hot, as there is no platform power control.
extern const char* const pci_power_names[7];
inline const char* pci_power_name(int state)
{
    return state >= PCI_POWER_ERROR && state <= PCI_UNKNOWN ? pci_power_names[state + 1] : "unknown";
}
int pci_set_power_state(pci_dev* dev, int state);
int pci_set_power_state_locked(pci_dev* dev, int state);
// 1 when the caller must restore the BARs, 0, or -EIO.
int pci_power_up(pci_dev* dev);
int pci_choose_state(pci_dev* dev, bool resume);
bool pci_pme_capable(pci_dev* dev, int state);
void pci_pme_active(pci_dev* dev, bool enable);
bool pci_dev_run_wake(pci_dev* dev);
int pci_prepare_to_sleep(pci_dev* dev);
int pci_back_from_sleep(pci_dev* dev);
int pci_enable_wake(pci_dev* dev, int state, bool enable);
int pci_wake_from_d3(pci_dev* dev, bool enable);
void pci_d3cold_enable(pci_dev* dev);
void pci_d3cold_disable(pci_dev* dev);
void pci_config_pm_runtime_get(pci_dev* dev);
void pci_config_pm_runtime_put(pci_dev* dev);

// The expansion ROM. pci_enable_rom: 0, or -1 when the function has no ROM
// resource; a ROM shadowed in RAM is never touched. pci_map_rom maps the
// ROM with its decoder on and sets *size to the length of the code found in
// it; null when there is none (the decoder is then left as it was found).
int pci_enable_rom(pci_dev* pdev);
void pci_disable_rom(pci_dev* pdev);
void __iomem* pci_map_rom(pci_dev* pdev, size_t* size);
void pci_unmap_rom(pci_dev* pdev, void __iomem* rom);

// Resizable BARs (bar 0..5; size code n: 2^(n + 20) bytes). The mask of
// codes offered (bit n: code n; 0 when the BAR is not resizable); the
// current code or -ENOTSUPP (no capability) / -ENOENT (no entry for the
// BAR); setting a code. pci_resize_resource changes the BAR's size with
// memory decoding off and places the BARs of that kind again, but those in
// exclude_mask: 0 or a negative error with the old size kept.
u32 pci_rebar_get_possible_sizes(pci_dev* pdev, int bar);
int pci_rebar_get_current_size(pci_dev* pdev, int bar);
int pci_rebar_set_size(pci_dev* pdev, int bar, int size);
int pci_resize_resource(pci_dev* dev, int resno, int size, int exclude_mask);

// Vital Product Data: bytes moved at pos, or a negative error. The plain
// forms stop at the length the data's tags give, the _any forms at the
// 32 KiB address space. pci_vpd_alloc reads the whole data into a buffer
// the caller frees (its length in *size), or returns an error pointer.
ssize_t pci_read_vpd(pci_dev* dev, loff_t pos, size_t count, void* buf);
ssize_t pci_write_vpd(pci_dev* dev, loff_t pos, size_t count, const void* buf);
ssize_t pci_read_vpd_any(pci_dev* dev, loff_t pos, size_t count, void* buf);
ssize_t pci_write_vpd_any(pci_dev* dev, loff_t pos, size_t count, const void* buf);
void* pci_vpd_alloc(pci_dev* dev, unsigned int* size);
// Searches of a buffer of VPD: the offset of the identifier string's data
// (its size in *size) or -ENOENT; the offset of a read-only keyword's data,
// -ENOENT, or -EINVAL when the field runs past the buffer; and the checksum
// test: 0 right, -EILSEQ wrong, 1 when there is no "RV" keyword.
int pci_vpd_find_id_string(const u8* buf, unsigned int len, unsigned int* size);
int pci_vpd_find_ro_info_keyword(const void* buf, unsigned int len, const char* kw, unsigned int* size);
int pci_vpd_check_csum(const void* buf, unsigned int len);
// Waits up to timeout ms for the function to answer after reset_type: 0 or
// -ENOTTY.
int pci_dev_wait(pci_dev* dev, const char* reset_type, int timeout);
int pci_platform_power_transition(pci_dev* dev, int state);
int pci_save_state(pci_dev* dev);
void pci_restore_state(pci_dev* dev);
// A copy of the saved state a driver may keep, or null; loading it back:
// 0 or -EINVAL when the device's save buffers differ.
struct pci_state_copy;
pci_state_copy* pci_store_saved_state(pci_dev* dev);
int pci_load_saved_state(pci_dev* dev, pci_state_copy* state);
int pci_load_and_free_saved_state(pci_dev* dev, pci_state_copy** state);

// ---- Resets -----------------------------------------------------------------------
// Function resets try the device's reset methods in order, around a saved
// and restored state; bus and slot resets take every device below. 0, or
// -ENOTTY when no method applies, -EAGAIN when a try finds a lock taken.
bool pci_reset_supported(pci_dev* dev);
int __pci_reset_function_locked(pci_dev* dev);
int pci_reset_function(pci_dev* dev);
int pci_reset_function_locked(pci_dev* dev);
int pci_try_reset_function(pci_dev* dev);
int pcie_flr(pci_dev* dev);
int pcie_reset_flr(pci_dev* dev, bool probe);
int pci_af_flr(pci_dev* dev, bool probe);
int pci_pm_reset(pci_dev* dev, bool probe);
int pci_reset_bus_function(pci_dev* dev, bool probe);
// The device-specific reset of the quirk table: -ENOTTY when it has none.
int pci_dev_specific_reset(pci_dev* dev, bool probe);
int pci_wait_for_pending_transaction(pci_dev* dev);
int pci_probe_reset_slot(pci_slot* slot);
int pci_probe_reset_bus(pci_bus* bus);
int pci_reset_bus(pci_dev* dev);
int pci_bridge_secondary_bus_reset(pci_dev* dev);
int pci_bridge_wait_for_secondary_bus(pci_dev* dev, const char* reset_type);
void pci_dev_lock(pci_dev* dev);
int pci_dev_trylock(pci_dev* dev);
void pci_dev_unlock(pci_dev* dev);
int pci_set_pcie_reset_state(pci_dev* dev, int state);
extern const attribute_group pci_dev_reset_method_attr_group;

// ---- Advanced Error Reporting ---------------------------------------------------------
// Whether the system controls the device's error reporting ("pcie_ports=
// native" or the host bridge's grant); clearing needs that (-EIO else).
bool pcie_aer_is_native(pci_dev* dev);
int pci_aer_clear_nonfatal_status(pci_dev* dev);
// The error-counter attributes of devices with the capability.
extern const attribute_group aer_stats_attr_group;

// ---- Active State Power Management ---------------------------------------------------------
// Link states of the driver calls.
constexpr int PCIE_LINK_STATE_L0S = 0x01;
constexpr int PCIE_LINK_STATE_L1 = 0x02;
constexpr int PCIE_LINK_STATE_CLKPM = 0x04;
constexpr int PCIE_LINK_STATE_L1_1 = 0x08;
constexpr int PCIE_LINK_STATE_L1_2 = 0x10;
constexpr int PCIE_LINK_STATE_L1_1_PCIPM = 0x20;
constexpr int PCIE_LINK_STATE_L1_2_PCIPM = 0x40;
// Turn states of the link above dev off for good, or make them its
// default: 0, -EINVAL without a link, -EPERM when ASPM is not the system's.
int pci_disable_link_state(pci_dev* pdev, int state);
int pci_disable_link_state_locked(pci_dev* pdev, int state);
int pci_enable_link_state(pci_dev* pdev, int state);
int pci_enable_link_state_locked(pci_dev* pdev, int state);
bool pcie_aspm_enabled(pci_dev* pdev);
// The "link" attributes of a device below a link.
extern const attribute_group aspm_ctrl_attr_group;

// Region requests: BAR ranges reserved under a driver's name, all or none
// per call; 0 or -EBUSY.
int pci_request_region(pci_dev* pdev, int bar, const char* name);
void pci_release_region(pci_dev* pdev, int bar);
int pci_request_selected_regions(pci_dev* pdev, int bars, const char* name);
int pci_request_selected_regions_exclusive(pci_dev* pdev, int bars, const char* name);
void pci_release_selected_regions(pci_dev* pdev, int bars);
int pci_request_regions(pci_dev* pdev, const char* name);
int pci_request_regions_exclusive(pci_dev* pdev, const char* name);
void pci_release_regions(pci_dev* pdev);
// The resources 0..10 whose flags meet flags, as a bit mask.
int pci_select_bars(pci_dev* dev, unsigned long flags);
// The BAR holding res, or null.
resource* pci_find_resource(pci_dev* dev, resource* res);
// Uncached (or write-combining) mapping of a whole memory BAR, or null.
void __iomem* pci_ioremap_bar(pci_dev* pdev, int bar);
void __iomem* pci_ioremap_wc_bar(pci_dev* pdev, int bar);
void __iomem* devm_pci_remap_cfgspace(device* dev, resource_size_t offset, resource_size_t size);
// The mapping, or an error pointer (-EINVAL, -EBUSY, -ENOMEM).
void __iomem* devm_pci_remap_cfg_resource(device* dev, resource* res);
// Maps BAR bar into a process's range: 0 or a negative error.
enum pci_mmap_state { pci_mmap_io, pci_mmap_mem };
int pci_mmap_resource_range(pci_dev* pdev, int bar, vm_area_struct* vma, pci_mmap_state mmap_state,
                            int write_combine);
// The platform's page offset of an I/O BAR mapping (vm_pgoff adjusted).
int pci_iobar_pfn(pci_dev* pdev, int bar, vm_area_struct* vma);
// The platform's addresses of a resource as user space sees them (sysfs
// "resource", /proc/bus/pci), and whether /proc names carry the domain.
void pci_resource_to_user(const pci_dev* dev, int bar, const resource* rsrc, resource_size_t* start,
                          resource_size_t* end);
int pci_proc_domain(pci_bus* bus);
// The platform's legacy ports and memory of a bus (sysfs "legacy_io" and
// "legacy_mem"): a read or write of count bytes (1, 2 or 4) at port gives
// count or a negative error; a write's value is the word holding the
// caller's bytes first in memory order. mmap_state 0 maps the legacy I/O
// window, 1 the legacy memory window.
int pci_legacy_read(pci_bus* bus, loff_t port, u32* val, size_t count);
int pci_legacy_write(pci_bus* bus, loff_t port, u32 val, size_t count);
int pci_mmap_legacy_page_range(pci_bus* bus, vm_area_struct* vma, int mmap_state);

// A hot-plug driver's record of a slot it claims: its operations and the
// module that provides them, held while an operation runs. reset_slot
// resets the slot (with probe, only tells whether it could): 0, -ENOTTY
// when it cannot, or another error.
struct hotplug_slot;
struct hotplug_slot_ops {
    int (*reset_slot)(hotplug_slot* slot, bool probe);
};
struct hotplug_slot {
    const hotplug_slot_ops* ops;
    module* owner;
};

// A physical slot of a bus, under /sys/bus/pci/slots: number 0xff is a
// placeholder without a number. hotplug is the hot-plug driver's record,
// null while none claims the slot.
struct pci_slot {
    pci_bus* bus;            // a reference is held
    list_head list;          // on bus->slots
    hotplug_slot* hotplug;
    unsigned char number;
    kobject kobj;
};
inline const char* pci_slot_name(const pci_slot* slot) { return kobject_name(&slot->kobj); }
extern kset* pci_slots_kset;
// The slot slot_nr (-1: a new placeholder) of parent, made or found, with a
// reference for the caller; an error pointer on failure (-EBUSY for a slot
// a hot-plug driver has already claimed).
pci_slot* pci_create_slot(pci_bus* parent, int slot_nr, const char* name, hotplug_slot* hotplug);
void pci_destroy_slot(pci_slot* slot);
// Links a function being set up to its bus's slot of its slot number.
void pci_dev_assign_slot(pci_dev* dev);
// Whether a mapping request lies inside BAR resno: its page offset counted
// from the BAR's start as user space sees it (procfs) or from 0 (sysfs).
enum pci_mmap_api { PCI_MMAP_SYSFS, PCI_MMAP_PROCFS };
int pci_mmap_fits(pci_dev* pdev, int resno, vm_area_struct* vma, pci_mmap_api mmap_api);
// Chipset limits on direct transfers between devices, which drivers of
// bus-mastering devices consult (`pci_pci_problems`).
constexpr unsigned PCIPCI_FAIL = 1;
constexpr unsigned PCIPCI_TRITON = 2;
constexpr unsigned PCIPCI_NATOMA = 4;
constexpr unsigned PCIPCI_VIAETBF = 8;
constexpr unsigned PCIPCI_VSFX = 16;
constexpr unsigned PCIPCI_ALIMAGIK = 32;
constexpr unsigned PCIAGP_FAIL = 64;
extern unsigned int pci_pci_problems;

// The BAR files of a visible device: -EACCES before sysfs is ready.
int pci_create_sysfs_dev_files(pci_dev* pdev);
void pci_remove_sysfs_dev_files(pci_dev* pdev);
ORVEK_C_END

inline int pci_register_driver(pci_driver* drv) { return __pci_register_driver(drv, nullptr, nullptr); }

// A fixup row: vendor and device 0xffff match any; class 0xffffffff any,
// else the device's class shifted right by class_shift must equal it.
struct pci_fixup {
    u16 vendor, device;
    u32 class_;
    unsigned int class_shift;
    void (*hook)(pci_dev* dev);
};

}  // namespace orvek

#define pci_printk(level, pdev, fmt, ...) dev_printk(level, &(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_err(pdev, fmt, ...) dev_err(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_warn(pdev, fmt, ...) dev_warn(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_notice(pdev, fmt, ...) dev_notice(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_info(pdev, fmt, ...) dev_info(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_dbg(pdev, fmt, ...) ((void)(pdev))

// Fixup rows, one section per pass, gathered into the table at link time in
// link order, and within a file in the order they are written (clang keeps
// that order without being asked and does not know the attribute).
#if defined(__clang__)
#define ORVEK_PCI_FIXUP_ORDER
#else
#define ORVEK_PCI_FIXUP_ORDER gnu::no_reorder,
#endif
#define ORVEK_PCI_FIXUP(pass, vendor, device, cls, shift, hook)                                     \
    [[gnu::used, ORVEK_PCI_FIXUP_ORDER gnu::section("orvek_pci_fixup_" #pass), gnu::aligned(4)]] static const \
        ::orvek::pci_fixup ORVEK_CONCAT(__pci_fixup_, ORVEK_CONCAT(hook, __LINE__)) = {           \
            vendor, device, cls, shift, hook}
#define DECLARE_PCI_FIXUP_CLASS_EARLY(v, d, c, s, h) ORVEK_PCI_FIXUP(early, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_CLASS_HEADER(v, d, c, s, h) ORVEK_PCI_FIXUP(header, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_CLASS_FINAL(v, d, c, s, h) ORVEK_PCI_FIXUP(final, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_CLASS_ENABLE(v, d, c, s, h) ORVEK_PCI_FIXUP(enable, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_CLASS_RESUME(v, d, c, s, h) ORVEK_PCI_FIXUP(resume, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_CLASS_SUSPEND(v, d, c, s, h) ORVEK_PCI_FIXUP(suspend, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(v, d, c, s, h) ORVEK_PCI_FIXUP(resume_early, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_CLASS_SUSPEND_LATE(v, d, c, s, h) ORVEK_PCI_FIXUP(suspend_late, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_EARLY(v, d, h) ORVEK_PCI_FIXUP(early, v, d, 0xffffffffu, 0, h)
#define DECLARE_PCI_FIXUP_HEADER(v, d, h) ORVEK_PCI_FIXUP(header, v, d, 0xffffffffu, 0, h)
#define DECLARE_PCI_FIXUP_FINAL(v, d, h) ORVEK_PCI_FIXUP(final, v, d, 0xffffffffu, 0, h)
#define DECLARE_PCI_FIXUP_ENABLE(v, d, h) ORVEK_PCI_FIXUP(enable, v, d, 0xffffffffu, 0, h)
#define DECLARE_PCI_FIXUP_RESUME(v, d, h) ORVEK_PCI_FIXUP(resume, v, d, 0xffffffffu, 0, h)
#define DECLARE_PCI_FIXUP_SUSPEND(v, d, h) ORVEK_PCI_FIXUP(suspend, v, d, 0xffffffffu, 0, h)
#define DECLARE_PCI_FIXUP_RESUME_EARLY(v, d, h) ORVEK_PCI_FIXUP(resume_early, v, d, 0xffffffffu, 0, h)
#define DECLARE_PCI_FIXUP_SUSPEND_LATE(v, d, h) ORVEK_PCI_FIXUP(suspend_late, v, d, 0xffffffffu, 0, h)
