// Speculative-execution sanitising of pointer and value arithmetic and of
// speculative paths.
//
// For loaders not trusted to skip the protection, every pointer add or
// subtract records how far the pointer may move (the limit the rewriting
// masks the offset to), the moved pointer must stay inside its object, and
// the path with the offset masked to zero is verified as a speculative
// state.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

#include "verifier_internal.h"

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

// How far the pointer may move in the masked direction, or a reason.
static int retrieve_ptr_limit(const bpf_reg_state* ptr_reg, u32* alu_limit, bool mask_to_left)
{
    u32 max, ptr_limit;
    switch (ptr_reg->type) {
    case PTR_TO_STACK:
        // Towards the frame pointer (masking to the left may reach it).
        max = MAX_BPF_STACK + (mask_to_left ? 1 : 0);
        ptr_limit = u32(-(s64(ptr_reg->var_off.value) + ptr_reg->off));
        break;
    case PTR_TO_MAP_VALUE:
        max = ptr_reg->map_ptr->value_size;
        ptr_limit = u32((mask_to_left ? ptr_reg->smin_value : s64(ptr_reg->umax_value)) + ptr_reg->off);
        break;
    default:
        return REASON_TYPE;
    }
    if (ptr_limit >= max)
        return REASON_LIMIT;
    *alu_limit = ptr_limit;
    return 0;
}

int sanitize_ptr_alu(bpf_verifier_env* env, bpf_insn* insn, const bpf_reg_state* ptr_reg,
                     const bpf_reg_state* off_reg, bpf_reg_state* dst_reg, bpf_sanitize_info* info, bool commit_window)
{
    bpf_insn_aux_data* aux = commit_window ? env->insn_aux_data + env->insn_idx : &info->aux;
    bool off_is_imm = tnum_is_const(off_reg->var_off);
    bool off_is_neg = off_reg->smin_value < 0;
    bool ptr_is_dst_reg = ptr_reg == dst_reg;
    u8 opcode = BPF_OP(insn->code);
    u32 alu_state, alu_limit = 0;
    int err;

    if (can_skip_alu_sanitation(env, insn))
        return 0;
    // A speculative state's masks were recorded on the real path.
    if (!env->cur_state->speculative) {
        if (!commit_window) {
            if (!off_is_imm && (off_reg->smin_value < 0) != (off_reg->smax_value < 0))
                return REASON_BOUNDS;
            info->mask_to_left = (opcode == BPF_ADD && off_is_neg) || (opcode == BPF_SUB && !off_is_neg);
        }
        err = retrieve_ptr_limit(ptr_reg, &alu_limit, info->mask_to_left);
        if (err < 0)
            return err;
        if (commit_window) {
            // How far the pointer really moved.
            alu_state = info->aux.alu_state;
            u32 before = info->aux.alu_limit;
            alu_limit = before > alu_limit ? before - alu_limit : alu_limit - before;
        } else {
            alu_state = off_is_neg ? BPF_ALU_NEG_VALUE : 0;
            alu_state |= off_is_imm ? BPF_ALU_IMMEDIATE : 0;
            alu_state |= ptr_is_dst_reg ? BPF_ALU_SANITIZE_SRC : BPF_ALU_SANITIZE_DST;
            // Paths that need other limits must not be pruned into this one.
            if (!off_is_imm)
                env->explore_alu_limits = true;
        }
        err = update_alu_sanitation_state(aux, u8(alu_state), alu_limit);
        if (err < 0)
            return err;
    }
    if (commit_window || off_is_imm)
        return 0;

    // The fall-through must also verify with the offset masked to zero:
    // the destination then holds the unmoved pointer.
    bpf_reg_state tmp;
    if (!ptr_is_dst_reg) {
        tmp = *dst_reg;
        copy_register_state(dst_reg, ptr_reg);
    }
    bpf_verifier_state* branch = sanitize_speculative_path(env, nullptr, env->insn_idx + 1, env->insn_idx);
    if (!ptr_is_dst_reg && branch)
        *dst_reg = tmp;
    return branch ? 0 : REASON_STACK;
}

int sanitize_check_bounds(bpf_verifier_env* env, const bpf_insn* insn, const bpf_reg_state* dst_reg)
{
    u32 dst = insn->dst_reg;
    if (env->bypass_spec_v1)
        return 0;
    switch (dst_reg->type) {
    case PTR_TO_STACK: {
        s64 off = s64(dst_reg->off) + s64(dst_reg->var_off.value);
        if (!tnum_is_const(dst_reg->var_off)) {
            char tn_buf[48];
            tnum_strn(tn_buf, sizeof(tn_buf), dst_reg->var_off);
            verbose(env, "R%d variable stack access prohibited for !root, var_off=%s off=%d\n", dst, tn_buf,
                    int(off));
            return -EACCES;
        }
        if (off >= 0 || off < -MAX_BPF_STACK) {
            verbose(env, "R%d stack pointer arithmetic goes out of range, prohibited for !root; off=%d\n", dst,
                    int(off));
            return -EACCES;
        }
        break;
    }
    case PTR_TO_MAP_VALUE:
        if (check_map_access(env, dst, dst_reg->off, 1, false, ACCESS_HELPER)) {
            verbose(env, "R%d pointer arithmetic of map value goes out of range, prohibited for !root\n", dst);
            return -EACCES;
        }
        break;
    default:
        break;
    }
    return 0;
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
