// kfunc arguments: the kind of each pointer argument (from its BTF type,
// its name suffix and the register), the rules every pointer argument
// follows (no null where a trusted pointer is due, the released reference,
// trust and offsets), then one check per kind, chosen from a table.
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/string.h>

#include "btf_priv.h"
#include "verifier_internal.h"
#include "verifier_kfunc.h"

namespace orvek {

namespace {

// ---- Argument kinds ----------------------------------------------------------------------------------

enum kfunc_ptr_arg_type : int {
    // The numbers are indexes into kfunc_arg_kinds, so they start at 0 and have no gaps. Negative
    // values stay free because get_kfunc_ptr_arg_type returns either a kind or an -errno in the
    // same int.
    KF_ARG_PTR_TO_CTX = 0,
    KF_ARG_PTR_TO_ALLOC_BTF_ID = 1,
    KF_ARG_PTR_TO_REFCOUNTED_KPTR = 2,
    KF_ARG_PTR_TO_DYNPTR = 3,
    KF_ARG_PTR_TO_ITER = 4,
    KF_ARG_PTR_TO_LIST_HEAD = 5,
    KF_ARG_PTR_TO_LIST_NODE = 6,
    KF_ARG_PTR_TO_BTF_ID = 7,
    KF_ARG_PTR_TO_MEM = 8,
    // This kind covers two parameters: the memory pointer and the size after it, which the loop in
    // check_kfunc_args then skips.
    KF_ARG_PTR_TO_MEM_SIZE = 9,
    KF_ARG_PTR_TO_CALLBACK = 10,
    KF_ARG_PTR_TO_RB_ROOT = 11,
    KF_ARG_PTR_TO_RB_NODE = 12,
};

// Whether the pointee of a parameter is the kernel's struct of that name.
bool is_kfunc_arg_kernel_struct(const struct btf* b, const btf_param* arg, const char* name)
{
    // The kernel BTF getter can give null or an error pointer, so both are ruled out before the
    // name lookup. Either one means "not that struct", and the argument goes on to the next kind.
    struct btf* kb = bpf_get_btf_kestrum();
    if (!kb || IS_ERR(kb))
        return false;
    // A negative result is an error and 0 is the void type, so only a positive id names a struct.
    s32 kid = btf_find_by_name_kind(kb, name, BTF_KIND_STRUCT);
    if (kid <= 0)
        return false;
    const btf_type* t = btf_type_skip_modifiers(b, arg->type, nullptr);
    if (!t || btf_kind(t) != BTF_KIND_PTR)
        return false;
    // The id must be the one left after const, volatile and typedefs are skipped, since the
    // comparison below is by id. With the raw id, a parameter such as "const struct bpf_dynptr *"
    // would not match.
    u32 res_id = 0;
    if (!btf_type_skip_modifiers(b, t->type, &res_id))
        return false;
    // The kfunc may live in a module's BTF, where the same struct can carry another id, so ids are
    // compared together with their BTF objects and never as bare numbers.
    return btf_types_are_same(b, res_id, kb, u32(kid));
}

// Whether a parameter is the size of the memory before it depends on the prototype and on the
// register: the type must be an integer or enum, the name must end in a size suffix, and the
// register must hold a scalar now.
bool is_kfunc_arg_mem_size(const struct btf* b, const btf_param* arg, const bpf_reg_state* reg)
{
    const btf_type* t = btf_type_skip_modifiers(b, arg->type, nullptr);
    if (!is_int_or_enum32(t) || reg->type != SCALAR_VALUE)
        return false;
    const char* n = param_name(b, arg);
    // Both suffixes are tested because neither covers the other: "buf__szk" ends in "__szk" but
    // not in "__sz".
    return name_ends_with(n, "__sz") || name_ends_with(n, "__szk");
}

// Flags such as PTR_MAYBE_NULL are stripped first, so a socket pointer is recognised whatever
// modifiers it carries.
bool is_sock_family_type(u32 type)
{
    u32 b = base_type(type);
    return b == PTR_TO_SOCKET || b == PTR_TO_SOCK_COMMON || b == PTR_TO_TCP_SOCK || b == PTR_TO_XDP_SOCK;
}

// Picks the kind by the first test that matches, so the order is part of the result: context, then
// name suffixes, then the kernel's own structs, then the register's type, and plain memory last.
// Moving a test up can give existing kfuncs another check. Returns the kind, or -EINVAL after
// logging.
int get_kfunc_ptr_arg_type(bpf_verifier_env* env, bpf_kfunc_call_arg_meta* meta, const btf_type* t,
                           const btf_type* ref_t, const char* ref_tname, const btf_param* args, int argno,
                           int nargs)
{
    u32 regno = u32(argno + 1);
    bpf_reg_state* regs = cur_regs(env);
    bpf_reg_state* reg = &regs[regno];
    bool arg_mem_size = false;

    // The cast takes any program's context, so its parameter type says nothing about the context
    // and the kfunc itself decides.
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
    // Only the first argument of an iterator kfunc is the iterator. In a call like
    // bpf_iter_num_new(it, start, end), arg#0 gets this kind and the two integers are checked as
    // scalars.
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
    // From here the register decides before the pointee does. A typed kernel pointer passed for an
    // "int *" parameter is refused here and does not fall through to the memory kinds.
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
    // The next register is looked at now because the kind depends on it. If it holds no scalar, an
    // "int *" is checked as plain memory and the size parameter is then refused as a scalar on its
    // own turn, while a "void *" is refused below.
    if (argno + 1 < nargs && is_kfunc_arg_mem_size(meta->btf, &args[argno + 1], &regs[regno + 1]))
        arg_mem_size = true;
    // Memory is scalars, or void with a size.
    if (!ref_t || btf_type_is_void(ref_t) || btf_kind(ref_t) == BTF_KIND_UNKN) {
        if (arg_mem_size)
            return KF_ARG_PTR_TO_MEM_SIZE;
    } else if (is_int_or_enum32(ref_t) || __btf_type_is_scalar_struct(env, meta->btf, ref_t, 0)) {
        // A scalar pointee has a size of its own, so it works alone, and a size argument turns it
        // into a buffer. For example "u32 *p" alone is MEM, and "u32 *p, u32 p__sz" is MEM_SIZE.
        return arg_mem_size ? KF_ARG_PTR_TO_MEM_SIZE : KF_ARG_PTR_TO_MEM;
    }
    // Also reached by void without a usable size: nothing would tell how many bytes the kfunc may
    // touch.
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
    // Taking or dropping a reference needs the exact type. The loose match also accepts a struct
    // whose first member is the expected one, and that would tie the reference to the wrong
    // object. The alias test asks for the same strictness for types that must not be cast into
    // each other.
    if (is_kfunc_acquire(meta) || (is_kfunc_release(meta) && reg->ref_obj_id) ||
        btf_type_ids_nocast_alias(&env->log, reg_btf, reg_ref_id, meta->btf, ref_id))
        strict_type_match = true;
    // check_kfunc_arg_trust has already run the stricter offset check for these kfuncs, so an
    // offset seen here means that check let one through. It only warns, and the type match below
    // still decides.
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

// A guard on the verifier itself: a root parameter is expected only in the list or rbtree kfuncs,
// and another kfunc with such a parameter needs adding to the predicates first. The caller turns
// false into -EFAULT.
bool check_kfunc_is_graph_root_api(bpf_verifier_env* env, u32 head_field_type, const bpf_kfunc_call_arg_meta* m)
{
    bool ret = head_field_type == BPF_LIST_HEAD ? is_list_api_kfunc(m) : is_rbtree_api_kfunc(m);
    if (!ret)
        verbose(env, "verifier internal error: %s head arg for unknown kfunc\n",
                head_field_type == BPF_LIST_HEAD ? "bpf_list_head" : "bpf_rb_root");
    return ret;
}

// Narrower than the root check, because the pop kfuncs and rbtree_first take a root but no node.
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
    // The lock is identified by the map for a map value and by the BTF object for an allocated
    // one. The same choice must be made where the lock is recorded, or the pointers below never
    // compare equal.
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
    // No message here: the caller logs which lock is missing for any failure of this function.
    if (!st->active_lock_ptr)
        return -EINVAL;
    // The pointer alone is too coarse, since two values of one map share map_ptr. The id tells
    // them apart: a lock held under id 3 does not cover a head reached through a register with id
    // 5.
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
    // var_off.value is the exact offset only when the tnum is constant, so this test has to come
    // before head_off is computed.
    if (!tnum_is_const(reg->var_off)) {
        verbose(env, "R%d doesn't have constant offset. %s has to be at the constant offset\n", regno,
                head_type_name);
        return -EINVAL;
    }
    const btf_record* rec = reg_btf_record(reg);
    // The head's place is the fixed offset plus the constant variable part: off 16 with a var_off
    // of 8 looks for the field at 24.
    u32 head_off = u32(reg->off + s32(reg->var_off.value));
    btf_field* field = btf_record_empty(rec) ? nullptr : btf_record_find(rec, head_off, head_field_type);
    if (!field) {
        verbose(env, "%s not found at offset=%u\n", head_type_name, head_off);
        return -EINVAL;
    }
    // The lock is checked after the field is found, so rec cannot be null when the message reads
    // spin_lock_off.
    if (check_reg_allocation_locked(env, reg)) {
        verbose(env, "bpf_spin_lock at off=%d must be held for %s\n", rec->spin_lock_off, head_type_name);
        return -EINVAL;
    }
    // The slot in meta must be null when the call's checks start. It also passes the root on to
    // the node argument, and a second root would leave unclear which collection the node belongs
    // to.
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
    // As for the root, the sum of fixed and constant offset must land exactly on a node field of
    // the object.
    u32 node_off = u32(reg->off + s32(reg->var_off.value));
    const btf_record* rec = reg_btf_record(reg);
    btf_field* field = btf_record_empty(rec) ? nullptr : btf_record_find(rec, node_off, node_field_type);
    if (!field || field->offset != node_off) {
        verbose(env, "%s not found at offset=%u\n", node_type_name, node_off);
        return -EINVAL;
    }
    // The root found by an earlier argument says what its nodes look like, so in the prototype the
    // root must come before the node. In an rbtree add, arg#0 fills arg_rbtree_root and arg#1
    // reads it here.
    btf_field* head = *head_field;
    if (!head) {
        verbose(env, "verifier internal error: %s arg without its root\n", node_type_name);
        return -EFAULT;
    }
    struct btf* et_btf = head->graph_root.btf;
    u32 et_id = head->graph_root.value_btf_id;
    const btf_type* et = btf_type_by_id(et_btf, et_id);
    const btf_type* t = btf_type_by_id(reg->btf, reg->btf_id);
    // The object must be exactly the element type the root was declared with. Offset 0 is passed
    // because the node's place inside the object is compared separately below.
    if (!btf_struct_ids_match(&env->log, reg->btf, reg->btf_id, 0, et_btf, et_id, true)) {
        verbose(env,
                "operation on %s expects arg#1 %s at offset=%d in struct %s, but arg is at offset=%d in struct %s\n",
                head_field_type == BPF_LIST_HEAD ? "bpf_list_head" : "bpf_rb_root", node_type_name,
                int(head->graph_root.node_offset), type_name(et_btf, et), int(node_off), type_name(reg->btf, t));
        return -EINVAL;
    }
    // A matching type is not enough, since a struct may hold several nodes. With nodes at 0 and 16
    // and a root declared over the one at 0, passing the node at 16 is refused.
    if (node_off != head->graph_root.node_offset) {
        verbose(env, "arg#1 offset=%d, but expected %s at offset=%d in struct %s\n", int(node_off), node_type_name,
                int(head->graph_root.node_offset), type_name(et_btf, et));
        return -EINVAL;
    }
    // The element's type is kept in meta for the rest of the call's checks, and only once all
    // tests have passed.
    meta->arg_btf = reg->btf;
    meta->arg_btf_id = reg->btf_id;
    return 0;
}

// True for a known zero scalar and for any pointer type still flagged as possibly null, meaning
// the program has not yet tested it.
bool reg_is_null_or_maybe(const bpf_reg_state* reg)
{
    bool null_scalar = reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off) && reg->var_off.value == 0;
    return null_scalar || (reg->type & PTR_MAYBE_NULL);
}

// A register holding a reference passes whatever its flags. Without one, a single flag outside the
// safe set fails it, so PTR_TRUSTED passes but PTR_TRUSTED with MEM_RCU does not. A bare
// PTR_TO_BTF_ID fails too, as it carries no flag that vouches for it.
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

// Used for "__k" scalars and "__szk" sizes. Both share the one arg_constant slot, so a prototype
// may have one such parameter in total. Returns 0 or a negative errno.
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
    // The call's outcome now depends on this exact value. Marking it precise keeps state pruning
    // from treating a path with another constant as already verified.
    int err = mark_chain_precision(env, int(regno));
    if (err < 0)
        return err;
    meta->arg_constant.found = true;
    meta->arg_constant.value = reg->var_off.value;
    return 0;
}

// ---- Argument checks by kind ----------------------------------------------------------------------

// One argument of a kfunc call as the checks of its kind see it: the
// register and the parameter, and for a pointer what it points to.
struct kfunc_arg {
    bpf_verifier_env* env;
    bpf_kfunc_call_arg_meta* meta;
    int insn_idx;
    const btf_param* args;  // the prototype's parameters
    u32 nargs;
    // Counts from 0 as in the prototype, while regno is one higher because R0 holds the return
    // value.
    u32 i;      // arg#i, in R(i + 1)
    u32 regno;
    bpf_reg_state* reg;
    const btf_type* t;  // the parameter's type
    const char* pname;
    // This and the next two fields are filled by check_kfunc_ptr_arg after the reference check, so
    // code that runs earlier, and the scalar check, must not read them.
    const btf_type* ref_t;  // a pointer parameter's pointee
    const char* ref_tname;
    u32 ref_id;
    // Set only by the memory-with-size check, and only on success. check_kfunc_args then steps
    // over the size parameter.
    bool takes_next;  // the next parameter was this one's size
};

// An integer or enum argument: a scalar, with the constant and read-only
// or writable buffer size parameters recorded.
int check_kfunc_scalar_arg(kfunc_arg* a)
{
    bpf_verifier_env* env = a->env;
    bpf_kfunc_call_arg_meta* meta = a->meta;
    bpf_reg_state* reg = a->reg;
    if (reg->type != SCALAR_VALUE) {
        verbose(env, "R%d is not a scalar\n", a->regno);
        return -EINVAL;
    }
    if (name_ends_with(a->pname, "__k"))
        return set_const_arg(env, meta, reg, a->regno);
    // strcmp gives 0 on a match, so this leaves when the name is neither of the two. Any other
    // scalar needs no known value.
    if (strcmp(a->pname, "rdonly_buf_size") && strcmp(a->pname, "rdwr_buf_size"))
        return 0;
    // Both names describe the one memory region returned in R0, so a second size would overwrite
    // the first.
    if (meta->r0_size_given) {
        verbose(env, "2 or more rdonly/rdwr_buf_size parameters for kfunc");
        return -EFAULT;
    }
    if (!tnum_is_const(reg->var_off)) {
        verbose(env, "R%d is not a const\n", a->regno);
        return -EINVAL;
    }
    // This becomes the size of the memory R0 will point to, which is why it must be a known
    // constant and is marked precise below.
    meta->r0_size = reg->var_off.value;
    meta->r0_size_given = true;
    if (!strcmp(a->pname, "rdonly_buf_size"))
        meta->r0_rdonly = true;
    return mark_chain_precision(env, int(a->regno));
}

// Releasing kfuncs count as trusting even without KF_TRUSTED_ARGS. The null check and the trust
// check both use this, so they cannot disagree about which kfuncs are strict.
bool kfunc_wants_trusted(const bpf_kfunc_call_arg_meta* meta)
{
    return is_kfunc_trusted_args(meta) || is_kfunc_release(meta) || is_kfunc_rcu(meta);
}

// Before the kind is known: no null where a trusted pointer is due, and
// the reference the call may release.
int note_kfunc_arg_ref(kfunc_arg* a)
{
    bpf_verifier_env* env = a->env;
    bpf_kfunc_call_arg_meta* meta = a->meta;
    bpf_reg_state* reg = a->reg;
    // Runs before the kind is known, so it applies to every pointer kind, including "__opt"
    // memory: a null for such a parameter passes only in a kfunc that asks for no trust.
    if (kfunc_wants_trusted(meta) && reg_is_null_or_maybe(reg)) {
        verbose(env, "Possibly NULL pointer passed to trusted arg%d\n", int(a->i));
        return -EACCES;
    }
    if (!reg->ref_obj_id)
        return 0;
    // A release call drops one reference, so two referenced arguments would be ambiguous. Other
    // kfuncs may take several, and meta keeps the last one.
    if (is_kfunc_release(meta) && meta->ref_obj_id) {
        verbose(env, "verifier internal error: more than one arg with ref_obj_id R%d %u %u\n", a->regno,
                reg->ref_obj_id, meta->ref_obj_id);
        return -EFAULT;
    }
    meta->ref_obj_id = reg->ref_obj_id;
    // Registers of arguments start at R1, so 0 in release_regno means "none found", and
    // check_kfunc_args tests for that at its end.
    if (is_kfunc_release(meta))
        meta->release_regno = u8(a->regno);
    return 0;
}

// Once the kind is known: a typed pointer given to a trusting kfunc is
// trusted (or RCU-protected for an RCU kfunc), and the pointer's offset is
// one the kind allows.
int check_kfunc_arg_trust(kfunc_arg* a, int kind)
{
    bpf_verifier_env* env = a->env;
    bpf_kfunc_call_arg_meta* meta = a->meta;
    bpf_reg_state* reg = a->reg;
    // Only typed kernel pointers are judged here. Kinds such as list nodes or dynptrs test
    // ownership in their own checks.
    bool trusted_btf_id = kind == KF_ARG_PTR_TO_BTF_ID && kfunc_wants_trusted(meta);
    if (trusted_btf_id && !is_kfunc_arg_trusted_reg(reg)) {
        if (!is_kfunc_rcu(meta)) {
            verbose(env, "R%d must be referenced or trusted\n", a->regno);
            return -EINVAL;
        }
        // An RCU kfunc accepts either a trusted pointer, which never gets here, or one flagged
        // MEM_RCU. Without KF_RCU the flag does not help.
        if (!(reg->type & MEM_RCU)) {
            verbose(env, "R%d must be a rcu pointer\n", a->regno);
            return -EINVAL;
        }
    }
    // OBJ_RELEASE asks for the stricter offset rule, for pointers that must be handed over as they
    // were obtained. For a release kfunc it applies to the argument with the reference, whatever
    // its kind.
    bool with_release = kind == KF_ARG_PTR_TO_CTX || trusted_btf_id || (is_kfunc_release(meta) && reg->ref_obj_id);
    int err = check_func_arg_reg_off(env, reg, int(a->regno),
                                     with_release ? u32(ARG_DONTCARE | OBJ_RELEASE) : u32(ARG_DONTCARE));
    return err < 0 ? err : 0;
}

int check_kf_arg_ctx(kfunc_arg* a)
{
    if (a->reg->type != PTR_TO_CTX) {
        verbose(a->env, "arg#%d expected pointer to ctx, but got %s\n", int(a->i), btf_type_str(a->t));
        return -EINVAL;
    }
    // The result's type depends on the program type, not on the prototype, so it is looked up here
    // and left in meta for the return value.
    if (is_kfunc(a->meta, SK_cast_to_kern_ctx)) {
        int ret = get_kern_ctx_btf_id(&a->env->log, resolve_prog_type_dst(a->env->prog));
        if (ret < 0)
            return -EINVAL;
        a->meta->ret_btf_id = u32(ret);
    }
    return 0;
}

// An allocated object the program owns.
int check_kf_arg_owned_alloc(kfunc_arg* a)
{
    // The whole type is compared, flags included, so an untested allocation (PTR_MAYBE_NULL) or a
    // non-owning reference fails here even though its base type is right.
    if (a->reg->type != (PTR_TO_BTF_ID | MEM_ALLOC)) {
        verbose(a->env, "arg#%d expected pointer to allocated object\n", int(a->i));
        return -EINVAL;
    }
    if (!a->reg->ref_obj_id) {
        verbose(a->env, "allocated object must be referenced\n");
        return -EINVAL;
    }
    return 0;
}

int check_kf_arg_alloc_btf_id(kfunc_arg* a)
{
    int err = check_kf_arg_owned_alloc(a);
    if (err)
        return err;
    // The drop's prototype does not name the object's real type, so the type is taken from the
    // register and recorded for the rest of the call's checks.
    if (is_kfunc(a->meta, SK_obj_drop_impl)) {
        a->meta->arg_btf = a->reg->btf;
        a->meta->arg_btf_id = a->reg->btf_id;
    }
    return 0;
}

int check_kf_arg_refcounted_kptr(kfunc_arg* a)
{
    bpf_verifier_env* env = a->env;
    const bpf_reg_state* reg = a->reg;
    if (reg->type != (PTR_TO_BTF_ID | MEM_ALLOC) && reg->type != (PTR_TO_BTF_ID | MEM_ALLOC | NON_OWN_REF)) {
        verbose(env, "arg#%d is neither owning or non-owning ref\n", int(a->i));
        return -EINVAL;
    }
    // The two accepted types differ only in this flag. The call check can then tell whether the
    // caller holds a reference of its own or only borrows one.
    if (!(reg->type & NON_OWN_REF))
        a->meta->arg_owning_ref = true;
    const btf_record* rec = reg_btf_record(reg);
    if (btf_record_empty(rec)) {
        verbose(env, "verifier internal error: Couldn't find btf_record\n");
        return -EFAULT;
    }
    // A negative offset in the record means the struct has no such field, so there would be no
    // count to raise.
    if (rec->refcount_off < 0) {
        verbose(env, "arg#%d doesn't point to a type with bpf_refcount field\n", int(a->i));
        return -EINVAL;
    }
    a->meta->arg_btf = reg->btf;
    a->meta->arg_btf_id = reg->btf_id;
    return 0;
}

// The dynptr an initialised dynptr argument stands for: its id, type and
// reference go into the call's record.
int note_initialized_dynptr(kfunc_arg* a)
{
    bpf_verifier_env* env = a->env;
    const bpf_reg_state* d = a->reg;
    // For a dynptr on the stack the register is only an address, and its state sits in the spilled
    // slot. A CONST_PTR_TO_DYNPTR register carries that state itself.
    if (d->type == PTR_TO_STACK) {
        int spi = stack_slot_obj_get_spi(env, d, "dynptr", 2);
        if (spi < 0) {
            verbose(env, "verifier internal error: failed to obtain dynptr id\n");
            return -EFAULT;
        }
        d = &func(env, a->reg)->stack[spi].spilled_ptr;
    }
    a->meta->initialized_dynptr.id = int(d->id);
    a->meta->initialized_dynptr.type = d->dynptr.type;
    // Type 0 is no dynptr at all. The record is already partly written at this point, but the
    // error ends the verification of the call.
    if (!d->dynptr.type) {
        verbose(env, "verifier internal error: invalid spi when querying dynptr type\n");
        return -EFAULT;
    }
    a->meta->initialized_dynptr.ref_obj_id = d->ref_obj_id;
    return 0;
}

int check_kf_arg_dynptr(kfunc_arg* a)
{
    const bpf_reg_state* reg = a->reg;
    if (reg->type != PTR_TO_STACK && reg->type != CONST_PTR_TO_DYNPTR) {
        verbose(a->env, "arg#%d expected pointer to stack or dynptr_ptr\n", int(a->i));
        return -EINVAL;
    }
    u32 dynptr_arg_type = ARG_PTR_TO_DYNPTR;
    if (reg->type == CONST_PTR_TO_DYNPTR)
        dynptr_arg_type |= MEM_RDONLY;
    // The suffix marks a dynptr the kfunc creates, so the slot is checked as a place to write to
    // and not as an existing dynptr.
    if (name_ends_with(a->pname, "__uninit"))
        dynptr_arg_type |= MEM_UNINIT;
    if (is_kfunc(a->meta, SK_dynptr_from_skb))
        dynptr_arg_type |= DYNPTR_TYPE_SKB;
    else if (is_kfunc(a->meta, SK_dynptr_from_xdp))
        dynptr_arg_type |= DYNPTR_TYPE_XDP;
    int err = process_dynptr_func(a->env, int(a->regno), a->insn_idx, dynptr_arg_type, 0);
    if (err < 0)
        return err;
    // An "__uninit" dynptr is an output, so only an initialised one goes into the record.
    return dynptr_arg_type & MEM_UNINIT ? 0 : note_initialized_dynptr(a);
}

int check_kf_arg_iter(kfunc_arg* a)
{
    int err = process_iter_arg(a->env, int(a->regno), a->insn_idx, a->meta);
    return err < 0 ? err : 0;
}

// A list head or tree root, in a map value or an owned allocation.
int check_kf_arg_graph_root(kfunc_arg* a, u32 head_type, btf_field** head)
{
    const bpf_reg_state* reg = a->reg;
    if (reg->type != PTR_TO_MAP_VALUE && reg->type != (PTR_TO_BTF_ID | MEM_ALLOC)) {
        verbose(a->env, "arg#%d expected pointer to map value or allocated object\n", int(a->i));
        return -EINVAL;
    }
    // A map value belongs to the map and needs no reference. An allocated object must be owned, as
    // a borrowed one does not give the right to change the collection in it.
    if (reg->type == (PTR_TO_BTF_ID | MEM_ALLOC) && !reg->ref_obj_id) {
        verbose(a->env, "allocated object must be referenced\n");
        return -EINVAL;
    }
    int err = process_kf_arg_ptr_to_graph_root(a->env, a->reg, a->regno, a->meta, head_type, head);
    return err < 0 ? err : 0;
}

int check_kf_arg_list_head(kfunc_arg* a) { return check_kf_arg_graph_root(a, BPF_LIST_HEAD, &a->meta->arg_list_head); }

int check_kf_arg_rb_root(kfunc_arg* a) { return check_kf_arg_graph_root(a, BPF_RB_ROOT, &a->meta->arg_rbtree_root); }

// Pushing hands the node over to the list, so the program must own it first, and only then is its
// type compared with the list's.
int check_kf_arg_list_node(kfunc_arg* a)
{
    int err = check_kf_arg_owned_alloc(a);
    if (err)
        return err;
    return process_kf_arg_ptr_to_graph_node(a->env, a->reg, a->regno, a->meta, BPF_LIST_HEAD, BPF_LIST_NODE,
                                            &a->meta->arg_list_head);
}

// A tree node: an owned allocation, except for the removal, which takes a
// node still in the tree (a non-owning reference) outside its comparison.
int check_kf_arg_rb_node(kfunc_arg* a)
{
    bpf_verifier_env* env = a->env;
    if (!is_kfunc(a->meta, SK_rbtree_remove)) {
        int err = check_kf_arg_owned_alloc(a);
        if (err)
            return err;
    } else if (!type_is_non_owning_ref(a->reg->type) || a->reg->ref_obj_id) {
        // Having no ref_obj_id is required here, the opposite of the add: a node inside the tree
        // is owned by the tree, and the program only borrows it.
        verbose(env, "rbtree_remove node input must be non-owning ref\n");
        return -EINVAL;
    } else if (is_rbtree_lock_required_cb(env)) {
        // The comparison runs while the add is walking the tree, and a removal then would change
        // the tree under it.
        verbose(env, "rbtree_remove not allowed in rbtree cb\n");
        return -EINVAL;
    }
    return process_kf_arg_ptr_to_graph_node(env, a->reg, a->regno, a->meta, BPF_RB_ROOT, BPF_RB_NODE,
                                            &a->meta->arg_rbtree_root);
}

int check_kf_arg_btf_id(kfunc_arg* a)
{
    bpf_verifier_env* env = a->env;
    const bpf_reg_state* reg = a->reg;
    // The same set as in is_kfunc_arg_trusted_reg. MEM_RCU is allowed on top, because
    // check_kfunc_arg_trust has already refused RCU pointers for kfuncs that demand trust without
    // KF_RCU.
    constexpr u32 safe = MEM_ALLOC | PTR_TRUSTED | NON_OWN_REF;
    bool ok = (base_type(reg->type) == PTR_TO_BTF_ID && (!(type_flag(reg->type) & ~safe) || (reg->type & MEM_RCU))) ||
              (is_sock_family_type(reg->type) && reg->btf_id);
    if (!ok) {
        verbose(env, "arg#%d is %s ", int(a->i), reg_type_str(env, reg->type));
        // The expected type in the message is the register's own with the unsafe flags removed, so
        // the log shows which modifier was the problem.
        verbose(env, "expected %s or socket\n", reg_type_str(env, base_type(reg->type) | (type_flag(reg->type) & safe)));
        return -EINVAL;
    }
    int err = process_kf_arg_ptr_to_btf_id(env, a->reg, a->ref_t, a->ref_tname, a->ref_id, a->meta, int(a->i));
    return err < 0 ? err : 0;
}

// Memory of the pointee's size.
int check_kf_arg_mem(kfunc_arg* a)
{
    // The size comes from the BTF of the pointee, so a "u32 *" argument must point to 4 accessible
    // bytes.
    u32 sz = 0;
    const btf_type* rt = btf_resolve_size(a->meta->btf, a->ref_t, &sz);
    if (IS_ERR(rt)) {
        verbose(a->env, "arg#%d reference type('%s %s') size cannot be determined: %ld\n", int(a->i), tstr(a->t),
                a->ref_tname, PTR_ERR(rt));
        return -EINVAL;
    }
    int err = check_mem_reg(a->env, a->reg, a->regno, sz);
    return err < 0 ? err : 0;
}

// Memory with its size in the next argument (which this check takes);
// "__opt" memory may be null, a "__szk" size must be a constant.
int check_kf_arg_mem_size(kfunc_arg* a)
{
    bpf_verifier_env* env = a->env;
    const bpf_reg_state* reg = a->reg;
    // Arg#i is in R(i + 1), so its size is one register further: memory as arg#1 in R2 has its
    // size in R3. get_kfunc_ptr_arg_type gave this kind only after checking that the next
    // parameter exists and its register is a scalar.
    bpf_reg_state* size_reg = &cur_regs(env)[a->regno + 1];
    const btf_param* size_arg = &a->args[a->i + 1];
    // A known zero counts as "no buffer" only with the suffix, and then the pair is not checked as
    // memory. A "__szk" size must still be constant in that case.
    bool null_opt = reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off) && !reg->var_off.value &&
                    name_ends_with(a->pname, "__opt");
    if (!null_opt) {
        int err = check_kfunc_mem_size_reg(env, size_reg, a->regno + 1);
        if (err < 0) {
            verbose(env, "arg#%d arg#%d memory, len pair leads to invalid memory access\n", int(a->i),
                    int(a->i + 1));
            return err;
        }
    }
    if (name_ends_with(param_name(a->meta->btf, size_arg), "__szk")) {
        int err = set_const_arg(env, a->meta, size_reg, a->regno + 1);
        if (err)
            return err;
    }
    // The size has been dealt with as part of this pair, so the loop must not check it again as a
    // scalar.
    a->takes_next = true;
    return 0;
}

int check_kf_arg_callback(kfunc_arg* a)
{
    if (a->reg->type != PTR_TO_FUNC) {
        verbose(a->env, "arg%d expected pointer to func\n", int(a->i));
        return -EINVAL;
    }
    // The call check needs the subprogram's number to verify the callback's body.
    a->meta->subprogno = a->reg->subprogno;
    return 0;
}

// The kind is stored beside its check only so that the order can be verified at compile time. The
// lookup itself goes by position.
struct kfunc_arg_kind {
    int kind;
    int (*check)(kfunc_arg* a);
};

// Indexed by the kind.
constexpr kfunc_arg_kind kfunc_arg_kinds[] = {
    {KF_ARG_PTR_TO_CTX, check_kf_arg_ctx},
    {KF_ARG_PTR_TO_ALLOC_BTF_ID, check_kf_arg_alloc_btf_id},
    {KF_ARG_PTR_TO_REFCOUNTED_KPTR, check_kf_arg_refcounted_kptr},
    {KF_ARG_PTR_TO_DYNPTR, check_kf_arg_dynptr},
    {KF_ARG_PTR_TO_ITER, check_kf_arg_iter},
    {KF_ARG_PTR_TO_LIST_HEAD, check_kf_arg_list_head},
    {KF_ARG_PTR_TO_LIST_NODE, check_kf_arg_list_node},
    {KF_ARG_PTR_TO_BTF_ID, check_kf_arg_btf_id},
    {KF_ARG_PTR_TO_MEM, check_kf_arg_mem},
    {KF_ARG_PTR_TO_MEM_SIZE, check_kf_arg_mem_size},
    {KF_ARG_PTR_TO_CALLBACK, check_kf_arg_callback},
    {KF_ARG_PTR_TO_RB_ROOT, check_kf_arg_rb_root},
    {KF_ARG_PTR_TO_RB_NODE, check_kf_arg_rb_node},
};

// Evaluated by the compiler: row k must hold kind k, so a swapped row or a gap stops the build
// instead of running the wrong check. It cannot see a missing last row, so a new kind needs its
// row added with it.
constexpr bool kfunc_arg_kinds_in_order()
{
    for (size_t k = 0; k < ARRAY_SIZE(kfunc_arg_kinds); k++)
        if (kfunc_arg_kinds[k].kind != int(k))
            return false;
    return true;
}
static_assert(kfunc_arg_kinds_in_order());

// A pointer argument: the reference it carries, its kind, the trust and
// offset rules, then its kind's own check.
int check_kfunc_ptr_arg(kfunc_arg* a)
{
    const struct btf* b = a->meta->btf;
    // Parameters that are neither integer, enum nor pointer, such as a struct passed by value, end
    // here.
    if (!a->t || btf_kind(a->t) != BTF_KIND_PTR) {
        verbose(a->env, "Unrecognized arg#%d type %s\n", int(a->i), tstr(a->t));
        return -EINVAL;
    }
    int err = note_kfunc_arg_ref(a);
    if (err)
        return err;
    a->ref_t = btf_type_skip_modifiers(b, a->t->type, &a->ref_id);
    a->ref_tname = type_name(b, a->ref_t);
    int kind = get_kfunc_ptr_arg_type(a->env, a->meta, a->t, a->ref_t, a->ref_tname, a->args, int(a->i),
                                      int(a->nargs));
    // Kinds are never negative, so this is an error that has already been logged.
    if (kind < 0)
        return kind;
    err = check_kfunc_arg_trust(a, kind);
    if (err)
        return err;
    if (size_t(kind) >= ARRAY_SIZE(kfunc_arg_kinds))
        return 0;
    return kfunc_arg_kinds[kind].check(a);
}

}  // namespace

// Needs meta with btf, func_proto, func_name and kfunc_flags set and its result fields still
// clear. Arguments are checked in prototype order, and later ones rely on what earlier ones
// recorded, as a node does on its root. The first error stops the walk.
int check_kfunc_args(bpf_verifier_env* env, bpf_kfunc_call_arg_meta* meta, int insn_idx)
{
    // In BTF the parameters of a function prototype follow its btf_type directly, so one past it
    // is the first parameter.
    const btf_param* args = reinterpret_cast<const btf_param*>(meta->func_proto + 1);
    u32 nargs = btf_vlen(meta->func_proto);
    // Arguments are passed in R1 to R5 only. Without this bound the register index in the loop
    // would run into registers that carry no arguments.
    if (nargs > MAX_BPF_FUNC_REG_ARGS) {
        verbose(env, "Function %s has %d > %d args\n", meta->func_name, int(nargs), MAX_BPF_FUNC_REG_ARGS);
        return -EINVAL;
    }
    for (u32 i = 0; i < nargs; i++) {
        kfunc_arg a{.env = env,
                    .meta = meta,
                    .insn_idx = insn_idx,
                    .args = args,
                    .nargs = nargs,
                    .i = i,
                    .regno = i + 1,
                    .reg = &cur_regs(env)[i + 1],
                    .t = btf_type_skip_modifiers(meta->btf, args[i].type, nullptr),
                    .pname = param_name(meta->btf, &args[i]),
                    .ref_t = nullptr,
                    .ref_tname = nullptr,
                    .ref_id = 0,
                    .takes_next = false};
        // The suffix marks a parameter the verifier leaves alone: its register may hold anything,
        // and nothing about it is recorded.
        if (name_ends_with(a.pname, "__ign"))
            continue;
        int err = is_int_or_enum32(a.t) ? check_kfunc_scalar_arg(&a) : check_kfunc_ptr_arg(&a);
        if (err)
            return err;
        // With memory as arg#1 and its size as arg#2, i goes from 1 to 2 here and the loop's own
        // step brings it to 3.
        if (a.takes_next)
            i++;
    }
    // Tested after the loop, since any argument may be the one that carries the reference. A
    // release kfunc without one would have nothing to release.
    if (is_kfunc_release(meta) && !meta->release_regno) {
        verbose(env, "release kernel function %s expects refcounted PTR_TO_BTF_ID\n", meta->func_name);
        return -EINVAL;
    }
    return 0;
}

bool is_rbtree_lock_required_cb(bpf_verifier_env* env)
{
    // A frame started by the rbtree-add kfunc runs under the tree's lock.
    const bpf_verifier_state* st = env->cur_state;
    // Frame 0 is the main program and cannot be a callback. All frames above it are searched, not
    // just the current one, because a function called from the callback still runs with the lock
    // held.
    for (u32 i = 1; i <= st->curframe; i++) {
        const bpf_func_state* f = st->frame[i];
        // The call site indexes the program's instructions below, so a negative one must be
        // skipped first.
        if (!f->in_callback_fn || f->callsite < 0)
            continue;
        const bpf_insn* call = &env->prog->insnsi[f->callsite];
        if (!bpf_pseudo_kfunc_call(call))
            continue;
        u32 add_id = special_kfunc_id(SK_rbtree_add_impl);
        // An id of 0 means the kfunc is not in the kernel's BTF and must match nothing. The call's
        // off is 0 for kernel kfuncs and picks a module's BTF otherwise, where the same id can be
        // another function.
        if (add_id && u32(call->imm) == add_id && call->off == 0)
            return true;
    }
    return false;
}

}  // namespace orvek
