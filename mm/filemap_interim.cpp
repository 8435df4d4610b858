// TODO(interim): buffer records, which the read path's release of a folio's
// private data calls: until they exist a folio's private data is never a
// buffer list to free.
#include <orvek/pagemap.h>

namespace orvek {

bool try_to_free_buffers(folio* f) { return !folio_test_private(f); }

}  // namespace orvek
