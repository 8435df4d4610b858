// Socket maps (types 15 and 18): sockets held in arrays and hashes with
// their verdict programs, redirects between sockets, and the "sockmap"
// iterator.
//
// TODO(interim): the types are empty (creation refused) and no program
// can be attached (-EINVAL).
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_map_ops sock_map_ops = {};
const bpf_map_ops sock_hash_ops = {};

int sock_map_get_from_fd(const union bpf_attr*, bpf_prog*) { return -EINVAL; }

int sock_map_prog_detach(const union bpf_attr*, u32) { return -EINVAL; }

int sock_map_bpf_prog_query(const union bpf_attr*, union bpf_attr*) { return -EINVAL; }

int sock_map_update_elem_sys(bpf_map*, void*, void*, u64) { return -EOPNOTSUPP; }

}  // namespace orvek
