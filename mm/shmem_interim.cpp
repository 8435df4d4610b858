// TODO(interim): shared anonymous mappings, until shared memory exists:
// there is no shmem file to back them, so setting one up fails with -ENODEV,
// and their address comes from the address space's own search.
#include <orvek/errno.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/shmem_fs.h>

namespace orvek {

int shmem_zero_setup(vm_area_struct*) { return -ENODEV; }

unsigned long shmem_get_unmapped_area(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags)
{
    return current->mm->get_area(filp, addr, len, pgoff, flags);
}

}  // namespace orvek
