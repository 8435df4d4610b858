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
constexpr int PCI_D0 = 0;
constexpr int PCI_D3hot = 3;
constexpr int PCI_D3cold = 4;
constexpr int PCI_UNKNOWN = 5;

// Bus-speed codes.
constexpr u8 PCI_SPEED_UNKNOWN = 0xff;
constexpr u8 PCIE_SPEED_2_5GT = 0x14;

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

// A bus's configuration access, supplied by the host controller code.
// read and write return a PCIBIOS code and never sleep.
struct pci_config_ops {
    int (*add_bus)(pci_bus* bus);
    void (*remove_bus)(pci_bus* bus);
    void __iomem* (*map_bus)(pci_bus* bus, unsigned int devfn, int where);
    int (*read)(pci_bus* bus, unsigned int devfn, int where, int size, u32* val);
    int (*write)(pci_bus* bus, unsigned int devfn, int where, int size, u32 val);
};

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
    device_dma_parameters dma_parms;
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
};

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
    bool is_added : 1;
    bool unsafe_warn : 1;
};

inline pci_bus* to_pci_bus(device* d) { return container_of(d, pci_bus, dev); }
inline bool pci_is_root_bus(const pci_bus* bus) { return !bus->parent; }
inline pci_dev* pci_upstream_bridge(pci_dev* dev)
{
    return pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self;
}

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
struct pci_device_id {
    u32 vendor, device;
    u32 subvendor, subdevice;
    u32 class_, class_mask;
    unsigned long driver_data;
    u32 override_only;
};
static_assert(sizeof(pci_device_id) == 32, "an id-table entry is eight words");

struct pci_dynid {
    list_head node;
    pci_device_id id;
};

struct pci_error_handlers {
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
    const pci_device_id* id_table;
    int (*probe)(pci_dev* dev, const pci_device_id* id);
    void (*remove)(pci_dev* dev);
    int (*suspend)(pci_dev* dev, int state);
    int (*resume)(pci_dev* dev);
    void (*shutdown)(pci_dev* dev);
    int (*sriov_configure)(pci_dev* dev, int num_vfs);
    int (*sriov_set_msix_vec_count)(pci_dev* vf, int msix_vec_count);
    u32 (*sriov_get_vf_total_msix)(pci_dev* pf);
    const pci_error_handlers* err_handler;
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
extern int pcie_bus_config;
extern const bus_type pci_bus_type;
extern const bus_type pcie_port_bus_type;
extern const device_type pci_dev_type;
extern const device_class pcibus_class;
// The hot-plug bus reserve ("hpbussize="), 1 by default.
extern unsigned long pci_hotplug_bus_size;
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
bool pci_dev_present(const pci_device_id* ids);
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
int pcie_get_mps(pci_dev* dev);
int pcie_set_mps(pci_dev* dev, int mps);
int pcie_get_readrq(pci_dev* dev);
int pcie_set_readrq(pci_dev* dev, int rq);
void pci_bridge_reconfigure_ltr(pci_dev* dev);
unsigned char pci_bus_max_busnr(pci_bus* bus);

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
const pci_device_id* pci_match_id(const pci_device_id* ids, pci_dev* dev);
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
int pcibios_device_add(pci_dev* dev);
device_node* pcibios_get_phb_of_node(pci_bus* bus);
// The port number of a CPU address inside a host bridge's I/O window, or
// all ones when no window holds it.
unsigned long pci_address_to_pio(phys_addr_t address);

// ---- Resource claims and assignment -----------------------------------------
// TODO(interim): the survey's claims and the assignment of what is left
// (see drivers/pci/pci_interim.cpp), until resource assignment exists.
resource* pci_find_parent_resource(const pci_dev* dev, resource* res);
int pci_claim_resource(pci_dev* dev, int resource);
int pci_claim_bridge_resource(pci_dev* bridge, int i);
void pci_assign_unassigned_root_bus_resources(pci_bus* bus);
void pci_bus_claim_resources(pci_bus* bus);
void pci_bus_size_bridges(pci_bus* bus);
void pci_bus_assign_resources(const pci_bus* bus);
void pci_assign_unassigned_bus_resources(pci_bus* bus);
void pci_assign_unassigned_bridge_resources(pci_dev* bridge);
// TODO(interim): decoding turned on for the BARs of the mask that are
// assigned, and a bridge's secondary bus reset, until device enabling and
// resets exist.
int pci_enable_resources(pci_dev* dev, int mask);
void pci_reset_secondary_bus(pci_dev* dev);
int pci_register_io_range(fwnode_handle* fwnode, phys_addr_t addr, resource_size_t size);
phys_addr_t pci_pio_to_address(unsigned long pio);

// ---- Region requests (the drivers' mapping helpers) ------------------------
// TODO(interim): 0, or -EBUSY when the BAR's range is claimed already; the
// claims are made straight in the root resource trees until the device
// enabling code exists.
int pci_request_region(pci_dev* pdev, int bar, const char* name);
void pci_release_region(pci_dev* pdev, int bar);
int pci_request_selected_regions(pci_dev* pdev, int bars, const char* name);
void pci_release_selected_regions(pci_dev* pdev, int bars);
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
// link order, and within a file in the order they are written.
#define ORVEK_PCI_FIXUP(pass, vendor, device, cls, shift, hook)                                     \
    [[gnu::used, gnu::no_reorder, gnu::section("orvek_pci_fixup_" #pass), gnu::aligned(4)]] static const \
        ::orvek::pci_fixup ORVEK_CONCAT(__pci_fixup_, ORVEK_CONCAT(hook, __LINE__)) = {           \
            vendor, device, cls, shift, hook}
#define DECLARE_PCI_FIXUP_CLASS_EARLY(v, d, c, s, h) ORVEK_PCI_FIXUP(early, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_CLASS_HEADER(v, d, c, s, h) ORVEK_PCI_FIXUP(header, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_CLASS_FINAL(v, d, c, s, h) ORVEK_PCI_FIXUP(final, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_CLASS_ENABLE(v, d, c, s, h) ORVEK_PCI_FIXUP(enable, v, d, c, s, h)
#define DECLARE_PCI_FIXUP_EARLY(v, d, h) ORVEK_PCI_FIXUP(early, v, d, 0xffffffffu, 0, h)
#define DECLARE_PCI_FIXUP_HEADER(v, d, h) ORVEK_PCI_FIXUP(header, v, d, 0xffffffffu, 0, h)
#define DECLARE_PCI_FIXUP_FINAL(v, d, h) ORVEK_PCI_FIXUP(final, v, d, 0xffffffffu, 0, h)
#define DECLARE_PCI_FIXUP_ENABLE(v, d, h) ORVEK_PCI_FIXUP(enable, v, d, 0xffffffffu, 0, h)
