// The common body of the mmap and mmap2 system calls: the descriptor is
// taken and the request handed to vm_mmap_pgoff.
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/mm.h>
#include <orvek/mman.h>
#include <orvek/syscalls.h>

namespace orvek {

long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                     unsigned long fd, unsigned long pgoff)
{
    file* filp = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        filp = fget(unsigned(fd));
        if (!filp)
            return -EBADF;
        if (flags & MAP_HUGETLB) {
            fput(filp);
            return -EINVAL;
        }
    } else if (flags & MAP_HUGETLB) {
        return -EINVAL;
    }
    unsigned long ret = vm_mmap_pgoff(filp, addr, len, prot, flags, pgoff);
    if (filp)
        fput(filp);
    return long(ret);
}

}  // namespace orvek
