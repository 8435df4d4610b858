// epoll: instances that hold watched (file, descriptor) pairs and collect
// the readiness that the watched files push to them through their wait
// queues, so that a wait looks only at what became ready.
#pragma once

#include <orvek/compiler.h>
#include <orvek/poll.h>
#include <orvek/time.h>
#include <orvek/types.h>

namespace orvek {

struct file;
struct pt_regs;

// Control bits of a watch's events; never reported.
constexpr __poll_t EPOLLEXCLUSIVE = 0x10000000;
constexpr __poll_t EPOLLWAKEUP = 0x20000000;
constexpr __poll_t EPOLLONESHOT = 0x40000000;
constexpr __poll_t EPOLLET = 0x80000000;

constexpr int EPOLL_CTL_ADD = 1;
constexpr int EPOLL_CTL_DEL = 2;
constexpr int EPOLL_CTL_MOD = 3;
constexpr unsigned EPOLL_CLOEXEC = 0x80000;

// The user's event record, in the processor's byte order.
struct epoll_event {
    u32 events;
    u32 pad;
    u64 data;
};
static_assert(sizeof(epoll_event) == 16);

ORVEK_C_BEGIN
// The per-user limit of watches ("fs/epoll/max_user_watches").
extern long max_user_watches;

// Called by the last release of a file that is watched (f_ep set): removes
// every watch on it.
void eventpoll_release_file(file* f);
// Boot: the watch limit, the caches and the sysctl table.
int eventpoll_init();

// The calls behind the system calls. do_epoll_ctl takes the event for the
// ADD and MOD operations; do_epoll_wait waits until the absolute monotonic
// time *to (0/0: not at all; null: without limit).
int do_epoll_create(int flags);
int do_epoll_ctl(int epfd, int op, int fd, epoll_event* epds, bool nonblock);
int do_epoll_wait(int epfd, epoll_event __user* events, int maxevents, timespec64* to);

long sys_epoll_create(pt_regs* regs);
long sys_epoll_create1(pt_regs* regs);
long sys_epoll_ctl(pt_regs* regs);
long sys_epoll_wait(pt_regs* regs);
long sys_epoll_pwait(pt_regs* regs);
long sys_epoll_pwait2(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
