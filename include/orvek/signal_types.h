// The records that carry signals: sets of the 64 signals, the signal
// information record, queue entries and pending queues, and signal actions.
// The task record holds a pending queue and several sets; the rest of the
// signal interface is <orvek/signal.h>.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

// Signal n is bit (n-1) mod 32 of word (n-1)/32.
struct sigset_t {
    u32 sig[2];
};
static_assert(sizeof(sigset_t) == 8);

// The kernel's signal information: the first 32 bytes of the user record.
// Which member of the union is valid depends on signal and code
// (siginfo_layout).
struct kernel_siginfo {
    s32 si_signo;
    s32 si_errno;
    s32 si_code;
    union {
        struct {
            s32 pid;
            u32 uid;
            u32 value;  // the real-time layout's value
        } kill;
        struct {
            s32 tid;
            s32 overrun;
            u32 value;
            s32 sys_private;  // non-zero: the dequeuer re-arms the timer
        } timer;
        struct {
            s32 band;
            s32 fd;
        } poll;
        struct {
            u32 addr;
            s16 addr_lsb;  // the machine-check layout only
        } fault;
        struct {
            s32 pid;
            u32 uid;
            s32 status;
            s32 utime;  // clock ticks
            s32 stime;
        } chld;
        struct {
            u32 call_addr;
            s32 syscall;
            u32 arch;
        } sys;
        u32 words[5];
    } f;
};
static_assert(sizeof(kernel_siginfo) == 32);
static_assert(__builtin_offsetof(kernel_siginfo, f.fault.addr_lsb) == 16);
static_assert(__builtin_offsetof(kernel_siginfo, f.timer.sys_private) == 24);

struct ucounts;

// One queued instance of a signal. The entry of a POSIX timer is made once
// (QUEUE_PREALLOCATED) and queued again at every expiry.
struct sigqueue {
    list_head list;
    u32 flags;
    kernel_siginfo info;
    struct ucounts* ucounts;  // charged for the entry, or null
};
static_assert(sizeof(sigqueue) == 48);
constexpr u32 QUEUE_PREALLOCATED = 0x1;

// A queue of pending signals: entries in arrival order and the set of the
// signals pending. A legacy signal may be in the set without an entry.
struct sigpending {
    list_head list;
    sigset_t signal;
};

// A signal action as the kernel keeps it.
struct k_sigaction {
    unsigned long handler;  // SIG_DFL, SIG_IGN or a user address
    u32 flags;              // SA_* bits
    unsigned long restorer;
    sigset_t mask;          // blocked while the handler runs
};
static_assert(sizeof(k_sigaction) == 20);

}  // namespace orvek
