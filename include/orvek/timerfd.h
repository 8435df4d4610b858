// Timer files: one timer on a chosen clock whose expirations are counted
// and read as a number; periodic timers are re-armed lazily, when the count
// is read or the setting queried.
#pragma once

#include <orvek/compiler.h>
#include <orvek/time.h>

namespace orvek {

struct pt_regs;

constexpr unsigned TFD_TIMER_ABSTIME = 0x1;
constexpr unsigned TFD_TIMER_CANCEL_ON_SET = 0x2;
constexpr unsigned TFD_NONBLOCK = 0x800;
constexpr unsigned TFD_CLOEXEC = 0x80000;

ORVEK_C_BEGIN
// Timekeeping tells the cancel-on-set timers that the real-time clock was
// set; resume does the same from a work item.
void timerfd_clock_was_set();
void timerfd_resume();

// The calls behind the system calls: a descriptor, 0, or a negative error.
int do_timerfd_create(int clockid, int flags);
int do_timerfd_settime(int ufd, int flags, const itimerspec64* new_, itimerspec64* old);
int do_timerfd_gettime(int ufd, itimerspec64* t);

// timerfd_create (clockid, flags); timerfd_settime and its 32-bit-time form
// (fd, flags, new, old or null); timerfd_gettime and its form (fd, curr).
long sys_timerfd_create(pt_regs* regs);
long sys_timerfd_settime(pt_regs* regs);
long sys_timerfd_settime32(pt_regs* regs);
long sys_timerfd_gettime(pt_regs* regs);
long sys_timerfd_gettime32(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
