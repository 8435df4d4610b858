// The ioremap variants of the simulated board: its device bus has no cache
// attributes, so write-through, write-combined and protection-chosen
// mappings are plain device mappings. In a file of its own, apart from the
// device bus: board tests link the board's own ioremap in its place.
#include <orvek/io.h>

namespace orvek {

void __iomem* ioremap_wc(phys_addr_t addr, size_t size) { return ioremap(addr, size); }
void __iomem* ioremap_wt(phys_addr_t addr, size_t size) { return ioremap(addr, size); }
void __iomem* ioremap_prot(phys_addr_t addr, size_t size, unsigned long) { return ioremap(addr, size); }

}  // namespace orvek
