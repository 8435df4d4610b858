// The kinds of BTF: the six operations of each kind (record check,
// resolution, member checks, log details, value printing) and the
// resolution of type ids to their final types and sizes.
//
// TODO(interim): not reached (no blob is loaded).
#include <orvek/btf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {



}  // namespace orvek
