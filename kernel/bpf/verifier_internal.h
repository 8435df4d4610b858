// The predicates the verifier's passes share: argument and register types,
// program types and the call structure of verifier states.
#pragma once

#include <orvek/bpf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/tnum.h>

namespace orvek {

inline bool arg_type_is_dynptr(u32 type) { return base_type(type) == ARG_PTR_TO_DYNPTR; }
inline bool type_may_be_null(u32 type) { return type & PTR_MAYBE_NULL; }
inline bool type_is_non_owning_ref(u32 type)
{
    return base_type(type) == PTR_TO_BTF_ID && (type & MEM_ALLOC) && (type & NON_OWN_REF);
}
// A register known to hold the scalar 0.
inline bool register_is_null(const bpf_reg_state* reg)
{
    return reg->type == SCALAR_VALUE && tnum_equals_const(reg->var_off, 0);
}
// The type whose rules the verifier applies: an extension program takes
// its target's. The attach step records that type before the walk; the
// passes before it (map resolution) find it in the target program the load
// holds. An extension with neither keeps its own type.
inline u32 resolve_prog_type(const bpf_prog* prog)
{
    if (prog->type != BPF_PROG_TYPE_EXT)
        return prog->type;
    if (prog->aux->saved_dst_prog_type)
        return prog->aux->saved_dst_prog_type;
    return prog->aux->dst_prog ? u32(prog->aux->dst_prog->type) : u32(BPF_PROG_TYPE_EXT);
}
// The program type whose hook applies: an extension program's is that of
// the program it extends (dst_prog).
inline u32 resolve_prog_type_dst(const bpf_prog* prog)
{
    if (prog->type == BPF_PROG_TYPE_EXT && prog->aux->dst_prog)
        return prog->aux->dst_prog->type;
    return prog->type;
}
inline bool subprog_is_global(const bpf_verifier_env* env, int subprog)
{
    const bpf_prog_aux* aux = env->prog->aux;
    return aux->func_info_aux && aux->func_info_aux[subprog].linkage == BTF_FUNC_GLOBAL;
}
// Two states are at the same calls when every frame's call site matches.
inline bool same_callsites(const bpf_verifier_state* a, const bpf_verifier_state* b)
{
    if (a->curframe != b->curframe)
        return false;
    for (int fr = int(a->curframe); fr >= 0; fr--)
        if (a->frame[fr]->callsite != b->frame[fr]->callsite)
            return false;
    return true;
}

}  // namespace orvek
