// The ICMPv6 errors the layer asks for, recorded instead of sent; the
// parameter problems free the packet as the real call does.
#include "reasm_support.h"

namespace reasmtest {
std::vector<icmp6_rec> icmps;
}  // namespace reasmtest

using namespace orvek;
using reasmtest::icmp6_rec;
using reasmtest::icmps;

extern "C" void __wrap__ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE(
    sk_buff* skb, u8 type, u8 code, u32 info, const in6_addr*, const inet6_skb_parm*)
{
    icmp6_rec r{type, code, info, {}};
    unsigned avail = unsigned(skb_tail_pointer(skb) - skb_network_header(skb));
    r.quoted.assign(skb_network_header(skb), skb_network_header(skb) + std::min(avail, 48u));
    icmps.push_back(r);
}

// The parameter problems, recorded as errors sent, then the packet freed.
extern "C" void __wrap__ZN5orvek24icmpv6_param_prob_reasonEPNS_7sk_buffEhiNS_15skb_drop_reasonE(
    sk_buff* skb, u8 code, int pos, skb_drop_reason reason)
{
    __wrap__ZN5orvek10icmp6_sendEPNS_7sk_buffEhhjPKNS_8in6_addrEPKNS_14inet6_skb_parmE(
        skb, ICMPV6_PARAMPROB, code, u32(pos), nullptr, IP6CB(skb));
    kfree_skb_reason(skb, reason);
}

