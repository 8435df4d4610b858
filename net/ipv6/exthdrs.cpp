// Extension headers on receive: hop-by-hop options, destination options and routing headers (segment
// routing, RPL), with their receive records.
//
// TODO(interim): not built yet; until it is, no extension header is processed: each drops the packet.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int ipv6_parse_hopopts(sk_buff* skb)
{
    kfree_skb(skb);
    return -1;
}

int ipv6_destopt_rcv(sk_buff* skb)
{
    kfree_skb(skb);
    return -1;
}

int ipv6_rthdr_rcv(sk_buff* skb)
{
    kfree_skb(skb);
    return -1;
}

bool ip6_parse_tlv(bool hopbyhop, sk_buff* skb, int max_count)
{
    kfree_skb(skb);
    return false;
}

bool ip6_tlvopt_unknown(sk_buff* skb, int optoff, bool disallow_unknowns)
{
    kfree_skb(skb);
    return false;
}

}  // namespace orvek
