// Helper calls: prototype sanity, map records, raw-mode writes, releases,
// the rules of individual helpers and the typing of R0.
//
// TODO(interim): refused (-EINVAL).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_helper_call(bpf_verifier_env*, bpf_insn*, int*) { return -EINVAL; }

}  // namespace orvek
