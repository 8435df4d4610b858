// The bases of the PCI legacy spaces: the virtual address of port 0 of the
// primary host controller's I/O window (every port P is at isa_io_base + P)
// and the CPU address of its ISA memory window; set by the controller code,
// read by port I/O, the early console and ioremap.
#include <orvek/arch/pgtable_e500.h>
#include <orvek/arch/udbg.h>
#include <orvek/export.h>

namespace orvek {

unsigned long isa_io_base;
phys_addr_t isa_mem_base;

EXPORT_SYMBOL(isa_io_base);
EXPORT_SYMBOL(isa_mem_base);

}  // namespace orvek
