// Zerocopy completions (see <orvek/skbuff.h>): the MSG_ZEROCOPY record that
// consecutive sends of a socket share, its report on the error queue once
// the last buffer carrying it is gone (merged with the previous report while
// the ranges are adjacent), the pinned pages charged against the sender's
// locked-memory limit, and the conversion of user fragments into kernel
// copies wherever a buffer must stop pointing at the user's pages.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/datagram.h>
#include <orvek/errno.h>
#include <orvek/errqueue.h>
#include <orvek/export.h>
#include <orvek/net.h>
#include <orvek/page_alloc.h>
#include <orvek/preempt.h>
#include <orvek/sched/signal.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/uio.h>

#include "skbuff_internal.h"

namespace orvek {

namespace {

constexpr u16 ZEROCOPY_MAX_SENDS = 65534;      // sends one record may cover
constexpr u32 ZEROCOPY_MAX_BYTES = 1u << 19;   // bytes one record may cover

ubuf_info* msg_zerocopy_alloc(struct sock* sk, size_t size)
{
    WARN_ON_ONCE(!in_task());
    sk_buff* skb = sock_omalloc(sk, 0, GFP_KERNEL);
    if (!skb)
        return nullptr;
    auto* uarg = reinterpret_cast<ubuf_info_msgzc*>(skb->cb);
    uarg->mmp.user = nullptr;
    uarg->mmp.num_pg = 0;
    if (mm_account_pinned_pages(&uarg->mmp, size)) {
        kfree_skb(skb);
        return nullptr;
    }
    uarg->ubuf.callback = msg_zerocopy_callback;
    uarg->id = u32(atomic_inc_return(&sk->sk_zckey) - 1);
    uarg->len = 1;
    uarg->bytelen = u32(size);
    uarg->zerocopy = 1;
    uarg->ubuf.flags = SKBFL_ZEROCOPY_ENABLE | SKBFL_SHARED_FRAG | SKBFL_DONT_ORPHAN;
    refcount_set(&uarg->ubuf.refcnt, 1);
    sock_hold(sk);
    return &uarg->ubuf;
}

// The tail report covers up to lo - 1: it takes the len sends from lo on
// unless its count would no longer fit 32 bits.
bool skb_zerocopy_notify_extend(sk_buff* skb, u32 lo, u16 len)
{
    skb_errqueue_cb* serr = SKB_EXT_ERR(skb);
    u32 old_lo = serr->ee.ext_info, old_hi = serr->ee.ext_data;
    if (lo != old_hi + 1)
        return false;
    u64 sum_len = u64(old_hi) - old_lo + 1 + len;
    if (sum_len >= (1ull << 32))
        return false;
    serr->ee.ext_data += len;
    return true;
}

void __msg_zerocopy_callback(ubuf_info_msgzc* uarg)
{
    sk_buff* skb = skb_from_uarg(uarg);
    struct sock* sk = skb->sk;
    mm_unaccount_pinned_pages(&uarg->mmp);
    // An aborted lone send or a closed socket leaves nothing to report.
    if (!uarg->len || sock_flag(sk, SOCK_DEAD)) {
        consume_skb(skb);
        sock_put(sk);
        return;
    }
    u16 len = uarg->len;
    u32 lo = uarg->id, hi = uarg->id + len - 1;
    bool is_zerocopy = uarg->zerocopy;

    memset(skb->cb, 0, sizeof(skb->cb));
    skb_errqueue_cb* serr = SKB_EXT_ERR(skb);
    serr->ee.ext_errno = 0;
    serr->ee.ext_origin = SO_EE_ORIGIN_ZEROCOPY;
    serr->ee.ext_data = hi;
    serr->ee.ext_info = lo;
    if (!is_zerocopy)
        serr->ee.ext_code |= SO_EE_CODE_ZEROCOPY_COPIED;

    sk_buff_head* q = &sk->sk_error_queue;
    bool merged;
    {
        spin_irqsave_guard guard(&q->lock);
        sk_buff* tail = skb_peek_tail(q);
        merged = tail && SKB_EXT_ERR(tail)->ee.ext_origin == SO_EE_ORIGIN_ZEROCOPY &&
                 skb_zerocopy_notify_extend(tail, lo, len);
        if (!merged)
            __skb_queue_tail(q, skb);
    }
    sk_error_report(sk);
    if (merged)
        consume_skb(skb);
    sock_put(sk);
}

}  // namespace

ubuf_info* msg_zerocopy_realloc(struct sock* sk, size_t size, ubuf_info* uarg)
{
    if (uarg) {
        if (uarg->callback != msg_zerocopy_callback)
            return nullptr;
        // len and the send counter change only with the socket owned.
        if (!sock_owned_by_user(sk)) {
            WARN_ON_ONCE(1);
            return nullptr;
        }
        ubuf_info_msgzc* zc = uarg_to_msgzc(uarg);
        u32 bytelen = zc->bytelen + u32(size);
        if (zc->len == ZEROCOPY_MAX_SENDS || bytelen > ZEROCOPY_MAX_BYTES) {
            // A stream socket starts a new record; others cannot.
            if (sk->sk_type == SOCK_STREAM)
                return msg_zerocopy_alloc(sk, size);
            return nullptr;
        }
        u32 next = u32(atomic_read(&sk->sk_zckey));
        if (zc->id + zc->len == next) {
            if (mm_account_pinned_pages(&zc->mmp, size))
                return nullptr;
            zc->len++;
            zc->bytelen = bytelen;
            atomic_set(&sk->sk_zckey, int(next + 1));
            // A stream socket's send holds its own reference on the
            // record it extends.
            if (sk->sk_type == SOCK_STREAM)
                net_zcopy_get(uarg);
            return uarg;
        }
    }
    return msg_zerocopy_alloc(sk, size);
}
EXPORT_SYMBOL_GPL(msg_zerocopy_realloc);

void msg_zerocopy_callback(sk_buff*, ubuf_info* uarg, bool success)
{
    ubuf_info_msgzc* zc = uarg_to_msgzc(uarg);
    zc->zerocopy = zc->zerocopy & success;
    if (refcount_dec_and_test(&uarg->refcnt))
        __msg_zerocopy_callback(zc);
}
EXPORT_SYMBOL_GPL(msg_zerocopy_callback);

void msg_zerocopy_put_abort(ubuf_info* uarg, bool have_uref)
{
    if (!uarg)
        return;
    ubuf_info_msgzc* zc = uarg_to_msgzc(uarg);
    struct sock* sk = skb_from_uarg(zc)->sk;
    atomic_dec(&sk->sk_zckey);
    zc->len--;
    if (have_uref)
        msg_zerocopy_callback(nullptr, uarg, true);
}
EXPORT_SYMBOL_GPL(msg_zerocopy_put_abort);

int mm_account_pinned_pages(mmpin* mmp, size_t size)
{
    if (!size || capable(CAP_IPC_LOCK))
        return 0;
    unsigned long rlim = current->signal->rlimits[RLIMIT_MEMLOCK_INDEX][0];
    if (rlim == RLIM_INFINITY_VALUE)
        return 0;
    // Two pages more than the whole pages: the ends may straddle.
    unsigned long num_pg = (size >> PAGE_SHIFT) + 2;
    unsigned long max_pg = rlim >> PAGE_SHIFT;
    user_struct* user = mmp->user ? mmp->user : current_cred()->user;
    int old_pg = atomic_read(&user->locked_pages);
    for (;;) {
        unsigned long new_pg = static_cast<unsigned long>(old_pg) + num_pg;
        if (new_pg > max_pg)
            return -ENOBUFS;
        int seen = atomic_cmpxchg(&user->locked_pages, old_pg, int(new_pg));
        if (seen == old_pg)
            break;
        old_pg = seen;
    }
    if (!mmp->user) {
        mmp->user = get_uid(user);
        mmp->num_pg = unsigned(num_pg);
    } else {
        mmp->num_pg += unsigned(num_pg);
    }
    return 0;
}
EXPORT_SYMBOL_GPL(mm_account_pinned_pages);

void mm_unaccount_pinned_pages(mmpin* mmp)
{
    if (!mmp->user)
        return;
    atomic_sub(int(mmp->num_pg), &mmp->user->locked_pages);
    free_uid(mmp->user);
}
EXPORT_SYMBOL_GPL(mm_unaccount_pinned_pages);

int skb_zerocopy_iter_stream(struct sock* sk, sk_buff* skb, msghdr* msg, int len, ubuf_info* uarg)
{
    ubuf_info* orig = skb_zcopy(skb);
    if (orig && uarg != orig)
        return -EEXIST;
    int orig_len = int(skb->len);
    int err = __zerocopy_sg_from_iter(msg, sk, skb, &msg->msg_iter, size_t(len));
    if (err == -EFAULT || (err == -EMSGSIZE && int(skb->len) == orig_len)) {
        // Undo what was added; the trim charges go to sk meanwhile.
        struct sock* save_sk = skb->sk;
        iov_iter_revert(&msg->msg_iter, skb->len - unsigned(orig_len));
        skb->sk = sk;
        ___pskb_trim(skb, unsigned(orig_len));
        skb->sk = save_sk;
        return err;
    }
    skb_zcopy_set(skb, uarg);
    return int(skb->len) - orig_len;
}
EXPORT_SYMBOL_GPL(skb_zerocopy_iter_stream);

void __skb_zcopy_downgrade_managed(sk_buff* skb)
{
    skb_shinfo(skb)->flags &= u8(~SKBFL_MANAGED_FRAG_REFS);
    skb_frag_ref_all(skb);
}
EXPORT_SYMBOL_GPL(__skb_zcopy_downgrade_managed);

int skb_zerocopy_clone(sk_buff* nskb, sk_buff* orig, gfp_t gfp)
{
    if (!skb_zcopy(orig))
        return 0;
    if (skb_zcopy(nskb)) {
        // Only an allocating caller can take the copy below.
        if (!gfp) {
            WARN_ON_ONCE(1);
            return -ENOMEM;
        }
        if (skb_zcopy(nskb) == skb_zcopy(orig))
            return 0;
        if (skb_copy_ubufs(nskb, GFP_ATOMIC))
            return -EIO;
    }
    skb_zcopy_set(nskb, skb_zcopy(orig));
    return 0;
}
EXPORT_SYMBOL_GPL(skb_zerocopy_clone);

int skb_copy_ubufs(sk_buff* skb, gfp_t gfp)
{
    if (skb_shared(skb) || skb_unclone(skb, gfp))
        return -EINVAL;
    skb_shared_info* shinfo = skb_shinfo(skb);
    int num_frags = shinfo->nr_frags;
    if (num_frags) {
        u32 pagelen = 0;
        for (int i = 0; i < num_frags; i++)
            pagelen += skb_frag_size(&shinfo->frags[i]);
        // The smallest pages that hold it all in a fragment table.
        unsigned order = 0;
        while ((u64(PAGE_SIZE) << order) * MAX_SKB_FRAGS < pagelen)
            order++;
        u32 psize = u32(PAGE_SIZE) << order;
        int new_frags = int((pagelen + psize - 1) / psize);
        page* pages[MAX_SKB_FRAGS];
        for (int i = 0; i < new_frags; i++) {
            pages[i] = alloc_pages(gfp | __GFP_COMP, order);
            if (!pages[i]) {
                while (i--)
                    __free_pages(pages[i], order);
                return -ENOMEM;
            }
        }
        // Fill each new page completely before the next.
        int d = 0;
        u32 d_off = 0;
        for (int i = 0; i < num_frags; i++) {
            const skb_frag* f = &shinfo->frags[i];
            const u8* src = static_cast<const u8*>(skb_frag_address(f));
            u32 left = skb_frag_size(f);
            while (left) {
                u32 n = left < psize - d_off ? left : psize - d_off;
                memcpy(static_cast<u8*>(page_address(pages[d])) + d_off, src, n);
                src += n;
                left -= n;
                d_off += n;
                if (d_off == psize) {
                    d++;
                    d_off = 0;
                }
            }
        }
        if (!skb_zcopy_managed(skb))
            for (int i = 0; i < num_frags; i++)
                put_page(compound_head(skb_frag_page(&shinfo->frags[i])));
        for (int i = 0; i < new_frags - 1; i++)
            __skb_fill_page_desc(skb, i, pages[i], 0, psize);
        __skb_fill_page_desc(skb, new_frags - 1, pages[new_frags - 1], 0, pagelen - psize * u32(new_frags - 1));
        shinfo->nr_frags = u8(new_frags);
    }
    skb_zcopy_clear(skb, false);
    return 0;
}
EXPORT_SYMBOL_GPL(skb_copy_ubufs);

}  // namespace orvek
