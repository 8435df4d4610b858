// kfunc calls: the descriptor tables, the metadata of a call, argument
// kinds and return typing, and the addresses the rewriting puts in calls.
//
// A kernel without its own BTF refuses every kfunc call when the calls
// are collected, as does a program not asking for the JIT or a JIT that
// cannot call kernel functions.
//
// TODO(interim): past those refusals (only reachable with a BTF installed
// as the kernel's by a host test) a call is refused (-EINVAL): the
// descriptor tables and the call check are not built.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_kfunc_call(bpf_verifier_env*, bpf_insn*, int*) { return -EINVAL; }

int add_kfunc_call(bpf_verifier_env* env, u32 func_id, s16 offset)
{
    bpf_prog_aux* aux = env->prog->aux;
    if (!aux->kfunc_tab) {
        if (!bpf_get_btf_kestrum()) {
            verbose(env, "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n");
            return -ENOTSUPP;
        }
        if (!env->prog->jit_requested) {
            verbose(env, "JIT is required for calling kernel function\n");
            return -ENOTSUPP;
        }
        if (!bpf_jit_supports_kfunc_call()) {
            verbose(env, "JIT does not support calling kernel function\n");
            return -ENOTSUPP;
        }
    }
    // A call of nothing is refused later if it is not removed as dead code.
    if (!func_id && !offset)
        return 0;
    return -EINVAL;
}

const char* disasm_kfunc_name(void*, const bpf_insn*) { return nullptr; }

int bpf_get_kfunc_addr(const bpf_prog*, u32, u16, u8**) { return -EFAULT; }

bool bpf_prog_has_kfunc_call(const bpf_prog* prog) { return prog->aux->kfunc_tab; }

void bpf_free_kfunc_btf_tab(bpf_kfunc_btf_tab*) {}

}  // namespace orvek
