// A verifier environment for running the passes before and after the walk
// directly: a program of the given instructions with its auxiliary record,
// the per-instruction records, the capability flags, and the log lines the
// passes print.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "verifier_internal.h"

namespace pass_test {

// Every verifier message since the last clear.
std::string& verifier_log();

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

using namespace orvek;
inline bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT); }
inline bpf_insn mov64(u8 dst, int imm) { return insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
inline bpf_insn mov32(u8 dst, int imm) { return insn(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, imm); }
inline bpf_insn mov64_reg(u8 dst, u8 src) { return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src); }
inline bpf_insn add64(u8 dst, int imm) { return insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
inline bpf_insn ja(short off) { return insn(BPF_JMP | BPF_JA, 0, 0, off); }
inline bpf_insn jeq(u8 dst, int imm, short off) { return insn(BPF_JMP | BPF_JEQ | BPF_K, dst, 0, off, imm); }
inline bpf_insn call_helper(int id) { return insn(BPF_JMP | BPF_CALL, 0, 0, 0, id); }
inline bpf_insn call_sub(int rel) { return insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, rel); }
// The two slots of a 64-bit immediate load of the given kind.
inline void ld_imm64(std::vector<bpf_insn>& p, u8 dst, u8 kind, int lo, int hi = 0)
{
    p.push_back(insn(BPF_LD | BPF_IMM | BPF_DW, dst, kind, 0, lo));
    p.push_back(insn(0, 0, 0, 0, hi));
}

struct pass_env {
    bpf_verifier_env env{};
    bpf_prog_aux& aux;

    // The program is a real record (rewriting passes reallocate it); its
    // per-instruction records one longer than the program, zeroed.
    explicit pass_env(const std::vector<bpf_insn>& insns, bool capable = true)
        : aux(*alloc(env, insns))
    {
        env.bpf_capable = capable;
        env.allow_ptr_leaks = capable;
        env.log.level = BPF_LOG_LEVEL1;
        verifier_log().clear();
    }
    ~pass_env()
    {
        kvfree(env.insn_aux_data);
        __bpf_prog_free(env.prog);
    }
    static bpf_prog_aux* alloc(bpf_verifier_env& env, const std::vector<bpf_insn>& insns)
    {
        env.prog = bpf_prog_alloc(u32(bpf_prog_size(u32(insns.size()))), GFP_KERNEL);
        env.prog->len = u32(insns.size());
        if (!insns.empty())
            std::memcpy(env.prog->insnsi, insns.data(), insns.size() * sizeof(bpf_insn));
        env.insn_aux_data =
            static_cast<bpf_insn_aux_data*>(kvzalloc((insns.size() + 1) * sizeof(bpf_insn_aux_data), GFP_KERNEL));
        for (size_t i = 0; i <= insns.size(); i++)
            env.insn_aux_data[i].orig_idx = u32(i);
        return env.prog->aux;
    }
    bpf_insn* insns() { return env.prog->insnsi; }
    bpf_insn_aux_data& ia(u32 i) { return env.insn_aux_data[i]; }
    // The passes that run before the walk on the subprogram table and the
    // control flow: discovery, jump ranges, the control-flow check.
    int cfg()
    {
        int err = add_subprog_and_kfunc(&env);
        if (!err)
            err = check_subprogs(&env);
        if (!err)
            err = check_cfg(&env);
        return err;
    }
};

}  // namespace pass_test
