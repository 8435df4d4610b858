// What the network program types' tests share: the capabilities the
// loading task holds, instruction builders, and a verifier environment that
// runs one program of a given type through the checks before the walk and
// the walk itself, with the type's own operation record.
#pragma once

#include <cstring>
#include <initializer_list>
#include <set>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_verifier.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "verifier_internal.h"

namespace walk_test {

using namespace orvek;

constexpr unsigned long UBASE = 0x10000000;  // mapped user pages
constexpr unsigned long UPAGES = 4;

// The capabilities capable() grants: every one, or those of caps_held.
extern std::set<int> caps_held;
extern bool all_caps;

// Holds exactly the given capabilities for its lifetime.
struct with_caps {
    explicit with_caps(std::initializer_list<int> caps)
    {
        all_caps = false;
        caps_held = caps;
    }
    ~with_caps()
    {
        all_caps = true;
        caps_held.clear();
    }
};

inline bpf_insn insn(u8 code, u8 dst = 0, u8 src = 0, short off = 0, int imm = 0)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}
inline bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT); }
inline bpf_insn mov64(u8 dst, int imm) { return insn(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm); }
inline bpf_insn call_helper(int id) { return insn(BPF_JMP | BPF_CALL, 0, 0, 0, id); }
inline bpf_insn jeq(u8 dst, int imm, short off) { return insn(BPF_JMP | BPF_JEQ | BPF_K, dst, 0, off, imm); }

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
// dst = *(size *)(src + off), sign-extending when sx.
inline bpf_insn ldx(u8 dst, u8 src, short off, int size, bool sx = false)
{
    return insn(BPF_LDX | (sx ? BPF_MEMSX : BPF_MEM) | size_code(size), dst, src, off);
}
// *(size *)(dst + off) = src.
inline bpf_insn stx(u8 dst, u8 src, short off, int size) { return insn(BPF_STX | BPF_MEM | size_code(size), dst, src, off); }

// One program of a type through the checks before the walk and the walk,
// by a loader that may leak pointers (so that only the access rules
// decide). The environment lives in kernel memory, as the verifier's own.
struct walk_env {
    bpf_verifier_env* env;

    walk_env(u32 type, const std::vector<bpf_insn>& insns, u32 expected_attach_type = 0)
    {
        env = static_cast<bpf_verifier_env*>(kvzalloc(sizeof(bpf_verifier_env), GFP_KERNEL));
        env->bt.env = env;
        env->prog = bpf_prog_alloc(u32(bpf_prog_size(u32(insns.size()))), GFP_KERNEL);
        env->prog->len = u32(insns.size());
        std::memcpy(env->prog->insnsi, insns.data(), insns.size() * sizeof(bpf_insn));
        env->prog->type = type;
        env->prog->expected_attach_type = expected_attach_type;
        env->insn_aux_data =
            static_cast<bpf_insn_aux_data*>(kvzalloc((insns.size() + 1) * sizeof(bpf_insn_aux_data), GFP_KERNEL));
        for (size_t i = 0; i <= insns.size(); i++)
            env->insn_aux_data[i].orig_idx = u32(i);
        env->ops = bpf_prog_type_verifier_ops(type);
        env->bpf_capable = env->allow_ptr_leaks = env->allow_uninit_stack = true;
        env->bypass_spec_v1 = env->bypass_spec_v4 = true;
        env->explored_states = static_cast<bpf_verifier_state_list**>(
            kvzalloc(insns.size() * sizeof(bpf_verifier_state_list*), GFP_KERNEL));
    }
    ~walk_env()
    {
        kvfree(env->explored_states);
        kvfree(env->insn_aux_data);
        __bpf_prog_free(env->prog);
        kvfree(env);
    }
    walk_env(const walk_env&) = delete;
    walk_env& operator=(const walk_env&) = delete;

    // 0 when the program passes, else the first check's error.
    int run()
    {
        int err = add_subprog_and_kfunc(env);
        if (!err)
            err = check_subprogs(env);
        if (!err)
            err = check_cfg(env);
        if (!err)
            err = do_check_main(env);
        return err;
    }
    int field_size(u32 i) const { return env->insn_aux_data[i].ctx_field_size; }
};

}  // namespace walk_test
