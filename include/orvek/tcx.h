// The traffic-control program hooks of a device (tcx): a multi-program
// array per direction, attached directly or through links of type 11, run
// by the device's receive and transmit paths before the classifier step.
// Every operation takes RTNL itself except tcx_uninstall, whose caller
// holds it.
#pragma once

#include <orvek/bpf_mprog.h>

namespace orvek {

struct net_device;
struct mini_qdisc;

// One hook of one device, allocated on first attach.
struct tcx_hook {
    struct mini_qdisc* mini_qdisc;  // RCU: the classifier list of a clsact-style qdisc, or none
    bpf_mprog_control control;
    bool mini_qdisc_active;
    rcu_head rcu;
};

struct tcx_link {
    bpf_link link;
    net_device* dev;  // none once detached
    u32 attach_type;  // BPF_TCX_INGRESS or BPF_TCX_EGRESS
};

// The hook record behind an active generation.
inline tcx_hook* tcx_hook_from_entry(bpf_mprog_entry* entry)
{
    return container_of(entry->control, tcx_hook, control);
}

ORVEK_C_BEGIN
int tcx_prog_attach(const union bpf_attr* attr, bpf_prog* prog);
int tcx_prog_detach(const union bpf_attr* attr, bpf_prog* prog);
int tcx_prog_query(const union bpf_attr* attr, union bpf_attr* uattr);
int tcx_link_attach(const union bpf_attr* attr, bpf_prog* prog);
void tcx_uninstall(net_device* dev, bool ingress);
ORVEK_C_END

}  // namespace orvek
