// TCPv6 SYN cookies.
//
// TODO(interim): not built yet; until it is, no cookie is made or accepted (0, the listener itself).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/tcp6.h>

namespace orvek {

u32 __cookie_v6_init_sequence(const ipv6hdr* iph, const tcphdr* th, u16* mssp)
{
    return 0;
}

u32 cookie_v6_init_sequence(const sk_buff* skb, u16* mss)
{
    return 0;
}

int __cookie_v6_check(const ipv6hdr* iph, const tcphdr* th, u32 cookie)
{
    return 0;
}

struct sock* cookie_v6_check(struct sock* sk, sk_buff* skb)
{
    return sk;
}

u16 tcp_v6_get_syncookie(struct sock* sk, ipv6hdr* iph, tcphdr* th, u32* cookie)
{
    return 0;
}

}  // namespace orvek
