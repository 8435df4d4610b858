// TODO(interim): the IPv6 glue of the IPsec layer (its policy and state
// families, the IPv6 tunnel and mode handlers) comes with that layer; until
// then IPv6 routing's start-up finds nothing to set up here.
#include <orvek/xfrm.h>

namespace orvek {

int xfrm6_init() { return 0; }

void xfrm6_fini() {}

}  // namespace orvek
