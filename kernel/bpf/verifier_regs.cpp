// Register state and scalar bounds: marking, the derivation that keeps the
// eight bounds and the tracked number consistent, the combines and
// sign-extending coercions, register operand checks and read marks.
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/string.h>

#include <cstddef>

#include "scalar_bounds.h"
#include "verifier_internal.h"

namespace orvek {

// Everything but the scalar fields that a marking resets: the fixed offset
// and the type-specific part.
static void reg_clear_ptr_part(bpf_reg_state* reg)
{
    // The fill runs from raw up to var_off, so it depends on those two keeping this order in
    // bpf_reg_state; a field placed between them is reset as well.
    reg->off = 0;
    // The whole union: its widest variant is longer than the raw words.
    memset(&reg->raw, 0, offsetof(bpf_reg_state, var_off) - offsetof(bpf_reg_state, raw));
}

// Clears no pointer part, id or ref_obj_id of its own; __mark_reg_known does that first and then
// comes here.
void ___mark_reg_known(bpf_reg_state* reg, u64 imm) { bounds::mark_scalar_known_w(reg, imm); }

// Assigns no type itself: the stack code sets SCALAR_VALUE after calling it or its zero variant.
void __mark_reg_known(bpf_reg_state* reg, u64 imm)
{
    reg_clear_ptr_part(reg);
    reg->id = 0;
    reg->ref_obj_id = 0;
    ___mark_reg_known(reg, imm);
}

void __mark_reg_known_zero(bpf_reg_state* reg) { __mark_reg_known(reg, 0); }

// Only the low 32 bits of imm are used: 0x100000005 marks the subregister as 5.
void __mark_reg32_known(bpf_reg_state* reg, u64 imm) { bounds::mark_reg32_known_w(reg, u32(imm)); }

void __mark_reg_unbounded(bpf_reg_state* reg) { bounds::mark_reg_unbounded_w(reg); }
void __mark_reg64_unbounded(bpf_reg_state* reg) { bounds::mark_reg64_unbounded_w(reg); }
void __mark_reg32_unbounded(bpf_reg_state* reg) { bounds::mark_reg32_unbounded_w(reg); }

// Does not assign parent, live or subreg_def itself. __check_reg_arg relies on that, because it
// sets live and subreg_def just before it calls mark_reg_unknown.
void __mark_reg_unknown(const bpf_verifier_env* env, bpf_reg_state* reg)
{
    reg_clear_ptr_part(reg);
    reg->type = SCALAR_VALUE;
    reg->id = 0;
    reg->ref_obj_id = 0;
    reg->frameno = 0;
    bounds::mark_scalar_unknown_w(reg);
    // Without the BPF capability every scalar counts: pruning may not
    // ignore values it never saw used.
    reg->precise = !env->bpf_capable;
}

void __mark_reg_not_init(const bpf_verifier_env* env, bpf_reg_state* reg)
{
    __mark_reg_unknown(env, reg);
    // Must follow the call above, which sets SCALAR_VALUE. A later read of the register is then
    // refused by __check_reg_arg.
    reg->type = NOT_INIT;
}

// A register number out of range is an internal error: the frame's
// registers up to `last` are reset so that nothing stale is trusted.
static bool bad_regno(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno, const char* what, u32 last)
{
    // WARN_ON yields its condition, so a valid number returns false with the frame untouched and
    // the caller marks its one register.
    if (!WARN_ON(regno >= MAX_BPF_REG))
        return false;
    verbose(env, "%s(regs, %u)\n", what, regno);
    // `last` is inclusive. Two callers pass BPF_REG_10 - 1 and so spare the frame pointer;
    // mark_reg_known_zero passes BPF_REG_10 and resets it too.
    for (u32 i = 0; i <= last; i++)
        __mark_reg_not_init(env, regs + i);
    return true;
}

void mark_reg_unknown(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno)
{
    if (!bad_regno(env, regs, regno, "mark_reg_unknown", BPF_REG_10 - 1))
        __mark_reg_unknown(env, regs + regno);
}

void mark_reg_not_init(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno)
{
    if (!bad_regno(env, regs, regno, "mark_reg_not_init", BPF_REG_10 - 1))
        __mark_reg_not_init(env, regs + regno);
}

void mark_reg_known_zero(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno)
{
    if (!bad_regno(env, regs, regno, "mark_reg_known_zero", BPF_REG_10))
        __mark_reg_known_zero(regs + regno);
}

void __update_reg32_bounds(bpf_reg_state* reg) { bounds::update_reg32_bounds_w(reg); }
void __update_reg64_bounds(bpf_reg_state* reg) { bounds::update_reg64_bounds_w(reg); }
void __update_reg_bounds(bpf_reg_state* reg) { bounds::update_reg_bounds_w(reg); }
void reg_bounds_sync(bpf_reg_state* reg) { bounds::reg_bounds_sync_w(reg); }
void __reg_combine_64_into_32(bpf_reg_state* reg) { bounds::reg_combine_64_into_32_w(reg); }
void __reg_combine_32_into_64(bpf_reg_state* reg) { bounds::reg_combine_32_into_64_w(reg); }
void __reg_combine_min_max(bpf_reg_state* src, bpf_reg_state* dst) { bounds::reg_combine_min_max_w(src, dst); }
void zext_32_to_64(bpf_reg_state* reg) { bounds::zext_32_to_64_w(reg); }
// Sizes arrive in bytes and the bounds code takes bits: a size of 2 becomes 16.
void coerce_reg_to_size_sx(bpf_reg_state* reg, int size) { bounds::coerce_reg_to_size_sx_w(reg, size * 8); }
void coerce_subreg_to_size_sx(bpf_reg_state* reg, int size) { bounds::coerce_subreg_to_size_sx_w(reg, size * 8); }

// Copies what is known of the value but not the place in the liveness chain. With the source's
// parent, later mark_reg_read walks would mark the ancestors of the wrong register.
void copy_register_state(bpf_reg_state* dst, const bpf_reg_state* src)
{
    bpf_reg_state* parent = dst->parent;
    u32 live = dst->live;
    *dst = *src;
    dst->parent = parent;
    dst->live = live;
}

// Tells whether the instruction uses all 64 bits of the register in role t. __check_reg_arg picks
// the read mark from the answer and decides from it whether a 32-bit definition needs zero
// extension.
bool is_reg64(const bpf_insn* insn, u32 regno, const bpf_reg_state* reg, int t)
{
    u8 code = insn->code;
    u8 cls = BPF_CLASS(code);
    u8 op = BPF_OP(code);
    switch (cls) {
    case BPF_JMP:
        // Arguments of a helper call count as full 64-bit reads; a call to another BPF function,
        // and the destination side of any call, answer false.
        if (op == BPF_CALL)
            return insn->src_reg != BPF_PSEUDO_CALL && t == SRC_OP;
        return true;
    case BPF_ALU64:
        // Byte swaps of 16 or 32 bits sit in the 64-bit class but leave no significant bits in the
        // upper half.
        return !(op == BPF_END && (insn->imm == 16 || insn->imm == 32));
    case BPF_ALU:
        return op == BPF_END && insn->imm == 64;
    case BPF_JMP32:
        return false;
    case BPF_LDX:
        if (t == SRC_OP)
            return true;
        // A sign-extending load defines every bit of its destination.
        return BPF_SIZE(code) == BPF_DW || BPF_MODE(code) == BPF_MEMSX;
    case BPF_STX:
        // A stored pointer is read whole whatever the store size. For a scalar the size decides: a
        // 4-byte store reads only the low half. A null reg is accepted and falls to the size test.
        if (t == SRC_OP && reg && reg->type != SCALAR_VALUE)
            return true;
        return BPF_SIZE(code) == BPF_DW;
    case BPF_LD:
        if (BPF_MODE(code) == BPF_IMM)
            return true;
        return t == SRC_OP;
    default:
        return true;
    }
}

// Returns the one register the instruction defines, or -1. Fetching atomics put the old memory
// value in src_reg, except compare-and-exchange, which uses R0. Calls belong to BPF_JMP and give
// -1, although their result arrives in R0.
int insn_def_regno(const bpf_insn* insn)
{
    switch (BPF_CLASS(insn->code)) {
    case BPF_JMP:
    case BPF_JMP32:
    case BPF_ST:
        return -1;
    case BPF_STX:
        if (BPF_MODE(insn->code) == BPF_ATOMIC && (insn->imm & BPF_FETCH))
            return insn->imm == BPF_CMPXCHG ? int(BPF_REG_0) : int(insn->src_reg);
        return -1;
    default:
        return insn->dst_reg;
    }
}

// Carries a read up the parent chain so that earlier states know the value mattered. It ends at a
// write that screens it, at an ancestor already marked strongly enough, or at the top of the
// chain.
int mark_reg_read(bpf_verifier_env* env, const bpf_reg_state* state, bpf_reg_state* parent, u8 flag)
{
    // On the first step a write in `state` counts only if the walk starts from that state's own
    // parent link; on later steps it counts regardless.
    bool writes = parent == state->parent;
    u32 cnt = 0;
    while (parent) {
        // A write in this state screens the read from the states above.
        if (writes && (state->live & REG_LIVE_WRITTEN))
            break;
        // A finished ancestor may gain no more read marks, so reaching one is an internal error
        // and not the program's fault.
        if (parent->live & REG_LIVE_DONE) {
            verbose(env, "verifier BUG type %s var_off %lld off %d\n", reg_type_str(env, parent->type),
                    (long long)parent->var_off.value, parent->off);
            return -EFAULT;
        }
        // An earlier walk has already marked everything above. READ64 covers a new READ32, but an
        // ancestor with only READ32 is still upgraded by a READ64 walk, which then goes on
        // upwards.
        if ((parent->live & REG_LIVE_READ) == flag || (parent->live & REG_LIVE_READ64))
            break;
        parent->live |= flag;
        if (flag == REG_LIVE_READ64)
            parent->live &= ~REG_LIVE_READ32;
        state = parent;
        parent = state->parent;
        writes = true;
        cnt++;
    }
    if (env->longest_mark_read_walk < cnt)
        env->longest_mark_read_walk = cnt;
    return 0;
}

int __check_reg_arg(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno, int t)
{
    if (regno >= MAX_BPF_REG) {
        verbose(env, "R%d is invalid\n", regno);
        return -EINVAL;
    }
    // The range check above must come first, since regno is both a shift count and an index.
    env->scratched_regs |= 1u << regno;
    bpf_reg_state* reg = regs + regno;
    bool rw64 = is_reg64(env->prog->insnsi + env->insn_idx, regno, reg, t);
    if (t == SRC_OP) {
        if (reg->type == NOT_INIT) {
            verbose(env, "R%d !read_ok\n", regno);
            return -EACCES;
        }
        // The frame pointer is read-only: its liveness never matters.
        if (regno == BPF_REG_10)
            return 0;
        if (rw64 && reg->subreg_def != DEF_NOT_SUBREG) {
            // The 32-bit write that defined it must zero the upper half
            // where the JIT does not.
            env->insn_aux_data[reg->subreg_def - 1].zext_dst = true;
            // The definition is now flagged, so further 64-bit reads of this value need not flag
            // it again.
            reg->subreg_def = DEF_NOT_SUBREG;
        }
        return mark_reg_read(env, reg, reg->parent, rw64 ? REG_LIVE_READ64 : REG_LIVE_READ32);
    }
    if (regno == BPF_REG_10) {
        verbose(env, "frame pointer is read only\n");
        return -EACCES;
    }
    // From here on, reads of this register stop in this state and do not reach its parent, because
    // mark_reg_read sees the write.
    reg->live |= REG_LIVE_WRITTEN;
    // Stored as the instruction index plus one: a 32-bit write at instruction 4 stores 5, and a
    // later 64-bit read flags insn_aux_data[4].
    reg->subreg_def = rw64 ? DEF_NOT_SUBREG : s32(env->insn_idx + 1);
    // Other destination modes keep the old value state, so the caller can still work out the
    // result from it.
    if (t == DST_OP)
        mark_reg_unknown(env, regs, regno);
    return 0;
}

// Only prints; the caller must still refuse the program.
void verbose_invalid_scalar(bpf_verifier_env* env, bpf_reg_state* reg, tnum* range, const char* ctx,
                            const char* reg_name)
{
    char tn_buf[48];
    verbose(env, "At %s the register %s ", ctx, reg_name);
    if (!tnum_is_unknown(reg->var_off)) {
        tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
        verbose(env, "has value %s", tn_buf);
    } else {
        verbose(env, "has unknown scalar value");
    }
    tnum_strn(tn_buf, sizeof(tn_buf), *range);
    verbose(env, " should have been in %s\n", tn_buf);
}

}  // namespace orvek
