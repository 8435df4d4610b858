// The queue and stack maps (types 22 and 23): one ring of max_entries + 1
// slots.
//
// TODO(interim): the types are empty (creation refused).
#include <orvek/bpf_map_types.h>

namespace orvek {

const bpf_map_ops queue_map_ops = {};
const bpf_map_ops stack_map_ops = {};

}  // namespace orvek
