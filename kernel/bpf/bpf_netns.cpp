// The per-namespace program hooks: the flow dissector (direct or one link)
// and socket lookup (up to 64 links), with their links of type 5, the
// root/child conflict of the flow dissector, and the detach of a namespace
// that goes away.
//
// TODO(interim): nothing can be attached (-EINVAL).
#include <orvek/errno.h>
#include <orvek/netns_bpf.h>

namespace orvek {

constinit static_key bpf_sk_lookup_enabled = {};

int netns_bpf_prog_attach(const union bpf_attr*, bpf_prog*) { return -EINVAL; }

int netns_bpf_prog_detach(const union bpf_attr*, u32) { return -EINVAL; }

int netns_bpf_prog_query(const union bpf_attr*, union bpf_attr*) { return -EINVAL; }

int netns_bpf_link_create(const union bpf_attr*, bpf_prog*) { return -EINVAL; }

}  // namespace orvek
