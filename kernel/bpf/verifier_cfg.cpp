// Subprograms and the control-flow check: subprogram discovery, jump
// ranges, the iterative depth-first walk with its marks, and the stack
// depth of call chains.
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/kernel.h>
#include <orvek/slab.h>
#include <orvek/sort.h>
#include <orvek/vmalloc.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// Marks of the control-flow walk.
constexpr int DISCOVERED = 0x10;
constexpr int EXPLORED = 0x20;
constexpr int FALLTHROUGH = 1;
constexpr int BRANCH = 2;

// Results of one step of the walk.
constexpr int DONE_EXPLORING = 0;
constexpr int KEEP_EXPLORING = 1;

int cmp_subprogs(const void* a, const void* b)
{
    return int(static_cast<const bpf_subprog_info*>(a)->start) - int(static_cast<const bpf_subprog_info*>(b)->start);
}

bool is_ld_imm64(const bpf_insn* insn) { return insn->code == (BPF_LD | BPF_IMM | BPF_DW); }

// Whether the kfunc of a call carries the iterator-next flag. kfuncs are
// found through the kernel's BTF, which this image does not carry; a call
// by module BTF (off not 0) has no module BTF to name it either.
bool kfunc_is_iter_next(const bpf_verifier_env* env, const bpf_insn* insn)
{
    btf* kbtf = bpf_get_btf_kestrum();
    if (insn->off || !kbtf || IS_ERR(kbtf))
        return false;
    const u32* flags = btf_kfunc_id_set_contains(kbtf, u32(insn->imm), env->prog);
    return flags && (*flags & KF_ITER_NEXT);
}

// The red-black-tree add kfunc is a synchronous callback caller; its id
// comes from the kernel's BTF (none without one).
bool kfunc_is_rbtree_add(const bpf_insn* insn) { return is_rbtree_add_kfunc_call(insn); }

// The stack a frame of the subprogram takes in a call chain: its own depth,
// at least one byte, in 32-byte steps.
int frame_stack(const bpf_subprog_info& sp) { return int(ALIGN(max<u32>(sp.stack_depth, 1), 32u)); }

void mark_prune_point(bpf_verifier_env* env, int idx) { env->insn_aux_data[idx].prune_point = true; }
void mark_jmp_point(bpf_verifier_env* env, int idx) { env->insn_aux_data[idx].jmp_point = true; }
void mark_force_checkpoint(bpf_verifier_env* env, int idx) { env->insn_aux_data[idx].force_checkpoint = true; }
void mark_calls_callback(bpf_verifier_env* env, int idx) { env->insn_aux_data[idx].calls_callback = true; }

// Follows edge e from t to w: DONE_EXPLORING, KEEP_EXPLORING (w pushed) or
// an error.
int push_insn(bpf_verifier_env* env, int t, int w, int e)
{
    int* insn_state = env->cfg_insn_state;
    int* insn_stack = env->cfg_insn_stack;

    if (e == FALLTHROUGH && insn_state[t] >= (DISCOVERED | FALLTHROUGH))
        return DONE_EXPLORING;
    if (e == BRANCH && insn_state[t] >= (DISCOVERED | BRANCH))
        return DONE_EXPLORING;

    if (w < 0 || u32(w) >= env->prog->len) {
        verbose_linfo(env, u32(t), "%d: ", t);
        verbose(env, "jump out of range from insn %d to %d\n", t, w);
        return -EINVAL;
    }

    if (e == BRANCH) {
        // Each branch target starts a path the walk may prune at.
        mark_prune_point(env, w);
        mark_jmp_point(env, w);
    }

    if (insn_state[w] == 0) {
        // A tree edge.
        insn_state[t] = DISCOVERED | e;
        insn_state[w] = DISCOVERED;
        if (u32(env->cfg_stack_top) >= env->prog->len)
            return -E2BIG;
        insn_stack[env->cfg_stack_top++] = w;
        return KEEP_EXPLORING;
    }
    if ((insn_state[w] & 0xf0) == DISCOVERED) {
        // A back edge: a loop.
        if (env->bpf_capable)
            return DONE_EXPLORING;
        verbose_linfo(env, u32(t), "%d: ", t);
        verbose_linfo(env, u32(w), "%d: ", w);
        verbose(env, "back-edge from insn %d to %d\n", t, w);
        return -EINVAL;
    }
    if (insn_state[w] == EXPLORED) {
        // A forward or cross edge.
        insn_state[t] = DISCOVERED | e;
        return DONE_EXPLORING;
    }
    verbose(env, "insn state internal bug\n");
    return -EFAULT;
}

int visit_func_call_insn(bpf_verifier_env* env, int t, bool visit_callee)
{
    const bpf_insn* insn = env->prog->insnsi + t;
    int insn_sz = is_ld_imm64(insn) ? 2 : 1;

    int ret = push_insn(env, t, t + insn_sz, FALLTHROUGH);
    if (ret)
        return ret;

    // Returning from the callee is a non-linear step: the walk may prune and
    // must record history at the instruction after the call.
    mark_prune_point(env, t + insn_sz);
    mark_jmp_point(env, t + insn_sz);

    if (visit_callee) {
        int w = t + insn->imm + 1;
        mark_prune_point(env, t);
        bpf_subprog_info* caller = find_containing_subprog(env, t);
        bpf_subprog_info* callee = find_containing_subprog(env, w);
        if (caller && callee)
            caller->changes_pkt_data |= callee->changes_pkt_data;
        ret = push_insn(env, t, w, BRANCH);
    }
    return ret;
}

// One step of the walk at instruction t.
int visit_insn(bpf_verifier_env* env, int t)
{
    const bpf_insn* insn = &env->prog->insnsi[t];

    if (bpf_pseudo_func(insn))
        return visit_func_call_insn(env, t, true);

    // Anything that is no jump falls through.
    if (BPF_CLASS(insn->code) != BPF_JMP && BPF_CLASS(insn->code) != BPF_JMP32) {
        int insn_sz = is_ld_imm64(insn) ? 2 : 1;
        return push_insn(env, t, t + insn_sz, FALLTHROUGH);
    }

    switch (BPF_OP(insn->code)) {
    case BPF_EXIT:
        return DONE_EXPLORING;

    case BPF_CALL:
        if (bpf_helper_call(insn) && insn->imm == BPF_FUNC_timer_set_callback)
            // The timer callback's registration is where an asynchronous
            // state would be compared; keep it a prune point.
            mark_prune_point(env, t);
        if (is_sync_callback_calling_insn(insn)) {
            mark_calls_callback(env, t);
            mark_force_checkpoint(env, t);
            mark_prune_point(env, t);
            mark_jmp_point(env, t);
        }
        if (bpf_helper_call(insn) && bpf_helper_changes_pkt_data(u32(insn->imm))) {
            bpf_subprog_info* sp = find_containing_subprog(env, t);
            if (sp)
                sp->changes_pkt_data = true;
        }
        if (bpf_pseudo_kfunc_call(insn) && kfunc_is_iter_next(env, insn)) {
            mark_prune_point(env, t);
            // An iterator's next call compares states every time round, so
            // its loop ends when a state repeats.
            mark_force_checkpoint(env, t);
        }
        return visit_func_call_insn(env, t, insn->src_reg == BPF_PSEUDO_CALL);

    case BPF_JA: {
        if (BPF_SRC(insn->code) != BPF_K)
            return -EINVAL;
        int off = BPF_CLASS(insn->code) == BPF_JMP ? insn->off : insn->imm;
        int ret = push_insn(env, t, t + off + 1, FALLTHROUGH);
        if (ret)
            return ret;
        mark_prune_point(env, t + off + 1);
        mark_jmp_point(env, t + off + 1);
        return ret;
    }

    default:
        // A conditional jump.
        mark_prune_point(env, t);
        int ret = push_insn(env, t, t + 1, FALLTHROUGH);
        if (ret)
            return ret;
        return push_insn(env, t, t + insn->off + 1, BRANCH);
    }
}

// The depth-first walk of one call chain from subprogram idx, adding up
// the frames' stack; with report, refusals are logged.
int stack_depth_walk(bpf_verifier_env* env, int idx, bool report)
{
    bpf_subprog_info* subprog = env->subprog_info;
    const bpf_insn* insn = env->prog->insnsi;
    int depth = 0, frame = 0, i, subprog_end;
    bool tail_call_reachable = false;
    int ret_insn[MAX_CALL_FRAMES];
    int ret_prog[MAX_CALL_FRAMES];

    i = int(subprog[idx].start);
process_func:
    // A tail call reuses the caller's stack; after 256 bytes of callers'
    // frames the combined size could pass the interpreter's stack.
    if (idx && subprog[idx].has_tail_call && depth >= 256) {
        if (report)
            verbose(env, "tail_calls are not allowed when call stack of previous frames is %d bytes. Too large\n",
                    depth);
        return -EACCES;
    }
    depth += frame_stack(subprog[idx]);
    if (depth > MAX_BPF_STACK) {
        if (report)
            verbose(env, "combined stack size of %d calls is %d. Too large\n", frame + 1, depth);
        return -EACCES;
    }
continue_func:
    subprog_end = int(subprog[idx + 1].start);
    for (; i < subprog_end; i++) {
        if (!bpf_pseudo_call(insn + i) && !bpf_pseudo_func(insn + i))
            continue;
        ret_insn[frame] = i + 1;
        ret_prog[frame] = idx;

        int next_insn = i + insn[i].imm + 1;
        int sidx = find_subprog(env, next_insn);
        if (sidx < 0) {
            WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", next_insn);
            return -EFAULT;
        }
        if (subprog[sidx].is_async_cb) {
            if (subprog[sidx].has_tail_call) {
                if (report)
                    verbose(env, "verifier bug. subprog has tail_call and async cb\n");
                return -EFAULT;
            }
            // An asynchronous callback runs on a stack of its own.
            if (!bpf_pseudo_call(insn + i))
                continue;
        }
        i = next_insn;
        idx = sidx;
        if (subprog[idx].has_tail_call)
            tail_call_reachable = true;
        frame++;
        if (frame >= MAX_CALL_FRAMES) {
            if (report)
                verbose(env, "the call stack of %d frames is too deep !\n", frame);
            return -E2BIG;
        }
        goto process_func;
    }
    // The end of a subprogram: every frame below it can reach the tail call.
    if (tail_call_reachable)
        for (int j = 0; j < frame; j++)
            subprog[ret_prog[j]].tail_call_reachable = true;
    if (subprog[0].tail_call_reachable)
        env->prog->aux->tail_call_reachable = true;
    if (frame == 0)
        return 0;
    depth -= frame_stack(subprog[idx]);
    frame--;
    i = ret_insn[frame];
    idx = ret_prog[frame];
    goto continue_func;
}

}  // namespace

int add_subprog(bpf_verifier_env* env, int off)
{
    u32 insn_cnt = env->prog->len;
    if (off < 0 || u32(off) >= insn_cnt) {
        verbose(env, "call to invalid destination\n");
        return -EINVAL;
    }
    int ret = find_subprog(env, off);
    if (ret >= 0)
        return ret;
    if (env->subprog_cnt >= BPF_MAX_SUBPROGS) {
        verbose(env, "too many subprograms\n");
        return -E2BIG;
    }
    // The record is filled before the sort, which may move it.
    env->subprog_info[env->subprog_cnt++] = bpf_subprog_info{.start = u32(off)};
    sort(env->subprog_info, env->subprog_cnt, sizeof(env->subprog_info[0]), cmp_subprogs, nullptr);
    return int(env->subprog_cnt) - 1;
}

bpf_subprog_info* find_containing_subprog(bpf_verifier_env* env, int off)
{
    if (off < 0 || u32(off) >= env->prog->len || !env->subprog_cnt)
        return nullptr;
    int l = 0, r = int(env->subprog_cnt) - 1;
    while (l < r) {
        int m = l + (r - l + 1) / 2;
        if (int(env->subprog_info[m].start) <= off)
            l = m;
        else
            r = m - 1;
    }
    return &env->subprog_info[l];
}

int find_subprog(bpf_verifier_env* env, int off)
{
    bpf_subprog_info* p = find_containing_subprog(env, off);
    if (!p || int(p->start) != off)
        return -ENOENT;
    return int(p - env->subprog_info);
}

int add_subprog_and_kfunc(bpf_verifier_env* env)
{
    int ret = add_subprog(env, 0);
    if (ret < 0)
        return ret;

    const bpf_insn* insn = env->prog->insnsi;
    u32 insn_cnt = env->prog->len;
    for (u32 i = 0; i < insn_cnt; i++, insn++) {
        if (!bpf_pseudo_func(insn) && !bpf_pseudo_call(insn) && !bpf_pseudo_kfunc_call(insn))
            continue;
        if (!env->bpf_capable) {
            verbose(env, "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n");
            return -EPERM;
        }
        if (bpf_pseudo_func(insn) || bpf_pseudo_call(insn))
            ret = add_subprog(env, int(i) + insn->imm + 1);
        else
            ret = add_kfunc_call(env, u32(insn->imm), insn->off);
        if (ret < 0)
            return ret;
    }

    // The sentinel: the end of the last subprogram.
    env->subprog_info[env->subprog_cnt].start = insn_cnt;

    if (env->log.level & BPF_LOG_LEVEL2)
        for (u32 i = 0; i < env->subprog_cnt; i++)
            verbose(env, "func#%u @%u\n", i, env->subprog_info[i].start);
    return 0;
}

int check_subprogs(bpf_verifier_env* env)
{
    bpf_subprog_info* subprog = env->subprog_info;
    const bpf_insn* insn = env->prog->insnsi;
    int insn_cnt = int(env->prog->len);
    int cur_subprog = 0;
    int subprog_start = int(subprog[0].start);
    int subprog_end = int(subprog[1].start);

    for (int i = 0; i < insn_cnt; i++) {
        u8 code = insn[i].code;
        if (bpf_helper_call(insn + i) && insn[i].imm == BPF_FUNC_tail_call) {
            subprog[cur_subprog].has_tail_call = true;
            subprog[cur_subprog].tail_call_reachable = true;
        }
        if (BPF_CLASS(code) == BPF_LD && (BPF_MODE(code) == BPF_ABS || BPF_MODE(code) == BPF_IND))
            subprog[cur_subprog].has_ld_abs = true;
        if (BPF_CLASS(code) == BPF_JMP || BPF_CLASS(code) == BPF_JMP32) {
            if (BPF_OP(code) != BPF_EXIT && BPF_OP(code) != BPF_CALL) {
                int off = code == (BPF_JMP32 | BPF_JA) ? i + insn[i].imm + 1 : i + insn[i].off + 1;
                if (off < subprog_start || off >= subprog_end) {
                    verbose(env, "jump out of range from insn %d to %d\n", i, off);
                    return -EINVAL;
                }
            }
        }
        if (i == subprog_end - 1) {
            // A subprogram may not fall into the next one.
            if (code != (BPF_JMP | BPF_EXIT) && code != (BPF_JMP | BPF_JA) && code != (BPF_JMP32 | BPF_JA)) {
                verbose(env, "last insn is not an exit or jmp\n");
                return -EINVAL;
            }
            subprog_start = subprog_end;
            cur_subprog++;
            if (u32(cur_subprog) < env->subprog_cnt)
                subprog_end = int(subprog[cur_subprog + 1].start);
        }
    }
    return 0;
}

int check_cfg(bpf_verifier_env* env)
{
    int insn_cnt = int(env->prog->len);
    int ret = 0;

    int* insn_state = env->cfg_insn_state =
        static_cast<int*>(kvzalloc(size_t(insn_cnt) * sizeof(int), GFP_KERNEL));
    if (!insn_state)
        return -ENOMEM;
    int* insn_stack = env->cfg_insn_stack = static_cast<int*>(kvzalloc(size_t(insn_cnt) * sizeof(int), GFP_KERNEL));
    if (!insn_stack) {
        kvfree(insn_state);
        env->cfg_insn_state = nullptr;
        return -ENOMEM;
    }

    insn_state[0] = DISCOVERED;
    insn_stack[0] = 0;
    env->cfg_stack_top = 1;
    while (env->cfg_stack_top > 0) {
        int t = insn_stack[env->cfg_stack_top - 1];
        ret = visit_insn(env, t);
        if (ret == DONE_EXPLORING) {
            insn_state[t] = EXPLORED;
            env->cfg_stack_top--;
        } else if (ret == KEEP_EXPLORING) {
            continue;
        } else if (ret < 0) {
            goto err_free;
        } else {
            verbose(env, "visit_insn internal bug\n");
            ret = -EFAULT;
            goto err_free;
        }
    }
    if (env->cfg_stack_top < 0) {
        verbose(env, "pop stack internal bug\n");
        ret = -EFAULT;
        goto err_free;
    }

    for (int i = 0; i < insn_cnt; i++) {
        const bpf_insn* insn = &env->prog->insnsi[i];
        if (insn_state[i] != EXPLORED) {
            verbose(env, "unreachable insn %d\n", i);
            ret = -EINVAL;
            goto err_free;
        }
        if (is_ld_imm64(insn)) {
            if (i + 1 < insn_cnt && insn_state[i + 1] != 0) {
                verbose(env, "jump into the middle of ldimm64 insn %d\n", i);
                ret = -EINVAL;
                goto err_free;
            }
            i++;  // the second slot
        }
    }
    ret = 0;
    env->prog->aux->changes_pkt_data = env->subprog_info[0].changes_pkt_data;

err_free:
    kvfree(insn_state);
    kvfree(insn_stack);
    env->cfg_insn_state = env->cfg_insn_stack = nullptr;
    return ret;
}

int check_max_stack_depth_subprog(bpf_verifier_env* env, int idx) { return stack_depth_walk(env, idx, true); }

int check_max_stack_depth(bpf_verifier_env* env)
{
    for (u32 i = 0; i < env->subprog_cnt; i++) {
        if (i && !env->subprog_info[i].is_async_cb)
            continue;
        int ret = check_max_stack_depth_subprog(env, int(i));
        if (ret < 0)
            return ret;
    }
    return 0;
}

bool stack_depth_fits(bpf_verifier_env* env)
{
    for (u32 i = 0; i < env->subprog_cnt; i++) {
        if (i && !env->subprog_info[i].is_async_cb)
            continue;
        if (stack_depth_walk(env, int(i), false) < 0)
            return false;
    }
    return true;
}

bool is_sync_callback_calling_insn(const bpf_insn* insn)
{
    if (bpf_helper_call(insn))
        return insn->imm == BPF_FUNC_for_each_map_elem || insn->imm == BPF_FUNC_find_vma ||
               insn->imm == BPF_FUNC_loop || insn->imm == BPF_FUNC_user_ringbuf_drain;
    return bpf_pseudo_kfunc_call(insn) && kfunc_is_rbtree_add(insn);
}

}  // namespace orvek
