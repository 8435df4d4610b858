// Memory access checks by base register type, alignment, and the leak
// rule.
//
// TODO(interim): refused (-EACCES).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_mem_access(bpf_verifier_env*, int, u32, int, int, bpf_access_type, int, bool, bool) { return -EACCES; }

}  // namespace orvek
