// The passes after the walk: bpf_loop inlining, dead-branch hard-wiring and
// dead-code removal (privileged) or traps (unprivileged), zero extension
// and the call fix-up.
#include <orvek/bpf_offload.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/random.h>
#include <orvek/string.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// A jump to the next instruction, and a jump to itself.
constexpr bpf_insn NOP_JA = bpf_raw_insn(BPF_JMP | BPF_JA, 0, 0, 0, 0);
constexpr bpf_insn TRAP_JA = bpf_raw_insn(BPF_JMP | BPF_JA, 0, 0, -1, 0);

// The three slots an inlined bpf_loop keeps below the function's stack.
constexpr u32 BPF_LOOP_INLINE_SLOTS = 3 * BPF_REG_SIZE;

bool is_bpf_loop_call(const bpf_insn* insn) { return bpf_helper_call(insn) && insn->imm == BPF_FUNC_loop; }

bool fit_for_bpf_loop_inline(const bpf_insn_aux_data* aux)
{
    return aux->loop_inline_state.initialized && aux->loop_inline_state.fit_for_inline;
}

// Tests the jump class first because call and exit share BPF_JMP with the real branches, while in
// BPF_JMP32 the unconditional jump is the one opcode to exclude.
bool insn_is_cond_jump(u8 code)
{
    if (BPF_CLASS(code) == BPF_JMP32)
        return BPF_OP(code) != BPF_JA;
    if (BPF_CLASS(code) != BPF_JMP)
        return false;
    u8 op = BPF_OP(code);
    return op != BPF_JA && op != BPF_EXIT && op != BPF_CALL;
}

bool is_cmpxchg_insn(const bpf_insn* insn)
{
    return BPF_CLASS(insn->code) == BPF_STX && BPF_MODE(insn->code) == BPF_ATOMIC && insn->imm == BPF_CMPXCHG;
}

// Bytes a function's stack grows by when its loops are inlined: the slots plus the padding that
// brings the depth to a multiple of 8. For depth 20 that is 24 + 4 = 28, giving 48.
// optimize_bpf_loop computes the same sum on its own, so the two must stay in step.
int loop_stack_extra(u16 depth) { return int(BPF_LOOP_INLINE_SLOTS) + int(ALIGN<u32>(depth, 8) - depth); }

// Decides which subprograms may have their bpf_loop calls inlined: the
// inlined loop's slots lie below the function's stack, so the function
// must stay within 512 bytes and every call chain through it must still
// fit. A subprogram that would not keeps its calls.
void choose_loop_inlining(bpf_verifier_env* env, bool* ok)
{
    bpf_subprog_info* subprogs = env->subprog_info;
    u32 cnt = env->subprog_cnt;
    u16 orig[BPF_MAX_SUBPROGS];
    bool wants[BPF_MAX_SUBPROGS] = {};
    for (u32 c = 0; c < cnt; c++)
        orig[c] = subprogs[c].stack_depth;
    // Instructions and subprogram starts are both in ascending order, so one forward walk finds
    // the owner c of each call.
    u32 c = 0;
    for (u32 i = 0; i < env->prog->len; i++) {
        while (c + 1 < cnt && subprogs[c + 1].start <= i)
            c++;
        if (is_bpf_loop_call(&env->prog->insnsi[i]) && fit_for_bpf_loop_inline(&env->insn_aux_data[i]))
            wants[c] = true;
    }
    for (c = 0; c < cnt; c++) {
        ok[c] = false;
        if (!wants[c])
            continue;
        // Depth 488 just passes, as 488 + 24 = 512, but 489 is padded to 496 and comes to 520, so
        // that function keeps its calls.
        u32 depth = u32(orig[c]) + u32(loop_stack_extra(orig[c]));
        if (depth > MAX_BPF_STACK)
            continue;
        // The larger depth is written into the shared table because stack_depth_fits reads its
        // depths through env. An accepted increase stays there while later subprograms are tried,
        // so each is judged with the earlier growth counted, and a lower-numbered subprogram gets
        // first claim on a shared call chain.
        subprogs[c].stack_depth = u16(depth);
        ok[c] = stack_depth_fits(env);
        if (!ok[c])
            subprogs[c].stack_depth = orig[c];
    }
    // The trial depths are undone here; optimize_bpf_loop adds the growth itself and needs the
    // original depths to compute the slot offsets.
    for (c = 0; c < cnt; c++)
        subprogs[c].stack_depth = orig[c];
}

int get_callee_stack_depth(bpf_verifier_env* env, const bpf_insn* insn, int idx)
{
    // A call's imm is relative to the instruction after it: a call at 10 with imm 4 targets 15.
    int start = idx + insn->imm + 1;
    int subprog = find_subprog(env, start);
    if (subprog < 0) {
        WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", start);
        return -EFAULT;
    }
    return env->subprog_info[subprog].stack_depth;
}

}  // namespace

// Replaces approved bpf_loop calls with inline code and grows the stack depth of the functions
// holding them. Here i counts instructions as they were on entry and i + delta is the same
// instruction's place in the patched program, which is also how the aux data and subprogram starts
// are indexed.
int optimize_bpf_loop(bpf_verifier_env* env)
{
    bpf_subprog_info* subprogs = env->subprog_info;
    bool inline_ok[BPF_MAX_SUBPROGS];
    choose_loop_inlining(env, inline_ok);

    int i, cur_subprog = 0, cnt, delta = 0;
    int insn_cnt = int(env->prog->len);
    u16 stack_depth = subprogs[cur_subprog].stack_depth;
    int stack_depth_roundup = int(ALIGN<u32>(stack_depth, 8) - stack_depth);
    int stack_depth_extra = 0;
    bpf_insn* insn = env->prog->insnsi;

    for (i = 0; i < insn_cnt; i++, insn++) {
        bpf_loop_inline_state* inline_state = &env->insn_aux_data[i + delta].loop_inline_state;
        if (is_bpf_loop_call(insn) && inline_ok[cur_subprog] &&
            fit_for_bpf_loop_inline(&env->insn_aux_data[i + delta])) {
            // Assigned rather than added, so several loops in one function share a single set of
            // slots. With depth 20 the extra is 28 and the slots begin at offset -48 for each of
            // them.
            stack_depth_extra = int(BPF_LOOP_INLINE_SLOTS) + stack_depth_roundup;
            u32 patched = 0;
            bpf_prog* new_prog = inline_bpf_loop(env, i + delta, -(stack_depth + stack_depth_extra),
                                                 inline_state->callback_subprogno, &patched);
            if (!new_prog)
                return -ENOMEM;
            cnt = int(patched);
            // One call became cnt instructions, so later ones sit cnt - 1 further on. insn is then
            // left on the last instruction of the patch, in the new program, and the loop's
            // increment moves it to the first one after it.
            delta += cnt - 1;
            env->prog = new_prog;
            insn = new_prog->insnsi + i + delta;
        }
        // The next instruction begins another subprogram. The growth is applied only now, since
        // stack_depth must stay at its old value while offsets are still being derived from it.
        if (int(subprogs[cur_subprog + 1].start) == i + delta + 1) {
            subprogs[cur_subprog].stack_depth += u16(stack_depth_extra);
            cur_subprog++;
            stack_depth = subprogs[cur_subprog].stack_depth;
            stack_depth_roundup = int(ALIGN<u32>(stack_depth, 8) - stack_depth);
            stack_depth_extra = 0;
        }
    }
    // The program's own depth is that of subprogram 0, copied after any growth.
    env->prog->aux->stack_depth = env->subprog_info[0].stack_depth;
    return 0;
}

// Turns a conditional branch with one side never visited into an unconditional jump to the other.
// It relies on the walk's seen marks, and must run while those still line up with the
// instructions.
void opt_hard_wire_dead_code_branches(bpf_verifier_env* env)
{
    bpf_insn_aux_data* aux_data = env->insn_aux_data;
    bpf_insn ja = NOP_JA;
    bpf_insn* insn = env->prog->insnsi;
    int insn_cnt = int(env->prog->len);

    for (int i = 0; i < insn_cnt; i++, insn++) {
        if (!insn_is_cond_jump(insn->code))
            continue;
        // Fall-through never visited: always jump, keeping the offset. If instead the target was
        // never visited, offset 0 simply continues, which yields the same bytes as NOP_JA and so
        // can be dropped by opt_remove_nops.
        if (!aux_data[i + 1].seen)
            ja.off = insn->off;
        else if (!aux_data[i + 1 + insn->off].seen)
            ja.off = 0;
        else
            continue;
        if (bpf_prog_is_offloaded(env->prog->aux))
            bpf_prog_offload_replace_insn(env, u32(i), &ja);
        memcpy(insn, &ja, sizeof(ja));
    }
}

int opt_remove_dead_code(bpf_verifier_env* env)
{
    int insn_cnt = int(env->prog->len);
    for (int i = 0; i < insn_cnt; i++) {
        // Fetched again on each round, since the removal below may change the array behind env.
        bpf_insn_aux_data* aux_data = env->insn_aux_data;
        int j = 0;
        // Measures the whole unseen run so it goes in one removal. Afterwards index i holds the
        // seen instruction that ended the run, so stepping past it misses nothing.
        while (i + j < insn_cnt && !aux_data[i + j].seen)
            j++;
        if (!j)
            continue;
        int err = verifier_remove_insns(env, u32(i), u32(j));
        if (err)
            return err;
        insn_cnt = int(env->prog->len);
    }
    return 0;
}

int opt_remove_nops(bpf_verifier_env* env)
{
    int insn_cnt = int(env->prog->len);
    for (int i = 0; i < insn_cnt; i++) {
        if (memcmp(&env->prog->insnsi[i], &NOP_JA, sizeof(NOP_JA)))
            continue;
        int err = verifier_remove_insns(env, u32(i), 1);
        if (err)
            return err;
        insn_cnt--;
        // The next instruction has slid into slot i, so i steps back to examine it too; otherwise
        // the second of two adjacent no-ops would survive.
        i--;
    }
    return 0;
}

// Overwrites unseen instructions in place, so the length, jump offsets and aux indexes stay as
// they were.
void sanitize_dead_code(bpf_verifier_env* env)
{
    bpf_insn_aux_data* aux_data = env->insn_aux_data;
    bpf_insn* insn = env->prog->insnsi;
    for (u32 i = 0; i < env->prog->len; i++) {
        if (aux_data[i].seen)
            continue;
        memcpy(insn + i, &TRAP_JA, sizeof(TRAP_JA));
        // A jump defines no register, so a flag left set would send opt_subreg_zext_lo32_rnd_hi32
        // into its -EFAULT path.
        aux_data[i].zext_dst = false;
    }
}

// Adds an explicit zero extension after 32-bit writes marked zext_dst. Under the test flag,
// unmarked 32-bit writes get random upper bits instead, so a program that wrongly depends on them
// being zero shows it.
int opt_subreg_zext_lo32_rnd_hi32(bpf_verifier_env* env, const union bpf_attr* attr)
{
    bpf_insn_aux_data* aux = env->insn_aux_data;
    int len = int(env->prog->len), delta = 0;
    bool rnd_hi32 = attr->prog_load.prog_flags & BPF_F_TEST_RND_HI32;
    bpf_insn zext_patch[2];
    bpf_insn rnd_hi32_patch[4];

    // A 32-bit move of a register onto itself clears its upper half; both register fields are
    // filled in per instruction.
    zext_patch[1] = bpf_raw_insn(BPF_ALU | BPF_MOV | BPF_X, 0, 0, 0, 1);
    rnd_hi32_patch[1] = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_AX, 0, 0, 0);
    rnd_hi32_patch[2] = bpf_raw_insn(BPF_ALU64 | BPF_LSH | BPF_K, BPF_REG_AX, 0, 0, 32);
    rnd_hi32_patch[3] = bpf_raw_insn(BPF_ALU64 | BPF_OR | BPF_X, 0, BPF_REG_AX, 0, 0);

    for (int i = 0; i < len; i++) {
        int adj_idx = i + delta;
        bpf_insn insn = env->prog->insnsi[adj_idx];
        int load_reg = insn_def_regno(&insn);
        const bpf_insn* patch;
        u32 patch_len;

        if (!aux[adj_idx].zext_dst) {
            if (!rnd_hi32 || load_reg == -1)
                continue;
            // A 64-bit write needs nothing; a 64-bit load's second slot is
            // no instruction of its own.
            if (is_reg64(&insn, u32(load_reg), nullptr, DST_OP)) {
                // Skips the second slot as well: a load at 7 also occupies 8, and the next one
                // examined is 9.
                if (insn.code == (BPF_LD | BPF_IMM | BPF_DW))
                    i++;
                continue;
            }
            // Context loads are rewritten later and keep their upper half.
            if (BPF_CLASS(insn.code) == BPF_LDX && aux[adj_idx].ptr_type == PTR_TO_CTX)
                continue;
            // Patches replace the instruction, so its copy comes first and the additions follow.
            // The random value is built in BPF_REG_AX, shifted up by 32 and ORed in, so the lower
            // half of the result is untouched: an imm of 5 sets 0x500000000.
            rnd_hi32_patch[0] = insn;
            rnd_hi32_patch[1].imm = s32(get_random_u32());
            rnd_hi32_patch[3].dst_reg = u8(load_reg);
            patch = rnd_hi32_patch;
            patch_len = 4;
        } else {
            // A compare-and-exchange is extended even when the JIT handles the other 32-bit writes
            // by itself.
            if (!bpf_jit_needs_zext() && !is_cmpxchg_insn(&insn))
                continue;
            // A kfunc extends its own result.
            if (bpf_pseudo_kfunc_call(&insn))
                continue;
            if (load_reg == -1) {
                WARN_ONCE(1, "verifier bug. zext_dst is set, but no reg is defined\n");
                verbose(env, "verifier bug. zext_dst is set, but no reg is defined\n");
                return -EFAULT;
            }
            zext_patch[0] = insn;
            zext_patch[1].dst_reg = u8(load_reg);
            zext_patch[1].src_reg = u8(load_reg);
            patch = zext_patch;
            patch_len = 2;
        }
        bpf_prog* new_prog = bpf_patch_insn_data(env, u32(adj_idx), patch, patch_len);
        if (!new_prog)
            return -ENOMEM;
        env->prog = new_prog;
        aux = env->insn_aux_data;
        delta += int(patch_len) - 1;
    }
    return 0;
}

// Settles how calls between subprograms will run: through the JIT if possible, otherwise by
// preparing them for the interpreter, after refusing what it cannot run.
int fixup_call_args(bpf_verifier_env* env)
{
    bpf_prog* prog = env->prog;
    bool has_kfunc_call = bpf_prog_has_kfunc_call(prog);

    if (prog->jit_requested && !bpf_prog_is_offloaded(prog->aux)) {
        int err = jit_subprogs(env);
        // Success and -EFAULT are final. Other errors fall through to the interpreter checks, so a
        // failed JIT attempt need not reject the program.
        if (err == 0 || err == -EFAULT)
            return err;
        prog = env->prog;
    }
    if (has_kfunc_call) {
        verbose(env, "calling kernel functions are not allowed in non-JITed programs\n");
        return -EINVAL;
    }
    if (env->subprog_cnt > 1 && prog->aux->tail_call_reachable) {
        // The interpreter cannot keep the tail-call count across frames.
        verbose(env, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
        return -EINVAL;
    }
    bpf_insn* insn = prog->insnsi;
    for (u32 i = 0; i < prog->len; i++, insn++) {
        if (bpf_pseudo_func(insn)) {
            // Callbacks are called by address, which only the JIT gives.
            verbose(env, "callbacks are not allowed in non-JITed programs\n");
            return -EINVAL;
        }
        if (!bpf_pseudo_call(insn))
            continue;
        // The interpreter keeps the distance to the callee in the 16-bit
        // offset: a call that spans more cannot be run by it.
        if (insn->imm != s32(s16(insn->imm))) {
            verbose(env, "call out of range from insn %u to %d\n", i, int(i) + insn->imm + 1);
            return -EINVAL;
        }
        // The callee's depth is passed on with the call, so stack depths must be final by now,
        // including growth from inlined loops.
        int depth = get_callee_stack_depth(env, insn, int(i));
        if (depth < 0)
            return depth;
        bpf_patch_call_args(insn, u32(depth));
    }
    return 0;
}

}  // namespace orvek
