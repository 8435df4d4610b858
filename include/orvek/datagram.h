// Receive-side helpers shared by protocols that hand whole packet buffers to
// readers: taking or peeking the next buffer of a queue (with the socket's
// peek offset), sleeping for more, freeing and dropping what was taken, the
// datagram poll mask, and the copy walks between buffers and iterators
// (plain, hashing, checksum-checking, and pinning user pages as fragments).
//
// Locking: a receive queue is walked under its own lock with interrupts
// disabled; removal after a failed copy takes it with bottom halves
// disabled. A peeked buffer carries an extra user reference, so another
// reader may unlink it meanwhile: __sk_queue_drop_skb checks that it is
// still queued. The pending socket error is consumed by an atomic exchange.
#pragma once

#include <orvek/net.h>
#include <orvek/poll.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/types.h>
#include <orvek/uio.h>
#include <orvek/wait.h>

namespace orvek {

// Socket types whose receives need a connection.
inline bool connection_based(const struct sock* sk)
{
    return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM;
}

// Moves a non-negative peek offset back by val, not below 0.
inline void sk_peek_offset_bwd(struct sock* sk, int val)
{
    int off = READ_ONCE(sk->sk_peek_off);
    if (off >= 0) {
        off = off > val ? off - val : 0;
        WRITE_ONCE(sk->sk_peek_off, off);
    }
}

// Moves a non-negative peek offset forward by val.
inline void sk_peek_offset_fwd(struct sock* sk, int val) { sk_peek_offset_bwd(sk, -val); }

// The offset a peek starts from: the socket's offset with MSG_PEEK when it
// is on, else 0.
inline int sk_peek_offset(const struct sock* sk, int flags)
{
    if ((flags & MSG_PEEK) && READ_ONCE(sk->sk_peek_off) >= 0)
        return READ_ONCE(sk->sk_peek_off);
    return 0;
}

ORVEK_C_BEGIN

// ---- Receiving ----
// One attempt on a queue whose lock the caller holds; *last gets the tail.
// A peek returns with an extra reference and writes in *off the offset left
// inside the buffer; *err is set only when cloning a shared empty buffer
// fails.
sk_buff* __skb_try_recv_from_queue(struct sock* sk, sk_buff_head* queue, unsigned int flags, int* off, int* err,
                                   sk_buff** last);
// The pending error first; then queue attempts (busy polling between them
// where allowed). Null with *err -EAGAIN when nothing is there.
sk_buff* __skb_try_recv_datagram(struct sock* sk, sk_buff_head* queue, unsigned int flags, int* off, int* err,
                                 sk_buff** last);
// One sleep for more: 0 to retry, 1 when the receive side is shut down, or a
// negative error (also in *err).
int __skb_wait_for_more_packets(struct sock* sk, sk_buff_head* queue, int* err, long* timeo_p,
                                const sk_buff* skb);
// The blocking receive (no wait under MSG_DONTWAIT).
sk_buff* __skb_recv_datagram(struct sock* sk, sk_buff_head* queue, unsigned int flags, int* off, int* err);
sk_buff* skb_recv_datagram(struct sock* sk, unsigned int flags, int* err);
// Wakes the receiver only for a key-less wake-up or one with EPOLLIN or
// EPOLLERR; removes the entry when it wakes.
int receiver_wake_function(wait_entry* wait, unsigned mode, int sync, void* key);

// ---- Freeing and dropping ----
// Frees a buffer a receive handed out, as consumed (not as a drop).
void skb_free_datagram(struct sock* sk, sk_buff* skb);
// Drops one user; moves the peek offset back by len; the last user orphans
// and frees the buffer (the orphaning under the socket lock).
void __skb_free_datagram_locked(struct sock* sk, sk_buff* skb, int len);
inline void skb_free_datagram_locked(struct sock* sk, sk_buff* skb) { __skb_free_datagram_locked(sk, skb, 0); }
// After a failed copy: a peeked buffer still queued is unlinked (its queue
// reference dropped, destructor called); -ENOENT when it was gone already.
// Counts a drop.
int __sk_queue_drop_skb(struct sock* sk, sk_buff_head* sk_queue, sk_buff* skb, unsigned int flags,
                        void (*destructor)(struct sock* sk, sk_buff* skb));
int skb_kill_datagram(struct sock* sk, sk_buff* skb, unsigned int flags);

// ---- Poll ----
__poll_t datagram_poll(file* file, socket* sock, poll_table* wait);

// ---- Copying ----
// 0 or -EFAULT; a reader buffer that fills up early ends the copy with 0.
int skb_copy_datagram_iter(const sk_buff* skb, int offset, iov_iter* to, int len);
// The same, hashing every copied piece through the hash request; short
// copies are faults.
int skb_copy_and_hash_datagram_iter(const sk_buff* skb, int offset, iov_iter* to, int len, void* hash);
size_t simple_copy_to_iter(const void* addr, size_t bytes, void* data, iov_iter* i);
int skb_copy_datagram_from_iter(sk_buff* skb, int offset, iov_iter* from, int len);
// Pins user pages of from as fragments (17 at most: -EMSGSIZE beyond).
int __zerocopy_sg_from_iter(msghdr* msg, struct sock* sk, sk_buff* skb, iov_iter* from, size_t length);
int zerocopy_sg_from_iter(sk_buff* skb, iov_iter* from);
// Copies the payload after hlen bytes while checking the Internet sum:
// 0, -EINVAL on a bad sum (even for a truncated copy), -EFAULT.
int skb_copy_and_csum_datagram_msg(sk_buff* skb, int hlen, msghdr* msg);

ORVEK_C_END

inline int skb_copy_datagram_msg(const sk_buff* from, int offset, msghdr* msg, int size)
{
    return skb_copy_datagram_iter(from, offset, &msg->msg_iter, size);
}
inline int memcpy_from_msg(void* data, msghdr* msg, int len)
{
    return copy_from_iter(data, size_t(len), &msg->msg_iter) == size_t(len) ? 0 : -EFAULT;
}

}  // namespace orvek
