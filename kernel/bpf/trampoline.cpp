// Trampolines: the table of trampolines by target key, linking programs
// into them, and the entry and exit accounting of programs entered through
// a trampoline (run context, recursion guard, statistics).
//
// TODO(interim): no trampoline is created (bpf_trampoline_get gives none),
// so nothing can be linked; entry always reports recursion (0), so a
// caller runs nothing.
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>

namespace orvek {

bpf_trampoline* bpf_trampoline_get(u64, bpf_attach_target_info*) { return nullptr; }

void bpf_trampoline_put(bpf_trampoline*) {}

int bpf_trampoline_link_prog(bpf_tramp_link*, bpf_trampoline*) { return -ENOTSUPP; }

int bpf_trampoline_unlink_prog(bpf_tramp_link*, bpf_trampoline*) { return -ENOTSUPP; }

bool bpf_prog_has_trampoline(const bpf_prog* prog)
{
    return (prog->type == 26 && (prog->expected_attach_type == BPF_TRACE_FENTRY ||
                                 prog->expected_attach_type == BPF_TRACE_FEXIT ||
                                 prog->expected_attach_type == BPF_MODIFY_RETURN)) ||
           (prog->type == 29 && prog->expected_attach_type == BPF_LSM_MAC);
}

u64 __bpf_prog_enter_sleepable_recur(bpf_prog*, bpf_tramp_run_ctx*) { return 0; }

void __bpf_prog_exit_sleepable_recur(bpf_prog*, u64, bpf_tramp_run_ctx*) {}

}  // namespace orvek
