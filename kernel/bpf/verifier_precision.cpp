// Precision backtracking over the jump history.
//
// TODO(interim): the register is marked precise in the current state
// without walking back (no state is kept for pruning, so nothing compares
// precision yet).
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int mark_chain_precision(bpf_verifier_env* env, int regno)
{
    if (regno < 0)
        return 0;
    if (regno >= MAX_BPF_REG)
        return -EFAULT;
    bpf_verifier_state* st = env->cur_state;
    bpf_reg_state* reg = st->frame[st->curframe]->regs + regno;
    if (reg->type == SCALAR_VALUE)
        reg->precise = true;
    return 0;
}

}  // namespace orvek
