// TODO(interim): no device has a devlink port, so the switch identity
// lookup answers -EOPNOTSUPP and no devlink instance is ever found for a
// device (the ethtool ioctl's firmware version and flash services are never
// reached), until devlink ports exist.
#include <orvek/netdevice.h>

namespace orvek {

int devlink_compat_switch_id_get(net_device*, netdev_phys_item_id*) { return -EOPNOTSUPP; }

devlink* netdev_to_devlink_get(net_device*) { return nullptr; }

}  // namespace orvek
