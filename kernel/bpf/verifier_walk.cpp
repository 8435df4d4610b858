// The main instruction walk: one complete walk from a subprogram with the
// instruction budget, the class checks, legacy packet loads, atomics and
// the exit rules of each program type; the walks of the global functions
// and of the main program.
//
// The walk interprets every instruction on the current state and follows
// every path: the branch not taken at a conditional jump is pushed and
// explored after the current path ends at an exit or is pruned at a
// checkpoint. The per-class checks of memory, helpers, calls and
// arithmetic live with their own parts; this file dispatches to them and
// checks the reserved fields they do not.
#include <orvek/bpf_abi.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/wait.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// The level is a set of bits, so either of the two is enough; this guards the per-instruction log,
// while the state dumps at path starts need BPF_LOG_LEVEL2 itself.
bool log_verbose(const bpf_verifier_env* env) { return env->log.level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2); }

int check_reg_arg(bpf_verifier_env* env, u32 regno, int t) { return __check_reg_arg(env, cur_regs(env), regno, t); }

// Compares the base type, so a pointer that carries extra type flags falls in the same class as
// the plain one. check_atomic uses the answer to refuse the destination.
bool is_ctx_or_pkt_or_sock(u32 type)
{
    switch (base_type(type)) {
    case PTR_TO_CTX:
    case PTR_TO_PACKET:
    case PTR_TO_PACKET_META:
    case PTR_TO_FLOW_KEYS:
    case PTR_TO_SOCKET:
    case PTR_TO_SOCK_COMMON:
    case PTR_TO_TCP_SOCK:
    case PTR_TO_XDP_SOCK:
        return true;
    default:
        return false;
    }
}

// Validates the opcode and size first, then the registers, then the memory. The source operands
// must be tested before the fetch target is marked as written: the fetch may overwrite src_reg or
// R0, and after that their old types could no longer be tested for leaked pointers.
int check_atomic(bpf_verifier_env* env, int insn_idx, const bpf_insn* insn)
{
    switch (insn->imm) {
    case BPF_ADD:
    case BPF_ADD | BPF_FETCH:
    case BPF_AND:
    case BPF_AND | BPF_FETCH:
    case BPF_OR:
    case BPF_OR | BPF_FETCH:
    case BPF_XOR:
    case BPF_XOR | BPF_FETCH:
    case BPF_XCHG:
    case BPF_CMPXCHG:
        break;
    default:
        verbose(env, "BPF_ATOMIC uses invalid atomic opcode %02x\n", insn->imm);
        return -EINVAL;
    }
    if (BPF_SIZE(insn->code) != BPF_W && BPF_SIZE(insn->code) != BPF_DW) {
        verbose(env, "invalid atomic operand size\n");
        return -EINVAL;
    }
    int err = check_reg_arg(env, insn->src_reg, SRC_OP);
    if (err)
        return err;
    err = check_reg_arg(env, insn->dst_reg, SRC_OP);
    if (err)
        return err;
    bpf_reg_state* regs = cur_regs(env);
    // Compare-and-exchange has a third, implicit operand: R0 holds the expected value. It must be
    // readable, and without allow_ptr_leaks it must be a scalar, like the source register.
    if (insn->imm == BPF_CMPXCHG) {
        err = check_reg_arg(env, BPF_REG_0, SRC_OP);
        if (err)
            return err;
        if (!env->allow_ptr_leaks && regs[BPF_REG_0].type != SCALAR_VALUE) {
            verbose(env, "R%d leaks addr into mem\n", BPF_REG_0);
            return -EACCES;
        }
    }
    if (!env->allow_ptr_leaks && regs[insn->src_reg].type != SCALAR_VALUE) {
        verbose(env, "R%d leaks addr into mem\n", insn->src_reg);
        return -EACCES;
    }
    if (is_ctx_or_pkt_or_sock(regs[insn->dst_reg].type)) {
        verbose(env, "BPF_ATOMIC stores into R%d %s is not allowed\n", insn->dst_reg,
                reg_type_str(env, regs[insn->dst_reg].type));
        return -EACCES;
    }
    int load_reg = -1;
    // The exchange and compare-exchange opcodes contain the fetch bit themselves, so they come
    // through here too. A fetching add with src_reg R2 puts the old value in R2, while BPF_CMPXCHG
    // puts it in R0. Without the bit load_reg stays -1 and no register is filled.
    if (insn->imm & BPF_FETCH) {
        load_reg = insn->imm == BPF_CMPXCHG ? int(BPF_REG_0) : int(insn->src_reg);
        err = check_reg_arg(env, u32(load_reg), DST_OP);
        if (err)
            return err;
    }
    // The old value is read, possibly into a register, then the new one
    // written.
    err = check_mem_access(env, insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_READ, -1, true, false);
    // The first read checks the access with no register to fill. This second one repeats it with
    // load_reg, so that the register takes on the state of a value loaded from that memory.
    if (!err && load_reg >= 0)
        err = check_mem_access(env, insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_READ, load_reg,
                               true, false);
    if (!err)
        err = check_mem_access(env, insn_idx, insn->dst_reg, insn->off, BPF_SIZE(insn->code), BPF_WRITE, -1, true,
                               false);
    return err;
}

// Legacy packet loads. In a called function the load may also end the
// function with 0, so both outcomes are explored.
int check_ld_abs(bpf_verifier_env* env, const bpf_insn* insn, bool* returned)
{
    u32 type = resolve_prog_type(env->prog);
    u8 mode = BPF_MODE(insn->code);
    if (type == BPF_PROG_TYPE_EXT ||
        (type != BPF_PROG_TYPE_SOCKET_FILTER && type != BPF_PROG_TYPE_SCHED_CLS &&
         type != BPF_PROG_TYPE_SCHED_ACT)) {
        verbose(env, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
        return -EINVAL;
    }
    // The load is later expanded by the program type's own gen_ld_abs, so a type without one
    // cannot accept these instructions.
    if (!env->ops || !env->ops->gen_ld_abs) {
        verbose(env, "bpf verifier is misconfigured\n");
        return -EINVAL;
    }
    if (insn->dst_reg != BPF_REG_0 || insn->off != 0 || BPF_SIZE(insn->code) == BPF_DW ||
        (mode == BPF_ABS && insn->src_reg != BPF_REG_0)) {
        verbose(env, "BPF_LD_[ABS|IND] uses reserved fields\n");
        return -EINVAL;
    }
    // R6 is an implicit operand of both load forms. It is tested for being readable here and for
    // holding the context pointer further down.
    int err = check_reg_arg(env, BPF_REG_6, SRC_OP);
    if (err)
        return err;
    // The load may leave the function by itself, with no BPF_EXIT for the walk to check.
    // References, a held lock and an open RCU section are therefore refused here, before the state
    // is changed.
    err = check_reference_leak(env);
    if (err) {
        verbose(env, "BPF_LD_[ABS|IND] cannot be mixed with socket references\n");
        return err;
    }
    if (env->cur_state->active_lock_ptr) {
        verbose(env, "BPF_LD_[ABS|IND] cannot be used inside bpf_spin_lock-ed region\n");
        return -EINVAL;
    }
    if (env->cur_state->active_rcu_lock) {
        verbose(env, "BPF_LD_[ABS|IND] cannot be used inside bpf_rcu_read_lock-ed region\n");
        return -EINVAL;
    }
    bpf_reg_state* regs = cur_regs(env);
    if (regs[BPF_REG_6].type != PTR_TO_CTX) {
        verbose(env, "at the time of BPF_LD_ABS|IND R6 != pointer to skb\n");
        return -EINVAL;
    }
    // The index register may be one of R1 to R5, so it has to be read before the loop below wipes
    // them.
    if (mode == BPF_IND) {
        err = check_reg_arg(env, insn->src_reg, SRC_OP);
        if (err)
            return err;
    }
    err = __check_ptr_off_reg(env, &regs[BPF_REG_6], BPF_REG_6, false);
    if (err)
        return err;
    // The helper behind the load clobbers the argument registers.
    for (u32 i = BPF_REG_0; i <= BPF_REG_5; i++) {
        mark_reg_not_init(env, regs, i);
        check_reg_arg(env, i, DST_OP_NO_MARK);
    }
    mark_reg_unknown(env, regs, BPF_REG_0);
    // The definition point is kept as the index plus one, so a load at index 7 records 8 and one
    // at index 0 still records a non-zero value.
    regs[BPF_REG_0].subreg_def = s32(env->insn_idx + 1);

    // Frame 0 skips this block and simply goes on to the next instruction with R0 unknown.
    if (env->cur_state->curframe) {
        // One path goes on after the load; this one leaves the function
        // with 0, as a failed load does.
        env->scratched_regs |= 1u << BPF_REG_0;
        // The waiting branch has to be pushed while R0 is still unknown. Pushed after the zeroing
        // below, it would continue as if the load had always given 0. For a load at index 7 it
        // resumes at index 8.
        if (!push_stack(env, int(env->insn_idx) + 1, int(env->insn_idx), false))
            return -EFAULT;
        __mark_reg_known_zero(&cur_regs(env)[BPF_REG_0]);
        cur_regs(env)[BPF_REG_0].type = SCALAR_VALUE;
        int idx = int(env->insn_idx);
        err = prepare_func_exit(env, &idx);
        if (err)
            return err;
        // prepare_func_exit has chosen where the caller goes on, and the current frame is now the
        // caller's. The flag tells do_check to use this index as it stands, without adding one.
        env->insn_idx = u32(idx);
        *returned = true;
    }
    return 0;
}

// Handles the two-slot load of a 64-bit value. Here env->insn_idx still names the first slot,
// which is the one whose aux data is read; do_check steps over the second slot after success. Both
// slots must lie inside the program, since insn[1] is read directly.
int check_ld_imm(bpf_verifier_env* env, const bpf_insn* insn)
{
    if (BPF_SIZE(insn->code) != BPF_DW) {
        verbose(env, "invalid BPF_LD_IMM insn\n");
        return -EINVAL;
    }
    if (insn->off != 0) {
        verbose(env, "BPF_LD_IMM64 uses reserved fields\n");
        return -EINVAL;
    }
    int err = check_reg_arg(env, insn->dst_reg, DST_OP);
    if (err)
        return err;
    bpf_reg_state* regs = cur_regs(env);
    bpf_reg_state* dst = &regs[insn->dst_reg];
    if (insn->src_reg == 0) {
        // The low half comes from the first slot and the high half from the second. The cast to
        // u32 stops sign extension: halves of -1 and 0 give 0xffffffff, where a plain widening of
        // -1 would set all the upper bits too.
        u64 imm = u64(u32(insn[0].imm)) | (u64(u32(insn[1].imm)) << 32);
        dst->type = SCALAR_VALUE;
        __mark_reg_known(dst, imm);
        return 0;
    }
    // Every other kind yields a pointer.
    mark_reg_known_zero(env, regs, insn->dst_reg);
    bpf_insn_aux_data* aux = &env->insn_aux_data[env->insn_idx];

    if (insn->src_reg == BPF_PSEUDO_BTF_ID) {
        // The type and its details were stored in the aux data before the walk. Memory needs its
        // size for later bounds checks and a BTF pointer needs its type identity; other base types
        // are refused.
        dst->type = aux->btf_var.reg_type;
        switch (base_type(dst->type)) {
        case PTR_TO_MEM:
            dst->mem_size = aux->btf_var.mem_size;
            break;
        case PTR_TO_BTF_ID:
            dst->btf = aux->btf_var.btf;
            dst->btf_id = aux->btf_var.btf_id;
            break;
        default:
            verbose(env, "bpf verifier is misconfigured\n");
            return -EFAULT;
        }
        return 0;
    }
    if (insn->src_reg == BPF_PSEUDO_FUNC) {
        bpf_prog_aux* paux = env->prog->aux;
        // The immediate counts from the instruction after this one: at index 5 with an immediate
        // of 10 the callback must start at index 16. A target that is not the start of a
        // subprogram gives a negative number.
        int subprogno = find_subprog(env, int(env->insn_idx) + insn->imm + 1);
        if (!paux->func_info) {
            verbose(env, "missing btf func_info\n");
            return -EINVAL;
        }
        // The sign is tested first, because a negative number must not be used to index
        // func_info_aux.
        if (subprogno < 0 || paux->func_info_aux[subprogno].linkage != BTF_FUNC_STATIC) {
            verbose(env, "callback function not static\n");
            return -EINVAL;
        }
        if (subprogno == 0) {
            verbose(env, "callback function cannot be the main program\n");
            return -EINVAL;
        }
        dst->type = PTR_TO_FUNC;
        dst->subprogno = u32(subprogno);
        return 0;
    }
    // The kinds left all refer to a map, named by its position in used_maps.
    bpf_map* map = env->used_maps[aux->map_index];
    dst->map_ptr = map;
    if (insn->src_reg == BPF_PSEUDO_MAP_VALUE || insn->src_reg == BPF_PSEUDO_MAP_IDX_VALUE) {
        dst->type = PTR_TO_MAP_VALUE;
        // The position inside the value is a constant, so it goes into the fixed offset, while the
        // variable part stays zero from the marking above.
        dst->off = s32(aux->map_off);
        // A direct value address names no key, so it is meant for maps with a single entry. The
        // warning does not stop the walk.
        WARN_ON_ONCE(map->max_entries != 1);
    } else if (insn->src_reg == BPF_PSEUDO_MAP_FD || insn->src_reg == BPF_PSEUDO_MAP_IDX) {
        dst->type = CONST_PTR_TO_MAP;
    } else {
        verbose(env, "bpf verifier is misconfigured\n");
        return -EINVAL;
    }
    return 0;
}

// The return value at the exit of frame 0.
int check_return_code(bpf_verifier_env* env)
{
    const bpf_prog* prog = env->prog;
    bpf_func_state* frame = env->cur_state->frame[0];
    bool is_subprog = frame->subprogno != 0;
    u32 type = resolve_prog_type(prog);

    // This comes before R0 is touched, since a program for a member without a return value need
    // not have written R0 at all.
    if (!is_subprog && type == BPF_PROG_TYPE_STRUCT_OPS && prog->aux->attach_func_proto &&
        !prog->aux->attach_func_proto->type)
        return 0;  // the hooked member returns nothing

    int err = check_reg_arg(env, BPF_REG_0, SRC_OP);
    if (err)
        return err;
    bpf_reg_state* reg = &cur_regs(env)[BPF_REG_0];
    if (!env->allow_ptr_leaks && reg->type != SCALAR_VALUE) {
        verbose(env, "R0 leaks addr as return value\n");
        return -EACCES;
    }
    // Has to come before the subprogram test: a callback frame that also counts as a subprogram
    // would otherwise be let through with an arbitrary scalar.
    if (frame->in_async_callback_fn) {
        if (reg->type != SCALAR_VALUE) {
            verbose(env, "In async callback the register R0 is not a known value (%s)\n",
                    reg_type_str(env, reg->type));
            return -EINVAL;
        }
        tnum range = tnum_const(0);
        if (!tnum_in(range, reg->var_off)) {
            verbose_invalid_scalar(env, reg, &range, "async callback", "R0");
            return -EINVAL;
        }
        return 0;
    }
    // A global function may return whatever scalar it likes. Pointers are refused even when
    // allow_ptr_leaks is set.
    if (is_subprog) {
        if (reg->type != SCALAR_VALUE) {
            verbose(env, "At subprogram exit the register R0 is not a scalar value (%s)\n",
                    reg_type_str(env, reg->type));
            return -EINVAL;
        }
        return 0;
    }
    switch (type) {
    case BPF_PROG_TYPE_SOCK_OPS:
    case BPF_PROG_TYPE_SK_LOOKUP:
    case BPF_PROG_TYPE_NETFILTER: {
        if (reg->type != SCALAR_VALUE) {
            verbose(env, "At program exit the register R0 is not a known value (%s)\n",
                    reg_type_str(env, reg->type));
            return -EINVAL;
        }
        tnum range = tnum_range(0, 1);
        // tnum_in asks whether the known bits leave no value outside the range. For 0 to 1, a
        // register with just bit 0 unknown passes; one with just bit 1 unknown could be 2 and is
        // refused.
        if (!tnum_in(range, reg->var_off)) {
            verbose_invalid_scalar(env, reg, &range, "program exit", "R0");
            return -EINVAL;
        }
        return 0;
    }
    default:
        return 0;
    }
}

// Sorts a call by src_reg into helper, subprogram or kfunc, after the tests common to all three.
// An offset is accepted just for kfuncs, where it is part of the function's identity.
int check_call(bpf_verifier_env* env, bpf_insn* insn)
{
    if (BPF_SRC(insn->code) != BPF_K ||
        (insn->src_reg != BPF_REG_0 && insn->src_reg != BPF_PSEUDO_CALL &&
         insn->src_reg != BPF_PSEUDO_KFUNC_CALL) ||
        (insn->off != 0 && insn->src_reg != BPF_PSEUDO_KFUNC_CALL) || insn->dst_reg != BPF_REG_0 ||
        BPF_CLASS(insn->code) == BPF_JMP32) {
        verbose(env, "BPF_CALL uses reserved fields\n");
        return -EINVAL;
    }
    // Under a lock only the unlock and the list and tree kfuncs may be
    // called.
    if (env->cur_state->active_lock_ptr && !(insn->src_reg == BPF_REG_0 && insn->imm == BPF_FUNC_spin_unlock) &&
        !is_bpf_graph_api_kfunc_call(insn)) {
        verbose(env, "function calls are not allowed while holding a lock\n");
        return -EINVAL;
    }
    // The checkers move the index through this copy. What they leave must be one short of the next
    // instruction, since do_check adds one after a call.
    int idx = int(env->insn_idx);
    int err;
    if (insn->src_reg == BPF_PSEUDO_CALL)
        err = check_func_call(env, insn, &idx);
    else if (insn->src_reg == BPF_PSEUDO_KFUNC_CALL)
        err = check_kfunc_call(env, insn, &idx);
    else
        err = check_helper_call(env, insn, &idx);
    env->insn_idx = u32(idx);
    if (err)
        return err;
    // Marks R0 as changed, so that the next verbose log line prints its new state.
    env->scratched_regs |= 1u << BPF_REG_0;
    return 0;
}

void print_path_start(bpf_verifier_env* env)
{
    verbose(env, "\nfrom %d to %d%s:", env->prev_insn_idx, env->insn_idx,
            env->cur_state->speculative ? " (speculative execution)" : "");
}

// The instruction loop of one walk.
int do_check(bpf_verifier_env* env)
{
    bool pop_log = !(env->log.level & BPF_LOG_LEVEL2);
    bpf_insn* insns = env->prog->insnsi;
    const u32 insn_cnt = env->prog->len;
    bool print_state = false;
    int prev = -1;

    for (;;) {
        env->cur_hist_ent = nullptr;
        env->prev_insn_idx = u32(prev);
        bool path_ends = false;

        // The index is unsigned, so a jump before the start is caught as well: -1 becomes
        // 4294967295, which is beyond any program length.
        if (env->insn_idx >= insn_cnt) {
            verbose(env, "invalid insn idx %d insn_cnt %d\n", env->insn_idx, insn_cnt);
            return -EFAULT;
        }
        bpf_insn* insn = &insns[env->insn_idx];
        u8 cls = BPF_CLASS(insn->code);

        // The count covers all paths, with an instruction counted again on each visit. Starting a
        // new walk does not reset it, so the global functions and the main program share one
        // budget. Processing exactly the limit is still allowed.
        if (++env->insn_processed > BPF_COMPLEXITY_LIMIT_INSNS) {
            verbose(env, "BPF program is too large. Processed %d insn\n", env->insn_processed);
            return -E2BIG;
        }
        bpf_verifier_state* state = env->cur_state;
        state->last_insn_idx = env->prev_insn_idx;

        // The checkpoint test comes before any effect of the instruction, so states are compared
        // as they stand on arrival. A negative result is an error, 1 ends the path, and anything
        // else lets it go on.
        if (env->insn_aux_data[env->insn_idx].prune_point) {
            int err = is_state_visited(env, int(env->insn_idx));
            if (err < 0)
                return err;
            if (err == 1) {
                // A checkpoint covers this path.
                if (log_verbose(env)) {
                    if (print_state)
                        verbose(env, "\nfrom %d to %d%s: safe\n", env->prev_insn_idx, env->insn_idx,
                                env->cur_state->speculative ? " (speculative execution)" : "");
                    else
                        verbose(env, "%d: safe\n", env->insn_idx);
                }
                path_ends = true;
            }
        }
        if (!path_ends) {
            if (env->insn_aux_data[env->insn_idx].jmp_point) {
                int err = push_jmp_history(env, state, 0, 0);
                if (err)
                    return err;
            }
            // A walk can run for a long time, so it gives up when a signal is pending and offers
            // to reschedule at each instruction it is about to check.
            if (signal_pending(current))
                return -EAGAIN;
            cond_resched();

            if ((env->log.level & BPF_LOG_LEVEL2) && print_state) {
                print_path_start(env);
                print_verifier_state(env, cur_func(env), true);
                print_state = false;
            }
            if (log_verbose(env)) {
                const bpf_insn_cbs cbs = {
                    .cb_print = verbose,
                    .cb_call = disasm_kfunc_name,
                    .cb_imm = nullptr,
                    .private_data = env,
                };
                // Prints just the registers and stack slots touched since the last print, ahead of
                // the instruction that will use them.
                if (env->scratched_regs || env->scratched_stack_slots)
                    print_insn_state(env, cur_func(env));
                verbose_linfo(env, env->insn_idx, "; ");
                env->prev_log_pos = env->log.end_pos;
                verbose(env, "%d: ", env->insn_idx);
                print_bpf_insn(&cbs, insn, env->allow_ptr_leaks);
                env->prev_insn_print_pos = env->log.end_pos - env->prev_log_pos;
                env->prev_log_pos = env->log.end_pos;
            }
            if (bpf_prog_is_offloaded(env->prog->aux)) {
                int err = bpf_prog_offload_verify_insn(env, int(env->insn_idx), int(env->prev_insn_idx));
                if (err)
                    return err;
            }

            bpf_reg_state* regs = cur_regs(env);
            // Stamps the instruction with the number of this walk. One reached only under
            // speculation keeps its older mark, so it does not count as reached by real execution.
            if (!state->speculative)
                env->insn_aux_data[env->insn_idx].seen = env->pass_cnt;
            prev = int(env->insn_idx);
            int err = 0;
            bool advance = true;

            if (cls == BPF_ALU || cls == BPF_ALU64) {
                err = check_alu_op(env, insn);
            } else if (cls == BPF_LDX) {
                err = check_reg_arg(env, insn->src_reg, SRC_OP);
                if (!err)
                    err = check_reg_arg(env, insn->dst_reg, DST_OP_NO_MARK);
                if (!err) {
                    // Saved before the access, because the load may overwrite its own base
                    // register: after r1 = *(r1 + 8) the type of R1 describes the loaded value and
                    // no longer the pointer that was used.
                    u32 src_type = regs[insn->src_reg].type;
                    err = check_mem_access(env, int(env->insn_idx), insn->src_reg, insn->off, BPF_SIZE(insn->code),
                                           BPF_READ, insn->dst_reg, false, BPF_MODE(insn->code) == BPF_MEMSX);
                    if (!err)
                        err = save_aux_ptr_type(env, src_type, true);
                }
            } else if (cls == BPF_STX) {
                if (BPF_MODE(insn->code) == BPF_ATOMIC) {
                    err = check_atomic(env, int(env->insn_idx), insn);
                } else if (BPF_MODE(insn->code) != BPF_MEM || insn->imm != 0) {
                    verbose(env, "BPF_STX uses reserved fields\n");
                    err = -EINVAL;
                } else {
                    err = check_reg_arg(env, insn->src_reg, SRC_OP);
                    if (!err)
                        err = check_reg_arg(env, insn->dst_reg, SRC_OP);
                    if (!err) {
                        // The pointer type is passed on after the access succeeds, so the aux data
                        // collects types from accepted stores.
                        u32 dst_type = regs[insn->dst_reg].type;
                        err = check_mem_access(env, int(env->insn_idx), insn->dst_reg, insn->off,
                                               BPF_SIZE(insn->code), BPF_WRITE, insn->src_reg, false, false);
                        if (!err)
                            err = save_aux_ptr_type(env, dst_type, false);
                    }
                }
            } else if (cls == BPF_ST) {
                if (BPF_MODE(insn->code) != BPF_MEM || insn->src_reg != BPF_REG_0) {
                    verbose(env, "BPF_ST uses reserved fields\n");
                    err = -EINVAL;
                } else {
                    err = check_reg_arg(env, insn->dst_reg, SRC_OP);
                    if (!err) {
                        u32 dst_type = regs[insn->dst_reg].type;
                        err = check_mem_access(env, int(env->insn_idx), insn->dst_reg, insn->off,
                                               BPF_SIZE(insn->code), BPF_WRITE, -1, false, false);
                        if (!err)
                            err = save_aux_ptr_type(env, dst_type, false);
                    }
                }
            } else if (cls == BPF_JMP || cls == BPF_JMP32) {
                u8 op = BPF_OP(insn->code);
                env->jmps_processed++;
                if (op == BPF_CALL) {
                    err = check_call(env, insn);
                } else if (op == BPF_JA) {
                    if (BPF_SRC(insn->code) != BPF_K || insn->src_reg != BPF_REG_0 || insn->dst_reg != BPF_REG_0 ||
                        (cls == BPF_JMP && insn->imm != 0) || (cls == BPF_JMP32 && insn->off != 0)) {
                        verbose(env, "BPF_JA uses reserved fields\n");
                        err = -EINVAL;
                    } else {
                        // The sum wraps in unsigned arithmetic, which makes backward jumps work:
                        // at index 10 an offset of -3 adds -2 and gives 8. The BPF_JMP32 form
                        // takes its distance from imm for the longer range. The target is already
                        // final, so advance is cleared.
                        env->insn_idx += u32((cls == BPF_JMP ? insn->off : insn->imm) + 1);
                        advance = false;
                    }
                } else if (op == BPF_EXIT) {
                    if (BPF_SRC(insn->code) != BPF_K || insn->imm != 0 || insn->src_reg != BPF_REG_0 ||
                        insn->dst_reg != BPF_REG_0 || cls == BPF_JMP32) {
                        verbose(env, "BPF_EXIT uses reserved fields\n");
                        return -EINVAL;
                    }
                    // A tree's comparison callback returns into the call
                    // that holds the lock for it.
                    bool in_tree_cb = in_rbtree_lock_required_cb(env);
                    if (env->cur_state->active_lock_ptr && !in_tree_cb) {
                        verbose(env, "bpf_spin_unlock is missing\n");
                        return -EINVAL;
                    }
                    if (env->cur_state->active_rcu_lock && !in_tree_cb) {
                        verbose(env, "bpf_rcu_read_unlock is missing\n");
                        return -EINVAL;
                    }
                    // Runs before the frame is left, so it covers a called function or callback as
                    // well as the end of the program.
                    err = check_reference_leak(env);
                    if (err)
                        return err;
                    if (env->cur_state->curframe) {
                        // Back to the caller.
                        int idx = int(env->insn_idx);
                        err = prepare_func_exit(env, &idx);
                        if (err)
                            return err;
                        // This is already the instruction to run next, so the loop continues past
                        // the increment at the bottom. For the same reason the caller's state is
                        // printed afresh.
                        env->insn_idx = u32(idx);
                        print_state = true;
                        continue;
                    }
                    err = check_return_code(env);
                    if (err)
                        return err;
                    path_ends = true;
                } else {
                    // check_cond_jmp_op pushes the branch not followed and moves idx for the one
                    // it follows. The common increment is still added, so idx must end one short
                    // of the target.
                    int idx = int(env->insn_idx);
                    err = check_cond_jmp_op(env, insn, &idx);
                    env->insn_idx = u32(idx);
                }
            } else if (cls == BPF_LD) {
                u8 mode = BPF_MODE(insn->code);
                if (mode == BPF_ABS || mode == BPF_IND) {
                    bool returned = false;
                    err = check_ld_abs(env, insn, &returned);
                    if (!err && returned) {
                        print_state = true;
                        continue;
                    }
                } else if (mode == BPF_IMM) {
                    err = check_ld_imm(env, insn);
                    if (!err) {
                        // The second slot belongs to this instruction.
                        env->insn_idx++;
                        if (!env->cur_state->speculative)
                            env->insn_aux_data[env->insn_idx].seen = env->pass_cnt;
                    }
                } else {
                    verbose(env, "invalid BPF_LD mode\n");
                    err = -EINVAL;
                }
            } else {
                verbose(env, "unknown insn class %d\n", cls);
                err = -EINVAL;
            }
            if (err)
                return err;
            if (!path_ends) {
                if (advance)
                    env->insn_idx++;
                continue;
            }
        }

        // The path ends: go on with the next branch waiting.
        mark_verifier_state_scratched(env);
        // The finished path is counted off while env->cur_state is still its state; pop_stack then
        // installs the next one.
        update_branch_counts(env, env->cur_state);
        // Sets prev and env->insn_idx to the origin and start of the waiting branch. With nothing
        // waiting it returns -ENOENT, which here means that all paths were explored.
        int err = pop_stack(env, &prev, reinterpret_cast<int*>(&env->insn_idx), pop_log);
        if (err == -ENOENT)
            return 0;
        if (err)
            return err;
        print_state = true;
    }
}

}  // namespace

// Runs one walk and leaves no state behind, whether it succeeds or fails. The caller must have set
// env->insn_idx to the start of the subprogram. The main program is subprogram 0.
int do_check_common(bpf_verifier_env* env, int subprog)
{
    env->prev_linfo = nullptr;
    // A new number for each walk separates its seen marks from earlier ones, and the zero of
    // untouched aux data is never a current mark unless the counter wraps.
    env->pass_cnt++;

    auto* state = static_cast<bpf_verifier_state*>(kzalloc(sizeof(bpf_verifier_state), GFP_KERNEL));
    if (!state)
        return -ENOMEM;
    state->curframe = 0;
    state->speculative = false;
    // The starting path counts as one branch, which is taken off when that path ends.
    state->branches = 1;
    state->frame[0] = static_cast<bpf_func_state*>(kzalloc(sizeof(bpf_func_state), GFP_KERNEL));
    if (!state->frame[0]) {
        // The state is not yet in env, so the cleanup at the end would not find it and it is freed
        // by hand.
        kfree(state);
        return -ENOMEM;
    }
    env->cur_state = state;
    init_func_state(env, state->frame[0], -1, 0, subprog);
    state->first_insn_idx = env->subprog_info[subprog].start;
    // Stands for no previous instruction, matching the -1 that do_check starts with.
    state->last_insn_idx = u32(-1);

    bpf_reg_state* regs = state->frame[0]->regs;
    int ret;
    if (subprog || env->prog->type == BPF_PROG_TYPE_EXT) {
        // A global function or an extension: whatever its prototype allows.
        ret = btf_prepare_func_args(env, subprog, regs);
        if (ret)
            goto out;
        for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++) {
            if (regs[i].type == PTR_TO_CTX) {
                mark_reg_known_zero(env, regs, i);
            } else if (regs[i].type == SCALAR_VALUE) {
                mark_reg_unknown(env, regs, i);
            } else if (base_type(regs[i].type) == PTR_TO_MEM) {
                // The size found from the prototype is kept across the reset, as later accesses
                // are bounded by it. The fresh id keeps this argument apart from other pointers.
                u32 mem_size = regs[i].mem_size;
                mark_reg_known_zero(env, regs, i);
                regs[i].mem_size = mem_size;
                regs[i].id = ++env->id_gen;
            }
        }
    } else {
        regs[BPF_REG_1].type = PTR_TO_CTX;
        mark_reg_known_zero(env, regs, BPF_REG_1);
        ret = btf_check_subprog_arg_match(env, subprog, regs);
        // Other mismatches with the BTF prototype are tolerated for the main program: ret is
        // overwritten by the result of the walk.
        if (ret == -EFAULT)
            goto out;
    }
    ret = do_check(env);
out:
    // The state may already be gone after a failed walk, hence the test. Clearing the pointer
    // keeps the next walk from seeing freed memory.
    if (env->cur_state) {
        free_verifier_state(env->cur_state, true);
        env->cur_state = nullptr;
    }
    // A walk that stops on an error leaves branches waiting; they are popped and dropped here.
    // After success the stack is already empty.
    while (!pop_stack(env, nullptr, nullptr, false)) {
    }
    // A successful walk drops its log below level 2. After a failure the text stays, since it
    // explains the refusal.
    if (!ret && !(env->log.level & BPF_LOG_LEVEL2))
        bpf_vlog_reset(&env->log, 0);
    free_explored_states(env);
    return ret;
}

// Walks each global function on its own, with arguments as general as its prototype allows, and
// stops at the first failure. Static functions are skipped here and are checked through their
// callers. Without func_info there is nothing to walk.
int do_check_subprogs(bpf_verifier_env* env)
{
    if (!env->prog->aux->func_info)
        return 0;
    for (u32 i = 1; i < env->subprog_cnt; i++) {
        if (!subprog_is_global(env, int(i)))
            continue;
        env->insn_idx = env->subprog_info[i].start;
        // Index 0 belongs to the main program, so a later subprogram starting there would mean a
        // broken subprogram table.
        WARN_ON_ONCE(env->insn_idx == 0);
        int ret = do_check_common(env, int(i));
        if (ret)
            return ret;
        if (log_verbose(env))
            verbose(env, "Func#%d is safe for any args that match its prototype\n", i);
    }
    return 0;
}

int do_check_main(bpf_verifier_env* env)
{
    env->insn_idx = 0;
    int ret = do_check_common(env, 0);
    // The stack depth is published just for a program that passed its walk.
    if (!ret)
        env->prog->aux->stack_depth = env->subprog_info[0].stack_depth;
    return ret;
}

}  // namespace orvek
