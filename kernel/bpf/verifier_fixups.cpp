// Rewriting after verification: context accesses through the program
// type's converters, helper and tail-call fix-ups with their guards,
// bpf_loop inlining, subprograms for the JIT, and instruction insertion and
// removal that keep the verifier's records in step.
//
// TODO(interim): not run (the check stops before the helper fix-ups, see
// verifier.cpp); the calls fail.
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

int convert_ctx_accesses(bpf_verifier_env*) { return -EINVAL; }

int do_misc_fixups(bpf_verifier_env*) { return -EINVAL; }

bpf_prog* inline_bpf_loop(bpf_verifier_env*, int, s32, u32, u32*) { return nullptr; }

bpf_prog* bpf_patch_insn_data(bpf_verifier_env*, u32, const bpf_insn*, u32) { return nullptr; }

int verifier_remove_insns(bpf_verifier_env*, u32, u32) { return -EINVAL; }

int jit_subprogs(bpf_verifier_env*) { return -EINVAL; }

}  // namespace orvek
