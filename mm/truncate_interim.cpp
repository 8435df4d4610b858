// TODO(interim): truncation of a mapping before the page cache exists: no
// mapping holds a folio, so there is nothing to drop.
#include <orvek/pagemap.h>

namespace orvek {

void truncate_inode_pages_final(address_space*) {}
unsigned long invalidate_mapping_pages(address_space*, unsigned long, unsigned long) { return 0; }

}  // namespace orvek
