// TODO(interim): write-combined mappings are plain device mappings where the
// target has none of its own, and port mappings are cookies; see <orvek/io.h>.
#include <orvek/io.h>

namespace orvek {

[[gnu::weak]] void __iomem* ioremap_wc(phys_addr_t addr, size_t size) { return ioremap(addr, size); }
void __iomem* ioport_map(unsigned long port, unsigned int) { return reinterpret_cast<void*>(port); }
void ioport_unmap(void __iomem*) {}

}  // namespace orvek
