// Precision backtracking over the jump history: the registers and stack
// slots whose values flowed into a deciding scalar are marked precise,
// walking back through the current path and its parent states.
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

constexpr u32 BPF_REGMASK_ARGS = 0x3e;  // R1 to R5
constexpr int BPF_MAIN_FUNC = -1;

// Empties all masks and returns the frame index to 0. The env pointer lives in the same struct and
// is needed for logging, so it is saved around the memset. A caller that works in a deeper frame
// must set bt->frame again afterwards.
void bt_reset(backtrack_state* bt)
{
    bpf_verifier_env* env = bt->env;
    memset(bt, 0, sizeof(*bt));
    bt->env = env;
}

// Looks only at frames 0 to bt->frame. Requests left in a deeper frame would go unnoticed, which
// is why backtrack_insn checks or clears the inner frame before it leaves it.
bool bt_empty(const backtrack_state* bt)
{
    u64 mask = 0;
    for (u32 i = 0; i <= bt->frame; i++)
        mask |= bt->reg_masks[i] | bt->stack_masks[i];
    return mask == 0;
}

// The walk runs backwards, so an exit instruction leads into the callee and raises the frame. The
// check keeps the index below MAX_CALL_FRAMES, as it selects the mask words of that frame.
int bt_subprog_enter(backtrack_state* bt)
{
    if (bt->frame == MAX_CALL_FRAMES - 1) {
        verbose(bt->env, "BUG subprog enter from frame %d\n", bt->frame);
        WARN_ONCE(1, "verifier backtracking bug");
        return -EFAULT;
    }
    bt->frame++;
    return 0;
}

// Reaching the call that started a callee lowers the frame. The masks of the frame left behind are
// not cleared here; the caller has to move or drop them first.
int bt_subprog_exit(backtrack_state* bt)
{
    if (bt->frame == 0) {
        verbose(bt->env, "BUG subprog exit from frame 0\n");
        WARN_ONCE(1, "verifier backtracking bug");
        return -EFAULT;
    }
    bt->frame--;
    return 0;
}

void bt_set_frame_reg(backtrack_state* bt, u32 frame, u32 reg) { bt->reg_masks[frame] |= 1u << reg; }
void bt_clear_frame_reg(backtrack_state* bt, u32 frame, u32 reg) { bt->reg_masks[frame] &= ~(1u << reg); }
void bt_set_reg(backtrack_state* bt, u32 reg) { bt_set_frame_reg(bt, bt->frame, reg); }
void bt_clear_reg(backtrack_state* bt, u32 reg) { bt_clear_frame_reg(bt, bt->frame, reg); }
// Slots number up to 64 per frame, so the bit is built from a u64; shifting a plain int by 40,
// say, would be undefined.
void bt_set_frame_slot(backtrack_state* bt, u32 frame, u32 slot) { bt->stack_masks[frame] |= u64(1) << slot; }
void bt_clear_frame_slot(backtrack_state* bt, u32 frame, u32 slot) { bt->stack_masks[frame] &= ~(u64(1) << slot); }
u32 bt_reg_mask(const backtrack_state* bt) { return bt->reg_masks[bt->frame]; }
u64 bt_stack_mask(const backtrack_state* bt) { return bt->stack_masks[bt->frame]; }
bool bt_is_frame_reg_set(const backtrack_state* bt, u32 frame, u32 reg) { return bt->reg_masks[frame] & (1u << reg); }
bool bt_is_reg_set(const backtrack_state* bt, u32 reg) { return bt_is_frame_reg_set(bt, bt->frame, reg); }
bool bt_is_frame_slot_set(const backtrack_state* bt, u32 frame, u32 slot)
{
    return bt->stack_masks[frame] & (u64(1) << slot);
}

bool log_level2(const bpf_verifier_env* env) { return env->log.level & BPF_LOG_LEVEL2; }

// Binary search over the half-open range [lo, hi), so subprog_info must be sorted by start. Only
// an exact start matches; an offset inside a subprogram gives -ENOENT.
int find_subprog_at(const bpf_verifier_env* env, int off)
{
    u32 lo = 0, hi = env->subprog_cnt;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (int(env->subprog_info[mid].start) == off)
            return int(mid);
        if (int(env->subprog_info[mid].start) < off)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -ENOENT;
}

// The instruction before i on the path of st; -ENOENT at the state's start.
int get_prev_insn_idx(const bpf_verifier_state* st, int i, u32* history)
{
    // The caller's count of unread history entries. It is lowered as jumps are undone, while the
    // state's own history stays untouched.
    u32 cnt = *history;
    // A loop inside the state can pass its first instruction several times. Reaching it ends the
    // state only when no history is left, or when the one entry left belongs to this instruction.
    if (i == int(st->first_insn_idx)) {
        if (cnt == 0)
            return -ENOENT;
        if (cnt == 1 && int(st->jmp_history[0].idx) == i)
            return -ENOENT;
    }
    // A matching entry tells where control really came from: with idx 20 and prev_idx 7, the step
    // from 20 goes to 7 and uses up the entry. Without a match the path fell through, and 20 is
    // followed by 19.
    if (cnt && int(st->jmp_history[cnt - 1].idx) == i) {
        i = int(st->jmp_history[cnt - 1].prev_idx);
        (*history)--;
    } else {
        i--;
    }
    return i;
}

// Only the newest unread entry can belong to insn_idx. This has to be asked before
// get_prev_insn_idx steps back from the same instruction, since that step consumes the entry.
const bpf_jmp_history_entry* get_jmp_hist_entry(const bpf_verifier_state* st, u32 hist_end, int insn_idx)
{
    if (hist_end > 0 && int(st->jmp_history[hist_end - 1].idx) == insn_idx)
        return st->jmp_history + hist_end - 1;
    return nullptr;
}

// Registers linked at a jump are precise together.
void bt_sync_linked_regs(backtrack_state* bt, const bpf_jmp_history_entry* hist)
{
    if (!hist || !hist->linked_regs)
        return;
    linked_regs set;
    linked_regs_unpack(hist->linked_regs, &set);
    // All or nothing: if one member is asked for, the whole set is. With r1 and r3 linked in frame
    // 0, a mask of 0x8 becomes 0xa; if neither is set, the masks stay as they are.
    bool some_precise = false;
    for (int i = 0; i < set.cnt && !some_precise; i++) {
        const linked_reg* e = set.entries + i;
        some_precise = e->is_reg ? bt_is_frame_reg_set(bt, e->frameno, e->regno)
                                 : bt_is_frame_slot_set(bt, e->frameno, e->spi);
    }
    if (!some_precise)
        return;
    for (int i = 0; i < set.cnt; i++) {
        const linked_reg* e = set.entries + i;
        if (e->is_reg)
            bt_set_frame_reg(bt, e->frameno, e->regno);
        else
            bt_set_frame_slot(bt, e->frameno, e->spi);
    }
}

int bt_bug_regs(backtrack_state* bt, const char* warning)
{
    verbose(bt->env, "BUG regs %x\n", bt_reg_mask(bt));
    WARN_ONCE(1, "%s", warning);
    return -EFAULT;
}

int bt_bug_stack(backtrack_state* bt, const char* warning)
{
    verbose(bt->env, "BUG stack slots %llx\n", (unsigned long long)bt_stack_mask(bt));
    WARN_ONCE(1, "%s", warning);
    return -EFAULT;
}

// What instruction idx asks of the registers and slots it defined: they are
// replaced by what it read. -ENOTSUPP where the walk cannot follow.
int backtrack_insn(bpf_verifier_env* env, int idx, int subseq_idx, const bpf_jmp_history_entry* hist,
                   backtrack_state* bt)
{
    // Works on the masks of bt->frame, the frame that executes idx. hist is the history entry of
    // this very instruction or null, and subseq_idx is the instruction that ran after it, or -1 if
    // none has been walked yet.
    const bpf_insn* insn = env->prog->insnsi + idx;
    u8 cls = BPF_CLASS(insn->code);
    u8 opcode = BPF_OP(insn->code);
    u8 mode = BPF_MODE(insn->code);
    u32 dreg = insn->dst_reg, sreg = insn->src_reg;

    // The second half of a 64-bit immediate load.
    if (insn->code == 0)
        return 0;
    // Printed before any mask changes, so the log shows what was asked for after the instruction
    // ran.
    if (log_level2(env)) {
        const bpf_insn_cbs cbs = {
            .cb_print = verbose,
            .cb_call = disasm_kfunc_name,
            .cb_imm = nullptr,
            .private_data = env,
        };
        fmt_reg_mask(env->tmp_str_buf, sizeof(env->tmp_str_buf), bt_reg_mask(bt));
        verbose(env, "mark_precise: frame%d: regs=%s ", bt->frame, env->tmp_str_buf);
        fmt_stack_mask(env->tmp_str_buf, sizeof(env->tmp_str_buf), bt_stack_mask(bt));
        verbose(env, "stack=%s before ", env->tmp_str_buf);
        verbose(env, "%d: ", idx);
        print_bpf_insn(&cbs, insn, env->allow_ptr_leaks);
    }
    // Later instructions may have asked for just one member of a set linked here, so the set is
    // completed before the instruction itself is undone.
    bt_sync_linked_regs(bt, hist);

    if (cls == BPF_ALU || cls == BPF_ALU64) {
        if (!bt_is_reg_set(bt, dreg))
            return 0;
        // Both read and write the same register, so the request simply stays on it.
        if (opcode == BPF_END || opcode == BPF_NEG)
            return 0;
        // A move replaces the old value. For r1 = r2 a mask of 0x2 becomes 0x4; for a move of an
        // immediate it becomes 0 and the chain ends. R10 is the frame pointer, not a scalar, and
        // is not followed.
        if (opcode == BPF_MOV) {
            bt_clear_reg(bt, dreg);
            if (BPF_SRC(insn->code) == BPF_X && sreg != BPF_REG_10)
                bt_set_reg(bt, sreg);
        } else if (BPF_SRC(insn->code) == BPF_X && sreg != BPF_REG_10) {
            // The old destination value is an input too, so it stays requested: r1 += r2 turns 0x2
            // into 0x6.
            bt_set_reg(bt, sreg);
        }
    } else if (cls == BPF_LDX) {
        if (!bt_is_reg_set(bt, dreg))
            return 0;
        bt_clear_reg(bt, dreg);
        // A fill: the slot it read carries the request on.
        if (!hist || !(hist->flags & INSN_F_STACK_ACCESS))
            return 0;
        // The flags name the frame that owns the slot. It can differ from bt->frame, because a
        // callee may read its caller's stack through a pointer.
        bt_set_frame_slot(bt, hist->flags & INSN_F_FRAMENO_MASK,
                          (hist->flags >> INSN_F_SPI_SHIFT) & INSN_F_SPI_MASK);
    } else if (cls == BPF_STX || cls == BPF_ST) {
        // A requested scalar used as a store address is pointer arithmetic
        // the walk cannot follow.
        if (bt_is_reg_set(bt, dreg))
            return -ENOTSUPP;
        // Without a recorded stack access no tracked slot was written, so no request is answered
        // here.
        if (!hist || !(hist->flags & INSN_F_STACK_ACCESS))
            return 0;
        u32 fr = hist->flags & INSN_F_FRAMENO_MASK;
        u32 spi = (hist->flags >> INSN_F_SPI_SHIFT) & INSN_F_SPI_MASK;
        if (!bt_is_frame_slot_set(bt, fr, spi))
            return 0;
        // The store defined the slot, so the request moves to the stored register. That register
        // is one of the executing frame, even if the slot lies in another. A BPF_ST stores an
        // immediate and leaves nothing to follow.
        bt_clear_frame_slot(bt, fr, spi);
        if (cls == BPF_STX)
            bt_set_reg(bt, sreg);
    } else if (cls == BPF_JMP || cls == BPF_JMP32) {
        if (bpf_pseudo_call(insn)) {
            // The call offset counts from the next instruction: a call at 5 with imm 10 enters the
            // subprogram that starts at 16.
            int subprog = find_subprog_at(env, idx + insn->imm + 1);
            if (subprog < 0)
                return -EFAULT;
            if (subprog_is_global(env, subprog)) {
                // A global callee was verified on its own: the path goes on
                // in the caller right after the call.
                WARN_ONCE(idx + 1 != subseq_idx, "verifier backtracking bug");
                // A call clobbers R1 to R5, so nothing after it can have read their old values. A
                // request for one of them means the walk went wrong earlier.
                if (bt_reg_mask(bt) & BPF_REGMASK_ARGS)
                    return bt_bug_regs(bt, "verifier backtracking bug");
                // The callee's return value is not traced into its body, so the request for R0
                // ends at the call.
                bt_clear_reg(bt, BPF_REG_0);
                return 0;
            }
            // Leaving a static callee into its caller: only arguments remain.
            if (bt_reg_mask(bt) & ~BPF_REGMASK_ARGS)
                return bt_bug_regs(bt, "verifier backtracking bug");
            // A callee's own slots must have been written inside the callee, so their requests
            // should be gone by its first instruction. Slots of calling frames sit in those
            // frames' masks and do not count here.
            if (bt_stack_mask(bt))
                return bt_bug_stack(bt, "verifier backtracking bug (subprog leftover stack slots)");
            // There must be a caller to hand the arguments to.
            if (bt->frame == 0)
                return bt_subprog_exit(bt);
            // Arguments hold the same values on both sides of the call, so each request keeps its
            // register number and moves one frame out. This must come before the exit, which makes
            // the inner masks invisible to bt_empty.
            for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++)
                if (bt_is_reg_set(bt, i)) {
                    bt_clear_reg(bt, i);
                    bt_set_frame_reg(bt, bt->frame - 1, i);
                }
            return bt_subprog_exit(bt) ? -EFAULT : 0;
        }
        // If the next instruction on the path is the one right after the call, the helper returned
        // normally and the plain call case below applies. Any other successor means the path went
        // into the callback.
        if (is_sync_callback_calling_insn(insn) && idx != subseq_idx - 1) {
            // Leaving a callback into the helper that called it: its
            // arguments were not passed by the caller directly.
            if (bt_reg_mask(bt) & ~BPF_REGMASK_ARGS)
                return bt_bug_regs(bt, "verifier backtracking bug");
            if (bt_stack_mask(bt))
                return bt_bug_stack(bt, "verifier backtracking bug (callback leftover stack slots)");
            // The helper filled in these registers, so there is nothing in the calling frame to
            // pass the requests on to.
            for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++)
                bt_clear_reg(bt, i);
            return bt_subprog_exit(bt) ? -EFAULT : 0;
        }
        if (opcode == BPF_CALL) {
            if (insn->src_reg == BPF_PSEUDO_KFUNC_CALL && insn->imm == 0)
                return -ENOTSUPP;
            // The call itself produced R0, so that chain ends here. It is cleared before the check
            // for leftover arguments, which a call can never satisfy.
            bt_clear_reg(bt, BPF_REG_0);
            if (bt_reg_mask(bt) & BPF_REGMASK_ARGS)
                return bt_bug_regs(bt, "verifier backtracking bug");
        } else if (opcode == BPF_EXIT) {
            // When the walk enters a callback from its helper, requests for R1 to R5 can be
            // pending without an error. No instruction on the path set them, so they are dropped
            // before the check below.
            if (subseq_idx >= 0 && env->insn_aux_data[subseq_idx].calls_callback)
                for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++)
                    bt_clear_reg(bt, i);
            if (bt_reg_mask(bt) & BPF_REGMASK_ARGS)
                return bt_bug_regs(bt, "verifier backtracking bug");
            // An exit of a subprogram (not of a callback) returns right after
            // its call: R0 is followed into the callee.
            bool r0_precise = subseq_idx - 1 >= 0 && bpf_pseudo_call(env->prog->insnsi + subseq_idx - 1) &&
                              bt_is_reg_set(bt, BPF_REG_0);
            // R0 must leave the caller's mask before the frame goes up and be set again after it,
            // so that the request ends up in the callee alone. For a callback it is not carried
            // over.
            bt_clear_reg(bt, BPF_REG_0);
            if (bt_subprog_enter(bt))
                return -EFAULT;
            if (r0_precise)
                bt_set_reg(bt, BPF_REG_0);
            // The caller's requests for R6 to R9 and for its stack stay in its own masks while the
            // callee is walked, and become current again at the call.
            return 0;
        } else if (BPF_SRC(insn->code) == BPF_X) {
            // The outcome of the comparison depends on both operands, so a request for one extends
            // to the other: r1 < r2 with mask 0x2 gives 0x6. A jump writes no register, so neither
            // request is cleared.
            if (!bt_is_reg_set(bt, dreg) && !bt_is_reg_set(bt, sreg))
                return 0;
            bt_set_reg(bt, dreg);
            bt_set_reg(bt, sreg);
        }
    } else if (cls == BPF_LD) {
        if (!bt_is_reg_set(bt, dreg))
            return 0;
        // A 64-bit immediate load has no register input and ends the chain. The IND and ABS packet
        // loads are not followed and make the caller fall back to marking all scalars.
        bt_clear_reg(bt, dreg);
        if (mode == BPF_IND || mode == BPF_ABS)
            return -ENOTSUPP;
    }
    // The instruction may have added requests of its own, such as the second operand of a jump. If
    // that register is in the linked set, the others must join now, as this entry is not seen
    // again.
    bt_sync_linked_regs(bt, hist);
    return 0;
}

}  // namespace

// Writes register names in rising order: mask 0x49 gives "r0,r3,r6", and an empty mask gives an
// empty string. The buffer needs room for at least the terminating zero.
void fmt_reg_mask(char* buf, ssize_t size, u32 mask)
{
    bool first = true;
    buf[0] = 0;
    for (int i = 0; i < 32 && size > 0; i++) {
        if (!(mask & (1u << i)))
            continue;
        // snprintf returns the length it wanted, so on truncation size drops to zero or below and
        // the loop ends before buf is used again.
        int n = snprintf(buf, size_t(size), "%sr%d", first ? "" : ",", i);
        first = false;
        buf += n;
        size -= n;
    }
}

// Prints slots as byte offsets from the frame pointer. Slot i lies at -(i + 1) * 8, so mask 0x5
// gives "-8,-24".
void fmt_stack_mask(char* buf, ssize_t size, u64 mask)
{
    bool first = true;
    buf[0] = 0;
    for (int i = 0; i < 64 && size > 0; i++) {
        if (!(mask & (u64(1) << i)))
            continue;
        int n = snprintf(buf, size_t(size), "%s%d", first ? "" : ",", -(i + 1) * 8);
        first = false;
        buf += n;
        size -= n;
    }
}

int push_jmp_history(bpf_verifier_env* env, bpf_verifier_state* cur, int insn_flags, u64 linked_regs)
{
    // Non-null when the current instruction already has an entry. Entries must stay one per
    // instruction, because the walk back consumes just one at each step.
    bpf_jmp_history_entry* ent = env->cur_hist_ent;
    if (ent) {
        // A second record of the same instruction joins the first.
        WARN_ONCE((ent->flags & insn_flags) && (ent->flags & insn_flags) != u32(insn_flags),
                  "verifier insn history bug: insn_idx %d cur flags %x new flags %x\n", env->insn_idx, ent->flags,
                  insn_flags);
        // New flags may repeat or extend the old ones but not clash. Old 0x5 with new 0x4 passes;
        // with new 0x6 the overlap is only 0x4 and the warning fires.
        ent->flags |= u32(insn_flags);
        WARN_ONCE(ent->linked_regs != 0, "verifier insn history bug: insn_idx %d linked_regs != 0: %#llx\n",
                  env->insn_idx, (unsigned long long)ent->linked_regs);
        ent->linked_regs = linked_regs;
        return 0;
    }
    u32 cnt = cur->jmp_history_cnt + 1;
    // The array grows by one entry at a time. Rounding up to the allocator's real block size lets
    // many of these krealloc calls keep the same block.
    size_t size = kmalloc_size_roundup(size_t(cnt) * sizeof(*ent));
    auto* p = static_cast<bpf_jmp_history_entry*>(krealloc(cur->jmp_history, size, GFP_USER));
    if (!p)
        return -ENOMEM;
    // Pointer and count change only after the allocation succeeded. On -ENOMEM the old array is
    // still owned by the state and still matches its count.
    cur->jmp_history = p;
    ent = p + cnt - 1;
    ent->idx = env->insn_idx;
    ent->prev_idx = env->prev_insn_idx;
    ent->flags = u32(insn_flags);
    ent->linked_regs = linked_regs;
    cur->jmp_history_cnt = cnt;
    // This points into the array, so it holds only until the array is reallocated or freed.
    env->cur_hist_ent = ent;
    return 0;
}

// The fallback when the exact chain cannot be followed. Too many precise marks cost pruning but
// not correctness, since precise scalars are compared more strictly.
void mark_all_scalars_precise(bpf_verifier_env* env, bpf_verifier_state* st)
{
    if (log_level2(env))
        verbose(env, "mark_precise: frame%d: falling back to forcing all scalars precise\n", st->curframe);
    // The current state needs no marks: only checkpoints are compared.
    for (st = st->parent; st; st = st->parent) {
        for (u32 i = 0; i <= st->curframe; i++) {
            bpf_func_state* func = st->frame[i];
            // Stops before R10, which is the frame pointer and never a scalar.
            for (u32 j = 0; j < BPF_REG_10; j++) {
                bpf_reg_state* reg = func->regs + j;
                if (reg->type != SCALAR_VALUE || reg->precise)
                    continue;
                reg->precise = true;
                if (log_level2(env))
                    verbose(env, "force_precise: frame%d: forcing r%d to be precise\n", i, j);
            }
            for (u32 j = 0; j < func->allocated_stack / BPF_REG_SIZE; j++) {
                if (!is_spilled_reg(func->stack + j))
                    continue;
                bpf_reg_state* reg = &func->stack[j].spilled_ptr;
                if (reg->type != SCALAR_VALUE || reg->precise)
                    continue;
                reg->precise = true;
                if (log_level2(env))
                    verbose(env, "force_precise: frame%d: forcing fp%d to be precise\n", i, -int(j + 1) * 8);
            }
        }
    }
}

// Undoes the instructions of one state after another, and at each state boundary marks what is
// still requested in the parent. A regno of 0 or more starts a fresh request; a negative one uses
// the masks the caller has already put in env->bt. Returns 0 also after the fallback, and -EFAULT
// on an internal inconsistency.
int __mark_chain_precision(bpf_verifier_env* env, int regno)
{
    backtrack_state* bt = &env->bt;
    bpf_verifier_state* st = env->cur_state;
    int first_idx = int(st->first_insn_idx);
    int last_idx = int(env->insn_idx);
    int subseq_idx = -1;
    // The request is about values before the current instruction runs, so that instruction is
    // stepped over once and not undone.
    bool skip_first = true;

    // Without the BPF capability every scalar is precise from the start.
    if (!env->bpf_capable)
        return 0;
    bt->env = env;
    if (regno >= 0)
        bt_reset(bt);
    // Has to follow bt_reset, which sets the frame to 0.
    bt->frame = st->curframe;
    // The current state itself needs no marks, only a sane request.
    if (regno >= 0) {
        if (regno >= MAX_BPF_REG || st->frame[bt->frame]->regs[regno].type != SCALAR_VALUE) {
            WARN_ONCE(1, "backtracing misuse");
            return -EFAULT;
        }
        bt_set_reg(bt, u32(regno));
    }
    if (bt_empty(bt))
        return 0;

    for (;;) {
        // A private copy for get_prev_insn_idx to count down; the state may be walked again later
        // and needs its full history.
        u32 history = st->jmp_history_cnt;
        if (log_level2(env))
            verbose(env, "mark_precise: frame%d: last_idx %d first_idx %d subseq_idx %d \n", bt->frame, last_idx,
                    first_idx, subseq_idx);
        if (last_idx < 0) {
            // The entry of a global subprogram verified on its own: only its
            // arguments may be asked for.
            bpf_func_state* f0 = st->frame[0];
            if (st->curframe == 0 && f0->subprogno > 0 && f0->callsite == BPF_MAIN_FUNC && !bt_stack_mask(bt) &&
                !(bt_reg_mask(bt) & ~BPF_REGMASK_ARGS)) {
                // The arguments have no earlier definition, so they are marked in this entry state
                // itself and the walk is complete.
                for (u32 i = 0; i < 32; i++) {
                    if (!bt_is_reg_set(bt, i))
                        continue;
                    bt_clear_reg(bt, i);
                    if (f0->regs[i].type == SCALAR_VALUE)
                        f0->regs[i].precise = true;
                }
                return 0;
            }
            verbose(env, "BUG backtracking func entry subprog %d reg_mask %x stack_mask %llx\n", f0->subprogno,
                    bt_reg_mask(bt), (unsigned long long)bt_stack_mask(bt));
            WARN_ONCE(1, "verifier backtracking bug");
            return -EFAULT;
        }

        for (int i = last_idx;;) {
            int err = 0;
            if (skip_first)
                skip_first = false;
            else
                err = backtrack_insn(env, i, subseq_idx, get_jmp_hist_entry(st, history, i), bt);
            // Not an error for the program: marking every scalar in the parent states covers
            // whatever the exact walk would have found. The reset keeps stale requests out of a
            // later call.
            if (err == -ENOTSUPP) {
                mark_all_scalars_precise(env, env->cur_state);
                bt_reset(bt);
                return 0;
            }
            if (err)
                return err;
            if (bt_empty(bt))
                return 0;
            subseq_idx = i;
            i = get_prev_insn_idx(st, i, &history);
            // -ENOENT is negative, so it must be tested before the range check below, which would
            // report it as a bug.
            if (i == -ENOENT)
                break;
            if (i < 0 || u32(i) >= env->prog->len) {
                verbose(env, "BUG backtracking idx %d\n", i);
                WARN_ONCE(1, "verifier backtracking bug");
                return -EFAULT;
            }
        }

        // What is still requested was defined before this state began, so its value is the one
        // held at the end of the parent.
        st = st->parent;
        if (!st)
            break;
        // Only the registers and slots still asked for are visited: the walk
        // runs once per parent state, and a chain of checkpoints is as long
        // as the path. Clearing a request clears only the bit being visited.
        for (int fr = int(bt->frame); fr >= 0; fr--) {
            bpf_func_state* func = st->frame[fr];
            // Walks a copy of the mask, lowest bit first: 0x12 visits r1, becomes 0x10, then
            // visits r4 and ends.
            for (u32 regs = bt->reg_masks[fr]; regs; regs &= regs - 1) {
                u32 i = u32(__builtin_ctz(regs));
                bpf_reg_state* reg = func->regs + i;
                // A pointer or an already precise scalar ends this chain.
                if (reg->type != SCALAR_VALUE || reg->precise)
                    bt_clear_frame_reg(bt, u32(fr), i);
                else
                    reg->precise = true;
            }
            u32 slots = func->allocated_stack / BPF_REG_SIZE;
            for (u64 spis = bt->stack_masks[fr]; spis; spis &= spis - 1) {
                u32 i = u32(__builtin_ctzll(spis));
                // A request for a slot the parent never allocated means its defining store was
                // missed, and indexing func->stack with it would run past the array.
                if (i >= slots) {
                    verbose(env, "BUG backtracking (stack slot %d, total slots %d)\n", i, slots);
                    WARN_ONCE(1, "verifier backtracking bug (stack slot out of bounds)");
                    return -EFAULT;
                }
                // A slot without a spilled scalar has no precision to mark. One already precise
                // was handled by an earlier walk, which went on to the older states as well.
                if (!is_spilled_scalar_reg(func->stack + i) || func->stack[i].spilled_ptr.precise)
                    bt_clear_frame_slot(bt, u32(fr), i);
                else
                    func->stack[i].spilled_ptr.precise = true;
            }
            if (log_level2(env)) {
                fmt_reg_mask(env->tmp_str_buf, sizeof(env->tmp_str_buf), bt->reg_masks[fr]);
                verbose(env, "mark_precise: frame%d: parent state regs=%s ", fr, env->tmp_str_buf);
                fmt_stack_mask(env->tmp_str_buf, sizeof(env->tmp_str_buf), bt->stack_masks[fr]);
                verbose(env, "stack=%s: ", env->tmp_str_buf);
                print_verifier_state(env, func, true);
            }
        }
        if (bt_empty(bt))
            return 0;
        // first_idx is still that of the state just left, the instruction that ran after the
        // parent's last one. It must be saved before first_idx is overwritten.
        subseq_idx = first_idx;
        last_idx = int(st->last_insn_idx);
        first_idx = int(st->first_insn_idx);
    }

    // Requests left at the program's start: something was missed, so every
    // scalar counts.
    if (!bt_empty(bt)) {
        // Starts from the current state again, not from where the walk ended, so that every parent
        // state gets its marks.
        mark_all_scalars_precise(env, env->cur_state);
        bt_reset(bt);
    }
    return 0;
}

int mark_chain_precision(bpf_verifier_env* env, int regno) { return __mark_chain_precision(env, regno); }

}  // namespace orvek
