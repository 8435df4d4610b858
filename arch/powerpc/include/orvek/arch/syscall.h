// The handler the system-call dispatch runs for a call number below
// NR_syscalls: on the board, the entry of the system-call table.
#pragma once

#include <orvek/syscalls.h>

namespace orvek {

inline syscall_fn_t syscall_handler(unsigned long nr) { return sys_call_table[nr]; }

}  // namespace orvek
