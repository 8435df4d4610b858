// The helper sets of the network program types, layered over the socket
// base set and the generic set.
//
// TODO(interim): the socket base set answers no helper.
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_func_proto* bpf_sk_base_func_proto(u32) { return nullptr; }

const bpf_func_proto* bpf_get_skb_set_tunnel_proto(u32) { return nullptr; }

bool bpf_helper_changes_pkt_data(u32) { return false; }

}  // namespace orvek
