// Extension headers on send: pushing, copying and renewing the transmit options, and the first-hop
// swap of routing headers.
//
// TODO(interim): not built yet; until it is, no option record is built or copied (renewal refuses with
// -ENOBUFS) and nothing is pushed.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

void ipv6_push_nfrag_opts(sk_buff* skb, ipv6_txoptions* opt, u8* proto, in6_addr** daddr, in6_addr* saddr) {}

void ipv6_push_frag_opts(sk_buff* skb, ipv6_txoptions* opt, u8* proto) {}

ipv6_txoptions* ipv6_dup_options(struct sock* sk, ipv6_txoptions* opt)
{
    return nullptr;
}

ipv6_txoptions* ipv6_renew_options(struct sock* sk, ipv6_txoptions* opt, int newtype, ipv6_opt_hdr* newopt)
{
    return ERR_PTR<ipv6_txoptions>(-ENOBUFS);
}

ipv6_txoptions* __ipv6_fixup_options(ipv6_txoptions* opt_space, ipv6_txoptions* opt)
{
    return opt;
}

in6_addr* fl6_update_dst(flowi6* fl6, const ipv6_txoptions* opt, in6_addr* orig)
{
    return nullptr;
}

}  // namespace orvek
