// Precision backtracking over the jump history.
//
// TODO(interim): refused (-EINVAL).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int mark_chain_precision(bpf_verifier_env*, int) { return -EINVAL; }

}  // namespace orvek
