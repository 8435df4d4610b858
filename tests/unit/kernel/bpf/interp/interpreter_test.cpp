// The interpreter against the reference evaluator's results (edge cases,
// random programs, clang objects), and what the evaluator does not model:
// the stack classes, subprogram calls and tail calls through an array.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>

#include "interp_support.h"

namespace {

using orvek::bpf_insn;
using orvek::u32;
using orvek::u64;
using orvek::u8;
using namespace interp_test;

// The two slots loading a host address.
void ld_addr(std::vector<bpf_insn>& p, u8 dst, const void* addr)
{
    p.push_back(I(0x18, dst, 0, 0, int(u32(reinterpret_cast<uintptr_t>(addr)))));
    p.push_back(I(0, 0, 0, 0, 0));
}

TEST(BpfInterpreter, AgreesWithTheReferenceEvaluator)
{
    for (const bpf_interp_case& c : bpf_interp_cases) {
        SCOPED_TRACE(c.name);
        std::vector<bpf_insn> prog = case_prog(c);
        alignas(8) u8 ctx[BPF_INTERP_CTX];
        std::memcpy(ctx, c.ctx_in, sizeof(ctx));
        unsigned ret = orvek::bpf_interpreter_entry(512)(ctx, prog.data());
        EXPECT_EQ(ret, unsigned(c.r0));
        EXPECT_EQ(std::memcmp(ctx, c.ctx_out, sizeof(ctx)), 0);
        if (std::memcmp(ctx, c.ctx_out, sizeof(ctx)) != 0) {
            for (unsigned k = 0; k < sizeof(ctx); k += 8) {
                u64 got, want;
                std::memcpy(&got, ctx + k, 8);
                std::memcpy(&want, c.ctx_out + k, 8);
                EXPECT_EQ(got, want) << "context bytes " << k;
            }
        }
    }
}

TEST(BpfInterpreter, TheStackClassCoversTheDepth)
{
    struct {
        u32 depth, same_as;
    } cases[] = {{0, 32}, {1, 32}, {31, 32}, {33, 64}, {64, 64}, {65, 96}, {481, 512}, {500, 512}};
    for (auto c : cases)
        EXPECT_EQ(orvek::bpf_interpreter_entry(c.depth), orvek::bpf_interpreter_entry(c.same_as)) << c.depth;
    EXPECT_NE(orvek::bpf_interpreter_entry(32), orvek::bpf_interpreter_entry(33));
    EXPECT_NE(orvek::bpf_interpreter_entry(480), orvek::bpf_interpreter_entry(481));
    // A depth of 33 bytes may use 64: the sanitizer sees any overrun.
    std::vector<bpf_insn> p = {I(0x7a, 10, 0, -64, 5), I(0x79, 0, 10, -64), I(0x95)};
    EXPECT_EQ(orvek::bpf_interpreter_entry(33)(nullptr, p.data()), 5u);
}

TEST(BpfInterpreter, ASubprogramRunsInItsOwnFrameWithTheArguments)
{
    // main: r6 = 7; *(r10-8) = 11; r1..r5 = 1..5; call sub; r0 += r6 + *(r10-8); exit
    // sub:  *(r10-8) = 99 (its own stack); r0 = r1 + 2r2 + 3r3 + 4r4 + 5r5; exit
    std::vector<bpf_insn> p = {
        I(0xb7, 6, 0, 0, 7),  I(0x7a, 10, 0, -8, 11), I(0xb7, 1, 0, 0, 1), I(0xb7, 2, 0, 0, 2),
        I(0xb7, 3, 0, 0, 3),  I(0xb7, 4, 0, 0, 4),    I(0xb7, 5, 0, 0, 5), I(0x85, 0, 1, 0, 5),
        I(0x0f, 0, 6),        I(0x79, 1, 10, -8),     I(0x0f, 0, 1),       I(0x95),
        I(0x7a, 10, 0, -8, 99), I(0xbf, 0, 1),        I(0x27, 2, 0, 0, 2), I(0x0f, 0, 2),
        I(0x27, 3, 0, 0, 3),  I(0x0f, 0, 3),          I(0x27, 4, 0, 0, 4), I(0x0f, 0, 4),
        I(0x27, 5, 0, 0, 5),  I(0x0f, 0, 5),          I(0x95),
    };
    // The call's distance is counted from the next instruction.
    p[7].imm = 12 - 8;
    orvek::bpf_patch_call_args(&p[7], 100);
    EXPECT_EQ(p[7].code, 0xe5);
    EXPECT_EQ(p[7].off, 4);
    EXPECT_EQ(orvek::bpf_interpreter_entry(16)(nullptr, p.data()), 1u + 4 + 9 + 16 + 25 + 7 + 11);
}

// A program array of n slots.
struct prog_array {
    std::vector<unsigned long long> mem;
    orvek::bpf_array_map* array;
    explicit prog_array(u32 n) : mem((sizeof(orvek::bpf_array_map) + n * sizeof(void*)) / 8 + 1)
    {
        array = reinterpret_cast<orvek::bpf_array_map*>(mem.data());
        array->map.max_entries = n;
    }
};

// Counts its runs in the context's first word, then tail-calls through
// the array at the indexes idx[0], idx[1], ... of the context's second
// word onwards (the first word past the list ends it); returns the count.
struct counting_prog {
    std::vector<bpf_insn> insns;
    orvek::bpf_prog* rec;
    std::vector<unsigned long long> rec_mem;
    counting_prog(prog_array& pa, std::vector<u32> idx)
    {
        auto& p = insns;
        p.push_back(I(0xbf, 6, 1));               // r6 = ctx
        p.push_back(I(0x79, 7, 6, 0));            // r7 = count
        p.push_back(I(0x07, 7, 0, 0, 1));         // r7++
        p.push_back(I(0x7b, 6, 7, 0));            // count = r7
        for (u32 k : idx) {
            p.push_back(I(0xbf, 1, 6));           // r1 = ctx
            ld_addr(p, 2, pa.array);              // r2 = array
            p.push_back(I(0xb7, 3, 0, 0, int(k)));  // r3 = index
            p.push_back(I(0x85 | 0x70, 0, 0, 0, 0));  // tail call (0xf5)
        }
        p.push_back(I(0x79, 0, 6, 0));
        p.push_back(I(0x95));
        rec_mem.resize((sizeof(orvek::bpf_prog) + p.size() * sizeof(bpf_insn)) / 8 + 1);
        rec = reinterpret_cast<orvek::bpf_prog*>(rec_mem.data());
        rec->len = u32(p.size());
        std::memcpy(rec->insnsi, p.data(), p.size() * sizeof(bpf_insn));
    }
};

TEST(BpfInterpreter, TailCallsCountFromTheSlotOnEvenWhenItIsEmpty)
{
    const std::vector<u32> empty_33(33, 1);
    std::vector<u32> empty_33_then_self = empty_33;
    empty_33_then_self.push_back(0);
    std::vector<u32> empty_32_then_self(32, 1);
    empty_32_then_self.push_back(0);
    struct {
        const char* name;
        std::vector<u32> idx;
        u64 runs;
    } cases[] = {
        // Into itself: the 34th tail call falls through.
        {"self", {0}, 34},
        // An index equal to the entry count falls through without counting.
        {"out of range first", {4, 0}, 34},
        // A call into an empty slot falls through but counts: two a run.
        {"empty slot first", {1, 0}, 17},
        // 33 calls into empty slots end the chain.
        {"33 empty slots first", empty_33_then_self, 1},
        {"32 empty slots first", empty_32_then_self, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        prog_array pa(4);
        counting_prog prog(pa, c.idx);
        pa.array->ptrs[0] = prog.rec;
        u64 ctx[2] = {};
        unsigned ret = orvek::bpf_interpreter_entry(512)(ctx, prog.rec->insnsi);
        EXPECT_EQ(ctx[0], c.runs);
        EXPECT_EQ(ret, c.runs);
    }
    // A tail call continues with the callee, not the caller.
    prog_array pa(2);
    counting_prog callee(pa, {});
    counting_prog caller(pa, {1});
    pa.array->ptrs[1] = callee.rec;
    u64 ctx[2] = {};
    EXPECT_EQ(orvek::bpf_interpreter_entry(512)(ctx, caller.rec->insnsi), 2u);
}

TEST(BpfInterpreter, ThePlaceholderAndTheCallBase)
{
    EXPECT_EQ(orvek::__bpf_prog_ret1(nullptr, nullptr), 1u);
    EXPECT_EQ(orvek::__bpf_call_base(1, 2, 3, 4, 5), 0u);
}

}  // namespace
