// struct_ops maps (type 26) and links (type 9): the descriptors of the
// subsystems that take tables of BPF callbacks, the map that holds one
// table with its member links and trampolines, registration, and the links
// that attach a table.
//
// TODO(interim): no descriptor is found (there is no kernel BTF), so the
// map is refused at allocation (-ENOTSUPP) and links at creation
// (-EINVAL).
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_struct_ops.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

namespace {

int bpf_struct_ops_map_alloc_check(union bpf_attr*) { return -EINVAL; }
bpf_map* bpf_struct_ops_map_alloc(union bpf_attr*) { return ERR_PTR<bpf_map>(-ENOTSUPP); }
void bpf_struct_ops_map_free(bpf_map*) {}
u64 bpf_struct_ops_map_mem_usage(const bpf_map*) { return 0; }

}  // namespace

const bpf_map_ops bpf_struct_ops_map_ops = {
    .map_alloc_check = bpf_struct_ops_map_alloc_check,
    .map_alloc = bpf_struct_ops_map_alloc,
    .map_free = bpf_struct_ops_map_free,
    .map_mem_usage = bpf_struct_ops_map_mem_usage,
};

const bpf_verifier_ops bpf_struct_ops_verifier_ops = {};
const bpf_prog_ops bpf_struct_ops_prog_ops = {};

const bpf_struct_ops* bpf_struct_ops_find(u32) { return nullptr; }

int bpf_struct_ops_map_sys_lookup_elem(bpf_map*, void*, void*) { return -ENOENT; }

int bpf_struct_ops_link_create(union bpf_attr*) { return -EINVAL; }

bool bpf_struct_ops_get(const void*) { return false; }

void bpf_struct_ops_put(const void*) {}

int bpf_struct_ops_prepare_trampoline(bpf_tramp_links*, bpf_tramp_link*, const btf_func_model*, void*, void*)
{
    return -ENOTSUPP;
}

}  // namespace orvek
