/* The counted loop against the library's system-call header without "ctr"
 * and "xer" among its clobbers: GCC counts the loop in CTR across the sc. */
#include "syscall_arch_unclobbered.h"

#include "syscall_loop.h"

SYSCALL_COUNTED_LOOP(count_unclobbered_calls)
