// Attach checks at load: the sleepable rules, the struct_ops member check,
// the attach step of extension and tracing programs with their trampoline,
// and the operation records of extension programs, which stay empty: an
// extension is checked and run with its target type's operations.
#include <orvek/btf.h>
#include <orvek/bpf_struct_ops.h>
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

#include "verifier_internal.h"

namespace orvek {

const bpf_verifier_ops bpf_extension_verifier_ops = {};
const bpf_prog_ops bpf_extension_prog_ops = {};

namespace {

constexpr u32 TRAMP_F_TAIL_CALL_CTX = 0x80;

// Kernel functions tracing programs may not attach to, and functions that
// never return (no exit hook can run after them): sorted BTF ids of the
// kernel's BTF. This image carries no kernel BTF, so both are empty.
constexpr u32 btf_id_deny[] = {0};
constexpr u32 noreturn_deny[] = {0};
constexpr u32 btf_id_deny_cnt = 0;
constexpr u32 noreturn_deny_cnt = 0;

bool btf_id_set_contains(const u32* set, u32 cnt, u32 id)
{
    u32 lo = 0, hi = cnt;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (set[mid] == id)
            return true;
        if (set[mid] < id)
            lo = mid + 1;
        else
            hi = mid;
    }
    return false;
}

bool can_be_sleepable(const bpf_prog* prog)
{
    if (prog->type == PROG_TYPE_TRACING) {
        switch (prog->expected_attach_type) {
        case BPF_TRACE_FENTRY:
        case BPF_TRACE_FEXIT:
        case BPF_MODIFY_RETURN:
        case BPF_TRACE_ITER:
            return true;
        default:
            return false;
        }
    }
    return prog->type == PROG_TYPE_LSM || prog->type == PROG_TYPE_KPROBE || prog->type == BPF_PROG_TYPE_STRUCT_OPS;
}

}  // namespace

int check_struct_ops_btf_id(bpf_verifier_env* env)
{
    bpf_prog* prog = env->prog;
    u32 btf_id = prog->aux->attach_btf_id;
    const bpf_struct_ops* st_ops = bpf_struct_ops_find(btf_id);
    if (!st_ops) {
        verbose(env, "attach_btf_id %u is not a supported struct\n", btf_id);
        return -ENOTSUPP;
    }

    // The member descriptions live in the kernel's BTF.
    btf* kbtf = bpf_get_btf_kestrum();
    const btf_type* t = st_ops->type;
    u32 member_idx = prog->expected_attach_type;
    if (!t || member_idx >= btf_vlen(t)) {
        verbose(env, "attach to invalid member idx %u of struct %s\n", member_idx, st_ops->name);
        return -EINVAL;
    }
    const btf_member* member = reinterpret_cast<const btf_member*>(t + 1) + member_idx;
    const char* mname = kbtf ? btf_name_by_offset(kbtf, member->name_off) : nullptr;
    const btf_type* func_proto = kbtf ? btf_type_resolve_func_ptr(kbtf, member->type, nullptr) : nullptr;
    if (!func_proto) {
        verbose(env, "attach to invalid member %s(@idx %u) of struct %s\n", mname ? mname : "", member_idx,
                st_ops->name);
        return -EINVAL;
    }
    if (st_ops->check_member) {
        int err = st_ops->check_member(t, member, prog);
        if (err) {
            verbose(env, "attach to unsupported member %s of struct %s\n", mname ? mname : "", st_ops->name);
            return err;
        }
    }
    prog->aux->attach_func_proto = func_proto;
    prog->aux->attach_func_name = mname;
    env->ops = st_ops->verifier_ops;
    return 0;
}

int check_attach_btf_id(bpf_verifier_env* env)
{
    bpf_prog* prog = env->prog;
    bpf_prog* tgt_prog = prog->aux->dst_prog;
    u32 btf_id = prog->aux->attach_btf_id;

    if (prog->type == BPF_PROG_TYPE_SYSCALL) {
        if (prog->aux->sleepable)
            return 0;
        verbose(env, "Syscall programs can only be sleepable\n");
        return -EINVAL;
    }
    if (prog->aux->sleepable && !can_be_sleepable(prog)) {
        verbose(env, "Only fentry/fexit/fmod_ret, lsm, iter, uprobe, and struct_ops programs can be sleepable\n");
        return -EINVAL;
    }
    if (prog->type == BPF_PROG_TYPE_STRUCT_OPS)
        return check_struct_ops_btf_id(env);
    if (prog->type != PROG_TYPE_TRACING && prog->type != PROG_TYPE_LSM && prog->type != BPF_PROG_TYPE_EXT)
        return 0;

    bpf_attach_target_info tgt_info = {};
    int ret = bpf_check_attach_target(&env->log, prog, tgt_prog, btf_id, &tgt_info);
    if (ret)
        return ret;

    if (tgt_prog && prog->type == BPF_PROG_TYPE_EXT) {
        // The extension is checked as what it replaces.
        env->ops = bpf_prog_type_verifier_ops(tgt_prog->type);
        prog->expected_attach_type = tgt_prog->expected_attach_type;
    }

    prog->aux->attach_func_proto = tgt_info.tgt_type;
    prog->aux->attach_func_name = tgt_info.tgt_name;
    prog->aux->mod = tgt_info.tgt_mod;
    if (tgt_prog) {
        prog->aux->saved_dst_prog_type = tgt_prog->type;
        prog->aux->saved_dst_attach_type = tgt_prog->expected_attach_type;
    }

    if (prog->expected_attach_type == BPF_TRACE_RAW_TP) {
        prog->aux->attach_btf_trace = true;
        return 0;
    }
    if (prog->expected_attach_type == BPF_TRACE_ITER)
        return bpf_iter_prog_supported(prog) ? 0 : -EINVAL;

    if (prog->type == PROG_TYPE_LSM)
        return -EOPNOTSUPP;
    if (prog->type == PROG_TYPE_TRACING && btf_id_set_contains(btf_id_deny, btf_id_deny_cnt, btf_id))
        return -EINVAL;
    if ((prog->expected_attach_type == BPF_TRACE_FEXIT || prog->expected_attach_type == BPF_MODIFY_RETURN) &&
        btf_id_set_contains(noreturn_deny, noreturn_deny_cnt, btf_id)) {
        verbose(env, "Attaching fexit/fmod_ret to __noreturn functions is rejected.\n");
        return -EINVAL;
    }

    u64 key = bpf_trampoline_compute_key(tgt_prog, prog->aux->attach_btf, btf_id);
    bpf_trampoline* tr = bpf_trampoline_get(key, &tgt_info);
    if (!tr)
        return -ENOMEM;
    if (tgt_prog && tgt_prog->aux->tail_call_reachable)
        tr->flags |= TRAMP_F_TAIL_CALL_CTX;
    prog->aux->dst_trampoline = tr;
    return 0;
}

}  // namespace orvek
