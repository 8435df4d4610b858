// The get_user_pages walk shared by its entry points (gup.cpp) and by
// population, fault-in and remote access (populate.cpp, remote_access.cpp).
#pragma once

#include <orvek/mm.h>
#include <orvek/mm_types.h>

namespace orvek {

// The VMA that holds addr, or null; never grows a stack (a request just
// below one is reported, once an hour).
vm_area_struct* gup_vma_lookup(mm_struct* mm, unsigned long addr);
// 0, or the error a request with these flags gets from the VMA.
int check_vma_flags(vm_area_struct* vma, unsigned long gup_flags);
// The page mapped at address with the reference the flags ask for; null
// when it must be faulted in, ERR_PTR(-EMLINK) when it must be unshared
// first, ERR_PTR(-EEXIST) for an entry without a page record, another
// error pointer on failure.
page* follow_page_mask(vm_area_struct* vma, unsigned long address, unsigned int flags);
// The main loop over nr_pages pages from start; mmap_lock held for reading
// (a fault may drop it with FOLL_UNLOCKABLE, then *locked becomes 0).
long __get_user_pages(mm_struct* mm, unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
                      page** pages, int* locked);
// The loop with the lock taken when *locked is 0 and retaken after drops.
long __get_user_pages_locked(mm_struct* mm, unsigned long start, unsigned long nr_pages, page** pages,
                             int* locked, unsigned int flags);

}  // namespace orvek
