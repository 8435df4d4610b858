// Tunnel and packet metadata helpers, transform states, event output,
// sk_msg data helpers and the packet dynptr kfuncs.
//
// TODO(interim): no helper is offered yet; the event-output copy copies
// nothing.
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

unsigned long bpf_skb_copy(void*, const void*, unsigned long, unsigned long) { return 0; }

}  // namespace orvek
