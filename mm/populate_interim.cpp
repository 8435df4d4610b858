// TODO(interim): population of a range, until fault-in and population
// exist: nothing is faulted in ahead; the pages arrive on first access.
#include <orvek/mm.h>

namespace orvek {

int __mm_populate(unsigned long, unsigned long, int) { return 0; }

long populate_vma_page_range(vm_area_struct*, unsigned long, unsigned long, int*) { return 0; }

}  // namespace orvek
