// The PCI core's private records and calls between its files.
#pragma once

#include <orvek/pci.h>

// The bounds of each pass's stretch of the fixup table; weak, as a pass
// without rows has no section in the link.
extern "C" {
[[gnu::weak]] extern const orvek::pci_fixup __start_orvek_pci_fixup_early[], __stop_orvek_pci_fixup_early[];
[[gnu::weak]] extern const orvek::pci_fixup __start_orvek_pci_fixup_header[], __stop_orvek_pci_fixup_header[];
[[gnu::weak]] extern const orvek::pci_fixup __start_orvek_pci_fixup_final[], __stop_orvek_pci_fixup_final[];
[[gnu::weak]] extern const orvek::pci_fixup __start_orvek_pci_fixup_enable[], __stop_orvek_pci_fixup_enable[];
[[gnu::weak]] extern const orvek::pci_fixup __start_orvek_pci_fixup_resume[], __stop_orvek_pci_fixup_resume[];
[[gnu::weak]] extern const orvek::pci_fixup __start_orvek_pci_fixup_suspend[], __stop_orvek_pci_fixup_suspend[];
[[gnu::weak]] extern const orvek::pci_fixup __start_orvek_pci_fixup_resume_early[],
    __stop_orvek_pci_fixup_resume_early[];
[[gnu::weak]] extern const orvek::pci_fixup __start_orvek_pci_fixup_suspend_late[],
    __stop_orvek_pci_fixup_suspend_late[];
}

namespace orvek {

// The timeout of the vendor-ID probe's retry-status wait at scan time.
constexpr int PCIE_CRS_TIMEOUT_MS = 60 * 1000;
// The vendor the device-specific steps and the chipset quirks match most.
constexpr u16 PCI_VENDOR_ID_INTEL = 0x8086;

// BAR kinds of __pci_read_base.
enum pci_bar_type { pci_bar_unknown, pci_bar_io, pci_bar_mem32, pci_bar_mem64 };

int __pci_read_base(pci_dev* dev, pci_bar_type type, resource* res, unsigned int pos);
void pci_read_bases(pci_dev* dev, unsigned int howmany, int rom_offset);
void pci_release_dev(device* dev);
void pci_read_bridge_windows(pci_dev* bridge);
pci_bus* pci_alloc_bus(pci_bus* parent);
int pci_register_host_bridge(pci_host_bridge* bridge);
unsigned int pci_scan_child_bus_extend(pci_bus* bus, unsigned int available_buses);
pci_dev* pci_get_dev_by_id(const pci_id_entry* id, pci_dev* from);
const pci_id_entry* pci_match_one_device(const pci_id_entry* id, const pci_dev* dev);
const pci_id_entry* pci_match_device(pci_driver* drv, pci_dev* dev);
void pci_stop_bus_device(pci_dev* dev);
void pci_remove_bus_device(pci_dev* dev);
pci_dev* pcie_find_root_port(pci_dev* dev);
// Extended tags on or off as the device and its host bridge allow.
void pci_configure_extended_tags(pci_dev* dev);
// The device-tree nodes of buses and functions (of.cpp).
void pci_set_bus_of_node(pci_bus* bus);
void pci_release_bus_of_node(pci_bus* bus);
void pci_set_of_node(pci_dev* dev);
void pci_release_of_node(pci_dev* dev);
void of_pci_make_dev_node(pci_dev* dev);

// The set-up steps of a new function (device_setup.cpp), and those other
// PCI code owns, run at their points of a device's life.
void pci_ea_init(pci_dev* dev);
void pci_msi_init(pci_dev* dev);
void pci_msix_init(pci_dev* dev);
void pci_configure_ari(pci_dev* dev);
void pci_acs_init(pci_dev* dev);
// Clears the ACS redirection bits when "disable_acs_redir=" names dev.
void pci_disable_acs_redir(pci_dev* dev);
void pci_allocate_cap_save_buffers(pci_dev* dev);
void pci_pm_init(pci_dev* dev);
void pci_vpd_init(pci_dev* dev);
void pci_aer_init(pci_dev* dev);
void pci_rcec_init(pci_dev* dev);
void pci_rcec_exit(pci_dev* dev);
void pci_init_reset_methods(pci_dev* dev);
// Whether the final fixup pass runs: false until pci_apply_final_quirks.
extern bool apply_final_fixups;
// The device-specific ways of enabling ACS and of switching its
// redirection off: 0 (or more) when one handled dev, -ENOTTY when none did.
int pci_dev_specific_enable_acs(pci_dev* dev);
int pci_dev_specific_disable_acs_redir(pci_dev* dev);
// Logs the link bandwidth when the path limits it (or always, verbose).
void __pcie_print_link_status(pci_dev* dev, bool verbose);
// Matches dev against one entry of a device list: 1, 0, or a negative
// error; *endptr is left at the end of the entry.
int pci_dev_str_match(const pci_dev* dev, const char* p, const char** endptr);
void pci_create_legacy_files(pci_bus* bus);
void pci_remove_legacy_files(pci_bus* bus);
void pci_device_added_files(pci_dev* dev);
void pci_device_removed_files(pci_dev* dev);
// The attribute groups of the sysfs view: of every device through the bus
// type and through the device type, of the bus type, and of bus devices.
extern const attribute_group* pci_dev_groups[];
extern const attribute_group* pci_dev_attr_groups[];
extern const attribute_group* pci_bus_groups[];
extern const attribute_group* pcibus_groups[];
// The "rom", "vpd" and "resource%d_resize" files of a device.
extern const attribute_group pci_dev_rom_attr_group;
extern const attribute_group pci_dev_vpd_attr_group;
extern const attribute_group pci_dev_resize_attr_group;
// User configuration transfers of count bytes at pos in the byte, word,
// word-run and tail pattern, the buffer little-endian as configuration
// space is; the device is kept powered for them. Return count.
size_t pci_user_config_read(pci_dev* dev, u8* data, loff_t pos, size_t count);
size_t pci_user_config_write(pci_dev* dev, const u8* data, loff_t pos, size_t count);
// True when the range overlaps configuration space a driver claimed for the
// kernel alone.
bool pci_config_write_is_exclusive(pci_dev* dev, loff_t pos, size_t count);
// The /proc/bus/pci file of a visible device (-EACCES before /proc is
// ready), and the removal of a device's file and of a bus's directory.
int pci_proc_attach_device(pci_dev* dev);
int pci_proc_detach_device(pci_dev* dev);
int pci_proc_detach_bus(pci_bus* bus);
void pcie_aspm_init_link_state(pci_dev* dev);
void pcie_aspm_exit_link_state(pci_dev* dev);
void pci_bridge_d3_update(pci_dev* dev);
void pci_reassigndev_resource_alignment(pci_dev* dev);
// Retrains a link that failed to train: 0 when it did, -ENOTTY when there
// was nothing to do, or the retraining error.
int pcie_failed_link_retrain(pci_dev* dev);
// The vendor-ID probe behind an IDT switch port: whether a function
// answered, as pci_bus_generic_read_dev_vendor_id.
int pci_idt_bus_quirk(pci_bus* bus, int devfn, u32* l, int timeout);
const char* pci_resource_name(pci_dev* dev, unsigned i);
extern bool pci_early_dump;

// ---- Resource sizing and assignment ----------------------------------------

// One entry of the lists that sizing and assignment share: the resource, its
// device, its values when the entry was made (to restore it), and the extra
// size it would like with the alignment that extra needs.
struct pending_resource {
    list_head list;
    resource* res;
    pci_dev* dev;
    resource_size_t start, end;
    unsigned long flags;
    resource_size_t add_size;
    resource_size_t min_align;
};

// 0 or -ENOMEM; the entry records res as it is now.
int add_to_list(list_head* head, pci_dev* dev, resource* res, resource_size_t add_size, resource_size_t min_align);
void remove_from_list(list_head* head, resource* res);
pending_resource* res_to_pending(list_head* head, resource* res);
void free_pending_list(list_head* head);
// The extra size and its alignment of the first entry for res, or 0.
resource_size_t get_pending_add_size(list_head* head, resource* res);
resource_size_t get_pending_add_align(list_head* head, resource* res);

// The alignment a resource needs: a CardBus bridge's fixed window sizes, else
// the resource's own (size or start).
resource_size_t pci_resource_alignment(const pci_dev* dev, const resource* res);
int pci_reassign_resource(pci_dev* dev, int i, resource_size_t add_size, resource_size_t min_align);
bool pci_bus_clip_resource(pci_dev* dev, int idx);
void pci_disable_bridge_window(pci_dev* dev);
void __pci_bus_size_bridges(pci_bus* bus, list_head* realloc_list);
void __pci_bridge_assign_resources(const pci_dev* bridge, list_head* add_head, list_head* fail_head);
// One pass below bus: sorted assignment with the extras of realloc_list
// (consumed), failures recorded in fail_head when given.
void __pci_bus_assign_resources(const pci_bus* bus, list_head* realloc_list, list_head* fail_head);
int pci_bus_get_depth(pci_bus* bus);
void pci_root_bus_distribute_available_resources(pci_bus* bus, list_head* add_list);
void pci_bridge_distribute_available_resources(pci_dev* bridge, list_head* add_list);
// Releases the BARs of resource resno's type (but those of exclude_mask) and
// the windows above that hold nothing else, gives resno the size code's
// size and assigns again: 0, -ENOMEM, -ENOENT or -ENOSPC with everything
// restored.
int pci_do_resource_release_and_resize(pci_dev* dev, int resno, int size, int exclude_mask);

// The "pci" boot option (pci_options.cpp): 0 always; the text is split in
// place at its commas.
int pci_setup(char* str);
extern int pci_domains_supported;
extern bool pcie_ats_disabled;
extern bool pcie_ari_disabled;
// The PCI bus type's "resource_alignment" attribute.
extern const bus_attribute bus_attr_resource_alignment;
// The entries of "resource_alignment=" and "disable_acs_redir=", or null.
extern const char* resource_alignment_param;
extern const char* disable_acs_redir_param;
// The platform's VGA-routing callback, or null.
extern arch_set_vga_state_t arch_set_vga_state;
// Advanced error reporting is never available as a service here
// (pcie/aer.cpp).
bool pci_aer_available();
void pci_no_aer();
int pcie_aer_init();

// The settings "pci=" changes for sizing and assignment.
extern int realloc_mode;  // -1 undefined, 0 off, 2 on
extern resource_size_t hotplug_io_size;
extern resource_size_t hotplug_mem_size;
extern resource_size_t hotplug_prefmem_size;
extern unsigned long cardbus_io_size;
extern unsigned long cardbus_mem_size;

// ---- Enabling, power management and saved state ------------------------------

// The state of a device that pcim_enable_device enabled, released (and so
// undone) when its driver unbinds.
struct pci_managed_state {
    bool enabled : 1;       // the managed enable is in force
    bool pinned : 1;        // stays enabled at release
    bool orig_intx : 1;     // the INTx state to put back
    bool restore_intx : 1;
    bool mwi : 1;           // MWI set through pcim_set_mwi
    u32 region_mask;        // resources reserved through the region calls
};
void pcim_release(device* gendev, void* res);
pci_managed_state* find_pci_managed_state(pci_dev* dev);

// One saved capability: its ID, whether it is an extended one, and size
// bytes of register data.
struct pci_cap_saved_data {
    u16 cap_nr;
    bool cap_extended;
    unsigned int size;
    u32 data[];
};
struct pci_cap_buffer {
    hlist_node next;
    pci_cap_saved_data cap;
};
pci_cap_buffer* pci_find_saved_cap(pci_dev* dev, char cap);
pci_cap_buffer* pci_find_saved_ext_cap(pci_dev* dev, u16 cap);
int pci_add_cap_save_buffer(pci_dev* dev, char cap, unsigned int size);
int pci_add_ext_cap_save_buffer(pci_dev* dev, u16 cap, unsigned int size);
void pci_free_cap_save_buffers(pci_dev* dev);
int pci_save_vc_state(pci_dev* dev);
void pci_restore_vc_state(pci_dev* dev);
void pci_allocate_vc_save_buffers(pci_dev* dev);
// Polls the word at pos up to four times over about 700 ms: 1 once no bit
// of mask is set, else 0.
int pci_wait_for_pending(pci_dev* dev, int pos, u16 mask);
bool pci_bridge_d3_possible(pci_dev* bridge);
// Takes a device out of the PME poll (when its record is freed), and
// whether it is in it.
void pci_pme_list_remove(pci_dev* dev);
bool pci_pme_polled(const pci_dev* dev);
extern unsigned int pci_pm_d3hot_delay;
extern bool pci_bridge_d3_disable;
extern bool pci_bridge_d3_force;

// What the power code asks of ASPM, error reporting and resizable BARs.
void pcie_aspm_powersave_config_link(pci_dev* pdev);
void pcie_aspm_pm_state_change(pci_dev* pdev, bool locked);
void pci_save_aer_state(pci_dev* dev);
void pci_restore_aer_state(pci_dev* dev);
int pci_aer_clear_status(pci_dev* dev);
int pci_aer_raw_clear_status(pci_dev* dev);
void pci_aer_exit(pci_dev* dev);
void pci_restore_rebar_state(pci_dev* dev);

// The 32-bit register off bytes into a mapped block.
inline volatile u32* reg32(void __iomem* base, u32 off)
{
    return reinterpret_cast<volatile u32*>(static_cast<u8*>(base) + off);
}

}  // namespace orvek

