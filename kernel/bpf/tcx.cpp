// The traffic-control program hooks of devices (tcx): attach, detach and
// query at ingress and egress, links of type 11, and the removal of a
// device's programs at unregistration.
//
// TODO(interim): nothing can be attached (-EINVAL), so a device has nothing
// to remove.
#include <orvek/errno.h>
#include <orvek/tcx.h>

namespace orvek {

int tcx_prog_attach(const union bpf_attr*, bpf_prog*) { return -EINVAL; }

int tcx_prog_detach(const union bpf_attr*, bpf_prog*) { return -EINVAL; }

int tcx_prog_query(const union bpf_attr*, union bpf_attr*) { return -EINVAL; }

int tcx_link_attach(const union bpf_attr*, bpf_prog*) { return -EINVAL; }

void tcx_uninstall(net_device*, bool) {}

}  // namespace orvek
