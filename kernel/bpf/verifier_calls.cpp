// BPF-to-BPF calls and callbacks: frames, callback states and their
// registers, and the return from a function.
//
// TODO(interim): refused (-EINVAL).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int prepare_func_exit(bpf_verifier_env*, int*) { return -EINVAL; }

int check_func_call(bpf_verifier_env*, bpf_insn*, int*) { return -EINVAL; }

int map_set_for_each_callback_args(bpf_verifier_env*, bpf_func_state*, bpf_func_state*) { return -EINVAL; }

}  // namespace orvek
