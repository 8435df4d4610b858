// System calls: the handler type, the table and the entry and exit steps
// that the system-call vector runs around the handler.
#pragma once

#include <orvek/compiler.h>
#include <orvek/sched.h>
#include <orvek/arch/ptrace.h>

namespace orvek {

// Every handler takes the frame and reads its arguments with syscall_arg
// (<orvek/arch/ptrace.h>).
using syscall_fn_t = long (*)(pt_regs* regs);

// An argument's word as a user pointer to T.
template <typename T> T __user* user_ptr(unsigned long v) { return reinterpret_cast<T __user*>(v); }
// Argument n of a system call as a user pointer to T, and as an int.
template <typename T> T __user* syscall_arg_ptr(const pt_regs* regs, unsigned n)
{
    return user_ptr<T>(syscall_arg(regs, n));
}
inline int syscall_arg_int(const pt_regs* regs, unsigned n) { return int(syscall_arg(regs, n)); }
constexpr unsigned NR_syscalls = 453;

// The thread-flag bits that send a call through the trace hooks.
constexpr unsigned long SYSCALL_WORK_MASK = 0x8491;
// The thread-flag bits of work done on the way back to user mode.
constexpr unsigned long EXIT_WORK_MASK = 0x604e;
// Every thread flag that takes a system call's exit off the common path.
constexpr unsigned long SYSCALL_EXIT_SLOW_MASK = EXIT_WORK_MASK | TIF_RESTOREALL | TIF_NOERROR | SYSCALL_WORK_MASK;
// Exit-step result: reload every register from the frame.
constexpr unsigned long EXIT_RESTORE_ALL = 0x800;

ORVEK_C_BEGIN
extern const syscall_fn_t sys_call_table[NR_syscalls];
long sys_ni_syscall(pt_regs* regs);
// The PCI I/O base query of the board's host controllers (number 200).
long sys_pciconfig_iobase(pt_regs* regs);
// A configuration register of a device in PCI domain 0 (numbers 198, 199):
// bus, device and function, offset, length 1, 2 or 4, the user's value.
long sys_pciconfig_read(pt_regs* regs);
long sys_pciconfig_write(pt_regs* regs);
long ksys_pciconfig_read(unsigned long bus, unsigned long dfn, unsigned long off, unsigned long len, void __user* buf);
long ksys_pciconfig_write(unsigned long bus, unsigned long dfn, unsigned long off, unsigned long len,
                          const void __user* buf);

// The handlers that rearrange this board's register arguments (64-bit
// values in aligned register pairs, high word first).
long sys_mmap(pt_regs* regs);
long sys_mmap2(pt_regs* regs);
long sys_ppc_pread64(pt_regs* regs);
long sys_ppc_pwrite64(pt_regs* regs);
long sys_ppc_readahead(pt_regs* regs);
long sys_ppc_truncate64(pt_regs* regs);
long sys_ppc_ftruncate64(pt_regs* regs);
long sys_ppc32_fadvise64(pt_regs* regs);
long sys_ppc_fadvise64_64(pt_regs* regs);
long sys_ppc_sync_file_range2(pt_regs* regs);
long sys_ppc_fallocate(pt_regs* regs);

// Truncation by name and by descriptor (small: limited to 2 GiB - 1 unless
// the file was opened with O_LARGEFILE) and space allocation by
// descriptor: 0 or a negative error.
long do_sys_truncate(const char __user* path, s64 length);
long do_sys_ftruncate(unsigned int fd, s64 length, int small);
long ksys_fallocate(int fd, int mode, s64 offset, s64 len);

// The services those handlers forward to, defined by their subsystems.
long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                     unsigned long fd, unsigned long pgoff);
long ksys_pread64(unsigned int fd, char* buf, unsigned long count, s64 pos);
long ksys_pwrite64(unsigned int fd, const char* buf, unsigned long count, s64 pos);
long ksys_readahead(int fd, s64 offset, unsigned long count);
long ksys_fadvise64_64(int fd, s64 offset, s64 len, int advice);
long ksys_sync_file_range(int fd, s64 offset, s64 nbytes, unsigned int flags);

long system_call_exception(pt_regs* regs, unsigned long r0);
unsigned long syscall_exit_prepare(unsigned long r3, pt_regs* regs, long scv);
long do_syscall_trace_enter(pt_regs* regs);
void do_syscall_trace_leave(pt_regs* regs);

// Pending work before a return to user mode, with interrupts disabled on
// entry and exit; a non-zero result makes the exit path reload r13-r31.
unsigned long interrupt_exit_user_prepare_main(unsigned long ret, pt_regs* regs);
unsigned long interrupt_exit_user_prepare(pt_regs* regs);
unsigned long interrupt_exit_kernel_prepare(pt_regs* regs);

// The core's own steps around every handler: on entry (user-access
// protection closes the user address space, the kernel's debug settings
// return), before a return to user mode with interrupts disabled (the
// task's debug settings and address space come back) and before a return
// to kernel code. No-ops where the target has none.
void interrupt_enter_prepare(pt_regs* regs);
void arch_exit_to_user_prepare(pt_regs* regs);
void arch_exit_to_kernel_prepare(pt_regs* regs);

// Signal delivery and notify-resume work on the way out; each target's
// architecture layer defines it.
void do_notify_resume(pt_regs* regs, unsigned long thread_flags);
ORVEK_C_END

}  // namespace orvek
