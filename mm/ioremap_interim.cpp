// TODO(interim): port mappings are cookies; see <orvek/io.h>.
#include <orvek/io.h>

namespace orvek {

void __iomem* ioport_map(unsigned long port, unsigned int) { return reinterpret_cast<void*>(port); }
void ioport_unmap(void __iomem*) {}

}  // namespace orvek
