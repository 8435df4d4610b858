// The rewriting primitives' stand-ins (see rewrite_doubles.h).
#include <cstring>

#include <orvek/bpf_jit.h>
#include <orvek/err.h>
#include <orvek/vmalloc.h>

#include "rewrite_doubles.h"

namespace pass_test {

// The one record that the wrappers below write to and tests read. It lives for the whole process,
// so calls pile up across tests until a test clears it.
rewrite_calls& rewrites()
{
    static rewrite_calls r;
    return r;
}

}  // namespace pass_test

namespace rewrite_doubles_wraps {

using namespace orvek;

// The linker's --wrap option routes calls to the mangled symbol here, so the name must match that
// mangling exactly; extern "C" keeps it from being mangled again.
extern "C" bpf_prog* __wrap__ZN5orvek19bpf_patch_insn_dataEPNS_16bpf_verifier_envEjPKNS_8bpf_insnEj(
    bpf_verifier_env* env, u32 off, const bpf_insn* patch, u32 len)
{
    // Recorded before the attempt, so refused patches are listed too.
    pass_test::rewrites().patched.push_back({off, len});
    u32 old_len = env->prog->len;
    bpf_prog* np = bpf_patch_insn_single(env->prog, off, patch, len);
    if (IS_ERR(np))
        return nullptr;
    env->prog = np;
    if (len > 1) {
        u32 delta = len - 1;
        bpf_insn_aux_data* old = env->insn_aux_data;
        // One record more than there are instructions, as both copies carry the entry past the end
        // along.
        auto* na = static_cast<bpf_insn_aux_data*>(kvzalloc((np->len + 1) * sizeof(bpf_insn_aux_data), GFP_KERNEL));
        std::memcpy(na, old, off * sizeof(*na));
        // The patched instruction's record goes with the last of the patch;
        // the new ones were reached as it was.
        std::memcpy(na + off + delta, old + off, (old_len - off + 1) * sizeof(*na));
        for (u32 i = off; i < off + delta; i++)
            na[i].seen = old[off].seen;
        kvfree(old);
        env->insn_aux_data = na;
        // The bound is inclusive to move the end marker too. A subprogram starting at off keeps
        // its start and so takes in the whole patch: with 3 instructions at 5, start 5 stays and
        // start 9 becomes 11.
        for (u32 i = 0; i <= env->subprog_cnt; i++)
            if (env->subprog_info[i].start > off)
                env->subprog_info[i].start += delta;
    }
    return np;
}

extern "C" int __wrap__ZN5orvek21verifier_remove_insnsEPNS_16bpf_verifier_envEjj(bpf_verifier_env* env, u32 off,
                                                                                u32 cnt)
{
    pass_test::rewrites().removed.push_back({off, cnt});
    u32 old_len = env->prog->len;
    int err = bpf_remove_insns(env->prog, off, cnt);
    if (err)
        return err;
    bpf_insn_aux_data* aux = env->insn_aux_data;
    // Needs the length from before the removal. Taking 2 at 4 out of 10 moves five records, 6 to
    // 10, down to 4.
    std::memmove(aux + off, aux + off + cnt, (old_len - off - cnt + 1) * sizeof(*aux));
    for (u32 i = 0; i <= env->subprog_cnt; i++)
        if (env->subprog_info[i].start >= off + cnt)
            env->subprog_info[i].start -= cnt;
    return 0;
}

extern "C" bpf_prog* __wrap__ZN5orvek15inline_bpf_loopEPNS_16bpf_verifier_envEiijPj(bpf_verifier_env* env,
                                                                                  int position, s32 stack_base,
                                                                                  u32 callback_subprogno, u32* cnt)
{
    pass_test::rewrites().inlined.push_back({position, stack_base, callback_subprogno});
    bpf_insn seq[3] = {pass_test::inlined_loop_mark(stack_base), {}, {}};
    seq[1].code = BPF_ALU64 | BPF_MOV | BPF_K;
    seq[1].dst_reg = 8;
    seq[1].imm = s32(callback_subprogno);
    seq[2].code = BPF_ALU64 | BPF_MOV | BPF_K;
    *cnt = 3;
    // Goes through the patch wrapper, so an inlined loop also shows up in patched, as {position,
    // 3}.
    return __wrap__ZN5orvek19bpf_patch_insn_dataEPNS_16bpf_verifier_envEjPKNS_8bpf_insnEj(env, u32(position), seq, 3);
}

extern "C" int __wrap__ZN5orvek12jit_subprogsEPNS_16bpf_verifier_envE(bpf_verifier_env*)
{
    pass_test::rewrites().jit_calls++;
    return pass_test::rewrites().jit_result;
}

}  // namespace rewrite_doubles_wraps
