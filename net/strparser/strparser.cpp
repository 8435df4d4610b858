// The stream parser: collects buffers until the user's parse function says
// a message is complete, then hands the message over as one buffer chain.
// Framing errors and message timeouts abort the parser; memory failures
// leave the data where it was and retry from the work item.
//
// Locking: receive-callback mode runs under the socket's lock (the data-
// ready path, or the work item through lock/unlock); general mode under
// the user's lock. Work and timers run on the ordered "kstrp" queue.
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/net.h>
#include <orvek/printk.h>
#include <orvek/sock.h>
#include <orvek/strparser.h>
#include <orvek/string.h>

namespace orvek {

namespace {

workqueue* strp_wq;

void strp_abort_strp(stream_parser* strp, int err)
{
    // Only the timer is cancelled here: the read work may be running this.
    cancel_delayed_work(&strp->message_timer);
    if (strp->stopped)
        return;
    strp->stopped = 1;
    kfree_skb(strp->head);
    strp->head = nullptr;
    strp->next_link = nullptr;
    strp->missing_bytes = 0;
    if (strp->sk) {
        struct sock* sk = strp->sk;
        // Report the error on the socket.
        WRITE_ONCE(sk->sk_err, -err);
        sk_error_report(sk);
    }
}

void strp_start_timer(stream_parser* strp, long timeo)
{
    if (timeo && timeo != LONG_MAX)
        mod_delayed_work(strp_wq, &strp->message_timer, static_cast<unsigned long>(timeo));
}

// Ends the parse with an error: the partial message goes, abort runs.
void strp_parser_err(stream_parser* strp, int err, read_descriptor_t* desc)
{
    desc->error = err;
    kfree_skb(strp->head);
    strp->head = nullptr;
    strp->cb.abort(strp, err);
}

int strp_peek_len(stream_parser* strp)
{
    if (strp->sk) {
        socket* sock = strp->sk->sk_socket;
        return sock->ops->peek_len(sock);
    }
    // General mode: everything is there.
    return INT_MAX;
}

int __strp_recv(read_descriptor_t* desc, sk_buff* orig_skb, unsigned int orig_offset, size_t orig_len,
                size_t max_msg_size, long timeo)
{
    auto* strp = static_cast<stream_parser*>(desc->arg.data);
    sk_buff* head = strp->head;
    sk_buff* skb;
    size_t eaten = 0;
    ssize_t extra;
    int err;
    bool cloned_orig = false;

    if (strp->paused)
        return 0;
    if (head) {
        // A message is in progress: what comes is linked to it.
        if (unlikely(orig_offset)) {
            orig_skb = skb_clone(orig_skb, GFP_ATOMIC);
            if (!orig_skb) {
                strp->mem_failures++;
                desc->error = -ENOMEM;
                return 0;
            }
            if (!pskb_pull(orig_skb, orig_offset)) {
                strp->mem_failures++;
                kfree_skb(orig_skb);
                desc->error = -ENOMEM;
                return 0;
            }
            cloned_orig = true;
            orig_offset = 0;
        }
        if (!strp->next_link) {
            err = skb_unclone(head, GFP_ATOMIC);
            if (err) {
                strp->mem_failures++;
                desc->error = err;
                return 0;
            }
            if (unlikely(skb_shinfo(head)->frag_list)) {
                // The head has a chain already: a new head takes it over.
                if (WARN_ON(head->next)) {
                    desc->error = -EINVAL;
                    return 0;
                }
                skb = alloc_skb_for_msg(head);
                if (!skb) {
                    strp->mem_failures++;
                    desc->error = -ENOMEM;
                    return 0;
                }
                strp->next_link = &head->next;
                strp->head = skb;
                head = skb;
            } else {
                strp->next_link = &skb_shinfo(head)->frag_list;
            }
        }
    }

    while (eaten < orig_len) {
        skb = skb_clone(orig_skb, GFP_ATOMIC);
        if (!skb) {
            strp->mem_failures++;
            desc->error = -ENOMEM;
            break;
        }
        size_t cand_len = orig_len - eaten;
        head = strp->head;
        if (!head) {
            head = skb;
            strp->head = head;
            strp->next_link = nullptr;
            strp_message* stm = strp_msg(head);
            memset(stm, 0, sizeof(*stm));
            stm->message_offset = int(orig_offset + eaten);
        } else {
            // A clone with a chain of its own must be made private first.
            if (skb_has_frag_list(skb)) {
                err = skb_unclone(skb, GFP_ATOMIC);
                if (err) {
                    kfree_skb(skb);
                    strp->mem_failures++;
                    desc->error = err;
                    break;
                }
            }
            *strp->next_link = skb;
            strp->next_link = &skb->next;
            head->data_len += skb->len;
            head->len += skb->len;
            head->truesize += skb->truesize;
        }
        strp_message* stm = strp_msg(head);
        if (!stm->message_len) {
            int len = strp->cb.parse_message(strp, head);
            if (!len) {
                // More header is needed.
                if (!stm->collected_len)
                    strp_start_timer(strp, timeo);
                stm->collected_len += int(cand_len);
                eaten += cand_len;
                strp->need_more_header++;
                WARN_ON(eaten != orig_len);
                break;
            } else if (len < 0) {
                if (len == -ESTRPIPE && stm->collected_len) {
                    len = -ENODATA;
                    strp->unrecoverable = 1;
                } else {
                    strp->interrupted = 1;
                }
                strp_parser_err(strp, len, desc);
                break;
            } else if (size_t(len) > max_msg_size) {
                strp->too_big++;
                strp_parser_err(strp, -EMSGSIZE, desc);
                break;
            } else if (len <= int(head->len) - int(skb->len) - stm->message_offset) {
                // The length is already covered by the earlier buffers.
                strp->bad_header_length++;
                strp_parser_err(strp, -EPROTO, desc);
                break;
            }
            stm->message_len = len;
        }
        extra = ssize_t(stm->collected_len) + ssize_t(cand_len) - stm->message_len;
        if (extra < 0) {
            // Incomplete.
            if (stm->message_len - stm->collected_len > strp_peek_len(strp)) {
                // The socket does not hold the rest yet: stop reading it.
                if (!stm->collected_len)
                    strp_start_timer(strp, timeo);
                stm->collected_len += int(cand_len);
                eaten += cand_len;
                strp->missing_bytes = unsigned(stm->message_len - stm->collected_len);
                strp->bytes += cand_len;
                desc->count = 0;
                break;
            }
            stm->collected_len += int(cand_len);
            eaten += cand_len;
            WARN_ON(eaten != orig_len);
            break;
        }
        // Complete.
        eaten += cand_len - size_t(extra);
        cancel_delayed_work(&strp->message_timer);
        strp->head = nullptr;
        strp->missing_bytes = 0;
        strp->messages++;
        strp->cb.receive_message(strp, head);
        if (unlikely(strp->paused))
            break;
    }
    if (cloned_orig)
        kfree_skb(orig_skb);
    strp->bytes += eaten;
    return int(eaten);
}

int strp_recv(read_descriptor_t* desc, sk_buff* orig_skb, unsigned int orig_offset, size_t orig_len)
{
    auto* strp = static_cast<stream_parser*>(desc->arg.data);
    return __strp_recv(desc, orig_skb, orig_offset, orig_len, size_t(strp->sk->sk_rcvbuf), strp->sk->sk_rcvtimeo);
}

int default_read_done(stream_parser*, int err) { return err; }

int strp_read_sock(stream_parser* strp)
{
    socket* sock = strp->sk->sk_socket;
    if (unlikely(!sock || !sock->ops))
        return -EBUSY;
    if (unlikely(!strp->cb.read_socket && !sock->ops->read_sock))
        return -EBUSY;
    read_descriptor_t desc{};
    desc.arg.data = strp;
    desc.error = 0;
    desc.count = 1;
    if (strp->cb.read_socket)
        strp->cb.read_socket(strp, &desc, strp_recv);
    else
        sock->ops->read_sock(strp->sk, &desc, strp_recv);
    desc.error = strp->cb.read_done(strp, desc.error);
    return desc.error;
}

void strp_work(work_struct* w)
{
    stream_parser* strp = container_of(w, stream_parser, read_work);
    strp->cb.lock(strp);
    if (!strp->stopped && !strp->paused) {
        if (strp_read_sock(strp) == -ENOMEM)
            queue_work(strp_wq, &strp->read_work);
    }
    strp->cb.unlock(strp);
}

void strp_msg_timeout(work_struct* w)
{
    stream_parser* strp = container_of(to_delayed_work(w), stream_parser, message_timer);
    strp->timeouts++;
    strp->cb.lock(strp);
    strp->cb.abort(strp, -ETIMEDOUT);
    strp->cb.unlock(strp);
}

void strp_sock_lock(stream_parser* strp) { lock_sock(strp->sk); }
void strp_sock_unlock(stream_parser* strp) { release_sock(strp->sk); }

int strp_dev_init()
{
    strp_wq = alloc_ordered_workqueue("kstrp", WQ_MEM_RECLAIM);
    if (unlikely(!strp_wq))
        return -ENOMEM;
    return 0;
}
device_initcall(strp_dev_init);

}  // namespace

int strp_process(stream_parser* strp, sk_buff* orig_skb, unsigned int orig_offset, size_t orig_len,
                 size_t max_msg_size, long timeo)
{
    read_descriptor_t desc{};
    desc.arg.data = strp;
    __strp_recv(&desc, orig_skb, orig_offset, orig_len, max_msg_size, timeo);
    return desc.error;
}

void strp_data_ready(stream_parser* strp)
{
    if (unlikely(strp->stopped) || strp->paused)
        return;
    // A process owns the socket: the work item reads once it is released.
    if (sock_owned_by_user(strp->sk)) {
        queue_work(strp_wq, &strp->read_work);
        return;
    }
    if (strp->missing_bytes && strp_peek_len(strp) < int(strp->missing_bytes))
        return;
    if (strp_read_sock(strp) == -ENOMEM)
        queue_work(strp_wq, &strp->read_work);
}

int strp_init(stream_parser* strp, struct sock* sk, const strp_callback_table* cb)
{
    if (!cb || !cb->receive_message || !cb->parse_message)
        return -EINVAL;
    // General mode needs the user's lock.
    if (!sk && (!cb->lock || !cb->unlock))
        return -EINVAL;
    memset(strp, 0, sizeof(*strp));
    strp->sk = sk;
    strp->cb.lock = cb->lock ? cb->lock : strp_sock_lock;
    strp->cb.unlock = cb->unlock ? cb->unlock : strp_sock_unlock;
    strp->cb.receive_message = cb->receive_message;
    strp->cb.parse_message = cb->parse_message;
    strp->cb.read_socket = cb->read_socket;
    strp->cb.read_done = cb->read_done ? cb->read_done : default_read_done;
    strp->cb.abort = cb->abort ? cb->abort : strp_abort_strp;
    INIT_DELAYED_WORK(&strp->message_timer, strp_msg_timeout);
    INIT_WORK(&strp->read_work, strp_work);
    return 0;
}

void __strp_unpause(stream_parser* strp)
{
    strp->paused = 0;
    if (strp->missing_bytes && strp_peek_len(strp) < int(strp->missing_bytes))
        return;
    strp_read_sock(strp);
}

void strp_unpause(stream_parser* strp)
{
    strp->paused = 0;
    // Order the flag before the work's check of it.
    smp_mb();
    queue_work(strp_wq, &strp->read_work);
}

void strp_done(stream_parser* strp)
{
    WARN_ON(!strp->stopped);
    cancel_delayed_work_sync(&strp->message_timer);
    cancel_work_sync(&strp->read_work);
    if (strp->head) {
        kfree_skb(strp->head);
        strp->head = nullptr;
    }
}

void strp_stop(stream_parser* strp) { strp->stopped = 1; }

void strp_check_rcv(stream_parser* strp) { queue_work(strp_wq, &strp->read_work); }

}  // namespace orvek
