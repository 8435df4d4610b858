// TODO(interim): the memory-mapping layer's fault services, until address
// spaces hold mapped areas. No address space has an area yet, so every look-up
// fails and the architecture's fault path treats the address as unmapped.
#include <orvek/mm_types.h>

namespace orvek {

vm_area_struct* lock_mm_and_find_vma(mm_struct*, unsigned long, pt_regs*) { return nullptr; }

void mmap_read_unlock(mm_struct*) {}

unsigned int handle_mm_fault(vm_area_struct*, unsigned long, unsigned int, pt_regs*) { return VM_FAULT_SIGSEGV; }

void pagefault_out_of_memory() {}

}  // namespace orvek
