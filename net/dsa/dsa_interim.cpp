// TODO(interim): no device is a switch conduit before the switch layer
// exists.
#include <orvek/dsa.h>

namespace orvek {

bool netdev_uses_dsa(const net_device*) { return false; }

}  // namespace orvek
