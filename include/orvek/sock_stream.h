// Sleeping parts of stream sends and closes: waiting for a connection, for
// send memory and for the close handshake; the write-space callback of
// stream sockets; send errors with SIGPIPE; emptying the queues at
// destruction. The waits are called with the socket owned (lock_sock) and
// release and retake it around each sleep.
#pragma once

#include <orvek/sock.h>

namespace orvek {

// Send memory is free: queued bytes below the send buffer, and the
// protocol's own test (if any) agrees.
inline bool __sk_stream_memory_free(const struct sock* sk, int wake)
{
    if (READ_ONCE(sk->sk_wmem_queued) >= READ_ONCE(sk->sk_sndbuf))
        return false;
    return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk, wake) : true;
}
inline bool sk_stream_memory_free(const struct sock* sk) { return __sk_stream_memory_free(sk, 0); }
inline int sk_stream_min_wspace(const struct sock* sk) { return READ_ONCE(sk->sk_wmem_queued) >> 1; }
inline int sk_stream_wspace(const struct sock* sk) { return READ_ONCE(sk->sk_sndbuf) - READ_ONCE(sk->sk_wmem_queued); }
inline bool __sk_stream_is_writeable(const struct sock* sk, int wake)
{
    return sk_stream_wspace(sk) >= sk_stream_min_wspace(sk) && __sk_stream_memory_free(sk, wake);
}
inline bool sk_stream_is_writeable(const struct sock* sk) { return __sk_stream_is_writeable(sk, 0); }

ORVEK_C_BEGIN

// 0 once ESTABLISHED or CLOSE_WAIT; the pending error, -EPIPE, -EAGAIN or
// the interruption error otherwise.
int sk_stream_wait_connect(struct sock* sk, long* timeo_p);
// 0 when send memory is free; -EPIPE, -EAGAIN (SOCK_NOSPACE set) or the
// interruption error otherwise.
int sk_stream_wait_memory(struct sock* sk, long* timeo_p);
// Waits while the socket is closing, at most timeout ticks.
void sk_stream_wait_close(struct sock* sk, long timeout);
void sk_stream_write_space(struct sock* sk);
// -EPIPE becomes the pending error when there is one; a final -EPIPE sends
// SIGPIPE unless MSG_NOSIGNAL.
int sk_stream_error(struct sock* sk, int flags, int err);
void sk_stream_kill_queues(struct sock* sk);

ORVEK_C_END

}  // namespace orvek
