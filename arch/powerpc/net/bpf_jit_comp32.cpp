// The 32-bit PowerPC JIT: register mapping and reallocation, the frame,
// prologue and epilogues, the sizing and code passes, calls, tail calls and
// the exception table of fault-tolerant loads.
//
// TODO(interim): nothing is compiled yet: the program stays with the
// interpreter.
#include <orvek/bpf_jit.h>
#include <orvek/string.h>

namespace orvek {

bpf_prog* bpf_int_jit_compile(bpf_prog* prog) { return prog; }

bool bpf_jit_needs_zext() { return true; }

void bpf_jit_fill_ill_insns(void* area, unsigned int size)
{
    // The trap instruction, in whole words.
    auto* p = static_cast<u32*>(area);
    for (unsigned int i = 0; i < size / 4; i++)
        p[i] = 0x7fe00008;
}

}  // namespace orvek
