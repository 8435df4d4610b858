// TODO(interim): the route attribute writers of the link-message code, the
// least the IPv4 route messages need until that code exists. No
// congestion-control algorithm has a name yet, so metric 16 is never put.
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The 32-byte cache-information record of attribute 12.
struct rta_cacheinfo {
    u32 rta_clntref;
    u32 rta_lastuse;
    s32 rta_expires;
    u32 rta_error;
    u32 rta_used;
    u32 rta_id;
    u32 rta_ts;
    u32 rta_tsage;
};
static_assert(sizeof(rta_cacheinfo) == 32);

}  // namespace

int rtnl_put_cacheinfo(sk_buff* skb, dst_entry* dst, u32 id, long expires, u32 error)
{
    rta_cacheinfo ci = {};
    if (dst) {
        ci.rta_clntref = rcuref_read(&dst->refs);
        long idle = long(jiffies - dst->last_use);
        ci.rta_lastuse = u32(jiffies_to_clock_t(idle > 0 ? (unsigned long)idle : 0));
        ci.rta_used = u32(dst->use_count);
    }
    if (expires) {
        unsigned long mag = jiffies_to_clock_t((unsigned long)(expires < 0 ? -expires : expires));
        if (mag > 2147483647UL)
            mag = 2147483647UL;
        ci.rta_expires = expires < 0 ? -s32(mag) : s32(mag);
    }
    ci.rta_error = error;
    ci.rta_id = id;
    return nla_put(skb, 12, sizeof(ci), &ci);
}

int rtnetlink_put_metrics(sk_buff* skb, u32* metrics)
{
    if (metrics == dst_default_metrics.metrics)
        return 0;
    nlattr* mx = nla_nest_start_noflag(skb, 8);
    if (!mx)
        return -ENOBUFS;
    bool any = false;
    for (int i = 0; i < 17; i++) {
        if (!metrics[i])
            continue;
        if (i == 15)
            continue;  // the congestion-control name: no algorithm has one yet
        u32 val = metrics[i];
        if (i == 11) {
            val &= 0xF;
            if (!val)
                continue;
        }
        any = true;
        if (nla_put_u32(skb, i + 1, val)) {
            nla_nest_cancel(skb, mx);
            return -EMSGSIZE;
        }
    }
    if (!any) {
        nla_nest_cancel(skb, mx);
        return 0;
    }
    return nla_nest_end(skb, mx);
}

}  // namespace orvek
