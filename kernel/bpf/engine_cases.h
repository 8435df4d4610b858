// What the BPF engine self-test and benchmark share about the cases
// tools/gen-bpf-interp-cases makes (bpf_selftest_cases.h): the cases
// themselves, in the start-up data, the two helper stubs the evaluator
// defines, the program record of a case and the classes of cases by name.
#pragma once

#include <orvek/bpf_jit.h>
#include <orvek/err.h>
#include <orvek/init.h>
#include <orvek/string.h>

// The cases are read only by the start-up self-test and benchmark, so they
// go with the start-up data that is freed before the first program.
#define BPF_INTERP_CASES_DATA __initconst
#include "bpf_selftest_cases.h"

namespace orvek::bpf_engine_cases {

// The evaluator's two helper stubs (CALL with imm 1 and 2).
inline u64 selftest_helper_1(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
    return r1 + 2 * r2 + 3 * r3 + 4 * r4 + 5 * r5;
}
inline u64 selftest_helper_2(u64 r1, u64, u64, u64, u64) { return r1 ^ 0xdeadbeefcafef00dull; }

// The immediate of a helper call of fn.
inline s32 call_imm(const void* fn)
{
    return s32(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(&__bpf_call_base));
}

// The registers a compiled case starts with zeroed, as the interpreter's
// start: R0 and R2 .. R9.
constexpr u32 ZEROED = 9;

// A record of the case's program with its helper calls pointed at the
// stubs, or none; with zeroed set, the program first zeroes the registers
// the cases may read before writing (ZEROED more instructions run).
template <typename Case>
bpf_prog* case_prog(const Case& c, bool blinded, bool zeroed = false)
{
    const u32 pre = zeroed ? ZEROED : 0;
    bpf_prog* fp = bpf_prog_alloc(unsigned(bpf_prog_size(c.len + pre)), gfp_t{});
    if (!fp)
        return nullptr;
    fp->len = c.len + pre;
    for (u32 k = 0; k < pre; k++)
        fp->insnsi[k] = bpf_insn{BPF_ALU64 | BPF_MOV | BPF_K, u8(k ? k + 1 : 0), 0, 0, 0};
    memcpy(fp->insnsi + pre, c.insns, size_t(c.len) * sizeof(bpf_insn));
    for (u32 i = 0; i < fp->len; i++) {
        bpf_insn* insn = &fp->insnsi[i];
        if (insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == 0)
            insn->imm = call_imm(insn->imm == 1 ? reinterpret_cast<const void*>(&selftest_helper_1)
                                                : reinterpret_cast<const void*>(&selftest_helper_2));
    }
    if (!blinded)
        return fp;
    fp->blinding_requested = 1;
    bpf_prog* b = bpf_jit_blind_constants(fp);
    if (IS_ERR(b)) {
        __bpf_prog_free(fp);
        return nullptr;
    }
    if (b != fp)
        bpf_jit_prog_release_other(b, fp);
    return b;
}

inline bool bpf_case_starts(const char* name, const char* prefix) { return !strncmp(name, prefix, strlen(prefix)); }

// The classes of cases, by the names the generator gives them: arithmetic
// other than division, division and modulo, memory, jumps, helper calls.
inline bool bpf_case_is_alu(const char* n)
{
    return (bpf_case_starts(n, "alu op") && !strstr(n, "op 0x30") && !strstr(n, "op 0x90")) ||
           bpf_case_starts(n, "neg") || bpf_case_starts(n, "end") || bpf_case_starts(n, "mov k");
}
inline bool bpf_case_is_division(const char* n)
{
    return strstr(n, "op 0x30") || strstr(n, "op 0x90") || bpf_case_starts(n, "variant");
}
inline bool bpf_case_is_memory(const char* n)
{
    return bpf_case_starts(n, "memory") || bpf_case_starts(n, "probe") || bpf_case_starts(n, "atomic");
}
inline bool bpf_case_is_jump(const char* n)
{
    return bpf_case_starts(n, "jump") || bpf_case_starts(n, "ja forms") || bpf_case_starts(n, "loop");
}
inline bool bpf_case_is_call(const char* n) { return bpf_case_starts(n, "helper"); }

// The cases, held once in the image: the generated tables are defined in
// jit_selftest.cpp, and other users take them from there.
struct case_table {
    const bpf_interp_case* first;
    unsigned count;
    const bpf_interp_case* begin() const { return first; }
    const bpf_interp_case* end() const { return first + count; }
};
case_table selftest_cases();

}  // namespace orvek::bpf_engine_cases
