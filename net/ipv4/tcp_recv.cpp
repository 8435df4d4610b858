// The TCP receive path: recvmsg with urgent data, peeking, waiting and
// timestamps; the read-actor interface of splice and in-kernel readers; and
// the rule that decides, after a read, whether a window update goes out.
//
// The receive queue holds in-order buffers covering copied_seq up to
// rcv_nxt; a FIN takes one sequence number after its buffer's payload.
// Readers advance copied_seq (a peek a copy of it) and eat what they have
// read completely. Everything runs under the socket lock; the waits release
// it, so input may queue more and the backlog runs when it is retaken.
#include <orvek/bug.h>
#include <orvek/busy_poll.h>
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/in_abi.h>
#include <orvek/inet_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/scm.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/skbuff.h>
#include <orvek/skbuff_walk.h>
#include <orvek/socket_abi.h>
#include <orvek/tcp.h>
#include <orvek/uio.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

inline sk_buff* queue_end(sk_buff_head* list) { return skb_queue_as_skb(list); }

// Unlinks a read buffer; its receive memory is released now, the buffer
// itself may be freed later.
void tcp_eat_recv_skb(struct sock* sk, sk_buff* skb)
{
    __skb_unlink(skb, &sk->sk_receive_queue);
    if (skb->destructor == sock_rfree) {
        sock_rfree(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
        skb_attempt_defer_free(skb);
        return;
    }
    __kfree_skb(skb);
}

// A SYN never reaches the receive queue; it would take a sequence number.
u32 tcp_syn_offset(const sk_buff* skb, const char* func)
{
    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN) {
        pr_err_once("TCP: %s: found a SYN, please report !\n", func);
        return 1;
    }
    return 0;
}

int tcp_rcvlowat_target(const struct sock* sk, bool waitall, int len)
{
    int v = waitall ? len : min(READ_ONCE(sk->sk_rcvlowat), len);
    return v ? v : 1;
}

// MSG_OOB: the urgent byte held out of band, never waiting for it.
int tcp_recv_urg(struct sock* sk, msghdr* msg, int len, int flags)
{
    tcp_sock* tp = tcp_sk(sk);
    if (sock_flag(sk, SOCK_URGINLINE) || !tp->urg_data || tp->urg_data == TCP_URG_READ)
        return -EINVAL;
    if (sk->sk_state == TCP_CLOSE && !sock_flag(sk, SOCK_DONE))
        return -ENOTCONN;
    if (tp->urg_data & TCP_URG_VALID) {
        char c = char(tp->urg_data);
        if (!(flags & MSG_PEEK))
            WRITE_ONCE(tp->urg_data, TCP_URG_READ);
        msg->msg_flags |= MSG_OOB;
        if (len <= 0) {
            msg->msg_flags |= MSG_TRUNC;
            return len;
        }
        if (!(flags & MSG_TRUNC) && _copy_to_iter(&c, 1, &msg->msg_iter) != 1)
            return -EFAULT;
        return 1;
    }
    if (sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN))
        return 0;
    return -EAGAIN;
}

// Repair mode, send queue: every byte sent or queued, by peeking.
int tcp_peek_sndq(struct sock* sk, msghdr* msg)
{
    int copied = 0;
    for (sk_buff* skb = tcp_rtx_queue_head(sk); skb; skb = skb_rb_next(skb)) {
        int err = skb_copy_datagram_msg(skb, 0, msg, int(skb->len));
        if (err)
            return err;
        copied += int(skb->len);
    }
    for (sk_buff* skb = sk->sk_write_queue.next; skb != queue_end(&sk->sk_write_queue); skb = skb->next) {
        int err = skb_copy_datagram_msg(skb, 0, msg, int(skb->len));
        if (err)
            return err;
        copied += int(skb->len);
    }
    return copied;
}

// Where the copy loop found the cursor.
enum class rcv_found { none, data, fin };

rcv_found tcp_find_rcv(struct sock* sk, u32 seq, int flags, sk_buff** found, u32* offset, sk_buff** last)
{
    tcp_sock* tp = tcp_sk(sk);
    sk_buff_head* q = &sk->sk_receive_queue;
    *last = skb_peek_tail(q);
    for (sk_buff* skb = q->next; skb != queue_end(q); skb = skb->next) {
        *last = skb;
        if (WARN(before(seq, TCP_SKB_CB(skb)->seq), "TCP recvmsg seq # bug: copied %X, seq %X, rcvnxt %X, fl %X\n",
                 seq, TCP_SKB_CB(skb)->seq, tp->rcv_nxt, unsigned(flags)))
            return rcv_found::none;
        *offset = seq - TCP_SKB_CB(skb)->seq - tcp_syn_offset(skb, "tcp_recvmsg_locked");
        *found = skb;
        if (*offset < skb->len)
            return rcv_found::data;
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
            return rcv_found::fin;
        WARN(!(flags & MSG_PEEK), "TCP recvmsg seq # bug 2: copied %X, seq %X, rcvnxt %X, fl %X\n", seq,
             TCP_SKB_CB(skb)->seq, tp->rcv_nxt, unsigned(flags));
    }
    return rcv_found::none;
}

// Nothing to read at the cursor: whether to stop, and with what.
bool tcp_rcv_should_stop(struct sock* sk, int copied, int target, long timeo, int* result)
{
    if (copied >= target && !READ_ONCE(sk->sk_backlog.tail))
        return true;
    if (copied) {
        return !timeo || sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) ||
               signal_pending(current);
    }
    if (sock_flag(sk, SOCK_DONE))
        return true;
    if (sk->sk_err) {
        *result = sock_error(sk);
        return true;
    }
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        return true;
    if (sk->sk_state == TCP_CLOSE) {
        *result = -ENOTCONN;
        return true;
    }
    if (!timeo) {
        *result = -EAGAIN;
        return true;
    }
    if (signal_pending(current)) {
        *result = sock_intr_errno(timeo);
        return true;
    }
    return false;
}

}  // namespace

// The header-prediction fast path assumes no urgent data, nothing out of
// order, an open window and room in the receive buffer.
void tcp_fast_path_check(struct sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (RB_EMPTY_ROOT(&tp->out_of_order_queue) && tp->rcv_wnd &&
        atomic_read(&sk->sk_backlog.rmem_alloc) < sk->sk_rcvbuf && !tp->urg_data)
        tp->pred_flags =
            cpu_to_be32(u32(tp->tcp_header_len) << 26 | TCP_FLAG_ACK | (tp->snd_wnd >> tp->rx_opt.snd_wscale));
}

// ---- Buffers of the receive queue ----

sk_buff* tcp_recv_skb(struct sock* sk, u32 seq, u32* off)
{
    sk_buff* skb;
    while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
        u32 offset = seq - TCP_SKB_CB(skb)->seq - tcp_syn_offset(skb, "tcp_recv_skb");
        if (offset < skb->len || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
            *off = offset;
            return skb;
        }
        // Entirely before seq: already read.
        tcp_eat_recv_skb(sk, skb);
    }
    return nullptr;
}

// ---- recvmsg ----

int tcp_recvmsg_locked(struct sock* sk, msghdr* msg, size_t len_in, int flags, scm_timestamping_internal* tss,
                       int* cmsg_flags)
{
    tcp_sock* tp = tcp_sk(sk);
    int len = int(len_in);
    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    if (tp->recvmsg_inq) {
        *cmsg_flags = TCP_CMSG_INQ;
        msg->msg_get_inq = 1;
    }
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    if (flags & MSG_OOB)
        return tcp_recv_urg(sk, msg, len, flags);
    if (tp->repair) {
        if (!(flags & MSG_PEEK))
            return -EPERM;
        if (tp->repair_queue == TCP_SEND_QUEUE)
            return tcp_peek_sndq(sk, msg);
        if (tp->repair_queue == TCP_NO_QUEUE)
            return -EINVAL;
    }

    u32 peek_seq = tp->copied_seq;
    u32* seq = (flags & MSG_PEEK) ? &peek_seq : &tp->copied_seq;
    int target = tcp_rcvlowat_target(sk, flags & MSG_WAITALL, len);
    int copied = 0;
    u32 urg_hole = 0;

    while (len > 0) {
        if (tp->urg_data && tp->urg_seq == *seq) {
            if (copied)
                break;
            if (signal_pending(current)) {
                copied = timeo ? sock_intr_errno(timeo) : -EAGAIN;
                break;
            }
        }
        sk_buff* skb = nullptr;
        sk_buff* last = nullptr;
        u32 offset = 0;
        rcv_found where = tcp_find_rcv(sk, *seq, flags, &skb, &offset, &last);
        if (where == rcv_found::none) {
            int result = copied;
            if (tcp_rcv_should_stop(sk, copied, target, timeo, &result)) {
                copied = result;
                break;
            }
            if (copied >= target) {
                __sk_flush_backlog(sk);
            } else {
                tcp_cleanup_rbuf(sk, copied);
                int err = sk_wait_data(sk, &timeo, last);
                if (err < 0)
                    return copied ? copied : err;
            }
            // Another reader took data while we peeked.
            if ((flags & MSG_PEEK) && peek_seq - u32(copied) - urg_hole != tp->copied_seq)
                peek_seq = tp->copied_seq;
            continue;
        }
        if (where == rcv_found::data) {
            u32 used = skb->len - offset;
            if (u32(len) < used)
                used = u32(len);
            bool copy = true;
            if (tp->urg_data) {
                u32 urg_offset = tp->urg_seq - *seq;
                if (urg_offset < used) {
                    if (!urg_offset) {
                        if (!sock_flag(sk, SOCK_URGINLINE)) {
                            // The urgent byte is read out of band only.
                            WRITE_ONCE(*seq, *seq + 1);
                            urg_hole++;
                            offset++;
                            used--;
                            if (!used)
                                copy = false;
                        }
                    } else {
                        used = urg_offset;
                    }
                }
            }
            if (copy) {
                if (!(flags & MSG_TRUNC) && skb_copy_datagram_msg(skb, int(offset), msg, int(used))) {
                    if (!copied)
                        copied = -EFAULT;
                    break;
                }
                WRITE_ONCE(*seq, *seq + used);
                copied += int(used);
                len -= int(used);
                tcp_rcv_space_adjust(sk);
            }
            if (tp->urg_data && after(tp->copied_seq, tp->urg_seq)) {
                WRITE_ONCE(tp->urg_data, 0);
                tcp_fast_path_check(sk);
            }
            if (TCP_SKB_CB(skb)->has_rxtstamp) {
                tcp_update_recv_tstamps(skb, tss);
                *cmsg_flags |= TCP_CMSG_TS;
            }
            if (used + offset < skb->len)
                continue;
            if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)) {
                if (!(flags & MSG_PEEK))
                    tcp_eat_recv_skb(sk, skb);
                continue;
            }
        }
        // The FIN: the end of the stream for this read.
        WRITE_ONCE(*seq, *seq + 1);
        if (!(flags & MSG_PEEK))
            tcp_eat_recv_skb(sk, skb);
        break;
    }

    tcp_cleanup_rbuf(sk, copied);
    return copied;
}

int tcp_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    if (flags & MSG_ERRQUEUE)
        return inet_recv_error(sk, msg, int(len), addr_len);
    if (sk_can_busy_loop(sk) && skb_queue_empty_lockless(&sk->sk_receive_queue) &&
        sk->sk_state == TCP_ESTABLISHED)
        sk_busy_loop(sk, flags & MSG_DONTWAIT);

    scm_timestamping_internal tss = {};
    int cmsg_flags = 0;
    int ret;
    {
        sock_owner_guard g(sk);
        ret = tcp_recvmsg_locked(sk, msg, len, flags, &tss, &cmsg_flags);
    }
    if ((cmsg_flags || msg->msg_get_inq) && ret >= 0) {
        if (cmsg_flags & TCP_CMSG_TS)
            tcp_recv_timestamp(msg, sk, &tss);
        if (msg->msg_get_inq) {
            msg->msg_inq = tcp_inq_hint(sk);
            if (cmsg_flags & TCP_CMSG_INQ)
                put_cmsg(msg, SOL_TCP, TCP_CM_INQ, sizeof(msg->msg_inq), &msg->msg_inq);
        }
    }
    return ret;
}

// ---- Readers by actor ----

int __tcp_read_sock(struct sock* sk, read_descriptor_t* desc,
                    int (*recv_actor)(read_descriptor_t*, sk_buff*, unsigned int, size_t), bool noack,
                    u32* copied_seq)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 seq = *copied_seq;
    u32 offset = 0;
    int copied = 0;
    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    sk_buff* skb;
    while ((skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
        if (offset < skb->len) {
            size_t len = skb->len - offset;
            if (tp->urg_data) {
                u32 urg_offset = tp->urg_seq - seq;
                if (urg_offset < len)
                    len = urg_offset;
                if (!len)
                    break;
            }
            int used = recv_actor(desc, skb, offset, len);
            if (used <= 0) {
                if (!copied)
                    copied = used;
                break;
            }
            if (WARN_ON_ONCE(size_t(used) > len))
                used = int(len);
            seq += u32(used);
            copied += used;
            offset += u32(used);
            // The actor may have dropped the lock, and the queue may have
            // been collapsed meanwhile.
            skb = tcp_recv_skb(sk, seq - 1, &offset);
            if (!skb)
                break;
            // Coalescing may have appended data to the buffer.
            if (offset + 1 != skb->len)
                continue;
        }
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
            tcp_eat_recv_skb(sk, skb);
            ++seq;
            break;
        }
        tcp_eat_recv_skb(sk, skb);
        if (!desc->count)
            break;
        WRITE_ONCE(*copied_seq, seq);
    }
    WRITE_ONCE(*copied_seq, seq);
    if (noack)
        return copied;
    tcp_rcv_space_adjust(sk);
    if (copied > 0) {
        tcp_recv_skb(sk, seq, &offset);
        tcp_cleanup_rbuf(sk, copied);
    }
    return copied;
}

int tcp_read_sock(struct sock* sk, read_descriptor_t* desc,
                  int (*recv_actor)(read_descriptor_t*, sk_buff*, unsigned int, size_t))
{
    return __tcp_read_sock(sk, desc, recv_actor, false, &tcp_sk(sk)->copied_seq);
}

int tcp_read_skb(struct sock* sk, int (*recv_actor)(struct sock*, sk_buff*))
{
    if (sk->sk_state == TCP_LISTEN)
        return -ENOTCONN;
    int copied = 0;
    sk_buff* skb;
    while ((skb = skb_peek(&sk->sk_receive_queue)) != nullptr) {
        __skb_unlink(skb, &sk->sk_receive_queue);
        // The reader holds the buffer with a reference on the socket.
        bool owned = refcount_inc_not_zero(&sk->sk_refcnt);
        WARN_ON_ONCE(!owned);
        if (owned) {
            skb_orphan(skb);
            skb->destructor = sock_efree;
            skb->sk = sk;
        }
        u8 tcp_flags = TCP_SKB_CB(skb)->tcp_flags;
        int used = recv_actor(sk, skb);
        if (used < 0) {
            if (!copied)
                copied = used;
            break;
        }
        copied += used;
        if (tcp_flags & TCPHDR_FIN)
            break;
    }
    return copied;
}

void tcp_read_done(struct sock* sk, size_t len)
{
    tcp_sock* tp = tcp_sk(sk);
    if (sk->sk_state == TCP_LISTEN)
        return;
    u32 seq = tp->copied_seq;
    u32 offset;
    size_t left = len;
    sk_buff* skb;
    while (left && (skb = tcp_recv_skb(sk, seq, &offset)) != nullptr) {
        size_t used = min(size_t(skb->len - offset), left);
        seq += u32(used);
        left -= used;
        if (skb->len > offset + used)
            break;
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) {
            tcp_eat_recv_skb(sk, skb);
            ++seq;
            break;
        }
        tcp_eat_recv_skb(sk, skb);
    }
    WRITE_ONCE(tp->copied_seq, seq);
    tcp_rcv_space_adjust(sk);
    if (left != len)
        tcp_cleanup_rbuf(sk, int(len - left));
}

// ---- splice ----

namespace {

struct tcp_splice_state {
    struct sock* sk;
    pipe_info* pipe;
    size_t len;
    unsigned int flags;
};

int tcp_splice_data_recv(read_descriptor_t* rd_desc, sk_buff* skb, unsigned int offset, size_t len)
{
    auto* tss = static_cast<tcp_splice_state*>(rd_desc->arg.data);
    int ret = skb_splice_bits(skb, tss->sk, offset, tss->pipe, unsigned(min(rd_desc->count, len)), tss->flags);
    if (ret > 0)
        rd_desc->count -= size_t(ret);
    return ret;
}

}  // namespace

ssize_t tcp_splice_read(socket* sock, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int flags)
{
    struct sock* sk = sock->sk;
    if (*ppos)
        return -ESPIPE;
    tcp_splice_state tss = {.sk = sk, .pipe = pipe, .len = len, .flags = flags};
    ssize_t spliced = 0;
    int ret = 0;
    lock_sock(sk);
    long timeo = sock_rcvtimeo(sk, sock->file && (sock->file->f_flags & O_NONBLOCK));
    while (tss.len) {
        read_descriptor_t rd_desc = {};
        rd_desc.arg.data = &tss;
        rd_desc.count = tss.len;
        ret = tcp_read_sock(sk, &rd_desc, tcp_splice_data_recv);
        if (ret < 0)
            break;
        if (!ret) {
            if (spliced || sock_flag(sk, SOCK_DONE))
                break;
            if (sk->sk_err) {
                ret = sock_error(sk);
                break;
            }
            if (sk->sk_shutdown & RCV_SHUTDOWN)
                break;
            if (sk->sk_state == TCP_CLOSE) {
                ret = -ENOTCONN;
                break;
            }
            if (!timeo) {
                ret = -EAGAIN;
                break;
            }
            // Queued data that could not be spliced (urgent data) would
            // make this loop spin.
            if (!skb_queue_empty(&sk->sk_receive_queue))
                break;
            ret = sk_wait_data(sk, &timeo, nullptr);
            if (ret < 0)
                break;
            if (signal_pending(current)) {
                ret = sock_intr_errno(timeo);
                break;
            }
            continue;
        }
        tss.len -= size_t(ret);
        spliced += ret;
        if (!tss.len || !timeo)
            break;
        // Lets input and the backlog run between chunks.
        release_sock(sk);
        lock_sock(sk);
        if (sk->sk_err || sk->sk_state == TCP_CLOSE || (sk->sk_shutdown & RCV_SHUTDOWN) || signal_pending(current))
            break;
    }
    release_sock(sk);
    return spliced ? spliced : ret;
}

// ---- Queue size, timestamps, low-water mark ----

int tcp_peek_len(socket* sock)
{
    int answ = tcp_inq(sock->sk);
    return answ < 0 ? 0 : answ;
}

int tcp_inq_hint(struct sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    u32 copied_seq = READ_ONCE(tp->copied_seq);
    u32 rcv_nxt = READ_ONCE(tp->rcv_nxt);
    int inq = int(rcv_nxt - copied_seq);
    if (inq < 0 || copied_seq != READ_ONCE(tp->copied_seq)) {
        sock_owner_guard g(sk);
        inq = int(tp->rcv_nxt - tp->copied_seq);
    }
    // After a FIN the reader must come back once more to see the end.
    if (inq == 0 && sock_flag(sk, SOCK_DONE))
        inq = 1;
    return inq;
}

void tcp_update_recv_tstamps(sk_buff* skb, scm_timestamping_internal* tss)
{
    tss->ts[0] = skb->tstamp;
    tss->ts[2] = s64(skb_shinfo(skb)->hw_tstamp);
}

void tcp_recv_timestamp(msghdr* msg, const struct sock* sk, scm_timestamping_internal* tss)
{
    u32 tsflags = READ_ONCE(sk->sk_tsflags);
    bool has_timestamping = false;
    if (tss->ts[0]) {
        if (sock_flag(sk, SOCK_RCVTSTAMP))
            sock_put_cmsg_stamp(msg, sk, tss->ts[0]);
        if (tsflags & SOF_TIMESTAMPING_SOFTWARE)
            has_timestamping = true;
        else
            tss->ts[0] = 0;
    }
    if (tss->ts[2]) {
        if (tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)
            has_timestamping = true;
        else
            tss->ts[2] = 0;
    }
    if (!has_timestamping)
        return;
    tss->ts[1] = 0;
    if (sock_flag(sk, SOCK_TSTAMP_NEW))
        put_cmsg_scm_timestamping64(msg, tss);
    else
        put_cmsg_scm_timestamping(msg, tss);
}

int tcp_set_rcvlowat(struct sock* sk, int val)
{
    bool locked = sk->sk_userlocks & SOCK_RCVBUF_LOCK;
    int cap = locked ? sk->sk_rcvbuf >> 1 : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2]) >> 1;
    val = min(val, cap);
    WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);
    // A reader may already have what it now waits for.
    tcp_data_ready(sk);
    if (locked)
        return 0;
    int space = tcp_space_from_win(sk, val);
    if (space > sk->sk_rcvbuf) {
        WRITE_ONCE(sk->sk_rcvbuf, space);
        tcp_sock* tp = tcp_sk(sk);
        if (tp->window_clamp && tp->window_clamp < u32(val))
            WRITE_ONCE(tp->window_clamp, u32(val));
    }
    return 0;
}

// ---- The ACK after a read ----

void __tcp_cleanup_rbuf(struct sock* sk, int copied)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    bool time_to_ack = false;
    if (inet_csk_ack_scheduled(sk)) {
        // More than a segment arrived since the last window update, or the
        // reader just emptied the queue of a pushed bulk transfer.
        if (tp->rcv_nxt - tp->rcv_wup > icsk->ack.rcv_mss ||
            (copied > 0 &&
             ((icsk->ack.pending & ICSK_ACK_PUSHED2) ||
              ((icsk->ack.pending & ICSK_ACK_PUSHED) && !inet_csk_in_pingpong_mode(sk))) &&
             !atomic_read(&sk->sk_backlog.rmem_alloc)))
            time_to_ack = true;
    }
    // A window that at least doubles is worth announcing at once.
    if (copied > 0 && !time_to_ack && !(sk->sk_shutdown & RCV_SHUTDOWN)) {
        int wnd = int(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
        u32 rcv_window_now = u32(max(wnd, 0));
        if (2 * rcv_window_now <= tp->window_clamp) {
            u32 new_window = __tcp_select_window(sk);
            if (new_window && new_window >= 2 * rcv_window_now)
                time_to_ack = true;
        }
    }
    if (time_to_ack)
        tcp_send_ack(sk);
}

void tcp_cleanup_rbuf(struct sock* sk, int copied)
{
    const tcp_sock* tp = tcp_sk(sk);
    sk_buff* skb = skb_peek(&sk->sk_receive_queue);
    WARN(skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq),
         "cleanup rbuf bug: copied %X seq %X rcvnxt %X\n", tp->copied_seq, TCP_SKB_CB(skb)->end_seq, tp->rcv_nxt);
    __tcp_cleanup_rbuf(sk, copied);
}

}  // namespace orvek
