// The tests' own drop call (records the reason, then frees) and the ICMP
// error sender (records the answer instead of sending it).
#include <orvek/ip.h>
#include <orvek/skbuff.h>

#include "udp_support.h"

namespace udptest {

state& st()
{
    static state s;
    return s;
}

}  // namespace udptest

using namespace orvek;

extern "C" void __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                     skb_drop_reason reason);
extern "C" void __wrap__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(sk_buff* skb,
                                                                                     skb_drop_reason reason)
{
    if (skb && udptest::st().recording && reason != SKB_CONSUMED)
        udptest::st().drops.push_back(int(reason));
    __real__ZN5orvek16kfree_skb_reasonEPNS_7sk_buffENS_15skb_drop_reasonE(skb, reason);
}

extern "C" void __wrap__ZN5orvek11__icmp_sendEPNS_7sk_buffEiiNS_4be32EPKNS_7ip_optsE(sk_buff*, int type, int code,
                                                                                    be32, const ip_opts*)
{
    udptest::st().icmp.emplace_back(type, code);
}
