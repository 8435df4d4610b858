// The struct walk behind typed pointers, id matching, trusted fields,
// no-cast aliases and the context access of tracing-style programs.
//
// TODO(interim): every access is refused (-EACCES, false).
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

int btf_struct_access(bpf_verifier_log*, const bpf_reg_state*, int, int, bpf_access_type, u32*, u32*,
                      const char**)
{
    return -EACCES;
}

bool btf_struct_ids_match(bpf_verifier_log*, const btf*, u32, int, const btf*, u32, bool) { return false; }

bool btf_nested_type_is_trusted(bpf_verifier_log*, const bpf_reg_state*, const char*, u32, const char*)
{
    return false;
}

bool btf_type_ids_nocast_alias(bpf_verifier_log*, const btf*, u32, const btf*, u32) { return false; }

bool btf_ctx_access(int, int, bpf_access_type, const bpf_prog*, bpf_insn_access_aux*) { return false; }

btf* bpf_prog_get_target_btf(const bpf_prog* prog)
{
    return prog->aux->dst_prog ? prog->aux->dst_prog->aux->btf : prog->aux->attach_btf;
}

const btf_type* btf_get_prog_ctx_type(bpf_verifier_log*, const btf*, const btf_type*, u32, int) { return nullptr; }

int get_kern_ctx_btf_id(bpf_verifier_log*, u32) { return -EINVAL; }

}  // namespace orvek
