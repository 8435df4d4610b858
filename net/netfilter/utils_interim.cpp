// TODO(interim): re-routing a re-injected packet comes with the netfilter
// route helpers and the IPv4 output route lookup; until then a packet keeps
// the route it was queued with.
#include <orvek/netfilter.h>

namespace orvek {

int nf_reroute(sk_buff*, nf_queue_entry*) { return 0; }

}  // namespace orvek
