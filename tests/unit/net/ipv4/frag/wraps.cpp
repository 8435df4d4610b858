// The input route lookup of expiring queues answered by the tests (the
// tests' route of the chosen type, or the error asked for), and the
// releases of inet peers counted per peer.
#include "frag_support.h"

namespace fragtest {

route_double& routes()
{
    static route_double r;
    return r;
}

}  // namespace fragtest

using namespace orvek;

ORVEK_RECORD_ICMP_SEND()

extern "C" void __real__ZN5orvek12inet_putpeerEPNS_9inet_peerE(inet_peer* p);
extern "C" void __wrap__ZN5orvek12inet_putpeerEPNS_9inet_peerE(inet_peer* p)
{
    fragtest::routes().putpeer_calls[p]++;
    __real__ZN5orvek12inet_putpeerEPNS_9inet_peerE(p);
}

extern "C" int __wrap__ZN5orvek20ip_route_input_norefEPNS_7sk_buffENS_4be32ES2_hPNS_10net_deviceE(
    sk_buff* skb, be32, be32, u8, net_device*)
{
    fragtest::route_double& r = fragtest::routes();
    r.lookups++;
    if (r.err)
        return r.err;
    r.rt.rt_type = r.type;
    skb_dst_set_noref(skb, &r.rt.dst);
    return 0;
}
