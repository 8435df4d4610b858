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

}  // namespace orvek
