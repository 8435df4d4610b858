// The bloom filter map (type 30).
//
// TODO(interim): the type is empty (creation refused).
#include <orvek/bpf_map_types.h>

namespace orvek {

const bpf_map_ops bloom_filter_map_ops = {};

}  // namespace orvek
