// Poll tables: how a file's poll operation registers the wait queue that
// tells a poller when the file's readiness may have changed.
//
// TODO(interim): the least a poll operation needs; the polling subsystem
// brings poll, select and epoll on top of it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/time.h>
#include <orvek/wait.h>

#pragma push_macro("EPOLLIN")
#undef EPOLLIN
#pragma push_macro("EPOLLRDNORM")
#undef EPOLLRDNORM
#pragma push_macro("EPOLLPRI")
#undef EPOLLPRI
#pragma push_macro("EPOLLOUT")
#undef EPOLLOUT
#pragma push_macro("EPOLLERR")
#undef EPOLLERR
#pragma push_macro("EPOLLHUP")
#undef EPOLLHUP
#pragma push_macro("EPOLLNVAL")
#undef EPOLLNVAL
#pragma push_macro("EPOLLWRNORM")
#undef EPOLLWRNORM
#pragma push_macro("EPOLLRDHUP")
#undef EPOLLRDHUP

namespace orvek {

struct file;
using __poll_t = unsigned;

constexpr __poll_t EPOLLIN = 0x1;
constexpr __poll_t EPOLLPRI = 0x2;
constexpr __poll_t EPOLLOUT = 0x4;
constexpr __poll_t EPOLLERR = 0x8;
constexpr __poll_t EPOLLHUP = 0x10;
constexpr __poll_t EPOLLNVAL = 0x20;
constexpr __poll_t EPOLLRDNORM = 0x40;
constexpr __poll_t EPOLLWRNORM = 0x100;
constexpr __poll_t EPOLLRDHUP = 0x2000;
// The readiness of a file without a poll operation.
constexpr __poll_t DEFAULT_POLLMASK = EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM;

struct poll_table_struct;
using poll_queue_proc = void (*)(file* filp, waitqueue_head* wait_address, poll_table_struct* p);

struct poll_table_struct {
    poll_queue_proc _qproc;
    __poll_t _key;
};
using poll_table = poll_table_struct;

// Registers the queue with the poller, when the table asks for it.
inline void poll_wait(file* filp, waitqueue_head* wait_address, poll_table* p)
{
    if (p && p->_qproc && wait_address)
        p->_qproc(filp, wait_address, p);
}

ORVEK_C_BEGIN
// The file's poll operation, or DEFAULT_POLLMASK for a file without one.
__poll_t vfs_poll(file* f, poll_table* pt);
// Stores in *end the monotonic time sec/nsec from now (0/0 for a zero
// timeout: do not sleep); 0, or -EINVAL for a negative or malformed time.
int poll_select_set_timeout(timespec64* end, time64_t sec, long nsec);
// The slack in nanoseconds a sleep until the monotonic time *tv may take.
u64 select_estimate_accuracy(timespec64* tv);
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("EPOLLIN")
#pragma pop_macro("EPOLLRDNORM")
#pragma pop_macro("EPOLLPRI")
#pragma pop_macro("EPOLLOUT")
#pragma pop_macro("EPOLLERR")
#pragma pop_macro("EPOLLHUP")
#pragma pop_macro("EPOLLNVAL")
#pragma pop_macro("EPOLLWRNORM")
#pragma pop_macro("EPOLLRDHUP")
