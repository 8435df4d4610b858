// Poll tables: how a file's poll operation registers the wait queue that
// tells a poller when the file's readiness may have changed.
//
// TODO(interim): the least a poll operation needs; the polling subsystem
// brings poll, select and epoll on top of it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/wait.h>

#pragma push_macro("EPOLLIN")
#undef EPOLLIN
#pragma push_macro("EPOLLRDNORM")
#undef EPOLLRDNORM

namespace orvek {

struct file;
using __poll_t = unsigned;

constexpr __poll_t EPOLLIN = 0x1;
constexpr __poll_t EPOLLRDNORM = 0x40;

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

}  // namespace orvek

#pragma pop_macro("EPOLLIN")
#pragma pop_macro("EPOLLRDNORM")
