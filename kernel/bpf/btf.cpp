// Loading BTF: the header, the sections and strings, the walk over the type
// records with their checks, the type table, resolution and the prototype
// checks of BPF_BTF_LOAD.
//
// TODO(interim): every blob is refused (-EINVAL).
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

int btf_new_fd(const union bpf_attr*, bpfptr, u32) { return -EINVAL; }

}  // namespace orvek
