// Function and line information: the checks of the loader's records
// against the program and its BTF, the per-function extras, and the source
// lines of the log.
//
// TODO(interim): the records are refused (-EINVAL).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_btf_func(bpf_verifier_env*, const union bpf_attr*, bpfptr) { return -EINVAL; }

int check_btf_info(bpf_verifier_env*, const union bpf_attr*, bpfptr) { return -EINVAL; }

void verbose_linfo(bpf_verifier_env*, u32, const char*, ...) {}

}  // namespace orvek
