// Verifier states and pruning: copies and frees of states, the branch
// stack, checkpoints and their equivalence, identifier maps, liveness and
// precision propagation into a pruned path, and loop entries.
//
// A checkpoint is a copy of the current state kept at a prune point. When
// the walk reaches that instruction again in a state the checkpoint
// covers, the path is cut: what the checkpoint's continuation proved safe
// holds for the current state too. The read marks of the checkpoint's
// continuation then flow into the current path's parents, and its precise
// scalars are made precise in the current path.
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// Past this many history entries, is_state_visited takes a checkpoint whatever the jump and
// instruction counts say. The checkpoint keeps the entries and the current state starts again with
// an empty history.
constexpr u32 BPF_MAX_JMP_HISTORY_BEFORE_CHECKPOINT = 40;
// Compared with the number of entries walked in a hash bucket. Above it, a program without
// bpf_capable gets no further checkpoint there, but the walk goes on and the existing ones can
// still cut paths.
constexpr int BPF_UNPRIV_STATES_PER_INSN = 64;

bool log_level_has(const bpf_verifier_env* env, u32 bits) { return env->log.level & bits; }

// Deep copy: dst keeps its own refs and stack arrays, resized when the sizes differ. On -ENOMEM
// the array that could not be resized stays with dst together with its old count, so dst can still
// be freed.
int copy_func_state(bpf_func_state* dst, const bpf_func_state* src)
{
    // The plain part, up to the reference count, as one block.
    memcpy(static_cast<void*>(dst), src, offsetof(bpf_func_state, acquired_refs));

    // The counts and array pointers of dst must lie outside the block copied above: this test
    // needs the old size of dst, and an overwritten pointer would lose its array.
    if (src->acquired_refs != dst->acquired_refs || !dst->refs) {
        void* refs = nullptr;
        if (src->acquired_refs) {
            refs = krealloc_array(dst->refs, src->acquired_refs, sizeof(bpf_reference_state), GFP_VERIFIER_STATE);
            if (!refs)
                return -ENOMEM;
        } else {
            kfree(dst->refs);
        }
        dst->refs = static_cast<bpf_reference_state*>(refs);
    }
    dst->acquired_refs = src->acquired_refs;
    if (src->acquired_refs)
        memcpy(dst->refs, src->refs, src->acquired_refs * sizeof(bpf_reference_state));

    // allocated_stack is in bytes, the array holds one entry per 8-byte slot: 24 bytes make 3
    // slots.
    u32 slots = src->allocated_stack / BPF_REG_SIZE;
    if (src->allocated_stack != dst->allocated_stack || !dst->stack) {
        void* stack = nullptr;
        if (slots) {
            stack = krealloc_array(dst->stack, slots, sizeof(bpf_stack_state), GFP_VERIFIER_STATE);
            if (!stack)
                return -ENOMEM;
        } else {
            kfree(dst->stack);
        }
        dst->stack = static_cast<bpf_stack_state*>(stack);
    }
    dst->allocated_stack = src->allocated_stack;
    if (slots)
        memcpy(static_cast<void*>(dst->stack), src->stack, slots * sizeof(bpf_stack_state));
    return 0;
}

// Like copy_func_state, this reuses the block dst already has. A failed krealloc leaves the old
// block in place, so dst keeps its former history and count on -ENOMEM.
int copy_jmp_history(bpf_verifier_state* dst, const bpf_verifier_state* src)
{
    if (!src->jmp_history_cnt) {
        kfree(dst->jmp_history);
        dst->jmp_history = nullptr;
        dst->jmp_history_cnt = 0;
        return 0;
    }
    auto* h = static_cast<bpf_jmp_history_entry*>(
        krealloc_array(dst->jmp_history, src->jmp_history_cnt, sizeof(bpf_jmp_history_entry), GFP_VERIFIER_STATE));
    if (!h)
        return -ENOMEM;
    memcpy(h, src->jmp_history, src->jmp_history_cnt * sizeof(bpf_jmp_history_entry));
    dst->jmp_history = h;
    dst->jmp_history_cnt = src->jmp_history_cnt;
    return 0;
}

// The list of checkpoints for instruction idx in the innermost frame of st.
bpf_verifier_state_list** explored_state(bpf_verifier_env* env, int idx, const bpf_verifier_state* st)
{
    // Mixing in the call site spreads different callers over different buckets, but a bucket can
    // still hold checkpoints of several instructions. With a length of 10, instruction 5 from call
    // site 0 and instruction 7 from call site 2 both land in bucket 5. Users of the list therefore
    // compare insn_idx themselves.
    const bpf_func_state* f = st->frame[st->curframe];
    return &env->explored_states[(u32(idx) ^ u32(f->callsite)) % env->prog->len];
}

void free_state_list(bpf_verifier_state_list* sl)
{
    while (sl) {
        bpf_verifier_state_list* next = sl->next;
        // The state is embedded in the list entry, so just its contents are freed here; kfree(sl)
        // releases the storage. The next pointer has to be read before that.
        free_verifier_state(&sl->state, false);
        kfree(sl);
        sl = next;
    }
}

// ---- Equivalence -----------------------------------------------------------------------------------

}  // namespace

// True when each range of cur lies inside that of old, in all four views: 64 and 32 bits, signed
// and unsigned. An old range of 0..255 covers 10..20 but not 10..300.
bool range_within(const bpf_reg_state* old, const bpf_reg_state* cur)
{
    return old->umin_value <= cur->umin_value && old->umax_value >= cur->umax_value &&
           old->smin_value <= cur->smin_value && old->smax_value >= cur->smax_value &&
           old->u32_min_value <= cur->u32_min_value && old->u32_max_value >= cur->u32_max_value &&
           old->s32_min_value <= cur->s32_min_value && old->s32_max_value >= cur->s32_max_value;
}

// Everything placed before id in bpf_reg_state is compared byte for byte. The ids go through the
// map instead, because two paths can number the same relation differently.
bool regs_exact(const bpf_reg_state* rold, const bpf_reg_state* rcur, bpf_idmap* idmap)
{
    return memcmp(rold, rcur, offsetof(bpf_reg_state, id)) == 0 && check_ids(rold->id, rcur->id, idmap) &&
           check_ids(rold->ref_obj_id, rcur->ref_obj_id, idmap);
}

namespace {

// Scalar ids: a scalar without an id takes a fresh one, so it matches any
// id once.
bool check_scalar_ids(u32 old_id, u32 cur_id, bpf_idmap* idmap)
{
    // check_ids alone would reject zero against nonzero. With tmp_id_gen at 100, old 0 and cur 7
    // become the pair 101 and 7. A second old scalar without an id gets 102 and fails against 7,
    // which is already taken, so one linked current id cannot stand for two unrelated old scalars.
    old_id = old_id ? old_id : ++idmap->tmp_id_gen;
    cur_id = cur_id ? cur_id : ++idmap->tmp_id_gen;
    return check_ids(old_id, cur_id, idmap);
}

// Slot types are kept per byte, so the walk is per byte, while the register state behind a slot is
// compared once, at the slot's last byte.
bool stacksafe(bpf_verifier_env* env, const bpf_func_state* old, const bpf_func_state* cur, bpf_idmap* idmap,
               bool exact)
{
    for (u32 i = 0; i < old->allocated_stack; i++) {
        u32 spi = i / BPF_REG_SIZE;
        u32 byte = i % BPF_REG_SIZE;
        u8 old_type = old->stack[spi].slot_type[byte];
        bool cur_has = i < cur->allocated_stack;
        // Bytes beyond the current stack read as invalid, which avoids indexing past its array.
        u8 cur_type = cur_has ? cur->stack[spi].slot_type[byte] : u8(STACK_INVALID);

        if (exact) {
            // In exact mode the read marks are not consulted, so slots nobody has read must match
            // too.
            if (!cur_has || old_type != cur_type)
                return false;
        } else {
            // Nothing read this slot after the checkpoint, so its content cannot matter. The index
            // moves to the slot's last byte and the loop increment does the rest: from i = 8 it
            // goes to 15, then 16.
            if (!(old->stack[spi].spilled_ptr.live & REG_LIVE_READ)) {
                i += BPF_REG_SIZE - 1 - byte;
                continue;
            }
            // A byte that was invalid in the checkpoint demands nothing of the current one.
            if (old_type == STACK_INVALID)
                continue;
            if (env->allow_uninit_stack && old_type == STACK_MISC)
                continue;
            if (!cur_has)
                return false;
            // Misc stands for unknown bytes, so known zeros are a special case of it. The reverse
            // fails at the next test, since a continuation may have relied on the zeros.
            if (old_type == STACK_MISC && cur_type == STACK_ZERO)
                continue;
            if (old_type != cur_type)
                return false;
        }
        if (byte != BPF_REG_SIZE - 1)
            continue;
        const bpf_reg_state* o = &old->stack[spi].spilled_ptr;
        const bpf_reg_state* c = &cur->stack[spi].spilled_ptr;
        switch (old_type) {
        case STACK_SPILL:
            // The spilled register obeys the same rules as a live one, with the same id map.
            if (!regsafe(env, const_cast<bpf_reg_state*>(o), const_cast<bpf_reg_state*>(c), idmap, exact))
                return false;
            break;
        case STACK_DYNPTR:
            if (o->dynptr.type != c->dynptr.type || o->dynptr.first_slot != c->dynptr.first_slot ||
                !check_ids(o->ref_obj_id, c->ref_obj_id, idmap))
                return false;
            break;
        case STACK_ITER:
            // The depth tells loop rounds apart; it is not compared.
            if (o->iter.btf != c->iter.btf || o->iter.btf_id != c->iter.btf_id || o->iter.state != c->iter.state ||
                !check_ids(o->ref_obj_id, c->ref_obj_id, idmap))
                return false;
            break;
        case STACK_MISC:
        case STACK_ZERO:
        case STACK_INVALID:
            break;
        default:
            return false;
        }
    }
    return true;
}

bool refsafe(const bpf_func_state* old, const bpf_func_state* cur, bpf_idmap* idmap)
{
    // References are compared in list order through the map already filled by the registers and
    // stack, so a reference id must translate the same way in all three places.
    if (old->acquired_refs != cur->acquired_refs)
        return false;
    for (u32 i = 0; i < old->acquired_refs; i++)
        if (!check_ids(old->refs[i].id, cur->refs[i].id, idmap))
            return false;
    return true;
}

bool func_states_equal(bpf_verifier_env* env, bpf_func_state* old, bpf_func_state* cur, bool exact)
{
    // The current depth may be equal or greater, not smaller: old 1 against cur 2 goes on to the
    // comparison, old 2 against cur 1 does not match.
    if (old->callback_depth > cur->callback_depth)
        return false;
    for (int i = 0; i < MAX_BPF_REG; i++)
        if (!regsafe(env, &old->regs[i], &cur->regs[i], &env->idmap_scratch, exact))
            return false;
    if (!stacksafe(env, old, cur, &env->idmap_scratch, exact))
        return false;
    return refsafe(old, cur, &env->idmap_scratch);
}

// ---- Loop entries ----------------------------------------------------------------------------------

bpf_verifier_state* topmost_loop_entry(bpf_verifier_state* st)
{
    // Follows loop_entry up to a state that has none or names itself; null means st has no loop
    // entry. For a chain st, A, B the result is B, and afterwards both st and A point directly at
    // B.
    bpf_verifier_state* topmost = st->loop_entry;
    while (topmost && topmost->loop_entry && topmost->loop_entry != topmost)
        topmost = topmost->loop_entry;
    // Shorten the chain: every state on the way points at the top.
    while (st && st->loop_entry != topmost) {
        bpf_verifier_state* old = st->loop_entry;
        st->loop_entry = topmost;
        st = old;
    }
    return topmost;
}

// ---- Liveness and precision on a hit ---------------------------------------------------------------

int propagate_liveness_reg(bpf_verifier_env* env, const bpf_reg_state* reg, bpf_reg_state* parent_reg)
{
    // Returns 0 when there is nothing to add, the read flag when a mark was passed on, or a
    // negative error. A parent already marked with a 64-bit read has the widest mark and is left
    // alone, while a 32-bit mark can still be widened.
    u8 parent_flag = parent_reg->live & REG_LIVE_READ;
    u8 flag = reg->live & REG_LIVE_READ;
    if (parent_flag == REG_LIVE_READ64 || !flag || parent_flag == flag)
        return 0;
    int err = mark_reg_read(env, reg, parent_reg, flag);
    if (err)
        return err;
    return flag;
}

// The read marks the checkpoint's continuation made reach the current
// path's parents (the checkpoint's own parents).
int propagate_liveness(bpf_verifier_env* env, const bpf_verifier_state* vstate, bpf_verifier_state* vparent)
{
    if (vparent->curframe != vstate->curframe) {
        WARN(1, "propagate_live: parent frame %d current frame %d\n", vparent->curframe, vstate->curframe);
        return -EFAULT;
    }
    for (u32 frame = 0; frame <= vstate->curframe; frame++) {
        bpf_func_state* parent = vparent->frame[frame];
        const bpf_func_state* state = vstate->frame[frame];
        // In a calling frame r0 to r5 do not survive the call, so just r6 to r9 carry reads back.
        // The innermost frame starts at r0. The frame pointer r10 is left out in both cases.
        int first = frame < vstate->curframe ? BPF_REG_6 : BPF_REG_0;
        for (int i = first; i < BPF_REG_10; i++) {
            bpf_reg_state* parent_reg = &parent->regs[i];
            int err = propagate_liveness_reg(env, &state->regs[i], parent_reg);
            if (err < 0)
                return err;
            // The register was last written as a 32-bit value and is now known to be read as 64
            // bits, so the writing instruction must zero-extend. subreg_def holds the instruction
            // index plus one: 13 marks instruction 12. Resetting it stops the same definition from
            // being handled again.
            if (err == REG_LIVE_READ64 && parent_reg->subreg_def) {
                env->insn_aux_data[parent_reg->subreg_def - 1].zext_dst = true;
                parent_reg->subreg_def = DEF_NOT_SUBREG;
            }
        }
        // The stacks may differ in size, because stacksafe skips unread slots the current frame
        // lacks. The loop stops at the smaller one.
        for (u32 i = 0; i < state->allocated_stack / BPF_REG_SIZE && i < parent->allocated_stack / BPF_REG_SIZE;
             i++) {
            int err = propagate_liveness_reg(env, &state->stack[i].spilled_ptr, &parent->stack[i].spilled_ptr);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

// Scalars the checkpoint found precise (and read) are made precise in the
// current path.
int propagate_precision(bpf_verifier_env* env, const bpf_verifier_state* old)
{
    // Requests of all frames are first gathered in the masks and then resolved by one walk back.
    // The masks must start empty, or leftovers of an earlier walk would be made precise as well.
    backtrack_state* bt = &env->bt;
    memset(bt->reg_masks, 0, sizeof(bt->reg_masks));
    memset(bt->stack_masks, 0, sizeof(bt->stack_masks));
    bt->env = env;
    bt->frame = old->curframe;
    bool log2 = log_level_has(env, BPF_LOG_LEVEL2);
    for (int fr = int(old->curframe); fr >= 0; fr--) {
        const bpf_func_state* state = old->frame[fr];
        bool first = true;
        for (int i = 0; i < BPF_REG_10; i++) {
            const bpf_reg_state* reg = &state->regs[i];
            // A precise scalar without a read mark is skipped, since regsafe did not compare it
            // either.
            if (reg->type != SCALAR_VALUE || !reg->precise || !(reg->live & REG_LIVE_READ))
                continue;
            bt->reg_masks[fr] |= 1u << i;
            if (log2) {
                if (first)
                    verbose(env, "frame %d: propagating r%d", fr, i);
                else
                    verbose(env, ",r%d", i);
            }
            first = false;
        }
        for (u32 i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
            if (!is_spilled_reg(&state->stack[i]))
                continue;
            const bpf_reg_state* reg = &state->stack[i].spilled_ptr;
            if (reg->type != SCALAR_VALUE || !reg->precise || !(reg->live & REG_LIVE_READ))
                continue;
            // One bit per 8-byte slot, counted down from the frame pointer: slot 2 sets bit 2 and
            // is logged as (-2 - 1) * 8, which is fp-24.
            bt->stack_masks[fr] |= u64(1) << i;
            if (log2) {
                if (first)
                    verbose(env, "frame %d: propagating fp%d", fr, (-int(i) - 1) * BPF_REG_SIZE);
                else
                    verbose(env, ",fp%d", (-int(i) - 1) * BPF_REG_SIZE);
            }
            first = false;
        }
        if (!first && log2)
            verbose(env, "\n");
    }
    // No single register is named by -1; the masks filled above are the request.
    return __mark_chain_precision(env, -1);
}

// ---- Cleaning finished checkpoints -----------------------------------------------------------------

void clean_func_state(bpf_verifier_env* env, bpf_func_state* st)
{
    for (int i = 0; i < BPF_REG_10; i++) {
        u32 live = st->regs[i].live;
        st->regs[i].live |= REG_LIVE_DONE;
        // A register no continuation read becomes not-init, which regsafe accepts against anything
        // outside exact mode. REG_LIVE_DONE is set on read and unread registers alike.
        if (!(live & REG_LIVE_READ))
            __mark_reg_not_init(env, &st->regs[i]);
    }
    for (u32 i = 0; i < st->allocated_stack / BPF_REG_SIZE; i++) {
        u32 live = st->stack[i].spilled_ptr.live;
        st->stack[i].spilled_ptr.live |= REG_LIVE_DONE;
        // Both halves of the slot are wiped, the register state and the byte types, so that
        // stacksafe no longer sees a spill without a register behind it.
        if (!(live & REG_LIVE_READ)) {
            __mark_reg_not_init(env, &st->stack[i].spilled_ptr);
            for (int j = 0; j < BPF_REG_SIZE; j++)
                st->stack[i].slot_type[j] = STACK_INVALID;
        }
    }
}

void clean_verifier_state(bpf_verifier_env* env, bpf_verifier_state* st)
{
    // clean_func_state puts the done mark on every register it visits, so r0 of the outermost
    // frame answers for the whole state.
    if (st->frame[0]->regs[0].live & REG_LIVE_DONE)
        return;  // cleaned already
    for (u32 i = 0; i <= st->curframe; i++)
        clean_func_state(env, st->frame[i]);
}

// Finished checkpoints at this instruction: what their continuations never
// read can match anything from now on.
void clean_live_states(bpf_verifier_env* env, int insn, const bpf_verifier_state* cur)
{
    for (bpf_verifier_state_list* sl = *explored_state(env, insn, cur); sl; sl = sl->next) {
        // While a path below the checkpoint is open, new read marks can still arrive. Cleaning now
        // could discard a register that a later path reads.
        if (sl->state.branches)
            continue;
        // The checkpoint's own paths have ended, but it belongs to a loop whose entry is still
        // being explored, so its marks are not final either.
        bpf_verifier_state* loop_entry = topmost_loop_entry(&sl->state);
        if (loop_entry && loop_entry->branches)
            continue;
        if (sl->state.insn_idx != u32(insn) || !same_callsites(&sl->state, cur))
            continue;
        clean_verifier_state(env, &sl->state);
    }
}

// ---- Loops -----------------------------------------------------------------------------------------

// Two states at a loop head that no iteration can tell apart.
bool states_maybe_looping(const bpf_verifier_state* old, const bpf_verifier_state* cur)
{
    // A cheap test ahead of states_equal, on the innermost frame alone. Whatever lies before the
    // parent field must be identical, so a loop counter that moves from 1 to 2 in a register
    // already rules out an endless loop.
    if (old->curframe != cur->curframe)
        return false;
    const bpf_func_state* fold = old->frame[old->curframe];
    const bpf_func_state* fcur = cur->frame[cur->curframe];
    for (int i = 0; i < MAX_BPF_REG; i++)
        if (memcmp(&fold->regs[i], &fcur->regs[i], offsetof(bpf_reg_state, parent)))
            return false;
    return true;
}

bool iter_active_depths_differ(const bpf_verifier_state* old, const bpf_verifier_state* cur)
{
    // An active iterator at another depth means the loop has drawn another element and makes
    // progress, even if everything else matches. The caller has run states_equal first, which
    // ensures that both states have the same number of frames.
    for (u32 fr = 0; fr <= old->curframe; fr++) {
        const bpf_func_state* state = old->frame[fr];
        for (u32 i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
            if (state->stack[i].slot_type[0] != STACK_ITER)
                continue;
            const bpf_reg_state* slot = &state->stack[i].spilled_ptr;
            if (slot->iter.state != BPF_ITER_STATE_ACTIVE)
                continue;
            // A slot the current stack no longer reaches counts as a difference.
            const bpf_func_state* cur_frame = cur->frame[fr];
            if (i >= cur_frame->allocated_stack / BPF_REG_SIZE)
                return true;
            if (cur_frame->stack[i].spilled_ptr.iter.depth != slot->iter.depth)
                return true;
        }
    }
    return false;
}

// The iterator the current state's R1 points to (an iterator-next call's
// argument) is active.
bool cur_iter_active(const bpf_verifier_state* cur)
{
    const bpf_reg_state* r1 = &cur->frame[cur->curframe]->regs[BPF_REG_1];
    // Anything but a constant pointer into an existing frame's stack is reported as not active,
    // which leaves the path uncut.
    if (base_type(r1->type) != PTR_TO_STACK || !tnum_is_const(r1->var_off) || r1->frameno > cur->curframe)
        return false;
    s64 off = s64(r1->off) + s64(r1->var_off.value);
    if (off >= 0)
        return false;
    // Stack offsets are negative and slot 0 lies just below the frame pointer: -8 gives (8 - 1) /
    // 8 = 0 and -24 gives 23 / 8 = 2.
    u32 spi = u32((-off - 1) / BPF_REG_SIZE);
    const bpf_func_state* f = cur->frame[r1->frameno];
    if (spi >= f->allocated_stack / BPF_REG_SIZE)
        return false;
    return f->stack[spi].spilled_ptr.iter.state == BPF_ITER_STATE_ACTIVE;
}

void mark_all_scalars_imprecise(bpf_verifier_state* st)
{
    // Covers the scalars in registers and those spilled to the stack, in all frames; other
    // register types keep their flag.
    for (u32 i = 0; i <= st->curframe; i++) {
        bpf_func_state* func = st->frame[i];
        for (int j = 0; j < BPF_REG_10; j++)
            if (func->regs[j].type == SCALAR_VALUE)
                func->regs[j].precise = false;
        for (u32 j = 0; j < func->allocated_stack / BPF_REG_SIZE; j++)
            if (is_spilled_scalar_reg(&func->stack[j]))
                func->stack[j].spilled_ptr.precise = false;
    }
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------------------

void free_verifier_state(bpf_verifier_state* state, bool free_self)
{
    // Frame pointers and history are cleared as they are freed, so a state that outlives its
    // contents holds no dangling pointers.
    for (u32 i = 0; i <= state->curframe && i < MAX_CALL_FRAMES; i++) {
        free_func_state(state->frame[i]);
        state->frame[i] = nullptr;
    }
    kfree(state->jmp_history);
    state->jmp_history = nullptr;
    state->jmp_history_cnt = 0;
    // Pass false for a state embedded in a branch or list entry, whose storage belongs to that
    // entry.
    if (free_self)
        kfree(state);
}

int copy_verifier_state(bpf_verifier_state* dst, const bpf_verifier_state* src)
{
    // dst must be zeroed or hold a valid state, since its history, frames and arrays are reused.
    // After an error it is a partial copy that the caller still has to free.
    int err = copy_jmp_history(dst, src);
    if (err)
        return err;
    // Frames the source does not have go.
    for (u32 i = src->curframe + 1; i <= dst->curframe && i < MAX_CALL_FRAMES; i++) {
        free_func_state(dst->frame[i]);
        dst->frame[i] = nullptr;
    }
    dst->speculative = src->speculative;
    dst->active_rcu_lock = src->active_rcu_lock;
    // Set before the frames are filled, so that free_verifier_state reaches the frames already
    // allocated if a later one fails. It must also follow the loop above, which needs the old
    // value to find the surplus frames.
    dst->curframe = src->curframe;
    dst->active_lock_ptr = src->active_lock_ptr;
    dst->active_lock_id = src->active_lock_id;
    dst->branches = src->branches;
    dst->parent = src->parent;
    dst->first_insn_idx = src->first_insn_idx;
    dst->last_insn_idx = src->last_insn_idx;
    dst->dfs_depth = src->dfs_depth;
    dst->callback_unroll_depth = src->callback_unroll_depth;
    dst->used_as_loop_entry = src->used_as_loop_entry;
    for (u32 i = 0; i <= src->curframe; i++) {
        // An existing frame is kept and overwritten. A new one is zeroed, so copy_func_state finds
        // null arrays and allocates them.
        if (!dst->frame[i]) {
            dst->frame[i] = static_cast<bpf_func_state*>(kzalloc(sizeof(bpf_func_state), GFP_VERIFIER_STATE));
            if (!dst->frame[i])
                return -ENOMEM;
        }
        err = copy_func_state(dst->frame[i], src->frame[i]);
        if (err)
            return err;
    }
    return 0;
}

void init_func_state(bpf_verifier_env* env, bpf_func_state* state, int callsite, int frameno, int subprogno)
{
    // A new frame knows nothing about its registers except r10, which points at offset 0 of this
    // frame's own stack. The null parent links mean that reads have no checkpoint to reach until
    // is_state_visited sets them.
    bpf_reg_state* regs = state->regs;
    for (int i = 0; i < MAX_BPF_REG; i++) {
        __mark_reg_not_init(env, &regs[i]);
        regs[i].live = REG_LIVE_NONE;
        regs[i].parent = nullptr;
        regs[i].subreg_def = DEF_NOT_SUBREG;
    }
    // The frame pointer.
    regs[BPF_REG_10].type = PTR_TO_STACK;
    mark_reg_known_zero(env, regs, BPF_REG_10);
    regs[BPF_REG_10].frameno = u32(frameno);
    state->callsite = callsite;
    state->frameno = u32(frameno);
    state->subprogno = u32(subprogno);
    state->callback_ret_range = tnum_range(0, 0);
    mark_verifier_state_scratched(env);
}

// ---- The branch stack ------------------------------------------------------------------------------

bpf_verifier_state* push_stack(bpf_verifier_env* env, int insn_idx, int prev_insn_idx, bool speculative)
{
    // Saves a copy of the current state for the other side of a branch. The returned state belongs
    // to the stack entry. On null the current state has been freed and the stack emptied, so the
    // caller must drop its pointers to both.
    bpf_verifier_state* cur = env->cur_state;
    auto* elem = static_cast<bpf_branch_entry*>(kzalloc(sizeof(bpf_branch_entry), GFP_VERIFIER_STATE));
    if (!elem)
        goto err;
    elem->insn_idx = u32(insn_idx);
    elem->prev_insn_idx = u32(prev_insn_idx);
    elem->next = env->branch_head;
    elem->log_pos = u32(env->log.end_pos);
    // The entry is linked before its state is filled, so the cleanup loop at the end frees it if
    // the copy fails.
    env->branch_head = elem;
    env->branch_count++;
    if (copy_verifier_state(&elem->st, cur))
        goto err;
    // A branch taken from a speculative path stays speculative, whatever the argument says.
    elem->st.speculative |= speculative;
    if (env->branch_count > int(BPF_COMPLEXITY_LIMIT_JMP_SEQ)) {
        verbose(env, "The sequence of %d jumps is too complex.\n", env->branch_count);
        goto err;
    }
    // The checkpoint above now waits for one more path; update_branch_counts takes this back when
    // the path ends.
    if (elem->st.parent)
        elem->st.parent->branches++;
    return &elem->st;
err:
    // cur_state is cleared before the loop, so pop_stack copies nothing, cannot run out of memory,
    // and stops just when the stack is empty.
    free_verifier_state(env->cur_state, true);
    env->cur_state = nullptr;
    // Every entry goes: the walk ends.
    while (!pop_stack(env, nullptr, nullptr, false)) {
    }
    return nullptr;
}

int pop_stack(bpf_verifier_env* env, int* prev_insn_idx, int* insn_idx, bool pop_log)
{
    bpf_branch_entry* head = env->branch_head;
    // Also the regular end of the walk: no branch is left to explore.
    if (!head)
        return -ENOENT;
    // The saved state is copied into the current one, which keeps its address. If that fails, the
    // entry stays on the stack.
    bpf_verifier_state* cur = env->cur_state;
    if (cur) {
        int err = copy_verifier_state(cur, &head->st);
        if (err)
            return err;
    }
    // Cuts the log back to where it stood at the push, dropping the text of the path just
    // finished.
    if (pop_log)
        bpf_vlog_reset(&env->log, head->log_pos);
    if (insn_idx)
        *insn_idx = int(head->insn_idx);
    if (prev_insn_idx)
        *prev_insn_idx = int(head->prev_insn_idx);
    bpf_branch_entry* next = head->next;
    free_verifier_state(&head->st, false);
    kfree(head);
    env->branch_head = next;
    env->branch_count--;
    return 0;
}

void update_branch_counts(bpf_verifier_env* env, bpf_verifier_state* st)
{
    // Called when a path ends; the count of st and, as long as counts reach zero, of its ancestors
    // goes down. A checkpoint starts at 1 and one push makes it 2. The first path to end brings it
    // to 1 and the climb stops; the second brings it to 0, and the checkpoint's parent loses one
    // in turn.
    while (st) {
        u32 br = --st->branches;
        // A finished loop state hands its entry to its parent.
        if (br == 0 && st->parent && st->loop_entry)
            update_loop_entry(st->parent, st->loop_entry);
        // br wraps around when a count went below zero.
        WARN_ONCE(s32(br) < 0, "BUG update_branch_counts:branches_to_explore=%d\n", s32(br));
        if (br)
            break;
        st = st->parent;
    }
    (void)env;
}

void free_explored_states(bpf_verifier_env* env)
{
    // Evicted checkpoints that could not be freed at once wait on this list until now, because
    // parent links or loop entries may have pointed at them.
    free_state_list(env->free_list);
    env->free_list = nullptr;
    if (!env->explored_states)
        return;
    for (u32 i = 0; i < env->prog->len; i++) {
        free_state_list(env->explored_states[i]);
        env->explored_states[i] = nullptr;
    }
}

// ---- Loop entries ----------------------------------------------------------------------------------

void update_loop_entry(bpf_verifier_state* cur, bpf_verifier_state* hdr)
{
    // The comparison uses the outermost entries, so nested loops are judged by the loop that
    // encloses them. A state without an entry stands for itself.
    bpf_verifier_state* cur1 = topmost_loop_entry(cur);
    bpf_verifier_state* hdr1 = topmost_loop_entry(hdr);
    cur1 = cur1 ? cur1 : cur;
    hdr1 = hdr1 ? hdr1 : hdr;
    // The header is still being explored and encloses the current loop.
    if (hdr1->branches && hdr1->dfs_depth <= cur1->dfs_depth) {
        // hdr is stored rather than its topmost entry; topmost_loop_entry follows the rest of the
        // chain. The flag keeps is_state_visited from freeing hdr on eviction while others point
        // at it.
        cur->loop_entry = hdr;
        hdr->used_as_loop_entry = true;
    }
}

// Finds a checkpoint of the same instruction and call chain that is still being explored and lies
// at a smaller depth than cur, so an earlier round of a loop; null if there is none.
bpf_verifier_state* find_prev_entry(bpf_verifier_env* env, bpf_verifier_state* cur, int insn_idx)
{
    for (bpf_verifier_state_list* sl = *explored_state(env, insn_idx, cur); sl; sl = sl->next) {
        bpf_verifier_state* st = &sl->state;
        if (st->insn_idx == u32(insn_idx) && st->branches && same_callsites(st, cur) &&
            st->dfs_depth < cur->dfs_depth)
            return st;
    }
    return nullptr;
}

// Helps iterator loops converge. If a counter was 0 in old and is 1 in cur, and neither is
// precise, it becomes unknown in cur. The next round then arrives with the same unknown value and
// can match, instead of producing 2, 3 and so on.
int widen_imprecise_scalars(bpf_verifier_env* env, bpf_verifier_state* old, bpf_verifier_state* cur)
{
    auto maybe_widen = [&](bpf_reg_state* rold, bpf_reg_state* rcur) {
        // A precise scalar keeps its bounds, since something has been proved from them, and a
        // scalar that did not change needs no widening.
        if (rold->type != SCALAR_VALUE || rcur->type != rold->type || rold->precise || rcur->precise ||
            regs_exact(rold, rcur, &env->idmap_scratch))
            return;
        __mark_reg_unknown(env, rcur);
    };
    reset_idmap_scratch(env);
    for (int fr = int(old->curframe); fr >= 0; fr--) {
        bpf_func_state* fold = old->frame[fr];
        bpf_func_state* fcur = cur->frame[fr];
        for (int i = 0; i < MAX_BPF_REG; i++)
            maybe_widen(&fold->regs[i], &fcur->regs[i]);
        for (u32 i = 0; i < fold->allocated_stack / BPF_REG_SIZE; i++) {
            if (i >= fcur->allocated_stack / BPF_REG_SIZE || !is_spilled_reg(&fold->stack[i]) ||
                !is_spilled_reg(&fcur->stack[i]))
                continue;
            maybe_widen(&fold->stack[i].spilled_ptr, &fcur->stack[i].spilled_ptr);
        }
    }
    return 0;
}

// ---- Equivalence -----------------------------------------------------------------------------------

void reset_idmap_scratch(bpf_verifier_env* env)
{
    // Fresh ids for scalars without one are counted up from here, so they do not repeat within one
    // comparison.
    env->idmap_scratch.tmp_id_gen = env->id_gen;
    memset(env->idmap_scratch.map, 0, sizeof(env->idmap_scratch.map));
}

// Builds a one-to-one translation between the ids of two states. With the pair 5 and 9 recorded,
// asking for 5 and 9 succeeds, 5 and 8 fails, 6 and 9 fails, and 6 and 8 is added as a new pair.
// Zero means no id and matches just zero.
bool check_ids(u32 old_id, u32 cur_id, bpf_idmap* idmap)
{
    if (!!old_id != !!cur_id)
        return false;
    if (!old_id)
        return true;
    // Pairs fill the map from the front, so the first empty entry ends the search. This relies on
    // the map having been cleared by reset_idmap_scratch.
    for (auto& pair : idmap->map) {
        if (!pair.old) {
            // The first time old_id is seen: it stands for cur_id from now on.
            pair.old = old_id;
            pair.cur = cur_id;
            return true;
        }
        if (pair.old == old_id)
            return pair.cur == cur_id;
        if (pair.cur == cur_id)
            return false;
    }
    // Every register and slot of every frame has its pair: no room left
    // means the walk lost track of its identifiers.
    WARN_ON_ONCE(1);
    return false;
}

// Tells whether everything proved with rold also holds for rcur. The relation is one-way: rcur may
// be narrower than rold, not wider.
bool regsafe(bpf_verifier_env* env, bpf_reg_state* rold, bpf_reg_state* rcur, bpf_idmap* idmap, bool exact)
{
    if (exact)
        return regs_exact(rold, rcur, idmap);
    // An unread register cannot have influenced the continuation, and one without a value promised
    // nothing.
    if (!(rold->live & REG_LIVE_READ) || rold->type == NOT_INIT)
        return true;
    if (rcur->type == NOT_INIT)
        return false;
    // The full type is compared, flags included, so the switch below may look at the base type
    // alone.
    if (rold->type != rcur->type)
        return false;

    switch (base_type(rold->type)) {
    case SCALAR_VALUE:
        // While ALU limits are explored, a narrower range is not good enough: the fields before id
        // must be identical, precise or not.
        if (env->explore_alu_limits)
            return memcmp(rold, rcur, offsetof(bpf_reg_state, id)) == 0 &&
                   check_scalar_ids(rold->id, rcur->id, idmap);
        // No check depended on the value, so any scalar will do. This lets loops and branches with
        // differing counters merge, and it is why precision must be carried into the cut path on a
        // hit.
        if (!rold->precise)
            return true;
        return range_within(rold, rcur) && tnum_in(rold->var_off, rcur->var_off) &&
               check_scalar_ids(rold->id, rcur->id, idmap);
    case PTR_TO_MAP_KEY:
    case PTR_TO_MAP_VALUE:
    case PTR_TO_MEM:
    case PTR_TO_BUF:
    case PTR_TO_TP_BUFFER:
        // Fields before var_off have to be identical, while the variable offset may be narrower
        // than the checkpoint's.
        return memcmp(rold, rcur, offsetof(bpf_reg_state, var_off)) == 0 && range_within(rold, rcur) &&
               tnum_in(rold->var_off, rcur->var_off) && check_ids(rold->id, rcur->id, idmap) &&
               check_ids(rold->ref_obj_id, rcur->ref_obj_id, idmap);
    case PTR_TO_PACKET_META:
    case PTR_TO_PACKET:
        // A negative range is a marker that must be matched exactly; a
        // real range must be at least as large as the checkpoint's.
        if (rold->range < 0) {
            if (rcur->range != rold->range)
                return false;
        } else if (rcur->range < 0 || rold->range > rcur->range) {
            return false;
        }
        if (rold->off != rcur->off)
            return false;
        if (!check_ids(rold->id, rcur->id, idmap))
            return false;
        return range_within(rold, rcur) && tnum_in(rold->var_off, rcur->var_off);
    case PTR_TO_STACK:
        // Equal offsets in different frames are different memory, so the frame number has to agree
        // as well.
        return regs_exact(rold, rcur, idmap) && rold->frameno == rcur->frameno;
    default:
        return regs_exact(rold, rcur, idmap);
    }
}

bool states_equal(bpf_verifier_env* env, bpf_verifier_state* old, bpf_verifier_state* cur, bool exact)
{
    if (old->curframe != cur->curframe)
        return false;
    // Reset once per comparison and not per frame: an id shared between frames must translate the
    // same way in all of them.
    reset_idmap_scratch(env);
    // A speculative checkpoint saw less than a real path needs.
    if (old->speculative && !cur->speculative)
        return false;
    if (old->active_lock_ptr != cur->active_lock_ptr)
        return false;
    // Ids are translated, so the numbers may differ, but holding a lock with an id never matches
    // holding one without.
    if (!!old->active_lock_id != !!cur->active_lock_id)
        return false;
    if (old->active_lock_id && !check_ids(old->active_lock_id, cur->active_lock_id, &env->idmap_scratch))
        return false;
    if (old->active_rcu_lock != cur->active_rcu_lock)
        return false;
    for (u32 i = 0; i <= old->curframe; i++) {
        // The same code reached from another call site returns elsewhere, so its continuation
        // proves nothing here.
        if (old->frame[i]->callsite != cur->frame[i]->callsite)
            return false;
        if (!func_states_equal(env, old->frame[i], cur->frame[i], exact))
            return false;
    }
    return true;
}

// ---- Checkpoints -----------------------------------------------------------------------------------

int is_state_visited(bpf_verifier_env* env, int insn_idx)
{
    // Returns 1 when a checkpoint covers the current state and the path can end, 0 when the walk
    // must go on, with or without a new checkpoint, and a negative error otherwise. Liveness is
    // cleaned first, so finished checkpoints match as widely as they can.
    bpf_verifier_state* cur = env->cur_state;
    bpf_insn_aux_data* aux = &env->insn_aux_data[insn_idx];
    bool force_new = env->test_state_freq || aux->force_checkpoint ||
                     cur->jmp_history_cnt > BPF_MAX_JMP_HISTORY_BEFORE_CHECKPOINT;
    // Without a forcing reason, at least 2 jumps and 8 instructions must have passed since the
    // last checkpoint. This limits the memory and comparison time spent on short stretches.
    bool add_new = force_new || (env->jmps_processed - env->prev_jmps_processed >= 2 &&
                                 env->insn_processed - env->prev_insn_processed >= 8);
    int states_cnt = 0;

    clean_live_states(env, insn_idx, cur);

    bpf_verifier_state_list** pprev = explored_state(env, insn_idx, cur);
    bpf_verifier_state_list* sl = *pprev;
    while (sl) {
        states_cnt++;
        if (sl->state.insn_idx != u32(insn_idx))
            goto next;

        // Open branches mean that the read and precision marks are still incomplete. A plain match
        // would trust missing marks, so the cuts below for iterators and callbacks ask for exact
        // equality.
        if (sl->state.branches) {
            // sl is on the current path: cur went round a loop through it.
            bpf_func_state* frame = sl->state.frame[sl->state.curframe];
            // Another entry into the same async callback is a new run and not a loop round.
            if (frame->in_async_callback_fn &&
                frame->async_entry_cnt != cur->frame[cur->curframe]->async_entry_cnt)
                goto skip_inf_loop_check;
            if (aux->is_iter_next) {
                if (states_equal(env, &sl->state, cur, true) && cur_iter_active(cur)) {
                    update_loop_entry(cur, &sl->state);
                    goto hit;
                }
                goto skip_inf_loop_check;
            }
            if (aux->calls_callback) {
                if (states_equal(env, &sl->state, cur, true))
                    goto hit;
                goto skip_inf_loop_check;
            }
            // Same state, same iterator depths, same callback round: nothing will ever change, so
            // the program is rejected. The cheap comparison comes first.
            if (states_maybe_looping(&sl->state, cur) && states_equal(env, &sl->state, cur, false) &&
                !iter_active_depths_differ(&sl->state, cur) &&
                sl->state.callback_unroll_depth == cur->callback_unroll_depth) {
                verbose_linfo(env, u32(insn_idx), "; ");
                verbose(env, "infinite loop detected at insn %d\n", insn_idx);
                verbose(env, "cur state:");
                print_verifier_state(env, cur->frame[cur->curframe], true);
                verbose(env, "old state:");
                print_verifier_state(env, sl->state.frame[cur->curframe], true);
                return -EINVAL;
            }
        skip_inf_loop_check:
            // Inside a loop checkpoints are taken more sparingly.
            if (!force_new && env->jmps_processed - env->prev_jmps_processed < 20 &&
                env->insn_processed - env->prev_insn_processed < 100)
                add_new = false;
            goto miss;
        }
        {
            bpf_verifier_state* loop_entry = topmost_loop_entry(&sl->state);
            // This checkpoint has finished, but its loop has not, so its marks may still grow and
            // an exact match is needed. The current path then joins the same loop.
            bool exact = loop_entry && loop_entry->branches > 0;
            if (states_equal(env, &sl->state, cur, exact)) {
                if (exact)
                    update_loop_entry(cur, loop_entry);
                goto hit;
            }
            goto miss;
        }
    hit:
        sl->hit_cnt++;
        {
            // The checkpoint's continuation read what it read: so does
            // this path, through its own parents.
            int err = propagate_liveness(env, &sl->state, cur);
            // The history entry must come before the precision walk, which goes back through that
            // history from this instruction.
            if (!err && env->insn_aux_data[insn_idx].jmp_point)
                err = push_jmp_history(env, cur, 0, 0);
            if (!err)
                err = propagate_precision(env, &sl->state);
            if (err)
                return err;
        }
        return 1;
    miss:
        if (add_new)
            sl->miss_cnt++;
        {
            // With n = 3 and no hits a checkpoint goes at its 4th miss; one hit raises that to the
            // 7th. Forced checkpoints with open branches get 64, since loops need them to
            // converge.
            u32 n = aux->force_checkpoint && sl->state.branches > 0 ? 64 : 3;
            if (sl->miss_cnt > sl->hit_cnt * n + n) {
                // Rarely useful: evict it.
                *pprev = sl->next;
                // The done mark shows that its paths and its loop were finished, and the flag that
                // no state was given it as loop entry. Just then can the memory go at once.
                if (sl->state.frame[0]->regs[0].live & REG_LIVE_DONE && !sl->state.used_as_loop_entry) {
                    u32 br = sl->state.branches;
                    WARN_ONCE(br, "BUG live_done but branches_to_explore %d\n", br);
                    free_verifier_state(&sl->state, false);
                    kfree(sl);
                    env->peak_states--;
                } else {
                    // Still referenced by a path being explored.
                    sl->next = env->free_list;
                    env->free_list = sl;
                }
                // pprev stays where it is, as it already holds the successor of the removed entry.
                sl = *pprev;
                continue;
            }
        }
    next:
        pprev = &sl->next;
        sl = *pprev;
    }

    if (env->max_states_per_insn < u32(states_cnt))
        env->max_states_per_insn = u32(states_cnt);
    // states_cnt includes entries of other instructions that share the bucket.
    if (!env->bpf_capable && states_cnt > BPF_UNPRIV_STATES_PER_INSN)
        return 0;
    if (!add_new)
        return 0;

    auto* new_sl = static_cast<bpf_verifier_state_list*>(kzalloc(sizeof(bpf_verifier_state_list), GFP_VERIFIER_STATE));
    if (!new_sl)
        return -ENOMEM;
    env->total_states++;
    env->peak_states++;
    env->prev_jmps_processed = env->jmps_processed;
    env->prev_insn_processed = env->insn_processed;

    // Precision is found again from here on where it is needed.
    if (env->bpf_capable)
        mark_all_scalars_imprecise(cur);

    bpf_verifier_state* new_state = &new_sl->state;
    int err = copy_verifier_state(new_state, cur);
    if (err) {
        free_verifier_state(new_state, false);
        kfree(new_sl);
        return err;
    }
    // copy_verifier_state leaves insn_idx alone, so the new checkpoint has to be given its own.
    new_state->insn_idx = u32(insn_idx);
    // The copy takes over the current state's count, which must be 1: the path now being walked.
    WARN_ONCE(new_state->branches != 1, "BUG is_state_visited:branches_to_explore=%d insn %d\n",
              new_state->branches, insn_idx);

    // Done after the copy, so the new checkpoint keeps the previous parent and the chain runs from
    // cur through it to the older ones.
    cur->parent = new_state;
    cur->first_insn_idx = u32(insn_idx);
    cur->dfs_depth = new_state->dfs_depth + 1;
    // The copy has taken the history up to this point; cur records from here on.
    kfree(cur->jmp_history);
    cur->jmp_history = nullptr;
    cur->jmp_history_cnt = 0;
    new_sl->next = *explored_state(env, insn_idx, cur);
    *explored_state(env, insn_idx, cur) = new_sl;

    // Reads from here on are reads of the checkpoint's registers and slots.
    for (u32 j = 0; j <= cur->curframe; j++) {
        // Same split as in propagate_liveness: callers link r6 to r9, the innermost frame r0 to
        // r9. The live marks are cleared for all of r0 to r9, since reads before the checkpoint
        // were already recorded.
        int first = j < cur->curframe ? BPF_REG_6 : BPF_REG_0;
        for (int i = first; i < BPF_REG_10; i++)
            cur->frame[j]->regs[i].parent = &new_state->frame[j]->regs[i];
        for (int i = 0; i < BPF_REG_10; i++)
            cur->frame[j]->regs[i].live = REG_LIVE_NONE;
    }
    for (u32 j = 0; j <= cur->curframe; j++) {
        bpf_func_state* frame = cur->frame[j];
        bpf_func_state* newframe = new_state->frame[j];
        // Both stacks have the same size here, as newframe was just copied from frame.
        for (u32 i = 0; i < frame->allocated_stack / BPF_REG_SIZE; i++) {
            frame->stack[i].spilled_ptr.live = REG_LIVE_NONE;
            frame->stack[i].spilled_ptr.parent = &newframe->stack[i].spilled_ptr;
        }
    }
    return 0;
}

}  // namespace orvek
