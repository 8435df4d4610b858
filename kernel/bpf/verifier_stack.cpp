// Stack slots: spills and fills at fixed and variable offsets, stack growth
// and the initialisation of helper-accessed ranges.
//
// A frame's stack is tracked per 8-byte slot. Byte i (from -512 to -1)
// lives in slot (-i - 1) / 8 at kind index (-i - 1) % 8, so index 7 is the
// slot's lowest address and an aligned narrow store covers the high
// indexes.
//
// A store over any byte of a dynptr's two slots destroys the whole dynptr
// (and refuses to when it holds a reference).
#include <orvek/bitops.h>
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

constexpr s64 s64_max = s64(~u64(0) >> 1);
// Built by subtraction because 2^63 itself does not fit in s64 and could not be negated.
constexpr s64 s64_min = -s64_max - 1;

// Offsets -1 to -8 give slot 0 and -9 to -16 give slot 1. off must be negative: for 0 the division
// truncates to slot 0 and would not show the mistake.
int slot_of(int off) { return (-off - 1) / BPF_REG_SIZE; }

// Index 7 alone is enough for spills, since save_register_state fills from index 7 downwards and
// so a spill of any size marks it.
bool is_special_slot(const bpf_stack_state* slot)
{
    u8 t = slot->slot_type[BPF_REG_SIZE - 1];
    return t == STACK_SPILL || t == STACK_DYNPTR || t == STACK_ITER;
}

// A scalar whose tracked number and every bound are at their widest.
bool is_reg_unbounded(const bpf_reg_state* reg)
{
    return tnum_is_unknown(reg->var_off) && reg->smin_value == s64_min && reg->smax_value == s64_max &&
           reg->umin_value == 0 && reg->umax_value == U64_MAX && reg->s32_min_value == S32_MIN &&
           reg->s32_max_value == S32_MAX && reg->u32_min_value == 0 && reg->u32_max_value == U32_MAX;
}

// Packs the slot index and the frame number into one history entry, from which precision tracking
// can get from a stack access to the register spilled there. Callers return the result as their
// own, so a failed push fails the access.
int push_stack_access(bpf_verifier_env* env, int spi, u32 frameno)
{
    return push_jmp_history(env, env->cur_state,
                            int(INSN_F_STACK_ACCESS | (u32(spi) << INSN_F_SPI_SHIFT) | frameno), 0);
}

void mark_slot_read(bpf_verifier_env* env, bpf_stack_state* slot)
{
    // Slot reads are always recorded as 64-bit, even for a one-byte access, which errs towards
    // keeping the slot live.
    mark_reg_read(env, &slot->spilled_ptr, slot->spilled_ptr.parent, REG_LIVE_READ64);
}

void copy_keeping_links(bpf_reg_state* dst, const bpf_reg_state* src)
{
    bpf_reg_state* parent = dst->parent;
    u32 live = dst->live;
    copy_register_state(dst, src);
    dst->parent = parent;
    dst->live = live;
}

const char* access_text(bpf_access_src src, bpf_access_type t)
{
    if (src == ACCESS_HELPER)
        return " indirect access to";
    return t == BPF_READ ? " read from" : " write to";
}

}  // namespace

// Flag bits on the type are dropped before the match. A register of an unlisted type that is not a
// bounded scalar is stored by check_stack_write_fixed_off as plain bytes, so its type is lost on
// the way back.
bool is_spillable_regtype(u32 type)
{
    switch (base_type(type)) {
    case PTR_TO_MAP_VALUE:
    case PTR_TO_STACK:
    case PTR_TO_CTX:
    case PTR_TO_PACKET:
    case PTR_TO_PACKET_META:
    case PTR_TO_PACKET_END:
    case PTR_TO_FLOW_KEYS:
    case CONST_PTR_TO_MAP:
    case PTR_TO_SOCKET:
    case PTR_TO_SOCK_COMMON:
    case PTR_TO_TCP_SOCK:
    case PTR_TO_XDP_SOCK:
    case PTR_TO_BTF_ID:
    case PTR_TO_BUF:
    case PTR_TO_MEM:
    case PTR_TO_FUNC:
    case PTR_TO_MAP_KEY:
        return true;
    default:
        return false;
    }
}

// The tracked stack grows to size bytes (a multiple of 8); new slots hold
// nothing. The subprogram's depth follows the largest size.
int grow_stack_state(bpf_verifier_env* env, bpf_func_state* state, int size)
{
    // A size of 20 rounds up to 24, or three slots; if 8 bytes were tracked before, slot 0 is kept
    // and slots 1 and 2 are zeroed.
    u32 n = ALIGN(u32(size), BPF_REG_SIZE);
    if (n > state->allocated_stack) {
        u32 old_slots = state->allocated_stack / BPF_REG_SIZE;
        u32 slots = n / BPF_REG_SIZE;
        // The array may move, so pointers to slots must not be held across this call. On failure
        // the old array stays in place and still belongs to state.
        void* stack = krealloc_array(state->stack, slots, sizeof(bpf_stack_state), GFP_KERNEL);
        if (!stack)
            return -ENOMEM;
        state->stack = static_cast<bpf_stack_state*>(stack);
        memset(static_cast<void*>(state->stack + old_slots), 0, (slots - old_slots) * sizeof(bpf_stack_state));
        state->allocated_stack = n;
    }
    bpf_subprog_info* sp = &env->subprog_info[state->subprogno];
    if (sp->stack_depth < n)
        sp->stack_depth = u16(n);
    return 0;
}

// Checks the whole range the access may touch and then grows the tracked stack to cover it. The
// read and write code indexes slots without a bounds check of its own, so this has to run first.
int check_stack_access_within_bounds(bpf_verifier_env* env, int regno, int off, int access_size,
                                     bpf_access_src src, bpf_access_type type)
{
    bpf_reg_state* reg = &cur_regs(env)[regno];
    bpf_func_state* state = func(env, reg);
    const char* err_extra = access_text(src, type);
    s64 min_off, max_off;

    if (tnum_is_const(reg->var_off)) {
        // max_off is exclusive: offset -16 with size 8 spans -16 to -8 and needs 16 bytes of
        // stack.
        min_off = s64(reg->var_off.value) + off;
        max_off = min_off + access_size;
    } else {
        // Refusing wide bounds first also keeps the sums below from overflowing when a bound is at
        // the end of the s64 range.
        if (reg->smax_value >= (s64(1) << 29) || reg->smin_value <= -(s64(1) << 29)) {
            verbose(env, "invalid unbounded variable-offset%s stack R%d\n", err_extra, regno);
            return -EACCES;
        }
        min_off = reg->smin_value + off;
        max_off = reg->smax_value + off + access_size;
    }

    // Writes may reach down to the full stack limit, while reads must stay within what is already
    // tracked unless uninitialised stack is allowed. With 16 bytes tracked, an 8-byte write at -24
    // passes and a read there is refused.
    s64 lowest = type == BPF_WRITE || env->allow_uninit_stack ? -MAX_BPF_STACK : -s64(state->allocated_stack);
    int err = 0;
    // The start is tested before the end: 8 bytes at -4 start inside the stack but end at 4, which
    // gives -EINVAL. A negative size gets its own error only if the start and end both pass.
    if (min_off < lowest || min_off > -1)
        err = -EACCES;
    else if (max_off > 0)
        err = -EINVAL;
    else if (access_size < 0)
        err = -EFAULT;
    if (err) {
        if (tnum_is_const(reg->var_off)) {
            verbose(env, "invalid%s stack R%d off=%d size=%d\n", err_extra, regno, off, access_size);
        } else {
            char tn_buf[48];
            tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
            verbose(env, "invalid variable-offset%s stack R%d var_off=%s size=%d\n", err_extra, regno, tn_buf,
                    access_size);
        }
        return err;
    }
    // min_off now lies between -MAX_BPF_STACK and -1, so the negation is a small positive size.
    // For a variable offset the lowest possible address covers the whole range.
    return grow_stack_state(env, state, int(-min_off));
}

// Records reg as the content of slot spi, starting from the slot's lowest address. The caller must
// have made sure that the slot exists and that the store is aligned to it.
void save_register_state(bpf_verifier_env*, bpf_func_state* state, int spi, bpf_reg_state* reg, int size)
{
    bpf_stack_state* slot = &state->stack[spi];
    copy_keeping_links(&slot->spilled_ptr, reg);
    // A narrow spill leaves older bytes in the slot, so it must not screen reads from the parent
    // states; only a full one replaces everything.
    if (size == BPF_REG_SIZE)
        slot->spilled_ptr.live |= REG_LIVE_WRITTEN;
    // For size 4, i runs from 8 to 5 and marks indexes 7 to 4; the next loop carries on from there
    // with indexes 3 to 0.
    int i = BPF_REG_SIZE;
    for (; i > BPF_REG_SIZE - size; i--)
        slot->slot_type[i - 1] = STACK_SPILL;
    for (; i > 0; i--) {
        u8& t = slot->slot_type[i - 1];
        // Zero bytes stay true on their own, and invalid ones must not start to look written.
        // Other kinds, such as the rest of an older and wider spill, become MISC because
        // spilled_ptr no longer describes them.
        if (t != STACK_ZERO && t != STACK_INVALID)
            t = STACK_MISC;
    }
}

int check_stack_write_fixed_off(bpf_verifier_env* env, bpf_func_state* state, int off, int size, int value_regno,
                                int insn_idx)
{
    bpf_func_state* cur = cur_func(env);
    // The store must lie within one slot: only this slot is updated, and the modulo used for the
    // kind indexes would wrap a crossing store back into it.
    int spi = slot_of(off);
    bpf_insn* insn = &env->prog->insnsi[insn_idx];
    bpf_reg_state* reg = value_regno >= 0 ? &cur->regs[value_regno] : nullptr;
    bpf_stack_state* slot = &state->stack[spi];

    // A partial overwrite would leave part of the pointer readable as data. Replacing all 8 bytes
    // is allowed.
    if (!env->allow_ptr_leaks && is_spilled_reg(slot) && slot->spilled_ptr.type != SCALAR_VALUE &&
        size != BPF_REG_SIZE) {
        verbose(env, "attempt to corrupt spilled pointer on stack\n");
        return -EACCES;
    }

    // A later load may speculatively run ahead of this store and see the old slot content. The
    // store is flagged when it spills a pointer-like register or when a byte it covers is neither
    // MISC nor ZERO, which includes bytes never written.
    if (!env->bypass_spec_v4) {
        bool sanitize = reg && is_spillable_regtype(reg->type);
        for (int i = 0; i < size; i++) {
            u8 t = slot->slot_type[(-off - 1 - i) % BPF_REG_SIZE];
            if (t != STACK_MISC && t != STACK_ZERO) {
                sanitize = true;
                break;
            }
        }
        if (sanitize)
            env->insn_aux_data[insn_idx].sanitize_stack_spill = true;
    }

    // Comes before any change to the slot's kinds, so a refusal leaves them as they were.
    int dyn_err = destroy_if_dynptr_stack_slot(env, state, spi);
    if (dyn_err)
        return dyn_err;
    mark_stack_slot_scratched(env, spi);
    bool aligned = !(off % BPF_REG_SIZE);
    // Tracking as a spill needs an aligned store, because the spill is marked from index 7 down.
    // An unbounded scalar has nothing worth keeping and ends up as MISC. A zero register normally
    // takes this path too, and reaches STACK_ZERO only when the store is unaligned or the BPF
    // capability is missing.
    if (reg && aligned && reg->type == SCALAR_VALUE && !is_reg_unbounded(reg) && env->bpf_capable) {
        save_register_state(env, state, spi, reg, size);
        // The stored bytes are then not the register's full value, so the two may no longer share
        // an id. A umax_value of 0x1ffffffff needs 33 bits, more than the 32 of a 4-byte store.
        if (fls64(reg->umax_value) > BPF_REG_SIZE * size)
            slot->spilled_ptr.id = 0;
    } else if (!reg && aligned && BPF_CLASS(insn->code) == BPF_ST && BPF_MODE(insn->code) == BPF_MEM && insn->imm &&
               env->bpf_capable) {
        // A nonzero immediate is tracked like a spilled constant, sign-extended first: -1 becomes
        // all ones. Immediate zero goes to the STACK_ZERO case below.
        bpf_reg_state fake{};
        __mark_reg_known(&fake, u64(s64(insn->imm)));
        fake.type = SCALAR_VALUE;
        save_register_state(env, state, spi, &fake, size);
    } else if (reg && is_spillable_regtype(reg->type)) {
        if (size != BPF_REG_SIZE) {
            verbose_linfo(env, u32(insn_idx), "; ");
            verbose(env, "invalid size of register spill\n");
            return -EACCES;
        }
        // The caller's frame outlives this one, so the spilled pointer would refer to a stack that
        // is gone after the return.
        if (state != cur && reg->type == PTR_TO_STACK) {
            verbose(env, "cannot spill pointers to stack into stack frame of the caller\n");
            return -EINVAL;
        }
        save_register_state(env, state, spi, reg, size);
    } else {
        u8 type = STACK_MISC;
        slot->spilled_ptr.type = NOT_INIT;
        // All bytes of the slot lose their special kind, not just those stored to. After a
        // one-byte store, index 7 could otherwise still announce a spill whose register is now
        // NOT_INIT.
        if (is_special_slot(slot))
            for (int i = 0; i < BPF_REG_SIZE; i++)
                if (slot->slot_type[i] != STACK_INVALID)
                    slot->slot_type[i] = STACK_MISC;
        if (size == BPF_REG_SIZE)
            slot->spilled_ptr.live |= REG_LIVE_WRITTEN;
        if ((reg && register_is_null(reg)) || (!reg && BPF_CLASS(insn->code) == BPF_ST && insn->imm == 0)) {
            if (reg) {
                // STACK_ZERO rests on the register being exactly zero. Without the precision mark,
                // pruning could accept a state in which it holds something else.
                int err = mark_chain_precision(env, value_regno);
                if (err)
                    return err;
            }
            type = STACK_ZERO;
        }
        for (int i = 0; i < size; i++)
            slot->slot_type[(-off - 1 - i) % BPF_REG_SIZE] = type;
        return 0;
    }
    // Only the spill branches get here; the plain-byte branch has returned already, as its slot
    // holds no register to trace back to.
    return push_stack_access(env, spi, state->frameno);
}

// The store hits just one place in the range, but which one is unknown, so each byte must end up
// with a kind that is true whether or not it was written. For the same reason no slot is marked
// REG_LIVE_WRITTEN.
int check_stack_write_var_off(bpf_verifier_env* env, bpf_func_state* state, int ptr_regno, int off, int size,
                              int value_regno, int insn_idx)
{
    bpf_func_state* cur = cur_func(env);
    bpf_reg_state* ptr_reg = &cur->regs[ptr_regno];
    bpf_reg_state* value_reg = value_regno >= 0 ? &cur->regs[value_regno] : nullptr;
    bpf_insn* insn = &env->prog->insnsi[insn_idx];
    // Bytes min_off to max_off - 1 are the possible targets. Bounds of -16 and -8 with off 0 and
    // size 4 give -16 to -5.
    int min_off = int(ptr_reg->smin_value) + off;
    int max_off = int(ptr_reg->smax_value) + off + size;
    bool writing_zero = value_reg ? register_is_null(value_reg)
                                  : BPF_CLASS(insn->code) == BPF_ST && BPF_MODE(insn->code) == BPF_MEM && !insn->imm;
    bool zero_used = false;

    // Runs as a pass of its own so that a dynptr that may not be destroyed stops the store before
    // any byte below is changed.
    for (int i = min_off; i < max_off; i++) {
        int err = destroy_if_dynptr_stack_slot(env, state, slot_of(i));
        if (err)
            return err;
    }
    for (int i = min_off; i < max_off; i++) {
        int spi = slot_of(i);
        bpf_stack_state* slot = &state->stack[spi];
        u8& stype = slot->slot_type[(-i - 1) % BPF_REG_SIZE];
        mark_stack_slot_scratched(env, spi);
        // Unless pointers may leak, every possible target must already be plain data, since the
        // store might overwrite part of a spilled pointer.
        if (!env->allow_ptr_leaks && stype != STACK_MISC && stype != STACK_ZERO) {
            verbose(env, "spilled ptr in range of var-offset stack write; insn %d, ptr off: %d", insn_idx, i);
            return -EINVAL;
        }
        // The slot may have been partly overwritten, so its spilled register can no longer be
        // relied on.
        slot->spilled_ptr.type = NOT_INIT;
        // Zero over zero is zero whether or not the store lands here. Zero over any other kind may
        // not have landed, so that byte becomes MISC.
        if (writing_zero && stype == STACK_ZERO) {
            zero_used = true;
            continue;
        }
        if (stype == STACK_INVALID && !env->allow_uninit_stack) {
            verbose(env, "uninit stack in range of var-offset write prohibited for !root; insn %d, off: %d",
                    insn_idx, i);
            return -EINVAL;
        }
        stype = STACK_MISC;
    }
    // Some byte kept its zero kind only because the stored register is zero, so that value has to
    // be precise.
    if (zero_used && value_reg)
        return mark_chain_precision(env, value_regno);
    return 0;
}

// The slot may belong to a caller's frame (reg_state), while the destination register is always in
// the current frame. A negative dst_regno means that no register receives the value.
int check_stack_read_fixed_off(bpf_verifier_env* env, bpf_func_state* reg_state, int off, int size, int dst_regno)
{
    bpf_verifier_state* vstate = env->cur_state;
    bpf_func_state* state = vstate->frame[vstate->curframe];
    int spi = slot_of(off);
    bpf_stack_state* slot = &reg_state->stack[spi];
    bpf_reg_state* reg = &slot->spilled_ptr;
    u8* stype = slot->slot_type;

    mark_stack_slot_scratched(env, spi);
    if (is_spilled_reg(slot)) {
        int spill_size = 0;
        // Counts down from index 7, as spills are laid out: a 4-byte spill gives 4, whatever the
        // lower indexes hold.
        for (int i = BPF_REG_SIZE - 1; i >= 0 && stype[i] == STACK_SPILL; i--)
            spill_size++;
        if (size == BPF_REG_SIZE && spill_size == BPF_REG_SIZE) {
            if (dst_regno >= 0) {
                bpf_reg_state* dst = &state->regs[dst_regno];
                copy_keeping_links(dst, reg);
                dst->live |= REG_LIVE_WRITTEN;
            } else if (reg->type != SCALAR_VALUE && !env->allow_ptr_leaks) {
                verbose(env, "leaking pointer from stack off %d\n", off);
                return -EACCES;
            }
            mark_slot_read(env, slot);
            return push_stack_access(env, spi, reg_state->frameno);
        }
        // Part of a pointer is no usable pointer, so a narrow access is refused here even when
        // leaks are allowed.
        if (reg->type != SCALAR_VALUE) {
            verbose_linfo(env, env->insn_idx, "; ");
            verbose(env, "invalid size of register fill\n");
            return -EACCES;
        }
        mark_slot_read(env, slot);
        if (dst_regno < 0)
            return 0;
        bpf_reg_state* dst = &state->regs[dst_regno];
        if (!(off % BPF_REG_SIZE) && size == spill_size) {
            // __check_reg_arg has already set subreg_def for this load; the copy would replace it
            // with the one saved at the time of the spill.
            s32 subreg_def = dst->subreg_def;
            copy_keeping_links(dst, reg);
            dst->subreg_def = subreg_def;
            dst->live |= REG_LIVE_WRITTEN;
            return push_stack_access(env, spi, reg_state->frameno);
        }
        // The read does not match the spill, so the bytes are judged one by one. Reading 2 bytes
        // at -8 from a 4-byte spill there gives spill_cnt 2, and the result is unknown unless the
        // spilled value is zero.
        int spill_cnt = 0, zero_cnt = 0;
        for (int i = 0; i < size; i++) {
            u8 t = stype[(-off - 1 - i) % BPF_REG_SIZE];
            if (t == STACK_SPILL) {
                spill_cnt++;
                continue;
            }
            if (t == STACK_MISC)
                continue;
            if (t == STACK_ZERO) {
                zero_cnt++;
                continue;
            }
            if (t == STACK_INVALID && env->allow_uninit_stack)
                continue;
            verbose(env, "invalid read from stack off %d+%d size %d\n", off, i, size);
            return -EACCES;
        }
        int err = 0;
        // Zero is the one constant whose every part is known without extracting bytes. The result
        // depends on the spilled register, so the access goes into the history, unlike the
        // STACK_ZERO case.
        if (spill_cnt == size && tnum_is_const(reg->var_off) && reg->var_off.value == 0) {
            __mark_reg_known_zero(dst);
            dst->type = SCALAR_VALUE;
            err = push_stack_access(env, spi, reg_state->frameno);
        } else if (zero_cnt == size) {
            __mark_reg_known_zero(dst);
            dst->type = SCALAR_VALUE;
        } else {
            mark_reg_unknown(env, state->regs, u32(dst_regno));
        }
        dst->live |= REG_LIVE_WRITTEN;
        return err;
    }
    // Without a spill only plain bytes are readable; dynptr and iterator bytes are refused here.
    for (int i = 0; i < size; i++) {
        u8 t = stype[(-off - 1 - i) % BPF_REG_SIZE];
        if (t == STACK_MISC || t == STACK_ZERO || (t == STACK_INVALID && env->allow_uninit_stack))
            continue;
        verbose(env, "invalid read from stack off %d+%d size %d\n", off, i, size);
        return -EACCES;
    }
    mark_slot_read(env, slot);
    if (dst_regno >= 0)
        mark_reg_stack_read(env, reg_state, off, off + size, dst_regno);
    return 0;
}

void mark_reg_stack_read(bpf_verifier_env* env, bpf_func_state* ptr_state, int min_off, int max_off, int dst_regno)
{
    bpf_func_state* state = cur_func(env);
    int zeros = 0;
    for (int i = min_off; i < max_off; i++) {
        int spi = slot_of(i);
        mark_stack_slot_scratched(env, spi);
        // One byte not known to be zero already makes the whole result unknown, so the rest need
        // no look.
        if (ptr_state->stack[spi].slot_type[(-i - 1) % BPF_REG_SIZE] != STACK_ZERO)
            break;
        zeros++;
    }
    if (zeros == max_off - min_off) {
        __mark_reg_known_zero(&state->regs[dst_regno]);
        state->regs[dst_regno].type = SCALAR_VALUE;
        // Marked precise at once, because the reads that come here record no stack access for
        // backtracking to follow.
        state->regs[dst_regno].precise = true;
    } else {
        mark_reg_unknown(env, state->regs, u32(dst_regno));
    }
    state->regs[dst_regno].live |= REG_LIVE_WRITTEN;
}

int check_stack_read(bpf_verifier_env* env, int ptr_regno, int off, int size, int dst_regno)
{
    bpf_reg_state* reg = &cur_regs(env)[ptr_regno];
    bpf_func_state* state = func(env, reg);
    if (tnum_is_const(reg->var_off))
        return check_stack_read_fixed_off(env, state, off + int(reg->var_off.value), size, dst_regno);
    if (dst_regno < 0) {
        char tn_buf[48];
        tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
        verbose(env, "variable offset stack pointer cannot be passed into helper function; var_off=%s off=%d size=%d\n",
                tn_buf, off, size);
        return -EACCES;
    }
    // Any byte between the lowest start and the highest end may be read, so all of them must be
    // initialised: bounds of -16 and -8 with off 0 and size 8 cover -16 to -1.
    int err = check_stack_range_initialized(env, ptr_regno, off, size, false, ACCESS_DIRECT, nullptr);
    if (err)
        return err;
    mark_reg_stack_read(env, state, int(reg->smin_value) + off, int(reg->smax_value) + off + size, dst_regno);
    return 0;
}

int check_stack_write(bpf_verifier_env* env, int ptr_regno, int off, int size, int value_regno, int insn_idx)
{
    bpf_reg_state* reg = &cur_regs(env)[ptr_regno];
    bpf_func_state* state = func(env, reg);
    // Neither branch checks the limits or grows the stack, so check_stack_access_within_bounds
    // must have accepted the same access before.
    if (tnum_is_const(reg->var_off))
        return check_stack_write_fixed_off(env, state, off + int(reg->var_off.value), size, value_regno, insn_idx);
    return check_stack_write_var_off(env, state, ptr_regno, off, size, value_regno, insn_idx);
}

// Verifies that every byte the access may reach is readable and marks the slots as read. A helper
// may also write there, so for helpers the known contents are given up as well.
int check_stack_range_initialized(bpf_verifier_env* env, int regno, int off, int access_size, bool zero_size_allowed,
                                  bpf_access_src type, bpf_call_arg_meta* meta)
{
    bpf_reg_state* reg = &cur_regs(env)[regno];
    bpf_func_state* state = func(env, reg);
    const char* err_extra = type == ACCESS_HELPER ? " indirect" : "";
    int min_off, max_off;

    if (access_size == 0 && !zero_size_allowed) {
        verbose(env, "invalid zero-sized read\n");
        return -EACCES;
    }
    // Helper accesses are checked as writes, even when they read, so they may reach below the
    // tracked stack and make it grow. Whether those bytes are initialised is decided further down.
    int err = check_stack_access_within_bounds(env, regno, off, access_size, type,
                                               type == ACCESS_HELPER ? BPF_WRITE : BPF_READ);
    if (err)
        return err;

    if (tnum_is_const(reg->var_off)) {
        // Here max_off is the highest possible start, not the end; the loops add access_size
        // themselves.
        min_off = max_off = int(reg->var_off.value) + off;
    } else {
        if (!env->bypass_spec_v1) {
            char tn_buf[48];
            tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
            verbose(env, "R%d%s variable offset stack access prohibited for !root, var_off=%s\n", regno, err_extra,
                    tn_buf);
            return -EACCES;
        }
        // The helper would write bytes we cannot tell apart: the range
        // must be initialised instead.
        if (meta && meta->raw_mode)
            meta = nullptr;
        min_off = int(reg->smin_value) + off;
        max_off = int(reg->smax_value) + off;
    }

    // The helper fills this buffer, so its old content need not be initialised, only free of
    // dynptr bytes. The size and register are left in meta for the caller, and no slot is changed
    // or marked read.
    if (meta && meta->raw_mode) {
        for (int i = min_off; i < max_off + access_size; i++) {
            int slot = -i - 1;
            int spi = slot / BPF_REG_SIZE;
            if (u32(slot) >= state->allocated_stack)
                continue;
            if (state->stack[spi].slot_type[slot % BPF_REG_SIZE] == STACK_DYNPTR) {
                verbose(env, "potential write to dynptr at off=%d disallowed\n", i);
                return -EACCES;
            }
        }
        meta->access_size = access_size;
        meta->regno = regno;
        return 0;
    }

    for (int i = min_off; i < max_off + access_size; i++) {
        int slot = -i - 1;
        int spi = slot / BPF_REG_SIZE;
        // The growth above covers the whole range, so a miss here is an internal error.
        if (slot < 0 || u32(slot) >= state->allocated_stack) {
            verbose(env, "verifier bug: allocated_stack too small");
            return -EFAULT;
        }
        bpf_stack_state* st = &state->stack[spi];
        u8& stype = st->slot_type[slot % BPF_REG_SIZE];
        bool ok = false;
        if (stype == STACK_MISC) {
            ok = true;
        } else if (stype == STACK_ZERO || (stype == STACK_INVALID && env->allow_uninit_stack)) {
            // The helper may overwrite the byte, so a known zero cannot be kept; a direct read
            // leaves it alone.
            if (type == ACCESS_HELPER)
                stype = STACK_MISC;
            ok = true;
        } else if (stype == STACK_SPILL && is_spilled_reg(st) &&
                   (st->spilled_ptr.type == SCALAR_VALUE || env->allow_ptr_leaks)) {
            // Only the bytes the spill wrote: the rest of a narrow spill's
            // slot may never have been written.
            if (type == ACCESS_HELPER) {
                // One accessed byte gives up the whole spill. The loop then meets the slot's other
                // written bytes as MISC and accepts them through the first test.
                __mark_reg_unknown(env, &st->spilled_ptr);
                for (int j = 0; j < BPF_REG_SIZE; j++)
                    if (st->slot_type[j] != STACK_INVALID)
                        st->slot_type[j] = STACK_MISC;
            }
            ok = true;
        }
        if (!ok) {
            if (tnum_is_const(reg->var_off)) {
                verbose(env, "invalid%s read from stack R%d off %d+%d size %d\n", err_extra, regno, min_off,
                        i - min_off, access_size);
            } else {
                char tn_buf[48];
                tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
                verbose(env, "invalid%s read from stack R%d var_off %s+%d size %d\n", err_extra, regno, tn_buf,
                        i - min_off, access_size);
            }
            return -EACCES;
        }
        // Without this mark, pruning could treat the slot as unused and ignore differences in it.
        mark_slot_read(env, st);
    }
    return 0;
}

}  // namespace orvek
