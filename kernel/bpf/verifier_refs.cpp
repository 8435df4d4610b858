// References, dynptrs, iterators, spin locks and non-owning references.
//
// TODO(interim): nothing acquires a reference yet (the helper and kfunc
// checks refuse every call), so the leak check passes for a frame holding
// none and refuses (-EINVAL) otherwise.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_reference_leak(bpf_verifier_env* env)
{
    const bpf_verifier_state* st = env->cur_state;
    return st->frame[st->curframe]->acquired_refs ? -EINVAL : 0;
}

}  // namespace orvek
