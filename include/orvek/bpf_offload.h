// Device binding and offload of programs and maps: the registry of
// devices that offload devices (drivers) register, the program and map
// records bound to them, and the calls of loading, the verifier and the
// map layer. RTNL comes before bpf_devs_lock, which guards the registry
// and every binding.
#pragma once

#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>

namespace orvek {

struct bpf_offload_dev;
struct net_device;

// A driver's hooks for bound programs.
struct bpf_prog_offload_ops {
    int (*insn_hook)(bpf_verifier_env* env, int insn_idx, int prev_insn_idx);
    int (*finalize)(bpf_verifier_env* env);
    int (*replace_insn)(bpf_verifier_env* env, u32 off, bpf_insn* insn);
    int (*remove_insns)(bpf_verifier_env* env, u32 off, u32 cnt);
    int (*prepare)(bpf_prog* prog);
    int (*translate)(bpf_prog* prog);
    void (*destroy)(bpf_prog* prog);
};

// A driver's element operations of offloaded maps.
struct bpf_map_dev_ops {
    int (*map_get_next_key)(struct bpf_offloaded_map* map, void* key, void* next_key);
    int (*map_lookup_elem)(struct bpf_offloaded_map* map, void* key, void* value);
    int (*map_update_elem)(struct bpf_offloaded_map* map, void* key, void* value, u64 flags);
    int (*map_delete_elem)(struct bpf_offloaded_map* map, void* key);
};

struct bpf_offloaded_map {
    bpf_map map;
    net_device* netdev;  // none once the device went away
    const bpf_map_dev_ops* dev_ops;
    void* dev_priv;
    list_head offloads;
};

// The binding of a program to a device (the program's offload field).
struct bpf_prog_offload {
    bpf_prog* prog;
    net_device* netdev;
    bpf_offload_dev* offdev;  // null for a device-bound-only binding
    void* dev_priv;
    list_head offloads;
    bool dev_state;     // the driver's prepare hook succeeded
    bool opt_failed;    // an instruction rewrite hook failed or was missing
    void* jited_image;  // the driver's translation, reported by the info query
    u32 jited_len;
};

// The operations of an offloaded program (it has no test run).
extern const bpf_prog_ops bpf_offload_prog_ops;

ORVEK_C_BEGIN
// The entry of an offloaded program: it never runs on the host, so a call
// is warned about and answers 0.
unsigned bpf_prog_warn_on_exec(const void* ctx, const bpf_insn* insn);

bpf_offload_dev* bpf_offload_dev_create(const bpf_prog_offload_ops* ops, void* priv);
void bpf_offload_dev_destroy(bpf_offload_dev* offdev);
void* bpf_offload_dev_priv(bpf_offload_dev* offdev);
int bpf_offload_dev_netdev_register(bpf_offload_dev* offdev, net_device* netdev);
void bpf_offload_dev_netdev_unregister(bpf_offload_dev* offdev, net_device* netdev);
bool bpf_offload_dev_match(bpf_prog* prog, net_device* netdev);

int bpf_prog_dev_bound_init(bpf_prog* prog, union bpf_attr* attr);
int bpf_prog_dev_bound_inherit(bpf_prog* new_prog, bpf_prog* old_prog);
int bpf_prog_offload_compile(bpf_prog* prog);
void bpf_prog_dev_bound_destroy(bpf_prog* prog);
int bpf_prog_offload_info_fill(bpf_prog_info* info, bpf_prog* prog);

int bpf_prog_offload_verifier_prep(bpf_prog* prog);
int bpf_prog_offload_verify_insn(bpf_verifier_env* env, int insn_idx, int prev_insn_idx);
int bpf_prog_offload_finalize(bpf_verifier_env* env);
void bpf_prog_offload_replace_insn(bpf_verifier_env* env, u32 off, bpf_insn* insn);
void bpf_prog_offload_remove_insns(bpf_verifier_env* env, u32 off, u32 cnt);
bool bpf_offload_prog_map_match(bpf_prog* prog, bpf_map* map);
bool bpf_prog_dev_bound_match(const bpf_prog* lhs, const bpf_prog* rhs);
int bpf_dev_bound_kfunc_check(struct bpf_verifier_log* log, bpf_prog_aux* prog_aux);
void* bpf_dev_bound_resolve_kfunc(bpf_prog* prog, u32 func_id);

bpf_map* bpf_map_offload_map_alloc(union bpf_attr* attr);
void bpf_map_offload_map_free(bpf_map* map);
u64 bpf_map_offload_map_mem_usage(const bpf_map* map);
int bpf_map_offload_lookup_elem(bpf_map* map, void* key, void* value);
int bpf_map_offload_update_elem(bpf_map* map, void* key, void* value, u64 flags);
int bpf_map_offload_delete_elem(bpf_map* map, void* key);
int bpf_map_offload_get_next_key(bpf_map* map, void* key, void* next_key);
int bpf_map_offload_info_fill(bpf_map_info* info, bpf_map* map);

void bpf_dev_bound_netdev_unregister(net_device* dev);
ORVEK_C_END

inline bool bpf_map_is_offloaded(const bpf_map* map) { return map->ops == &bpf_map_offload_ops; }
inline bpf_offloaded_map* map_to_offmap(bpf_map* map) { return container_of(map, bpf_offloaded_map, map); }

}  // namespace orvek
