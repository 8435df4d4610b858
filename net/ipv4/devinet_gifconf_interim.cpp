// TODO(interim): the IPv4 layer's part of the interface list writes no
// address record until IPv4 device addresses exist.
#include <orvek/netdevice.h>

namespace orvek {

int inet_gifconf(net_device*, char __user*, int, int) { return 0; }

}  // namespace orvek
