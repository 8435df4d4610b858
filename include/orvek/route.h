// The IPv4 route cache calls other IPv4 code makes.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct net;

struct nla_policy;

ORVEK_C_BEGIN
// Invalidates every cached IPv4 route of the namespace.
void rt_cache_flush(struct net* net);
// The attribute policy of IPv4 route messages (types 0 to 30).
extern const nla_policy rtm_ipv4_policy[31];
ORVEK_C_END

}  // namespace orvek
