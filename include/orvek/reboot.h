// Restarting, halting and powering off the machine.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
[[noreturn]] void machine_restart(char* cmd);
ORVEK_C_END

}  // namespace orvek
