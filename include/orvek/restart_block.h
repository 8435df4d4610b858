// The restart record of an interrupted sleeping system call: the function
// the restart call runs, and the state that function resumes from: one form
// each for nanosleep (and the CPU-time clocks' sleeps), futex waits and poll.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct old_timespec32;
struct user_timespec64;

// Where nanosleep writes the time left.
enum timespec_type : int {
    TT_NONE = 0,
    TT_NATIVE = 1,
    TT_COMPAT = 2,
};

struct restart_block {
    long (*fn)(restart_block*);
    struct {
        int clockid;
        timespec_type type;
        union {
            user_timespec64 __user* rmtp;
            old_timespec32 __user* compat_rmtp;
        };
        ktime_t expires;
    } nanosleep;
    // An interrupted futex wait with a time-out: it resumes with the same
    // absolute deadline.
    struct {
        u32 __user* uaddr;
        u32 val;
        u32 flags;
        u32 bitset;
        u64 time;
    } futex;
    // An interrupted poll: it resumes with the first call's absolute end
    // time (CLOCK_MONOTONIC).
    struct {
        void __user* ufds;
        int nfds;
        int has_timeout;
        s32 tv_sec;
        s32 tv_nsec;
    } poll;
};

ORVEK_C_BEGIN
// The restart function of calls that cannot be restarted: -EINTR.
long do_no_restart_syscall(restart_block* parm);
ORVEK_C_END

}  // namespace orvek
