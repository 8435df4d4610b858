// The hold queue: packets of a flow whose security associations are still
// being negotiated wait on their policy. A timer retries the output lookup
// with a doubling back-off; once a real bundle exists the packets leave
// through it in their arrival order, and when the back-off reaches its
// limit they are dropped.
#include "xfrm_policy_internal.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/netfilter.h>
#include <orvek/sock.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

namespace {

constexpr u32 XFRM_MAX_QUEUE_LEN = 100;
constexpr unsigned long XFRM_QUEUE_TMO_MIN = HZ / 10;  // 10 ticks
constexpr unsigned long XFRM_QUEUE_TMO_MAX = 60 * HZ;  // 6000 ticks

// Arms the hold timer at `expires`, taking a reference for it when it was
// not pending.
void hold_timer_arm(xfrm_policy* pol, unsigned long expires)
{
    if (!mod_timer(&pol->hold_timer, expires))
        xfrm_pol_hold(pol);
}

// Stops a pending hold timer and gives back its reference.
void hold_timer_stop(xfrm_policy* pol)
{
    if (timer_delete(&pol->hold_timer))
        xfrm_pol_put(pol);
}

// The flow key of a held packet, decoded with the policy's mark.
int decode_held(xfrm_policy* pol, sk_buff* skb, flowi_any* fl, u16 family)
{
    u32 mark = skb->mark;
    skb->mark = pol->mark.value;
    int err = __xfrm_decode_session(pol->net, skb, fl, family, 0);
    skb->mark = mark;
    return err;
}

void hold_queue_purge(xfrm_policy* pol)
{
    spin_bh_guard guard(&pol->hold_queue.lock);
    pol->hold_timeout = 0;
    sk_buff* skb;
    while ((skb = __skb_dequeue(&pol->hold_queue)))
        kfree_skb(skb);
}

}  // namespace

int xdst_queue_output(struct net*, sock* sk, sk_buff* skb)
{
    dst_entry* dst = skb_dst(skb);
    xfrm_policy* pol = to_xfrm_dst(dst)->pols[0];
    if (skb->fclone == SKB_FCLONE_ORIG && skb->sk == sk) {
        auto* fclones = reinterpret_cast<sk_buff_fclones*>(skb);
        if (refcount_read(&fclones->fclone_ref) > 1 && fclones->skb2.sk == sk) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (skb_queue_len(&pol->hold_queue) > XFRM_MAX_QUEUE_LEN) {
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
        return -EAGAIN;
    }
    skb_dst_force(skb);
    spin_bh_guard guard(&pol->hold_queue.lock);
    if (!pol->hold_timeout)
        pol->hold_timeout = XFRM_QUEUE_TMO_MIN;
    unsigned long next = jiffies + pol->hold_timeout;
    if (timer_delete(&pol->hold_timer)) {
        if (time_before(pol->hold_timer.expires, next))
            next = pol->hold_timer.expires;
        xfrm_pol_put(pol);
    }
    __skb_queue_tail(&pol->hold_queue, skb);
    hold_timer_arm(pol, next);
    return 0;
}

void xfrm_policy_queue_process(timer* t)
{
    xfrm_policy* pol = owner_of<&xfrm_policy::hold_timer>(t);
    struct net* net = pol->net;
    sk_buff* skb;
    {
        spin_guard guard(&pol->hold_queue.lock);
        skb = skb_peek(&pol->hold_queue);
    }
    if (!skb) {
        xfrm_pol_put(pol);
        return;
    }
    dst_entry* dst = skb_dst(skb);
    flowi_any fl;
    u16 family = dst ? dst->family_ops->family : 0;
    if (!dst || decode_held(pol, skb, &fl, family)) {
        hold_queue_purge(pol);
        xfrm_pol_put(pol);
        return;
    }
    dst_entry* path = xfrm_dst_path(dst);
    dst_hold(path);
    dst = xfrm_lookup(net, path, &fl, family, skb->sk, XFRM_LOOKUP_QUEUE);
    if (IS_ERR(dst)) {
        hold_queue_purge(pol);
        xfrm_pol_put(pol);
        return;
    }
    if (dst->dst_flags & DST_FLAG_XFRM_QUEUE) {
        dst_release(dst);
        if (pol->hold_timeout >= XFRM_QUEUE_TMO_MAX) {
            hold_queue_purge(pol);
            xfrm_pol_put(pol);
            return;
        }
        pol->hold_timeout <<= 1;
        hold_timer_arm(pol, jiffies + pol->hold_timeout);
        xfrm_pol_put(pol);
        return;
    }
    dst_release(dst);

    sk_buff_head list;
    __skb_queue_head_init(&list);
    {
        spin_guard guard(&pol->hold_queue.lock);
        pol->hold_timeout = 0;
        skb_queue_splice_init(&pol->hold_queue, &list);
    }
    while ((skb = __skb_dequeue(&list))) {
        dst = skb_dst(skb);
        family = dst ? dst->family_ops->family : 0;
        if (!dst || decode_held(pol, skb, &fl, family)) {
            kfree_skb(skb);
            continue;
        }
        path = xfrm_dst_path(dst);
        dst_hold(path);
        dst = xfrm_lookup(net, path, &fl, family, skb->sk, 0);
        if (IS_ERR(dst)) {
            kfree_skb(skb);
            continue;
        }
        nf_reset_ct(skb);
        skb_dst_drop(skb);
        skb_dst_set(skb, dst);
        dst->output_fn(net, const_cast<sock*>(sk_const_to_full_sk(skb->sk)), skb);
    }
    xfrm_pol_put(pol);
}

void xfrm_policy_requeue(xfrm_policy* old, xfrm_policy* pol)
{
    if (skb_queue_empty(&old->hold_queue))
        return;
    sk_buff_head list;
    __skb_queue_head_init(&list);
    {
        spin_bh_guard guard(&old->hold_queue.lock);
        skb_queue_splice_init(&old->hold_queue, &list);
        hold_timer_stop(old);
    }
    spin_bh_guard guard(&pol->hold_queue.lock);
    skb_queue_splice_init(&list, &pol->hold_queue);
    pol->hold_timeout = XFRM_QUEUE_TMO_MIN;
    hold_timer_arm(pol, jiffies);
}

}  // namespace orvek
