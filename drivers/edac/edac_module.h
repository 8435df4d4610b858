// What the EDAC halves share inside drivers/edac: the sysfs tree of a
// controller, the "mc" root device and the start-up steps of each half.
#pragma once

#include <orvek/edac.h>

namespace orvek {

// The "mc" root device under the edac bus, made at start-up.
int edac_mc_sysfs_init();
void edac_mc_sysfs_exit();
// The controller's "mc%d" device with its DIMM and row devices; 0 or the
// first error (nothing is left behind then).
int edac_create_sysfs_mci_device(mem_ctl_info* mci, const attribute_group** groups);
void edac_remove_sysfs_mci_device(mem_ctl_info* mci);
// Releases a controller's arrays and itself (the device's release).
void edac_mc_release(mem_ctl_info* mci);

// The "edac_core" switch of the poller's re-timing (writing edac_mc_poll_msec).
void edac_mc_reset_delay_period(unsigned long value);

// A device's main object under the edac root (at allocation; its release
// frees the record), and the files made at registration.
int edac_device_register_sysfs_main_kobj(edac_device_ctl_info* ctl);
void edac_device_unregister_sysfs_main_kobj(edac_device_ctl_info* ctl);
int edac_device_create_sysfs(edac_device_ctl_info* ctl);
void edac_device_remove_sysfs(edac_device_ctl_info* ctl);
void edac_device_reset_delay_period(edac_device_ctl_info* ctl, unsigned msec);
void edac_device_release(edac_device_ctl_info* ctl);

// A PCI source's "pci%d" object under "pci" (made with the first source).
int edac_pci_create_sysfs(edac_pci_ctl_info* pci);
void edac_pci_remove_sysfs(edac_pci_ctl_info* pci);

// A layer type's name, as the sysfs files and messages give it.
inline const char* edac_layer_name(const edac_mc_layer& l)
{
    static constexpr const char* names[] = {"branch", "channel", "slot", "csrow", "memory"};
    return unsigned(l.type) < 5 ? names[l.type] : "unknown";
}

}  // namespace orvek
