// The reuseport socket array (type 20): sockets of reuseport groups for
// selection programs, each back-linked from its user-data word.
//
// TODO(interim): the type is empty (creation refused) and the system-call
// routines fail (-ENOTSUPP).
#include <orvek/bpf_map_types.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_map_ops reuseport_array_ops = {};

int bpf_fd_reuseport_array_lookup_elem(bpf_map*, void*, void*) { return -ENOTSUPP; }

int bpf_fd_reuseport_array_update_elem(bpf_map*, void*, void*, u64) { return -ENOTSUPP; }

}  // namespace orvek
