// The iterator framework: iterator links (type 4) and "bpf_iter" files
// that run a program over a target's objects through a sequence file, the
// read loop with its limits, and the loop helpers bpf_loop and
// bpf_for_each_map_elem with the number iterator kfuncs.
//
// TODO(interim): no iterator program can be loaded in this build and the
// links and files are not built: link creation and new files are refused
// (-EINVAL) and the loop helpers fail (-EINVAL). Target registration and
// walks set up by their callers stay in bpf_iter_interim.cpp.
#include <orvek/bpf.h>
#include <orvek/bpf_protos.h>
#include <orvek/errno.h>
#include <orvek/fs.h>

namespace orvek {

const file_operations bpf_iter_fops = {};

const bpf_func_proto bpf_loop_proto = {};
const bpf_func_proto bpf_for_each_map_elem_proto = {};

bool bpf_iter_prog_supported(bpf_prog*) { return false; }

int bpf_iter_link_attach(const union bpf_attr*, bpfptr, bpf_prog*) { return -EINVAL; }

bool bpf_link_is_iter(bpf_link*) { return false; }

int bpf_iter_new_fd(bpf_link*) { return -EINVAL; }

u64 bpf_loop(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

u64 bpf_for_each_map_elem(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

}  // namespace orvek
