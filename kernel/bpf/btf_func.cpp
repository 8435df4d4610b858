// Function prototypes: the distilled calling convention of a function, and
// the matching of subprogram, global-function and extension arguments.
//
// TODO(interim): refused (-EINVAL).
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

int btf_distill_func_proto(bpf_verifier_log*, btf*, const btf_type*, const char*, btf_func_model*) { return -EINVAL; }

int btf_check_subprog_arg_match(bpf_verifier_env*, int, bpf_reg_state*) { return -EINVAL; }

int btf_check_subprog_call(bpf_verifier_env*, int, bpf_reg_state*) { return -EINVAL; }

int btf_prepare_func_args(bpf_verifier_env*, int, bpf_reg_state*) { return -EINVAL; }

int btf_check_type_match(bpf_verifier_log*, const bpf_prog*, btf*, const btf_type*) { return -EINVAL; }

}  // namespace orvek
