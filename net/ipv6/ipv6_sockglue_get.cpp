// Reading the options of level SOL_IPV6.
//
// TODO(interim): not built yet; until it is, no option can be read (-ENOPROTOOPT).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6_sock.h>
#include <orvek/skbuff.h>

namespace orvek {

int ipv6_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    return -ENOPROTOOPT;
}

int do_ipv6_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    return -ENOPROTOOPT;
}

int ipv6_get_msfilter(struct sock* sk, sockptr_t optval, sockptr_t optlen, int len)
{
    return -ENOPROTOOPT;
}

}  // namespace orvek
