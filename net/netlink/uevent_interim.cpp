// TODO(interim): the initial namespace's uevent socket stands in for the
// per-namespace sockets; broadcasts go to the recording hook.
#include <orvek/uevent_netlink.h>

namespace orvek {

int (*uevent_netlink_recorder)(const char* msg, size_t len);

bool uevent_netlink_has_listeners() { return uevent_netlink_recorder != nullptr; }

int uevent_netlink_broadcast(const char* msg, size_t len)
{
    return uevent_netlink_recorder ? uevent_netlink_recorder(msg, len) : 0;
}

}  // namespace orvek
