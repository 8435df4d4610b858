// Setting the options of level SOL_IPV6, the router-alert chain and the replacement of sticky
// extension headers.
//
// TODO(interim): not built yet; until it is, no option can be set (-ENOPROTOOPT) and no socket joins
// the router-alert chain.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6_sock.h>
#include <orvek/skbuff.h>

namespace orvek {

ip6_ra_chain* ip6_ra_chain_head = nullptr;
rwlock_t ip6_ra_lock;
static_key ip6_min_hopcount = {};

int ipv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return -ENOPROTOOPT;
}

int do_ipv6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return -ENOPROTOOPT;
}

int ip6_ra_control(struct sock* sk, int sel)
{
    return -ENOPROTOOPT;
}

ipv6_txoptions* ipv6_update_options(struct sock* sk, ipv6_txoptions* opt)
{
    return nullptr;
}

int ipv6_mcast_join_leave(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen)
{
    return -ENOPROTOOPT;
}

int do_ipv6_mcast_group_source(struct sock* sk, int optname, sockptr_t optval, unsigned int optlen)
{
    return -ENOPROTOOPT;
}

}  // namespace orvek
