// The SysRq keys: which of their functions the console keyboard may run.
//
// TODO(interim): only the enable mask, until the TTY layer's SysRq handler
// exists.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
// The enable mask: 0 none, 1 all, else one bit per group of functions.
int sysrq_mask();
// Sets the enable mask; returns 0.
int sysrq_toggle_support(int enable_mask);
ORVEK_C_END

}  // namespace orvek
