// What the engine tests share: the reference evaluator's helper stubs and
// a case's program with its helper calls pointed at them.
#pragma once

#include <cstring>
#include <vector>

#include <orvek/bpf_jit.h>

#include "bpf_interp_cases.h"

namespace interp_test {

using orvek::bpf_insn;
using orvek::u64;

// The evaluator's two helper stubs (tools/gen-bpf-interp-cases).
inline u64 helper_1(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5) { return r1 + 2 * r2 + 3 * r3 + 4 * r4 + 5 * r5; }
inline u64 helper_2(u64 r1, u64, u64, u64, u64) { return r1 ^ 0xdeadbeefcafef00dull; }

inline orvek::s32 call_imm(const void* fn)
{
    return orvek::s32(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&orvek::__bpf_call_base));
}

inline std::vector<bpf_insn> case_prog(const bpf_interp_case& c)
{
    std::vector<bpf_insn> prog(c.len);
    std::memcpy(prog.data(), c.insns, c.len * sizeof(bpf_insn));
    for (bpf_insn& i : prog) {
        if (i.code == 0x85 && i.src_reg == 0)
            i.imm = call_imm(i.imm == 1 ? reinterpret_cast<const void*>(&helper_1)
                                        : reinterpret_cast<const void*>(&helper_2));
    }
    return prog;
}

inline bpf_insn I(orvek::u8 code, orvek::u8 dst = 0, orvek::u8 src = 0, short off = 0, int imm = 0)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

}  // namespace interp_test
