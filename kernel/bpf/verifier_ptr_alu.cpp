// Pointer arithmetic: the bounds of pointers moved by scalars and the
// offsets a pointer may take.
//
// TODO(interim): refused (-EACCES).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int adjust_ptr_min_max_vals(bpf_verifier_env*, bpf_insn*, const bpf_reg_state*, const bpf_reg_state*)
{
    return -EACCES;
}

}  // namespace orvek
