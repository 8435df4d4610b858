// The IPv4 replies of the socket-helper tests: what a socket builds for
// the silent peer (a request's SYN-ACK) is dropped, so the peer never
// answers.
#include <orvek/ip.h>
#include <orvek/skbuff.h>

#include "sock_support.h"

namespace socktests {
bool drop_to_silent_peer = false;
}  // namespace socktests

using namespace orvek;

#define BUILD_AND_SEND _ZN5orvek21ip_build_and_send_pktEPNS_7sk_buffEPKNS_4sockENS_4be32ES5_PNS_11ip_opts_rcuEh
#define CAT(a, b) a##b
#define XCAT(a, b) CAT(a, b)

extern "C" int XCAT(__real_, BUILD_AND_SEND)(sk_buff* skb, const struct sock* sk, be32 saddr, be32 daddr,
                                            ip_opts_rcu* opt, u8 tos);
extern "C" int XCAT(__wrap_, BUILD_AND_SEND)(sk_buff* skb, const struct sock* sk, be32 saddr, be32 daddr,
                                            ip_opts_rcu* opt, u8 tos)
{
    if (socktests::drop_to_silent_peer && daddr == cpu_to_be32(socktests::SILENT_PEER)) {
        kfree_skb(skb);
        return 0;
    }
    return XCAT(__real_, BUILD_AND_SEND)(skb, sk, saddr, daddr, opt, tos);
}
