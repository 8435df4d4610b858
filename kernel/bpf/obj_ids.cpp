// Object ids and information: the id walks of programs, maps, links and
// BTF objects, opening objects by id, the 232-, 88- and 64-byte
// information records with the program's instruction dump for user space,
// the walk helpers of the object iterators, and BPF_TASK_FD_QUERY.
//
// TODO(interim): no object is published yet: the walks find nothing
// (-ENOENT) and information queries are refused (-EINVAL).
#include <orvek/bpf.h>
#include <orvek/errno.h>

namespace orvek {

int bpf_obj_get_next_id(const union bpf_attr*, union bpf_attr*, int) { return -ENOENT; }

bpf_map* bpf_map_get_curr_or_next(u32*) { return nullptr; }

bpf_prog* bpf_prog_get_curr_or_next(u32*) { return nullptr; }

bpf_link* bpf_link_get_curr_or_next(u32*) { return nullptr; }

int bpf_obj_get_info_by_fd(const union bpf_attr*, union bpf_attr*) { return -EINVAL; }

int bpf_prog_get_info_by_fd(file*, bpf_prog*, const union bpf_attr*, union bpf_attr*) { return -EINVAL; }

int bpf_prog_get_fd_by_id(const union bpf_attr*) { return -ENOENT; }

int bpf_map_get_fd_by_id(const union bpf_attr*) { return -ENOENT; }

int bpf_link_get_fd_by_id(const union bpf_attr*) { return -ENOENT; }

int bpf_task_fd_query(const union bpf_attr*, union bpf_attr*) { return -ENOTSUPP; }

}  // namespace orvek
