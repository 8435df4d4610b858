// Stack dumps and the identity line that precedes them, and the switches
// of lock debugging and console output during an oops.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
void dump_stack();
void dump_stack_lvl(const char* log_lvl);
// "CPU: 0 PID: ... Comm: ..." and the hardware name, at the given level prefix.
void dump_stack_print_info(const char* log_lvl);
void show_regs_print_info(const char* log_lvl);

// Lock debugging is trusted while this is 1.
extern int debug_locks;
extern int debug_locks_silent;
// Turns lock debugging off; 1 if this call did it and may print.
int debug_locks_off();

// Counts nested oopses so the consoles print even with their locks held.
void bust_spinlocks(int yes);
ORVEK_C_END

}  // namespace orvek
