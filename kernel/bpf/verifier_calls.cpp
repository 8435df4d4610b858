// BPF-to-BPF calls and callbacks: frames and their entry, the callee
// states of subprogram calls and of each callback-starting helper, the
// queuing of callback bodies (timer callbacks as separate entries), and
// the return from a function.
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// Moves the verifier's walk into and out of called functions by pushing and popping frames of a
// bpf_verifier_state. A direct call enters through check_func_call, which pushes the callee's
// frame onto the current state. A helper or kfunc that takes a callback goes through
// push_callback_call, which queues the body as a separate state while the current path continues.
// Both fill the new frame through a set_callee_state_fn, so each kind of callback differs only in
// how it sets R1 to R5. prepare_func_exit undoes setup_func_entry: it checks R0, picks the resume
// instruction and frees the frame.
int copy_reference_state(bpf_func_state* dst, const bpf_func_state* src)
{
    // Equal counts reuse the array already there. A count of zero frees it, so refs is null
    // exactly when nothing is held after a change of size.
    if (src->acquired_refs != dst->acquired_refs) {
        if (src->acquired_refs) {
            auto* refs = static_cast<bpf_reference_state*>(
                krealloc_array(dst->refs, src->acquired_refs, sizeof(bpf_reference_state), GFP_VERIFIER_STATE));
            if (!refs)
                return -ENOMEM;
            dst->refs = refs;
        } else {
            kfree(dst->refs);
            dst->refs = nullptr;
        }
    }
    // The count changes only once the array has the right size, so a failed allocation leaves the
    // old count with the old array.
    dst->acquired_refs = src->acquired_refs;
    for (u32 i = 0; i < src->acquired_refs; i++)
        dst->refs[i] = src->refs[i];
    return 0;
}

// A pointer of the given type into the map, at offset 0.
void mark_map_reg(bpf_reg_state* reg, u32 type, bpf_map* map)
{
    // Zeroing comes first so that the offset is a known 0 before the type and map are set on top
    // of it.
    __mark_reg_known_zero(reg);
    reg->type = type;
    reg->map_ptr = map;
}

// Marks a frame that runs synchronously under a helper or kfunc. prepare_func_exit reads both
// fields: the flag sends the return back to the call itself, and the range limits R0 to 0 or 1.
void mark_callback_frame(bpf_func_state* callee)
{
    callee->in_callback_fn = true;
    callee->callback_ret_range = tnum_range(0, 1);
}

// The plain case, for a direct call: the callee sees the caller's argument registers unchanged.
// Whole structs are copied, so the parent link goes along with the type and bounds.
int set_callee_state(bpf_verifier_env*, bpf_func_state* caller, bpf_func_state* callee, int)
{
    for (int i = BPF_REG_1; i <= BPF_REG_5; i++)
        callee->regs[i] = caller->regs[i];
    return 0;
}

// Pushes one frame onto the given state, which need not be env->cur_state: push_callback_call
// passes a queued one. On success curframe names the callee; on failure the state keeps its former
// depth.
int setup_func_entry(bpf_verifier_env* env, int subprog, int callsite, set_callee_state_fn set_callee_state_cb,
                     bpf_verifier_state* state)
{
    // The new frame gets index curframe + 1, which makes curframe + 2 frames in all. From curframe
    // 0 that is index 1 and a depth of 2.
    if (state->curframe + 1 >= MAX_CALL_FRAMES) {
        verbose(env, "the call stack of %d frames is too deep\n", state->curframe + 2);
        return -E2BIG;
    }
    if (state->frame[state->curframe + 1]) {
        verbose(env, "verifier bug. Frame %d already allocated\n", state->curframe + 1);
        return -EFAULT;
    }
    bpf_func_state* caller = state->frame[state->curframe];
    auto* callee = static_cast<bpf_func_state*>(kzalloc(sizeof(bpf_func_state), GFP_VERIFIER_STATE));
    if (!callee)
        return -ENOMEM;
    state->frame[state->curframe + 1] = callee;
    // The callee reads R1 to R5 only, and its own stack once written (or
    // the caller's through pointers).
    init_func_state(env, callee, callsite, int(state->curframe + 1), subprog);
    int err = copy_reference_state(callee, caller);
    if (!err)
        err = set_callee_state_cb(env, caller, callee, callsite);
    if (err) {
        // The slot is cleared along with the free, so a later teardown of the state cannot reach
        // the freed frame.
        free_func_state(callee);
        state->frame[state->curframe + 1] = nullptr;
        return err;
    }
    state->curframe++;
    return 0;
}

// A timer callback runs later by itself: a fresh single-frame state at its
// first instruction, queued as a branch.
bpf_verifier_state* push_async_cb(bpf_verifier_env* env, int insn_idx, int prev_insn_idx, int subprog)
{
    // The entry is linked into the branch list before anything else can fail, so the pop loop at
    // the end also disposes of a half-built entry.
    auto* elem = static_cast<bpf_branch_entry*>(kzalloc(sizeof(bpf_branch_entry), GFP_VERIFIER_STATE));
    if (elem) {
        elem->insn_idx = u32(insn_idx);
        elem->prev_insn_idx = u32(prev_insn_idx);
        elem->next = env->branch_head;
        elem->log_pos = u32(env->log.end_pos);
        env->branch_head = elem;
        env->branch_count++;
        if (env->branch_count > int(BPF_COMPLEXITY_LIMIT_JMP_SEQ)) {
            verbose(env, "The sequence of %d jumps is too complex for async cb.\n", env->branch_count);
        } else {
            elem->st.branches = 1;
            elem->st.first_insn_idx = u32(insn_idx);
            elem->st.last_insn_idx = u32(-1);
            auto* frame = static_cast<bpf_func_state*>(kzalloc(sizeof(bpf_func_state), GFP_VERIFIER_STATE));
            if (frame) {
                init_func_state(env, frame, -1, 0, subprog);
                // The frame is number 0 with callsite -1: there is no caller below it and no call
                // to return to.
                elem->st.frame[0] = frame;
                return &elem->st;
            }
        }
    }
    // Failure ends the whole verification: the current state is freed and every queued branch
    // popped. The caller must return at once, since frame pointers taken from env->cur_state are
    // now dangling.
    free_verifier_state(env->cur_state, true);
    env->cur_state = nullptr;
    while (!pop_stack(env, nullptr, nullptr, false)) {
    }
    return nullptr;
}

// Includes the timer helper, which is_sync_callback_calling_insn leaves out. A new synchronous
// helper must be in both lists, because prepare_func_exit insists on the calls_callback mark that
// the control-flow walk sets from the other one.
bool is_callback_calling_function(int func_id)
{
    return func_id == BPF_FUNC_for_each_map_elem || func_id == BPF_FUNC_timer_set_callback ||
           func_id == BPF_FUNC_find_vma || func_id == BPF_FUNC_loop || func_id == BPF_FUNC_user_ringbuf_drain;
}

}  // namespace

void clear_caller_saved_regs(bpf_verifier_env* env, bpf_reg_state* regs)
{
    // R6 and up keep their values across a call. A callee's arguments must be copied before this
    // runs.
    for (u32 i = BPF_REG_0; i <= BPF_REG_5; i++) {
        mark_reg_not_init(env, regs, i);
        __check_reg_arg(env, regs, i, DST_OP_NO_MARK);
    }
}

// ---- Callee states of the callbacks --------------------------------------------------------------

int set_loop_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee, int)
{
    // callback(u32 index, void* ctx)
    __mark_reg_unknown(env, &callee->regs[BPF_REG_1]);
    // bpf_loop takes its context as the third argument, so the caller's R3 becomes the callback's
    // R2. The index is left unknown so that one walk of the body covers any round.
    callee->regs[BPF_REG_2] = caller->regs[BPF_REG_3];
    for (int i = BPF_REG_3; i <= BPF_REG_5; i++)
        __mark_reg_not_init(env, &callee->regs[i]);
    mark_callback_frame(callee);
    return 0;
}

// Sets only the registers. Marking the frame as a callback is left to set_map_elem_callback_state,
// which does it after the map's own operation has succeeded.
int map_set_for_each_callback_args(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee)
{
    // callback(map, key, value, ctx)
    bpf_map* map = caller->regs[BPF_REG_1].map_ptr;
    callee->regs[BPF_REG_1] = caller->regs[BPF_REG_1];
    mark_map_reg(&callee->regs[BPF_REG_2], PTR_TO_MAP_KEY, map);
    mark_map_reg(&callee->regs[BPF_REG_3], PTR_TO_MAP_VALUE, map);
    callee->regs[BPF_REG_4] = caller->regs[BPF_REG_3];
    __mark_reg_not_init(env, &callee->regs[BPF_REG_5]);
    return 0;
}

int set_map_elem_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee,
                                int insn_idx)
{
    // The map is taken from what was recorded for the call instruction, not from R1. A poisoned
    // record does not stand for one particular map, so there are no operations to consult.
    const bpf_insn_aux_data* aux = &env->insn_aux_data[insn_idx];
    if (bpf_map_ptr_poisoned(aux)) {
        verbose(env, "tail_call abusing map_ptr\n");
        return -EINVAL;
    }
    bpf_map* map = bpf_map_ptr_of(aux);
    // The map type must offer both the argument setup and the iteration itself.
    if (!map || !map->ops->map_set_for_each_callback_args || !map->ops->map_for_each_callback) {
        verbose(env, "callback function not allowed for map\n");
        return -ENOTSUPP;
    }
    int err = map->ops->map_set_for_each_callback_args(env, caller, callee);
    if (err)
        return err;
    mark_callback_frame(callee);
    return 0;
}

int set_timer_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee, int)
{
    // callback(map, key, value), for the map holding the timer
    bpf_map* map = caller->regs[BPF_REG_1].map_ptr;
    // R1 of the caller points to the timer inside a map value, so its map_ptr is the map that the
    // callback is given.
    mark_map_reg(&callee->regs[BPF_REG_1], CONST_PTR_TO_MAP, map);
    mark_map_reg(&callee->regs[BPF_REG_2], PTR_TO_MAP_KEY, map);
    mark_map_reg(&callee->regs[BPF_REG_3], PTR_TO_MAP_VALUE, map);
    __mark_reg_not_init(env, &callee->regs[BPF_REG_4]);
    __mark_reg_not_init(env, &callee->regs[BPF_REG_5]);
    // in_callback_fn stays unset, unlike in the synchronous callbacks: this frame is the bottom of
    // its own state, and its callsite of -1 could not be returned to.
    callee->in_async_callback_fn = true;
    callee->callback_ret_range = tnum_range(0, 1);
    return 0;
}

int set_find_vma_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee, int)
{
    // callback(task, vma, ctx); the VMA type is the kernel BTF's, which
    // this image does not carry (id 0).
    callee->regs[BPF_REG_1] = caller->regs[BPF_REG_1];
    __mark_reg_known_zero(&callee->regs[BPF_REG_2]);
    callee->regs[BPF_REG_2].type = PTR_TO_BTF_ID;
    callee->regs[BPF_REG_2].btf = bpf_get_btf_kestrum();
    callee->regs[BPF_REG_2].btf_id = 0;
    // bpf_find_vma takes the callback third and the context fourth, hence R4 here where the loop
    // helpers use R3.
    callee->regs[BPF_REG_3] = caller->regs[BPF_REG_4];
    __mark_reg_not_init(env, &callee->regs[BPF_REG_4]);
    __mark_reg_not_init(env, &callee->regs[BPF_REG_5]);
    mark_callback_frame(callee);
    return 0;
}

int set_user_ringbuf_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee, int)
{
    // callback(const struct bpf_dynptr* sample, void* ctx)
    __mark_reg_not_init(env, &callee->regs[BPF_REG_0]);
    bpf_reg_state* r1 = &callee->regs[BPF_REG_1];
    __mark_reg_known_zero(r1);
    r1->type = CONST_PTR_TO_DYNPTR;
    // A fresh id for each entry keeps this dynptr distinct from those numbered earlier.
    r1->id = ++env->id_gen;
    r1->dynptr.type = BPF_DYNPTR_TYPE_LOCAL;
    r1->dynptr.first_slot = true;
    callee->regs[BPF_REG_2] = caller->regs[BPF_REG_3];
    for (int i = BPF_REG_3; i <= BPF_REG_5; i++)
        __mark_reg_not_init(env, &callee->regs[i]);
    mark_callback_frame(callee);
    return 0;
}

int set_rbtree_add_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee, int)
{
    // less(struct bpf_rb_node* a, const struct bpf_rb_node* b): both the
    // new node and the one it is compared with, as nodes of the tree's
    // value type that the tree (not the callback) owns.
    const bpf_reg_state* root = &caller->regs[BPF_REG_1];
    // The tree root must be a field described by the BTF record of what R1 points to. Its position
    // is the fixed offset plus the constant part of the variable one: off 16 with var_off.value 8
    // looks up offset 24.
    const btf_record* rec = reg_btf_record(root);
    u32 root_off = u32(root->off + s32(root->var_off.value));
    const btf_field* field = btf_record_empty(rec) ? nullptr : btf_record_find(rec, root_off, BPF_RB_ROOT);
    if (!field || !field->graph_root.value_btf_id)
        return -EFAULT;
    for (u32 regno = BPF_REG_1; regno <= BPF_REG_2; regno++) {
        bpf_reg_state* reg = &callee->regs[regno];
        // The register has the type of the whole value but points at the node inside it. With the
        // node at offset 16, off is 16, and subtracting 16 in the callback gives the start of the
        // value.
        __mark_reg_known_zero(reg);
        reg->type = PTR_TO_BTF_ID | MEM_ALLOC;
        reg->btf = field->graph_root.btf;
        reg->btf_id = field->graph_root.value_btf_id;
        reg->off = s32(field->graph_root.node_offset);
        int err = ref_set_non_owning(env, reg);
        if (err)
            return err;
    }
    for (int i = BPF_REG_3; i <= BPF_REG_5; i++)
        __mark_reg_not_init(env, &callee->regs[i]);
    mark_callback_frame(callee);
    return 0;
}

// ---- Calls and returns ------------------------------------------------------------------------------

int push_callback_call(bpf_verifier_env* env, bpf_insn* insn, int insn_idx, int subprog,
                       set_callee_state_fn set_callee_state_cb)
{
    // Queues one pass through the callback body and leaves the current path to continue as if no
    // further round ran. The caller's registers are read from the current state, while the new
    // frame goes onto the queued copy.
    bpf_verifier_state* cur = env->cur_state;
    bpf_func_state* caller = cur->frame[cur->curframe];

    int err = btf_check_subprog_call(env, subprog, caller->regs);
    // Only -EFAULT stops here. Any other mismatch with the BTF prototype is tolerated, because the
    // body is walked with the actual register states.
    if (err == -EFAULT)
        return err;
    if (bpf_pseudo_kfunc_call(insn)) {
        if (!is_rbtree_add_kfunc_call(insn)) {
            verbose(env, "verifier bug: kfunc %s#%d not marked as callback-calling\n", disasm_kfunc_name(env, insn),
                    insn->imm);
            return -EFAULT;
        }
    } else if (!is_callback_calling_function(insn->imm)) {
        verbose(env, "verifier bug: helper %s#%d not marked as callback-calling\n", func_id_name(insn->imm),
                insn->imm);
        return -EFAULT;
    }
    // Subprogram 0 is the main program and cannot serve as a callback.
    if (subprog <= 0 || u32(subprog) >= env->subprog_cnt) {
        verbose(env, "verifier bug. No program starts at insn %d\n", insn_idx);
        return -EFAULT;
    }

    if (bpf_helper_call(insn) && insn->imm == BPF_FUNC_timer_set_callback) {
        // Not a call from here: the callback is an entry of its own.
        env->subprog_info[subprog].is_async_cb = true;
        bpf_verifier_state* async_cb = push_async_cb(env, int(env->subprog_info[subprog].start), insn_idx, subprog);
        if (!async_cb)
            return -EFAULT;
        bpf_func_state* callee = async_cb->frame[0];
        // Counts how deeply timer callbacks have been registered from one another: a callback set
        // from a frame with count 1 starts with 2.
        callee->async_entry_cnt = caller->async_entry_cnt + 1;
        return set_callee_state_cb(env, caller, callee, insn_idx);
    }

    // The body is a branch that returns to this call; this path goes on
    // after it.
    bpf_verifier_state* callback_state = push_stack(env, int(env->subprog_info[subprog].start), insn_idx, false);
    if (!callback_state)
        return -ENOMEM;
    err = setup_func_entry(env, subprog, insn_idx, set_callee_state_cb, callback_state);
    if (err)
        return err;
    // setup_func_entry has already raised curframe, so curframe - 1 is the calling frame within
    // the queued copy.
    callback_state->callback_unroll_depth++;
    callback_state->frame[callback_state->curframe - 1]->callback_depth++;
    // Resets the current path only; the queued copy was taken before. If the caller's count was 2,
    // the queued state goes on with 3 and this path with 0.
    caller->callback_depth = 0;
    return 0;
}

int check_func_call(bpf_verifier_env* env, bpf_insn* insn, int* insn_idx)
{
    bpf_verifier_state* state = env->cur_state;
    // The offset is relative to the next instruction: a call at 10 with imm 4 targets 15.
    int target_insn = *insn_idx + insn->imm + 1;
    int subprog = find_subprog(env, target_insn);
    if (subprog < 0) {
        verbose(env, "verifier bug. No program starts at insn %d\n", target_insn);
        return -EFAULT;
    }
    bpf_func_state* caller = state->frame[state->curframe];
    int err = btf_check_subprog_call(env, subprog, caller->regs);
    if (err == -EFAULT)
        return err;

    // The body of a global function is not entered from here, so a prototype mismatch of any kind
    // is fatal. For a static function only -EFAULT is, since its body is walked with the real
    // arguments.
    if (subprog_is_global(env, subprog)) {
        // Checked by itself for any arguments its prototype allows.
        if (err) {
            verbose(env, "Caller passes invalid args into func#%d\n", subprog);
            return err;
        }
        if (env->log.level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2))
            verbose(env, "Func#%d is global and valid. Skipping.\n", subprog);
        // The flag was gathered by the control-flow walk and stands in for walking the body at
        // this call.
        if (env->subprog_info[subprog].changes_pkt_data)
            clear_all_pkt_pointers(env);
        clear_caller_saved_regs(env, caller->regs);
        // Must follow the clearing, which leaves R0 uninitialized. The result is a number about
        // which nothing is known.
        mark_reg_unknown(env, caller->regs, BPF_REG_0);
        caller->regs[BPF_REG_0].subreg_def = DEF_NOT_SUBREG;
        return 0;
    }

    // Reads *insn_idx as the callsite, so it has to run before the index is redirected. That index
    // is set one short of the callee's start, 19 for a start of 20, as the walk steps forward by
    // one.
    err = setup_func_entry(env, subprog, *insn_idx, set_callee_state, state);
    if (err)
        return err;
    // Must come after the frame setup, which copies R1 to R5 from these registers.
    clear_caller_saved_regs(env, caller->regs);
    // The walk goes on at the callee's first instruction.
    *insn_idx = int(env->subprog_info[subprog].start) - 1;
    if (env->log.level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2)) {
        verbose(env, "caller:\n");
        print_verifier_state(env, caller, true);
        verbose(env, "callee:\n");
        print_verifier_state(env, state->frame[state->curframe], true);
    }
    return 0;
}

int prepare_func_exit(bpf_verifier_env* env, int* insn_idx)
{
    // Needs at least two frames, since the caller is taken from curframe - 1. An ordinary return
    // resumes after the call and a callback's at the call: for callsite 12, that is 13 and 12.
    bpf_verifier_state* state = env->cur_state;
    bpf_func_state* callee = state->frame[state->curframe];
    bpf_reg_state* r0 = &callee->regs[BPF_REG_0];

    // The callee's stack goes away with its frame. The test is on the type alone, so a pointer
    // into a caller's stack is refused too.
    if (r0->type == PTR_TO_STACK) {
        verbose(env, "cannot return stack pointer to the caller\n");
        return -EINVAL;
    }
    bpf_func_state* caller = state->frame[state->curframe - 1];
    // Kept in a local because it is needed again after the callee has been freed.
    bool in_callback_fn = callee->in_callback_fn;
    if (in_callback_fn) {
        tnum range = callee->callback_ret_range;
        if (r0->type != SCALAR_VALUE) {
            verbose(env, "R0 not a scalar value\n");
            return -EACCES;
        }
        // The value decides whether the rounds go on: it must be exact.
        int err = mark_reg_read(env, r0, r0->parent, REG_LIVE_READ64);
        if (!err)
            err = mark_chain_precision(env, BPF_REG_0);
        if (err)
            return err;
        // With a range of 0 to 1, an R0 known to be 0 or 1 passes, even if which one is unknown;
        // one that may be 2 is refused.
        if (!tnum_in(range, r0->var_off)) {
            verbose_invalid_scalar(env, r0, &range, "callback return", "R0");
            return -EINVAL;
        }
        if (!env->insn_aux_data[callee->callsite].calls_callback) {
            verbose(env, "BUG: in callback at %d, callsite %d !calls_callback\n", *insn_idx, callee->callsite);
            return -EFAULT;
        }
    } else {
        // Only an ordinary call hands R0 over. A callback's result goes to the helper, so the
        // caller's R0 is left alone.
        caller->regs[BPF_REG_0] = *r0;
        // References acquired or released in the callee are the caller's.
        int err = copy_reference_state(caller, callee);
        if (err)
            return err;
    }

    // A callback returns to its call, which is examined again.
    *insn_idx = in_callback_fn ? callee->callsite : callee->callsite + 1;
    if (env->log.level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2)) {
        verbose(env, "returning from callee:\n");
        print_verifier_state(env, callee, true);
        verbose(env, "to caller at %d:\n", *insn_idx);
        print_verifier_state(env, caller, true);
    }
    // Comes after the log output, which still prints the callee. The slot must end up null, or the
    // next setup_func_entry at this depth would report it as already allocated.
    free_func_state(callee);
    state->frame[state->curframe--] = nullptr;

    // Repeated rounds of a callback converge once the imprecise scalars
    // are widened against the state seen at the call before.
    if (in_callback_fn) {
        // The lookup needs the callback's frame gone already, so that this state has the same
        // depth as one seen earlier at the call instruction. Without an earlier state, as on a
        // first round, nothing is widened.
        bpf_verifier_state* prev_st = find_prev_entry(env, state, *insn_idx);
        if (prev_st) {
            int err = widen_imprecise_scalars(env, prev_st, state);
            if (err)
                return err;
        }
    }
    return 0;
}

}  // namespace orvek
