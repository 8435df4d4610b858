// TODO(interim): working-set detection's eviction side, until it exists: an
// evicted folio leaves no shadow entry.
#include <orvek/pagemap.h>

namespace orvek {

void* workingset_eviction(folio*, void*) { return nullptr; }

}  // namespace orvek
