// CPU mask kfuncs: reference-counted CPU masks from their own allocator and
// the mask operations over the one CPU of this build.
//
// TODO(interim): the kfuncs are not built; nothing is registered.
#include <orvek/bpf_protos.h>

namespace orvek {

}  // namespace orvek
