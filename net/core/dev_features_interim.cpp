// TODO(interim): the feature update changes nothing and reports success,
// until feature negotiation exists.
#include <orvek/netdevice.h>

namespace orvek {

int __netdev_update_features(net_device*) { return 0; }

}  // namespace orvek
