// TODO(interim): the memory-mapping layer's fault services, until page-fault
// handling exists. Every look-up fails, so the architecture's fault path
// treats the address as unmapped.
#include <orvek/mm_types.h>

namespace orvek {

vm_area_struct* lock_mm_and_find_vma(mm_struct*, unsigned long, pt_regs*) { return nullptr; }

unsigned int handle_mm_fault(vm_area_struct*, unsigned long, unsigned int, pt_regs*) { return VM_FAULT_SIGSEGV; }

void pagefault_out_of_memory() {}

}  // namespace orvek
