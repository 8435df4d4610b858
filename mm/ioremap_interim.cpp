// TODO(interim): I/O mappings as private memory; see <orvek/io.h>.
#include <orvek/io.h>
#include <orvek/slab.h>

namespace orvek {

void* ioremap(phys_addr_t, size_t size) { return size ? kzalloc(size, GFP_KERNEL) : nullptr; }
void* ioremap_wc(phys_addr_t addr, size_t size) { return ioremap(addr, size); }
void iounmap(volatile void* addr) { kfree(const_cast<void*>(addr)); }
void* ioport_map(unsigned long port, unsigned int) { return reinterpret_cast<void*>(port); }
void ioport_unmap(void*) {}

}  // namespace orvek
