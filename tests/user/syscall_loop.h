/*
 * The counted loop of syscall_clobber_check.c: n inline getpid system calls,
 * each counted in *calls, returning the sum of the pids they returned. It is
 * compiled twice from this one text, against the library's system-call
 * header as the library was built (syscall_loop_library.c) and against the
 * same header with "ctr" and "xer" taken out of its clobbers
 * (syscall_loop_unclobbered.c); the build checks how GCC counted each loop
 * (check-counted-loop).
 */
#ifndef ORVEK_TESTS_USER_SYSCALL_LOOP_H
#define ORVEK_TESTS_USER_SYSCALL_LOOP_H

#include <sys/syscall.h>

#define SYSCALL_COUNTED_LOOP(name)                                              \
    unsigned long name(unsigned long n, volatile unsigned long *calls)          \
    {                                                                           \
        unsigned long pid_sum = 0;                                              \
        for (unsigned long i = 0; i < n; i++) {                                 \
            pid_sum += (unsigned long)__syscall0(SYS_getpid);                   \
            ++*calls;                                                           \
        }                                                                       \
        return pid_sum;                                                         \
    }

unsigned long count_library_calls(unsigned long n, volatile unsigned long *calls);
unsigned long count_unclobbered_calls(unsigned long n, volatile unsigned long *calls);

#endif
