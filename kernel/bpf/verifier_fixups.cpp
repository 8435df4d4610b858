// Rewriting after verification: context accesses through the program
// type's converters, helper and tail-call fix-ups with their guards,
// bpf_loop inlining, subprograms for the JIT, and instruction insertion and
// removal that keep the verifier's records in step.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/filter.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/kernel.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// The largest expansion of one instruction.
constexpr u32 INSN_BUF_SIZE = 16;

// Allocation flags handed to the storage get helpers in R5.
constexpr s32 STORAGE_GFP_ATOMIC = 0x820;
constexpr s32 STORAGE_GFP_KERNEL = 0xcc0;

// A negative register number means the instruction defines no register, so the test stops before
// the cast to u32. The result becomes the zext_dst record that bpf_patch_insn_data keeps for each
// instruction it writes.
bool insn_writes_32(const bpf_insn* insn)
{
    int regno = insn_def_regno(insn);
    return regno >= 0 && !is_reg64(insn, u32(regno), nullptr, DST_OP);
}

// A call immediate is a signed 32-bit distance from __bpf_call_base, not an address, and the cast
// drops the upper bits of the difference. A target therefore has to lie within 2 GiB of the base.
// With the base at 0x1000 and the function at 0x1400 the result is 0x400.
s32 call_imm_of(const void* fn)
{
    return s32(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&__bpf_call_base));
}

// Division by zero gives 0, a 64-bit modulo by zero keeps the dividend, a
// 32-bit one keeps its low half.
u32 div_mod_guard(const bpf_insn* insn, bpf_insn* buf)
{
    // The zero test must have the width of the division. A source of 0x100000000 is non-zero in 64
    // bits but zero for a 32-bit operation, which sees the low half only, so that case needs
    // BPF_JMP32.
    bool is64 = BPF_CLASS(insn->code) == BPF_ALU64;
    bool is_mod = BPF_OP(insn->code) == BPF_MOD;
    u8 jmp = is64 ? BPF_JMP : BPF_JMP32;
    u8 alu = is64 ? BPF_ALU64 : BPF_ALU;
    if (!is_mod) {
        // A non-zero divisor jumps two ahead to the division in slot 3. Zero falls through to the
        // XOR, and the jump in slot 2 then passes the division. The 32-bit XOR is enough to clear
        // the whole register, as 32-bit operations zero the upper half.
        buf[0] = bpf_raw_insn(jmp | BPF_JNE | BPF_K, insn->src_reg, 0, 2, 0);
        buf[1] = bpf_raw_insn(BPF_ALU | BPF_XOR | BPF_X, insn->dst_reg, insn->dst_reg, 0, 0);
        buf[2] = bpf_raw_insn(BPF_JMP | BPF_JA, 0, 0, 1, 0);
        buf[3] = *insn;
        return 4;
    }
    if (is64) {
        // Skipping the instruction leaves the destination untouched, which already is the wanted
        // result: 7 modulo 0 stays 7.
        buf[0] = bpf_raw_insn(jmp | BPF_JEQ | BPF_K, insn->src_reg, 0, 1, 0);
        buf[1] = *insn;
        return 2;
    }
    // The extra move cuts the dividend to 32 bits when the modulo is skipped: 0x500000007 modulo 0
    // gives 7. After a real modulo the upper half is already zero, so slot 2 jumps over the move.
    buf[0] = bpf_raw_insn(jmp | BPF_JEQ | BPF_K, insn->src_reg, 0, 2, 0);
    buf[1] = *insn;
    buf[2] = bpf_raw_insn(BPF_JMP | BPF_JA, 0, 0, 1, 0);
    buf[3] = bpf_raw_insn(alu | BPF_MOV | BPF_X, insn->dst_reg, insn->dst_reg, 0, 0);
    return 4;
}

// Keeps a register offset added to a pointer within the limit the walk
// found, also on a mispredicted path.
u32 ptr_alu_mask(const bpf_insn* insn, const bpf_insn_aux_data* aux, bpf_insn* buf)
{
    u8 state = aux->alu_state;
    // The two direction bits tell which operand is the offset. With only the SRC bit set it is the
    // source register and the destination holds the pointer; otherwise the destination holds the
    // offset and the pointer comes from the source.
    bool issrc = (state & (BPF_ALU_SANITIZE_SRC | BPF_ALU_SANITIZE_DST)) == BPF_ALU_SANITIZE_SRC;
    bool isneg = state & BPF_ALU_NEG_VALUE;
    bool isimm = state & BPF_ALU_IMMEDIATE;
    u8 off_reg = issrc ? insn->src_reg : insn->dst_reg;
    u32 n = 0;
    // With the immediate bit set the limit itself becomes the operand. The offset register is not
    // read, so no mask is needed.
    if (isimm) {
        buf[n++] = bpf_raw_insn(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_AX, 0, 0, s32(aux->alu_limit));
    } else {
        // The mask below accepts only values from 0 to the limit, so a negative offset is turned
        // positive first. The operation is swapped further down to make up for it: adding -8
        // becomes subtracting 8.
        if (isneg)
            buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MUL | BPF_K, off_reg, 0, 0, -1);
        // The mask is computed without a branch, so there is nothing to mispredict. With limit 15
        // and offset 4: 15 - 4 = 11, OR 4 = 15, negated -15, shifted right by 63 gives -1, AND 4 =
        // 4. With offset 20: 15 - 20 = -5, the OR keeps the sign bit, the negation is positive,
        // the shift gives 0, and the offset becomes 0.
        buf[n++] = bpf_raw_insn(BPF_ALU | BPF_MOV | BPF_K, BPF_REG_AX, 0, 0, s32(aux->alu_limit));
        buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_SUB | BPF_X, BPF_REG_AX, off_reg, 0, 0);
        buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_OR | BPF_X, BPF_REG_AX, off_reg, 0, 0);
        buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_NEG | BPF_K, BPF_REG_AX, 0, 0, 0);
        buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_ARSH | BPF_K, BPF_REG_AX, 0, 0, 63);
        buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_AND | BPF_X, BPF_REG_AX, off_reg, 0, 0);
    }
    // Here the destination held the offset, which is now masked in AX, so it can take the pointer.
    // The move must come after the mask, which still reads the old destination.
    if (!issrc)
        buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, insn->dst_reg, insn->src_reg, 0, 0);
    bpf_insn op = *insn;
    op.src_reg = BPF_REG_AX;
    if (isneg)
        op.code = op.code == (BPF_ALU64 | BPF_ADD | BPF_X) ? u8(BPF_ALU64 | BPF_SUB | BPF_X)
                                                          : u8(BPF_ALU64 | BPF_ADD | BPF_X);
    buf[n++] = op;
    // The source register was negated in place and the program may read it again, so its sign is
    // put back. A destination offset has been overwritten by the result, and the immediate form
    // negated nothing.
    if (issrc && isneg && !isimm)
        buf[n++] = bpf_raw_insn(BPF_ALU64 | BPF_MUL | BPF_K, off_reg, 0, 0, -1);
    return n;
}

}  // namespace

namespace {

// The final 8 is for BPF_DW, the one size code left after the three tests.
constexpr u32 size_bytes(u8 size_code)
{
    return size_code == BPF_B ? 1 : size_code == BPF_H ? 2 : size_code == BPF_W ? 4 : 8;
}

int misconfigured(bpf_verifier_env* env)
{
    verbose(env, "bpf verifier is misconfigured\n");
    return -EINVAL;
}

}  // namespace

// The index i counts the instructions present before the walk, and i + delta is the same
// instruction's place in the current program and in insn_aux_data. After a patch, insn points at
// the last instruction of the replacement, so the loop step moves past it. If instruction 5
// becomes three, delta goes from 0 to 2, insn stands at 7 and the next round looks at 8. The
// program and the record array may both have been replaced, so pointers into them are taken anew.
int convert_ctx_accesses(bpf_verifier_env* env)
{
    const bpf_verifier_ops* ops = env->ops;
    // Room for a converter's 15 instructions and what is appended to them.
    bpf_insn insn_buf[INSN_BUF_SIZE + 2];
    int delta = 0;

    if (ops->gen_prologue || env->seen_direct_write) {
        if (!ops->gen_prologue)
            return misconfigured(env);
        // The patch replaces instruction 0 instead of going in front of it, so the generated
        // buffer has to carry that instruction as well. A count of 0 means that no prologue is
        // wanted.
        int cnt = ops->gen_prologue(insn_buf, env->seen_direct_write, env->prog);
        if (cnt < 0 || u32(cnt) >= INSN_BUF_SIZE)
            return misconfigured(env);
        if (cnt) {
            bpf_prog* new_prog = bpf_patch_insn_data(env, 0, insn_buf, u32(cnt));
            if (!new_prog)
                return -ENOMEM;
            env->prog = new_prog;
            delta += cnt - 1;
        }
    }

    if (bpf_prog_is_offloaded(env->prog->aux))
        return 0;

    // Prologue instructions are not walked. A program of 10 with a 3-instruction prologue patch
    // has length 12 and delta 2, so the loop makes 10 rounds starting at index 2.
    u32 insn_cnt = env->prog->len - u32(delta);
    bpf_insn* insn = env->prog->insnsi + delta;
    for (u32 i = 0; i < insn_cnt; i++, insn++) {
        bpf_access_type type;
        bool is_ldsx = false;
        switch (insn->code) {
        case BPF_LDX | BPF_MEM | BPF_B:
        case BPF_LDX | BPF_MEM | BPF_H:
        case BPF_LDX | BPF_MEM | BPF_W:
        case BPF_LDX | BPF_MEM | BPF_DW: type = BPF_READ; break;
        case BPF_LDX | BPF_MEMSX | BPF_B:
        case BPF_LDX | BPF_MEMSX | BPF_H:
        case BPF_LDX | BPF_MEMSX | BPF_W:
            type = BPF_READ;
            is_ldsx = true;
            break;
        case BPF_STX | BPF_MEM | BPF_B:
        case BPF_STX | BPF_MEM | BPF_H:
        case BPF_STX | BPF_MEM | BPF_W:
        case BPF_STX | BPF_MEM | BPF_DW:
        case BPF_ST | BPF_MEM | BPF_B:
        case BPF_ST | BPF_MEM | BPF_H:
        case BPF_ST | BPF_MEM | BPF_W:
        case BPF_ST | BPF_MEM | BPF_DW: type = BPF_WRITE; break;
        default: continue;
        }

        bpf_insn_aux_data* aux = &env->insn_aux_data[i + delta];
        if (type == BPF_WRITE && aux->sanitize_stack_spill) {
            // The spill, then a barrier against a speculative reload of
            // what the slot held before.
            insn_buf[0] = *insn;
            insn_buf[1] = bpf_raw_insn(BPF_ST | BPF_NOSPEC, 0, 0, 0, 0);
            bpf_prog* new_prog = bpf_patch_insn_data(env, i + delta, insn_buf, 2);
            if (!new_prog)
                return -ENOMEM;
            delta += 1;
            env->prog = new_prog;
            insn = new_prog->insnsi + i + delta;
            continue;
        }

        u32 (*convert)(bpf_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*);
        // The pointer type was recorded for this instruction during verification and picks the
        // converter. Accesses through types not listed here keep their form.
        switch (aux->ptr_type) {
        case PTR_TO_CTX:
            if (!ops->convert_ctx_access)
                continue;
            convert = ops->convert_ctx_access;
            break;
        case PTR_TO_SOCKET:
        case PTR_TO_SOCK_COMMON: convert = bpf_sock_convert_ctx_access; break;
        case PTR_TO_TCP_SOCK: convert = bpf_tcp_sock_convert_ctx_access; break;
        case PTR_TO_XDP_SOCK: convert = bpf_xdp_sock_convert_ctx_access; break;
        case PTR_TO_BTF_ID:
        case PTR_TO_BTF_ID | PTR_UNTRUSTED:
        case PTR_TO_BTF_ID | MEM_ALLOC | PTR_UNTRUSTED:
            // Loads through typed kernel pointers may fault and are caught
            // by the exception table; stores are left as they are.
            if (type == BPF_READ) {
                // Only the mode changes while size and length stay, so the instruction is edited
                // in place and delta does not move. Each such load adds to the exception entry
                // count that the JIT works from.
                insn->code = u8(BPF_LDX | (is_ldsx ? BPF_PROBE_MEMSX : BPF_PROBE_MEM) | BPF_SIZE(insn->code));
                env->prog->aux->num_exentries += bpf_jit_exentries_of(insn);
            }
            continue;
        default: continue;
        }

        u32 ctx_field_size = u32(aux->ctx_field_size);
        u32 size = size_bytes(BPF_SIZE(insn->code));
        s16 off = insn->off;
        u32 size_default = ctx_field_size;
        // A recorded field size of 0 is never larger than the access, so such an access reaches
        // the converter unchanged.
        bool is_narrower_load = size < ctx_field_size;
        if (is_narrower_load) {
            if (type == BPF_WRITE) {
                verbose(env, "bpf verifier narrow ctx access misconfigured\n");
                return -EINVAL;
            }
            // Fields wider than the machine word are read a word at a time.
            if (ctx_field_size > 4 && ctx_field_size % 4 == 0)
                size_default = 4;
            u8 size_code = ctx_field_size == 2 ? BPF_H : ctx_field_size == 4 ? BPF_W : BPF_DW;
            insn->off = s16(off & ~s16(size_default - 1));
            // The converter is asked for the whole field, and the wanted part is cut out
            // afterwards. For a 4-byte field at offset 8, a one-byte load at 10 turns into a BPF_W
            // load at 8, while off keeps the 10 for the shift. A sign-extending load becomes a
            // plain one here too and gets its sign back at the end.
            insn->code = u8(BPF_LDX | BPF_MEM | size_code);
        }

        u32 target_size = 0;
        u32 cnt = convert(type, insn, insn_buf, env->prog, &target_size);
        // At most 15 instructions pass this check. The shift is allowed only from 14 down, so
        // shift, mask and sign extension bring the total to 17 at most, within the 18 slots. A
        // field with a known size also needs a reported target size, or the narrowing below would
        // be skipped silently.
        if (cnt == 0 || cnt >= INSN_BUF_SIZE || (ctx_field_size && !target_size))
            return misconfigured(env);

        if (is_narrower_load && size < target_size) {
            u32 shift = bpf_ctx_narrow_access_shift(u32(off), size, size_default, cpu_is_big_endian);
            if (shift && cnt + 1 >= INSN_BUF_SIZE) {
                verbose(env, "bpf verifier narrow ctx load misconfigured\n");
                return -EINVAL;
            }
            u8 dst = insn->dst_reg;
            // One byte gives 0xff and two give 0xffff. Four bytes give all ones, and the 32-bit
            // AND then still clears the upper half of the register. The shift is done in 64 bits
            // because shifting a 32-bit value by 32 is undefined.
            s32 mask = s32(u32((u64(1) << (size * 8)) - 1));
            // In a field wider than 4 bytes the wanted bits may sit in the upper half, which a
            // 32-bit shift would throw away.
            if (ctx_field_size <= 4) {
                if (shift)
                    insn_buf[cnt++] = bpf_raw_insn(BPF_ALU | BPF_RSH | BPF_K, dst, 0, 0, s32(shift));
            } else {
                if (shift)
                    insn_buf[cnt++] = bpf_raw_insn(BPF_ALU64 | BPF_RSH | BPF_K, dst, 0, 0, s32(shift));
            }
            insn_buf[cnt++] = bpf_raw_insn(BPF_ALU | BPF_AND | BPF_K, dst, 0, 0, mask);
        }
        // A register move with a non-zero offset sign-extends from that many bits, so a loaded
        // byte 0x80 becomes -128. It has to be last, as the mask before it clears the upper bits.
        if (is_ldsx)
            insn_buf[cnt++] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, insn->dst_reg, insn->dst_reg, s16(size * 8), 0);

        bpf_prog* new_prog = bpf_patch_insn_data(env, i + delta, insn_buf, cnt);
        if (!new_prog)
            return -ENOMEM;
        delta += int(cnt) - 1;
        env->prog = new_prog;
        insn = new_prog->insnsi + i + delta;
    }
    return 0;
}

// Replaces the one instruction at off with len instructions and moves the records along. It
// returns null on failure, with the verifier's records still as they were. It does not store the
// result: the caller must put the returned program into env->prog before using it again.
bpf_prog* bpf_patch_insn_data(bpf_verifier_env* env, u32 off, const bpf_insn* patch, u32 len)
{
    bpf_insn_aux_data* new_data = nullptr;
    u32 prog_len = env->prog->len;
    // A one-for-one replacement keeps every index, so the old array is reused. Otherwise the new
    // array is allocated before the program is touched, so that nothing can fail once the patch is
    // in.
    if (len > 1) {
        u64 n = u64(prog_len) + len - 1;
        if (n >= (u64(1) << 26))
            return nullptr;
        new_data = static_cast<bpf_insn_aux_data*>(kvzalloc(size_t(n) * sizeof(bpf_insn_aux_data), GFP_KERNEL));
        if (!new_data)
            return nullptr;
    }
    bpf_prog* new_prog = bpf_patch_insn_single(env->prog, off, patch, len);
    if (IS_ERR(new_prog)) {
        if (PTR_ERR(new_prog) == -ERANGE)
            verbose(env, "insn %d cannot be patched due to 16-bit range\n", env->insn_aux_data[off].orig_idx);
        kvfree(new_data);
        return nullptr;
    }
    bpf_insn_aux_data* old_data = env->insn_aux_data;
    // The old record travels with the last instruction of the patch, usually the original one.
    // With off 5 and len 3, record 5 moves to 7, while 5 and 6 start zeroed and get only seen and
    // zext_dst. The zext_dst value is computed again because the last instruction may differ from
    // the one replaced.
    old_data[off].zext_dst = insn_writes_32(&new_prog->insnsi[off + len - 1]);
    if (len > 1) {
        u32 cnt = len - 1;
        memcpy(new_data, old_data, sizeof(bpf_insn_aux_data) * off);
        memcpy(new_data + off + cnt, old_data + off, sizeof(bpf_insn_aux_data) * (prog_len - off));
        for (u32 i = off; i < off + cnt; i++) {
            new_data[i].seen = old_data[off].seen;
            new_data[i].zext_dst = insn_writes_32(&new_prog->insnsi[i]);
        }
        env->insn_aux_data = new_data;
        kvfree(old_data);
        // The bound includes the entry after the last subprogram, whose start marks the end of the
        // program. A subprogram starting exactly at off keeps its start, so the inserted code
        // belongs to it.
        for (u32 i = 0; i <= env->subprog_cnt; i++)
            if (env->subprog_info[i].start > off)
                env->subprog_info[i].start += cnt;
        // Poke descriptors hold absolute instruction indices. Without the shift, jit_subprogs
        // would assign a descriptor to the wrong function when it compares the index with the
        // subprogram bounds.
        bpf_prog_aux* aux = new_prog->aux;
        for (u32 i = 0; i < aux->size_poke_tab; i++)
            if (aux->poke_tab[i].insn_idx > off)
                aux->poke_tab[i].insn_idx += cnt;
    }
    return new_prog;
}

// Indexing works as in convert_ctx_accesses. The local prog must follow env->prog after each
// patch, since flags are set through it further down. An error returns at once and leaves the
// patches made so far in place; poke tracking waits until the loop has added every descriptor.
int do_misc_fixups(bpf_verifier_env* env)
{
    bpf_prog* prog = env->prog;
    bpf_insn* insn = prog->insnsi;
    u32 insn_cnt = prog->len;
    bpf_insn insn_buf[INSN_BUF_SIZE];
    int delta = 0;

    for (u32 i = 0; i < insn_cnt; i++, insn++) {
        bpf_insn_aux_data* aux = &env->insn_aux_data[i + delta];
        u32 cnt = 0;
        const bpf_insn* patch = insn_buf;
        u8 code = insn->code;

        if (code == (BPF_ALU64 | BPF_MOD | BPF_X) || code == (BPF_ALU64 | BPF_DIV | BPF_X) ||
            code == (BPF_ALU | BPF_MOD | BPF_X) || code == (BPF_ALU | BPF_DIV | BPF_X)) {
            cnt = div_mod_guard(insn, insn_buf);
        } else if (BPF_CLASS(code) == BPF_LD && (BPF_MODE(code) == BPF_ABS || BPF_MODE(code) == BPF_IND)) {
            // Without a generator the count is 0, which is refused like an oversized one: these
            // packet loads cannot stay as they are.
            int n = env->ops->gen_ld_abs ? env->ops->gen_ld_abs(insn, insn_buf) : 0;
            if (n <= 0 || u32(n) >= INSN_BUF_SIZE) {
                verbose(env, "bpf verifier is misconfigured\n");
                return -EINVAL;
            }
            cnt = u32(n);
        } else if (code == (BPF_ALU64 | BPF_ADD | BPF_X) || code == (BPF_ALU64 | BPF_SUB | BPF_X)) {
            // Additions and subtractions for which the walk recorded no pointer limit stay single
            // instructions.
            if (!aux->alu_state || aux->alu_state == BPF_ALU_NON_POINTER)
                continue;
            cnt = ptr_alu_mask(insn, aux, insn_buf);
        }
        if (cnt) {
            bpf_prog* new_prog = bpf_patch_insn_data(env, i + delta, patch, cnt);
            if (!new_prog)
                return -ENOMEM;
            delta += int(cnt) - 1;
            env->prog = prog = new_prog;
            insn = new_prog->insnsi + i + delta;
            continue;
        }

        if (code != (BPF_JMP | BPF_CALL))
            continue;
        // Subprogram calls keep their relative immediate here; jit_subprogs resolves them later.
        if (insn->src_reg == BPF_PSEUDO_CALL)
            continue;
        if (insn->src_reg == BPF_PSEUDO_KFUNC_CALL) {
            if (!insn->imm) {
                verbose(env, "invalid kernel function call not eliminated in verifier pass\n");
                return -EINVAL;
            }
            int err = fixup_kfunc_call(env, insn);
            if (err)
                return err;
            continue;
        }

        s32 id = insn->imm;
        if (id == BPF_FUNC_get_route_realm)
            prog->dst_needed = 1;
        if (id == BPF_FUNC_get_prandom_u32)
            bpf_user_rnd_init_once();
        if (id == BPF_FUNC_override_return)
            prog->kprobe_override = 1;

        if (id == BPF_FUNC_tail_call) {
            // The program that a tail call enters is chosen at run time, so nothing about it is
            // known here and the largest values are assumed. The stack depth may stay exact only
            // when a JIT that supports tail calls from subprograms is in use.
            prog->cb_access = 1;
            if (!(prog->jit_requested && bpf_jit_supports_subprog_tailcalls()))
                prog->aux->stack_depth = MAX_BPF_STACK;
            prog->aux->max_pkt_offset = MAX_PACKET_OFF;
            insn->imm = 0;
            insn->code = BPF_JMP | BPF_TAIL_CALL;

            aux = &env->insn_aux_data[i + delta];
            // A direct jump can be patched in only when the JIT runs without blinding and the walk
            // found one map and one constant key. Other tail calls go through the run-time lookup.
            if (env->bpf_capable && !prog->blinding_requested && prog->jit_requested &&
                !bpf_map_key_poisoned(aux) && !bpf_map_ptr_poisoned(aux) && !bpf_map_ptr_unpriv(aux)) {
                bpf_jit_poke_descriptor desc{};
                desc.reason = BPF_POKE_REASON_TAIL_CALL;
                desc.map = bpf_map_ptr_of(aux);
                desc.key = u32(bpf_map_key_immediate(aux));
                desc.insn_idx = i + u32(delta);
                int ret = bpf_jit_add_poke_descriptor(prog, &desc);
                if (ret < 0) {
                    verbose(env, "adding tail call poke descriptor failed\n");
                    return ret;
                }
                // The immediate is the descriptor index plus one, because 0 already means a tail
                // call without a descriptor. The first descriptor, index 0, is stored as 1.
                insn->imm = ret + 1;
                continue;
            }
            if (!bpf_map_ptr_unpriv(aux))
                continue;
            // A poisoned pointer does not name a single map, so there is no entry count or mask
            // from which to build the guard.
            if (bpf_map_ptr_poisoned(aux)) {
                verbose(env, "tail_call abusing map_ptr\n");
                return -EINVAL;
            }
            auto* array = reinterpret_cast<bpf_array_map*>(bpf_map_ptr_of(aux));
            // An index out of range jumps over both the AND and the tail call, so execution goes
            // on as after a failed one. The AND covers a mispredicted jump: with 5 entries and a
            // mask of 7, index 9 becomes 1.
            insn_buf[0] = bpf_raw_insn(BPF_JMP | BPF_JGE | BPF_K, BPF_REG_3, 0, 2, s32(array->map.max_entries));
            insn_buf[1] = bpf_raw_insn(BPF_ALU | BPF_AND | BPF_K, BPF_REG_3, 0, 0, s32(array->index_mask));
            insn_buf[2] = *insn;
            bpf_prog* new_prog = bpf_patch_insn_data(env, i + delta, insn_buf, 3);
            if (!new_prog)
                return -ENOMEM;
            delta += 2;
            env->prog = prog = new_prog;
            insn = new_prog->insnsi + i + delta;
            continue;
        }

        // These calls get a hidden argument loaded just before them. There is no continue at the
        // end: insn then points at the call itself, the last slot of the patch, and the helper
        // lookup below still has to resolve it.
        if (id == BPF_FUNC_timer_set_callback || is_storage_get_function(id)) {
            u32 n;
            if (id == BPF_FUNC_timer_set_callback) {
                u64 addr = reinterpret_cast<uintptr_t>(prog->aux);
                // A 64-bit constant load takes two slots, with the low half in the first and the
                // high half in the second. 0xffff12345678 is split into 0x12345678 and 0xffff.
                insn_buf[0] = bpf_raw_insn(BPF_LD | BPF_IMM | BPF_DW, BPF_REG_3, 0, 0, s32(u32(addr)));
                insn_buf[1] = bpf_raw_insn(0, 0, 0, 0, s32(u32(addr >> 32)));
                insn_buf[2] = *insn;
                n = 3;
            } else {
                // The allocation may sleep only if the program is sleepable and this call was not
                // marked atomic during the walk.
                bool atomic = !prog->aux->sleepable || env->insn_aux_data[i + delta].storage_get_func_atomic;
                insn_buf[0] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_5, 0, 0,
                                      atomic ? STORAGE_GFP_ATOMIC : STORAGE_GFP_KERNEL);
                insn_buf[1] = *insn;
                n = 2;
            }
            bpf_prog* new_prog = bpf_patch_insn_data(env, i + delta, insn_buf, n);
            if (!new_prog)
                return -ENOMEM;
            delta += int(n) - 1;
            env->prog = prog = new_prog;
            insn = new_prog->insnsi + i + delta;
        }

        // A program type without a helper table has no helper to call.
        const bpf_func_proto* fn =
            env->ops && env->ops->get_func_proto ? env->ops->get_func_proto(u32(insn->imm), env->prog) : nullptr;
        if (!fn || !fn->func) {
            verbose(env, "kernel subsystem misconfigured func %s#%d\n", func_id_name(insn->imm), insn->imm);
            return -EFAULT;
        }
        // This overwrites the helper number with the call distance, so every test on the number
        // has to come before it.
        insn->imm = call_imm_of(reinterpret_cast<const void*>(fn->func));
    }

    bpf_prog_aux* paux = prog->aux;
    for (u32 i = 0; i < paux->size_poke_tab; i++) {
        bpf_map* map = paux->poke_tab[i].map;
        // All three operations are required up front because jit_subprogs calls map_poke_untrack
        // on its failure path without testing for it.
        if (!map->ops->map_poke_track || !map->ops->map_poke_untrack || !map->ops->map_poke_run) {
            verbose(env, "bpf verifier is misconfigured\n");
            return -EINVAL;
        }
        int ret = map->ops->map_poke_track(map, paux);
        if (ret < 0) {
            verbose(env, "tracking tail call prog failed\n");
            return ret;
        }
    }
    sort_kfunc_descs_by_imm_off(env->prog);
    return 0;
}

// Replaces the helper call at position with an open-coded loop and sets cnt to its length. The
// saved registers take three 8-byte slots upward from stack_base, so -32 uses -32, -24 and -16,
// and the caller must have the frame cover them. The caller also stores the returned program in
// env->prog.
bpf_prog* inline_bpf_loop(bpf_verifier_env* env, int position, s32 stack_base, u32 callback_subprogno, u32* cnt)
{
    s16 r6_off = s16(stack_base + 0 * BPF_REG_SIZE);
    s16 r7_off = s16(stack_base + 1 * BPF_REG_SIZE);
    s16 r8_off = s16(stack_base + 2 * BPF_REG_SIZE);
    const u8 R0 = BPF_REG_0, R1 = BPF_REG_1, R2 = BPF_REG_2, R3 = BPF_REG_3, R6 = BPF_REG_6, R7 = BPF_REG_7,
             R8 = BPF_REG_8, R10 = BPF_REG_10;
    // The jumps count slots in this table. The jump by 16 from slot 2 lands on 19, just past the
    // end; the exit test in slot 9 goes to 15; the jump back from 14 returns to 9. Adding or
    // removing a line changes these distances and the call's slot, 12. The index is raised before
    // the callback's result is tested, so a callback that stops the first time gives 1.
    const bpf_insn insn_buf[] = {
        // The iteration count is bounded as the helper bounds it.
        bpf_raw_insn(BPF_JMP | BPF_JLE | BPF_K, R1, 0, 2, BPF_MAX_LOOPS),
        // The helper's -E2BIG in all 64 bits, not only the low half.
        bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, R0, 0, 0, -E2BIG),
        bpf_raw_insn(BPF_JMP | BPF_JA, 0, 0, 16, 0),
        // The callee-saved registers the loop uses go below the stack.
        bpf_raw_insn(BPF_STX | BPF_MEM | BPF_DW, R10, R6, r6_off, 0),
        bpf_raw_insn(BPF_STX | BPF_MEM | BPF_DW, R10, R7, r7_off, 0),
        bpf_raw_insn(BPF_STX | BPF_MEM | BPF_DW, R10, R8, r8_off, 0),
        bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, R6, R1, 0, 0),
        bpf_raw_insn(BPF_ALU | BPF_MOV | BPF_K, R7, 0, 0, 0),
        bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, R8, R3, 0, 0),
        // The loop: the callback gets the index and the context.
        bpf_raw_insn(BPF_JMP | BPF_JGE | BPF_X, R7, R6, 5, 0),
        bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, R1, R7, 0, 0),
        bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, R2, R8, 0, 0),
        bpf_raw_insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 0),
        bpf_raw_insn(BPF_ALU64 | BPF_ADD | BPF_K, R7, 0, 0, 1),
        bpf_raw_insn(BPF_JMP | BPF_JEQ | BPF_K, R0, 0, -6, 0),
        // The result is the number of iterations done.
        bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, R0, R7, 0, 0),
        bpf_raw_insn(BPF_LDX | BPF_MEM | BPF_DW, R6, R10, r6_off, 0),
        bpf_raw_insn(BPF_LDX | BPF_MEM | BPF_DW, R7, R10, r7_off, 0),
        bpf_raw_insn(BPF_LDX | BPF_MEM | BPF_DW, R8, R10, r8_off, 0),
    };
    constexpr u32 n = sizeof(insn_buf) / sizeof(insn_buf[0]);
    static_assert(n == 19);
    *cnt = n;
    bpf_prog* new_prog = bpf_patch_insn_data(env, u32(position), insn_buf, n);
    if (!new_prog)
        return nullptr;
    constexpr int call_insn_offset = 12;
    // The start is read after the patch because the insertion may have moved the callback. With
    // position 20 and a callback formerly at 50, it now starts at 68, the call is at 32, and the
    // immediate is 68 - 32 - 1 = 35.
    s32 callback_start = s32(env->subprog_info[callback_subprogno].start);
    new_prog->insnsi[position + call_insn_offset].imm = callback_start - (position + call_insn_offset) - 1;
    return new_prog;
}

namespace {

// Drops the subprograms the removed range covers whole, with their func
// info records, and moves the later starts down.
void adjust_subprog_starts_after_remove(bpf_verifier_env* env, u32 off, u32 cnt)
{
    // i becomes the first subprogram starting in or after the removed range, and j the first one
    // to keep. With starts 0, 10, 20 and end 30, removing 10 to 19 gives i = 1 and j = 2, and the
    // result is 0, 10 and end 20. Removing 10 to 13 steps j back to 1, nothing is dropped, and the
    // starts become 0, 10, 16 and end 26.
    u32 i, j;
    for (i = 0; i < env->subprog_cnt; i++)
        if (env->subprog_info[i].start >= off)
            break;
    for (j = i; j < env->subprog_cnt; j++)
        if (env->subprog_info[j].start >= off + cnt)
            break;
    // The removal only cut the front of subprogram j.
    if (env->subprog_info[j].start != off + cnt)
        j--;
    if (j > i) {
        bpf_prog_aux* aux = env->prog->aux;
        // One more than the remaining subprograms, so that the end marker moves too. The func info
        // table has no such marker, so its count below goes without the extra one.
        u32 move = env->subprog_cnt + 1 - j;
        memmove(env->subprog_info + i, env->subprog_info + j, sizeof(*env->subprog_info) * move);
        env->subprog_cnt -= j - i;
        if (aux->func_info) {
            move = aux->func_info_cnt - j;
            memmove(aux->func_info + i, aux->func_info + j, sizeof(*aux->func_info) * move);
            aux->func_info_cnt -= j - i;
        }
    } else if (env->subprog_info[i].start == off) {
        i++;
    }
    for (; i <= env->subprog_cnt; i++)
        env->subprog_info[i].start -= cnt;
}

// Must run after the instructions are gone: the test of prog->len against off relies on the new
// length to tell whether the tail of the program was cut.
void adjust_linfo_after_remove(bpf_verifier_env* env, u32 off, u32 cnt)
{
    bpf_prog* prog = env->prog;
    bpf_line_info* linfo = prog->aux->linfo;
    u32 nr_linfo = prog->aux->nr_linfo;
    if (!nr_linfo)
        return;
    u32 i, l_off, l_cnt = 0;
    for (i = 0; i < nr_linfo; i++)
        if (linfo[i].insn_off >= off)
            break;
    l_off = i;
    for (; i < nr_linfo; i++) {
        if (linfo[i].insn_off < off + cnt)
            l_cnt++;
        else
            break;
    }
    // Code stays behind the range but no record starts right after it:
    // the last removed record describes it.
    if (prog->len != off && l_cnt && (i == nr_linfo || linfo[i].insn_off != off + cnt)) {
        // With records at 8, 10, 12 and 20 and instructions 10 to 13 removed, the record at 12 is
        // moved to 14 and kept, and only the one at 10 is dropped. After the shift by 4 the
        // records are 8, 10 and 16.
        l_cnt--;
        linfo[--i].insn_off = off + cnt;
    }
    if (l_cnt) {
        memmove(linfo + l_off, linfo + i, sizeof(*linfo) * (nr_linfo - i));
        prog->aux->nr_linfo -= l_cnt;
        nr_linfo = prog->aux->nr_linfo;
    }
    for (i = l_off; i < nr_linfo; i++)
        linfo[i].insn_off -= cnt;
    for (i = 0; i <= env->subprog_cnt; i++) {
        // An index past the dropped records moves down by their number. One that pointed among
        // them now points at l_off, the first record left after the gap.
        if (env->subprog_info[i].linfo_idx > l_off) {
            if (env->subprog_info[i].linfo_idx >= l_off + l_cnt)
                env->subprog_info[i].linfo_idx -= l_cnt;
            else
                env->subprog_info[i].linfo_idx = l_off;
        }
    }
}

}  // namespace

// Removes cnt instructions from off on and closes the gap in each record. The old length is saved
// first because the removal shortens the program, and the aux array is still laid out for the old
// one: with 30 instructions, removing 5 at 10 moves 15 records. If the removal fails, the
// subprogram, line and aux records are left alone.
int verifier_remove_insns(bpf_verifier_env* env, u32 off, u32 cnt)
{
    bpf_insn_aux_data* aux_data = env->insn_aux_data;
    u32 orig_prog_len = env->prog->len;
    if (bpf_prog_is_offloaded(env->prog->aux))
        bpf_prog_offload_remove_insns(env, off, cnt);
    int err = bpf_remove_insns(env->prog, off, cnt);
    if (err)
        return err;
    adjust_subprog_starts_after_remove(env, off, cnt);
    adjust_linfo_after_remove(env, off, cnt);
    memmove(aux_data + off, aux_data + off + cnt, sizeof(*aux_data) * (orig_prog_len - off - cnt));
    return 0;
}

namespace {

// Gives a program's instructions back to the interpreter's form: every
// subprogram call gets its relative immediate again and offset 0.
void undo_subprog_calls(bpf_verifier_env* env, bpf_prog* prog)
{
    // Relies on call_imm having been saved for every subprogram call by the first loop of
    // jit_subprogs. The plain index i is valid because nothing is inserted into the main program
    // in between.
    prog->jit_requested = 0;
    prog->blinding_requested = 0;
    bpf_insn* insn = prog->insnsi;
    for (u32 i = 0; i < prog->len; i++, insn++) {
        if (!bpf_pseudo_call(insn))
            continue;
        insn->off = 0;
        insn->imm = env->insn_aux_data[i].call_imm;
    }
    bpf_prog_jit_attempt_done(prog);
}

// The fault-tolerant loads of a function, one exception entry each.
u32 count_exentries(const bpf_prog* fp)
{
    u32 n = 0;
    for (u32 i = 0; i < fp->len; i++)
        n += bpf_jit_exentries_of(&fp->insnsi[i]);
    return n;
}

}  // namespace

// Compiles each subprogram as a program of its own, in two passes, since a call's target address
// is known only once every function has an image. A program with a single function returns 0
// untouched. Failures after the renumbering loop put the calls back for the interpreter; a call to
// a place where no subprogram starts returns -EFAULT directly.
int jit_subprogs(bpf_verifier_env* env)
{
    bpf_prog* prog = env->prog;
    bpf_insn* insn;
    bpf_prog** func;
    int err;

    if (env->subprog_cnt <= 1)
        return 0;

    // Calls and function addresses name their subprogram by number while
    // the functions are compiled one by one.
    insn = prog->insnsi;
    for (u32 i = 0; i < prog->len; i++, insn++) {
        if (!bpf_pseudo_func(insn) && !bpf_pseudo_call(insn))
            continue;
        // Relative targets count from the next instruction: a call at 10 with immediate 4 goes to
        // 15.
        int target = int(i) + insn->imm + 1;
        int subprog = find_subprog(env, target);
        if (subprog < 0) {
            WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", target);
            return -EFAULT;
        }
        insn->off = s16(subprog);
        // This becomes the only copy of the relative immediate, as the instruction's own field is
        // overwritten next. Both the undo path and the final loop read it back.
        env->insn_aux_data[i].call_imm = insn->imm;
        insn->imm = 1;
        // A non-zero high half keeps the placeholder from fitting in 32 bits. A JIT that shortens
        // small constants could otherwise make the first image too small for the real address.
        if (bpf_pseudo_func(insn))
            insn[1].imm = 1;
    }

    err = bpf_prog_alloc_jited_linfo(prog);
    if (err) {
        undo_subprog_calls(env, prog);
        return err;
    }

    // The array starts zeroed, so the failure path can tell the functions that were created from
    // those not reached yet.
    func = static_cast<bpf_prog**>(kcalloc(env->subprog_cnt, sizeof(prog), GFP_KERNEL));
    if (!func) {
        undo_subprog_calls(env, prog);
        return -ENOMEM;
    }

    // First compilation of each function; calls still have no targets.
    for (u32 i = 0; i < env->subprog_cnt; i++) {
        u32 subprog_start = env->subprog_info[i].start;
        u32 subprog_end = env->subprog_info[i + 1].start;
        u32 len = subprog_end - subprog_start;

        err = -ENOMEM;
        func[i] = bpf_prog_alloc_no_stats(unsigned(bpf_prog_size(len)), GFP_USER);
        if (!func[i])
            goto out_free;
        memcpy(func[i]->insnsi, &prog->insnsi[subprog_start], len * sizeof(bpf_insn));
        func[i]->type = prog->type;
        func[i]->len = len;
        if (bpf_prog_calc_tag(func[i]))
            goto out_free;
        func[i]->is_func = 1;

        bpf_prog_aux* faux = func[i]->aux;
        const bpf_prog_aux* paux = prog->aux;
        faux->func_idx = i;
        // Shared with the main program, which alone frees them.
        faux->btf = paux->btf;
        faux->func_info = paux->func_info;
        faux->func_info_cnt = paux->func_info_cnt;
        faux->poke_tab = paux->poke_tab;
        faux->size_poke_tab = paux->size_poke_tab;
        faux->kfunc_tab = paux->kfunc_tab;
        faux->linfo = paux->linfo;
        faux->nr_linfo = paux->nr_linfo;
        faux->jited_linfo = paux->jited_linfo;

        // The descriptor goes to the function whose range holds its instruction, with the end
        // excluded, so an index equal to subprog_end belongs to the next function.
        for (u32 j = 0; j < paux->size_poke_tab; j++) {
            bpf_jit_poke_descriptor* poke = &paux->poke_tab[j];
            if (poke->insn_idx < subprog_end && poke->insn_idx >= subprog_start)
                poke->aux = faux;
        }

        faux->name[0] = 'F';
        faux->stack_depth = env->subprog_info[i].stack_depth;
        faux->linfo_idx = env->subprog_info[i].linfo_idx;
        faux->tail_call_reachable = env->subprog_info[i].tail_call_reachable;
        faux->changes_pkt_data = env->subprog_info[i].changes_pkt_data;
        func[i]->jit_requested = 1;
        func[i]->blinding_requested = prog->blinding_requested;
        // The main program's count covers all functions together, so each copy is counted by
        // itself, before the JIT needs the number.
        faux->num_exentries = count_exentries(func[i]);

        // The compiler may hand back a different program, so its result replaces the array entry
        // before anything else uses it.
        func[i] = bpf_int_jit_compile(func[i]);
        if (!func[i]->jited) {
            err = -ENOTSUPP;
            goto out_free;
        }
        cond_resched();
    }

    // Every image now has its address: give each call and function
    // address its target.
    for (u32 i = 0; i < env->subprog_cnt; i++) {
        insn = func[i]->insnsi;
        for (u32 j = 0; j < func[i]->len; j++, insn++) {
            if (bpf_pseudo_func(insn)) {
                u64 addr = u64(s64(intptr_t(func[insn->off]->bpf_func)));
                insn[0].imm = s32(u32(addr));
                insn[1].imm = s32(u32(addr >> 32));
                continue;
            }
            if (!bpf_pseudo_call(insn))
                continue;
            // The same distance from __bpf_call_base that call_imm_of computes for helpers, here
            // to the image of the subprogram whose number the first loop left in off.
            insn->imm = s32(reinterpret_cast<uintptr_t>(func[insn->off]->bpf_func) -
                            reinterpret_cast<uintptr_t>(&__bpf_call_base));
        }
        func[i]->aux->func = func;
        func[i]->aux->func_cnt = env->subprog_cnt;
    }

    // The extra pass writes the real targets; an image must not move, or
    // the targets already written into other images would be stale.
    for (u32 i = 0; i < env->subprog_cnt; i++) {
        bpf_prog* old_prog = func[i];
        bpf_func_t old_bpf_func = old_prog->bpf_func;
        bpf_prog* tmp = bpf_int_jit_compile(old_prog);
        if (tmp != old_prog || tmp->bpf_func != old_bpf_func) {
            verbose(env, "JIT doesn't support bpf-to-bpf calls\n");
            err = -ENOTSUPP;
            goto out_free;
        }
        cond_resched();
    }

    // Function 0 is listed with the main program by the loader.
    for (u32 i = 1; i < env->subprog_cnt; i++)
        bpf_prog_kallsyms_add(func[i]);

    // The main program keeps its instructions in the form a dump shows:
    // relative call targets, function addresses by subprogram number.
    insn = prog->insnsi;
    // A call at 10 that goes to 15 ends up with 4 in off and the number of the subprogram starting
    // at 15 in imm. This runs only after both passes, because it overwrites the numbering they
    // read.
    for (u32 i = 0; i < prog->len; i++, insn++) {
        if (bpf_pseudo_func(insn)) {
            insn[0].imm = env->insn_aux_data[i].call_imm;
            insn[1].imm = insn->off;
            insn->off = 0;
            continue;
        }
        if (!bpf_pseudo_call(insn))
            continue;
        insn->off = s16(env->insn_aux_data[i].call_imm);
        insn->imm = find_subprog(env, int(i) + insn->off + 1);
    }

    // Function 0 is the entry, so the main program takes over its image, length and exception
    // table. The function array now belongs to the main program and is not freed here.
    prog->jited = 1;
    prog->bpf_func = func[0]->bpf_func;
    prog->jited_len = func[0]->jited_len;
    prog->aux->extable = func[0]->aux->extable;
    prog->aux->num_exentries = func[0]->aux->num_exentries;
    prog->aux->func = func;
    prog->aux->func_cnt = env->subprog_cnt;
    bpf_prog_jit_attempt_done(prog);
    return 0;

out_free:
    // The tail-call maps forget the program before its functions go.
    for (u32 i = 0; i < prog->aux->size_poke_tab; i++) {
        bpf_map* map_ptr = prog->aux->poke_tab[i].map;
        map_ptr->ops->map_poke_untrack(map_ptr, prog->aux);
    }
    for (u32 i = 0; i < env->subprog_cnt; i++) {
        if (!func[i])
            continue;
        // The table is shared with the main program, so the link is cut before the function is
        // freed.
        func[i]->aux->poke_tab = nullptr;
        bpf_jit_free(func[i]);
    }
    kfree(func);
    // Comes last and returns the main program to interpreter form, while err still tells the
    // caller why compiling failed.
    undo_subprog_calls(env, prog);
    return err;
}

}  // namespace orvek
