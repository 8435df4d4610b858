// Pointer arithmetic: the bounds of pointers moved by scalars and the
// offsets a pointer may take.
//
// A known move folds into the fixed offset; an unknown one goes into the
// variable offset and the 64-bit bounds. Offsets stay within 2^29 so that
// the access checks cannot overflow. A packet pointer moved by an unknown
// amount loses its proven range; an end marker (at or beyond the packet
// end) only survives a move to the right, since that is the only move that
// keeps it true.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/string.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

constexpr s64 BPF_MAX_VAR_OFF = 1 << 29;
constexpr s64 PTR_S64_MIN = s64(u64(1) << 63);
constexpr s64 PTR_S64_MAX = s64(~(u64(1) << 63));

// The operator texts of the instruction printer, by operation >> 4.
const char* const ptr_alu_op_text[16] = {
    "+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian", "?", "?",
};

bool reg_is_pkt_pointer(const bpf_reg_state* reg) { return reg->type == PTR_TO_PACKET || reg->type == PTR_TO_PACKET_META; }

// A packet pointer moved by `move` bytes (known): an end marker holds only
// when the pointer did not move left.
void keep_pkt_marker(bpf_reg_state* dst, s64 move)
{
    if (reg_is_pkt_pointer(dst) && dst->range < 0 && move < 0)
        dst->range = 0;
}

}  // namespace

bool check_reg_sane_offset(bpf_verifier_env* env, const bpf_reg_state* reg, u32 type)
{
    bool known = tnum_is_const(reg->var_off);
    s64 val = s64(reg->var_off.value);
    s64 smin = reg->smin_value;

    if (known && (val >= BPF_MAX_VAR_OFF || val <= -BPF_MAX_VAR_OFF)) {
        verbose(env, "math between %s pointer and %lld is not allowed\n", reg_type_str(env, type), (long long)val);
        return false;
    }
    if (reg->off >= BPF_MAX_VAR_OFF || reg->off <= -BPF_MAX_VAR_OFF) {
        verbose(env, "%s pointer offset %d is not allowed\n", reg_type_str(env, type), reg->off);
        return false;
    }
    if (smin == PTR_S64_MIN) {
        verbose(env, "math between %s pointer and register with unbounded min value is not allowed\n",
                reg_type_str(env, type));
        return false;
    }
    if (smin >= BPF_MAX_VAR_OFF || smin <= -BPF_MAX_VAR_OFF) {
        verbose(env, "value %lld makes %s pointer be out of bounds\n", (long long)smin, reg_type_str(env, type));
        return false;
    }
    return true;
}

int adjust_ptr_min_max_vals(bpf_verifier_env* env, bpf_insn* insn, const bpf_reg_state* ptr_reg,
                            const bpf_reg_state* off_reg)
{
    bpf_reg_state* regs = cur_regs(env);
    u32 dst = insn->dst_reg;
    bpf_reg_state* dst_reg = regs + dst;
    bool known = tnum_is_const(off_reg->var_off);
    s64 smin_val = off_reg->smin_value, smax_val = off_reg->smax_value;
    u64 umin_val = off_reg->umin_value, umax_val = off_reg->umax_value;
    u8 opcode = BPF_OP(insn->code);
    bool ptr_is_dst = ptr_reg == dst_reg;
    // The scalar's register, for the messages that name it.
    const bpf_reg_state* off_named = ptr_is_dst ? off_reg : dst_reg;
    bpf_sanitize_info info{};
    int ret;

    if ((known && (smin_val != smax_val || umin_val != umax_val)) || smin_val > smax_val || umin_val > umax_val) {
        // Dead branches leave impossible bounds: the value is not used.
        __mark_reg_unknown(env, dst_reg);
        return 0;
    }

    if (BPF_CLASS(insn->code) != BPF_ALU64) {
        // 32-bit pointer arithmetic leaves nothing a pointer can be.
        if (opcode == BPF_SUB && env->allow_ptr_leaks) {
            __mark_reg_unknown(env, dst_reg);
            return 0;
        }
        verbose(env, "R%d 32-bit pointer arithmetic prohibited\n", dst);
        return -EACCES;
    }

    if (ptr_reg->type & PTR_MAYBE_NULL) {
        verbose(env, "R%d pointer arithmetic on %s prohibited, null-check it first\n", dst,
                reg_type_str(env, ptr_reg->type));
        return -EACCES;
    }

    switch (base_type(ptr_reg->type)) {
    case PTR_TO_CTX:
    case PTR_TO_MAP_VALUE:
    case PTR_TO_MAP_KEY:
    case PTR_TO_STACK:
    case PTR_TO_PACKET_META:
    case PTR_TO_PACKET:
    case PTR_TO_TP_BUFFER:
    case PTR_TO_BTF_ID:
    case PTR_TO_MEM:
    case PTR_TO_BUF:
    case PTR_TO_FUNC:
    case CONST_PTR_TO_DYNPTR:
        break;
    case PTR_TO_FLOW_KEYS:
        if (known)
            break;
        [[fallthrough]];
    case CONST_PTR_TO_MAP:
        // The map pointer of a map of maps is moved by 0 at most.
        if (known && smin_val == 0 && opcode == BPF_ADD)
            break;
        [[fallthrough]];
    default:
        verbose(env, "R%d pointer arithmetic on %s prohibited\n", dst, reg_type_str(env, ptr_reg->type));
        return -EACCES;
    }

    // The pointer before the operation (dst may be the pointer's register).
    const bpf_reg_state ptr = *ptr_reg;
    if (!ptr_is_dst)
        copy_register_state(dst_reg, ptr_reg);

    if (!check_reg_sane_offset(env, off_reg, ptr.type) || !check_reg_sane_offset(env, &ptr, ptr.type))
        return -EINVAL;

    // Pointers carry no 32-bit bounds.
    __mark_reg32_unbounded(dst_reg);

    bool sanitize = opcode == BPF_ADD || opcode == BPF_SUB;
    if (sanitize) {
        ret = sanitize_ptr_alu(env, insn, ptr_reg, off_reg, dst_reg, &info, false);
        if (ret < 0)
            return sanitize_err(env, insn, ret, off_named, dst_reg);
    }

    switch (opcode) {
    case BPF_ADD:
        if (known && s64(ptr.off) + smin_val == s64(s32(s64(ptr.off) + smin_val))) {
            // A known move: only the fixed offset changes.
            dst_reg->smin_value = ptr.smin_value;
            dst_reg->smax_value = ptr.smax_value;
            dst_reg->umin_value = ptr.umin_value;
            dst_reg->umax_value = ptr.umax_value;
            dst_reg->var_off = ptr.var_off;
            dst_reg->off = s32(s64(ptr.off) + smin_val);
            dst_reg->raw = ptr.raw;
            keep_pkt_marker(dst_reg, smin_val);
            break;
        }
        if (__builtin_add_overflow(ptr.smin_value, smin_val, &dst_reg->smin_value) ||
            __builtin_add_overflow(ptr.smax_value, smax_val, &dst_reg->smax_value)) {
            dst_reg->smin_value = PTR_S64_MIN;
            dst_reg->smax_value = PTR_S64_MAX;
        }
        if (ptr.umin_value + umin_val < ptr.umin_value || ptr.umax_value + umax_val < ptr.umax_value) {
            dst_reg->umin_value = 0;
            dst_reg->umax_value = U64_MAX;
        } else {
            dst_reg->umin_value = ptr.umin_value + umin_val;
            dst_reg->umax_value = ptr.umax_value + umax_val;
        }
        dst_reg->var_off = tnum_add(ptr.var_off, off_reg->var_off);
        dst_reg->off = ptr.off;
        dst_reg->raw = ptr.raw;
        if (reg_is_pkt_pointer(&ptr)) {
            // A new variable offset: the proven range no longer applies.
            dst_reg->id = ++env->id_gen;
            memset(&dst_reg->raw, 0, sizeof(dst_reg->raw));
        }
        break;
    case BPF_SUB:
        if (!ptr_is_dst) {
            verbose(env, "R%d tried to subtract pointer from scalar\n", dst);
            return -EACCES;
        }
        if (ptr.type == PTR_TO_STACK) {
            verbose(env, "R%d subtraction from stack pointer prohibited\n", dst);
            return -EACCES;
        }
        if (known && s64(ptr.off) - smin_val == s64(s32(s64(ptr.off) - smin_val))) {
            dst_reg->smin_value = ptr.smin_value;
            dst_reg->smax_value = ptr.smax_value;
            dst_reg->umin_value = ptr.umin_value;
            dst_reg->umax_value = ptr.umax_value;
            dst_reg->var_off = ptr.var_off;
            dst_reg->id = ptr.id;
            dst_reg->off = s32(s64(ptr.off) - smin_val);
            dst_reg->raw = ptr.raw;
            keep_pkt_marker(dst_reg, smin_val == PTR_S64_MIN ? 1 : -smin_val);
            break;
        }
        if (__builtin_sub_overflow(ptr.smin_value, smax_val, &dst_reg->smin_value) ||
            __builtin_sub_overflow(ptr.smax_value, smin_val, &dst_reg->smax_value)) {
            dst_reg->smin_value = PTR_S64_MIN;
            dst_reg->smax_value = PTR_S64_MAX;
        }
        if (ptr.umin_value < umax_val) {
            dst_reg->umin_value = 0;
            dst_reg->umax_value = U64_MAX;
        } else {
            dst_reg->umin_value = ptr.umin_value - umax_val;
            dst_reg->umax_value = ptr.umax_value - umin_val;
        }
        dst_reg->var_off = tnum_sub(ptr.var_off, off_reg->var_off);
        dst_reg->off = ptr.off;
        dst_reg->raw = ptr.raw;
        if (reg_is_pkt_pointer(&ptr)) {
            dst_reg->id = ++env->id_gen;
            // A possibly negative amount may move the pointer right, past
            // the proven range; an end marker holds after no unknown move.
            if (smin_val < 0 || dst_reg->range < 0)
                memset(&dst_reg->raw, 0, sizeof(dst_reg->raw));
        }
        break;
    case BPF_AND:
    case BPF_OR:
    case BPF_XOR:
        verbose(env, "R%d bitwise operator %s on pointer prohibited\n", dst, ptr_alu_op_text[opcode >> 4]);
        return -EACCES;
    default:
        verbose(env, "R%d pointer arithmetic with %s operator prohibited\n", dst, ptr_alu_op_text[opcode >> 4]);
        return -EACCES;
    }

    if (!check_reg_sane_offset(env, dst_reg, ptr.type))
        return -EINVAL;
    reg_bounds_sync(dst_reg);
    if (sanitize_check_bounds(env, insn, dst_reg) < 0)
        return -EACCES;
    if (sanitize) {
        ret = sanitize_ptr_alu(env, insn, dst_reg, off_reg, dst_reg, &info, true);
        if (ret < 0)
            return sanitize_err(env, insn, ret, off_named, dst_reg);
    }
    return 0;
}

}  // namespace orvek
