// TODO(interim): the multi-generational LRU, until it exists: it is off, so
// every node reclaim runs on the two classic lists.
#include "vmscan_internal.h"

namespace orvek {

bool lru_gen_enabled() { return false; }
void lru_gen_shrink_node(pglist_data*, scan_control*) {}
void lru_gen_age_node(pglist_data*, scan_control*) {}

}  // namespace orvek
