// The per-namespace program hooks: the flow dissector (one program, direct
// or through one link) and socket lookup (up to 64 links), each run from a
// program array that the packet path reads under RCU. netns_bpf_mutex
// serialises every change and query in all namespaces.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct bpf_prog;
struct bpf_prog_array;
struct static_key;
union bpf_attr;
struct bpf_sk_lookup_kern;
struct sock;

enum netns_bpf_attach_type : int {
    NETNS_BPF_INVALID = -1,
    NETNS_BPF_FLOW_DISSECTOR = 0,
    NETNS_BPF_SK_LOOKUP = 1,
    MAX_NETNS_BPF_ATTACH_TYPE = 2,
};

// A namespace's hooks (a member of the namespace record).
struct netns_bpf {
    bpf_prog_array* run_array[MAX_NETNS_BPF_ATTACH_TYPE];  // RCU; none when empty
    bpf_prog* attached_prog[MAX_NETNS_BPF_ATTACH_TYPE];    // a direct program (flow dissector only)
    list_head link_list[MAX_NETNS_BPF_ATTACH_TYPE];        // links in attach order
};

ORVEK_C_BEGIN
int netns_bpf_prog_attach(const union bpf_attr* attr, bpf_prog* prog);
int netns_bpf_prog_detach(const union bpf_attr* attr, u32 ptype);
int netns_bpf_prog_query(const union bpf_attr* attr, union bpf_attr* uattr);
int netns_bpf_link_create(const union bpf_attr* attr, bpf_prog* prog);
// Registers the per-namespace set-up and pre-exit detach of the hooks.
int netns_bpf_init();
// Runs the namespace's socket-lookup programs in order on ctx (whose
// addresses and ports the caller filled). Stores the selected socket, none,
// or ERR_PTR(-ECONNREFUSED) when the programs drop the packet, in *psk;
// returns the selection's no-reuseport flag.
bool bpf_sk_lookup_run(const struct net* net, bpf_sk_lookup_kern* ctx, struct sock** psk);
// Counted once per socket-lookup link in any namespace.
extern static_key bpf_sk_lookup_enabled;
ORVEK_C_END

}  // namespace orvek
