// The per-namespace program hooks: the flow dissector (one program, direct
// or through one link) and socket lookup (up to 64 links), each run from a
// program array that the packet path reads under RCU. netns_bpf_mutex
// serialises every change and query in all namespaces.
#pragma once

#include <orvek/bpf.h>

namespace orvek {

struct net;

enum netns_bpf_attach_type : int {
    NETNS_BPF_INVALID = -1,
    NETNS_BPF_FLOW_DISSECTOR = 0,
    NETNS_BPF_SK_LOOKUP = 1,
    MAX_NETNS_BPF_ATTACH_TYPE = 2,
};

// A namespace's hooks (a member of the namespace record).
struct netns_bpf {
    bpf_prog_array* run_array[MAX_NETNS_BPF_ATTACH_TYPE];
    bpf_prog* progs[MAX_NETNS_BPF_ATTACH_TYPE];
    list_head links[MAX_NETNS_BPF_ATTACH_TYPE];
};

struct bpf_netns_link {
    bpf_link link;
    u32 netns_type;  // the attach type, 17 or 36
    netns_bpf_attach_type type;
    struct net* net;  // none once detached; no reference held
    list_head node;
};

ORVEK_C_BEGIN
int netns_bpf_prog_attach(const union bpf_attr* attr, bpf_prog* prog);
int netns_bpf_prog_detach(const union bpf_attr* attr, u32 ptype);
int netns_bpf_prog_query(const union bpf_attr* attr, union bpf_attr* uattr);
int netns_bpf_link_create(const union bpf_attr* attr, bpf_prog* prog);
// Counted once per socket-lookup link in any namespace.
extern static_key bpf_sk_lookup_enabled;
ORVEK_C_END

}  // namespace orvek
