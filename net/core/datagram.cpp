// Datagram receive helpers: queue takes and peeks, the receive sleep, frees
// and drops, the datagram poll mask and the copy walks. The locking model is
// stated in <orvek/datagram.h>.
#include <orvek/busy_poll.h>
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/timer.h>

#include "skbuff_internal.h"

namespace orvek {

namespace {

// Step 4 of a peek: an empty buffer reported once is marked so that the
// next peek at offset 0 passes over it. A shared one is replaced by a clone.
sk_buff* mark_peeked(sk_buff* skb, int* err)
{
    // A buffer with data needs no mark: the peek walk looks at peeked only when its remaining
    // offset is 0, and at offset 0 only an empty buffer can be passed over.
    if (skb->len || skb->peeked)
        return skb;
    if (skb_shared(skb)) {
        // The caller holds the queue lock with interrupts off, so the allocation must not sleep.
        sk_buff* nskb = skb_clone(skb, GFP_ATOMIC);
        if (!nskb) {
            *err = -ENOMEM;
            return nullptr;
        }
        // The clone takes the old buffer's exact place, so order and queue length stay as they
        // were. The old buffer's links are then cleared, because its other holders read a null
        // next as "no longer queued", as __sk_queue_drop_skb() does. The consume drops the
        // reference that the queue held.
        nskb->prev = skb->prev;
        nskb->next = skb->next;
        skb->prev->next = nskb;
        skb->next->prev = nskb;
        skb->prev = skb->next = nullptr;
        consume_skb(skb);
        skb = nskb;
    }
    skb->peeked = 1;
    return skb;
}

}  // namespace

// One attempt, made with queue->lock held. A null return with *err untouched means that nothing
// suitable is queued; *err is written only when cloning an empty buffer fails. *last records the
// tail as seen under the lock, so that callers can later tell whether something was added.
sk_buff* __skb_try_recv_from_queue(struct sock* sk, sk_buff_head* queue, unsigned int flags, int* off, int* err,
                                   sk_buff** last)
{
    (void)sk;
    *last = queue->prev;
    if (!(flags & MSG_PEEK)) {
        sk_buff* skb = skb_peek(queue);
        if (skb) {
            // The queue's own reference passes to the caller, so no count is taken here, unlike in
            // the peek path below.
            __skb_unlink(skb, queue);
            *off = 0;
        }
        return skb;
    }
    // A negative *off means peeking without an offset: the head is returned whatever its peeked
    // mark says, and *off comes back as 0.
    int r = *off < 0 ? 0 : *off;
    sk_buff* chosen = nullptr;
    if (*off < 0) {
        chosen = skb_peek(queue);
    } else {
        for (sk_buff* skb = queue->next; skb != skb_queue_as_skb(queue); skb = skb->next) {
            // Skips buffers that lie wholly before the offset. With lengths 100 and 50 and *off =
            // 120, the first is passed and r drops to 20; the second is chosen and *off returns
            // 20, the position inside it. At r = 0 only an empty buffer already marked as peeked
            // is skipped.
            if (skb->len <= unsigned(r) && (r || skb->peeked)) {
                r -= int(skb->len);
                continue;
            }
            chosen = skb;
            break;
        }
    }
    if (!chosen)
        return nullptr;
    chosen = mark_peeked(chosen, err);
    if (!chosen)
        return nullptr;
    // The buffer stays queued with the queue's reference, so the peeker needs one of its own. It
    // is taken before the lock is dropped, or another reader could free the buffer first.
    refcount_inc(&chosen->users);
    *off = r;
    return chosen;
}

// Makes attempts without sleeping. A pending socket error is reported ahead of queued data, and
// -EAGAIN tells the caller that waiting may help, with *last as the tail to wait on.
sk_buff* __skb_try_recv_datagram(struct sock* sk, sk_buff_head* queue, unsigned int flags, int* off, int* err,
                                 sk_buff** last)
{
    int error = sock_error(sk);
    if (error) {
        *err = error;
        return nullptr;
    }
    do {
        sk_buff* skb;
        {
            spin_irqsave_guard g(&queue->lock);
            skb = __skb_try_recv_from_queue(sk, queue, flags, off, &error, last);
        }
        // Set only by a failed clone during a peek. It has to be told apart from an empty queue,
        // which would lead to busy polling or a sleep.
        if (error) {
            *err = error;
            return nullptr;
        }
        if (skb)
            return skb;
        if (!sk_can_busy_loop(sk))
            break;
        sk_busy_loop(sk, flags & MSG_DONTWAIT);
        // Retry while the poll queued something behind what was seen.
    } while (READ_ONCE(queue->prev) != *last);
    *err = -EAGAIN;
    return nullptr;
}

// Returns 0 when the caller should try the queue again, 1 with *err = 0 when the receive side is
// shut down, and a negative error also stored in *err. The skb argument is only compared with the
// tail and never dereferenced, since it may have been freed by now.
int __skb_wait_for_more_packets(struct sock* sk, sk_buff_head* queue, int* err, long* timeo_p, const sk_buff* skb)
{
    wait_entry wait;
    init_wait_entry(&wait, int(WAIT_EXCLUSIVE));
    wait.wake_fn = receiver_wake_function;
    socket_wq* wq = sk->sk_wq;
    // The entry is queued and the task state set before the conditions are tested. A packet
    // arriving after the tests then makes the task runnable again and schedule_timeout() returns
    // early; in the other order that wakeup would be lost.
    prepare_to_wait_exclusive(&wq->wait, &wait, int(TASK_INTERRUPTIBLE));

    int error = sock_error(sk);
    int ret = 0;
    if (error) {
        // A changed tail is tested before shutdown and connection state, so data that arrived just
        // before a shutdown is still read.
        ret = error;
    } else if (READ_ONCE(queue->prev) != skb) {
        ret = 0;
    } else if (READ_ONCE(sk->sk_shutdown) & RCV_SHUTDOWN) {
        *err = 0;
        finish_wait(&wq->wait, &wait);
        return 1;
    } else if (connection_based(sk) && sk->sk_state != TCP_ESTABLISHED && sk->sk_state != TCP_LISTEN) {
        ret = -ENOTCONN;
    } else if (signal_pending(current)) {
        ret = sock_intr_errno(*timeo_p);
    } else {
        *timeo_p = schedule_timeout(*timeo_p);
    }
    // The wait entry lives on this stack frame, so every return has to unlink it first.
    finish_wait(&wq->wait, &wait);
    if (ret < 0)
        *err = ret;
    return ret;
}

// Alternates between an attempt and a sleep until a buffer arrives, an error other than -EAGAIN
// appears or the time runs out.
sk_buff* __skb_recv_datagram(struct sock* sk, sk_buff_head* queue, unsigned int flags, int* off, int* err)
{
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    for (;;) {
        sk_buff* last;
        sk_buff* skb = __skb_try_recv_datagram(sk, queue, flags, off, err, &last);
        if (skb)
            return skb;
        if (*err != -EAGAIN)
            return nullptr;
        // Zero means a non-blocking call or a timeout used up by earlier sleeps; *err still holds
        // -EAGAIN for the caller.
        if (!timeo)
            return nullptr;
        // timeo is updated to the time left, so wakeups that yield no buffer, for example because
        // another reader took it, do not restart the full timeout.
        if (__skb_wait_for_more_packets(sk, queue, err, &timeo, last))
            return nullptr;
    }
}

sk_buff* skb_recv_datagram(struct sock* sk, unsigned int flags, int* err)
{
    // Zero rather than a negative value selects the peek walk, so an empty datagram already
    // reported by a peek is passed over.
    int off = 0;
    return __skb_recv_datagram(sk, &sk->sk_receive_queue, flags, &off, err);
}

int receiver_wake_function(wait_entry* wait, unsigned mode, int sync, void* key)
{
    auto k = __poll_t(reinterpret_cast<unsigned long>(key));
    // A wakeup with no key is accepted, as it says nothing about its events. Returning 0 for a
    // keyed one without input or error, such as write space, leaves the sleeper queued and does
    // not use up the exclusive wakeup.
    if (key && !(k & (EPOLLIN | EPOLLERR)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

// ---- Freeing and dropping ----------------------------------------------------------

// A datagram given to the reader is consumed, not dropped.
void skb_free_datagram(struct sock*, sk_buff* skb) { consume_skb(skb); }

void __skb_free_datagram_locked(struct sock* sk, sk_buff* skb, int len)
{
    // Another holder remains, so the buffer must stay intact and the last holder will free it. The
    // peek offset still moves back by len, as it does on the freeing path.
    if (!skb_unref(skb)) {
        sk_peek_offset_bwd(sk, len);
        return;
    }
    bool slow = __lock_sock_fast(sk);
    sk_peek_offset_bwd(sk, len);
    // An owner without a destructor would leave its charge behind.
    BUG_ON(skb->sk && !skb->destructor);
    skb_orphan(skb);
    if (slow)
        release_sock(sk);
    else
        local_bh_enable();
    __kfree_skb(skb);
}

// Drops a buffer that the reader rejects. Without MSG_PEEK it is already off the queue and only
// the drop count changes. After a peek it may still be queued, and -ENOENT reports that someone
// else removed it first. The caller keeps its own reference in either case.
int __sk_queue_drop_skb(struct sock* sk, sk_buff_head* sk_queue, sk_buff* skb, unsigned int flags,
                        void (*destructor)(struct sock* sk, sk_buff* skb))
{
    int err = 0;
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        spin_bh_guard g(&sk_queue->lock);
        // Tested under the queue lock, since a concurrent reader may have unlinked the buffer
        // after the peek; unlinking clears next.
        if (skb->next) {
            __skb_unlink(skb, sk_queue);
            // Gives up the queue's reference. A plain decrement is enough because the caller's
            // reference keeps the count above zero.
            refcount_dec(&skb->users);
            if (destructor)
                destructor(sk, skb);
            err = 0;
        }
    }
    atomic_inc(&sk->sk_drops);
    return err;
}

int skb_kill_datagram(struct sock* sk, sk_buff* skb, unsigned int flags)
{
    int err = __sk_queue_drop_skb(sk, &sk->sk_receive_queue, skb, flags, nullptr);
    // Releases the caller's reference even when the result is -ENOENT, so the buffer must not be
    // used after this call.
    kfree_skb(skb);
    return err;
}

// ---- Poll ----------------------------------------------------------------------------

__poll_t datagram_poll(file* file, socket* sock, poll_table* wait)
{
    struct sock* sk = sock->sk;
    // Registers on the wait queue before any state is read, so a change that follows the reads
    // still wakes the poller.
    poll_wait(file, &sock->wq.wait, wait);
    __poll_t mask = 0;
    if (READ_ONCE(sk->sk_err) || !skb_queue_empty(&sk->sk_error_queue))
        mask |= EPOLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? EPOLLPRI : 0);
    u8 shutdown = READ_ONCE(sk->sk_shutdown);
    // Shutdown counts as readable because a receive then returns at once instead of sleeping.
    if (shutdown & RCV_SHUTDOWN)
        mask |= EPOLLRDHUP | EPOLLIN | EPOLLRDNORM;
    if (shutdown == SHUTDOWN_MASK)
        mask |= EPOLLHUP;
    if (!skb_queue_empty(&sk->sk_receive_queue))
        mask |= EPOLLIN | EPOLLRDNORM;
    if (connection_based(sk)) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= EPOLLHUP;
        // A connection still being set up is not reported as writable, whatever buffer space it
        // has.
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }
    if (sock_writeable(sk))
        mask |= EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND;
    else if (sk_wake_async_wanted(sk) && sk->sk_wq)
        set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->flags);
    return mask;
}

// ---- Copying -------------------------------------------------------------------------

namespace {

using copy_step = size_t (*)(const void* addr, size_t bytes, void* data, iov_iter* i);

// The walk shared by the copy-out routines (see the header for the fault
// rule of a short copy).
int walk_to_iter(const sk_buff* skb, int offset, iov_iter* to, int len, bool fault_short, copy_step step, void* data)
{
    // start is the datagram position where the current part begins. With 100 linear bytes, a
    // 200-byte fragment, offset 150 and len 100, copy is first -50 and the linear part is skipped;
    // the fragment spans 100 to 300, and 100 bytes are copied from 50 bytes into it.
    int start = int(skb_headlen(skb));
    int copy = start - offset;
    size_t copied_total = 0;
    // Copies one piece and advances the shared counters by what was really copied. Returns 0 to go
    // on, 1 to stop with success and -1 to fault. A short copy is a success only if the iterator
    // is full and fault_short is off.
    auto piece = [&](const void* addr, int n) -> int {
        size_t got = step(addr, size_t(n), data, to);
        copied_total += got;
        offset += int(got);
        len -= int(got);
        if (got != size_t(n))
            return (fault_short || iov_iter_count(to)) ? -1 : 1;
        return len == 0 ? 1 : 0;
    };
    int r = 0;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        r = piece(skb->data + offset, copy);
        if (r)
            goto out;
    }
    for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag* frag = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        int end = start + int(skb_frag_size(frag));
        copy = end - offset;
        if (copy > 0) {
            if (copy > len)
                copy = len;
            auto* vaddr = static_cast<const u8*>(page_address(skb_frag_page(frag)));
            r = piece(vaddr + skb_frag_off(frag) + (offset - start), copy);
            if (r)
                goto out;
        }
        start = end;
    }
    for (const sk_buff* frag_iter = skb_shinfo(skb)->frag_list; frag_iter; frag_iter = frag_iter->next) {
        WARN_ON(start > offset + len);
        int end = start + int(frag_iter->len);
        copy = end - offset;
        if (copy > 0) {
            if (copy > len)
                copy = len;
            // The inner walk returns 0 both for a complete copy and for a full reader's buffer, so
            // the byte count has to come from how far the iterator moved.
            size_t before = iov_iter_count(to);
            int err = walk_to_iter(frag_iter, offset - start, to, copy, fault_short, step, data);
            size_t got = before - iov_iter_count(to);
            if (err) {
                // The inner walk rewound what it copied.
                r = -1;
                goto out;
            }
            copied_total += got;
            offset += int(got);
            len -= int(got);
            if (got != size_t(copy)) {
                r = 1;  // the reader's buffer is full
                goto out;
            }
            if (len == 0)
                return 0;
        }
        start = end;
    }
    if (!len)
        return 0;
    // The buffer ended while bytes were still wanted: the caller asked for more than the datagram
    // holds.
    r = -1;
out:
    if (r > 0)
        return 0;
    // Undoes everything this call copied, so on failure the iterator stands where it was on entry.
    // The recursion above relies on this as well.
    iov_iter_revert(to, copied_total);
    return -EFAULT;
}

size_t hash_step(const void* addr, size_t bytes, void* hash, iov_iter* i)
{
    return hash_and_copy_to_iter(addr, bytes, hash, i);
}

size_t csum_step(const void* addr, size_t bytes, void* state, iov_iter* i)
{
    return csum_and_copy_to_iter(addr, bytes, state, i);
}

}  // namespace

size_t simple_copy_to_iter(const void* addr, size_t bytes, void*, iov_iter* i)
{
    BUG_ON(ssize_t(bytes) < 0);
    __check_object_size(addr, bytes, true);
    return _copy_to_iter(addr, bytes, i);
}

// A reader's buffer that fills up early is a success here, and the caller sees the shortfall in
// the iterator's remaining count.
int skb_copy_datagram_iter(const sk_buff* skb, int offset, iov_iter* to, int len)
{
    return walk_to_iter(skb, offset, to, len, false, simple_copy_to_iter, nullptr);
}

// Any short copy faults, since the hash would otherwise cover only part of the requested range.
int skb_copy_and_hash_datagram_iter(const sk_buff* skb, int offset, iov_iter* to, int len, void* hash)
{
    return walk_to_iter(skb, offset, to, len, true, hash_step, hash);
}

// Fills space the buffer already has, in the order linear part, fragments, fragment list; it never
// grows the buffer. On -EFAULT the source iterator is not rewound, so bytes taken before the
// failure stay consumed.
int skb_copy_datagram_from_iter(sk_buff* skb, int offset, iov_iter* from, int len)
{
    int start = int(skb_headlen(skb));
    int copy = start - offset;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        __check_object_size(skb->data + offset, size_t(copy), false);
        if (copy_from_iter(skb->data + offset, size_t(copy), from) != size_t(copy))
            return -EFAULT;
        len -= copy;
        if (!len)
            return 0;
        offset += copy;
    }
    for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag* frag = &skb_shinfo(skb)->frags[i];
        int end = start + int(skb_frag_size(frag));
        copy = end - offset;
        if (copy > 0) {
            if (copy > len)
                copy = len;
            size_t got = copy_page_from_iter(skb_frag_page(frag), skb_frag_off(frag) + unsigned(offset - start),
                                             size_t(copy), from);
            if (got != size_t(copy))
                return -EFAULT;
            len -= copy;
            if (!len)
                return 0;
            offset += copy;
        }
        start = end;
    }
    for (sk_buff* frag_iter = skb_shinfo(skb)->frag_list; frag_iter; frag_iter = frag_iter->next) {
        int end = start + int(frag_iter->len);
        copy = end - offset;
        if (copy > 0) {
            if (copy > len)
                copy = len;
            if (skb_copy_datagram_from_iter(frag_iter, offset - start, from, copy))
                return -EFAULT;
            len -= copy;
            if (!len)
                return 0;
            offset += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

// Attaches the source's pages to the buffer as fragments instead of copying. A message with its
// own sg_from_iter hook handles the whole job itself. Pages attached before an error stay on the
// buffer, to be released with it.
int __zerocopy_sg_from_iter(msghdr* msg, struct sock* sk, sk_buff* skb, iov_iter* from, size_t length)
{
    if (msg && msg->msg_ubuf && msg->sg_from_iter)
        return msg->sg_from_iter(skb, from, length);
    unsigned frag = skb_shinfo(skb)->nr_frags;
    while (length && iov_iter_count(from)) {
        if (frag == MAX_SKB_FRAGS)
            return -EMSGSIZE;
        page* pages[MAX_SKB_FRAGS];
        size_t start;
        ssize_t copied = iov_iter_get_pages2(from, pages, length, MAX_SKB_FRAGS - frag, &start);
        if (copied < 0)
            return -EFAULT;
        length -= size_t(copied);
        skb->data_len += unsigned(copied);
        skb->len += unsigned(copied);
        // Charges whole pages, since a partly used page is pinned entirely. With 4096-byte pages,
        // start = 1000 and copied = 5000 give 6000, rounded up to 8192.
        unsigned truesize = unsigned((size_t(copied) + start + PAGE_SIZE - 1) & ~size_t(PAGE_SIZE - 1));
        skb->truesize += truesize;
        // Stream sockets account queued memory on the socket itself; otherwise the charge goes to
        // the write allocation of the buffer's owner, if it has one.
        if (sk && sk->sk_type == SOCK_STREAM) {
            sk->sk_wmem_queued += int(truesize);
            if (!(skb_shinfo(skb)->flags & SKBFL_PURE_ZEROCOPY))
                sk->sk_forward_alloc -= int(truesize);
        } else if (skb->sk) {
            refcount_add(truesize, &skb->sk->sk_wmem_alloc);
        }
        for (unsigned n = 0; copied; n++) {
            // Only the first page can begin at an offset. In the example above the pieces are 4096
            // - 1000 = 3096 bytes and then 1904 bytes from the start of the next page.
            unsigned size = unsigned(copied) < PAGE_SIZE - start ? unsigned(copied) : unsigned(PAGE_SIZE - start);
            // A fragment names the compound head, with the offset within it,
            // so that pieces of one large page merge into one fragment.
            page* head = compound_head(pages[n]);
            start += size_t(pages[n] - head) << PAGE_SHIFT;
            skb_frag* last = frag ? &skb_shinfo(skb)->frags[frag - 1] : nullptr;
            if (last && skb_frag_page(last) == head && skb_frag_off(last) + skb_frag_size(last) == start) {
                last->len += size;
                // Each pinned page came with a reference, but a merged fragment holds just one, so
                // the extra is returned.
                put_page(head);
            } else {
                skb_fill_page_desc(skb, int(frag), head, unsigned(start), size);
                frag++;
            }
            copied -= ssize_t(size);
            start = 0;
        }
    }
    return 0;
}

// Copies as much as fits into the linear part and attaches the rest as page fragments. The length
// passed on is unlimited, so the iterator's remaining count ends the loop.
int zerocopy_sg_from_iter(sk_buff* skb, iov_iter* from)
{
    int copy = int(skb_headlen(skb));
    if (size_t(copy) > iov_iter_count(from))
        copy = int(iov_iter_count(from));
    if (skb_copy_datagram_from_iter(skb, 0, from, copy))
        return -EFAULT;
    return __zerocopy_sg_from_iter(nullptr, nullptr, skb, from, ~size_t(0));
}

// Delivers the payload after hlen while verifying the checksum. -EINVAL means a bad checksum and
// -EFAULT a failed copy. An empty payload returns 0 without a check.
int skb_copy_and_csum_datagram_msg(sk_buff* skb, int hlen, msghdr* msg)
{
    int chunk = int(skb->len) - hlen;
    if (!chunk)
        return 0;
    // The checksum covers bytes that will not fit, so it cannot be computed during the copy. The
    // whole datagram is verified first and then copied as far as the reader's buffer allows.
    if (iov_iter_count(&msg->msg_iter) < size_t(chunk)) {
        if (__skb_checksum_complete(skb))
            return -EINVAL;
        return skb_copy_datagram_msg(skb, hlen, msg, chunk) ? -EFAULT : 0;
    }
    // The sum starts with the header bytes, which are not copied. The position starts at hlen
    // because a ones' complement sum depends on whether each block begins at an even or odd byte.
    csum_progress state = {skb_checksum(skb, 0, hlen, skb->csum), size_t(hlen)};
    if (walk_to_iter(skb, hlen, &msg->msg_iter, chunk, true, csum_step, &state))
        return -EFAULT;
    // A valid datagram folds to zero. The bytes have already reached the reader's buffer by now,
    // so the iterator is rewound to make them count as not delivered.
    if (csum_fold(state.sum)) {
        iov_iter_revert(&msg->msg_iter, size_t(chunk));
        return -EINVAL;
    }
    // The datagram is good although the device's complete sum did not prove
    // it (the sum is checked here only after that failed): the device erred.
    if (unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    return 0;
}

}  // namespace orvek
