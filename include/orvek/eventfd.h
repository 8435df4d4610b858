// Event counters: a file holding one 64-bit counter that writers (and the
// kernel, through eventfd_signal) add to and readers take, with poll
// reporting whether it can be read or written.
#pragma once

#include <orvek/compiler.h>
#include <orvek/poll.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct eventfd_ctx;
struct file;
struct pt_regs;

constexpr unsigned EFD_SEMAPHORE = 0x1;
constexpr unsigned EFD_NONBLOCK = 0x800;
constexpr unsigned EFD_CLOEXEC = 0x80000;

ORVEK_C_BEGIN
// Adds n (capped so the counter stops at its largest value) and wakes the
// readers with EPOLLIN | mask: the amount added. A nested call from inside
// an eventfd wake-up of the same task warns once and adds nothing.
u64 eventfd_signal_mask(eventfd_ctx* ctx, u64 n, __poll_t mask);
u64 eventfd_signal(eventfd_ctx* ctx, u64 n);
// The counter of descriptor fd or file, with a new reference: an error
// pointer, -EBADF (no such descriptor) or -EINVAL (not an eventfd).
eventfd_ctx* eventfd_ctx_fdget(int fd);
eventfd_ctx* eventfd_ctx_fileget(file* f);
// The eventfd file of fd with a reference: -EBADF or -EINVAL otherwise.
file* eventfd_fget(int fd);
// Drops a reference; the last frees the counter.
void eventfd_ctx_put(eventfd_ctx* ctx);
// Takes the readable amount (1 in semaphore mode, else all) into *cnt; the
// caller holds the counter's queue lock.
void eventfd_ctx_do_read(eventfd_ctx* ctx, u64* cnt);
// Takes the readable amount into *cnt and unqueues wait: 0, or -EAGAIN when
// nothing could be taken.
int eventfd_ctx_remove_wait_queue(eventfd_ctx* ctx, wait_entry* wait, u64* cnt);

// eventfd2 (count, flags) and eventfd (count).
int do_eventfd(unsigned count, int flags);
long sys_eventfd2(pt_regs* regs);
long sys_eventfd(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
