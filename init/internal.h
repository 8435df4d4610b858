// State shared by the start-up files of init/.
#pragma once

#include <orvek/compiler.h>
#include <orvek/moduleparam.h>
#include <orvek/start.h>

namespace orvek {

// The "initcall_blacklist=" handler: adds every comma-separated name.
int initcall_blacklist(char* str);
// Cuts a configuration trailer off the initrd's end when its checksum holds.
void strip_bootconfig_trailer();

// The number of built-in kernel parameters.
inline unsigned kernel_param_count() { return unsigned(__stop___param - __start___param); }

}  // namespace orvek
