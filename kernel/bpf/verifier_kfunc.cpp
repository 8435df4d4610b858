// kfunc calls: the descriptor tables, the metadata of a call, the call
// check in its steps (permission, arguments through verifier_kfunc_args.cpp,
// the RCU section, the references taken, the typing of R0 by the kind of
// its result), iterator steps, and the addresses the rewriting puts in
// calls.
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
#include <orvek/kernel.h>
#include <orvek/module.h>
#include <orvek/slab.h>
#include <orvek/sort.h>
#include <orvek/string.h>
#include <orvek/xdp.h>

#include "btf_priv.h"
#include "verifier_internal.h"
#include "verifier_kfunc.h"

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

namespace {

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

// ---- The call check ----------------------------------------------------------------------------------

// Destructive kfuncs need CAP_SYS_BOOT; sleepable ones a sleepable program.
int check_kfunc_allowed(bpf_verifier_env* env, const bpf_kfunc_call_arg_meta* meta, const char* func_name)
{
    if (is_kfunc_destructive(meta) && !capable(CAP_SYS_BOOT)) {
        verbose(env, "destructive kfunc calls require CAP_SYS_BOOT capability\n");
        return -EACCES;
    }
    if (is_kfunc_sleepable(meta) && !env->prog->aux->sleepable) {
        verbose(env, "program must be sleepable to call sleepable kfunc %s\n", func_name);
        return -EACCES;
    }
    return 0;
}

// Leaving an RCU read section: what it protected is untrusted after it.
void untrust_rcu_pointers(bpf_verifier_env* env)
{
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
}

// The RCU read section the lock and unlock kfuncs open and close: no
// nesting, no sleeping inside, neither in a tree's comparison callback.
// Outside a section the unlock has nothing to end.
int check_kfunc_rcu(bpf_verifier_env* env, const bpf_kfunc_call_arg_meta* meta, const char* func_name)
{
    bool rcu_lock = is_kfunc(meta, SK_rcu_read_lock);
    bool rcu_unlock = is_kfunc(meta, SK_rcu_read_unlock);
    if (!env->cur_state->active_rcu_lock) {
        if (rcu_lock)
            env->cur_state->active_rcu_lock = true;
        return 0;
    }
    if ((rcu_lock || rcu_unlock) && is_rbtree_lock_required_cb(env)) {
        verbose(env, "Calling bpf_rcu_read_{lock,unlock} in unnecessary rbtree callback\n");
        return -EACCES;
    }
    if (rcu_lock) {
        verbose(env, "nested rcu read lock (kernel function %s)\n", func_name);
        return -EINVAL;
    }
    if (rcu_unlock) {
        untrust_rcu_pointers(env);
        env->cur_state->active_rcu_lock = false;
    } else if (is_kfunc_sleepable(meta)) {
        verbose(env, "kernel func %s is sleepable within rcu_read_lock region\n", func_name);
        return -EACCES;
    }
    return 0;
}

// The references the call takes: a released argument, and the node a list
// or tree insertion takes over (its owning reference becomes non-owning).
int release_kfunc_refs(bpf_verifier_env* env, const bpf_kfunc_call_arg_meta* meta, bpf_insn_aux_data* insn_aux,
                       const char* func_name)
{
    if (meta->release_regno) {
        int err = release_reference(env, int(cur_regs(env)[meta->release_regno].ref_obj_id));
        if (err) {
            verbose(env, "kfunc %s#%d reference has not been acquired before\n", func_name, int(meta->func_id));
            return err;
        }
    }
    if (!is_kfunc(meta, SK_list_push_front_impl) && !is_kfunc(meta, SK_list_push_back_impl) &&
        !is_kfunc(meta, SK_rbtree_add_impl))
        return 0;
    bpf_reg_state* r2 = &cur_regs(env)[BPF_REG_2];
    u32 release_ref_obj_id = r2->ref_obj_id;
    insn_aux->insert_off = u64(s64(r2->off));
    insn_aux->kptr_struct_meta = btf_find_struct_meta(meta->arg_btf, meta->arg_btf_id);
    int err = ref_convert_owning_non_owning(env, release_ref_obj_id);
    if (err) {
        verbose(env, "kfunc %s#%d conversion of owning ref to non-owning failed\n", func_name, int(meta->func_id));
        return err;
    }
    err = release_reference(env, int(release_ref_obj_id));
    if (err)
        verbose(env, "kfunc %s#%d reference has not been acquired before\n", func_name, int(meta->func_id));
    return err;
}

// ---- Pointer results by kind -------------------------------------------------------------------------

// A pointer result as the typing of its kind sees it.
struct kfunc_ret {
    bpf_verifier_env* env;
    bpf_kfunc_call_arg_meta* meta;
    bpf_insn_aux_data* insn_aux;
    const char* func_name;
    bpf_reg_state* r0;
    const btf_type* ptr_type;  // the pointee of the return type
    u32 ptr_type_id;
};

// A new object of the program's own type (its BTF id the constant
// argument).
int kfunc_ret_obj_new(kfunc_ret* r)
{
    bpf_verifier_env* env = r->env;
    if (!bpf_global_ma_set)
        return -ENOMEM;
    if (r->meta->arg_constant.value > U32_MAX) {
        verbose(env, "local type ID argument must be in range [0, U32_MAX]\n");
        return -EINVAL;
    }
    struct btf* ret_btf = env->prog->aux->btf;
    u32 ret_btf_id = u32(r->meta->arg_constant.value);
    if (!ret_btf) {
        verbose(env, "bpf_obj_new requires prog BTF\n");
        return -EINVAL;
    }
    const btf_type* rt = btf_type_by_id(ret_btf, ret_btf_id);
    if (!rt || btf_kind(rt) != BTF_KIND_STRUCT) {
        verbose(env, "bpf_obj_new type ID argument must be of a struct\n");
        return -EINVAL;
    }
    mark_reg_known_zero(env, cur_regs(env), BPF_REG_0);
    r->r0->type = PTR_TO_BTF_ID | MEM_ALLOC;
    r->r0->btf = ret_btf;
    r->r0->btf_id = ret_btf_id;
    r->insn_aux->obj_new_size = rt->size;
    r->insn_aux->kptr_struct_meta = btf_find_struct_meta(ret_btf, ret_btf_id);
    return 0;
}

// The node taken out of (or looked at in) a collection: the collection's
// value type, pointed to at its node member.
int kfunc_ret_graph_node(kfunc_ret* r)
{
    const btf_field* field = is_list_api_kfunc(r->meta) ? r->meta->arg_list_head : r->meta->arg_rbtree_root;
    if (!field) {
        verbose(r->env, "verifier internal error: %s without its collection\n", r->meta->func_name);
        return -EFAULT;
    }
    mark_reg_known_zero(r->env, cur_regs(r->env), BPF_REG_0);
    r->r0->type = PTR_TO_BTF_ID | MEM_ALLOC;
    r->r0->btf = field->graph_root.btf;
    r->r0->btf_id = field->graph_root.value_btf_id;
    r->r0->off = s32(field->graph_root.node_offset);
    return 0;
}

// A new owning reference to the argument's object.
int kfunc_ret_refcount_acquire(kfunc_ret* r)
{
    mark_reg_known_zero(r->env, cur_regs(r->env), BPF_REG_0);
    r->r0->type = PTR_TO_BTF_ID | MEM_ALLOC;
    r->r0->btf = r->meta->arg_btf;
    r->r0->btf_id = r->meta->arg_btf_id;
    r->insn_aux->kptr_struct_meta = btf_find_struct_meta(r->meta->arg_btf, r->meta->arg_btf_id);
    return 0;
}

int kfunc_ret_unhandled(kfunc_ret* r)
{
    verbose(r->env, "kernel function %s unhandled dynamic return type\n", r->meta->func_name);
    return -EFAULT;
}

// Memory: of a buffer-size argument's size, or of the pointee's own size
// (read-only).
int kfunc_ret_mem(kfunc_ret* r)
{
    bpf_kfunc_call_arg_meta* meta = r->meta;
    const btf_type* ptr_type = r->ptr_type;
    // Without a size parameter the pointee's own size, read-only; a size
    // parameter of 0 stays 0 and is refused below.
    if (!meta->r0_size_given) {
        u32 sz = 0;
        if (ptr_type && !btf_type_is_void(ptr_type) && btf_kind(ptr_type) != BTF_KIND_UNKN &&
            !IS_ERR(btf_resolve_size(meta->btf, ptr_type, &sz))) {
            meta->r0_size = sz;
            meta->r0_rdonly = true;
        }
    }
    if (!meta->r0_size) {
        verbose(r->env, "kernel function %s returns pointer type %s %s is not supported\n", r->func_name,
                tstr(ptr_type), type_name(meta->btf, ptr_type));
        return -EINVAL;
    }
    mark_reg_known_zero(r->env, cur_regs(r->env), BPF_REG_0);
    r->r0->type = PTR_TO_MEM;
    r->r0->mem_size = u32(meta->r0_size);
    if (meta->r0_rdonly)
        r->r0->type |= MEM_RDONLY;
    if (meta->ref_obj_id)
        r->r0->ref_obj_id = meta->ref_obj_id;
    return 0;
}

// A kernel object; an iterator's next element is trusted or RCU-protected
// as the iterator is.
int kfunc_ret_btf_id(kfunc_ret* r)
{
    bpf_kfunc_call_arg_meta* meta = r->meta;
    mark_reg_known_zero(r->env, cur_regs(r->env), BPF_REG_0);
    r->r0->btf = meta->btf;
    r->r0->type = PTR_TO_BTF_ID;
    r->r0->btf_id = r->ptr_type_id;
    if (is_iter_next_kfunc(meta)) {
        const bpf_reg_state* it = &r->env->cur_state->frame[meta->iter.frameno]->stack[meta->iter.spi].spilled_ptr;
        r->r0->type |= (it->type & MEM_RCU) ? MEM_RCU : PTR_TRUSTED;
    }
    return 0;
}

bool kfunc_returns_obj_new(const kfunc_ret* r) { return is_special_kfunc(r->meta) && is_kfunc(r->meta, SK_obj_new_impl); }
bool kfunc_returns_graph_node(const kfunc_ret* r)
{
    return is_kfunc(r->meta, SK_list_pop_front) || is_kfunc(r->meta, SK_list_pop_back) ||
           is_kfunc(r->meta, SK_rbtree_remove) || is_kfunc(r->meta, SK_rbtree_first);
}
bool kfunc_returns_refcount_acquire(const kfunc_ret* r) { return is_kfunc(r->meta, SK_refcount_acquire_impl); }
bool kfunc_returns_special(const kfunc_ret* r) { return is_special_kfunc(r->meta); }
bool kfunc_returns_mem(const kfunc_ret* r) { return !is_struct_or_union(r->ptr_type); }
bool kfunc_returns_btf_id(const kfunc_ret*) { return true; }

struct kfunc_ret_kind {
    bool (*matches)(const kfunc_ret* r);
    int (*type_r0)(kfunc_ret* r);
};

// The first kind that matches types R0.
constexpr kfunc_ret_kind kfunc_ret_kinds[] = {
    {kfunc_returns_obj_new, kfunc_ret_obj_new},
    {kfunc_returns_graph_node, kfunc_ret_graph_node},
    {kfunc_returns_refcount_acquire, kfunc_ret_refcount_acquire},
    {kfunc_returns_special, kfunc_ret_unhandled},
    {kfunc_returns_mem, kfunc_ret_mem},
    {kfunc_returns_btf_id, kfunc_ret_btf_id},
};

// R0 after a kfunc returning a pointer: its kind's type, then the null
// mark, the reference an acquiring kfunc gives, and an id for a value that
// holds a spin lock.
int type_kfunc_ptr_result(kfunc_ret* r, int insn_idx)
{
    bpf_verifier_env* env = r->env;
    bpf_kfunc_call_arg_meta* meta = r->meta;
    for (const kfunc_ret_kind& kind : kfunc_ret_kinds) {
        if (!kind.matches(r))
            continue;
        int err = kind.type_r0(r);
        if (err)
            return err;
        break;
    }
    bpf_reg_state* r0 = r->r0;
    if (is_kfunc_ret_null(meta)) {
        r0->type |= PTR_MAYBE_NULL;
        r0->id = ++env->id_gen;
    }
    r0->live |= REG_LIVE_WRITTEN;
    r0->subreg_def = s32(insn_idx + 1);  // a pointer is 4 bytes here
    if (is_kfunc_acquire(meta)) {
        int id = acquire_reference_state(env, insn_idx);
        if (id < 0)
            return id;
        if (is_kfunc_ret_null(meta))
            r0->id = u32(id);
        r0->ref_obj_id = u32(id);
    } else if (is_kfunc(meta, SK_rbtree_first)) {
        int err = ref_set_non_owning(env, r0);
        if (err)
            return err;
    }
    const btf_record* rec = reg_btf_record(r0);
    if (btf_record_has_field(rec, BPF_SPIN_LOCK) && !r0->id)
        r0->id = ++env->id_gen;
    return 0;
}

// R0 after the call: a scalar, a typed pointer, or nothing. The object
// kfuncs that acquire return the program's own types, not the kernel's.
int type_kfunc_result(bpf_verifier_env* env, bpf_kfunc_call_arg_meta* meta, bpf_insn_aux_data* insn_aux,
                      int insn_idx, const char* func_name)
{
    bpf_reg_state* regs = cur_regs(env);
    const btf_type* ret_t = btf_type_skip_modifiers(meta->btf, meta->func_proto->type, nullptr);
    if (is_kfunc_acquire(meta) && !is_kfunc(meta, SK_obj_new_impl) && !is_kfunc(meta, SK_refcount_acquire_impl) &&
        !(ret_t && btf_kind(ret_t) == BTF_KIND_PTR &&
          is_struct_or_union(btf_type_skip_modifiers(meta->btf, ret_t->type, nullptr)))) {
        verbose(env, "acquire kernel function does not return PTR_TO_BTF_ID\n");
        return -EINVAL;
    }
    if (is_int_or_enum32(ret_t)) {
        mark_reg_unknown(env, regs, BPF_REG_0);
        regs[BPF_REG_0].live |= REG_LIVE_WRITTEN;
        regs[BPF_REG_0].subreg_def = ret_t->size == 8 ? DEF_NOT_SUBREG : s32(insn_idx + 1);
    } else if (ret_t && btf_kind(ret_t) == BTF_KIND_PTR) {
        kfunc_ret r{.env = env,
                    .meta = meta,
                    .insn_aux = insn_aux,
                    .func_name = func_name,
                    .r0 = &regs[BPF_REG_0],
                    .ptr_type = nullptr,
                    .ptr_type_id = 0};
        r.ptr_type = btf_type_skip_modifiers(meta->btf, ret_t->type, &r.ptr_type_id);
        return type_kfunc_ptr_result(&r, insn_idx);
    } else if (!ret_t || btf_type_is_void(ret_t) || btf_kind(ret_t) == BTF_KIND_UNKN) {
        if (is_kfunc(meta, SK_obj_drop_impl))
            insn_aux->kptr_struct_meta = btf_find_struct_meta(meta->arg_btf, meta->arg_btf_id);
    }
    return 0;
}

// The width of each argument register, for liveness: pointers are 4
// bytes, scalars 8 when their type is.
void mark_kfunc_arg_sizes(bpf_verifier_env* env, const bpf_kfunc_call_arg_meta* meta)
{
    const btf_param* args = reinterpret_cast<const btf_param*>(meta->func_proto + 1);
    u32 nargs = btf_vlen(meta->func_proto);
    for (u32 i = 0; i < nargs; i++) {
        u32 regno = i + 1;
        const btf_type* t = btf_type_skip_modifiers(meta->btf, args[i].type, nullptr);
        if (t && btf_kind(t) == BTF_KIND_PTR) {
            mark_btf_func_reg_size(env, regno, 4);
        } else {
            u32 sz = 0;
            btf_resolve_size(meta->btf, t, &sz);
            mark_btf_func_reg_size(env, regno, sz == 8 ? 8 : 4);
        }
    }
}

}  // namespace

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
    err = check_kfunc_allowed(env, &meta, func_name);
    if (err)
        return err;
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
    err = check_kfunc_rcu(env, &meta, func_name);
    if (!err)
        err = release_kfunc_refs(env, &meta, insn_aux, func_name);
    if (err)
        return err;
    for (int i = 0; i <= BPF_REG_5; i++)
        mark_reg_not_init(env, cur_regs(env), u32(i));
    err = type_kfunc_result(env, &meta, insn_aux, insn_idx, func_name);
    if (err)
        return err;
    mark_kfunc_arg_sizes(env, &meta);
    if (is_iter_next_kfunc(&meta))
        return process_iter_next_call(env, insn_idx, &meta);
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
