// The verifier log's state lines: register type names, liveness marks and
// the registers and stack slots of a frame.
//
// TODO(interim): names are "?" and no state line is written.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

const char* reg_type_str(bpf_verifier_env*, u32) { return "?"; }

const char* dynptr_type_str(u32) { return "<unknown>"; }

const char* iter_state_str(u32) { return "<unknown>"; }

void print_liveness(bpf_verifier_env*, u32) {}

void print_verifier_state(bpf_verifier_env*, const bpf_func_state*, bool) {}

void print_insn_state(bpf_verifier_env*, const bpf_func_state*) {}

}  // namespace orvek
