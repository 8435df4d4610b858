// Speculative-execution sanitising of pointer and value arithmetic and of
// speculative paths.
//
// TODO(interim): not reached (the walk refuses every program).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {



}  // namespace orvek
