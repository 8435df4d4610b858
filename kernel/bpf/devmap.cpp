// Device maps (types 14 and 25): XDP redirect to network devices with
// 16-frame bulk queues per device, broadcast, egress programs, generic
// redirect of packet buffers, and the notifier that drops unregistered
// devices.
//
// TODO(interim): the types are empty (creation refused), so no frame is
// queued (-EINVAL) and there is nothing to flush.
#include <orvek/bpf_map_types.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_map_ops dev_map_ops = {};
const bpf_map_ops dev_map_hash_ops = {};

int dev_xdp_enqueue(net_device*, xdp_frame*, net_device*) { return -EINVAL; }

int dev_map_enqueue(bpf_dtab_netdev*, xdp_frame*, net_device*) { return -EINVAL; }

int dev_map_enqueue_multi(xdp_frame*, net_device*, bpf_map*, bool) { return -EINVAL; }

int dev_map_generic_redirect(bpf_dtab_netdev*, sk_buff*, bpf_prog*) { return -EINVAL; }

int dev_map_redirect_multi(net_device*, sk_buff*, bpf_prog*, bpf_map*, bool) { return -EINVAL; }

void __dev_flush() {}

}  // namespace orvek
