// TODO(interim): user devices have an empty operation table until the
// user-port devices exist; the table only names a device as a user device.
#include "dsa_priv.h"

namespace orvek {

constinit const net_device_ops dsa_slave_netdev_ops = {};

}  // namespace orvek
