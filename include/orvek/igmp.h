// The multicast (IGMP) state of an in_device, driven by the device code at
// creation, up, down, destruction and link-type change. Called under RTNL.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct in_device;

ORVEK_C_BEGIN
void ip_mc_init_dev(in_device* in_dev);
void ip_mc_up(in_device* in_dev);
void ip_mc_down(in_device* in_dev);
void ip_mc_destroy_dev(in_device* in_dev);
void ip_mc_unmap(in_device* in_dev);
void ip_mc_remap(in_device* in_dev);
ORVEK_C_END

}  // namespace orvek
