// Subprograms and the control-flow check: subprogram discovery, jump
// ranges, the iterative depth-first walk with its marks, and the stack
// depth of call chains.
//
// TODO(interim): every program is refused (-EINVAL).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int add_subprog(bpf_verifier_env*, int) { return -EINVAL; }

int check_subprogs(bpf_verifier_env*) { return -EINVAL; }

bpf_subprog_info* find_containing_subprog(bpf_verifier_env*, int) { return nullptr; }

int check_max_stack_depth_subprog(bpf_verifier_env*, int) { return -EINVAL; }

bool is_sync_callback_calling_insn(const bpf_insn*) { return false; }

}  // namespace orvek
