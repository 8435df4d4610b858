// Locked buffer queues and tree queues. The lock is taken with interrupts
// disabled around each list change, so any context may call these.
#include <orvek/export.h>
#include <orvek/rbtree.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>

namespace orvek {

// Adds, removes and purges packets on a queue by holding list->lock around the unlocked __skb_
// helpers; code already holding that lock must call those helpers instead, since the lock does not
// nest.
void skb_queue_head(sk_buff_head* list, sk_buff* newsk)
{
    spin_irqsave_guard g(&list->lock);
    __skb_queue_head(list, newsk);
}

void skb_queue_tail(sk_buff_head* list, sk_buff* newsk)
{
    spin_irqsave_guard g(&list->lock);
    __skb_queue_tail(list, newsk);
}

sk_buff* skb_dequeue(sk_buff_head* list)
{
    spin_irqsave_guard g(&list->lock);
    return __skb_dequeue(list);
}

sk_buff* skb_dequeue_tail(sk_buff_head* list)
{
    spin_irqsave_guard g(&list->lock);
    return __skb_dequeue_tail(list);
}

void skb_unlink(sk_buff* skb, sk_buff_head* list)
{
    spin_irqsave_guard g(&list->lock);
    __skb_unlink(skb, list);
}

void skb_append(sk_buff* old, sk_buff* newsk, sk_buff_head* list)
{
    spin_irqsave_guard g(&list->lock);
    __skb_queue_after(list, old, newsk);
}

// Each packet is freed after skb_dequeue has let go of the lock, so packets queued by others
// meanwhile are purged too.
void skb_queue_purge_reason(sk_buff_head* list, skb_drop_reason reason)
{
    while (sk_buff* skb = skb_dequeue(list))
        kfree_skb_reason(skb, reason);
}

// Takes no lock, so the caller must keep others off the tree. Returns the truesize freed, 0 for an
// empty tree.
unsigned int skb_rbtree_purge(rb_root* root)
{
    unsigned int sum = 0;
    rb_node* p = rb_first(root);
    while (p) {
        sk_buff* skb = reinterpret_cast<sk_buff*>(p);
        // The successor is looked up while the node is still linked and not yet freed.
        p = rb_next(p);
        rb_erase(&skb->rbnode, root);
        sum += skb->truesize;
        kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
    }
    return sum;
}

EXPORT_SYMBOL(skb_queue_tail);
EXPORT_SYMBOL(skb_dequeue);
EXPORT_SYMBOL(skb_queue_purge_reason);

}  // namespace orvek
