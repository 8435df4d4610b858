// The verifier's entry: the environment of one check, the capability
// flags, the serialisation of unprivileged checks, the pass sequence of
// bpf_check with its statistics and log, and the hand-over of used maps and
// BTF objects to the program.
//
#include <orvek/bpf_jit.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_verifier.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/timekeeping.h>
#include <orvek/vmalloc.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// Serialises the checks of loaders without CAP_BPF and CAP_SYS_ADMIN.
DEFINE_MUTEX(bpf_verifier_lock);

// The kernel's own BTF: this image carries none, so nothing sets it.
btf* btf_kestrum;

// Decides four relaxations in bpf_check: pointer leaks, uninitialised stack reads and the two
// speculation bypasses. Either capability is enough.
bool perfmon_or_admin() { return capable(CAP_PERFMON) || capable(CAP_SYS_ADMIN); }

// Time and stack depths need BPF_LOG_STATS, while the processed line goes out whenever the log is
// on. Depths are joined by plus signs, so two subprograms of 32 and 64 bytes print as 32+64. The
// time is kept in nanoseconds, hence the division.
void print_verification_stats(bpf_verifier_env* env)
{
    if (env->log.level & BPF_LOG_STATS) {
        verbose(env, "verification time %lld usec\n", (long long)(env->verification_time / 1000));
        verbose(env, "stack depth ");
        for (u32 i = 0; i < env->subprog_cnt; i++) {
            verbose(env, "%d", env->subprog_info[i].stack_depth);
            if (i + 1 < env->subprog_cnt)
                verbose(env, "+");
        }
        verbose(env, "\n");
    }
    verbose(env,
            "processed %d insns (limit %d) max_states_per_insn %d "
            "total_states %d peak_states %d mark_read %d\n",
            env->insn_processed, BPF_COMPLEXITY_LIMIT_INSNS, env->max_states_per_insn, env->total_states,
            env->peak_states, env->longest_mark_read_walk);
}

// The tables of used maps and BTF objects go to the program.
int hand_over_tables(bpf_verifier_env* env)
{
    bpf_prog_aux* aux = env->prog->aux;
    if (env->used_map_cnt) {
        auto** maps = static_cast<bpf_map**>(kmalloc_array(env->used_map_cnt, sizeof(bpf_map*), GFP_KERNEL));
        if (!maps)
            return -ENOMEM;
        for (u32 i = 0; i < env->used_map_cnt; i++)
            maps[i] = env->used_maps[i];
        // From here the program owns the listed references: bpf_check releases the maps itself
        // only while aux->used_maps is null. If the BTF array below cannot be allocated, the maps
        // stay with the program and only the BTF objects are released there.
        aux->used_maps = maps;
        aux->used_map_cnt = env->used_map_cnt;
    }
    if (env->used_btf_cnt) {
        auto* btfs = static_cast<btf_mod_pair*>(kmalloc_array(env->used_btf_cnt, sizeof(btf_mod_pair), GFP_KERNEL));
        if (!btfs)
            return -ENOMEM;
        for (u32 i = 0; i < env->used_btf_cnt; i++)
            btfs[i] = env->used_btfs[i];
        aux->used_btfs = btfs;
        aux->used_btf_cnt = env->used_btf_cnt;
    }
    return 0;
}

}  // namespace

// Checks the program and rewrites it for execution; 0 means that it passed. The rewriting passes
// may replace the program by a grown copy, so after them env->prog is the valid pointer, and it is
// stored back through progp at the end. The early exits leave progp untouched.
int bpf_check(bpf_prog** progp, union bpf_attr* attr, bpfptr uattr, u32 uattr_size)
{
    u64 start_time = ktime_get_ns();
    bpf_prog* prog = *progp;

    auto* env = static_cast<bpf_verifier_env*>(kvzalloc(sizeof(bpf_verifier_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    env->bt.env = env;

    u32 len = prog->len;
    // The byte size saturates: a length of 2^26 or more cannot be had.
    size_t aux_size = len >= (1u << 26) ? SIZE_MAX : size_t(len) * sizeof(bpf_insn_aux_data);
    env->insn_aux_data =
        aux_size == SIZE_MAX ? nullptr : static_cast<bpf_insn_aux_data*>(kvzalloc(aux_size, GFP_KERNEL));
    if (!env->insn_aux_data) {
        kvfree(env);
        return -ENOMEM;
    }
    // Later passes insert and remove instructions; orig_idx keeps the index each one had when
    // loaded.
    for (u32 i = 0; i < len; i++)
        env->insn_aux_data[i].orig_idx = i;
    env->prog = prog;
    env->ops = bpf_prog_type_verifier_ops(prog->type);
    env->fd_array = make_bpfptr(attr->prog_load.fd_array, uattr.is_kernel);

    // Asked once and reused, so that the unlock at the end is sure to match the lock here.
    bool is_priv = bpf_capable();
    if (!is_priv)
        mutex_lock(&bpf_verifier_lock);

    int ret = bpf_vlog_init(&env->log, attr->prog_load.log_level,
                            reinterpret_cast<char*>(uintptr_t(attr->prog_load.log_buf)), attr->prog_load.log_size);
    // This exit cleans up by hand, because the common one below writes to the log, which was not
    // set up.
    if (ret) {
        if (!is_priv)
            mutex_unlock(&bpf_verifier_lock);
        kvfree(env->insn_aux_data);
        kvfree(env);
        return ret;
    }
    env->scratched_regs = 0;
    env->scratched_stack_slots = 0;

    bool walk_ok = false;
    u32 log_true_size = 0;
    int err;

    if (IS_ERR(btf_kestrum)) {
        verbose(env, "in-kernel BTF is malformed\n");
        ret = int(PTR_ERR(btf_kestrum));
        goto skip_full_check;
    }

    env->strict_alignment = attr->prog_load.prog_flags & BPF_F_STRICT_ALIGNMENT;
    // Tested second, so BPF_F_ANY_ALIGNMENT wins when a loader sets both flags.
    if (attr->prog_load.prog_flags & BPF_F_ANY_ALIGNMENT)
        env->strict_alignment = false;
    env->bpf_capable = bpf_capable();
    env->allow_ptr_leaks = perfmon_or_admin();
    env->allow_uninit_stack = perfmon_or_admin();
    env->bypass_spec_v1 = perfmon_or_admin();
    env->bypass_spec_v4 = perfmon_or_admin();
    // For other loaders the flag is ignored without an error and the zeroed default stays.
    if (is_priv)
        env->test_state_freq = attr->prog_load.prog_flags & BPF_F_TEST_STATE_FREQ;

    env->explored_states =
        static_cast<bpf_verifier_state_list**>(kvzalloc(size_t(len) * sizeof(bpf_verifier_state_list*), GFP_KERNEL));
    ret = -ENOMEM;
    if (!env->explored_states)
        goto skip_full_check;

    // The passes build on one another, so their order matters: subprograms are known before BTF
    // information is matched to them, and the control flow is checked before the walk follows it.
    // Failures go to skip_full_check, so that log, statistics and references are settled in one
    // place.
    ret = add_subprog_and_kfunc(env);
    if (ret < 0)
        goto skip_full_check;
    ret = check_subprogs(env);
    if (ret < 0)
        goto skip_full_check;
    ret = check_btf_info(env, attr, uattr);
    if (ret < 0)
        goto skip_full_check;
    ret = resolve_pseudo_ldimm64(env);
    if (ret < 0)
        goto skip_full_check;
    if (bpf_prog_is_offloaded(env->prog->aux)) {
        ret = bpf_prog_offload_verifier_prep(env->prog);
        if (ret)
            goto skip_full_check;
    }
    ret = check_cfg(env);
    if (ret < 0)
        goto skip_full_check;
    ret = check_attach_btf_id(env);
    if (ret)
        goto skip_full_check;

    // The main program is walked only when the separately checked subprograms have passed.
    ret = do_check_subprogs(env);
    if (!ret)
        ret = do_check_main(env);
    walk_ok = ret == 0;
    if (walk_ok && bpf_prog_is_offloaded(env->prog->aux))
        ret = bpf_prog_offload_finalize(env);

skip_full_check:
    // Success falls through to this label as well. The states serve the walk alone and are freed
    // before the rewriting starts; after an early failure the pointer is null, which kvfree
    // accepts.
    kvfree(env->explored_states);
    env->explored_states = nullptr;

    if (ret == 0)
        ret = check_max_stack_depth(env);
    if (walk_ok) {
        if (ret == 0)
            ret = optimize_bpf_loop(env);
        // Unreachable code is removed for privileged loaders; for the others it keeps its place
        // and is made harmless by sanitize_dead_code.
        if (is_priv) {
            if (ret == 0)
                opt_hard_wire_dead_code_branches(env);
            if (ret == 0)
                ret = opt_remove_dead_code(env);
            if (ret == 0)
                ret = opt_remove_nops(env);
        } else if (ret == 0) {
            sanitize_dead_code(env);
        }
        // Context accesses become accesses of the kernel records, then
        // helper calls get their helpers' addresses.
        if (ret == 0)
            ret = convert_ctx_accesses(env);
        if (ret == 0)
            ret = do_misc_fixups(env);
        // Runs after the patching passes so that the instructions they inserted are covered too.
        // verifier_zext is true only if the JIT needs zero extension and this pass succeeded in
        // adding it.
        if (ret == 0 && !bpf_prog_is_offloaded(env->prog->aux)) {
            ret = opt_subreg_zext_lo32_rnd_hi32(env, attr);
            env->prog->aux->verifier_zext = bpf_jit_needs_zext() ? !ret : false;
        }
        if (ret == 0)
            ret = fixup_call_args(env);
    }

    env->verification_time = ktime_get_ns() - start_time;
    print_verification_stats(env);
    env->prog->aux->verified_insns = env->insn_processed;

    // A log too small for what was written fails even a good program.
    err = bpf_vlog_finalize(&env->log, &log_true_size);
    // This replaces an earlier verdict too, so a rejected program with a log error reports the log
    // error.
    if (err)
        ret = err;
    // A loader with a shorter attribute lacks this field, and the size test keeps the write from
    // going past its buffer. The size is written for rejected programs too, so the loader can
    // retry with a log that is large enough.
    if (uattr_size >= offsetof(bpf_attr, prog_load.log_true_size) + sizeof(u32) &&
        copy_to_bpfptr_offset(uattr, offsetof(bpf_attr, prog_load.log_true_size), &log_true_size,
                              sizeof(log_true_size))) {
        ret = -EFAULT;
    }
    if (ret)
        goto err_release_maps;

    ret = hand_over_tables(env);
    if (ret)
        goto err_release_maps;
    // The markers in these loads tell the passes above what a load refers to, so they are turned
    // into plain constants only once nothing can fail any more.
    if (env->used_map_cnt || env->used_btf_cnt)
        convert_pseudo_ld_imm64(env);
    adjust_btf_func(env);

err_release_maps:
    // A null table means that the hand-over did not take place, so the references still belong to
    // env.
    if (!env->prog->aux->used_maps)
        release_maps(env);
    if (!env->prog->aux->used_btfs)
        release_btfs(env);
    // An extension program had its target's attach type for the checks.
    if (env->prog->type == BPF_PROG_TYPE_EXT)
        env->prog->expected_attach_type = 0;
    *progp = env->prog;

    if (!is_priv)
        mutex_unlock(&bpf_verifier_lock);
    kvfree(env->insn_aux_data);
    kvfree(env);
    return ret;
}

// Returns the bare global without a lock or a reference; it is null until bpf_set_btf_kestrum
// stores something.
btf* bpf_get_btf_kestrum() { return btf_kestrum; }

void bpf_set_btf_kestrum(btf* b) { btf_kestrum = b; }

// private_data must be the verifier environment, as the cast is unchecked. With log level 0 it
// returns before formatting, so callers need not test the level themselves.
void verbose(void* private_data, const char* fmt, ...)
{
    auto* env = static_cast<bpf_verifier_env*>(private_data);
    if (!env->log.level)
        return;
    va_list args;
    va_start(args, fmt);
    bpf_verifier_vlog(&env->log, fmt, args);
    va_end(args);
}

}  // namespace orvek
