// TCP services used outside TCP: congestion-control algorithms by name.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct net;

constexpr unsigned TCP_CA_NAME_MAX = 16;
constexpr u32 TCP_CA_UNSPEC = 0;

ORVEK_C_BEGIN
// The key of the registered algorithm of that name (*ecn_ca: whether it
// needs ECN), or TCP_CA_UNSPEC when none is registered under it.
u32 tcp_ca_get_key_by_name(struct net* net, const char* name, bool* ecn_ca);
ORVEK_C_END

}  // namespace orvek
