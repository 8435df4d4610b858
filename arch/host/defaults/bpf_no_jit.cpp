// The host platform runs BPF programs in the interpreter: it has no JIT.
// These answers live in an archive of their own (orvek_host_defaults),
// linked after the whole kernel library, so that a unit test linking the
// board's JIT runs that instead. The verifier asks for explicit zero
// extension as for the board, so that both check programs alike.
#include <orvek/bpf_jit.h>

namespace orvek {

bpf_prog* bpf_int_jit_compile(bpf_prog* prog) { return prog; }

void bpf_jit_free_data(bpf_prog*) {}

bool bpf_jit_needs_zext() { return true; }

void bpf_jit_fill_ill_insns(void* area, unsigned int size)
{
    auto* p = static_cast<u32*>(area);
    for (unsigned int i = 0; i < size / 4; i++)
        p[i] = 0x7fe00008;
}

}  // namespace orvek
