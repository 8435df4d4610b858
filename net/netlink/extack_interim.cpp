// TODO(interim): the extended-ack trace hook is empty in this build; the
// netlink core owns it.
#include <orvek/netlink.h>

namespace orvek {

void do_trace_netlink_extack(const char*) {}

}  // namespace orvek
