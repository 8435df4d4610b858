// Busy polling: a reader in process context polls the receive queue (NAPI
// context) its socket's data comes from instead of sleeping, for up to the
// net.core "busy_poll" (select, poll, epoll) or "busy_read"/SO_BUSY_POLL
// (a socket's own reads) microseconds. Times are in units of 1024 ns,
// compared with microseconds as they are.
#pragma once

#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/signal.h>
#include <orvek/sock.h>
#include <orvek/timekeeping.h>

namespace orvek {

// Ids below this are not receive queues (0: none, 1: a sender's id).
constexpr unsigned int MIN_NAPI_ID = 2;
// Frames a busy poll takes at a time when the socket sets no budget.
constexpr u16 BUSY_POLL_BUDGET = 8;

inline bool net_busy_loop_on() { return READ_ONCE(netdev_core.busy_poll) != 0; }

inline unsigned long busy_loop_current_time() { return unsigned(ktime_get_ns() >> 10); }

// Whether the "busy_poll" time has passed since start_time (always, with
// the setting off).
inline bool busy_loop_timeout(unsigned long start_time)
{
    unsigned long bp_usec = READ_ONCE(netdev_core.busy_poll);
    if (!bp_usec)
        return true;
    return time_after(busy_loop_current_time(), start_time + bp_usec);
}

inline bool sk_can_busy_loop(const sock* sk) { return READ_ONCE(sk->sk_ll_usec) && !signal_pending(current); }

// The end test of a socket's busy poll (argument: the sock).
bool sk_busy_loop_end(void* p, unsigned long start_time);

// Polls the socket's receive queue: once when nonblock, else until data
// is queued or the socket's time has passed.
inline void sk_busy_loop(sock* sk, int nonblock)
{
    unsigned int napi_id = READ_ONCE(sk->sk_napi_id);
    if (napi_id < MIN_NAPI_ID)
        return;
    u16 budget = READ_ONCE(sk->sk_busy_poll_budget);
    napi_busy_loop(napi_id, nonblock ? nullptr : sk_busy_loop_end, sk, READ_ONCE(sk->sk_prefer_busy_poll),
                   budget ? budget : BUSY_POLL_BUDGET);
}

}  // namespace orvek
