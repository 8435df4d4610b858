// The verifier log: fixed and rotating user buffers, the true size, the
// in-place straightening of a rotated buffer, and bpf_log for the BTF
// checks of other subsystems.
//
// TODO(interim): nothing is written: initialisation refuses (-EINVAL)
// and the messages go nowhere.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int bpf_vlog_init(bpf_verifier_log*, u32, char*, u32) { return -EINVAL; }

void bpf_verifier_vlog(bpf_verifier_log*, const char*, va_list) {}

void bpf_log(bpf_verifier_log*, const char*, ...) {}

void bpf_verifier_log_write(bpf_verifier_env*, const char*, ...) {}

void bpf_vlog_reset(bpf_verifier_log*, u64) {}

int bpf_vlog_finalize(bpf_verifier_log*, u32* log_size_actual)
{
    *log_size_actual = 0;
    return 0;
}

}  // namespace orvek
