// ALU instruction checks and the bounds of each operation.
//
// TODO(interim): refused (-EINVAL).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_alu_op(bpf_verifier_env*, bpf_insn*) { return -EINVAL; }

}  // namespace orvek
