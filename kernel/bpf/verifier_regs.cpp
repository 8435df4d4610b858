// Register state and scalar bounds: marking, the derivation that keeps the
// eight bounds and the tracked number consistent, the combines and
// sign-extending coercions, register operand checks and read marks.
//
// TODO(interim): registers are marked unknown; operand checks refuse
// (-EINVAL).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

void __mark_reg_unknown(const bpf_verifier_env*, bpf_reg_state* reg) { reg->type = SCALAR_VALUE; }

void mark_reg_unknown(bpf_verifier_env*, bpf_reg_state* regs, u32 regno)
{
    if (regno < MAX_BPF_REG)
        regs[regno].type = SCALAR_VALUE;
}

void __mark_reg_not_init(const bpf_verifier_env*, bpf_reg_state* reg) { reg->type = NOT_INIT; }

void mark_reg_not_init(bpf_verifier_env*, bpf_reg_state* regs, u32 regno)
{
    if (regno < MAX_BPF_REG)
        regs[regno].type = NOT_INIT;
}

void __mark_reg_known(bpf_reg_state*, u64) {}

void __mark_reg_known_zero(bpf_reg_state*) {}

void mark_reg_known_zero(bpf_verifier_env*, bpf_reg_state*, u32) {}

void __mark_reg32_known(bpf_reg_state*, u64) {}

void __mark_reg_unbounded(bpf_reg_state*) {}

void reg_bounds_sync(bpf_reg_state*) {}

void copy_register_state(bpf_reg_state*, const bpf_reg_state*) {}

int __check_reg_arg(bpf_verifier_env*, bpf_reg_state*, u32, int) { return -EINVAL; }

void verbose_invalid_scalar(bpf_verifier_env*, bpf_reg_state*, tnum*, const char*, const char*) {}

}  // namespace orvek
