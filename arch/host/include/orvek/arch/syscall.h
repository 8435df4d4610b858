// The handler the system-call dispatch runs for a call number below
// NR_syscalls: the system-call table's entry, or the entry of a test's own
// table while one is set (host_syscall_table, <orvek/host/platform.h>).
#pragma once

#include <orvek/syscalls.h>

namespace orvek {

syscall_fn_t syscall_handler(unsigned long nr);

}  // namespace orvek
