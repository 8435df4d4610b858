// The page cache of a file's mapping.
//
// TODO(interim): only the truncation calls that inode eviction makes, until
// the page cache exists; no mapping holds a folio before then.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct address_space;

ORVEK_C_BEGIN
// Drops every folio of a mapping whose inode is being evicted.
void truncate_inode_pages_final(address_space* mapping);
// Drops the clean, unmapped folios of the index range: the number dropped.
unsigned long invalidate_mapping_pages(address_space* mapping, unsigned long start, unsigned long end);
ORVEK_C_END

}  // namespace orvek
