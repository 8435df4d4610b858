// Packet ranges and null checks: the comparisons of packet pointers and the
// marking of pointers that may be null.
//
// TODO(interim): not reached (the walk refuses every program).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {



}  // namespace orvek
