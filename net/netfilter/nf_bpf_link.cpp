// The BPF netfilter link: a netfilter program registered as a hook of kind
// BPF through BPF_LINK_CREATE.
//
// TODO(interim): the link is refused (-EINVAL); no netfilter program can be
// loaded in this build.
#include <orvek/errno.h>
#include <orvek/netfilter.h>

namespace orvek {

int bpf_nf_link_attach(const union bpf_attr*, bpf_prog*) { return -EINVAL; }

}  // namespace orvek
