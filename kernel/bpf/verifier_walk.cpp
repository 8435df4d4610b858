// The main instruction walk: one complete walk from a subprogram with the
// instruction budget, the class checks, legacy packet loads, atomics and
// the exit rules of each program type.
//
// TODO(interim): a walk refuses (-EINVAL).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int do_check_common(bpf_verifier_env*, int) { return -EINVAL; }

}  // namespace orvek
