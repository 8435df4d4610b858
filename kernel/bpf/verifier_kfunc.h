// What the kfunc call check (verifier_kfunc.cpp) and the checks of its
// arguments (verifier_kfunc_args.cpp) share: the special kfuncs the
// verifier knows by name, the predicates of a call's flags and the BTF
// names of its prototype.
#pragma once

#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/string.h>

namespace orvek {

// The kfuncs the checks know by name (special_kfunc_names in
// verifier_kfunc.cpp).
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

ORVEK_C_BEGIN
// The BTF id of a special kfunc in the kernel's own BTF (0: not there).
u32 special_kfunc_id(int which);
// The arguments of a call against the kfunc's prototype, filling meta: 0
// or the refusal.
int check_kfunc_args(bpf_verifier_env* env, bpf_kfunc_call_arg_meta* meta, int insn_idx);
// Whether the current state runs in the comparison callback of the
// rbtree-add kfunc, under the tree's lock.
bool is_rbtree_lock_required_cb(bpf_verifier_env* env);
ORVEK_C_END

inline bool is_kfunc(const bpf_kfunc_call_arg_meta* meta, int which)
{
    return meta->btf && meta->btf == bpf_get_btf_kestrum() && meta->func_id == special_kfunc_id(which);
}

inline bool is_special_kfunc(const bpf_kfunc_call_arg_meta* meta)
{
    for (int i = 0; i < SK_COUNT; i++)
        if (is_kfunc(meta, i))
            return true;
    return false;
}

inline bool is_list_api_kfunc(const bpf_kfunc_call_arg_meta* m)
{
    return is_kfunc(m, SK_list_push_front_impl) || is_kfunc(m, SK_list_push_back_impl) ||
           is_kfunc(m, SK_list_pop_front) || is_kfunc(m, SK_list_pop_back);
}

inline bool is_rbtree_api_kfunc(const bpf_kfunc_call_arg_meta* m)
{
    return is_kfunc(m, SK_rbtree_add_impl) || is_kfunc(m, SK_rbtree_remove) || is_kfunc(m, SK_rbtree_first);
}

inline bool is_kfunc_acquire(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_ACQUIRE; }
inline bool is_kfunc_release(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_RELEASE; }
inline bool is_kfunc_ret_null(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_RET_NULL; }
inline bool is_kfunc_trusted_args(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_TRUSTED_ARGS; }
inline bool is_kfunc_sleepable(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_SLEEPABLE; }
inline bool is_kfunc_destructive(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_DESTRUCTIVE; }
inline bool is_kfunc_rcu(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_RCU; }
inline bool is_iter_kfunc(const bpf_kfunc_call_arg_meta* m)
{
    return m->kfunc_flags & (KF_ITER_NEW | KF_ITER_NEXT | KF_ITER_DESTROY);
}
inline bool is_iter_next_kfunc(const bpf_kfunc_call_arg_meta* m) { return m->kfunc_flags & KF_ITER_NEXT; }

inline const char* tstr(const btf_type* t) { return t && btf_kind(t) != BTF_KIND_UNKN ? btf_type_str(t) : "void"; }

inline const char* type_name(const struct btf* b, const btf_type* t)
{
    const char* n = t ? btf_name_by_offset(b, t->name_off) : nullptr;
    return n ? n : "";
}

inline bool name_ends_with(const char* name, const char* suffix)
{
    size_t n = strlen(name), s = strlen(suffix);
    return n >= s && !strcmp(name + n - s, suffix);
}

inline bool is_int_or_enum32(const btf_type* t)
{
    return t && (btf_kind(t) == BTF_KIND_INT || btf_kind(t) == BTF_KIND_ENUM);
}

inline const char* param_name(const struct btf* b, const btf_param* p)
{
    const char* n = btf_name_by_offset(b, p->name_off);
    return n ? n : "";
}

}  // namespace orvek
