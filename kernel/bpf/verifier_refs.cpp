// References, dynptrs, iterators, spin locks and non-owning references.
//
// TODO(interim): refused (-EINVAL).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_reference_leak(bpf_verifier_env*) { return -EINVAL; }

}  // namespace orvek
