// Path selection over a fib_info's nexthops: hash thresholds from the
// weights of the usable paths, and the preferred source of a result.
#include <orvek/atomic.h>
#include <orvek/inetdevice.h>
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
        if (nhc->nhc_flags & RTNH_F_LINKDOWN) {
            const in_device* in_dev = nhc->nhc_dev ? __in_dev_get_rtnl(nhc->nhc_dev) : nullptr;
            if (in_dev && IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev))
                return false;
        }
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
    if (nhc->nhc_family != 2 || !nhc->nhc_dev)
        return be32(0);
    fib_nh* nh = container_of(nhc, fib_nh, nh_common);
    be32 saddr = inet_select_addr(nhc->nhc_dev, nhc->nhc_gw.ipv4, scope);
    WRITE_ONCE(nh->nh_saddr, saddr);
    WRITE_ONCE(nh->nh_saddr_genid, READ_ONCE(net_fib(net)->dev_addr_genid));
    return saddr;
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
