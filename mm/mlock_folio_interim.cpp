// TODO(interim): locking a folio found in a locked VMA, until the mlock
// batch exists: the folio only gets its mlocked flag; nothing moves it to
// the unevictable list or counts it.
#include <orvek/mmzone.h>
#include <orvek/pagemap.h>

#include "internal.h"

namespace orvek {

void mlock_folio(folio* f) { folio_set_flag(f, PG_mlocked); }

}  // namespace orvek
