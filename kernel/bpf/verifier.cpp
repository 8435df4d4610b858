// The verifier's entry: the environment of one check, the capability
// flags, the serialisation of unprivileged checks, the pass sequence of
// bpf_check with its statistics and log, and the hand-over of used maps and
// BTF objects to the program.
//
// TODO(interim): every program is refused (-EINVAL) until the verifier
// exists.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int bpf_check(bpf_prog**, union bpf_attr*, bpfptr, u32) { return -EINVAL; }

btf* bpf_get_btf_kestrum() { return nullptr; }

void verbose(void*, const char*, ...) {}

}  // namespace orvek
