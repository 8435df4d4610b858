// kfunc calls: the descriptor tables, the metadata of a call, argument
// kinds and return typing, and the addresses the rewriting puts in calls.
//
// TODO(interim): refused (-EINVAL); no program has kfunc calls.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_kfunc_call(bpf_verifier_env*, bpf_insn*, int*) { return -EINVAL; }

int add_kfunc_call(bpf_verifier_env*, u32, s16) { return -EINVAL; }

const char* disasm_kfunc_name(void*, const bpf_insn*) { return nullptr; }

int bpf_get_kfunc_addr(const bpf_prog*, u32, u16, u8**) { return -EFAULT; }

bool bpf_prog_has_kfunc_call(const bpf_prog* prog) { return prog->aux->kfunc_tab; }

void bpf_free_kfunc_btf_tab(bpf_kfunc_btf_tab*) {}

}  // namespace orvek
