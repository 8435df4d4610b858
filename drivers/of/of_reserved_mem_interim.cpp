// TODO(interim): the reserved-region table is not built yet; the early scan
// reserves the static regions itself and hands each region here, where it is
// not recorded.
#include <orvek/of_reserved_mem.h>

namespace orvek {

void fdt_reserved_mem_save_node(unsigned long, const char*, phys_addr_t, phys_addr_t) {}

void fdt_init_reserved_mem() {}

}  // namespace orvek
