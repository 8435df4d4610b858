// TODO(interim): the ioremap variants a target has none of its own for:
// write-through, write-combined and protection-chosen mappings are plain
// device mappings, and port mappings are cookies; see <orvek/io.h>. The
// board's own (cache attributes by protection) win over these.
#include <orvek/io.h>

namespace orvek {

[[gnu::weak]] void __iomem* ioremap_wc(phys_addr_t addr, size_t size) { return ioremap(addr, size); }
[[gnu::weak]] void __iomem* ioremap_wt(phys_addr_t addr, size_t size) { return ioremap(addr, size); }
[[gnu::weak]] void __iomem* ioremap_prot(phys_addr_t addr, size_t size, unsigned long) { return ioremap(addr, size); }
void __iomem* ioport_map(unsigned long port, unsigned int) { return reinterpret_cast<void*>(port); }
void ioport_unmap(void __iomem*) {}

}  // namespace orvek
