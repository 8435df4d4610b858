// Helpers for touching page contents through the kernel's mapping. All
// memory is in the linear map here, so no temporary mapping is needed.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct page;

ORVEK_C_BEGIN
// Zeroes [start1, end1) and [start2, end2) of the page (of its whole folio
// for a folio's head page); the ends may not lie beyond it. The data cache
// of each page is then no longer known to be clean.
void zero_user_segments(page* pg, unsigned start1, unsigned end1, unsigned start2, unsigned end2);
ORVEK_C_END

}  // namespace orvek
