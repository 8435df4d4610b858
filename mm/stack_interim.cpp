// TODO(interim): stack growth, until the mapping side brings it with the
// guard gap, the stack limit and the accounting: a stack never grows.
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>

namespace orvek {

int expand_stack_locked(vm_area_struct*, unsigned long) { return -ENOMEM; }

vm_area_struct* expand_stack(mm_struct* mm, unsigned long addr)
{
    vm_area_struct* vma = vma_lookup(mm, addr);
    if (!vma)
        mmap_read_unlock(mm);
    return vma;
}

}  // namespace orvek
