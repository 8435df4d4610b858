// The route calls of reassembly answered by the tests: the namespace's
// route state carries the tests' inet peer base, and an input lookup
// attaches the tests' route of the chosen type (or fails as told).
#include "frag_support.h"

namespace fragtest {

route_double& routes()
{
    static route_double r;
    return r;
}

}  // namespace fragtest

using namespace orvek;

extern "C" netns_route* __wrap__ZN5orvek9net_routeEPKNS_3netE(const struct net*) { return &fragtest::routes().state; }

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
