// TODO(interim): the device-link and firmware-node-link hooks of binding
// answer "no supplier" until the device links exist: every supplier check
// passes, nothing is busy and no link is made, relaxed or purged.
#include "base.h"

namespace orvek {

int device_links_check_suppliers(device*) { return 0; }
void device_links_force_bind(device*) {}
void device_links_driver_bound(device* dev) { dev->links.status = DL_DEV_DRIVER_BOUND; }
void device_links_no_driver(device* dev) { dev->links.status = DL_DEV_NO_DRIVER; }
bool device_links_busy(device*) { return false; }
void device_links_unbind_consumers(device*) {}
void device_links_driver_cleanup(device* dev) { dev->links.status = DL_DEV_NO_DRIVER; }
void device_links_purge(device*) {}
void device_pm_move_to_tail(device*) {}
void fw_devlink_link_device(device*) {}
bool fw_devlink_drivers_are_done() { return false; }
void fw_devlink_unblock_consumers(device*) {}
void fw_devlink_drivers_done() {}
void fw_devlink_probing_done() {}

}  // namespace orvek
