// Route metrics as the transports read them: a metric's value and lock bit,
// the route's MTU and advertised MSS, its feature bits. A metric of 0 means
// not set; a set lock bit means the route fixes the value and the transport
// must not learn its own.
#pragma once

#include <orvek/dst.h>
#include <orvek/ip_fib.h>
#include <orvek/jiffies.h>
#include <orvek/types.h>

namespace orvek {

// Metric number metric (RTAX_*) of the route.
inline u32 dst_metric(const dst_entry* dst, int metric) { return dst_metric_raw(dst, unsigned(metric)); }
inline bool dst_metric_locked(const dst_entry* dst, int metric)
{
    return dst_metric(dst, RTAX_LOCK) & (1u << metric);
}
// Feature bits (RTAX_FEATURE_*, DST_FEATURE_ECN_CA) set on the route.
inline u32 dst_feature(const dst_entry* dst, u32 feature) { return dst_metric(dst, RTAX_FEATURES) & feature; }
inline unsigned int dst_mtu(const dst_entry* dst) { return dst->family_ops->mtu(dst); }
// The advertised-MSS metric, or the family's default for the route.
inline u32 dst_metric_advmss(const dst_entry* dst)
{
    u32 advmss = dst_metric(dst, RTAX_ADVMSS);
    return advmss ? advmss : dst->family_ops->default_advmss(dst);
}
// A metric given in milliseconds, in jiffies.
inline unsigned long dst_metric_rtt(const dst_entry* dst, int metric)
{
    return msecs_to_jiffies(dst_metric(dst, metric));
}

}  // namespace orvek
