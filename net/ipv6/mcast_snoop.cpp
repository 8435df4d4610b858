// MLD validation for snooping.
//
// TODO(interim): not built yet; until it is, no packet is a valid MLD message (-EINVAL).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mld.h>
#include <orvek/skbuff.h>

namespace orvek {

int ipv6_mc_check_mld(sk_buff* skb)
{
    return -EINVAL;
}

int ipv6_mc_check_icmpv6(sk_buff* skb)
{
    return -EINVAL;
}

u16 ipv6_mc_validate_checksum(sk_buff* skb)
{
    return 1;
}

}  // namespace orvek
