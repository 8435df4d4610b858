// The verifier log: fixed and rotating user buffers, the true size, the
// in-place straightening of a rotated buffer, and bpf_log for the BTF
// checks of other subsystems.
//
// TODO(interim): nothing is written: initialisation only records the
// level, the messages go nowhere and the true size is 0.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int bpf_vlog_init(bpf_verifier_log* log, u32 log_level, char*, u32)
{
    log->level = log_level;
    return 0;
}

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
