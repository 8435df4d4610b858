// User-mode helpers: programs the kernel starts in user space from a
// workqueue worker, with fresh kernel credentials, optionally waiting for
// their start or their end.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/workqueue.h>

namespace orvek {

struct completion;
struct cred;

// Wait modes and flags of call_usermodehelper_exec.
constexpr int UMH_NO_WAIT = 0;     // return once queued
constexpr int UMH_WAIT_EXEC = 1;   // until the exec has been attempted
constexpr int UMH_WAIT_PROC = 2;   // until the program has exited
constexpr int UMH_KILLABLE = 4;    // the wait ends on a fatal signal
constexpr int UMH_FREEZABLE = 8;   // the wait is freezable

// usermodehelper_disabled.
constexpr int UMH_ENABLED = 0;
constexpr int UMH_FREEZING = 1;  // new helpers wait
constexpr int UMH_DISABLED = 2;  // new helpers are refused

// One request. Exactly one side frees it: the waiter, or umh_complete when
// the waiter is gone (decided by the exchange of `complete`).
struct usermodehelper_info {
    work_struct work;
    completion* complete;  // the waiter's; null for UMH_NO_WAIT
    const char* path;
    char** argv;
    char** envp;
    int wait;
    int retval;  // start error, exec result, or the finished program's wait status
    int (*init)(usermodehelper_info* info, cred* new_cred);
    void (*cleanup)(usermodehelper_info* info);
    void* data;
};

ORVEK_C_BEGIN
extern int usermodehelper_disabled;
// The capability sets new helpers are limited to (sysctl
// "kernel/usermodehelper").
extern u64 usermodehelper_bset;
extern u64 usermodehelper_inheritable;

// A filled request, or null when out of memory.
usermodehelper_info* call_usermodehelper_setup(const char* path, char** argv, char** envp, gfp_t gfp_mask,
                                               int (*init)(usermodehelper_info* info, cred* new_cred),
                                               void (*cleanup)(usermodehelper_info* info), void* data);
// Runs the request, which is always consumed: 0, the start or exec error,
// the program's wait status (UMH_WAIT_PROC), -EBUSY while helpers are
// disabled, -EINVAL without a path, -ERESTARTSYS for a killed waiter.
int call_usermodehelper_exec(usermodehelper_info* info, int wait);
int call_usermodehelper(const char* path, char** argv, char** envp, int wait);

// Read side of the enable state, for users that need helpers to stay
// enabled: 0 or -EAGAIN; remaining time, 0 (timed out) or -EINVAL.
int usermodehelper_read_trylock();
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock();

void __usermodehelper_set_disable_depth(int depth);
// 0, -EINVAL for depth 0, or -EAGAIN when running helpers did not finish
// within 5 s (helpers are then enabled again).
int __usermodehelper_disable(int depth);
inline int usermodehelper_disable() { return __usermodehelper_disable(UMH_DISABLED); }
inline void usermodehelper_enable() { __usermodehelper_set_disable_depth(UMH_ENABLED); }

struct ctl_table;
int proc_cap_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
void init_umh_sysctls();
ORVEK_C_END

}  // namespace orvek
