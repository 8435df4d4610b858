// struct_ops: tables of kernel callbacks that BPF programs implement,
// described by descriptors of the subsystems that take them (the TCP
// congestion control, the test descriptor). The descriptors' types come
// from the kernel's own BTF; without it no descriptor is found, so
// struct_ops maps and links are refused.
#pragma once

#include <orvek/bpf_jit.h>

namespace orvek {

struct bpf_verifier_ops;
struct bpf_verifier_log;
struct bpf_reg_state;
struct btf_member;

constexpr int BPF_STRUCT_OPS_MAX_NR_MEMBERS = 64;

// Trampoline flag: return what the (only) fentry program returned.
constexpr u32 BPF_TRAMP_F_RET_FENTRY_RET = 1u << 4;

// The programs a trampoline is written for, by kind.
struct bpf_tramp_links {
    bpf_tramp_link* links[BPF_MAX_TRAMP_LINKS];
    int nr_links;
};

struct bpf_struct_ops {
    const bpf_verifier_ops* verifier_ops;
    int (*init)(struct btf* btf);
    int (*check_member)(const btf_type* t, const btf_member* member, const bpf_prog* prog);
    int (*init_member)(const btf_type* t, const btf_member* member, void* kdata, const void* udata);
    int (*reg)(void* kdata);
    void (*unreg)(void* kdata);
    int (*update)(void* kdata, void* old_kdata);
    int (*validate)(void* kdata);
    // Filled from the kernel BTF each time a different one is in place;
    // type_id 0 while the descriptor is unavailable.
    const btf_type* type;
    const btf_type* value_type;
    const char* name;
    btf_func_model func_models[BPF_STRUCT_OPS_MAX_NR_MEMBERS];
    u32 type_id;
    u32 value_id;
};

// The value of a struct_ops map's module-owner member: the table belongs
// to a map, and holding it means holding the map (bpf_struct_ops_get).
inline module* bpf_struct_ops_owner() { return reinterpret_cast<module*>(~uintptr_t(0)); }

// The states of a struct_ops map's value.
enum bpf_struct_ops_state : u32 {
    BPF_STRUCT_OPS_STATE_INIT = 0,
    BPF_STRUCT_OPS_STATE_INUSE = 1,
    BPF_STRUCT_OPS_STATE_TOBEFREE = 2,
    BPF_STRUCT_OPS_STATE_READY = 3,
};

ORVEK_C_BEGIN
// The descriptor whose table type id is type_id: none for 0 and without
// kernel BTF.
const bpf_struct_ops* bpf_struct_ops_find(u32 type_id);
// The descriptor whose value type id is value_id, likewise.
const bpf_struct_ops* bpf_struct_ops_find_value(u32 value_id);
int bpf_struct_ops_link_create(union bpf_attr* attr);
bool bpf_struct_ops_get(const void* kdata);
void bpf_struct_ops_put(const void* kdata);
// Writes into [image, image_end) a trampoline that enters link's program
// with the arguments of model: its size, or an error.
int bpf_struct_ops_prepare_trampoline(bpf_tramp_links* tlinks, bpf_tramp_link* link, const btf_func_model* model,
                                      void* image, void* image_end);
// The descriptors: the test one ("bpf_dummy_ops") and TCP's congestion
// control ("tcp_congestion_ops").
extern bpf_struct_ops bpf_bpf_dummy_ops;
extern bpf_struct_ops bpf_tcp_congestion_ops;
extern const bpf_verifier_ops bpf_struct_ops_verifier_ops;
extern const bpf_prog_ops bpf_struct_ops_prog_ops;
ORVEK_C_END

}  // namespace orvek
