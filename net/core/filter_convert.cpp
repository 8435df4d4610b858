// Context access conversion: the rewriting of context loads and stores of
// the network program types into accesses of the kernel records behind
// them, and the prologues of direct packet writes.
//
// TODO(interim): nothing is converted (0 instructions: refused).
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

u32 bpf_sock_convert_ctx_access(bpf_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*) { return 0; }

u32 bpf_tcp_sock_convert_ctx_access(bpf_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*) { return 0; }

u32 bpf_xdp_sock_convert_ctx_access(bpf_access_type, const bpf_insn*, bpf_insn*, bpf_prog*, u32*) { return 0; }

}  // namespace orvek
