// Dirty-page throttling of the writers of file pages.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct address_space;

ORVEK_C_BEGIN
// Called after a task dirtied pages of the mapping: may make it wait for
// write-back when too much of memory is dirty.
void balance_dirty_pages_ratelimited(address_space* mapping);
ORVEK_C_END

}  // namespace orvek
