// Attach checks at load: the attach step of extension, struct_ops and
// tracing programs, and the operation records of extension programs, which
// take their target type's operations.
//
// TODO(interim): the records are empty: an extension program is refused.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_verifier_ops bpf_extension_verifier_ops = {};
const bpf_prog_ops bpf_extension_prog_ops = {};

}  // namespace orvek
