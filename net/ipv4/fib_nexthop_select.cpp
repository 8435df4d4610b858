// Path selection over a fib_info's nexthops: hash thresholds from the
// weights of the usable paths, and the preferred source of a result.
#include <orvek/atomic.h>
#include <orvek/ip_fib.h>
#include <orvek/netdevice.h>

#include "fib_lookup.h"

namespace orvek {

void fib_rebalance(fib_info* fi)
{
    if (fib_info_num_path(fi) < 2 || fi->nh)
        return;
    // Paths that are dead, or down while link-down routes are ignored,
    // carry no traffic; the others split the 31-bit hash space by weight.
    auto usable = [fi](const fib_nh_common* nhc) {
        if (nhc->nhc_flags & RTNH_F_DEAD)
            return false;
        if ((nhc->nhc_flags & RTNH_F_LINKDOWN) && net_fib(fi->fib_net)->ignore_routes_with_linkdown)
            return false;
        return true;
    };
    int total = 0;
    for (int i = 0; i < fi->fib_nhs; i++) {
        const fib_nh_common* nhc = &fi->fib_nhv[i].nh_common;
        if (usable(nhc))
            total += nhc->nhc_weight;
    }
    int w = 0;
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh_common* nhc = &fi->fib_nhv[i].nh_common;
        int upper_bound;
        if (!usable(nhc)) {
            upper_bound = -1;
        } else {
            w += nhc->nhc_weight;
            upper_bound = int(((u64(w) << 31) + u64(total) / 2) / u64(total)) - 1;
        }
        atomic_set(&nhc->nhc_upper_bound, upper_bound);
    }
}

be32 fib_info_update_nhc_saddr(struct net* net, fib_nh_common* nhc, unsigned char scope)
{
    // TODO(interim): the source is chosen by the address layer's selection
    // once it exists; until then no nexthop has a cached source.
    (void)scope;
    if (nhc->nhc_family != 2)
        return be32(0);
    fib_nh* nh = container_of(nhc, fib_nh, nh_common);
    nh->nh_saddr = be32(0);
    nh->nh_saddr_genid = net_fib(net)->dev_addr_genid;
    return nh->nh_saddr;
}

be32 fib_result_prefsrc(struct net* net, fib_result* res)
{
    fib_nh_common* nhc = res->nhc;
    if (u32(res->fi->fib_prefsrc))
        return res->fi->fib_prefsrc;
    if (nhc->nhc_family == 2) {
        fib_nh* nh = container_of(nhc, fib_nh, nh_common);
        if (nh->nh_saddr_genid == net_fib(net)->dev_addr_genid)
            return nh->nh_saddr;
    }
    return fib_info_update_nhc_saddr(net, nhc, res->fi->fib_scope);
}

}  // namespace orvek
