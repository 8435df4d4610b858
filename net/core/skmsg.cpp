// sk_msg rings and psocks: the message operations the BPF send and receive
// paths of TCP, UDP and AF_UNIX use, the psock a socket map gives each of
// its sockets, the receive verdict of stream and skb verdict programs, the
// message verdict, the ingress list and its reader, and the backlog worker
// that delivers redirected packets.
#include <orvek/bottom_half.h>
#include <orvek/bpf.h>
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/inet_connection_sock.h>
#include <orvek/inet_sock.h>
#include <orvek/mm.h>
#include <orvek/net.h>
#include <orvek/page_alloc.h>
#include <orvek/skbuff_walk.h>
#include <orvek/skmsg.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/uio.h>

namespace orvek {

namespace {

constexpr unsigned long PSOCK_TICK = 1;

// The socket's callback section: bottom halves disabled.
struct callback_guard {
    callback_guard() { local_bh_disable(); }
    ~callback_guard() { local_bh_enable(); }
    callback_guard(const callback_guard&) = delete;
    callback_guard& operator=(const callback_guard&) = delete;
};

bool sk_msg_try_coalesce_ok(const sk_msg* msg, int elem_first_coalesce)
{
    if (msg->sg.end > msg->sg.start && elem_first_coalesce < int(msg->sg.end))
        return true;
    if (msg->sg.end < msg->sg.start &&
        (elem_first_coalesce > int(msg->sg.start) || elem_first_coalesce < int(msg->sg.end)))
        return true;
    return false;
}

u32 sk_msg_free_elem(struct sock* sk, sk_msg* msg, u32 i, bool charge)
{
    scatterlist* sge = sk_msg_elem(msg, i);
    u32 len = sge->length;
    // A message made from a packet puts its pages with the packet.
    if (!msg->skb) {
        if (charge)
            sk_mem_uncharge(sk, int(len));
        put_page(sg_page(sge));
    }
    __clear_bit(int(i), &msg->sg.copy);
    memset(sge, 0, sizeof(*sge));
    return len;
}

int __sk_msg_free(struct sock* sk, sk_msg* msg, u32 i, bool charge)
{
    scatterlist* sge = sk_msg_elem(msg, i);
    int freed = 0;
    while (msg->sg.size) {
        msg->sg.size -= sge->length;
        freed += int(sk_msg_free_elem(sk, msg, i, charge));
        sk_msg_iter_var_next(i);
        sge = sk_msg_elem(msg, i);
        // Size left with no element to hold it: the ring is corrupt.
        BUG_ON(i == msg->sg.end && msg->sg.size);
    }
    if (msg->skb)
        consume_skb(msg->skb);
    sk_msg_init(msg);
    return freed;
}

void __sk_msg_free_partial(struct sock* sk, sk_msg* msg, u32 bytes, bool charge)
{
    u32 i = msg->sg.start;
    scatterlist* sge = sk_msg_elem(msg, i);
    while (bytes && sge->length) {
        u32 len = sge->length;
        if (bytes < len) {
            if (charge)
                sk_mem_uncharge(sk, int(bytes));
            sge->length -= bytes;
            sge->offset += bytes;
            msg->sg.size -= bytes;
            break;
        }
        msg->sg.size -= len;
        bytes -= len;
        sk_msg_free_elem(sk, msg, i, charge);
        sk_msg_iter_var_next(i);
        sge = sk_msg_elem(msg, i);
    }
    msg->sg.start = i;
}

sk_msg* alloc_sk_msg(gfp_t gfp)
{
    auto* msg = static_cast<sk_msg*>(kzalloc(sizeof(sk_msg), gfp | __GFP_NOWARN));
    if (unlikely(!msg))
        return nullptr;
    sg_mark_end(&msg->sg.data[NR_MSG_FRAG_IDS - 1]);
    return msg;
}

void sk_psock_zap_ingress(sk_psock* psock);

}  // namespace

// ---- Messages ---------------------------------------------------------------------------------

int sk_msg_alloc(struct sock* sk, sk_msg* msg, int len, int elem_first_coalesce)
{
    sock_page_frag* pfrag = sk_page_frag(sk);
    u32 osize = msg->sg.size;
    int ret = 0;
    len -= int(msg->sg.size);
    while (len > 0) {
        if (!sk_page_frag_refill(sk, pfrag)) {
            ret = -ENOMEM;
            goto msg_trim;
        }
        {
            u32 orig_offset = pfrag->offset;
            u32 use = u32(len) < u32(pfrag->size - orig_offset) ? u32(len) : u32(pfrag->size - orig_offset);
            if (!sk_wmem_schedule(sk, int(use))) {
                ret = -ENOMEM;
                goto msg_trim;
            }
            u32 i = msg->sg.end;
            sk_msg_iter_var_prev(i);
            scatterlist* sge = &msg->sg.data[i];
            if (sk_msg_try_coalesce_ok(msg, elem_first_coalesce) && sg_page(sge) == pfrag->page &&
                sge->offset + sge->length == orig_offset) {
                sge->length += use;
            } else {
                if (sk_msg_full(msg)) {
                    ret = -ENOSPC;
                    break;
                }
                sge = &msg->sg.data[msg->sg.end];
                sg_unmark_end(sge);
                sg_set_page(sge, pfrag->page, use, orig_offset);
                get_page(pfrag->page);
                __clear_bit(int(msg->sg.end), &msg->sg.copy);
                sk_msg_iter_var_next(msg->sg.end);
            }
            sk_mem_charge(sk, int(use));
            msg->sg.size += use;
            pfrag->offset = u16(pfrag->offset + use);
            len -= int(use);
        }
    }
    return ret;
msg_trim:
    sk_msg_trim(sk, msg, int(osize));
    return ret;
}

int sk_msg_clone(struct sock* sk, sk_msg* dst, sk_msg* src, u32 off, u32 len)
{
    u32 i = src->sg.start;
    scatterlist* sge = sk_msg_elem(src, i);
    scatterlist* sgd;
    while (off) {
        if (sge->length > off)
            break;
        off -= sge->length;
        sk_msg_iter_var_next(i);
        if (i == src->sg.end && off)
            return -ENOSPC;
        sge = sk_msg_elem(src, i);
    }
    while (len) {
        u32 sge_len = sge->length - off;
        if (sge_len > len)
            sge_len = len;
        // Only the element just before the end may take the piece (the end
        // may have wrapped to slot 0).
        sgd = sk_msg_elem_used(dst) ? sk_msg_elem(dst, sk_msg_iter_prev(dst->sg.end)) : nullptr;
        if (sgd && sg_page(sge) == sg_page(sgd) && static_cast<u8*>(sg_virt(sge)) + off == static_cast<u8*>(sg_virt(sgd)) + sgd->length) {
            sgd->length += sge_len;
            dst->sg.size += sge_len;
        } else if (!sk_msg_full(dst)) {
            u32 sge_off = sge->offset + off;
            sk_msg_page_add(dst, sg_page(sge), sge_len, sge_off);
        } else {
            return -ENOSPC;
        }
        off = 0;
        len -= sge_len;
        sk_mem_charge(sk, int(sge_len));
        sk_msg_iter_var_next(i);
        if (i == src->sg.end && len)
            return -ENOSPC;
        sge = sk_msg_elem(src, i);
    }
    return 0;
}

void sk_msg_return_zero(struct sock* sk, sk_msg* msg, int bytes)
{
    u32 i = msg->sg.start;
    do {
        scatterlist* sge = sk_msg_elem(msg, i);
        if (bytes < int(sge->length)) {
            sge->length -= u32(bytes);
            sge->offset += u32(bytes);
            sk_mem_uncharge(sk, bytes);
            break;
        }
        sk_mem_uncharge(sk, int(sge->length));
        bytes -= int(sge->length);
        sge->length = 0;
        sge->offset = 0;
        sk_msg_iter_var_next(i);
    } while (bytes && i != msg->sg.end);
    msg->sg.start = i;
}

void sk_msg_return(struct sock* sk, sk_msg* msg, int bytes)
{
    u32 i = msg->sg.start;
    do {
        scatterlist* sge = &msg->sg.data[i];
        int uncharge = bytes < int(sge->length) ? bytes : int(sge->length);
        sk_mem_uncharge(sk, uncharge);
        bytes -= uncharge;
        sk_msg_iter_var_next(i);
    } while (i != msg->sg.end);
}

int sk_msg_free_nocharge(struct sock* sk, sk_msg* msg) { return __sk_msg_free(sk, msg, msg->sg.start, false); }

int sk_msg_free(struct sock* sk, sk_msg* msg) { return __sk_msg_free(sk, msg, msg->sg.start, true); }

void sk_msg_free_partial(struct sock* sk, sk_msg* msg, u32 bytes) { __sk_msg_free_partial(sk, msg, bytes, true); }

void sk_msg_free_partial_nocharge(struct sock* sk, sk_msg* msg, u32 bytes)
{
    __sk_msg_free_partial(sk, msg, bytes, false);
}

void sk_msg_trim(struct sock* sk, sk_msg* msg, int len)
{
    int trim = int(msg->sg.size) - len;
    u32 i = msg->sg.end;
    if (trim <= 0) {
        WARN_ON(trim < 0);
        return;
    }
    sk_msg_iter_var_prev(i);
    while (msg->sg.data[i].length && trim >= int(msg->sg.data[i].length)) {
        trim -= int(msg->sg.data[i].length);
        sk_msg_free_elem(sk, msg, i, true);
        sk_msg_iter_var_prev(i);
        if (!trim)
            goto out;
    }
    msg->sg.data[i].length -= u32(trim);
    sk_mem_uncharge(sk, trim);
    // A copy position inside the cut part moves back to the new end.
    if (msg->sg.curr == i && msg->sg.copybreak > msg->sg.data[i].length)
        msg->sg.copybreak = msg->sg.data[i].length;
out:
    msg->sg.size = u32(len);
    sk_msg_iter_var_next(i);
    msg->sg.end = i;
    // curr at or beyond the new end (by distance from start, so that a
    // wrapped ring compares right) moves to the last kept element.
    if (!msg->sg.size) {
        msg->sg.curr = msg->sg.start;
        msg->sg.copybreak = 0;
        return;
    }
    auto dist = [msg](u32 x) { return x >= msg->sg.start ? x - msg->sg.start : x + NR_MSG_FRAG_IDS - msg->sg.start; };
    if (dist(msg->sg.curr) >= dist(msg->sg.end)) {
        sk_msg_iter_var_prev(i);
        msg->sg.curr = i;
        msg->sg.copybreak = msg->sg.data[i].length;
    }
}

int sk_msg_zerocopy_from_iter(struct sock* sk, iov_iter* from, sk_msg* msg, u32 bytes)
{
    u32 osize = msg->sg.size;
    int ret = 0;
    page* pages[MAX_MSG_FRAGS];
    do {
        u32 maxpages = MAX_MSG_FRAGS - sk_msg_elem_used(msg);
        if (maxpages == 0) {
            ret = -EFAULT;
            goto out;
        }
        size_t offset;
        ssize_t copied = iov_iter_get_pages2(from, pages, bytes, maxpages, &offset);
        if (copied <= 0) {
            ret = -EFAULT;
            goto out;
        }
        bytes -= u32(copied);
        msg->sg.size += u32(copied);
        int num_pages = 0;
        while (copied) {
            u32 use = u32(copied) < u32(PAGE_SIZE - offset) ? u32(copied) : u32(PAGE_SIZE - offset);
            sg_set_page(&msg->sg.data[msg->sg.end], pages[num_pages++], use, u32(offset));
            sg_unmark_end(&msg->sg.data[msg->sg.end]);
            sk_mem_charge(sk, int(use));
            offset = 0;
            copied -= use;
            sk_msg_iter_var_next(msg->sg.end);
        }
        // The next copy into the message starts after what was pinned.
        msg->sg.copybreak = 0;
        msg->sg.curr = msg->sg.end;
    } while (bytes);
out:
    if (unlikely(ret))
        iov_iter_revert(from, msg->sg.size - osize);
    return ret;
}

int sk_msg_memcopy_from_iter(struct sock* sk, iov_iter* from, sk_msg* msg, u32 bytes)
{
    int ret = -ENOSPC;
    u32 i = msg->sg.curr;
    do {
        scatterlist* sge = sk_msg_elem(msg, i);
        // This is possible if a trim operation shrunk the buffer.
        if (msg->sg.copybreak >= sge->length) {
            msg->sg.copybreak = 0;
            sk_msg_iter_var_next(i);
            if (i == msg->sg.end)
                break;
            sge = sk_msg_elem(msg, i);
        }
        u32 buf_size = sge->length - msg->sg.copybreak;
        u32 copy = buf_size > bytes ? bytes : buf_size;
        char* to = static_cast<char*>(sg_virt(sge)) + msg->sg.copybreak;
        msg->sg.copybreak += copy;
        size_t done = (sk->sk_route_caps & NETIF_F_NOCACHE_COPY) ? _copy_from_iter_nocache(to, copy, from)
                                                                 : copy_from_iter(to, copy, from);
        if (done != copy) {
            ret = -EFAULT;
            goto out;
        }
        ret = int(copy);
        bytes -= copy;
        if (!bytes)
            break;
        msg->sg.copybreak = 0;
        sk_msg_iter_var_next(i);
    } while (i != msg->sg.end);
out:
    msg->sg.curr = i;
    return ret;
}

// ---- Reading the ingress list -----------------------------------------------------------------

int __sk_msg_recvmsg(struct sock* sk, sk_psock* psock, msghdr* msg, int len, int flags, int* copied_from_self)
{
    iov_iter* iter = &msg->msg_iter;
    bool peek = flags & MSG_PEEK;
    int copied = 0;
    if (copied_from_self)
        *copied_from_self = 0;
    sk_msg* msg_rx;
    {
        spin_bh_guard g(&psock->ingress_lock);
        msg_rx = list_empty(&psock->ingress_msg) ? nullptr : list_first_entry(&psock->ingress_msg, sk_msg, list);
    }
    while (copied != len) {
        if (unlikely(!msg_rx))
            break;
        u32 i = msg_rx->sg.start;
        scatterlist* sge;
        do {
            sge = sk_msg_elem(msg_rx, i);
            int copy = int(sge->length);
            page* pg = sg_page(sge);
            if (copied + copy > len)
                copy = len - copied;
            if (copy)
                copy = int(copy_page_to_iter(pg, sge->offset, size_t(copy), iter));
            if (!copy) {
                copied = copied ? copied : -EFAULT;
                goto out;
            }
            copied += copy;
            if (msg_rx->sk == sk && copied_from_self)
                *copied_from_self += copy;
            if (likely(!peek)) {
                sge->offset += u32(copy);
                sge->length -= u32(copy);
                if (!msg_rx->skb) {
                    sk_mem_uncharge(sk, copy);
                    atomic_sub(copy, &sk->sk_backlog.rmem_alloc);
                }
                msg_rx->sg.size -= u32(copy);
                {
                    spin_bh_guard g(&psock->ingress_lock);
                    psock->msg_tot_len -= u32(copy);
                }
                if (!sge->length) {
                    sk_msg_iter_var_next(i);
                    if (!msg_rx->skb)
                        put_page(pg);
                }
            } else {
                // Lets not optimize peek case if copy_page_to_iter didn't
                // copy the entire length lets just break.
                if (copy != int(sge->length))
                    goto out;
                sk_msg_iter_var_next(i);
            }
            if (copied == len)
                break;
        } while ((i != msg_rx->sg.end) && !sg_is_last(sge));
        if (unlikely(peek)) {
            spin_bh_guard g(&psock->ingress_lock);
            msg_rx = list_is_last(&msg_rx->list, &psock->ingress_msg) ? nullptr
                                                                       : list_next_entry(msg_rx, list);
            continue;
        }
        msg_rx->sg.start = i;
        if (!sge->length && (i == msg_rx->sg.end || sg_is_last(sge))) {
            {
                spin_bh_guard g(&psock->ingress_lock);
                list_del(&msg_rx->list);
                psock->msg_tot_len -= msg_rx->sg.size;
            }
            if (msg_rx->skb)
                consume_skb(msg_rx->skb);
            kfree(msg_rx);
        }
        spin_bh_guard g(&psock->ingress_lock);
        msg_rx = list_empty(&psock->ingress_msg) ? nullptr : list_first_entry(&psock->ingress_msg, sk_msg, list);
    }
out:
    return copied;
}

int sk_msg_recvmsg(struct sock* sk, sk_psock* psock, msghdr* msg, int len, int flags)
{
    return __sk_msg_recvmsg(sk, psock, msg, len, flags, nullptr);
}

bool sk_msg_is_readable(struct sock* sk)
{
    rcu_read_guard rcu;
    sk_psock* psock = sk_psock_of(sk);
    return psock && !list_empty(&psock->ingress_msg);
}

// ---- Delivery to a receive side ----------------------------------------------------------------

namespace {

int sk_psock_skb_ingress_enqueue(sk_buff* skb, u32 off, u32 len, sk_psock* psock, struct sock* sk, sk_msg* msg,
                                 bool take_ref)
{
    // Map the packet's bytes into the ring; a packet with more pieces than
    // the ring has slots is made linear first.
    if (skb_has_frag_list(skb) || u32(skb_shinfo(skb)->nr_frags) + 1 > MAX_MSG_FRAGS) {
        if (skb_linearize(skb))
            return -EAGAIN;
    }
    int num_sge = skb_to_sgvec(skb, msg->sg.data, int(off), int(len));
    if (unlikely(num_sge < 0)) {
        if (skb_linearize(skb))
            return -EAGAIN;
        num_sge = skb_to_sgvec(skb, msg->sg.data, int(off), int(len));
        if (unlikely(num_sge < 0))
            return num_sge;
    }
    msg->sg.start = 0;
    msg->sg.size = len;
    msg->sg.end = u32(num_sge);
    msg->skb = take_ref ? skb_get(skb) : skb;
    bool queued;
    {
        spin_bh_guard g(&psock->ingress_lock);
        queued = sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED);
        if (queued) {
            list_add_tail(&msg->list, &psock->ingress_msg);
            psock->msg_tot_len += msg->sg.size;
        }
    }
    if (!queued) {
        // Dropped with the message: the packet reference goes with it.
        sk_msg_free(psock->sk, msg);
        kfree(msg);
    }
    sk_psock_data_ready(sk, psock);
    return int(len);
}

int sk_psock_skb_ingress_self(sk_psock* psock, sk_buff* skb, u32 off, u32 len, bool take_ref)
{
    sk_msg* msg = alloc_sk_msg(GFP_ATOMIC);
    struct sock* sk = psock->sk;
    if (unlikely(!msg))
        return -EAGAIN;
    skb_set_owner_r(skb, sk);
    msg->sk = sk;
    int err = sk_psock_skb_ingress_enqueue(skb, off, len, psock, sk, msg, take_ref);
    if (err < 0)
        kfree(msg);
    return err;
}

sk_msg* sk_psock_create_ingress_msg(struct sock* sk, sk_buff* skb)
{
    if (atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf)
        return nullptr;
    if (!sk_rmem_schedule(sk, skb, int(skb->truesize)))
        return nullptr;
    return alloc_sk_msg(GFP_KERNEL);
}

int sk_psock_skb_ingress(sk_psock* psock, sk_buff* skb, u32 off, u32 len)
{
    struct sock* sk = psock->sk;
    // A packet of this very socket skips the memory checks: it was charged
    // when it arrived.
    if (unlikely(skb->sk == sk))
        return sk_psock_skb_ingress_self(psock, skb, off, len, true);
    sk_msg* msg = sk_psock_create_ingress_msg(sk, skb);
    if (!msg)
        return -EAGAIN;
    // Ownership moves to this socket for receive accounting.
    skb_set_owner_r(skb, sk);
    msg->sk = nullptr;
    int err = sk_psock_skb_ingress_enqueue(skb, off, len, psock, sk, msg, true);
    if (err < 0)
        kfree(msg);
    return err;
}

int sk_psock_handle_skb(sk_psock* psock, sk_buff* skb, u32 off, u32 len, bool ingress)
{
    if (!ingress) {
        if (!sock_writeable(psock->sk))
            return -EAGAIN;
        return skb_send_sock(psock->sk, skb, int(off), int(len));
    }
    return sk_psock_skb_ingress(psock, skb, off, len);
}

void sk_psock_skb_state(sk_psock* psock, sk_psock_work_state* state, u32 len, u32 off)
{
    spin_bh_guard g(&psock->ingress_lock);
    if (sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED)) {
        state->len = len;
        state->off = off;
    }
}

void sk_psock_backlog(work_struct* work)
{
    delayed_work* dwork = to_delayed_work(work);
    sk_psock* psock = container_of(dwork, sk_psock, work);
    sk_psock_work_state* state = &psock->work_state;
    // Nothing for a psock that stopped or is going.
    if (!sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED))
        return;
    // The reference is taken on this psock, and only while the socket
    // still holds it (a psock made later for the socket is another's).
    {
        rcu_read_guard rcu;
        if (sk_psock_of(psock->sk) != psock || !refcount_inc_not_zero(&psock->refcnt))
            return;
    }
    mutex_lock(&psock->work_mutex);
    sk_buff* skb;
    while ((skb = skb_peek(&psock->ingress_skb))) {
        u32 len = skb->len, off = 0;
        if (state->len) {
            len = state->len;
            off = state->off;
        }
        bool ingress = skb_bpf_ingress(skb);
        skb_bpf_redirect_clear(skb);
        int ret;
        do {
            ret = -EIO;
            if (!sock_flag(psock->sk, SOCK_DEAD))
                ret = sk_psock_handle_skb(psock, skb, off, len, ingress);
            if (ret <= 0) {
                if (ret == -EAGAIN) {
                    sk_psock_skb_state(psock, state, len, off);
                    // Restore the redirect word for the retry.
                    skb_bpf_set_redir(skb, psock->sk, ingress);
                    // Retried after a tick unless the psock stopped.
                    if (sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED))
                        schedule_delayed_work(&psock->work, PSOCK_TICK);
                    goto end;
                }
                // A hard error or nothing sent: the socket learns of it.
                WRITE_ONCE(psock->sk->sk_err, ret ? -ret : EPIPE);
                sk_error_report(psock->sk);
                sk_psock_clear_state(psock, SK_PSOCK_TX_ENABLED);
                goto end;
            }
            off += u32(ret);
            len -= u32(ret);
        } while (len);
        sk_psock_skb_state(psock, state, 0, 0);
        skb = skb_dequeue(&psock->ingress_skb);
        // An ingress packet went on with its message (its own reference).
        kfree_skb(skb);
    }
end:
    mutex_unlock(&psock->work_mutex);
    sk_psock_put(psock->sk, psock);
}

void sk_psock_destroy(work_struct* work)
{
    sk_psock* psock = container_of(to_rcu_work(work), sk_psock, rwork);
    // No sk_callback_lock since already detached.
    cancel_delayed_work_sync(&psock->work);
    sk_psock_zap_ingress(psock);
    if (psock->progs.msg_parser)
        bpf_prog_put(psock->progs.msg_parser);
    if (psock->progs.stream_parser)
        bpf_prog_put(psock->progs.stream_parser);
    if (psock->progs.stream_verdict)
        bpf_prog_put(psock->progs.stream_verdict);
    if (psock->progs.skb_verdict)
        bpf_prog_put(psock->progs.skb_verdict);
    sk_psock_link* link;
    while (!list_empty(&psock->link)) {
        link = list_first_entry(&psock->link, sk_psock_link, list);
        list_del(&link->list);
        sk_psock_free_link(link);
    }
    if (psock->cork) {
        sk_msg_free(psock->sk, psock->cork);
        kfree(psock->cork);
    }
    if (psock->sk_redir)
        sock_put(psock->sk_redir);
    if (psock->sk_pair)
        sock_put(psock->sk_pair);
    sock_put(psock->sk);
    kfree(psock);
}

void __sk_psock_purge_ingress_msg(sk_psock* psock)
{
    while (!list_empty(&psock->ingress_msg)) {
        sk_msg* msg = list_first_entry(&psock->ingress_msg, sk_msg, list);
        list_del(&msg->list);
        psock->msg_tot_len -= msg->sg.size;
        if (!msg->skb)
            atomic_sub(int(msg->sg.size), &psock->sk->sk_backlog.rmem_alloc);
        sk_msg_free(psock->sk, msg);
        kfree(msg);
    }
    WARN_ON_ONCE(psock->msg_tot_len);
}

void sk_psock_zap_ingress(sk_psock* psock)
{
    sk_buff* skb;
    while ((skb = skb_dequeue(&psock->ingress_skb)) != nullptr) {
        skb_bpf_redirect_clear(skb);
        sk_drops_add(psock->sk);
        kfree_skb(skb);
    }
    spin_bh_guard g(&psock->ingress_lock);
    __sk_psock_purge_ingress_msg(psock);
}

void sk_psock_write_space(struct sock* sk)
{
    void (*write_space)(struct sock*) = nullptr;
    {
        rcu_read_guard rcu;
        sk_psock* psock = sk_psock_of(sk);
        if (likely(psock)) {
            if (sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED))
                schedule_delayed_work(&psock->work, 0);
            write_space = psock->saved_write_space;
        }
    }
    if (write_space)
        write_space(sk);
}

void sk_psock_skb_drop(struct sock* sk, sk_buff* skb)
{
    skb_bpf_redirect_clear(skb);
    // A drop counts every segment the packet carried.
    for (int n = 0, segs = sk_is_tcp(sk) && tcp_skb_pcount(skb) > 1 ? int(tcp_skb_pcount(skb)) : 1; n < segs; n++)
        sk_drops_add(sk);
    kfree_skb(skb);
}

int sk_psock_skb_redirect(sk_psock* from, sk_buff* skb)
{
    struct sock* sk_other = skb_bpf_redirect_fetch(skb);
    // This error is a buggy BPF program, it returned a redirect return
    // code, but then didn't set a redirect interface.
    if (unlikely(!sk_other)) {
        skb_bpf_redirect_clear(skb);
        sk_drops_add(from->sk);
        kfree_skb(skb);
        return -EIO;
    }
    sk_psock* psock_other = sk_psock_of(sk_other);
    // This error indicates the socket is being torn down or had another
    // error that caused the pipe to break. We can't send a packet on a
    // socket that is in this state so we drop the skb.
    if (!psock_other || sock_flag(sk_other, SOCK_DEAD)) {
        skb_bpf_redirect_clear(skb);
        sk_drops_add(from->sk);
        kfree_skb(skb);
        return -EIO;
    }
    spin_lock_bh(&psock_other->ingress_lock);
    if (!sk_psock_test_state(psock_other, SK_PSOCK_TX_ENABLED)) {
        spin_unlock_bh(&psock_other->ingress_lock);
        skb_bpf_redirect_clear(skb);
        sk_drops_add(from->sk);
        kfree_skb(skb);
        return -EIO;
    }
    skb_queue_tail(&psock_other->ingress_skb, skb);
    schedule_delayed_work(&psock_other->work, 0);
    spin_unlock_bh(&psock_other->ingress_lock);
    return 0;
}

int sk_psock_map_verd(int verdict, bool redir)
{
    switch (verdict) {
    case 1:  // SK_PASS
        return redir ? __SK_REDIRECT : __SK_PASS;
    default:
        return __SK_DROP;
    }
}

int sk_psock_verdict_apply(sk_psock* psock, sk_buff* skb, int verdict)
{
    struct sock* sk_other;
    int err = 0;
    u32 len, off;
    switch (verdict) {
    case __SK_PASS:
        err = -EIO;
        sk_other = psock->sk;
        if (sock_flag(sk_other, SOCK_DEAD) || !sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED))
            goto out_free;
        skb_bpf_set_ingress(skb);
        // If the queue is empty then we can submit directly into the msg
        // queue. If its not empty we have to queue work otherwise we may
        // get out of order data.
        if (skb_queue_empty(&psock->ingress_skb)) {
            len = skb->len;
            off = 0;
            err = sk_psock_skb_ingress_self(psock, skb, off, len, false);
        }
        if (err < 0) {
            {
                spin_bh_guard g(&psock->ingress_lock);
                if (sk_psock_test_state(psock, SK_PSOCK_TX_ENABLED)) {
                    skb_queue_tail(&psock->ingress_skb, skb);
                    schedule_delayed_work(&psock->work, 0);
                    err = 0;
                }
            }
            if (err < 0)
                goto out_free;
        }
        break;
    case __SK_REDIRECT:
        tcp_eat_skb(psock->sk, skb);
        err = sk_psock_skb_redirect(psock, skb);
        break;
    case __SK_DROP:
    default:
    out_free:
        skb_bpf_redirect_clear(skb);
        tcp_eat_skb(psock->sk, skb);
        sk_psock_skb_drop(psock->sk, skb);
    }
    return err;
}

int sk_psock_verdict_recv(struct sock* sk, sk_buff* skb)
{
    int ret = __SK_DROP;
    int len = int(skb->len);
    rcu_read_guard rcu;
    sk_psock* psock = sk_psock_of(sk);
    if (unlikely(!psock)) {
        len = 0;
        tcp_eat_skb(sk, skb);
        sk_drops_add(sk);
        kfree_skb(skb);
        return len;
    }
    bpf_prog* prog = READ_ONCE(psock->progs.stream_verdict);
    if (!prog)
        prog = READ_ONCE(psock->progs.skb_verdict);
    if (likely(prog)) {
        skb_dst_drop(skb);
        skb_bpf_redirect_clear(skb);
        ret = int(bpf_prog_run(prog, skb));
        ret = sk_psock_map_verd(ret, skb_bpf_redirect_fetch(skb) != nullptr);
    }
    // Passing to this very socket's ingress is a pass.
    if (ret == __SK_REDIRECT && skb_bpf_redirect_fetch(skb) == sk && skb_bpf_ingress(skb))
        ret = __SK_PASS;
    ret = sk_psock_verdict_apply(psock, skb, ret);
    if (ret < 0)
        len = ret;
    return len;
}

void sk_psock_verdict_data_ready(struct sock* sk)
{
    socket* sock = sk->sk_socket;
    // No upper-layer protocol of this system reads packets before the
    // verdict program, so a psock always takes them.
    if (unlikely(!sock || !sock->ops || !sock->ops->read_skb))
        return;
    int copied = sock->ops->read_skb(sk, sk_psock_verdict_recv);
    if (copied >= 0) {
        callback_guard cb;
        rcu_read_guard rcu;
        sk_psock* psock = sk_psock_of(sk);
        if (psock)
            sk_psock_data_ready(sk, psock);
    }
}

}  // namespace

// ---- psocks -----------------------------------------------------------------------------------

sk_psock* sk_psock_init(struct sock* sk, int node)
{
    (void)node;
    callback_guard cb;
    if ((sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && inet_csk_has_ulp(sk))
        return ERR_PTR<sk_psock>(-EINVAL);
    if (sk->sk_user_data)
        return ERR_PTR<sk_psock>(-EBUSY);
    auto* psock = static_cast<sk_psock*>(kzalloc(sizeof(sk_psock), GFP_ATOMIC | __GFP_NOWARN));
    if (!psock)
        return ERR_PTR<sk_psock>(-ENOMEM);
    proto* prot = READ_ONCE(sk->sk_prot);
    psock->sk = sk;
    psock->eval = __SK_NONE;
    psock->sk_proto = prot;
    psock->saved_unhash = prot->unhash;
    psock->saved_destroy = prot->destroy;
    psock->saved_close = prot->close;
    psock->saved_write_space = sk->sk_write_space;
    INIT_LIST_HEAD(&psock->link);
    spin_lock_init(&psock->link_lock);
    INIT_DELAYED_WORK(&psock->work, sk_psock_backlog);
    mutex_init(&psock->work_mutex);
    INIT_LIST_HEAD(&psock->ingress_msg);
    spin_lock_init(&psock->ingress_lock);
    skb_queue_head_init(&psock->ingress_skb);
    sk_psock_set_state(psock, SK_PSOCK_TX_ENABLED);
    refcount_set(&psock->refcnt, 1);
    unsigned long word = reinterpret_cast<unsigned long>(psock) | SK_USER_DATA_NOCOPY | SK_USER_DATA_PSOCK;
    rcu_assign_pointer(sk->sk_user_data, reinterpret_cast<void*>(word));
    sock_hold(sk);
    return psock;
}

sk_psock_link* sk_psock_link_pop(sk_psock* psock)
{
    spin_bh_guard g(&psock->link_lock);
    if (list_empty(&psock->link))
        return nullptr;
    sk_psock_link* link = list_first_entry(&psock->link, sk_psock_link, list);
    list_del(&link->list);
    return link;
}

void sk_psock_stop(sk_psock* psock)
{
    spin_bh_guard g(&psock->ingress_lock);
    sk_psock_clear_state(psock, SK_PSOCK_TX_ENABLED);
    if (psock->cork) {
        sk_msg_free(psock->sk, psock->cork);
        kfree(psock->cork);
        psock->cork = nullptr;
    }
}

void sk_psock_drop(struct sock* sk, sk_psock* psock)
{
    {
        callback_guard cb;
        if (psock->psock_update_sk_prot)
            psock->psock_update_sk_prot(sk, psock, true);
        rcu_assign_pointer(sk->sk_user_data, static_cast<void*>(nullptr));
        if (!psock->progs.stream_parser && (psock->progs.stream_verdict || psock->progs.skb_verdict))
            sk_psock_stop_verdict(sk, psock);
    }
    sk_psock_stop(psock);
    INIT_RCU_WORK(&psock->rwork, sk_psock_destroy);
    queue_rcu_work(system_wq, &psock->rwork);
}

void sk_psock_start_verdict(struct sock* sk, sk_psock* psock)
{
    if (psock->saved_data_ready)
        return;
    psock->saved_data_ready = sk->sk_data_ready;
    sk->sk_data_ready = sk_psock_verdict_data_ready;
    sk->sk_write_space = sk_psock_write_space;
}

void sk_psock_stop_verdict(struct sock* sk, sk_psock* psock)
{
    if (psock->progs.stream_verdict) {
        bpf_prog_put(psock->progs.stream_verdict);
        psock->progs.stream_verdict = nullptr;
    }
    if (psock->progs.skb_verdict) {
        bpf_prog_put(psock->progs.skb_verdict);
        psock->progs.skb_verdict = nullptr;
    }
    if (!psock->saved_data_ready)
        return;
    sk->sk_data_ready = psock->saved_data_ready;
    psock->saved_data_ready = nullptr;
}

int sk_psock_msg_verdict(struct sock* sk, sk_psock* psock, sk_msg* msg)
{
    rcu_read_guard rcu;
    bpf_prog* prog = READ_ONCE(psock->progs.msg_parser);
    if (unlikely(!prog))
        return __SK_PASS;
    sk_msg_compute_data_pointers(msg);
    msg->sk = sk;
    int ret = int(bpf_prog_run(prog, msg));
    ret = sk_psock_map_verd(ret, msg->sk_redir != nullptr);
    psock->apply_bytes = msg->apply_bytes;
    if (ret == __SK_REDIRECT) {
        if (psock->sk_redir) {
            sock_put(psock->sk_redir);
            psock->sk_redir = nullptr;
        }
        psock->redir_ingress = sk_msg_to_ingress(msg);
        psock->sk_redir = msg->sk_redir;
        sock_hold(psock->sk_redir);
    }
    msg->sk = nullptr;
    return ret;
}

int sk_psock_tls_strp_read(sk_psock* psock, sk_buff* skb)
{
    int ret = __SK_PASS;
    rcu_read_guard rcu;
    bpf_prog* prog = READ_ONCE(psock->progs.stream_verdict);
    if (likely(prog)) {
        skb->sk = psock->sk;
        skb_dst_drop(skb);
        skb_bpf_redirect_clear(skb);
        ret = int(bpf_prog_run(prog, skb));
        ret = sk_psock_map_verd(ret, skb_bpf_redirect_fetch(skb) != nullptr);
        skb->sk = nullptr;
    }
    // A TLS path takes pass and drop itself; only a redirect leaves here.
    if (ret == __SK_REDIRECT)
        sk_psock_skb_redirect(psock, skb);
    return ret;
}

EXPORT_SYMBOL(sk_psock_tls_strp_read);

}  // namespace orvek
