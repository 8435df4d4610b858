// TODO(interim): the network-namespace start-up before that code exists.
#include <orvek/net_namespace.h>

namespace orvek {

[[gnu::weak]] void net_ns_init() {}

}  // namespace orvek
