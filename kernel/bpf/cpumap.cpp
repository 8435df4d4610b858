// CPU maps (type 16): XDP redirect to a kernel thread per entry
// ("cpumap/%d/map:%d") through a ring of frames and packet buffers.
//
// TODO(interim): the type is empty (creation refused), so no frame is
// queued (-ENOSPC) and there is nothing to flush.
#include <orvek/bpf_map_types.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_map_ops cpu_map_ops = {};

int cpu_map_enqueue(bpf_cpu_map_entry*, xdp_frame*, net_device*) { return -ENOSPC; }

int cpu_map_generic_redirect(bpf_cpu_map_entry*, sk_buff*) { return -ENOSPC; }

void __cpu_map_flush() {}

}  // namespace orvek
