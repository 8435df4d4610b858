// Function prototypes: the distilled calling convention of a function, and
// the matching of subprogram, global-function and extension arguments
// against their BTF prototypes.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/string.h>

#include "btf_priv.h"
#include "verifier_internal.h"

namespace orvek {

namespace {

constexpr int MAX_STRUCT_ARG_SIZE = 16;

u8 fmodel_flags(const btf_type* t)
{
    if (btf_kind(t) == BTF_KIND_STRUCT)
        return BTF_FMODEL_STRUCT_ARG;
    if (btf_kind(t) == BTF_KIND_INT && (BTF_INT_ENCODING(btf_type_int(t)) & BTF_INT_SIGNED))
        return BTF_FMODEL_SIGNED_ARG;
    return 0;
}

bool is_int_or_enum32(const btf_type* t) { return btf_kind(t) == BTF_KIND_INT || btf_kind(t) == BTF_KIND_ENUM; }

bool is_scalar_kind(const btf_type* t)
{
    return btf_kind(t) == BTF_KIND_INT || btf_kind(t) == BTF_KIND_ENUM || btf_kind(t) == BTF_KIND_ENUM64;
}

// The program type whose context a pointer argument may stand for: an
// extension takes that of the program it extends, when recorded.
u32 ctx_prog_type(const bpf_prog* prog)
{
    if (prog->type == BPF_PROG_TYPE_EXT && prog->aux->saved_dst_prog_type)
        return prog->aux->saved_dst_prog_type;
    return prog->type;
}

bool func_is_global(const bpf_verifier_env* env, int subprog)
{
    const bpf_prog_aux* aux = env->prog->aux;
    return aux->func_info_aux && aux->func_info_aux[subprog].linkage == BTF_FUNC_GLOBAL;
}

int check_func_arg_match(bpf_verifier_env* env, int subprog, const btf* b, u32 func_id, bpf_reg_state* regs,
                         bool processing_call)
{
    bpf_verifier_log* log = &env->log;
    u32 prog_type = ctx_prog_type(env->prog);
    const btf_type* t = btf_type_by_id(b, func_id);
    if (!t || btf_kind(t) != BTF_KIND_FUNC) {
        bpf_log(log, "BTF of func_id %u doesn't point to KIND_FUNC\n", func_id);
        return -EFAULT;
    }
    const char* fn_name = __btf_name_by_offset(b, t->name_off);
    t = btf_type_by_id(b, t->type);
    if (!t || btf_kind(t) != BTF_KIND_FUNC_PROTO) {
        bpf_log(log, "Invalid BTF of func %s\n", fn_name);
        return -EFAULT;
    }
    const btf_param* args = btf_type_params(t);
    u32 nargs = btf_vlen(t);
    if (nargs > MAX_BPF_FUNC_REG_ARGS) {
        bpf_log(log, "Function %s has %d > %d args\n", fn_name, int(nargs), int(MAX_BPF_FUNC_REG_ARGS));
        return -EINVAL;
    }
    bool is_global = func_is_global(env, subprog);
    for (u32 i = 0; i < nargs; i++) {
        u32 regno = i + 1;
        bpf_reg_state* reg = &regs[regno];
        t = btf_type_skip_modifiers(b, args[i].type, nullptr);
        if (!t) {
            bpf_log(log, "Unrecognized arg#%d type %s\n", int(i), "UNKN");
            return -EINVAL;
        }
        if (is_int_or_enum32(t)) {
            if (reg->type == SCALAR_VALUE)
                continue;
            bpf_log(log, "R%d is not a scalar\n", int(regno));
            return -EINVAL;
        }
        if (btf_kind(t) != BTF_KIND_PTR) {
            bpf_log(log, "Unrecognized arg#%d type %s\n", int(i), btf_type_str(t));
            return -EINVAL;
        }
        int ret = check_func_arg_reg_off(env, reg, int(regno), ARG_DONTCARE);
        if (ret < 0)
            return ret;
        if (btf_get_prog_ctx_type(log, b, t, prog_type, int(i))) {
            // A pointer to the program type's context takes the context.
            if (reg->type != PTR_TO_CTX) {
                bpf_log(log, "arg#%d expected pointer to ctx, but got %s\n", int(i), reg_type_str(env, reg->type));
                return -EINVAL;
            }
        } else if (is_global && processing_call) {
            // A global function reads and writes its memory arguments
            // as far as their pointee types reach.
            u32 ref_id;
            const btf_type* ref_t = btf_type_skip_modifiers(b, t->type, &ref_id);
            u32 type_size = 0;
            const btf_type* resolved = ref_t ? btf_resolve_size(b, ref_t, &type_size) : ERR_PTR<btf_type>(-EINVAL);
            if (IS_ERR(resolved)) {
                bpf_log(log, "arg#%d reference type('%s %s') size cannot be determined: %ld\n", int(i),
                        ref_t ? btf_type_str(ref_t) : "UNKN",
                        ref_t ? __btf_name_by_offset(b, ref_t->name_off) : "(anon)", PTR_ERR(resolved));
                return -EINVAL;
            }
            if (check_mem_reg(env, reg, regno, type_size))
                return -EINVAL;
        } else {
            bpf_log(log, "reg type unsupported for arg#%d function %s#%d\n", int(i), fn_name, subprog);
            return -EINVAL;
        }
    }
    return 0;
}

// Shared by the two checks: a failure makes the prototype unusable for
// the rest of this check.
int subprog_arg_match(bpf_verifier_env* env, int subprog, bpf_reg_state* regs, bool processing_call)
{
    bpf_prog* prog = env->prog;
    bpf_prog_aux* aux = prog->aux;
    if (!aux->func_info)
        return -EINVAL;
    u32 btf_id = aux->func_info[subprog].type_id;
    if (!btf_id)
        return -EFAULT;
    if (aux->func_info_aux[subprog].unreliable)
        return -EINVAL;
    int err = check_func_arg_match(env, subprog, aux->btf, btf_id, regs, processing_call);
    if (err)
        aux->func_info_aux[subprog].unreliable = true;
    return err;
}

}  // namespace

int btf_distill_func_proto(bpf_verifier_log* log, btf* b, const btf_type* func, const char* tname, btf_func_model* m)
{
    if (!func) {
        // No prototype: five 8-byte arguments and an 8-byte result.
        for (u32 i = 0; i < MAX_BPF_FUNC_REG_ARGS; i++) {
            m->arg_size[i] = 8;
            m->arg_flags[i] = 0;
        }
        m->ret_size = 8;
        m->ret_flags = 0;
        m->nr_args = MAX_BPF_FUNC_REG_ARGS;
        return 0;
    }
    const btf_param* args = btf_type_params(func);
    u32 nargs = btf_vlen(func);
    if (nargs > MAX_BPF_FUNC_ARGS) {
        bpf_log(log, "The function %s has %d arguments. Too many.\n", tname, int(nargs));
        return -EINVAL;
    }
    const btf_type* t;
    int ret = __get_type_size(b, func->type, &t);
    if (ret < 0 || btf_kind(t) == BTF_KIND_STRUCT) {
        bpf_log(log, "The function %s return type %s is unsupported.\n", tname, btf_type_str(t));
        return -EINVAL;
    }
    m->ret_size = u8(ret);
    m->ret_flags = fmodel_flags(t);

    for (u32 i = 0; i < nargs; i++) {
        if (i == nargs - 1 && args[i].type == 0) {
            bpf_log(log, "The function %s with variable args is unsupported.\n", tname);
            return -EINVAL;
        }
        ret = __get_type_size(b, args[i].type, &t);
        if (ret < 0 || ret > MAX_STRUCT_ARG_SIZE) {
            bpf_log(log, "The function %s arg%d type %s is unsupported.\n", tname, int(i), btf_type_str(t));
            return -EINVAL;
        }
        if (ret == 0) {
            bpf_log(log, "The function %s has malformed void argument.\n", tname);
            return -EINVAL;
        }
        m->arg_size[i] = u8(ret);
        m->arg_flags[i] = fmodel_flags(t);
    }
    m->nr_args = u8(nargs);
    return 0;
}

int btf_check_subprog_arg_match(bpf_verifier_env* env, int subprog, bpf_reg_state* regs)
{
    return subprog_arg_match(env, subprog, regs, false);
}

int btf_check_subprog_call(bpf_verifier_env* env, int subprog, bpf_reg_state* regs)
{
    return subprog_arg_match(env, subprog, regs, true);
}

int btf_prepare_func_args(bpf_verifier_env* env, int subprog, bpf_reg_state* regs)
{
    bpf_verifier_log* log = &env->log;
    bpf_prog* prog = env->prog;
    bpf_prog_aux* aux = prog->aux;
    const btf* b = aux->btf;

    if (!aux->func_info || aux->func_info_aux[subprog].linkage != BTF_FUNC_GLOBAL) {
        bpf_log(log, "Verifier bug\n");
        return -EFAULT;
    }
    u32 btf_id = aux->func_info[subprog].type_id;
    if (!btf_id) {
        bpf_log(log, "Global functions need valid BTF\n");
        return -EFAULT;
    }
    const btf_type* t = btf_type_by_id(b, btf_id);
    if (!t || btf_kind(t) != BTF_KIND_FUNC) {
        bpf_log(log, "BTF of func#%d doesn't point to KIND_FUNC\n", subprog);
        return -EFAULT;
    }
    const char* tname = __btf_name_by_offset(b, t->name_off);
    if (log->level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2))
        bpf_log(log, "Validating %s() func#%d...\n", tname, subprog);
    if (aux->func_info_aux[subprog].unreliable) {
        bpf_log(log, "Verifier bug in function %s()\n", tname);
        return -EFAULT;
    }
    u32 prog_type = ctx_prog_type(prog);

    t = btf_type_by_id(b, t->type);
    if (!t || btf_kind(t) != BTF_KIND_FUNC_PROTO) {
        bpf_log(log, "Invalid type of function %s()\n", tname);
        return -EFAULT;
    }
    const btf_param* args = btf_type_params(t);
    u32 nargs = btf_vlen(t);
    if (nargs > MAX_BPF_FUNC_REG_ARGS) {
        bpf_log(log, "Global function %s() with %d > %d args. Buggy compiler.\n", tname, int(nargs),
                int(MAX_BPF_FUNC_REG_ARGS));
        return -EINVAL;
    }
    const btf_type* rt = btf_type_skip_modifiers(b, t->type, nullptr);
    if (!rt || !is_scalar_kind(rt)) {
        bpf_log(log, "Global function %s() doesn't return scalar. Only those are supported.\n", tname);
        return -EINVAL;
    }

    for (u32 i = 0; i < nargs; i++) {
        bpf_reg_state* reg = &regs[i + 1];
        const btf_type* at = btf_type_skip_modifiers(b, args[i].type, nullptr);
        if (at && is_scalar_kind(at)) {
            reg->type = SCALAR_VALUE;
            continue;
        }
        if (at && btf_kind(at) == BTF_KIND_PTR) {
            if (btf_get_prog_ctx_type(log, b, at, prog_type, int(i))) {
                reg->type = PTR_TO_CTX;
                continue;
            }
            // Any other pointer is memory of its pointee's size, or null.
            const btf_type* ref_t = btf_type_skip_modifiers(b, at->type, nullptr);
            u32 size = 0;
            const btf_type* resolved = ref_t ? btf_resolve_size(b, ref_t, &size) : ERR_PTR<btf_type>(-EINVAL);
            if (IS_ERR(resolved)) {
                bpf_log(log, "arg#%d reference type('%s %s') size cannot be determined: %ld\n", int(i),
                        ref_t ? btf_type_str(ref_t) : "UNKN",
                        ref_t ? __btf_name_by_offset(b, ref_t->name_off) : "(anon)", PTR_ERR(resolved));
                return -EINVAL;
            }
            reg->type = PTR_TO_MEM | PTR_MAYBE_NULL;
            reg->mem_size = size;
            reg->id = ++env->id_gen;
            continue;
        }
        bpf_log(log, "Arg#%d type %s in %s() is not supported yet.\n", int(i), at ? btf_type_str(at) : "UNKN",
                tname);
        return -EINVAL;
    }
    return 0;
}

int btf_check_type_match(bpf_verifier_log* log, const bpf_prog* prog, btf* btf2, const btf_type* t2)
{
    const bpf_prog_aux* aux = prog->aux;
    const btf* btf1 = aux->btf;
    if (!aux->func_info) {
        bpf_log(log, "Program extension requires BTF\n");
        return -EINVAL;
    }
    u32 btf_id = aux->func_info[0].type_id;
    if (!btf_id)
        return -EFAULT;
    const btf_type* t1 = btf_type_by_id(btf1, btf_id);
    if (!t1 || btf_kind(t1) != BTF_KIND_FUNC || !t2 || btf_kind(t2) != BTF_KIND_FUNC)
        return -EFAULT;

    const char* fn1 = __btf_name_by_offset(btf1, t1->name_off);
    const char* fn2 = __btf_name_by_offset(btf2, t2->name_off);
    if (btf_vlen(t1) != BTF_FUNC_GLOBAL) {
        bpf_log(log, "%s() is not a global function\n", fn1);
        return -EINVAL;
    }
    if (btf_vlen(t2) != BTF_FUNC_GLOBAL) {
        bpf_log(log, "%s() is not a global function\n", fn2);
        return -EINVAL;
    }
    t1 = btf_type_by_id(btf1, t1->type);
    t2 = btf_type_by_id(btf2, t2->type);
    if (!t1 || btf_kind(t1) != BTF_KIND_FUNC_PROTO || !t2 || btf_kind(t2) != BTF_KIND_FUNC_PROTO)
        return -EFAULT;
    const btf_param* args1 = btf_type_params(t1);
    const btf_param* args2 = btf_type_params(t2);
    u32 nargs1 = btf_vlen(t1), nargs2 = btf_vlen(t2);
    if (nargs1 != nargs2) {
        bpf_log(log, "%s() has %d args while %s() has %d args\n", fn1, int(nargs1), fn2, int(nargs2));
        return -EINVAL;
    }
    const btf_type* r1 = btf_type_skip_modifiers(btf1, t1->type, nullptr);
    const btf_type* r2 = btf_type_skip_modifiers(btf2, t2->type, nullptr);
    if (!r1 || !r2 || r1->info != r2->info) {
        bpf_log(log, "Return type %s of %s() doesn't match type %s of %s()\n", r1 ? btf_type_str(r1) : "UNKN", fn1,
                r2 ? btf_type_str(r2) : "UNKN", fn2);
        return -EINVAL;
    }

    for (u32 i = 0; i < nargs1; i++) {
        const btf_type* a1 = btf_type_skip_modifiers(btf1, args1[i].type, nullptr);
        const btf_type* a2 = btf_type_skip_modifiers(btf2, args2[i].type, nullptr);
        if (!a1 || !a2 || a1->info != a2->info) {
            bpf_log(log, "arg%d in %s() is %s while %s() has %s\n", int(i), fn1, a1 ? btf_type_str(a1) : "UNKN",
                    fn2, a2 ? btf_type_str(a2) : "UNKN");
            return -EINVAL;
        }
        switch (btf_kind(a1)) {
        case BTF_KIND_INT:
        case BTF_KIND_STRUCT:
        case BTF_KIND_UNION:
        case BTF_KIND_ENUM:
        case BTF_KIND_ENUM64:
        case BTF_KIND_DATASEC:
        case BTF_KIND_FLOAT:
            if (a1->size != a2->size) {
                bpf_log(log, "arg%d in %s() has size %d while %s() has %d\n", int(i), fn1, int(a1->size), fn2,
                        int(a2->size));
                return -EINVAL;
            }
            break;
        default:
            break;
        }
        if (is_scalar_kind(a1))
            continue;
        if (btf_kind(a1) != BTF_KIND_PTR) {
            bpf_log(log, "arg%d in %s() has unrecognized type\n", int(i), fn1);
            return -EINVAL;
        }
        const btf_type* p1 = btf_type_skip_modifiers(btf1, a1->type, nullptr);
        if (!is_struct_or_union(p1)) {
            bpf_log(log, "arg%d in %s() is not a pointer to context\n", int(i), fn1);
            return -EINVAL;
        }
        const btf_type* p2 = btf_type_skip_modifiers(btf2, a2->type, nullptr);
        if (!is_struct_or_union(p2)) {
            bpf_log(log, "arg%d in %s() is not a pointer to context\n", int(i), fn2);
            return -EINVAL;
        }
        const char* s1 = __btf_name_by_offset(btf1, p1->name_off);
        const char* s2 = __btf_name_by_offset(btf2, p2->name_off);
        if (strcmp(s1, s2)) {
            bpf_log(log, "arg%d %s(struct %s *) doesn't match %s(struct %s *)\n", int(i), fn1, s1, fn2, s2);
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace orvek
