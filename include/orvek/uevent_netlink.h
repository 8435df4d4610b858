// The uevent netlink sockets of the network namespaces (protocol 15,
// multicast group 1) as the uevent code sees them.
//
// TODO(interim): until the networking core makes the per-namespace sockets,
// one socket stands for the initial namespace and a broadcast goes to a
// recording hook; with no hook installed nobody listens.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Receives each broadcast message: "action@devpath", a zero byte, then the
// keys with their zero bytes. Returns the broadcast's result.
extern int (*uevent_netlink_recorder)(const char* msg, size_t len);
// True when the initial namespace's socket has listeners on group 1.
bool uevent_netlink_has_listeners();
// Broadcasts msg on the initial namespace's socket: 0 or a negative error.
int uevent_netlink_broadcast(const char* msg, size_t len);
ORVEK_C_END

}  // namespace orvek
