// TODO(interim): the reverse-map walks reclaim calls, until they exist: no
// mapping is visited, so a folio shows no referencing mapping and keeps
// those it has.
#include <orvek/rmap.h>

namespace orvek {

int folio_referenced(folio*, int, void*, unsigned long* vm_flags)
{
    *vm_flags = 0;
    return 0;
}

void try_to_unmap(folio*, unsigned) {}

}  // namespace orvek
