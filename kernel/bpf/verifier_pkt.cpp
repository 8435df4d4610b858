// Packet ranges and null checks: the comparisons of packet pointers and the
// marking of pointers that may be null.
//
// TODO(interim): no packet comparison is matched and no pointer changes its
// null-ness, so a pointer that may be null stays so on both branches (a
// program that tests one for null before using it is refused).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

bool try_match_pkt_pointers(const bpf_insn*, bpf_reg_state*, bpf_reg_state*, bpf_verifier_state*,
                            bpf_verifier_state*)
{
    return false;
}

void mark_ptr_or_null_regs(bpf_verifier_state*, u32, bool) {}

void mark_ptr_not_null_reg(bpf_reg_state*) {}

}  // namespace orvek
