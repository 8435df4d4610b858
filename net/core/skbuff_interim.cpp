// TODO(interim): appending to a packet buffer's tail.
#include <orvek/bug.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>

namespace orvek {

void* skb_put(sk_buff* skb, unsigned int len)
{
    unsigned char* tmp = skb->tail;
    if (unlikely(len > unsigned(skb->end - skb->tail))) {
        pr_emerg("skb_over_panic: len:%u put:%u\n", skb->len, len);
        BUG();
    }
    skb->tail += len;
    skb->len += len;
    return tmp;
}

}  // namespace orvek
