// Constant blinding: a copy of a program whose constants are XORed with
// random values through the auxiliary register before the JIT sees them.
//
// TODO(interim): nothing is blinded; the program itself is returned.
#include <orvek/bpf_jit.h>

namespace orvek {

bpf_prog* bpf_jit_blind_constants(bpf_prog* prog) { return prog; }

}  // namespace orvek
