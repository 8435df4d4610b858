// Shared memory services the mapping calls use: the shmem file behind a
// shared anonymous mapping, and the address choice for such mappings.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct file;
struct vm_area_struct;

ORVEK_C_BEGIN
// Gives a shared anonymous VMA its shmem file and operations: 0 or an error.
int shmem_zero_setup(vm_area_struct* vma);
// An address for a shared mapping of len bytes, or a negative error.
unsigned long shmem_get_unmapped_area(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                      unsigned long flags);
ORVEK_C_END

}  // namespace orvek
