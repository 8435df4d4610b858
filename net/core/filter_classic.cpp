// Classic filters: the checker of the 49 accepted codes, the conversion to
// eBPF with the legacy packet loads and ancillary loads, and the packet
// load helpers converted programs call.
//
// TODO(interim): every classic program is refused (-EINVAL).
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

bpf_prog* bpf_prepare_filter(bpf_prog*, bpf_aux_classic_check_t) { return ERR_PTR<bpf_prog>(-EINVAL); }

int bpf_convert_filter(bpf_classic_insn*, int, bpf_prog*, int*, bool*) { return -EINVAL; }

int bpf_gen_ld_abs(const bpf_insn*, bpf_insn*) { return 0; }

bool bpf_check_classic(const bpf_classic_insn*, unsigned int) { return false; }

}  // namespace orvek
