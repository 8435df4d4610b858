// The IPv4 route cache calls other IPv4 code makes.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct net;

ORVEK_C_BEGIN
// Invalidates every cached IPv4 route of the namespace.
void rt_cache_flush(struct net* net);
ORVEK_C_END

}  // namespace orvek
