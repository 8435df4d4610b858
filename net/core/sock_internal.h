// Private helpers shared by the sock files of the network core.
#pragma once

#include <orvek/sock.h>

namespace orvek {

// Adds val to the namespace's count of all user sockets.
void sock_inuse_add(const net* net, int val);
// Registers the per-namespace in-use counters; stops the system on failure.
int sock_inuse_init_net();

}  // namespace orvek
