// Formatted output for programs: the format grammar, the packing of the
// arguments into per-CPU areas of three nesting levels, and bpf_snprintf.
//
// TODO(interim): every format is refused (-EINVAL) and nothing is written.
#include <orvek/bpf_protos.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_func_proto bpf_snprintf_proto = {};

int bpf_bprintf_prepare(const char*, u32, const u64*, u32, bpf_bprintf_data*) { return -EINVAL; }

void bpf_bprintf_cleanup(bpf_bprintf_data*) {}

u64 bpf_snprintf(u64, u64, u64, u64, u64) { return u64(-EINVAL); }

}  // namespace orvek
