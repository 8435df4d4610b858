// The device link from a switch to its conduit's MAC, so that the switch
// unbinds before the MAC does. Apart from the conduit hooks because the
// device-link and network-device headers do not mix.
#include <orvek/device.h>
#include <orvek/device_link.h>

#include "master_link.h"

namespace orvek {

bool dsa_master_link_switch(device* sw, device* mac) { return device_link_add(sw, mac, LINK_AUTOREMOVE_CONSUMER); }

}  // namespace orvek
