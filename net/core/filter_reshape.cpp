// Packet reshaping helpers: head, tail and room changes, IPv4/IPv6
// translation and VLAN tags.
//
// TODO(interim): no helper is offered yet (see filter_protos.cpp).
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {



}  // namespace orvek
