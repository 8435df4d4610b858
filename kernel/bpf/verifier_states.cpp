// Verifier states and pruning: copies and frees of states, the branch
// stack, checkpoints and their equivalence, identifier maps, liveness and
// loop entries.
//
// TODO(interim): no state is kept: pushes fail and nothing is equal.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

void free_verifier_state(bpf_verifier_state*, bool) {}

int copy_verifier_state(bpf_verifier_state*, const bpf_verifier_state*) { return -ENOMEM; }

void init_func_state(bpf_verifier_env*, bpf_func_state*, int, int, int) {}

bpf_verifier_state* push_stack(bpf_verifier_env*, int, int, bool) { return nullptr; }

int is_state_visited(bpf_verifier_env*, int) { return -EINVAL; }

bool states_equal(bpf_verifier_env*, bpf_verifier_state*, bpf_verifier_state*, bool) { return false; }

bool regsafe(bpf_verifier_env*, bpf_reg_state*, bpf_reg_state*, bpf_idmap*, bool) { return false; }

bool check_ids(u32, u32, bpf_idmap*) { return false; }

void reset_idmap_scratch(bpf_verifier_env*) {}

}  // namespace orvek
