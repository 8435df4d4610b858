// Counter helpers shared by the pause, FEC, MAC-merge and statistics
// messages: marking counters not reported, and writing one that is.
#pragma once

#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/nlattr.h>

namespace orvek {

// Sets n consecutive counters to "not reported".
inline void ethtool_stats_init(u64* stats, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        stats[i] = ETHTOOL_STAT_NOT_SET;
}

// Writes a counter as a u64 attribute; a counter not reported is left out
// (0). -EMSGSIZE when the message has no room.
inline int ethtool_put_stat(sk_buff* skb, u64 val, int attrtype, int padtype)
{
    if (val == ETHTOOL_STAT_NOT_SET)
        return 0;
    return nla_put_u64_64bit(skb, attrtype, val, padtype) ? -EMSGSIZE : 0;
}

}  // namespace orvek
