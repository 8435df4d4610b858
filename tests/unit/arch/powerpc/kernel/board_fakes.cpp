// The board-only mapping calls that the console code makes, for the host:
// early mappings fail (so udbg stays silent, as on a board whose early map
// fails), and permanent mappings hand out fake addresses that are never read.
#include <orvek/early_ioremap.h>
#include <orvek/io.h>

namespace orvek {

bool arch_early_ioremap_map(unsigned long, phys_addr_t, unsigned long) { return false; }
void arch_early_ioremap_unmap(unsigned long, unsigned long) {}
void* ioremap(phys_addr_t addr, unsigned long) { return reinterpret_cast<void*>(0x10000000ul + addr % 0x1000000); }
void iounmap(volatile void*) {}

}  // namespace orvek
