// struct_ops: tables of kernel callbacks that BPF programs implement,
// described by descriptors of the subsystems that take them (the TCP
// congestion control, the test descriptor). Without kernel BTF no
// descriptor is found, so struct_ops maps and links are refused.
#pragma once

#include <orvek/bpf_jit.h>

namespace orvek {

struct bpf_verifier_ops;
struct bpf_verifier_log;
struct bpf_reg_state;
struct btf_member;
struct bpf_tramp_links;

constexpr int BPF_STRUCT_OPS_MAX_NR_MEMBERS = 64;

struct bpf_struct_ops {
    const bpf_verifier_ops* verifier_ops;
    int (*init)(struct btf* btf);
    int (*check_member)(const btf_type* t, const btf_member* member, const bpf_prog* prog);
    int (*init_member)(const btf_type* t, const btf_member* member, void* kdata, const void* udata);
    int (*reg)(void* kdata);
    void (*unreg)(void* kdata);
    int (*update)(void* kdata, void* old_kdata);
    int (*validate)(void* kdata);
    const btf_type* type;
    const btf_type* value_type;
    const char* name;
    btf_func_model func_models[BPF_STRUCT_OPS_MAX_NR_MEMBERS];
    u32 type_id;
    u32 value_id;
};

ORVEK_C_BEGIN
const bpf_struct_ops* bpf_struct_ops_find(u32 type_id);
int bpf_struct_ops_link_create(union bpf_attr* attr);
bool bpf_struct_ops_get(const void* kdata);
void bpf_struct_ops_put(const void* kdata);
int bpf_struct_ops_prepare_trampoline(bpf_tramp_links* tlinks, bpf_tramp_link* link, const btf_func_model* model,
                                      void* image, void* image_end);
// The test descriptor ("bpf_dummy_ops").
extern const bpf_struct_ops bpf_bpf_dummy_ops;
extern const bpf_verifier_ops bpf_struct_ops_verifier_ops;
extern const bpf_prog_ops bpf_struct_ops_prog_ops;
ORVEK_C_END

}  // namespace orvek
