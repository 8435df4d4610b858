// The longest-prefix-match trie map (type 11).
//
// TODO(interim): the type is empty (creation refused).
#include <orvek/bpf_map_types.h>

namespace orvek {

const bpf_map_ops trie_map_ops = {};

}  // namespace orvek
