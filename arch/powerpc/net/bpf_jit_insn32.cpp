// The 32-bit PowerPC JIT's translation of each eBPF instruction class into
// PowerPC code on register pairs, with its refusals.
//
// TODO(interim): no instruction is translated yet (the JIT compiles
// nothing, see bpf_jit_comp32.cpp).
#include <orvek/bpf_jit.h>

namespace orvek {

}  // namespace orvek
