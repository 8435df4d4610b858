// Socket helpers: lookups, casts, assignment, cookies, socket options,
// callback flags, TCP header options and SYN cookies.
//
// TODO(interim): no helper is offered yet (see filter_protos.cpp).
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {



}  // namespace orvek
