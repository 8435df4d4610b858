// The FIB lookup helpers of packet and XDP programs over IPv4 and IPv6.
//
// TODO(interim): no helper is offered yet (see filter_protos.cpp).
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {



}  // namespace orvek
