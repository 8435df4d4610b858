// The switch-to-conduit device link (master_link.cpp).
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct device;

ORVEK_C_BEGIN
// Links the switch device (consumer) to the conduit's MAC (supplier); false
// when the link could not be made.
bool dsa_master_link_switch(device* sw, device* mac);
ORVEK_C_END

}  // namespace orvek
