// The passes after the walk: bpf_loop inlining, dead-branch hard-wiring and
// dead-code removal (privileged) or traps (unprivileged), zero extension
// and the call fix-up.
//
// TODO(interim): the passes are not reached.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {



}  // namespace orvek
