// The handler the system-call dispatch runs for a call number below
// NR_syscalls: the system-call table's entry, or the entry of a test's own
// table while one is set (host_syscall_table, <orvek/host/platform.h>); and
// the core's entry and exit steps of the system-call path, which the
// simulated board does not have.
#pragma once

#include <orvek/syscalls.h>

namespace orvek {

syscall_fn_t syscall_handler(unsigned long nr);

inline bool arch_syscall_debug_active() { return false; }
inline void arch_syscall_enter_debug() {}
inline void arch_syscall_exit_window() {}
inline void arch_syscall_exit_debug() {}
inline void arch_syscall_exit_to_user() {}

}  // namespace orvek
