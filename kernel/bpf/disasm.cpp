// The instruction printer of the verifier log and its helper-name table.
//
// TODO(interim): nothing is printed and every helper is "unknown".
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

void print_bpf_insn(const bpf_insn_cbs*, const bpf_insn*, bool) {}

const char* func_id_name(int) { return "unknown"; }

const char* __func_get_name(const bpf_insn_cbs*, const bpf_insn*, char* buff, size_t) { return buff; }

}  // namespace orvek
