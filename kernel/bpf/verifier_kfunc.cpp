// kfunc calls: the descriptor tables, the metadata of a call, argument
// kinds and return typing, iterator steps, and the addresses the rewriting
// puts in calls.
//
// A kernel without its own BTF refuses every kfunc call when the calls
// are collected, as does a program not asking for the JIT or a JIT that
// cannot call kernel functions. This image loads no module BTF, so a call
// naming one (a positive offset) ends at the descriptor lookup.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_protos.h>
#include <orvek/bug.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kallsyms.h>
#include <orvek/module.h>
#include <orvek/slab.h>
#include <orvek/sort.h>
#include <orvek/string.h>
#include <orvek/xdp.h>

#include "btf_priv.h"
#include "verifier_internal.h"

namespace orvek {

constexpr u32 MAX_KFUNC_DESCS = 256;
constexpr u32 MAX_KFUNC_BTFS = 256;

struct bpf_kfunc_desc {
    btf_func_model func_model;
    u32 func_id;
    s32 imm;
    u16 offset;
    unsigned long addr;
};

struct bpf_kfunc_desc_tab {
    bpf_kfunc_desc descs[MAX_KFUNC_DESCS];
    u32 nr_descs;
};

struct bpf_kfunc_btf {
    struct btf* btf;
    struct module* mod;
    u16 offset;
};

struct bpf_kfunc_btf_tab {
    bpf_kfunc_btf descs[MAX_KFUNC_BTFS];
    u32 nr_descs;
};

// Order of descriptors while verifying: (func_id, offset).
int kfunc_desc_cmp_by_id_off(const void* a, const void* b)
{
    const auto* d0 = static_cast<const bpf_kfunc_desc*>(a);
    const auto* d1 = static_cast<const bpf_kfunc_desc*>(b);
    if (d0->func_id != d1->func_id)
        return d0->func_id < d1->func_id ? -1 : 1;
    return d0->offset < d1->offset ? -1 : d0->offset > d1->offset;
}

// Order after the immediates are rewritten: (imm as signed, offset).
int kfunc_desc_cmp_by_imm_off(const void* a, const void* b)
{
    const auto* d0 = static_cast<const bpf_kfunc_desc*>(a);
    const auto* d1 = static_cast<const bpf_kfunc_desc*>(b);
    if (d0->imm != d1->imm)
        return d0->imm < d1->imm ? -1 : 1;
    return d0->offset < d1->offset ? -1 : d0->offset > d1->offset;
}

int kfunc_btf_cmp_by_off(const void* a, const void* b)
{
    u16 x = static_cast<const bpf_kfunc_btf*>(a)->offset, y = static_cast<const bpf_kfunc_btf*>(b)->offset;
    return x < y ? -1 : x > y;
}

namespace {

enum special_kfunc : int {
    SK_obj_new_impl,
    SK_obj_drop_impl,
    SK_refcount_acquire_impl,
    SK_list_push_front_impl,
    SK_list_push_back_impl,
    SK_list_pop_front,
    SK_list_pop_back,
    SK_rbtree_add_impl,
    SK_rbtree_remove,
    SK_rbtree_first,
    SK_cast_to_kern_ctx,
    SK_rdonly_cast,
    SK_rcu_read_lock,
    SK_rcu_read_unlock,
    SK_dynptr_from_skb,
    SK_dynptr_from_xdp,
    SK_dynptr_slice,
    SK_dynptr_slice_rdwr,
    SK_dynptr_clone,
    SK_COUNT,
};

const char* const special_kfunc_names[SK_COUNT] = {
    "bpf_obj_new_impl",        "bpf_obj_drop_impl",       "bpf_refcount_acquire_impl",
    "bpf_list_push_front_impl", "bpf_list_push_back_impl", "bpf_list_pop_front",
    "bpf_list_pop_back",       "bpf_rbtree_add_impl",     "bpf_rbtree_remove",
    "bpf_rbtree_first",        "bpf_cast_to_kern_ctx",    "bpf_rdonly_cast",
    "bpf_rcu_read_lock",       "bpf_rcu_read_unlock",     "bpf_dynptr_from_skb",
    "bpf_dynptr_from_xdp",     "bpf_dynptr_slice",        "bpf_dynptr_slice_rdwr",
    "bpf_dynptr_clone",
};

// The BTF id of a special kfunc in the kernel's own BTF (0: not there).
u32 special_kfunc_id(int which)
{
    struct btf* kb = bpf_get_btf_kestrum();
    if (!kb || IS_ERR(kb))
        return 0;
    s32 id = btf_find_by_name_kind(kb, special_kfunc_names[which], BTF_KIND_FUNC);
    return id > 0 ? u32(id) : 0;
}

bool is_kfunc(const bpf_kfunc_call_arg_meta* meta, int which)
{
    return meta->btf && meta->btf == bpf_get_btf_kestrum() && meta->func_id == special_kfunc_id(which);
}

bool is_special_kfunc(const bpf_kfunc_call_arg_meta* meta)
{
    for (int i = 0; i < SK_COUNT; i++)
        if (is_kfunc(meta, i))
            return true;
    return false;
}

bool is_list_api_kfunc(const bpf_kfunc_call_arg_meta* m)
{
    return is_kfunc(m, SK_list_push_front_impl) || is_kfunc(m, SK_list_push_back_impl) ||
           is_kfunc(m, SK_list_pop_front) || is_kfunc(m, SK_list_pop_back);
}

bool is_rbtree_api_kfunc(const bpf_kfunc_call_arg_meta* m)
{
    return is_kfunc(m, SK_rbtree_add_impl) || is_kfunc(m, SK_rbtree_remove) || is_kfunc(m, SK_rbtree_first);
}

void __mark_reg_const_zero(bpf_verifier_env* env, bpf_reg_state* reg)
{
    __mark_reg_known(reg, 0);
    reg->type = SCALAR_VALUE;
    (void)env;
}

// Liveness of an argument register read at a width: 8-byte scalars are
// read whole (a 32-bit definition of them then needs zero extension).
void mark_btf_func_reg_size(bpf_verifier_env* env, u32 regno, u32 reg_size)
{
    bpf_reg_state* reg = &cur_regs(env)[regno];
    if (reg_size == 8) {
        mark_reg_read(env, reg, reg->parent, REG_LIVE_READ64);
        if (reg->subreg_def != DEF_NOT_SUBREG) {
            env->insn_aux_data[reg->subreg_def - 1].zext_dst = true;
            reg->subreg_def = DEF_NOT_SUBREG;
        }
    } else {
        mark_reg_read(env, reg, reg->parent, REG_LIVE_READ32);
    }
}

const char* tstr(const btf_type* t) { return t && btf_kind(t) != BTF_KIND_UNKN ? btf_type_str(t) : "void"; }

const char* type_name(const struct btf* b, const btf_type* t)
{
    const char* n = t ? btf_name_by_offset(b, t->name_off) : nullptr;
    return n ? n : "";
}

bool name_ends_with(const char* name, const char* suffix)
{
    size_t n = strlen(name), s = strlen(suffix);
    return n >= s && !strcmp(name + n - s, suffix);
}

bool is_int_or_enum32(const btf_type* t)
{
    return t && (btf_kind(t) == BTF_KIND_INT || btf_kind(t) == BTF_KIND_ENUM);
}

const char* param_name(const struct btf* b, const btf_param* p)
{
    const char* n = btf_name_by_offset(b, p->name_off);
    return n ? n : "";
}

// ---- Finding the callee's BTF ------------------------------------------------------------------------

struct btf* find_kfunc_desc_btf(bpf_verifier_env* env, s16 offset)
{
    if (offset) {
        if (offset < 0) {
            verbose(env, "negative offset disallowed for kernel module function call\n");
            return static_cast<struct btf*>(ERR_PTR(-EINVAL));
        }
        bpf_kfunc_btf_tab* tab = env->prog->aux->kfunc_btf_tab;
        if (tab)
            for (u32 i = 0; i < tab->nr_descs; i++)
                if (tab->descs[i].offset == u16(offset))
                    return tab->descs[i].btf;
        if (tab && tab->nr_descs == MAX_KFUNC_BTFS) {
            verbose(env, "too many different module BTFs\n");
            return static_cast<struct btf*>(ERR_PTR(-E2BIG));
        }
        if (bpfptr_is_null(env->fd_array)) {
            verbose(env, "kfunc offset > 0 without fd_array is invalid\n");
            return static_cast<struct btf*>(ERR_PTR(-EPROTO));
        }
        s32 fd;
        if (copy_from_bpfptr_offset(&fd, env->fd_array, size_t(offset) * sizeof(fd), sizeof(fd)))
            return static_cast<struct btf*>(ERR_PTR(-EFAULT));
        struct btf* b = btf_get_by_fd(fd);
        if (IS_ERR(b)) {
            verbose(env, "invalid module BTF fd specified\n");
            return b;
        }
        if (!btf_is_module(b)) {
            verbose(env, "BTF fd for kfunc is not a module BTF\n");
            btf_put(b);
            return static_cast<struct btf*>(ERR_PTR(-EINVAL));
        }
        module* mod = btf_try_get_module(b);
        if (!mod) {
            btf_put(b);
            return static_cast<struct btf*>(ERR_PTR(-ENXIO));
        }
        if (!tab) {
            tab = static_cast<bpf_kfunc_btf_tab*>(kzalloc(sizeof(*tab), GFP_KERNEL | __GFP_NOWARN));
            if (!tab) {
                module_put(mod);
                btf_put(b);
                return static_cast<struct btf*>(ERR_PTR(-ENOMEM));
            }
            env->prog->aux->kfunc_btf_tab = tab;
        }
        tab->descs[tab->nr_descs++] = bpf_kfunc_btf{b, mod, u16(offset)};
        sort(tab->descs, tab->nr_descs, sizeof(tab->descs[0]), kfunc_btf_cmp_by_off, nullptr);
        return b;
    }
    struct btf* kb = bpf_get_btf_kestrum();
    if (!kb)
        return static_cast<struct btf*>(ERR_PTR(-ENOENT));
    return kb;
}

bpf_kfunc_desc* find_kfunc_desc(const bpf_prog* prog, u32 func_id, u16 offset)
{
    bpf_kfunc_desc_tab* tab = prog->aux->kfunc_tab;
    if (!tab)
        return nullptr;
    for (u32 i = 0; i < tab->nr_descs; i++)
        if (tab->descs[i].func_id == func_id && tab->descs[i].offset == offset)
            return &tab->descs[i];
    return nullptr;
}

// ---- Metadata ---------------------------------------------------------------------------------------

int fetch_kfunc_meta(bpf_verifier_env* env, const bpf_insn* insn, bpf_kfunc_call_arg_meta* meta,
                     const char** kfunc_name)
{
    if (kfunc_name)
        *kfunc_name = nullptr;
    if (!insn->imm)
        return -EINVAL;
    struct btf* desc_btf = find_kfunc_desc_btf(env, insn->off);
    if (IS_ERR(desc_btf))
        return int(PTR_ERR(desc_btf));
    u32 func_id = u32(insn->imm);
    const btf_type* func = btf_type_by_id(desc_btf, func_id);
    if (!func || btf_kind(func) != BTF_KIND_FUNC)
        return -EINVAL;
    const char* func_name = btf_name_by_offset(desc_btf, func->name_off);
    if (kfunc_name)
        *kfunc_name = func_name;
    const btf_type* func_proto = btf_type_by_id(desc_btf, func->type);
    if (!func_proto || btf_kind(func_proto) != BTF_KIND_FUNC_PROTO)
        return -EINVAL;
    u32* kfunc_flags = btf_kfunc_id_set_contains(desc_btf, func_id, env->prog);
    if (!kfunc_flags)
        return -EACCES;
    memset(meta, 0, sizeof(*meta));
    meta->btf = desc_btf;
    meta->func_id = func_id;
    meta->kfunc_flags = *kfunc_flags;
    meta->func_proto = func_proto;
    meta->func_name = func_name;
    return 0;
}

// ---- Argument kinds ----------------------------------------------------------------------------------

enum kfunc_ptr_arg_type : int {
    KF_ARG_PTR_TO_CTX = 0,
    KF_ARG_PTR_TO_ALLOC_BTF_ID = 1,
    KF_ARG_PTR_TO_REFCOUNTED_KPTR = 2,
    KF_ARG_PTR_TO_DYNPTR = 3,
    KF_ARG_PTR_TO_ITER = 4,
    KF_ARG_PTR_TO_LIST_HEAD = 5,
    KF_ARG_PTR_TO_LIST_NODE = 6,
    KF_ARG_PTR_TO_BTF_ID = 7,
    KF_ARG_PTR_TO_MEM = 8,
    KF_ARG_PTR_TO_MEM_SIZE = 9,
    KF_ARG_PTR_TO_CALLBACK = 10,
    KF_ARG_PTR_TO_RB_ROOT = 11,
    KF_ARG_PTR_TO_RB_NODE = 12,
};

bool is_kfunc_acquire(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_ACQUIRE; }
bool is_kfunc_release(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_RELEASE; }
bool is_kfunc_ret_null(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_RET_NULL; }
bool is_kfunc_trusted_args(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_TRUSTED_ARGS; }
bool is_kfunc_sleepable(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_SLEEPABLE; }
bool is_kfunc_destructive(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_DESTRUCTIVE; }
bool is_kfunc_rcu(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_RCU; }
bool is_iter_kfunc(const bpf_kfunc_call_arg_meta* m)
{
    return m->kfunc_flags & (KF_ITER_NEW | KF_ITER_NEXT | KF_ITER_DESTROY);
}
bool is_iter_next_kfunc(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_ITER_NEXT; }

// Whether the pointee of a parameter is the kernel's struct of that name.
bool is_kfunc_arg_kernel_struct(const struct btf* b, const btf_param* arg, const char* name)
{
    struct btf* kb = bpf_get_btf_kestrum();
    if (!kb || IS_ERR(kb))
        return false;
    s32 kid = btf_find_by_name_kind(kb, name, BTF_KIND_STRUCT);
    if (kid <= 0)
        return false;
    const btf_type* t = btf_type_skip_modifiers(b, arg->type, nullptr);
    if (!t || btf_kind(t) != BTF_KIND_PTR)
        return false;
    u32 res_id = 0;
    if (!btf_type_skip_modifiers(b, t->type, &res_id))
        return false;
    return btf_types_are_same(b, res_id, kb, u32(kid));
}

bool is_kfunc_arg_mem_size(const struct btf* b, const btf_param* arg, const bpf_reg_state* reg)
{
    const btf_type* t = btf_type_skip_modifiers(b, arg->type, nullptr);
    if (!is_int_or_enum32(t) || reg->type != SCALAR_VALUE)
        return false;
    const char* n = param_name(b, arg);
    return name_ends_with(n, "__sz") || name_ends_with(n, "__szk");
}

bool is_sock_family_type(u32 type)
{
    u32 b = base_type(type);
    return b == PTR_TO_SOCKET || b == PTR_TO_SOCK_COMMON || b == PTR_TO_TCP_SOCK || b == PTR_TO_XDP_SOCK;
}

int get_kfunc_ptr_arg_type(bpf_verifier_env* env, bpf_kfunc_call_arg_meta* meta, const btf_type* t,
                           const btf_type* ref_t, const char* ref_tname, const btf_param* args, int argno,
                           int nargs)
{
    u32 regno = u32(argno + 1);
    bpf_reg_state* regs = cur_regs(env);
    bpf_reg_state* reg = &regs[regno];
    bool arg_mem_size = false;

    if (is_kfunc(meta, SK_cast_to_kern_ctx))
        return KF_ARG_PTR_TO_CTX;
    if (btf_get_prog_ctx_type(&env->log, meta->btf, t, resolve_prog_type_dst(env->prog), argno))
        return KF_ARG_PTR_TO_CTX;
    if (name_ends_with(param_name(meta->btf, &args[argno]), "__alloc"))
        return KF_ARG_PTR_TO_ALLOC_BTF_ID;
    if (name_ends_with(param_name(meta->btf, &args[argno]), "__refcounted_kptr"))
        return KF_ARG_PTR_TO_REFCOUNTED_KPTR;
    if (is_kfunc_arg_kernel_struct(meta->btf, &args[argno], "bpf_dynptr"))
        return KF_ARG_PTR_TO_DYNPTR;
    if (argno == 0 && is_iter_kfunc(meta))
        return KF_ARG_PTR_TO_ITER;
    if (is_kfunc_arg_kernel_struct(meta->btf, &args[argno], "bpf_list_head"))
        return KF_ARG_PTR_TO_LIST_HEAD;
    if (is_kfunc_arg_kernel_struct(meta->btf, &args[argno], "bpf_list_node"))
        return KF_ARG_PTR_TO_LIST_NODE;
    if (is_kfunc_arg_kernel_struct(meta->btf, &args[argno], "bpf_rb_root"))
        return KF_ARG_PTR_TO_RB_ROOT;
    if (is_kfunc_arg_kernel_struct(meta->btf, &args[argno], "bpf_rb_node"))
        return KF_ARG_PTR_TO_RB_NODE;
    if (base_type(reg->type) == PTR_TO_BTF_ID || (is_sock_family_type(reg->type) && reg->btf_id)) {
        if (!is_struct_or_union(ref_t)) {
            verbose(env, "kernel function %s args#%d pointer type %s %s is not supported\n", meta->func_name, argno,
                    tstr(ref_t), ref_tname);
            return -EINVAL;
        }
        return KF_ARG_PTR_TO_BTF_ID;
    }
    if (ref_t && btf_kind(ref_t) == BTF_KIND_FUNC_PROTO)
        return KF_ARG_PTR_TO_CALLBACK;
    if (argno + 1 < nargs && is_kfunc_arg_mem_size(meta->btf, &args[argno + 1], &regs[regno + 1]))
        arg_mem_size = true;
    // Memory is scalars, or void with a size.
    if (!ref_t || btf_type_is_void(ref_t) || btf_kind(ref_t) == BTF_KIND_UNKN) {
        if (arg_mem_size)
            return KF_ARG_PTR_TO_MEM_SIZE;
    } else if (is_int_or_enum32(ref_t) || __btf_type_is_scalar_struct(env, meta->btf, ref_t, 0)) {
        return arg_mem_size ? KF_ARG_PTR_TO_MEM_SIZE : KF_ARG_PTR_TO_MEM;
    }
    verbose(env, "arg#%d pointer type %s %s must point to %sscalar, or struct with scalar\n", argno,
            tstr(ref_t), ref_tname, arg_mem_size ? "void, " : "");
    return -EINVAL;
}

// A typed-pointer argument against the parameter's struct.
int process_kf_arg_ptr_to_btf_id(bpf_verifier_env* env, bpf_reg_state* reg, const btf_type* ref_t,
                                 const char* ref_tname, u32 ref_id, bpf_kfunc_call_arg_meta* meta, int argno)
{
    struct btf* reg_btf = reg->btf;
    u32 reg_ref_id = reg->btf_id;
    bool strict_type_match = false;
    if (is_kfunc_acquire(meta) || (is_kfunc_release(meta) && reg->ref_obj_id) ||
        btf_type_ids_nocast_alias(&env->log, reg_btf, reg_ref_id, meta->btf, ref_id))
        strict_type_match = true;
    if ((is_kfunc_trusted_args(meta) || is_kfunc_release(meta)) && reg->off)
        WARN_ON_ONCE(true);
    const btf_type* reg_ref_t = btf_type_skip_modifiers(reg_btf, reg_ref_id, &reg_ref_id);
    const char* reg_ref_tname = type_name(reg_btf, reg_ref_t);
    if (!btf_struct_ids_match(&env->log, reg_btf, reg_ref_id, reg->off, meta->btf, ref_id, strict_type_match)) {
        verbose(env, "kernel function %s args#%d expected pointer to %s %s but R%d has a pointer to %s %s\n",
                meta->func_name, argno, tstr(ref_t), ref_tname, argno + 1, tstr(reg_ref_t), reg_ref_tname);
        return -EINVAL;
    }
    return 0;
}

bool check_kfunc_is_graph_root_api(bpf_verifier_env* env, u32 head_field_type, const bpf_kfunc_call_arg_meta* m)
{
    bool ret = head_field_type == BPF_LIST_HEAD ? is_list_api_kfunc(m) : is_rbtree_api_kfunc(m);
    if (!ret)
        verbose(env, "verifier internal error: %s head arg for unknown kfunc\n",
                head_field_type == BPF_LIST_HEAD ? "bpf_list_head" : "bpf_rb_root");
    return ret;
}

bool check_kfunc_is_graph_node_api(bpf_verifier_env* env, u32 node_field_type, const bpf_kfunc_call_arg_meta* m)
{
    bool ret;
    if (node_field_type == BPF_LIST_NODE)
        ret = is_kfunc(m, SK_list_push_front_impl) || is_kfunc(m, SK_list_push_back_impl);
    else
        ret = is_kfunc(m, SK_rbtree_remove) || is_kfunc(m, SK_rbtree_add_impl);
    if (!ret)
        verbose(env, "verifier internal error: %s node arg for unknown kfunc\n",
                node_field_type == BPF_LIST_NODE ? "bpf_list_node" : "bpf_rb_node");
    return ret;
}

// The lock that protects a collection must be held for the same
// allocation.
int check_reg_allocation_locked(bpf_verifier_env* env, const bpf_reg_state* reg)
{
    void* ptr;
    if (reg->type == PTR_TO_MAP_VALUE) {
        ptr = reg->map_ptr;
    } else if (reg->type == (PTR_TO_BTF_ID | MEM_ALLOC)) {
        ptr = reg->btf;
    } else {
        verbose(env, "verifier internal error: unknown reg type for lock check\n");
        return -EFAULT;
    }
    const bpf_verifier_state* st = env->cur_state;
    if (!st->active_lock_ptr)
        return -EINVAL;
    if (st->active_lock_ptr != ptr || st->active_lock_id != reg->id) {
        verbose(env, "held lock and object are not in the same allocation\n");
        return -EINVAL;
    }
    return 0;
}

int process_kf_arg_ptr_to_graph_root(bpf_verifier_env* env, bpf_reg_state* reg, u32 regno,
                                     bpf_kfunc_call_arg_meta* meta, u32 head_field_type, btf_field** head_field)
{
    const char* head_type_name = head_field_type == BPF_LIST_HEAD ? "bpf_list_head" : "bpf_rb_root";
    if (meta->btf != bpf_get_btf_kestrum()) {
        verbose(env, "verifier internal error: unexpected btf mismatch in kfunc call\n");
        return -EFAULT;
    }
    if (!check_kfunc_is_graph_root_api(env, head_field_type, meta))
        return -EFAULT;
    if (!tnum_is_const(reg->var_off)) {
        verbose(env, "R%d doesn't have constant offset. %s has to be at the constant offset\n", regno,
                head_type_name);
        return -EINVAL;
    }
    const btf_record* rec = reg_btf_record(reg);
    u32 head_off = u32(reg->off + s32(reg->var_off.value));
    btf_field* field = btf_record_empty(rec) ? nullptr : btf_record_find(rec, head_off, head_field_type);
    if (!field) {
        verbose(env, "%s not found at offset=%u\n", head_type_name, head_off);
        return -EINVAL;
    }
    if (check_reg_allocation_locked(env, reg)) {
        verbose(env, "bpf_spin_lock at off=%d must be held for %s\n", rec->spin_lock_off, head_type_name);
        return -EINVAL;
    }
    if (*head_field) {
        verbose(env, "verifier internal error: repeating %s arg\n", head_type_name);
        return -EFAULT;
    }
    *head_field = field;
    return 0;
}

int process_kf_arg_ptr_to_graph_node(bpf_verifier_env* env, bpf_reg_state* reg, u32 regno,
                                     bpf_kfunc_call_arg_meta* meta, u32 head_field_type, u32 node_field_type,
                                     btf_field** head_field)
{
    const char* node_type_name = node_field_type == BPF_LIST_NODE ? "bpf_list_node" : "bpf_rb_node";
    if (meta->btf != bpf_get_btf_kestrum()) {
        verbose(env, "verifier internal error: unexpected btf mismatch in kfunc call\n");
        return -EFAULT;
    }
    if (!check_kfunc_is_graph_node_api(env, node_field_type, meta))
        return -EFAULT;
    if (!tnum_is_const(reg->var_off)) {
        verbose(env, "R%d doesn't have constant offset. %s has to be at the constant offset\n", regno,
                node_type_name);
        return -EINVAL;
    }
    u32 node_off = u32(reg->off + s32(reg->var_off.value));
    const btf_record* rec = reg_btf_record(reg);
    btf_field* field = btf_record_empty(rec) ? nullptr : btf_record_find(rec, node_off, node_field_type);
    if (!field || field->offset != node_off) {
        verbose(env, "%s not found at offset=%u\n", node_type_name, node_off);
        return -EINVAL;
    }
    btf_field* head = *head_field;
    if (!head) {
        verbose(env, "verifier internal error: %s arg without its root\n", node_type_name);
        return -EFAULT;
    }
    struct btf* et_btf = head->graph_root.btf;
    u32 et_id = head->graph_root.value_btf_id;
    const btf_type* et = btf_type_by_id(et_btf, et_id);
    const btf_type* t = btf_type_by_id(reg->btf, reg->btf_id);
    if (!btf_struct_ids_match(&env->log, reg->btf, reg->btf_id, 0, et_btf, et_id, true)) {
        verbose(env,
                "operation on %s expects arg#1 %s at offset=%d in struct %s, but arg is at offset=%d in struct %s\n",
                head_field_type == BPF_LIST_HEAD ? "bpf_list_head" : "bpf_rb_root", node_type_name,
                int(head->graph_root.node_offset), type_name(et_btf, et), int(node_off), type_name(reg->btf, t));
        return -EINVAL;
    }
    if (node_off != head->graph_root.node_offset) {
        verbose(env, "arg#1 offset=%d, but expected %s at offset=%d in struct %s\n", int(node_off), node_type_name,
                int(head->graph_root.node_offset), type_name(et_btf, et));
        return -EINVAL;
    }
    meta->arg_btf = reg->btf;
    meta->arg_btf_id = reg->btf_id;
    return 0;
}

bool is_rbtree_lock_required_cb(bpf_verifier_env* env)
{
    // A frame started by the rbtree-add kfunc runs under the tree's lock.
    const bpf_verifier_state* st = env->cur_state;
    for (u32 i = 1; i <= st->curframe; i++) {
        const bpf_func_state* f = st->frame[i];
        if (!f->in_callback_fn || f->callsite < 0)
            continue;
        const bpf_insn* call = &env->prog->insnsi[f->callsite];
        if (!bpf_pseudo_kfunc_call(call))
            continue;
        u32 add_id = special_kfunc_id(SK_rbtree_add_impl);
        if (add_id && u32(call->imm) == add_id && call->off == 0)
            return true;
    }
    return false;
}

bool reg_is_null_or_maybe(const bpf_reg_state* reg)
{
    bool null_scalar = reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off) && reg->var_off.value == 0;
    return null_scalar || (reg->type & PTR_MAYBE_NULL);
}

bool is_kfunc_arg_trusted_reg(const bpf_reg_state* reg)
{
    if (reg->ref_obj_id || is_sock_family_type(reg->type))
        return true;
    constexpr u32 safe = MEM_ALLOC | PTR_TRUSTED | NON_OWN_REF;
    u32 flags = type_flag(reg->type);
    if (flags & ~safe)
        return false;
    return base_type(reg->type) != PTR_TO_BTF_ID || (flags & safe);
}

int set_const_arg(bpf_verifier_env* env, bpf_kfunc_call_arg_meta* meta, bpf_reg_state* reg, u32 regno)
{
    if (meta->arg_constant.found) {
        verbose(env, "verifier internal error: only one constant argument permitted\n");
        return -EFAULT;
    }
    if (!tnum_is_const(reg->var_off)) {
        verbose(env, "R%d must be a known constant\n", regno);
        return -EINVAL;
    }
    int err = mark_chain_precision(env, int(regno));
    if (err < 0)
        return err;
    meta->arg_constant.found = true;
    meta->arg_constant.value = reg->var_off.value;
    return 0;
}

int check_kfunc_args(bpf_verifier_env* env, bpf_kfunc_call_arg_meta* meta, int insn_idx)
{
    const struct btf* b = meta->btf;
    const btf_param* args = reinterpret_cast<const btf_param*>(meta->func_proto + 1);
    u32 nargs = btf_vlen(meta->func_proto);
    bpf_reg_state* regs = cur_regs(env);
    if (nargs > MAX_BPF_FUNC_REG_ARGS) {
        verbose(env, "Function %s has %d > %d args\n", meta->func_name, int(nargs), MAX_BPF_FUNC_REG_ARGS);
        return -EINVAL;
    }
    for (u32 i = 0; i < nargs; i++) {
        u32 regno = i + 1;
        bpf_reg_state* reg = &regs[regno];
        u32 ref_id = 0;
        const btf_type* t = btf_type_skip_modifiers(b, args[i].type, nullptr);
        const char* pname = param_name(b, &args[i]);
        int err;

        if (name_ends_with(pname, "__ign"))
            continue;
        if (is_int_or_enum32(t)) {
            if (reg->type != SCALAR_VALUE) {
                verbose(env, "R%d is not a scalar\n", regno);
                return -EINVAL;
            }
            if (name_ends_with(pname, "__k")) {
                err = set_const_arg(env, meta, reg, regno);
                if (err)
                    return err;
            } else if (!strcmp(pname, "rdonly_buf_size") || !strcmp(pname, "rdwr_buf_size")) {
                if (meta->r0_size) {
                    verbose(env, "2 or more rdonly/rdwr_buf_size parameters for kfunc");
                    return -EFAULT;
                }
                if (!tnum_is_const(reg->var_off)) {
                    verbose(env, "R%d is not a const\n", regno);
                    return -EINVAL;
                }
                meta->r0_size = reg->var_off.value;
                if (!strcmp(pname, "rdonly_buf_size"))
                    meta->r0_rdonly = true;
                err = mark_chain_precision(env, int(regno));
                if (err)
                    return err;
            }
            continue;
        }
        if (!t || btf_kind(t) != BTF_KIND_PTR) {
            verbose(env, "Unrecognized arg#%d type %s\n", int(i), tstr(t));
            return -EINVAL;
        }
        if ((is_kfunc_trusted_args(meta) || is_kfunc_release(meta) || is_kfunc_rcu(meta)) &&
            reg_is_null_or_maybe(reg)) {
            verbose(env, "Possibly NULL pointer passed to trusted arg%d\n", int(i));
            return -EACCES;
        }
        if (reg->ref_obj_id) {
            if (is_kfunc_release(meta) && meta->ref_obj_id) {
                verbose(env, "verifier internal error: more than one arg with ref_obj_id R%d %u %u\n", regno,
                        reg->ref_obj_id, meta->ref_obj_id);
                return -EFAULT;
            }
            meta->ref_obj_id = reg->ref_obj_id;
            if (is_kfunc_release(meta))
                meta->release_regno = u8(regno);
        }
        const btf_type* ref_t = btf_type_skip_modifiers(b, t->type, &ref_id);
        const char* ref_tname = type_name(b, ref_t);
        int kf_arg_type = get_kfunc_ptr_arg_type(env, meta, t, ref_t, ref_tname, args, int(i), int(nargs));
        if (kf_arg_type < 0)
            return kf_arg_type;

        if (kf_arg_type == KF_ARG_PTR_TO_BTF_ID &&
            (is_kfunc_trusted_args(meta) || is_kfunc_release(meta) || is_kfunc_rcu(meta)) &&
            !is_kfunc_arg_trusted_reg(reg)) {
            if (is_kfunc_rcu(meta)) {
                if (!(reg->type & MEM_RCU)) {
                    verbose(env, "R%d must be a rcu pointer\n", regno);
                    return -EINVAL;
                }
            } else {
                verbose(env, "R%d must be referenced or trusted\n", regno);
                return -EINVAL;
            }
        }

        bool with_release = kf_arg_type == KF_ARG_PTR_TO_CTX ||
                            (kf_arg_type == KF_ARG_PTR_TO_BTF_ID &&
                             (is_kfunc_trusted_args(meta) || is_kfunc_release(meta) || is_kfunc_rcu(meta))) ||
                            (is_kfunc_release(meta) && reg->ref_obj_id);
        err = check_func_arg_reg_off(env, reg, int(regno), with_release ? u32(ARG_DONTCARE | OBJ_RELEASE)
                                                                        : u32(ARG_DONTCARE));
        if (err < 0)
            return err;

        switch (kf_arg_type) {
        case KF_ARG_PTR_TO_CTX:
            if (reg->type != PTR_TO_CTX) {
                verbose(env, "arg#%d expected pointer to ctx, but got %s\n", int(i), btf_type_str(t));
                return -EINVAL;
            }
            if (is_kfunc(meta, SK_cast_to_kern_ctx)) {
                int ret = get_kern_ctx_btf_id(&env->log, resolve_prog_type_dst(env->prog));
                if (ret < 0)
                    return -EINVAL;
                meta->ret_btf_id = u32(ret);
            }
            break;
        case KF_ARG_PTR_TO_ALLOC_BTF_ID:
            if (reg->type != (PTR_TO_BTF_ID | MEM_ALLOC)) {
                verbose(env, "arg#%d expected pointer to allocated object\n", int(i));
                return -EINVAL;
            }
            if (!reg->ref_obj_id) {
                verbose(env, "allocated object must be referenced\n");
                return -EINVAL;
            }
            if (is_kfunc(meta, SK_obj_drop_impl)) {
                meta->arg_btf = reg->btf;
                meta->arg_btf_id = reg->btf_id;
            }
            break;
        case KF_ARG_PTR_TO_REFCOUNTED_KPTR: {
            if (reg->type != (PTR_TO_BTF_ID | MEM_ALLOC) &&
                reg->type != (PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF)) {
                verbose(env, "arg#%d is neither owning or non-owning ref\n", int(i));
                return -EINVAL;
            }
            if (!(reg->type & NON_OWN_REF))
                meta->arg_owning_ref = true;
            const btf_record* rec = reg_btf_record(reg);
            if (btf_record_empty(rec)) {
                verbose(env, "verifier internal error: Couldn't find btf_record\n");
                return -EFAULT;
            }
            if (rec->refcount_off < 0) {
                verbose(env, "arg#%d doesn't point to a type with bpf_refcount field\n", int(i));
                return -EINVAL;
            }
            meta->arg_btf = reg->btf;
            meta->arg_btf_id = reg->btf_id;
            break;
        }
        case KF_ARG_PTR_TO_DYNPTR: {
            if (reg->type != PTR_TO_STACK && reg->type != CONST_PTR_TO_DYNPTR) {
                verbose(env, "arg#%d expected pointer to stack or dynptr_ptr\n", int(i));
                return -EINVAL;
            }
            u32 dynptr_arg_type = ARG_PTR_TO_DYNPTR;
            if (reg->type == CONST_PTR_TO_DYNPTR)
                dynptr_arg_type |= MEM_RDONLY;
            if (name_ends_with(pname, "__uninit"))
                dynptr_arg_type |= MEM_UNINIT;
            if (is_kfunc(meta, SK_dynptr_from_skb))
                dynptr_arg_type |= DYNPTR_TYPE_SKB;
            else if (is_kfunc(meta, SK_dynptr_from_xdp))
                dynptr_arg_type |= DYNPTR_TYPE_XDP;
            err = process_dynptr_func(env, int(regno), insn_idx, dynptr_arg_type, 0);
            if (err < 0)
                return err;
            if (!(dynptr_arg_type & MEM_UNINIT)) {
                const bpf_reg_state* d = reg;
                if (reg->type == PTR_TO_STACK) {
                    int spi = stack_slot_obj_get_spi(env, reg, "dynptr", 2);
                    if (spi < 0) {
                        verbose(env, "verifier internal error: failed to obtain dynptr id\n");
                        return -EFAULT;
                    }
                    d = &func(env, reg)->stack[spi].spilled_ptr;
                }
                meta->initialized_dynptr.id = int(d->id);
                meta->initialized_dynptr.type = d->dynptr.type;
                if (!d->dynptr.type) {
                    verbose(env, "verifier internal error: invalid spi when querying dynptr type\n");
                    return -EFAULT;
                }
                meta->initialized_dynptr.ref_obj_id = d->ref_obj_id;
            }
            break;
        }
        case KF_ARG_PTR_TO_ITER:
            err = process_iter_arg(env, int(regno), insn_idx, meta);
            if (err < 0)
                return err;
            break;
        case KF_ARG_PTR_TO_LIST_HEAD:
        case KF_ARG_PTR_TO_RB_ROOT: {
            bool list = kf_arg_type == KF_ARG_PTR_TO_LIST_HEAD;
            if (reg->type != PTR_TO_MAP_VALUE && reg->type != (PTR_TO_BTF_ID | MEM_ALLOC)) {
                verbose(env, "arg#%d expected pointer to map value or allocated object\n", int(i));
                return -EINVAL;
            }
            if (reg->type == (PTR_TO_BTF_ID | MEM_ALLOC) && !reg->ref_obj_id) {
                verbose(env, "allocated object must be referenced\n");
                return -EINVAL;
            }
            err = process_kf_arg_ptr_to_graph_root(env, reg, regno, meta, list ? BPF_LIST_HEAD : BPF_RB_ROOT,
                                                   list ? &meta->arg_list_head : &meta->arg_rbtree_root);
            if (err < 0)
                return err;
            break;
        }
        case KF_ARG_PTR_TO_LIST_NODE:
        case KF_ARG_PTR_TO_RB_NODE: {
            bool list = kf_arg_type == KF_ARG_PTR_TO_LIST_NODE;
            if (!list && is_kfunc(meta, SK_rbtree_remove)) {
                if (!type_is_non_owning_ref(reg->type) || reg->ref_obj_id) {
                    verbose(env, "rbtree_remove node input must be non-owning ref\n");
                    return -EINVAL;
                }
                if (is_rbtree_lock_required_cb(env)) {
                    verbose(env, "rbtree_remove not allowed in rbtree cb\n");
                    return -EINVAL;
                }
            } else {
                if (reg->type != (PTR_TO_BTF_ID | MEM_ALLOC)) {
                    verbose(env, "arg#%d expected pointer to allocated object\n", int(i));
                    return -EINVAL;
                }
                if (!reg->ref_obj_id) {
                    verbose(env, "allocated object must be referenced\n");
                    return -EINVAL;
                }
            }
            err = process_kf_arg_ptr_to_graph_node(env, reg, regno, meta, list ? BPF_LIST_HEAD : BPF_RB_ROOT,
                                                   list ? BPF_LIST_NODE : BPF_RB_NODE,
                                                   list ? &meta->arg_list_head : &meta->arg_rbtree_root);
            if (err)
                return err;
            break;
        }
        case KF_ARG_PTR_TO_BTF_ID: {
            constexpr u32 safe = MEM_ALLOC | PTR_TRUSTED | NON_OWN_REF;
            bool ok = (base_type(reg->type) == PTR_TO_BTF_ID &&
                       (!(type_flag(reg->type) & ~safe) || (reg->type & MEM_RCU))) ||
                      (is_sock_family_type(reg->type) && reg->btf_id);
            if (!ok) {
                verbose(env, "arg#%d is %s ", int(i), reg_type_str(env, reg->type));
                verbose(env, "expected %s or socket\n",
                        reg_type_str(env, base_type(reg->type) | (type_flag(reg->type) & safe)));
                return -EINVAL;
            }
            err = process_kf_arg_ptr_to_btf_id(env, reg, ref_t, ref_tname, ref_id, meta, int(i));
            if (err < 0)
                return err;
            break;
        }
        case KF_ARG_PTR_TO_MEM: {
            u32 sz = 0;
            const btf_type* rt = btf_resolve_size(b, ref_t, &sz);
            if (IS_ERR(rt)) {
                verbose(env, "arg#%d reference type('%s %s') size cannot be determined: %ld\n", int(i),
                        tstr(t), ref_tname, PTR_ERR(rt));
                return -EINVAL;
            }
            err = check_mem_reg(env, reg, regno, sz);
            if (err < 0)
                return err;
            break;
        }
        case KF_ARG_PTR_TO_MEM_SIZE: {
            bpf_reg_state* size_reg = &regs[regno + 1];
            const btf_param* size_arg = &args[i + 1];
            bool null_opt = reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off) && !reg->var_off.value &&
                            name_ends_with(pname, "__opt");
            if (!null_opt) {
                err = check_kfunc_mem_size_reg(env, size_reg, regno + 1);
                if (err < 0) {
                    verbose(env, "arg#%d arg#%d memory, len pair leads to invalid memory access\n", int(i),
                            int(i + 1));
                    return err;
                }
            }
            if (name_ends_with(param_name(b, size_arg), "__szk")) {
                err = set_const_arg(env, meta, size_reg, regno + 1);
                if (err)
                    return err;
            }
            i++;
            break;
        }
        case KF_ARG_PTR_TO_CALLBACK:
            if (reg->type != PTR_TO_FUNC) {
                verbose(env, "arg%d expected pointer to func\n", int(i));
                return -EINVAL;
            }
            meta->subprogno = reg->subprogno;
            break;
        default:
            break;
        }
    }
    if (is_kfunc_release(meta) && !meta->release_regno) {
        verbose(env, "release kernel function %s expects refcounted PTR_TO_BTF_ID\n", meta->func_name);
        return -EINVAL;
    }
    return 0;
}

// Every register and spilled register holding the reference stops owning
// it and becomes a non-owning reference.
int ref_convert_owning_non_owning(bpf_verifier_env* env, u32 ref_obj_id)
{
    if (!ref_obj_id) {
        verbose(env, "verifier internal error: ref_obj_id is zero for owning -> non-owning conversion\n");
        return -EFAULT;
    }
    bpf_func_state* state = cur_func(env);
    bool found = false;
    for (u32 i = 0; i < state->acquired_refs; i++)
        if (state->refs[i].id == ref_obj_id)
            found = true;
    if (!found) {
        verbose(env, "verifier internal error: ref state missing for ref_obj_id\n");
        return -EFAULT;
    }
    bpf_verifier_state* vs = env->cur_state;
    for (u32 f = 0; f <= vs->curframe; f++) {
        bpf_func_state* fs = vs->frame[f];
        for (int r = 0; r < MAX_BPF_REG; r++) {
            bpf_reg_state* reg = &fs->regs[r];
            if (reg->ref_obj_id == ref_obj_id) {
                reg->ref_obj_id = 0;
                int err = ref_set_non_owning(env, reg);
                if (err)
                    return err;
            }
        }
        for (u32 s = 0; s < fs->allocated_stack / BPF_REG_SIZE; s++) {
            bpf_stack_state* slot = &fs->stack[s];
            if (slot->slot_type[0] != STACK_SPILL || slot->spilled_ptr.ref_obj_id != ref_obj_id)
                continue;
            slot->spilled_ptr.ref_obj_id = 0;
            int err = ref_set_non_owning(env, &slot->spilled_ptr);
            if (err)
                return err;
        }
    }
    return 0;
}

// The advance of an open-coded iterator: the active path forks into a
// state that stepped once more (its depth grown, R0 valid) and the drained
// path continuing here, where the kfunc returned NULL.
int process_iter_next_call(bpf_verifier_env* env, int insn_idx, const bpf_kfunc_call_arg_meta* meta)
{
    bpf_verifier_state* cur_st = env->cur_state;
    bpf_func_state* cur_fr = cur_st->frame[meta->iter.frameno];
    bpf_reg_state* cur_iter = &cur_fr->stack[meta->iter.spi].spilled_ptr;
    if (cur_iter->iter.state != BPF_ITER_STATE_ACTIVE && cur_iter->iter.state != BPF_ITER_STATE_DRAINED) {
        verbose(env, "verifier internal error: unexpected iterator state %d (%s)\n", int(cur_iter->iter.state),
                iter_state_str(cur_iter->iter.state));
        return -EFAULT;
    }
    if (cur_iter->iter.state == BPF_ITER_STATE_ACTIVE) {
        bpf_verifier_state* prev_st = cur_st->parent;
        if (!prev_st || prev_st->insn_idx != u32(insn_idx) || prev_st->curframe != cur_st->curframe ||
            !same_callsites(prev_st, cur_st)) {
            verbose(env, "bug: bad parent state for iter next call");
            return -EFAULT;
        }
        bpf_verifier_state* prev = find_prev_entry(env, cur_st->parent, insn_idx);
        bpf_verifier_state* queued_st = push_stack(env, insn_idx + 1, insn_idx, false);
        if (!queued_st)
            return -ENOMEM;
        bpf_reg_state* queued_iter = &queued_st->frame[meta->iter.frameno]->stack[meta->iter.spi].spilled_ptr;
        queued_iter->iter.state = BPF_ITER_STATE_ACTIVE;
        queued_iter->iter.depth++;
        if (prev)
            widen_imprecise_scalars(env, prev, queued_st);
        bpf_func_state* queued_fr = queued_st->frame[queued_st->curframe];
        queued_fr->regs[BPF_REG_0].type &= ~PTR_MAYBE_NULL;
    }
    // On the drained path the kfunc returned NULL.
    cur_iter->iter.state = BPF_ITER_STATE_DRAINED;
    __mark_reg_const_zero(env, &cur_fr->regs[BPF_REG_0]);
    return 0;
}

}  // namespace

// ---- The call check ----------------------------------------------------------------------------------

int check_kfunc_call(bpf_verifier_env* env, bpf_insn* insn, int* insn_idx_p)
{
    // A call of nothing is refused by the rewriting if it survives.
    if (!insn->imm)
        return 0;
    int insn_idx = *insn_idx_p;
    bpf_kfunc_call_arg_meta meta;
    const char* func_name = nullptr;
    int err = fetch_kfunc_meta(env, insn, &meta, &func_name);
    if (err == -EACCES && func_name)
        verbose(env, "calling kernel function %s is not allowed\n", func_name);
    if (err)
        return err;
    bpf_insn_aux_data* insn_aux = &env->insn_aux_data[insn_idx];
    insn_aux->is_iter_next = is_iter_next_kfunc(&meta);

    if (is_kfunc_destructive(&meta) && !capable(CAP_SYS_BOOT)) {
        verbose(env, "destructive kfunc calls require CAP_SYS_BOOT capability\n");
        return -EACCES;
    }
    bool sleepable = is_kfunc_sleepable(&meta);
    if (sleepable && !env->prog->aux->sleepable) {
        verbose(env, "program must be sleepable to call sleepable kfunc %s\n", func_name);
        return -EACCES;
    }

    err = check_kfunc_args(env, &meta, insn_idx);
    if (err < 0)
        return err;

    if (is_kfunc(&meta, SK_rbtree_add_impl)) {
        // The comparison runs under the tree's lock, any number of times.
        err = push_callback_call(env, insn, insn_idx, int(meta.subprogno), set_rbtree_add_callback_state);
        if (err) {
            verbose(env, "kfunc %s#%d failed callback verification\n", func_name, int(meta.func_id));
            return err;
        }
    }

    bool rcu_lock = is_kfunc(&meta, SK_rcu_read_lock);
    bool rcu_unlock = is_kfunc(&meta, SK_rcu_read_unlock);
    if (env->cur_state->active_rcu_lock) {
        if ((rcu_lock || rcu_unlock) && is_rbtree_lock_required_cb(env)) {
            verbose(env, "Calling bpf_rcu_read_{lock,unlock} in unnecessary rbtree callback\n");
            return -EACCES;
        }
        if (rcu_lock) {
            verbose(env, "nested rcu read lock (kernel function %s)\n", func_name);
            return -EINVAL;
        }
        if (rcu_unlock) {
            // Leaving the section: what was protected by it is untrusted.
            bpf_verifier_state* vs = env->cur_state;
            for (u32 f = 0; f <= vs->curframe; f++) {
                bpf_func_state* fs = vs->frame[f];
                for (int r = 0; r < MAX_BPF_REG; r++)
                    if (fs->regs[r].type & MEM_RCU) {
                        fs->regs[r].type &= ~(MEM_RCU | PTR_MAYBE_NULL);
                        fs->regs[r].type |= PTR_UNTRUSTED;
                    }
                for (u32 sl = 0; sl < fs->allocated_stack / BPF_REG_SIZE; sl++) {
                    bpf_reg_state* sp = &fs->stack[sl].spilled_ptr;
                    if (fs->stack[sl].slot_type[0] == STACK_SPILL && (sp->type & MEM_RCU)) {
                        sp->type &= ~(MEM_RCU | PTR_MAYBE_NULL);
                        sp->type |= PTR_UNTRUSTED;
                    }
                }
            }
            env->cur_state->active_rcu_lock = false;
        } else if (sleepable) {
            verbose(env, "kernel func %s is sleepable within rcu_read_lock region\n", func_name);
            return -EACCES;
        }
    } else if (rcu_lock) {
        env->cur_state->active_rcu_lock = true;
    }
    // Outside a section the unlock has nothing to end.

    if (meta.release_regno) {
        err = release_reference(env, int(cur_regs(env)[meta.release_regno].ref_obj_id));
        if (err) {
            verbose(env, "kfunc %s#%d reference has not been acquired before\n", func_name, int(meta.func_id));
            return err;
        }
    }

    if (is_kfunc(&meta, SK_list_push_front_impl) || is_kfunc(&meta, SK_list_push_back_impl) ||
        is_kfunc(&meta, SK_rbtree_add_impl)) {
        bpf_reg_state* r2 = &cur_regs(env)[BPF_REG_2];
        u32 release_ref_obj_id = r2->ref_obj_id;
        insn_aux->insert_off = u64(s64(r2->off));
        insn_aux->kptr_struct_meta = btf_find_struct_meta(meta.arg_btf, meta.arg_btf_id);
        err = ref_convert_owning_non_owning(env, release_ref_obj_id);
        if (err) {
            verbose(env, "kfunc %s#%d conversion of owning ref to non-owning failed\n", func_name,
                    int(meta.func_id));
            return err;
        }
        err = release_reference(env, int(release_ref_obj_id));
        if (err) {
            verbose(env, "kfunc %s#%d reference has not been acquired before\n", func_name, int(meta.func_id));
            return err;
        }
    }

    bpf_reg_state* regs = cur_regs(env);
    for (int i = 0; i <= BPF_REG_5; i++)
        mark_reg_not_init(env, regs, u32(i));

    const btf_type* ret_t = btf_type_skip_modifiers(meta.btf, meta.func_proto->type, nullptr);
    // The object kfuncs return the program's own types, not the kernel's.
    if (is_kfunc_acquire(&meta) && !is_kfunc(&meta, SK_obj_new_impl) && !is_kfunc(&meta, SK_refcount_acquire_impl) &&
        !(ret_t && btf_kind(ret_t) == BTF_KIND_PTR &&
          is_struct_or_union(btf_type_skip_modifiers(meta.btf, ret_t->type, nullptr)))) {
        verbose(env, "acquire kernel function does not return PTR_TO_BTF_ID\n");
        return -EINVAL;
    }

    if (is_int_or_enum32(ret_t)) {
        mark_reg_unknown(env, regs, BPF_REG_0);
        regs[BPF_REG_0].live |= REG_LIVE_WRITTEN;
        regs[BPF_REG_0].subreg_def = ret_t->size == 8 ? DEF_NOT_SUBREG : s32(insn_idx + 1);
    } else if (ret_t && btf_kind(ret_t) == BTF_KIND_PTR) {
        u32 ptr_type_id = 0;
        const btf_type* ptr_type = btf_type_skip_modifiers(meta.btf, ret_t->type, &ptr_type_id);
        if (is_special_kfunc(&meta) && is_kfunc(&meta, SK_obj_new_impl)) {
            if (!bpf_global_ma_set)
                return -ENOMEM;
            if (meta.arg_constant.value > U32_MAX) {
                verbose(env, "local type ID argument must be in range [0, U32_MAX]\n");
                return -EINVAL;
            }
            struct btf* ret_btf = env->prog->aux->btf;
            u32 ret_btf_id = u32(meta.arg_constant.value);
            if (!ret_btf) {
                verbose(env, "bpf_obj_new requires prog BTF\n");
                return -EINVAL;
            }
            const btf_type* rt = btf_type_by_id(ret_btf, ret_btf_id);
            if (!rt || btf_kind(rt) != BTF_KIND_STRUCT) {
                verbose(env, "bpf_obj_new type ID argument must be of a struct\n");
                return -EINVAL;
            }
            mark_reg_known_zero(env, regs, BPF_REG_0);
            regs[BPF_REG_0].type = PTR_TO_BTF_ID | MEM_ALLOC;
            regs[BPF_REG_0].btf = ret_btf;
            regs[BPF_REG_0].btf_id = ret_btf_id;
            insn_aux->obj_new_size = rt->size;
            insn_aux->kptr_struct_meta = btf_find_struct_meta(ret_btf, ret_btf_id);
        } else if (is_kfunc(&meta, SK_list_pop_front) || is_kfunc(&meta, SK_list_pop_back) ||
                   is_kfunc(&meta, SK_rbtree_remove) || is_kfunc(&meta, SK_rbtree_first)) {
            // The node taken out (or looked at) is the collection's value
            // type, pointed to at its node member.
            const btf_field* field = is_list_api_kfunc(&meta) ? meta.arg_list_head : meta.arg_rbtree_root;
            if (!field) {
                verbose(env, "verifier internal error: %s without its collection\n", meta.func_name);
                return -EFAULT;
            }
            mark_reg_known_zero(env, regs, BPF_REG_0);
            regs[BPF_REG_0].type = PTR_TO_BTF_ID | MEM_ALLOC;
            regs[BPF_REG_0].btf = field->graph_root.btf;
            regs[BPF_REG_0].btf_id = field->graph_root.value_btf_id;
            regs[BPF_REG_0].off = s32(field->graph_root.node_offset);
        } else if (is_kfunc(&meta, SK_refcount_acquire_impl)) {
            // A new owning reference to the same object.
            mark_reg_known_zero(env, regs, BPF_REG_0);
            regs[BPF_REG_0].type = PTR_TO_BTF_ID | MEM_ALLOC;
            regs[BPF_REG_0].btf = meta.arg_btf;
            regs[BPF_REG_0].btf_id = meta.arg_btf_id;
            insn_aux->kptr_struct_meta = btf_find_struct_meta(meta.arg_btf, meta.arg_btf_id);
        } else if (is_special_kfunc(&meta)) {
            verbose(env, "kernel function %s unhandled dynamic return type\n", meta.func_name);
            return -EFAULT;
        } else if (!is_struct_or_union(ptr_type)) {
            if (!meta.r0_size) {
                u32 sz = 0;
                if (ptr_type && !btf_type_is_void(ptr_type) && btf_kind(ptr_type) != BTF_KIND_UNKN && !IS_ERR(btf_resolve_size(meta.btf, ptr_type, &sz))) {
                    meta.r0_size = sz;
                    meta.r0_rdonly = true;
                }
            }
            if (!meta.r0_size) {
                verbose(env, "kernel function %s returns pointer type %s %s is not supported\n", func_name,
                        tstr(ptr_type), type_name(meta.btf, ptr_type));
                return -EINVAL;
            }
            mark_reg_known_zero(env, regs, BPF_REG_0);
            regs[BPF_REG_0].type = PTR_TO_MEM;
            regs[BPF_REG_0].mem_size = u32(meta.r0_size);
            if (meta.r0_rdonly)
                regs[BPF_REG_0].type |= MEM_RDONLY;
            if (meta.ref_obj_id)
                regs[BPF_REG_0].ref_obj_id = meta.ref_obj_id;
        } else {
            mark_reg_known_zero(env, regs, BPF_REG_0);
            regs[BPF_REG_0].btf = meta.btf;
            regs[BPF_REG_0].type = PTR_TO_BTF_ID;
            regs[BPF_REG_0].btf_id = ptr_type_id;
            if (is_iter_next_kfunc(&meta)) {
                const bpf_reg_state* it =
                    &env->cur_state->frame[meta.iter.frameno]->stack[meta.iter.spi].spilled_ptr;
                regs[BPF_REG_0].type |= (it->type & MEM_RCU) ? MEM_RCU : PTR_TRUSTED;
            }
        }
        if (is_kfunc_ret_null(&meta)) {
            regs[BPF_REG_0].type |= PTR_MAYBE_NULL;
            regs[BPF_REG_0].id = ++env->id_gen;
        }
        regs[BPF_REG_0].live |= REG_LIVE_WRITTEN;
        regs[BPF_REG_0].subreg_def = s32(insn_idx + 1);  // a pointer is 4 bytes here
        if (is_kfunc_acquire(&meta)) {
            int id = acquire_reference_state(env, insn_idx);
            if (id < 0)
                return id;
            if (is_kfunc_ret_null(&meta))
                regs[BPF_REG_0].id = u32(id);
            regs[BPF_REG_0].ref_obj_id = u32(id);
        } else if (is_kfunc(&meta, SK_rbtree_first)) {
            err = ref_set_non_owning(env, &regs[BPF_REG_0]);
            if (err)
                return err;
        }
        const btf_record* rec = reg_btf_record(&regs[BPF_REG_0]);
        if (btf_record_has_field(rec, BPF_SPIN_LOCK) && !regs[BPF_REG_0].id)
            regs[BPF_REG_0].id = ++env->id_gen;
    } else if (!ret_t || btf_type_is_void(ret_t) || btf_kind(ret_t) == BTF_KIND_UNKN) {
        if (is_kfunc(&meta, SK_obj_drop_impl))
            insn_aux->kptr_struct_meta = btf_find_struct_meta(meta.arg_btf, meta.arg_btf_id);
    }

    // Argument widths for liveness.
    const btf_param* args = reinterpret_cast<const btf_param*>(meta.func_proto + 1);
    u32 nargs = btf_vlen(meta.func_proto);
    for (u32 i = 0; i < nargs; i++) {
        u32 regno = i + 1;
        const btf_type* t = btf_type_skip_modifiers(meta.btf, args[i].type, nullptr);
        bpf_reg_state* reg = &cur_regs(env)[regno];
        (void)reg;
        if (t && btf_kind(t) == BTF_KIND_PTR) {
            mark_btf_func_reg_size(env, regno, 4);
        } else {
            u32 sz = 0;
            btf_resolve_size(meta.btf, t, &sz);
            mark_btf_func_reg_size(env, regno, sz == 8 ? 8 : 4);
        }
    }

    if (is_iter_next_kfunc(&meta)) {
        err = process_iter_next_call(env, insn_idx, &meta);
        if (err)
            return err;
    }
    return 0;
}

// The list and tree kfuncs run under the lock that guards their collection.
bool is_bpf_graph_api_kfunc_call(const bpf_insn* insn)
{
    if (!bpf_pseudo_kfunc_call(insn) || insn->off || !insn->imm)
        return false;
    static const int graph_kfuncs[] = {SK_list_push_front_impl, SK_list_push_back_impl, SK_list_pop_front,
                                       SK_list_pop_back,        SK_rbtree_add_impl,     SK_rbtree_remove,
                                       SK_rbtree_first};
    for (int sk : graph_kfuncs)
        if (u32(insn->imm) == special_kfunc_id(sk))
            return true;
    return false;
}

bool in_rbtree_lock_required_cb(bpf_verifier_env* env) { return is_rbtree_lock_required_cb(env); }

bool is_rbtree_add_kfunc_call(const bpf_insn* insn)
{
    if (!bpf_pseudo_kfunc_call(insn) || insn->off || !insn->imm)
        return false;
    return u32(insn->imm) == special_kfunc_id(SK_rbtree_add_impl);
}

// ---- Collecting the calls ----------------------------------------------------------------------------

int add_kfunc_call(bpf_verifier_env* env, u32 func_id, s16 offset)
{
    bpf_prog_aux* aux = env->prog->aux;
    bpf_kfunc_desc_tab* tab = aux->kfunc_tab;
    if (!tab) {
        if (!bpf_get_btf_kestrum()) {
            verbose(env, "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n");
            return -ENOTSUPP;
        }
        if (!env->prog->jit_requested) {
            verbose(env, "JIT is required for calling kernel function\n");
            return -ENOTSUPP;
        }
        if (!bpf_jit_supports_kfunc_call()) {
            verbose(env, "JIT does not support calling kernel function\n");
            return -ENOTSUPP;
        }
        tab = static_cast<bpf_kfunc_desc_tab*>(kzalloc(sizeof(*tab), GFP_KERNEL | __GFP_NOWARN));
        if (!tab)
            return -ENOMEM;
        aux->kfunc_tab = tab;
    }
    // A call of nothing is refused later if it is not removed as dead code.
    if (!func_id && !offset)
        return 0;

    struct btf* desc_btf = find_kfunc_desc_btf(env, offset);
    if (IS_ERR(desc_btf)) {
        verbose(env, "failed to find BTF for kernel function\n");
        return int(PTR_ERR(desc_btf));
    }
    if (find_kfunc_desc(env->prog, func_id, u16(offset)))
        return 0;
    if (tab->nr_descs == MAX_KFUNC_DESCS) {
        verbose(env, "too many different kernel function calls\n");
        return -E2BIG;
    }
    const btf_type* func = btf_type_by_id(desc_btf, func_id);
    if (!func || btf_kind(func) != BTF_KIND_FUNC) {
        verbose(env, "kernel btf_id %u is not a function\n", func_id);
        return -EINVAL;
    }
    const btf_type* func_proto = btf_type_by_id(desc_btf, func->type);
    if (!func_proto || btf_kind(func_proto) != BTF_KIND_FUNC_PROTO) {
        verbose(env, "kernel function btf_id %u does not have a valid func_proto\n", func_id);
        return -EINVAL;
    }
    const char* func_name = btf_name_by_offset(desc_btf, func->name_off);
    unsigned long addr = kallsyms_lookup_name(func_name);
    if (!addr) {
        verbose(env, "cannot find address for kernel function %s\n", func_name);
        return -EINVAL;
    }
    bool dev_bound_kfunc = bpf_dev_bound_kfunc_id(func_id);
    if (dev_bound_kfunc) {
        // A program bound to a device reads its metadata through the
        // driver's readers; without them the generic body answers.
        void* dev_addr = bpf_dev_bound_resolve_kfunc(env->prog, func_id);
        if (dev_addr)
            addr = reinterpret_cast<unsigned long>(dev_addr);
    } else if (!offset && func_id == special_kfunc_id(SK_dynptr_from_skb)) {
        // A read-only packet program reads socket buffers through the
        // read-only dynptr constructor.
        bool seen_direct_write = env->seen_direct_write;
        if (!may_access_direct_pkt_data(env, nullptr, BPF_WRITE)) {
            unsigned long ro = kallsyms_lookup_name("bpf_dynptr_from_skb_rdonly");
            if (ro)
                addr = ro;
        }
        env->seen_direct_write = seen_direct_write;
    }
    s32 call_imm;
    if (bpf_jit_supports_far_kfunc_call()) {
        call_imm = s32(func_id);
    } else {
        call_imm = s32(addr - reinterpret_cast<unsigned long>(__bpf_call_base));
    }
    if (dev_bound_kfunc) {
        int err = bpf_dev_bound_kfunc_check(&env->log, env->prog->aux);
        if (err)
            return err;
    }
    bpf_kfunc_desc* desc = &tab->descs[tab->nr_descs++];
    desc->func_id = func_id;
    desc->imm = call_imm;
    desc->offset = u16(offset);
    desc->addr = addr;
    int err = btf_distill_func_proto(&env->log, desc_btf, func_proto, func_name, &desc->func_model);
    if (!err)
        sort(tab->descs, tab->nr_descs, sizeof(tab->descs[0]), kfunc_desc_cmp_by_id_off, nullptr);
    return err;
}

// The rewriting gives a kfunc call its descriptor's immediate.
int fixup_kfunc_call(bpf_verifier_env* env, bpf_insn* insn)
{
    bpf_kfunc_desc* desc = find_kfunc_desc(env->prog, u32(insn->imm), u16(insn->off));
    if (!desc) {
        verbose(env, "verifier internal error: kernel function descriptor not found for func_id %u\n",
                u32(insn->imm));
        return -EFAULT;
    }
    insn->imm = desc->imm;
    return 0;
}

// Once every immediate is rewritten the table is searched by immediate.
void sort_kfunc_descs_by_imm_off(bpf_prog* prog)
{
    bpf_kfunc_desc_tab* tab = prog->aux->kfunc_tab;
    if (tab)
        sort(tab->descs, tab->nr_descs, sizeof(tab->descs[0]), kfunc_desc_cmp_by_imm_off, nullptr);
}

const char* disasm_kfunc_name(void* data, const bpf_insn* insn)
{
    if (!bpf_pseudo_kfunc_call(insn))
        return nullptr;
    auto* env = static_cast<bpf_verifier_env*>(data);
    struct btf* desc_btf = find_kfunc_desc_btf(env, insn->off);
    if (IS_ERR(desc_btf))
        return "<error>";
    const btf_type* func = btf_type_by_id(desc_btf, u32(insn->imm));
    if (!func)
        return "<error>";
    return btf_name_by_offset(desc_btf, func->name_off);
}

int bpf_get_kfunc_addr(const bpf_prog* prog, u32 func_id, u16 btf_fd_idx, u8** func_addr)
{
    const bpf_kfunc_desc* desc = find_kfunc_desc(prog, func_id, btf_fd_idx);
    if (!desc)
        return -EFAULT;
    *func_addr = reinterpret_cast<u8*>(desc->addr);
    return 0;
}

bool bpf_prog_has_kfunc_call(const bpf_prog* prog) { return prog->aux->kfunc_tab; }

void bpf_free_kfunc_btf_tab(bpf_kfunc_btf_tab* tab)
{
    if (!tab)
        return;
    for (u32 i = 0; i < tab->nr_descs; i++) {
        module_put(tab->descs[i].mod);
        btf_put(tab->descs[i].btf);
    }
    kfree(tab);
}

}  // namespace orvek
