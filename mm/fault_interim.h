// TODO(interim): the fault descriptor handed to the fault operations of
// VMAs, until page-fault handling defines it with its fault path.
#pragma once

#include <orvek/mm_types.h>
#include <orvek/pte.h>

namespace orvek {

struct vm_fault {
    vm_area_struct* vma;
    gfp_t gfp_mask;
    unsigned long pgoff;         // page index in the mapped object
    unsigned long address;       // fault address rounded down to a page
    unsigned long real_address;
    unsigned int flags;
    pgd_t* pmd;
    pgd_t* pud;
    pte_t orig_pte;
    page* cow_page;
    page* page_;                 // what the fault operation returns
    pte_t* pte;
    spinlock_t* ptl;
    unsigned long* prealloc_pte;
};

}  // namespace orvek
