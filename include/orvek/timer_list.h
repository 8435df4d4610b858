// The timer-list report: high-resolution timer bases, queued timers, timer
// state and the tick device, printed to the kernel log.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
void sysrq_timer_list_show();
// Boot: there is no timer-list file; 0.
int init_timer_list_procfs();
ORVEK_C_END

}  // namespace orvek
