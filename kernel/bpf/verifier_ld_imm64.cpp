// Map and BTF references in 64-bit immediate loads: the resolution of the
// seven kinds against descriptors and the descriptor array, the used-map
// and used-BTF tables, the map compatibility check, and the conversion to
// plain loads.
//
// TODO(interim): nothing is resolved; the pass is not reached.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {



}  // namespace orvek
