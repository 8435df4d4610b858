// The board-only early mapping calls that the console code makes, for the
// host: early mappings fail, so udbg stays silent, as on a board whose early
// map fails. Permanent mappings are the host platform's own.
#include <orvek/early_ioremap.h>

namespace orvek {

bool arch_early_ioremap_map(unsigned long, phys_addr_t, unsigned long) { return false; }
void arch_early_ioremap_unmap(unsigned long, unsigned long) {}

}  // namespace orvek
