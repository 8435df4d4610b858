// TODO(interim): the network-namespace start-up before that code exists. The
// namespace code's own definition replaces this file.
#include <orvek/net_namespace.h>

namespace orvek {

void net_ns_init() {}

}  // namespace orvek
