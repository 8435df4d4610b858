// The BPF type format: loaded BTF objects with their ids, descriptors
// ("btf") and queries, the type lookups everyone uses, value printing, the
// special fields of map values, the struct walk behind typed pointers,
// function prototypes, kfunc id sets and CO-RE relocations.
//
// Loaded objects are immutable and read without locks; an object lives as
// long as its references and is freed after an RCU grace period. The
// image carries no BTF of its own, so the kernel's object is never present
// and what needs it takes its "absent" path.
#pragma once

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/refcount.h>

namespace orvek {

struct bpf_verifier_log;
struct bpf_verifier_env;
struct bpf_reg_state;
struct bpf_insn_access_aux;
struct btf_kfunc_set_tab;
struct btf_id_dtor_kfunc_tab;
struct btf_struct_metas;

// A loaded BTF object.
struct btf {
    void* data;
    const btf_type** types;
    u32* resolved_ids;
    u32* resolved_sizes;
    const char* strings;
    void* nohdr_data;
    btf_header hdr;
    u32 nr_types;  // void included
    u32 types_size;
    u32 data_size;
    refcount_t refcnt;
    u32 id;  // 0 until published and after withdrawal
    rcu_head rcu;
    btf_kfunc_set_tab* kfunc_set_tab;
    btf_id_dtor_kfunc_tab* dtor_kfunc_tab;
    btf_struct_metas* struct_meta_tab;
    struct btf* base_btf;
    u32 start_id;
    u32 start_str_off;
    char name[60];
    bool kernel_btf;
};

// A struct that contains a special struct as a direct member.
struct btf_struct_meta {
    u32 btf_id;
    btf_record* record;
};
struct btf_struct_metas {
    u32 cnt;
    btf_struct_meta types[];
};

inline u32 btf_kind(const btf_type* t) { return (t->info >> 24) & 0x1f; }
inline u16 btf_vlen(const btf_type* t) { return u16(t->info & 0xffff); }
inline bool btf_kind_flag(const btf_type* t) { return t->info >> 31; }

ORVEK_C_BEGIN
// ---- Loading, objects, ids ------------------------------------------------------------------------

int btf_new_fd(const union bpf_attr* attr, bpfptr uattr, u32 uattr_size);
int btf_alloc_id(struct btf* btf);
void btf_get(struct btf* btf);
void btf_put(struct btf* btf);
struct btf* btf_get_by_fd(int fd);
int btf_get_fd_by_id(u32 id);
int btf_get_info_by_fd(const struct btf* btf, const union bpf_attr* attr, union bpf_attr* uattr);
u32 btf_obj_id(const struct btf* btf);
bool btf_is_kernel(const struct btf* btf);
bool btf_is_module(const struct btf* btf);
module* btf_try_get_module(const struct btf* btf);
// The file operations of "btf" descriptors.
extern const file_operations btf_fops;

// ---- Lookups -------------------------------------------------------------------------------------

const btf_type* btf_type_by_id(const struct btf* btf, u32 type_id);
u32 btf_nr_types(const struct btf* btf);
const char* btf_name_by_offset(const struct btf* btf, u32 offset);
const char* __btf_name_by_offset(const struct btf* btf, u32 offset);
const char* btf_type_str(const btf_type* t);
bool btf_type_is_void(const btf_type* t);
s32 btf_find_by_name_kind(const struct btf* btf, const char* name, u8 kind);
bool btf_type_int_is_regular(const btf_type* t);
const btf_type* btf_type_id_size(const struct btf* btf, u32* type_id, u32* ret_size);
const btf_type* btf_type_id_resolve(const struct btf* btf, u32* type_id);
const btf_type* btf_resolve_size(const struct btf* btf, const btf_type* type, u32* type_size);
int __get_type_size(struct btf* btf, u32 btf_id, const btf_type** ret_type);
const btf_type* btf_type_skip_modifiers(const struct btf* btf, u32 id, u32* res_id);
const btf_type* btf_type_resolve_ptr(const struct btf* btf, u32 id, u32* res_id);
const btf_type* btf_type_resolve_func_ptr(const struct btf* btf, u32 id, u32* res_id);
bool btf_types_are_same(const struct btf* btf1, u32 id1, const struct btf* btf2, u32 id2);

// ---- Value printing ---------------------------------------------------------------------------

void btf_type_seq_show(const struct btf* btf, u32 type_id, void* obj, seq_file* m);
int btf_type_seq_show_flags(const struct btf* btf, u32 type_id, void* obj, seq_file* m, u64 flags);

// ---- Special fields ------------------------------------------------------------------------------

btf_record* btf_parse_fields(const struct btf* btf, const btf_type* t, u32 field_mask, u32 value_size);
int btf_check_and_fixup_fields(const struct btf* btf, btf_record* rec);
int btf_check_type_tags(struct btf* btf, bpf_verifier_log* log);
btf_struct_meta* btf_find_struct_meta(const struct btf* btf, u32 btf_id);
int btf_id_cmp_func(const void* a, const void* b);

// ---- Struct walk and context access ---------------------------------------------------------------

int btf_struct_access(bpf_verifier_log* log, const bpf_reg_state* reg, int off, int size,
                      bpf_access_type atype, u32* next_btf_id, u32* flag, const char** field_name);
bool btf_struct_ids_match(bpf_verifier_log* log, const struct btf* btf, u32 id, int off, const struct btf* need_btf,
                          u32 need_type_id, bool strict);
bool btf_nested_type_is_trusted(bpf_verifier_log* log, const bpf_reg_state* reg, const char* field_name,
                                u32 btf_id, const char* suffix);
bool btf_type_ids_nocast_alias(bpf_verifier_log* log, const struct btf* reg_btf, u32 reg_id, const struct btf* arg_btf,
                               u32 arg_id);
bool btf_ctx_access(int off, int size, bpf_access_type type, const bpf_prog* prog, bpf_insn_access_aux* info);
struct btf* bpf_prog_get_target_btf(const bpf_prog* prog);
const btf_type* btf_get_prog_ctx_type(bpf_verifier_log* log, const struct btf* btf, const btf_type* t,
                                      u32 prog_type, int arg);
int get_kern_ctx_btf_id(bpf_verifier_log* log, u32 prog_type);
// The walk itself: 0 scalar, 1 typed pointer member (its pointee id in
// next_btf_id), 2 nested struct starting at off (its id), or an error.
int btf_struct_walk(bpf_verifier_log* log, const struct btf* btf, const btf_type* t, int off, int size,
                    u32* next_btf_id, u32* flag, const char** field_name);
// Installs the kernel BTF's context conversion union (none clears it).
void btf_set_ctx_conversion_union(const struct btf* btf, const btf_type* t);

// ---- Function prototypes ---------------------------------------------------------------------------

int btf_distill_func_proto(bpf_verifier_log* log, struct btf* btf, const btf_type* func_proto, const char* func_name,
                           btf_func_model* m);
int btf_check_subprog_arg_match(bpf_verifier_env* env, int subprog, bpf_reg_state* regs);
int btf_check_subprog_call(bpf_verifier_env* env, int subprog, bpf_reg_state* regs);
int btf_prepare_func_args(bpf_verifier_env* env, int subprog, bpf_reg_state* regs);
int btf_check_type_match(bpf_verifier_log* log, const bpf_prog* prog, struct btf* btf, const btf_type* t);
ORVEK_C_END

// ---- kfunc id sets -------------------------------------------------------------------------------

enum : u32 {
    KF_ACQUIRE = 0x1,
    KF_RELEASE = 0x2,
    KF_RET_NULL = 0x4,
    KF_TRUSTED_ARGS = 0x10,
    KF_SLEEPABLE = 0x20,
    KF_DESTRUCTIVE = 0x40,
    KF_RCU = 0x80,
    KF_ITER_NEW = 0x100,
    KF_ITER_NEXT = 0x200,
    KF_ITER_DESTROY = 0x400,
};

struct btf_id_flags_pair {
    u32 id;
    u32 flags;
};
struct btf_id_flags_set {
    u32 cnt;
    u32 flags;
    btf_id_flags_pair pairs[];
};

using btf_kfunc_filter_t = int (*)(const bpf_prog* prog, u32 kfunc_id);

struct btf_kfunc_id_set {
    module* owner;
    const btf_id_flags_set* set;
    btf_kfunc_filter_t filter;
};

struct btf_id_dtor_kfunc {
    u32 btf_id;
    u32 kfunc_btf_id;
};

// The destructor table of one BTF object, sorted by btf_id.
struct btf_id_dtor_kfunc_tab {
    u32 cnt;
    btf_id_dtor_kfunc dtors[];
};

// The tracing program type's number in the load request. bpf_abi.h names
// only the program types this build implements; tracing programs are still
// named by the kfunc sets registered for them and by the BTF access and
// attach rules.
constexpr u32 PROG_TYPE_TRACING = 26;

ORVEK_C_BEGIN
int register_btf_kfunc_id_set(u32 prog_type, const btf_kfunc_id_set* kset);
int register_btf_fmodret_id_set(const btf_kfunc_id_set* kset);
int register_btf_id_dtor_kfuncs(const btf_id_dtor_kfunc* dtors, u32 add_cnt, module* owner);
u32* btf_kfunc_id_set_contains(const struct btf* btf, u32 kfunc_btf_id, const bpf_prog* prog);
u32* btf_kfunc_is_modify_return(const struct btf* btf, u32 kfunc_btf_id, const bpf_prog* prog);
void btf_free_kfunc_set_tab(struct btf* btf);
void btf_free_dtor_kfunc_tab(struct btf* btf);
int bpf_find_btf_id(const char* name, u32 kind, struct btf** btf_p);
extern const bpf_func_proto bpf_btf_find_by_name_kind_proto;
u64 bpf_btf_find_by_name_kind(u64 name, u64 name_sz, u64 kind, u64 flags, u64);

// ---- CO-RE relocations -------------------------------------------------------------------------------

struct bpf_core_ctx {
    bpf_verifier_log* log;
    const struct btf* btf;
    u32 insns_left;  // instructions from the relocated one to the program's end
};
int bpf_core_apply(bpf_core_ctx* ctx, const bpf_core_relo* relo, int relo_idx, void* insn);
size_t bpf_core_essential_name_len(const char* name);
ORVEK_C_END

}  // namespace orvek
