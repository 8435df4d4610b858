// A verifier environment for checking instructions on register states
// directly: one state with one frame, a program of the given instructions,
// their per-instruction records, and the log lines the checks print.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <orvek/bpf_verifier.h>
#include <orvek/slab.h>

#include "verifier_internal.h"

namespace bounds_test {

// The two ALU instruction classes.
inline constexpr orvek::u8 A64 = orvek::BPF_ALU64, A32 = orvek::BPF_ALU;

// Every verifier message since the last clear.
std::string& verifier_log();

// A branch the checks pushed: a copy of the current state (one frame) that
// resumes at insn_idx.
struct pushed_branch {
    orvek::bpf_verifier_state st{};
    orvek::bpf_func_state frame{};
    std::vector<orvek::bpf_stack_state> stack;
    int insn_idx = 0, prev_insn_idx = 0;
    bool speculative = false;
};
// The branches pushed since the last clear; with fail_push set, pushes fail.
std::vector<std::unique_ptr<pushed_branch>>& pushed_branches();
extern bool fail_push;

struct test_env {
    orvek::bpf_verifier_env env{};
    orvek::bpf_verifier_state st{};
    orvek::bpf_func_state frame{};
    orvek::bpf_func_state callee{};
    // A checkpoint above the current state (see checkpoint()).
    orvek::bpf_verifier_state parent{};
    orvek::bpf_func_state parent_frames[2]{};
    std::vector<unsigned char> prog_mem;
    std::vector<orvek::bpf_insn_aux_data> aux;

    explicit test_env(std::vector<orvek::bpf_insn> insns, bool capable = true)
    {
        prog_mem.assign(sizeof(orvek::bpf_prog) + insns.size() * sizeof(orvek::bpf_insn), 0);
        env.prog = reinterpret_cast<orvek::bpf_prog*>(prog_mem.data());
        env.prog->len = orvek::u32(insns.size());
        std::memcpy(env.prog->insnsi, insns.data(), insns.size() * sizeof(orvek::bpf_insn));
        aux.assign(insns.size() + 1, orvek::bpf_insn_aux_data{});
        env.insn_aux_data = aux.data();
        env.bpf_capable = capable;
        env.allow_ptr_leaks = capable;
        env.bypass_spec_v1 = capable;
        env.cur_state = &st;
        st.frame[0] = &frame;
        for (auto& r : frame.regs)
            orvek::__mark_reg_not_init(&env, &r);
        frame.regs[10].type = orvek::PTR_TO_STACK;
        verifier_log().clear();
        pushed_branches().clear();
        fail_push = false;
    }
    ~test_env() { orvek::kfree(st.jmp_history); }
    // Makes the current frames a parent state of the current one that covered
    // instructions first..last; the current state starts at `cur_first`.
    void checkpoint(orvek::u32 first, orvek::u32 last, orvek::u32 cur_first)
    {
        parent = st;
        parent.jmp_history = nullptr;
        parent.jmp_history_cnt = 0;
        parent.parent = nullptr;
        parent.first_insn_idx = first;
        parent.last_insn_idx = last;
        for (orvek::u32 i = 0; i <= st.curframe; i++) {
            parent_frames[i] = *st.frame[i];
            parent.frame[i] = &parent_frames[i];
        }
        st.parent = &parent;
        st.first_insn_idx = cur_first;
    }
    // A history entry of the current state.
    void history(orvek::u32 idx, orvek::u32 prev, orvek::u32 flags = 0, orvek::u64 linked = 0)
    {
        env.cur_hist_ent = nullptr;
        env.insn_idx = idx;
        env.prev_insn_idx = prev;
        orvek::push_jmp_history(&env, &st, int(flags), linked);
        env.cur_hist_ent = nullptr;
    }
    orvek::bpf_reg_state* regs() { return frame.regs; }
    orvek::bpf_reg_state& r(int n) { return frame.regs[n]; }
    // Runs the ALU check of instruction idx.
    int alu(orvek::u32 idx)
    {
        env.insn_idx = idx;
        return orvek::check_alu_op(&env, env.prog->insnsi + idx);
    }
    // Runs the jump check of instruction idx; returns the error and sets
    // *next to the index the walk continues after.
    int jmp(orvek::u32 idx, int* next = nullptr)
    {
        env.insn_idx = idx;
        int i = int(idx);
        int err = orvek::check_cond_jmp_op(&env, env.prog->insnsi + idx, &i);
        if (next)
            *next = i;
        return err;
    }
    // An unknown scalar in [umin, umax] (64-bit bounds), synced.
    void scalar(int n, orvek::u64 umin, orvek::u64 umax)
    {
        orvek::__mark_reg_unknown(&env, &frame.regs[n]);
        frame.regs[n].umin_value = umin;
        frame.regs[n].umax_value = umax;
        orvek::reg_bounds_sync(&frame.regs[n]);
    }
    void known(int n, orvek::u64 v)
    {
        orvek::__mark_reg_unknown(&env, &frame.regs[n]);
        orvek::__mark_reg_known(&frame.regs[n], v);
    }
};

inline orvek::bpf_insn insn(orvek::u8 code, orvek::u8 dst = 0, orvek::u8 src = 0, short off = 0, int imm = 0)
{
    orvek::bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

}  // namespace bounds_test
