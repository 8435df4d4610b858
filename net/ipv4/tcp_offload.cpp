// TCP segmentation offload and receive aggregation.
//
// TODO(interim): not built yet: segmentation offload and receive aggregation.
// Each function below fails safe: it reports -EOPNOTSUPP (or the error its
// callers expect), drops the buffer it was given, finds nothing or does
// nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

sk_buff* tcp_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return static_cast<sk_buff*>(ERR_PTR(-EPROTONOSUPPORT));
}

sk_buff* tcp_gro_receive(list_head* head, sk_buff* skb, tcphdr* th)
{
    return nullptr;
}

int tcp_gro_complete(sk_buff* skb)
{
    return -EOPNOTSUPP;
}

sk_buff* tcp4_gso_segment(sk_buff* skb, netdev_features_t features)
{
    return static_cast<sk_buff*>(ERR_PTR(-EPROTONOSUPPORT));
}

sk_buff* tcp4_gro_receive(list_head* head, sk_buff* skb)
{
    return nullptr;
}

int tcp4_gro_complete(sk_buff* skb, int thoff)
{
    return -EOPNOTSUPP;
}

sk_buff* tcp_gro_lookup(list_head* head, tcphdr* th)
{
    return nullptr;
}

tcphdr* tcp_gro_pull_header(sk_buff* skb)
{
    return nullptr;
}

}  // namespace orvek
