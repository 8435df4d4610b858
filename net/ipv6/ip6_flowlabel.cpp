// The flow label manager: getting, putting and renewing labels, their lifetimes and GC, and
// /proc/net/ip6_flowlabel.
//
// TODO(interim): not built yet; until it is, no label can be had (-ENOPROTOOPT) and no socket has one.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6_sock.h>
#include <orvek/skbuff.h>

namespace orvek {

static_key ipv6_flowlabel_exclusive = {};

int ipv6_flowlabel_opt(struct sock* sk, sockptr_t optval, int optlen)
{
    return -ENOPROTOOPT;
}

int ipv6_flowlabel_opt_get(struct sock* sk, struct in6_flowlabel_req* freq, int flags)
{
    return -ENOENT;
}

struct ip6_flowlabel* __fl6_sock_lookup(struct sock* sk, be32 label)
{
    return nullptr;
}

ipv6_txoptions* fl6_merge_options(ipv6_txoptions* opt_space, struct ip6_flowlabel* fl, ipv6_txoptions* fopt)
{
    return nullptr;
}

void fl6_free_socklist(struct sock* sk) {}

void fl_release(struct ip6_flowlabel* fl) {}

int ip6_flowlabel_init()
{
    return 0;
}

void ip6_flowlabel_cleanup() {}

}  // namespace orvek
