// ALU instruction checks and the bounds of each operation.
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/string.h>

#include "scalar_bounds.h"
#include "verifier_internal.h"

namespace orvek {

// The operator texts of the instruction printer, by operation >> 4.
static const char* const alu_op_text[16] = {
    "+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian", "?", "?",
};

// The registers of the innermost frame. The pointer goes stale when curframe changes, so it is
// fetched for each instruction.
static bpf_reg_state* alu_cur_regs(bpf_verifier_env* env)
{
    bpf_verifier_state* st = env->cur_state;
    return st->frame[st->curframe]->regs;
}

// SRC_OP demands an initialised register, DST_OP marks the destination unknown, and DST_OP_NO_MARK
// checks the write but leaves the old state for the caller to use.
static int alu_check_reg(bpf_verifier_env* env, u32 regno, int t) { return __check_reg_arg(env, alu_cur_regs(env), regno, t); }

// A pointer whose value the loader may not see.
static bool alu_is_pointer_value(const bpf_verifier_env* env, const bpf_reg_state* reg)
{
    return !env->allow_ptr_leaks && reg->type != SCALAR_VALUE;
}

// Computes the bounds of an operation on two scalars. src_reg is a copy, so the source register
// keeps its state even when it is also the destination. If the preparing step answers false, the
// destination needs no further work and the call succeeds.
int adjust_scalar_min_max_vals(bpf_verifier_env* env, bpf_insn* insn, bpf_reg_state* dst_reg, bpf_reg_state src_reg)
{
    u8 op = BPF_OP(insn->code);
    bool alu32 = BPF_CLASS(insn->code) != BPF_ALU64;
    auto unknown = [env](bpf_reg_state* reg) { __mark_reg_unknown(env, reg); };
    if (!bounds::scalar_alu_prepare_w(dst_reg, src_reg, op, alu32, unknown))
        return 0;
    // An immediate is fixed in the instruction and cannot take another value under speculation, so
    // only register operands are examined, and that before the bounds change.
    if ((op == BPF_ADD || op == BPF_SUB) && BPF_SRC(insn->code) == BPF_X) {
        int ret = sanitize_val_alu(env, insn);
        if (ret < 0)
            return sanitize_err(env, insn, ret, nullptr, nullptr);
    }
    bounds::scalar_alu_apply_w(dst_reg, src_reg, op, alu32, unknown);
    return 0;
}

// Sorts the operation by operand type: two scalars go to adjust_scalar_min_max_vals, a pointer and
// a scalar to adjust_ptr_min_max_vals with the pointer first. Both operands must have passed the
// read check, as check_alu_op sees to.
int adjust_reg_min_max_vals(bpf_verifier_env* env, bpf_insn* insn)
{
    bpf_reg_state* regs = alu_cur_regs(env);
    bpf_reg_state* dst_reg = regs + insn->dst_reg;
    bpf_reg_state* src_reg = nullptr;
    bpf_reg_state off_reg;
    u8 op = BPF_OP(insn->code);
    int err;

    // The result no longer equals the registers the destination was copied
    // from.
    if (dst_reg->type == SCALAR_VALUE)
        dst_reg->id = 0;
    if (BPF_SRC(insn->code) == BPF_X) {
        src_reg = regs + insn->src_reg;
        if (src_reg->type != SCALAR_VALUE) {
            if (dst_reg->type != SCALAR_VALUE) {
                // The difference of two pointers is a number that tells about addresses, so it is
                // left to loaders that may see them, and its value counts as unknown.
                if (op == BPF_SUB && env->allow_ptr_leaks) {
                    mark_reg_unknown(env, regs, insn->dst_reg);
                    return 0;
                }
                verbose(env, "R%d pointer %s pointer prohibited\n", insn->dst_reg, alu_op_text[op >> 4]);
                return -EACCES;
            }
            // A scalar added to a pointer decides which memory is reached, so its exact value must
            // count when states are compared.
            err = mark_chain_precision(env, insn->dst_reg);
            if (err)
                return err;
            // The destination holds the scalar operand and also receives the pointer result, so
            // the operand is passed as a copy.
            bpf_reg_state scalar = *dst_reg;
            return adjust_ptr_min_max_vals(env, insn, src_reg, &scalar);
        }
        if (dst_reg->type != SCALAR_VALUE) {
            err = mark_chain_precision(env, insn->src_reg);
            if (err)
                return err;
            return adjust_ptr_min_max_vals(env, insn, dst_reg, src_reg);
        }
        // A precise destination stays precise only if what is combined with it is precise too.
        if (dst_reg->precise) {
            err = mark_chain_precision(env, insn->src_reg);
            if (err)
                return err;
        }
    } else {
        // The immediate becomes a temporary scalar so that both forms share one path. It is
        // sign-extended: -1 turns into 0xffffffffffffffff.
        memset(&off_reg, 0, sizeof(off_reg));
        off_reg.type = SCALAR_VALUE;
        __mark_reg_known(&off_reg, u64(s64(insn->imm)));
        src_reg = &off_reg;
        if (dst_reg->type != SCALAR_VALUE)
            return adjust_ptr_min_max_vals(env, insn, dst_reg, src_reg);
    }
    if (WARN_ON_ONCE(!src_reg)) {
        verbose(env, "verifier internal error: no src_reg\n");
        return -EINVAL;
    }
    return adjust_scalar_min_max_vals(env, insn, dst_reg, *src_reg);
}

// A register move: the destination shares the source's id where it holds
// the same value, so that a later comparison narrows both.
static int check_mov(bpf_verifier_env* env, bpf_insn* insn, bool alu64)
{
    bpf_reg_state* regs = alu_cur_regs(env);
    int err;
    if (BPF_SRC(insn->code) == BPF_X) {
        // off holds the width of a sign-extending move and 0 stands for a plain one. 32 makes
        // sense only with a 64-bit destination.
        bool off_ok = insn->off == 0 || insn->off == 8 || insn->off == 16 || (alu64 && insn->off == 32);
        if (insn->imm || !off_ok) {
            verbose(env, "BPF_MOV uses reserved fields\n");
            return -EINVAL;
        }
        err = alu_check_reg(env, insn->src_reg, SRC_OP);
        if (err)
            return err;
    } else if (insn->src_reg || insn->off) {
        verbose(env, "BPF_MOV uses reserved fields\n");
        return -EINVAL;
    }
    // The destination is not marked yet, because it may be the source register, whose state is
    // still to be copied.
    err = alu_check_reg(env, insn->dst_reg, DST_OP_NO_MARK);
    if (err)
        return err;

    bpf_reg_state* dst = regs + insn->dst_reg;
    if (BPF_SRC(insn->code) == BPF_K) {
        mark_reg_unknown(env, regs, insn->dst_reg);
        dst->type = SCALAR_VALUE;
        // An immediate of -1 becomes 0xffffffffffffffff in a 64-bit move, but 0x00000000ffffffff
        // in a 32-bit one.
        __mark_reg_known(dst, alu64 ? u64(s64(insn->imm)) : u64(u32(insn->imm)));
        return 0;
    }

    bpf_reg_state* src = regs + insn->src_reg;
    // A constant needs no id, since a comparison cannot narrow it further. An id that exists is
    // kept, so that earlier copies stay tied to the source.
    bool need_id = src->type == SCALAR_VALUE && !src->id && !tnum_is_const(src->var_off);
    int off = insn->off;
    if (alu64) {
        if (off == 0) {
            if (need_id)
                src->id = ++env->id_gen;
            copy_register_state(dst, src);
        } else if (alu_is_pointer_value(env, src)) {
            verbose(env, "R%d sign-extension part of pointer\n", insn->src_reg);
            return -EACCES;
        } else if (src->type == SCALAR_VALUE) {
            // Below the sign bit the extension changes nothing. With off = 8 the limit is 1 << 7 =
            // 128: a source of at most 127 shares its id with the copy, while one that may be 200
            // would turn into -56, so the copy loses the id.
            bool no_sext = src->umax_value < (u64(1) << (off - 1));
            if (no_sext && need_id)
                src->id = ++env->id_gen;
            copy_register_state(dst, src);
            if (!no_sext)
                dst->id = 0;
            coerce_reg_to_size_sx(dst, off / 8);
        } else {
            mark_reg_unknown(env, regs, insn->dst_reg);
        }
        dst->live |= REG_LIVE_WRITTEN;
        dst->subreg_def = DEF_NOT_SUBREG;
        return 0;
    }

    if (alu_is_pointer_value(env, src)) {
        verbose(env, "R%d partial copy of pointer\n", insn->src_reg);
        return -EACCES;
    }
    if (src->type == SCALAR_VALUE) {
        // A 32-bit move clears the upper half, so the two registers are equal only if the source
        // fits: up to U32_MAX for a plain move, below 128 for off = 8.
        bool keep_id = off == 0 ? src->umax_value <= U32_MAX : src->umax_value < (u64(1) << (off - 1));
        if (keep_id && need_id)
            src->id = ++env->id_gen;
        copy_register_state(dst, src);
        if (!keep_id)
            dst->id = 0;
        if (off)
            coerce_subreg_to_size_sx(dst, off / 8);
        dst->live |= REG_LIVE_WRITTEN;
        // The index is stored plus one, so instruction 0 gives 1 and not 0.
        dst->subreg_def = s32(env->insn_idx + 1);
    } else {
        mark_reg_unknown(env, regs, insn->dst_reg);
    }
    // The bounds lose their upper half as the register does, and the sync then brings ranges and
    // known bits into agreement.
    zext_32_to_64(dst);
    reg_bounds_sync(dst);
    return 0;
}

// Validates one ALU instruction and updates the destination: reserved fields first, then the
// operands, then limits on immediates, and the new bounds last. Moves and the one-operand
// instructions leave early, since their rules differ.
int check_alu_op(bpf_verifier_env* env, bpf_insn* insn)
{
    u8 op = BPF_OP(insn->code);
    bool alu64 = BPF_CLASS(insn->code) == BPF_ALU64;
    bool src_x = BPF_SRC(insn->code) == BPF_X;
    int err;

    if (op == BPF_NEG || op == BPF_END) {
        if (op == BPF_NEG) {
            if (src_x || insn->src_reg || insn->off || insn->imm) {
                verbose(env, "BPF_NEG uses reserved fields\n");
                return -EINVAL;
            }
        } else if (insn->src_reg || insn->off || (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) ||
                   (alu64 && src_x)) {
            verbose(env, "BPF_END uses reserved fields\n");
            return -EINVAL;
        }
        err = alu_check_reg(env, insn->dst_reg, SRC_OP);
        if (err)
            return err;
        if (alu_is_pointer_value(env, alu_cur_regs(env) + insn->dst_reg)) {
            verbose(env, "R%d pointer arithmetic prohibited\n", insn->dst_reg);
            return -EACCES;
        }
        // No bounds are computed for these two; DST_OP makes the result an unknown scalar.
        return alu_check_reg(env, insn->dst_reg, DST_OP);
    }
    if (op == BPF_MOV)
        return check_mov(env, insn, alu64);
    if (op > BPF_END) {
        verbose(env, "invalid BPF_ALU opcode %x\n", op);
        return -EINVAL;
    }

    bool divmod = op == BPF_DIV || op == BPF_MOD;
    // An off of 1 selects the signed form, which exists for division and modulo alone.
    bool off_ok = insn->off == 0 || (insn->off == 1 && divmod);
    if (src_x) {
        if (insn->imm || !off_ok) {
            verbose(env, "BPF_ALU uses reserved fields\n");
            return -EINVAL;
        }
        err = alu_check_reg(env, insn->src_reg, SRC_OP);
        if (err)
            return err;
    } else if (insn->src_reg || !off_ok) {
        verbose(env, "BPF_ALU uses reserved fields\n");
        return -EINVAL;
    }
    err = alu_check_reg(env, insn->dst_reg, SRC_OP);
    if (err)
        return err;
    // Only a constant divisor can be judged here; a register that may hold zero is not refused.
    if (divmod && !src_x && insn->imm == 0) {
        verbose(env, "div by zero\n");
        return -EINVAL;
    }
    // The immediate must be 0 to 31 for a 32-bit shift and 0 to 63 for a 64-bit one. Amounts in a
    // register are not tested at this point.
    if ((op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH) && !src_x) {
        int size = alu64 ? 64 : 32;
        if (insn->imm < 0 || insn->imm >= size) {
            verbose(env, "invalid shift %d\n", insn->imm);
            return -EINVAL;
        }
    }
    // The old value is still an operand of the calculation, so the register must not be marked
    // unknown yet.
    err = alu_check_reg(env, insn->dst_reg, DST_OP_NO_MARK);
    if (err)
        return err;
    return adjust_reg_min_max_vals(env, insn);
}

}  // namespace orvek
