// Stream wait helpers. Every wait follows one pattern: note the disconnect
// counter, release the socket, test the condition and sleep through the
// woken-flag wait if it does not hold, retake the socket, and report -EPIPE
// when a disconnect happened meanwhile. The waiter stays queued on the
// socket's wait queue for the whole wait.
#include <orvek/errno.h>
#include <orvek/net.h>
#include <orvek/poll.h>
#include <orvek/random.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/signum.h>
#include <orvek/sock_stream.h>
#include <orvek/timer.h>

namespace orvek {

namespace {

// One wait with the socket owned: the condition's value afterwards, or -EPIPE
// after a disconnect.
template <typename Cond>
int sk_wait_event(struct sock* sk, long* timeo, wait_entry* wait, Cond cond)
{
    // Read while the socket is still owned: once it is released another task can disconnect it,
    // and a count taken later would already include that disconnect.
    int disconnects = sk->sk_disconnects;
    release_sock(sk);
    // The socket is not owned here, which is why the callers' conditions read most fields through
    // READ_ONCE.
    if (!cond())
        *timeo = wait_woken(wait, unsigned(TASK_INTERRUPTIBLE), *timeo);
    lock_sock(sk);
    if (sk->sk_disconnects != disconnects)
        return -EPIPE;
    // Tested again under ownership, so a timeout, a signal or a state that changed back yields 0
    // and the caller's loop decides what comes next.
    return cond() ? 1 : 0;
}

void stream_wait_enter(struct sock* sk, wait_entry* wait)
{
    init_wait_entry(wait, 0);
    // Has to follow init_wait_entry and precede queueing. The woken flag makes a wake-up that
    // lands between the condition test and the sleep end that sleep at once.
    wait->wake_fn = woken_wake_function;
    add_wait_queue(&sk->sk_wq->wait, wait);
}

bool sk_stream_closing(const struct sock* sk)
{
    u8 s = READ_ONCE(sk->sk_state);
    return s == TCP_FIN_WAIT1 || s == TCP_CLOSING || s == TCP_LAST_ACK;
}

void set_nospace(struct sock* sk)
{
    if (sk->sk_socket)
        set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
}

}  // namespace

void sk_stream_write_space(struct sock* sk)
{
    socket* sock = sk->sk_socket;
    if (!__sk_stream_is_writeable(sk, 1) || !sock)
        return;
    // Cleared before the wake-ups: a woken writer that finds the buffer full again sets the bit
    // anew, and a later clear would erase it.
    clear_bit(SOCK_NOSPACE, &sock->flags);
    local_bh_disable();
    socket_wq* wq = sk->sk_wq;
    if (skwq_has_sleeper(wq))
        wake_up_interruptible_poll(&wq->wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
    if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
        sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_OUT_BAND);
    local_bh_enable();
}

int sk_stream_wait_connect(struct sock* sk, long* timeo_p)
{
    wait_entry wait;
    stream_wait_enter(sk, &wait);
    int ret;
    for (;;) {
        int err = sock_error(sk);
        if (err) {
            ret = err;
            break;
        }
        // Any state outside the handshake gives -EPIPE, even an established one at entry; success
        // is reported only after a wait below.
        if ((1u << sk->sk_state) & ~((1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV))) {
            ret = -EPIPE;
            break;
        }
        if (!*timeo_p) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = sock_intr_errno(*timeo_p);
            break;
        }
        sk->sk_write_pending++;
        int done = sk_wait_event(sk, timeo_p, &wait, [sk] {
            return READ_ONCE(sk->sk_err) ||
                   ((1u << READ_ONCE(sk->sk_state)) & ((1u << TCP_ESTABLISHED) | (1u << TCP_CLOSE_WAIT)));
        });
        sk->sk_write_pending--;
        if (done < 0) {
            ret = done;
            break;
        }
        // A condition met through sk_err loops back, so that sock_error at the top supplies the
        // return value.
        if (done && !READ_ONCE(sk->sk_err)) {
            ret = 0;
            break;
        }
    }
    remove_wait_queue(&sk->sk_wq->wait, &wait);
    return ret;
}

void sk_stream_wait_close(struct sock* sk, long timeout)
{
    if (!timeout)
        return;
    wait_entry wait;
    stream_wait_enter(sk, &wait);
    for (;;) {
        // The result -EPIPE also counts as true, so a disconnect ends the wait just as leaving the
        // closing states does.
        if (sk_wait_event(sk, &timeout, &wait, [sk] { return !sk_stream_closing(sk); }))
            break;
        if (signal_pending(current) || !timeout)
            break;
    }
    remove_wait_queue(&sk->sk_wq->wait, &wait);
}

int sk_stream_wait_memory(struct sock* sk, long* timeo_p)
{
    // Nonzero while the random pause is running; it then holds the length of that pause in ticks.
    long vm_wait = 0;
    long current_timeo = *timeo_p;
    // Memory is free but the caller could not allocate (pressure): pause a
    // little, in [2, 22) ticks, a fifth of the tick rate spread at random.
    if (sk_stream_memory_free(sk))
        current_timeo = vm_wait = long(get_random_u32_below(HZ / 5)) + 2;
    wait_entry wait;
    stream_wait_enter(sk, &wait);
    int ret;
    for (;;) {
        socket_wq* wq = sk->sk_wq;
        if (sock_flag(sk, SOCK_FASYNC))
            set_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags);
        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
            ret = -EPIPE;
            break;
        }
        // Tests the caller's timeout, not current_timeo, so a non-blocking call fails here without
        // taking the pause.
        if (!*timeo_p) {
            set_nospace(sk);
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = sock_intr_errno(*timeo_p);
            break;
        }
        clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags);
        // A pending pause blocks this exit, so a caller that arrives with memory free sleeps once
        // before it retries.
        if (sk_stream_memory_free(sk) && !vm_wait) {
            ret = 0;
            break;
        }
        set_nospace(sk);
        sk->sk_write_pending++;
        int r = sk_wait_event(sk, &current_timeo, &wait, [sk, &vm_wait] {
            return READ_ONCE(sk->sk_err) || (READ_ONCE(sk->sk_shutdown) & SEND_SHUTDOWN) ||
                   (sk_stream_memory_free(sk) && !vm_wait);
        });
        sk->sk_write_pending--;
        if (r < 0) {
            ret = -EPIPE;
            break;
        }
        // Only the time really slept is charged to the caller: with a timeout of 100, a pause of
        // 12 and 4 ticks left on waking, 8 were spent and 92 remain. An unlimited timeout stays
        // unlimited.
        if (vm_wait) {
            long spent = vm_wait - current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT_TICKS)
                current_timeo = current_timeo > spent ? current_timeo - spent : 0;
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
    if (!sock_flag(sk, SOCK_DEAD))
        remove_wait_queue(&sk->sk_wq->wait, &wait);
    return ret;
}

int sk_stream_error(struct sock* sk, int flags, int err)
{
    // A pending socket error replaces -EPIPE and thereby suppresses SIGPIPE; other errors pass
    // through and leave the pending one in place.
    if (err == -EPIPE) {
        int pending = sock_error(sk);
        if (pending)
            err = pending;
    }
    if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE, current, 0);
    return err;
}

void sk_stream_kill_queues(struct sock* sk)
{
    // The receive queue is the owner's alone now: no lock.
    while (sk_buff* skb = __skb_dequeue(&sk->sk_receive_queue))
        kfree_skb_reason(skb, SKB_DROP_REASON_QUEUE_PURGE);
    skb_queue_purge_reason(&sk->sk_error_queue, SKB_DROP_REASON_QUEUE_PURGE);
    // The write queue is not purged here: it must have been emptied before the call.
    WARN_ON_ONCE(!skb_queue_empty(&sk->sk_write_queue));
    sk->sk_reserved_mem = 0;
    sk_mem_reclaim(sk);
    WARN_ON_ONCE(sk->sk_wmem_queued);
}

}  // namespace orvek
