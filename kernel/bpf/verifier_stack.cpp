// Stack slots: spills and fills at fixed and variable offsets, stack growth
// and the initialisation of helper-accessed ranges.
//
// TODO(interim): not reached (the walk refuses every program).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {



}  // namespace orvek
