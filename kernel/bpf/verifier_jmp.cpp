// Conditional jumps: branches whose outcome is known, the refinement of
// both sides, linked registers and null checks.
//
// TODO(interim): refused (-EINVAL); no branch outcome is known.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_cond_jmp_op(bpf_verifier_env*, bpf_insn*, int*) { return -EINVAL; }

int is_branch_taken(bpf_reg_state*, u64, u8, bool) { return -1; }

}  // namespace orvek
