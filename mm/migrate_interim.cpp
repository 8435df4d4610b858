// TODO(interim): waiting for a page migration yields once and lets the
// fault repeat, until page migration keeps waiters on the migrated folio.
#include <orvek/mm.h>
#include <orvek/wait.h>

namespace orvek {

void migration_entry_wait(mm_struct*, u32*, unsigned long) { cond_resched(); }

}  // namespace orvek
