// Stand-ins of the rewriting primitives the passes after the walk call:
// patching and removal keep the per-instruction records and subprogram
// starts in step (instructions through the runtime's own patch and
// removal); bpf_loop inlining puts a marked three-instruction sequence in
// place of the call; the JIT hand-over answers as a test asks. Every call
// is recorded.
#pragma once

#include <vector>

#include <orvek/bpf_verifier.h>

namespace pass_test {

struct loop_inline_call {
    int position;
    orvek::s32 stack_base;
    orvek::u32 callback_subprogno;
};

struct rewrite_calls {
    std::vector<std::pair<orvek::u32, orvek::u32>> patched;  // offset, length
    std::vector<std::pair<orvek::u32, orvek::u32>> removed;  // offset, count
    std::vector<loop_inline_call> inlined;
    int jit_calls = 0;
    int jit_result = -524;  // what jit_subprogs answers
};
rewrite_calls& rewrites();

// The sequence that stands for an inlined loop: its first instruction.
inline orvek::bpf_insn inlined_loop_mark(orvek::s32 stack_base)
{
    orvek::bpf_insn i{};
    i.code = orvek::BPF_ALU64 | orvek::BPF_MOV | orvek::BPF_K;
    i.dst_reg = 9;
    i.imm = stack_base;
    return i;
}

}  // namespace pass_test
