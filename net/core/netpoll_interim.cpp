// TODO(interim): nothing services devices by polling until netpoll exists, so
// there is nothing to block.
#include <orvek/netdevice.h>

namespace orvek {

void netpoll_poll_disable(net_device*) {}
void netpoll_poll_enable(net_device*) {}

}  // namespace orvek
