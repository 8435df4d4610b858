// The verifier's entry: the environment of one check, the capability
// flags, the serialisation of unprivileged checks, the pass sequence of
// bpf_check with its statistics and log, and the hand-over of used maps and
// BTF objects to the program.
//
// TODO(interim): a stand-in check: for a BPF-capable loader it runs the
// real checks before the walk (subprograms, jump ranges, func and line
// information, 64-bit immediate loads with the opcode check, the
// control-flow check, the attach step, the stack of call chains), hands the
// maps to the program and accepts; any other loader is refused (-EPERM), as
// is a function-address load (-EINVAL). No path is walked, so no program
// may run before the verifier replaces this.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

namespace orvek {

int bpf_check(bpf_prog** progp, union bpf_attr* attr, bpfptr uattr, u32)
{
    if (!bpf_capable())
        return -EPERM;
    bpf_prog* prog = *progp;
    auto* env = static_cast<bpf_verifier_env*>(kvzalloc(sizeof(bpf_verifier_env), GFP_KERNEL));
    if (!env)
        return -ENOMEM;
    env->insn_aux_data =
        static_cast<bpf_insn_aux_data*>(kvzalloc(size_t(prog->len) * sizeof(bpf_insn_aux_data), GFP_KERNEL));
    if (!env->insn_aux_data) {
        kvfree(env);
        return -ENOMEM;
    }
    env->prog = prog;
    env->fd_array = make_bpfptr(attr->prog_load.fd_array, uattr.is_kernel);
    env->bpf_capable = true;
    env->ops = bpf_prog_type_verifier_ops(prog->type);

    // The checks before the walk, in their order; the walk and the passes
    // after it are not run.
    int err = add_subprog_and_kfunc(env);
    if (!err)
        err = check_subprogs(env);
    if (!err)
        err = check_btf_info(env, attr, uattr);
    if (!err)
        err = resolve_pseudo_ldimm64(env);
    if (!err)
        err = check_cfg(env);
    if (!err)
        err = check_attach_btf_id(env);
    if (!err)
        err = check_max_stack_depth(env);
    for (u32 i = 0; i < prog->len && !err; i++)
        if (bpf_pseudo_func(&prog->insnsi[i]))
            err = -EINVAL;
    if (!err && env->used_map_cnt) {
        auto** maps = static_cast<bpf_map**>(kmalloc_array(env->used_map_cnt, sizeof(bpf_map*), GFP_KERNEL));
        if (!maps) {
            err = -ENOMEM;
        } else {
            for (u32 i = 0; i < env->used_map_cnt; i++)
                maps[i] = env->used_maps[i];
            prog->aux->used_maps = maps;
            prog->aux->used_map_cnt = env->used_map_cnt;
        }
    }
    if (!err && env->used_btf_cnt) {
        auto* btfs = static_cast<btf_mod_pair*>(kmalloc_array(env->used_btf_cnt, sizeof(btf_mod_pair), GFP_KERNEL));
        if (!btfs) {
            err = -ENOMEM;
        } else {
            for (u32 i = 0; i < env->used_btf_cnt; i++)
                btfs[i] = env->used_btfs[i];
            prog->aux->used_btfs = btfs;
            prog->aux->used_btf_cnt = env->used_btf_cnt;
        }
    }
    if (!err && (env->used_map_cnt || env->used_btf_cnt))
        convert_pseudo_ld_imm64(env);
    if (!prog->aux->used_maps)
        release_maps(env);
    if (!prog->aux->used_btfs)
        release_btfs(env);
    if (!err)
        prog->aux->verified_insns = prog->len;
    kvfree(env->insn_aux_data);
    kvfree(env);
    return err;
}

btf* bpf_get_btf_kestrum() { return nullptr; }

void verbose(void*, const char*, ...) {}

}  // namespace orvek
