// What the helper-call and BPF-to-BPF call checks share.
#pragma once

#include <orvek/bpf_verifier.h>

namespace orvek {

// A helper or callee that may move packet data leaves every packet pointer
// of every frame unusable (an unknown number for a loader that may see
// addresses).
inline void invalidate_all_pkt_pointers(bpf_verifier_env* env)
{
    auto invalidate = [env](bpf_reg_state* reg) {
        u32 t = base_type(reg->type);
        if (t != PTR_TO_PACKET && t != PTR_TO_PACKET_META && t != PTR_TO_PACKET_END)
            return;
        if (env->allow_ptr_leaks)
            __mark_reg_unknown(env, reg);
        else
            __mark_reg_not_init(env, reg);
    };
    bpf_verifier_state* vstate = env->cur_state;
    for (u32 i = 0; i <= vstate->curframe; i++) {
        bpf_func_state* state = vstate->frame[i];
        for (int r = 0; r < MAX_BPF_REG; r++)
            invalidate(&state->regs[r]);
        for (u32 s = 0; s < state->allocated_stack / BPF_REG_SIZE; s++)
            if (state->stack[s].slot_type[0] == STACK_SPILL)
                invalidate(&state->stack[s].spilled_ptr);
    }
}

}  // namespace orvek
