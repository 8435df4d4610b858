// Signal files: a descriptor from which the reading thread takes its own
// pending signals, one fixed-size record each, instead of having them
// delivered. The file keeps only the set of signals it takes; every read,
// poll and wait acts on the task that performs it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/signal_types.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;
struct sighand_struct;

constexpr unsigned SFD_NONBLOCK = 0x800;
constexpr unsigned SFD_CLOEXEC = 0x80000;

// The record a read returns per signal; fields a kind does not fill are 0.
struct signalfd_siginfo {
    u32 ssi_signo;
    s32 ssi_errno;
    s32 ssi_code;
    u32 ssi_pid;
    u32 ssi_uid;
    s32 ssi_fd;
    u32 ssi_tid;
    u32 ssi_band;
    u32 ssi_overrun;
    u32 ssi_trapno;
    s32 ssi_status;
    s32 ssi_int;
    u64 ssi_ptr;
    u64 ssi_utime;
    u64 ssi_stime;
    u64 ssi_addr;
    u16 ssi_addr_lsb;
    u16 pad2;
    s32 ssi_syscall;
    u64 ssi_call_addr;
    u32 ssi_arch;
    u8 pad[28];
};
static_assert(sizeof(signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_addr) == 72);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_addr_lsb) == 80);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_syscall) == 84);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_call_addr) == 88);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_arch) == 96);

ORVEK_C_BEGIN
// Creates a signal file taking the signals of set (fd -1), or replaces the
// set of the signal file fd: the descriptor, -EINVAL (bad flags, fd not a
// signal file), -EBADF or -ENOMEM. SIGKILL and SIGSTOP are never taken.
int do_signalfd4(int fd, const sigset_t* set, int flags);
// The signal-handler table is going away: detaches every poller still on its
// signal-file wait queue.
void signalfd_cleanup(sighand_struct* sighand);
long sys_signalfd4(pt_regs* regs);
long sys_signalfd(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
