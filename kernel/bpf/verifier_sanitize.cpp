// Speculative-execution sanitising of pointer and value arithmetic and of
// speculative paths.
//
// TODO(interim): only value arithmetic is recorded and speculative paths
// pushed; pointer arithmetic and its bounds are not sanitised (pointer
// arithmetic itself is still refused, see verifier_ptr_alu.cpp).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

// Reasons of a refusal.
enum : int {
    REASON_BOUNDS = -1,
    REASON_TYPE = -2,
    REASON_PATHS = -3,
    REASON_LIMIT = -4,
    REASON_STACK = -5,
};

// Every path through one instruction must want the same masking.
static int update_alu_sanitation_state(bpf_insn_aux_data* aux, u8 alu_state, u32 alu_limit)
{
    if (aux->alu_state && (aux->alu_state != alu_state || aux->alu_limit != alu_limit))
        return REASON_PATHS;
    aux->alu_state = alu_state;
    aux->alu_limit = alu_limit;
    return 0;
}

static bool can_skip_alu_sanitation(const bpf_verifier_env* env, const bpf_insn* insn)
{
    return env->bypass_spec_v1 || BPF_SRC(insn->code) == BPF_K;
}

int sanitize_val_alu(bpf_verifier_env* env, bpf_insn* insn)
{
    if (can_skip_alu_sanitation(env, insn))
        return 0;
    return update_alu_sanitation_state(env->insn_aux_data + env->insn_idx, BPF_ALU_NON_POINTER, 0);
}

int sanitize_err(bpf_verifier_env* env, const bpf_insn* insn, int reason, const bpf_reg_state* off_reg,
                 const bpf_reg_state* dst_reg)
{
    static const char* const err = "pointer arithmetic with it prohibited for !root";
    const char* op = BPF_OP(insn->code) == BPF_ADD ? "add" : "sub";
    u32 dst = insn->dst_reg, src = insn->src_reg;
    switch (reason) {
    case REASON_BOUNDS:
        verbose(env, "R%d has unknown scalar with mixed signed bounds, %s\n", off_reg == dst_reg ? dst : src, err);
        break;
    case REASON_TYPE:
        verbose(env, "R%d has pointer with unsupported alu operation, %s\n", off_reg == dst_reg ? src : dst, err);
        break;
    case REASON_PATHS:
        verbose(env, "R%d tried to %s from different maps, paths or scalars, %s\n", dst, op, err);
        break;
    case REASON_LIMIT:
        verbose(env, "R%d tried to %s beyond pointer bounds, %s\n", dst, op, err);
        break;
    case REASON_STACK:
        verbose(env, "R%d could not be pushed for speculative verification, %s\n", dst, err);
        break;
    default:
        verbose(env, "verifier internal error: unknown reason (%d)\n", reason);
        break;
    }
    return -EACCES;
}

bpf_verifier_state* sanitize_speculative_path(bpf_verifier_env* env, const bpf_insn* insn, u32 next_idx,
                                              u32 curr_idx)
{
    bpf_verifier_state* branch = push_stack(env, int(next_idx), int(curr_idx), true);
    if (branch && insn) {
        // Nothing is known there of the compared values.
        bpf_reg_state* regs = branch->frame[branch->curframe]->regs;
        mark_reg_unknown(env, regs, insn->dst_reg);
        if (BPF_SRC(insn->code) == BPF_X)
            mark_reg_unknown(env, regs, insn->src_reg);
    }
    return branch;
}

}  // namespace orvek
