// Helper arguments: the 24 argument types, pointer offsets, and memory and
// size checks.
//
// TODO(interim): refused (-EINVAL).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_func_arg_reg_off(bpf_verifier_env*, const bpf_reg_state*, int, u32) { return -EINVAL; }

int check_mem_reg(bpf_verifier_env*, bpf_reg_state*, u32, u32) { return -EINVAL; }

int check_kfunc_mem_size_reg(bpf_verifier_env*, bpf_reg_state*, u32) { return -EINVAL; }

}  // namespace orvek
