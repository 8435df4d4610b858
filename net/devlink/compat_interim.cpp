// TODO(interim): no device has a devlink port, so the switch identity
// lookup answers -EOPNOTSUPP and no devlink instance is ever found (the
// ethtool ioctl's firmware version and flash services are never reached),
// until devlink exists.
#include <orvek/netdevice.h>

namespace orvek {

int devlink_compat_switch_id_get(net_device*, netdev_phys_item_id*) { return -EOPNOTSUPP; }

devlink* netdev_to_devlink_get(net_device*) { return nullptr; }

void devlink_compat_running_version(devlink*, char*, size_t) {}

int devlink_compat_flash_update(devlink*, const char*) { return -EOPNOTSUPP; }

}  // namespace orvek
