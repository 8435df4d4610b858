// TODO(interim): no device has a devlink port, so the switch identity
// lookup answers -EOPNOTSUPP, until devlink exists.
#include <orvek/netdevice.h>

namespace orvek {

int devlink_compat_switch_id_get(net_device*, netdev_phys_item_id*) { return -EOPNOTSUPP; }

}  // namespace orvek
