// Distributed switch architecture: what the device core and the Ethernet
// layer ask of the switch layer about a device.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct net_device;

ORVEK_C_BEGIN
// Whether dev is the conduit of a switch, whose frames carry the switch's
// tag and are handed to the switch layer.
bool netdev_uses_dsa(const net_device* dev);
ORVEK_C_END

}  // namespace orvek
