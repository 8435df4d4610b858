// Device binding and offload: the registry of devices of offload devices,
// programs bound to a device (and compiled by its driver when offloaded),
// offloaded maps with the driver's element operations, and the hooks of
// loading, the verifier and the map layer.
//
// TODO(interim): no device is registered: binding a program refuses
// (-EINVAL), nothing matches, and the offload hooks answer -ENODEV.
#include <orvek/bpf_offload.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_map_ops bpf_map_offload_ops = {};

bpf_offload_dev* bpf_offload_dev_create(const bpf_prog_offload_ops*, void*) { return ERR_PTR<bpf_offload_dev>(-ENOMEM); }

void bpf_offload_dev_destroy(bpf_offload_dev*) {}

void* bpf_offload_dev_priv(bpf_offload_dev*) { return nullptr; }

int bpf_offload_dev_netdev_register(bpf_offload_dev*, net_device*) { return -ENODEV; }

void bpf_offload_dev_netdev_unregister(bpf_offload_dev*, net_device*) {}

bool bpf_offload_dev_match(bpf_prog* prog, net_device* netdev)
{
    return bpf_prog_is_dev_bound(prog->aux) && prog->aux->offload && prog->aux->offload->netdev == netdev;
}

int bpf_prog_dev_bound_init(bpf_prog*, union bpf_attr*) { return -EINVAL; }

int bpf_prog_dev_bound_inherit(bpf_prog*, bpf_prog*) { return -EINVAL; }

int bpf_prog_offload_compile(bpf_prog*) { return -ENODEV; }

void bpf_prog_dev_bound_destroy(bpf_prog*) {}

int bpf_prog_offload_info_fill(bpf_prog_info*, bpf_prog*) { return -ENODEV; }

int bpf_prog_offload_verifier_prep(bpf_prog*) { return -ENODEV; }

int bpf_prog_offload_verify_insn(bpf_verifier_env*, int, int) { return -ENODEV; }

int bpf_prog_offload_finalize(bpf_verifier_env*) { return -ENODEV; }

void bpf_prog_offload_replace_insn(bpf_verifier_env*, u32, bpf_insn*) {}

void bpf_prog_offload_remove_insns(bpf_verifier_env*, u32, u32) {}

bool bpf_offload_prog_map_match(bpf_prog*, bpf_map*) { return false; }

bool bpf_prog_dev_bound_match(const bpf_prog* lhs, const bpf_prog* rhs)
{
    return !bpf_prog_is_dev_bound(lhs->aux) && !bpf_prog_is_dev_bound(rhs->aux);
}

int bpf_dev_bound_kfunc_check(bpf_verifier_log*, bpf_prog_aux*) { return -EINVAL; }

void* bpf_dev_bound_resolve_kfunc(bpf_prog*, u32) { return nullptr; }

bpf_map* bpf_map_offload_map_alloc(union bpf_attr*) { return ERR_PTR<bpf_map>(-EINVAL); }

void bpf_map_offload_map_free(bpf_map*) {}

u64 bpf_map_offload_map_mem_usage(const bpf_map*) { return 0; }

int bpf_map_offload_lookup_elem(bpf_map*, void*, void*) { return -ENODEV; }

int bpf_map_offload_update_elem(bpf_map*, void*, void*, u64) { return -ENODEV; }

int bpf_map_offload_delete_elem(bpf_map*, void*) { return -ENODEV; }

int bpf_map_offload_get_next_key(bpf_map*, void*, void*) { return -ENODEV; }

int bpf_map_offload_info_fill(bpf_map_info*, bpf_map*) { return -ENODEV; }

void bpf_dev_bound_netdev_unregister(net_device*) {}

}  // namespace orvek
