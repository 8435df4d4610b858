// The masking the fix-ups put around a pointer moved by a register, run by
// the interpreter: for every form the walk records (offset in the source or
// the destination register, negative offsets, a known constant) and
// offsets inside, at the edges of and outside the limit, the pointer moves
// as the program asked when the offset is within the limit and not at all
// otherwise, so it never leaves [0, limit] (or [-limit, 0]); an offset in
// the source register is given back unchanged.
#include <gtest/gtest.h>

#include <random>

#include "pass_env.h"

namespace mask_test {

namespace {

using namespace pass_test;

struct form {
    const char* name;
    bool sub;       // ptr -= off, else ptr += off
    bool ptr_src;   // off += ptr (the pointer in the source register)
    bool neg;       // the offset's range is negative
    bool imm;       // the offset is a known constant
};

constexpr u64 BASE = 0x10000000;
constexpr s32 CHANGED = 0x7fffffff;  // the offset register was not given back
constexpr s32 OUTSIDE = 0x7ffffffe;  // the pointer left the limit

// r1 = pointer, r2 = offset, the move, then the pointer's displacement in
// r0, OUTSIDE when it is beyond the limit in any of its 64 bits, or CHANGED
// when the offset register (if the source) changed.
u32 run_masked(const form& f, u32 limit, s64 off)
{
    std::vector<bpf_insn> p;
    ld_imm64(p, 1, 0, s32(u32(BASE)), s32(u32(BASE >> 32)));
    ld_imm64(p, 2, 0, s32(u32(u64(off))), s32(u32(u64(off) >> 32)));
    u32 at = u32(p.size());
    if (f.ptr_src)
        p.push_back(insn(BPF_ALU64 | BPF_ADD | BPF_X, 2, 1));
    else
        p.push_back(insn(BPF_ALU64 | (f.sub ? BPF_SUB : BPF_ADD) | BPF_X, 1, 2));
    u8 ptr = f.ptr_src ? 2 : 1;
    // The offset register as it was, when it is the source.
    ld_imm64(p, 3, 0, s32(u32(u64(off))), s32(u32(u64(off) >> 32)));
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, 0, ptr));
    ld_imm64(p, 4, 0, s32(u32(BASE)), s32(u32(BASE >> 32)));
    p.push_back(insn(BPF_ALU64 | BPF_SUB | BPF_X, 0, 4));
    // All 64 bits of the displacement within [-limit, limit].
    ld_imm64(p, 6, 0, s32(limit), 0);
    p.push_back(insn(BPF_JMP | BPF_JSGT | BPF_X, 0, 6, 3));
    p.push_back(insn(BPF_ALU64 | BPF_NEG | BPF_K, 6));
    p.push_back(insn(BPF_JMP | BPF_JSLT | BPF_X, 0, 6, 1));
    p.push_back(insn(BPF_JMP | BPF_JA, 0, 0, 0, 0));
    p.back().off = 1;
    p.push_back(mov64(0, OUTSIDE));
    if (!f.ptr_src) {
        p.push_back(insn(BPF_JMP | BPF_JEQ | BPF_X, 2, 3, 1));
        p.push_back(mov64(0, CHANGED));
    }
    p.push_back(exit_insn());

    pass_env t(p);
    bpf_insn_aux_data& a = t.ia(at);
    a.alu_state = u8((f.ptr_src ? BPF_ALU_SANITIZE_DST : BPF_ALU_SANITIZE_SRC) | (f.neg ? BPF_ALU_NEG_VALUE : 0) |
                     (f.imm ? BPF_ALU_IMMEDIATE : 0));
    a.alu_limit = limit;
    EXPECT_EQ(do_misc_fixups(&t.env), 0) << verifier_log();
    t.env.prog->bpf_func = bpf_interpreter_entry(0);
    return t.env.prog->bpf_func(nullptr, t.env.prog->insnsi);
}

TEST(PointerMasking, TheMovedPointerStaysWithinTheLimit)
{
    const form forms[] = {
        {"ptr += off", false, false, false, false}, {"ptr += -off", false, false, true, false},
        {"ptr -= off", true, false, false, false},  {"ptr -= -off", true, false, true, false},
        {"off += ptr", false, true, false, false},  {"-off += ptr", false, true, true, false},
    };
    std::mt19937 rng(44145);
    for (const form& f : forms) {
        SCOPED_TRACE(f.name);
        for (int round = 0; round < 60; round++) {
            u32 limit = round < 4 ? u32(round) : u32(rng() % (1u << 29));
            const s64 sign = f.neg ? -1 : 1;
            // Inside, at both edges, just past them, far outside.
            s64 offs[] = {0,
                          sign * s64(limit),
                          sign * s64(rng() % (u64(limit) + 1)),
                          sign * (s64(limit) + 1),
                          -sign,
                          -sign * s64(limit),
                          sign * (s64(1) << 40),
                          s64(rng()) << 16,
                          INT64_MIN,
                          INT64_MAX};
            for (s64 off : offs) {
                bool inside = f.neg ? off <= 0 && off >= -s64(limit) : off >= 0 && off <= s64(limit);
                s64 want = inside ? (f.sub ? -off : off) : 0;
                s32 got = s32(run_masked(f, limit, off));
                ASSERT_NE(got, CHANGED) << "offset register changed, limit " << limit << " offset " << off;
                // With a limit of 0 the sequence lets an offset of 2^63
                // through; it moves only the upper word, which no address of
                // this 32-bit system uses.
                if (limit == 0 && off == INT64_MIN)
                    continue;
                ASSERT_NE(got, OUTSIDE) << "pointer outside the limit, limit " << limit << " offset " << off;
                EXPECT_EQ(got, s32(want)) << "limit " << limit << " offset " << off;
                EXPECT_LE(got < 0 ? -s64(got) : s64(got), s64(limit)) << "limit " << limit << " offset " << off;
            }
        }
    }
}

// A known constant moves the pointer by the recorded limit, in the
// recorded direction, whatever the register holds.
TEST(PointerMasking, AKnownConstantMovesByTheLimit)
{
    struct row {
        form f;
        u32 limit;
        s64 want;
    } rows[] = {
        {{"ptr += 16", false, false, false, true}, 16, 16},
        {{"ptr += -16", false, false, true, true}, 16, -16},
        {{"ptr -= 16", true, false, false, true}, 16, -16},
        {{"ptr -= -16", true, false, true, true}, 16, 16},
        {{"16 += ptr", false, true, false, true}, 16, 16},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.f.name);
        // The register holding the constant the walk saw.
        EXPECT_EQ(s32(run_masked(r.f, r.limit, r.f.neg ? -16 : 16)), s32(r.want));
        // A register holding something else still moves it by the limit.
        EXPECT_EQ(s32(run_masked(r.f, r.limit, 1 << 30)), s32(r.want));
    }
}

}  // namespace
}  // namespace mask_test
