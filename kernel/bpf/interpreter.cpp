// The interpreter: the entry functions of the 16 stack classes for programs
// and for subprograms with their argument registers, the dispatch over the
// 129 handlers, the call base helper and entry addresses are relative to,
// and the placeholder entry of emptied program-array slots.
//
// TODO(interim): the call base and the placeholder are in place; turning a
// subprogram call into the interpreter's call does nothing, so a program
// with subprogram calls is not made runnable until the interpreter exists.
#include <orvek/bpf_jit.h>

namespace orvek {

u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

unsigned int __bpf_prog_ret1(const void*, const bpf_insn*) { return 1; }

void bpf_patch_call_args(bpf_insn*, u32) {}

}  // namespace orvek
