/* The counted loop against the library's own system-call header, the one
 * its objects were compiled with: CTR is clobbered, so GCC counts the loop
 * in a general register. */
#include <syscall_arch.h>

#include "syscall_loop.h"

SYSCALL_COUNTED_LOOP(count_library_calls)
