// The attach-target check of extension and tracing programs.
//
// TODO(interim): every target is refused (-EINVAL).
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

int bpf_check_attach_target(bpf_verifier_log*, const bpf_prog*, const bpf_prog*, u32, bpf_attach_target_info*)
{
    return -EINVAL;
}

}  // namespace orvek
