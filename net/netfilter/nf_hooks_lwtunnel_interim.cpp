// TODO(interim): the net/netfilter/nf_hooks_lwtunnel sysctl comes with the
// netfilter route helpers; until then there is nothing to register.
#include "nf_internals.h"

namespace orvek {

int netfilter_lwtunnel_init() { return 0; }
void netfilter_lwtunnel_fini() {}

}  // namespace orvek
