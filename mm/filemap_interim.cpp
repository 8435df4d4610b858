// TODO(interim): services of later page-cache layers that the index and the
// read path call: working-set detection and buffer records. Until they
// exist no shadow entry is made, and a folio's private data is never a
// buffer list to free.
#include <orvek/pagemap.h>

namespace orvek {

void workingset_refault(folio*, void*) {}
bool try_to_free_buffers(folio* f) { return !folio_test_private(f); }

}  // namespace orvek
