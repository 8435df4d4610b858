// A verifier environment with one frame whose registers a test sets, for
// calling the memory and stack checks directly, one instruction at a time.
#pragma once

#include <memory>
#include <string>

#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "pass_env.h"
#include "verifier_internal.h"

namespace state_test {

using namespace pass_test;

inline const bpf_verifier_ops no_ctx_ops = {};

// A verifier environment with one frame whose registers a test sets.
struct state_env : pass_env {
    bpf_verifier_state* st;
    std::string trace;  // the accesses made, for failure messages
    explicit state_env(bool capable) : pass_env({insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 10), exit_insn()}, capable)
    {
        env.prog->type = BPF_PROG_TYPE_SOCKET_FILTER;
        env.ops = &no_ctx_ops;
        env.bypass_spec_v1 = env.bypass_spec_v4 = capable;
        env.allow_uninit_stack = capable;
        st = static_cast<bpf_verifier_state*>(kzalloc(sizeof(bpf_verifier_state), GFP_KERNEL));
        st->frame[0] = static_cast<bpf_func_state*>(kzalloc(sizeof(bpf_func_state), GFP_KERNEL));
        env.cur_state = st;
        init_func_state(&env, st->frame[0], -1, 0, 0);
        bpf_reg_state* r = regs();
        mark_reg_known_zero(&env, r, 1);
        r[1].type = PTR_TO_CTX;
    }
    state_env(bool capable, const bpf_verifier_ops* ops) : state_env(capable) { env.ops = ops; }
    ~state_env() { free_verifier_state(st, true); }
    bpf_reg_state* regs() { return st->frame[0]->regs; }
    bpf_func_state* frame() { return st->frame[0]; }
    // One access by the given instruction (its class and immediate are
    // what the store rules read).
    int access(bpf_insn i, u32 ptr_reg, bpf_access_type t, int value_reg, bool ldsx = false)
    {
        insns()[0] = i;
        env.insn_idx = 0;
        // Each access is a new instruction of a path that starts here.
        env.cur_hist_ent = nullptr;
        st->jmp_history_cnt = 0;
        verifier_log().clear();
        trace += std::to_string(i.code) + "/" + std::to_string(i.dst_reg) + "/" + std::to_string(i.src_reg) + "/" +
                 std::to_string(i.off) + "/" + std::to_string(i.imm) + " v" + std::to_string(value_reg) + " r2=" +
                 std::to_string(regs()[2].var_off.value) + (tnum_is_const(regs()[2].var_off) ? "c" : "u") + "\n";
        return check_mem_access(&env, 0, ptr_reg, i.off, BPF_SIZE(i.code), t, value_reg, false, ldsx);
    }
};

// The environment is large for a kernel stack: tests keep it in kernel
// memory, as the verifier keeps its own.
struct env_free {
    void operator()(state_env* e) const
    {
        e->~state_env();
        kvfree(e);
    }
};
template <class... A>
std::unique_ptr<state_env, env_free> make_env(A... a)
{
    void* mem = kvzalloc(sizeof(state_env), GFP_KERNEL);
    return std::unique_ptr<state_env, env_free>(new (mem) state_env(a...));
}

inline u8 size_code(int size)
{
    switch (size) {
    case 1:
        return BPF_B;
    case 2:
        return BPF_H;
    case 4:
        return BPF_W;
    default:
        return BPF_DW;
    }
}

}  // namespace state_test
